// A private OpenLDAP slapd for tests and benchmarks: a temporary config and
// mdb database, listening on a free loopback port, stopped by the destructor.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/TempDir.h"

namespace corv::test {

class TSlapd {
 public:
  static constexpr const char* kSuffix = "dc=example,dc=org";
  static constexpr const char* kRootDN = "cn=admin,dc=example,dc=org";

  // AccessRules are the database's "access to" lines; empty gives every
  // client read access (the root DN may always do everything).
  explicit TSlapd(std::string AccessRules = "");
  ~TSlapd();
  TSlapd(const TSlapd&) = delete;
  TSlapd& operator=(const TSlapd&) = delete;

  // Set before Start. GlobalConfig: slapd.conf lines put before the database
  // (sizelimit, TLSCertificateFile ...). Ldaps: listen with ldaps:// too, on
  // LdapsPort(). Preload: LDIF that slapadd loads before slapd starts, the
  // fast way to a large directory (the suffix entry is added before it).
  std::string GlobalConfig;
  bool Ldaps = false;
  std::string Preload;

  // Writes the config, starts slapd, waits until the root DN can bind and
  // adds the suffix entry. False with Error set when any step fails.
  bool Start(std::string& Error);
  // Stops slapd and starts it again on the same ports and database: every
  // connection a client kept is then broken.
  bool Restart(std::string& Error);
  // Stops slapd (SIGTERM, then SIGKILL after a few seconds) and reaps it.
  void Stop();

  int Port() const { return FPort; }
  int LdapsPort() const { return FLdapsPort; }
  std::string Url() const { return "ldap://127.0.0.1:" + std::to_string(FPort) + "/"; }
  // What slapd wrote so far: its start-up messages and one "stats" line per
  // request ("conn=N op=M BIND dn=...", "SRCH base=...", "MOD dn=...").
  std::string Log() const;
  // The root DN's password, made up afresh for each instance.
  const std::string& RootPassword() const { return FRootPassword; }

  // Runs ldapadd (or ldapmodify when Modify is set) as the root DN on Ldif;
  // False with Error holding the tool's output when it fails.
  bool Apply(const std::string& Ldif, std::string& Error, bool Modify = false);
  // ldapsearch -LLL as the root DN: the LDIF of the entries under Base that
  // Filter matches, with the attributes Attributes (blank separated), or
  // "" when the search fails.
  std::string Search(const std::string& Base, const std::string& Filter, const std::string& Attributes = "");

 private:
  bool StartOnce(std::string& Error);
  // Spawns slapd on the config written and waits until it answers.
  bool Launch(std::string& Error);

  TempDir FDir;
  std::string FAccessRules;
  std::string FRootPassword;
  int FPort = 0;
  int FLdapsPort = 0;
  pid_t FPid = -1;
};

// Runs Argv (Argv[0] a path) with stdin from /dev/null and stdout and stderr
// into the file Output; the exit status, or -1 when it could not be started.
int RunProgram(const std::vector<std::string>& Argv, const std::string& Output);

// A TCP port on 127.0.0.1 that nothing listened on a moment ago.
int FreeLoopbackPort();

// A port on 127.0.0.1 held bound without listening for the object's lifetime:
// connections to it are refused, and no other test can take it meanwhile.
class TClosedPort {
 public:
  TClosedPort();
  ~TClosedPort();
  TClosedPort(const TClosedPort&) = delete;
  TClosedPort& operator=(const TClosedPort&) = delete;
  int Port() const { return FPort; }

 private:
  int FSocket = -1;
  int FPort = 0;
};

}  // namespace corv::test
