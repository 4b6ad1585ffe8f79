// The LDAP version 3 client the directory store talks through, over OpenLDAP's
// libldap, and the attribute and entry lists it sends and receives.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "common/D7StringList.h"
#include "common/crvmSync.h"

struct ldap;  // libldap's connection handle (LDAP)

namespace corv {

// One attribute of a directory entry: its name and its values, in order.
struct TLDAPAttribute {
  std::string AttributeName;
  std::vector<std::string> Values;

  bool operator==(const TLDAPAttribute&) const = default;
};

using TLDAPAttributeList = std::vector<TLDAPAttribute>;

// One entry that a search returned: its distinguished name and attributes in
// the order the server sent them.
struct TLDAPResult {
  std::string ObjectName;
  TLDAPAttributeList Attributes;
};

using TLDAPResultList = std::vector<TLDAPResult>;

// An LDAP version 3 client for one connection at a time: plain TCP, StartTLS
// or ldaps:// (Tls), a simple bind, whole-subtree searches that always dereference aliases and
// ask for no size or time limit, and add, modify (replace) and delete by
// distinguished name. Not thread safe: each operation of a store makes its
// own client. The destructor closes the connection.
class TcorvLdap {
 public:
  TcorvLdap();
  ~TcorvLdap();
  TcorvLdap(const TcorvLdap&) = delete;
  TcorvLdap& operator=(const TcorvLdap&) = delete;

  // Settings, read when Connect, Bind and SearchEntries run.
  std::string TargetHost;
  std::string TargetPort = "389";  // decimal text
  std::string UserName;            // bind name, a distinguished name
  std::string Password;            // bind password
  std::string BaseDN;              // base of SearchEntries
  int Timeout = 60000;             // ms to wait for each response
  int ConnectTimeout = 10000;      // ms to wait for the TCP connection
  int Tls = 0;                     // 0 plain, 1 StartTLS after connecting, 2 ldaps://
  std::string CaFile;              // with Tls: the CA certificates to verify with ("" the system's)

  // Opens the TCP connection to TargetHost:TargetPort. False when the host
  // text is no host name or address, the port is no number from 1 to 65535,
  // or the connection cannot be opened in ConnectTimeout. With Tls, the
  // directory's certificate must verify against CaFile and name TargetHost;
  // when TLS fails, ResultString says so ("TLS with host:port failed: ...").
  bool Connect();
  // A simple bind with UserName and Password, sent even when both are empty.
  bool Bind();
  // Searches the whole subtree under Base with Filter for the attributes
  // Attributes; True when the final result code is 0. The entries received
  // are in SearchResult either way.
  bool Search(const std::string& Base, const std::string& Filter,
              const std::vector<std::string>& Attributes);
  // The same with scope base: the entry Base itself, when Filter matches it.
  bool SearchBase(const std::string& Base, const std::string& Filter, const std::vector<std::string>& Attributes);
  // Search with base BaseDN.
  bool SearchEntries(const std::string& Filter, const std::vector<std::string>& Attributes);
  // Adds the entry DN with the attributes of List (each with at least one value).
  bool Add(const std::string& DN, const TLDAPAttributeList& List);
  // Replaces the values of Attribute on the entry DN (no values: removes it).
  bool ModifyReplace(const std::string& DN, const TLDAPAttribute& Attribute);
  bool Delete(const std::string& DN);

  // The diagnostic message of the last result received or, when that is
  // empty, the standard text of its result code; "" while no result has been
  // received on this connection.
  const std::string& ResultString() const { return FResultString; }
  // The code of the last result received, or -1 while none has been.
  int ResultCode() const { return FResultCode; }
  // True when the last request got no result because the connection failed
  // (closed by the server, timed out, never opened): a new connection may
  // succeed where this one cannot.
  bool ConnectionFailed() const { return FConnectionFailed; }

  const TLDAPResultList& SearchResult() const { return FSearchResult; }
  TLDAPResultList& SearchResult() { return FSearchResult; }

  // Appends Name with the single value Value, unless Name is empty or Value
  // is empty once blanks and control characters are trimmed from its ends.
  static void AddAttribute(TLDAPAttributeList& List, const std::string& Name, const std::string& Value);
  // Appends Name with every item of Values that is not empty once trimmed,
  // untrimmed and in order; nothing when Name is empty or no item qualifies.
  static void AddAttributeValues(TLDAPAttributeList& List, const std::string& Name,
                                 const std::vector<std::string>& Values);
  // Converts every value of every attribute of every entry, one by one, from
  // UTF-8 to the system code page.
  static void DecodeResults(TLDAPResultList& Results);
  // Converts every value of every attribute, one by one, from the system code
  // page to UTF-8.
  static void EncodeAttributes(TLDAPAttributeList& List);

 private:
  // Records the outcome of a request: a code of 0 or above came from the
  // server; below 0 libldap failed locally and no result was received.
  bool Finish(int Code);
  void Close();
  bool SearchScope(const std::string& Base, int Scope, const std::string& Filter,
                   const std::vector<std::string>& Attributes);
  // "TLS with host:port failed: " and what libldap says about Code.
  std::string TlsFailure(ldap* Handle, int Code) const;

  ldap* FLdap = nullptr;
  std::string FResultString;
  int FResultCode = -1;
  bool FConnectionFailed = false;
  TLDAPResultList FSearchResult;
};

// Idle connections kept for reuse: a store takes one for a request and gives
// it back when the request is done, so no two requests share a connection at
// a time. At most MaxIdle are kept; more are closed when given back. Thread safe.
class TcorvLdapPool {
 public:
  explicit TcorvLdapPool(std::size_t MaxIdle) : FMaxIdle(MaxIdle) {}
  TcorvLdapPool(const TcorvLdapPool&) = delete;
  TcorvLdapPool& operator=(const TcorvLdapPool&) = delete;

  // The connection given back last, or null when none is idle.
  std::unique_ptr<TcorvLdap> Take() EXCLUDES(FLock);
  void Give(std::unique_ptr<TcorvLdap> Client) EXCLUDES(FLock);
  // Closes every idle connection.
  void Clear() EXCLUDES(FLock);

 private:
  const std::size_t FMaxIdle;
  TCriticalSection FLock;
  std::vector<std::unique_ptr<TcorvLdap>> FIdle GUARDED_BY(FLock);
};

// RFC 4514: Value escaped for use as an attribute value in a distinguished
// name (",", "+", "=", "\", "<", ">", ";", '"' and NUL always, "#" and blank
// at the start, blank at the end).
std::string EscapeDNValue(const std::string& Value);

// RFC 4515: Value escaped for use as an assertion value in a search filter
// ("*", "(", ")", the backslash and NUL each become a backslash and the
// byte's two hex digits).
std::string EscapeFilterValue(const std::string& Value);

}  // namespace corv
