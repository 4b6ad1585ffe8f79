#include "support/Slapd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

extern char** environ;

namespace corv::test {

namespace {

std::string RandomHex(std::size_t Bytes) {
  std::string raw(Bytes, '\0');
  if (FILE* f = std::fopen("/dev/urandom", "rb")) {
    if (std::fread(raw.data(), 1, raw.size(), f) != raw.size()) raw.assign(Bytes, '\x5a');
    std::fclose(f);
  }
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

pid_t Spawn(const std::vector<std::string>& Argv, const std::string& Output) {
  std::vector<char*> args;
  for (const std::string& a : Argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, Output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return pid;
}

int WaitExit(pid_t Pid) {
  int status = 0;
  while (waitpid(Pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int RunProgram(const std::vector<std::string>& Argv, const std::string& Output) {
  std::remove(Output.c_str());
  const pid_t pid = Spawn(Argv, Output);
  return pid < 0 ? -1 : WaitExit(pid);
}

int FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

TClosedPort::TClosedPort() {
  FSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (FSocket < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (bind(FSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      getsockname(FSocket, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    FPort = ntohs(address.sin_port);
  }
}

TClosedPort::~TClosedPort() {
  if (FSocket >= 0) close(FSocket);
}

TSlapd::TSlapd(std::string AccessRules)
    : FAccessRules(std::move(AccessRules)), FRootPassword(RandomHex(12)) {}

TSlapd::~TSlapd() { Stop(); }

bool TSlapd::Start(std::string& Error) {
  // Another process may take the port between the probe and slapd's bind:
  // then slapd exits at once and a new port is tried.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (StartOnce(Error)) return true;
    Stop();
  }
  return false;
}

bool TSlapd::StartOnce(std::string& Error) {
  FPort = FreeLoopbackPort();
  if (FPort == 0) {
    Error = "no free loopback port";
    return false;
  }
  const std::string db = FDir / "db";
  std::error_code ec;
  std::filesystem::remove_all(db, ec);
  MakeDirs(db);
  const std::string rules = FAccessRules.empty() ? "access to * by * read\n" : FAccessRules + "\n";
  const std::string config =
      "include /etc/ldap/schema/core.schema\n"
      "include /etc/ldap/schema/cosine.schema\n"
      "include /etc/ldap/schema/inetorgperson.schema\n"
      "pidfile " + (FDir / "slapd.pid") + "\n"
      "argsfile " + (FDir / "slapd.args") + "\n"
      "modulepath /usr/lib/ldap\n"
      "moduleload back_mdb\n" + GlobalConfig + (GlobalConfig.empty() || GlobalConfig.back() == '\n' ? "" : "\n") +
      "database mdb\n"
      "maxsize 268435456\n"
      "suffix \"" + std::string(kSuffix) + "\"\n"
      "rootdn \"" + std::string(kRootDN) + "\"\n"
      "rootpw " + FRootPassword + "\n"
      "directory " + db + "\n"
      "index objectClass eq\n"
      "index cn eq\n" + rules;
  WriteFile(FDir / "slapd.conf", config);
  const std::string suffixEntry =
      std::string("dn: ") + kSuffix + "\nobjectClass: dcObject\nobjectClass: organization\no: Example\ndc: example\n";
  if (!Preload.empty()) {
    WriteFile(FDir / "preload.ldif", suffixEntry + "\n" + Preload);
    if (RunProgram({"/usr/sbin/slapadd", "-q", "-f", FDir / "slapd.conf", "-l", FDir / "preload.ldif"},
                   FDir / "slapadd.out") != 0) {
      Error = "slapadd failed: " + ReadFile(FDir / "slapadd.out");
      return false;
    }
  }
  if (Ldaps) {
    FLdapsPort = FreeLoopbackPort();
    if (FLdapsPort == 0 || FLdapsPort == FPort) {
      Error = "no free loopback port for ldaps";
      return false;
    }
  }
  if (!Launch(Error)) return false;
  return !Preload.empty() || Apply(suffixEntry, Error);
}

bool TSlapd::Restart(std::string& Error) {
  Stop();
  return Launch(Error);
}

bool TSlapd::Launch(std::string& Error) {
  const std::string url = Url();
  std::string urls = url;
  if (Ldaps) urls += " ldaps://127.0.0.1:" + std::to_string(FLdapsPort) + "/";
  FPid = Spawn({"/usr/sbin/slapd", "-f", FDir / "slapd.conf", "-h", urls, "-d", "stats"}, FDir / "slapd.log");
  if (FPid < 0) {
    Error = "cannot start /usr/sbin/slapd";
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    int status = 0;
    if (waitpid(FPid, &status, WNOHANG) == FPid) {
      FPid = -1;
      Error = "slapd ended at start: " + ReadFile(FDir / "slapd.log");
      return false;
    }
    if (RunProgram({"/usr/bin/ldapwhoami", "-x", "-H", url, "-D", kRootDN, "-w", FRootPassword},
                   FDir / "whoami.out") == 0) {
      return true;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      Error = "slapd did not answer: " + ReadFile(FDir / "slapd.log");
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::string TSlapd::Log() const { return ReadFile(FDir / "slapd.log"); }

void TSlapd::Stop() {
  if (FPid < 0) return;
  kill(FPid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(FPid, &status, WNOHANG);
    if (done == FPid || (done < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(FPid, SIGKILL);
      WaitExit(FPid);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  FPid = -1;
}

bool TSlapd::Apply(const std::string& Ldif, std::string& Error, bool Modify) {
  const std::string input = FDir / "apply.ldif";
  const std::string output = FDir / "apply.out";
  WriteFile(input, Ldif);
  const int rc = RunProgram({Modify ? "/usr/bin/ldapmodify" : "/usr/bin/ldapadd", "-x", "-H", Url(), "-D", kRootDN,
                             "-w", FRootPassword, "-f", input},
                            output);
  if (rc == 0) return true;
  Error = "ldap" + std::string(Modify ? "modify" : "add") + " failed: " + ReadFile(output);
  return false;
}

std::string TSlapd::Search(const std::string& Base, const std::string& Filter, const std::string& Attributes) {
  const std::string output = FDir / "search.out";
  std::vector<std::string> argv = {"/usr/bin/ldapsearch", "-LLL", "-o", "ldif-wrap=no", "-x", "-H", Url(),
                                   "-D", kRootDN, "-w", FRootPassword, "-b", Base, Filter};
  std::size_t p = 0;
  while (p < Attributes.size()) {
    const std::size_t blank = Attributes.find(' ', p);
    const std::size_t end = blank == std::string::npos ? Attributes.size() : blank;
    if (end > p) argv.push_back(Attributes.substr(p, end - p));
    p = end + 1;
  }
  if (RunProgram(argv, output) != 0) return "";
  return ReadFile(output);
}

}  // namespace corv::test
