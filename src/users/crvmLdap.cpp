/*
 * Wraps OpenLDAP's libldap in a single-connection client and a small pool of idle clients. A
 * client is configured through its public fields, then Connect, Bind and the request methods run
 * in that order. Each request runs with SIGPIPE blocked and ends in Finish, which records the
 * result code and text that callers read afterwards. Searches copy every entry into owned strings
 * before the libldap message is freed. Free functions escape text for distinguished names and
 * search filters.
 */
#include "users/crvmLdap.h"

#include <ldap.h>
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/crvmUtils.h"
#include "users/utf8util.h"

namespace corv {

namespace {

// libldap reads its configuration files and environment once per process on
// first use; doing that before any thread races for it keeps it tidy.
void InitializeLibrary() {
  // call_once makes concurrent first constructions wait until one thread has finished the
  // initialising call.
  static std::once_flag once;
  std::call_once(once, [] {
    int version = 0;
    (void)ldap_get_option(nullptr, LDAP_OPT_PROTOCOL_VERSION, &version);  // only to initialise
  });
}

// liblber writes to its socket with write(2): a directory server that closes
// the connection at the wrong moment would raise SIGPIPE and end the whole
// process. The signal is blocked in this thread while a request runs, and one
// it raised is taken off the pending set before the mask is restored.
class TSigPipeBlock {
 public:
  TSigPipeBlock() {
    sigemptyset(&FPipe);
    sigaddset(&FPipe, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    // Records whether SIGPIPE was already pending before the request, so the destructor only takes
    // away a signal this request could have raised.
    FWasPending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &FPipe, &FOld);
  }
  ~TSigPipeBlock() {
    sigset_t pending;
    sigemptyset(&pending);
    if (!FWasPending && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
      const timespec zero{0, 0};
      // A zero timeout makes sigtimedwait take the pending SIGPIPE without blocking; it is retried
      // only when interrupted.
      while (sigtimedwait(&FPipe, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    // The mask is restored only after the pending signal is consumed, because unblocking first
    // would deliver it at once.
    pthread_sigmask(SIG_SETMASK, &FOld, nullptr);
  }
  TSigPipeBlock(const TSigPipeBlock&) = delete;
  TSigPipeBlock& operator=(const TSigPipeBlock&) = delete;

 private:
  // FPipe is the set holding only SIGPIPE, and FOld is the thread's mask before blocking, which is
  // put back on destruction.
  sigset_t FPipe;
  sigset_t FOld;
  bool FWasPending = false;
};

// Deleters that let unique_ptr release each kind of libldap allocation with its matching free
// call.
struct TMessageFree {
  void operator()(LDAPMessage* Message) const { ldap_msgfree(Message); }
};
struct TBerFree {
  // The 0 means the BerElement's buffer is not freed, which is the form libldap's attribute walk
  // expects.
  void operator()(BerElement* Ber) const { ber_free(Ber, 0); }
};
struct TValuesFree {
  void operator()(berval** Values) const { ldap_value_free_len(Values); }
};
struct TMemFree {
  void operator()(char* Text) const { ldap_memfree(Text); }
};

using TMessagePtr = std::unique_ptr<LDAPMessage, TMessageFree>;
using TBerPtr = std::unique_ptr<BerElement, TBerFree>;
using TValuesPtr = std::unique_ptr<berval*, TValuesFree>;
using TTextPtr = std::unique_ptr<char, TMemFree>;

// A host name or an IPv4 or IPv6 address: nothing that could change what the
// URL built from it means.
bool ValidHost(const std::string& Host) {
  // 255 bounds the text fed into the URL; the colon admits IPv6 literals, which Connect then wraps
  // in brackets.
  if (Host.empty() || Host.size() > 255) return false;
  for (char c : Host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == '_' || c == ':';
    if (!ok) return false;
  }
  return true;
}

timeval MillisecondsToTimeval(int Milliseconds) {
  timeval tv{};
  // For example, 2500 ms becomes 2 seconds and 500000 microseconds.
  tv.tv_sec = Milliseconds / 1000;
  tv.tv_usec = (Milliseconds % 1000) * 1000;
  return tv;
}

// The values of Attribute as libldap's value array, pointing into Attribute.
struct TModValues {
  std::vector<berval> Values;
  std::vector<berval*> Pointers;

  // Each berval points into the strings of Attribute, so Attribute must outlive any use of the
  // array.
  explicit TModValues(const TLDAPAttribute& Attribute) {
    Values.reserve(Attribute.Values.size());
    for (const std::string& v : Attribute.Values) {
      Values.push_back(berval{static_cast<ber_len_t>(v.size()), const_cast<char*>(v.data())});
    }
    // The pointers are taken only once Values is complete, so no later push_back can move the
    // elements they point to.
    for (berval& v : Values) Pointers.push_back(&v);
    // libldap reads the value array up to this null entry.
    Pointers.push_back(nullptr);
  }
};

}  // namespace

// Every client construction runs the process-wide initialisation, so the first one in any thread
// pays for it.
TcorvLdap::TcorvLdap() { InitializeLibrary(); }

std::string TcorvLdap::TlsFailure(ldap* Handle, int Code) const {
  std::string reason;
  char* message = nullptr;
  // The diagnostic text is a copy returned by libldap and is freed after it has been copied into
  // reason.
  if (ldap_get_option(Handle, LDAP_OPT_DIAGNOSTIC_MESSAGE, &message) == LDAP_OPT_SUCCESS && message != nullptr) {
    reason = message;
    ldap_memfree(message);
  }
  if (reason.empty()) reason = ldap_err2string(Code);
  return "TLS with " + TargetHost + ":" + TargetPort + " failed: " + reason;
}

TcorvLdap::~TcorvLdap() { Close(); }

void TcorvLdap::Close() {
  // Close can run any number of times; the destructor relies on this after an explicit close.
  if (FLdap == nullptr) return;
  TSigPipeBlock block;
  (void)ldap_unbind_ext_s(FLdap, nullptr, nullptr);  // frees the handle whatever it returns
  FLdap = nullptr;
}

bool TcorvLdap::Finish(int Code) {
  // Reset on every call, so the flag always describes the latest request only.
  FConnectionFailed = Code < 0;
  // Negative codes are libldap's own errors, such as a server down or a timeout. FResultCode and
  // FResultString keep their previous values.
  if (Code < 0) return false;  // libldap's own failure: no result arrived
  FResultCode = Code;
  char* message = nullptr;
  // The copied message is freed by owned on every path.
  if (ldap_get_option(FLdap, LDAP_OPT_DIAGNOSTIC_MESSAGE, &message) != LDAP_OPT_SUCCESS) message = nullptr;
  TTextPtr owned(message);
  if (message != nullptr && *message != '\0') {
    FResultString = message;
  } else {
    // With no diagnostic from the server, the standard text for the code is used, for example that
    // of 49 for a failed bind.
    FResultString = ldap_err2string(Code);
  }
  return Code == LDAP_SUCCESS;
}

bool TcorvLdap::Connect() {
  // Any earlier connection and its results are dropped, so a failed Connect leaves no stale result
  // text or entries.
  Close();
  FResultString.clear();
  FResultCode = -1;
  FSearchResult.clear();
  if (!ValidHost(TargetHost)) return false;
  const std::optional<std::int32_t> port = ParseInt32(TargetPort);
  if (!port || *port < 1 || *port > 65535) return false;
  // An address such as ::1 becomes [::1], so its colons are not read as the port separator.
  const std::string host = TargetHost.find(':') != std::string::npos ? "[" + TargetHost + "]" : TargetHost;
  const std::string url = (Tls == 2 ? "ldaps://" : "ldap://") + host + ":" + std::to_string(*port);
  LDAP* handle = nullptr;
  // ldap_initialize only parses the URL and makes the handle; no connection is opened until
  // ldap_connect.
  if (ldap_initialize(&handle, url.c_str()) != LDAP_SUCCESS || handle == nullptr) return false;
  FLdap = handle;

  const int version = LDAP_VERSION3;
  const int deref = LDAP_DEREF_ALWAYS;
  const int noLimit = LDAP_NO_LIMIT;
  const timeval responseTimeout = MillisecondsToTimeval(Timeout);
  const timeval connectTimeout = MillisecondsToTimeval(ConnectTimeout);
  // Referrals are not chased, interrupted calls are restarted, and aliases are always
  // dereferenced. LDAP_OPT_TIMEOUT bounds each synchronous wait, and LDAP_OPT_NETWORK_TIMEOUT
  // bounds the TCP connect.
  const bool ok = ldap_set_option(FLdap, LDAP_OPT_PROTOCOL_VERSION, &version) == LDAP_OPT_SUCCESS &&
                  ldap_set_option(FLdap, LDAP_OPT_REFERRALS, LDAP_OPT_OFF) == LDAP_OPT_SUCCESS &&
                  ldap_set_option(FLdap, LDAP_OPT_RESTART, LDAP_OPT_ON) == LDAP_OPT_SUCCESS &&
                  ldap_set_option(FLdap, LDAP_OPT_DEREF, &deref) == LDAP_OPT_SUCCESS &&
                  ldap_set_option(FLdap, LDAP_OPT_SIZELIMIT, &noLimit) == LDAP_OPT_SUCCESS &&
                  ldap_set_option(FLdap, LDAP_OPT_TIMELIMIT, &noLimit) == LDAP_OPT_SUCCESS &&
                  ldap_set_option(FLdap, LDAP_OPT_TIMEOUT, &responseTimeout) == LDAP_OPT_SUCCESS &&
                  ldap_set_option(FLdap, LDAP_OPT_NETWORK_TIMEOUT, &connectTimeout) == LDAP_OPT_SUCCESS;
  if (!ok) {
    Close();
    return false;
  }
  if (Tls != 0) {
    // This connection's own TLS context: the certificate must verify.
    const int demand = LDAP_OPT_X_TLS_DEMAND;
    // NEWCTX builds the handle's TLS context from the options set before it, so it must come last;
    // the value 0 asks for a client context.
    const int newContext = 0;
    const bool tlsOk =
        ldap_set_option(FLdap, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand) == LDAP_OPT_SUCCESS &&
        (CaFile.empty() || ldap_set_option(FLdap, LDAP_OPT_X_TLS_CACERTFILE, CaFile.c_str()) == LDAP_OPT_SUCCESS) &&
        ldap_set_option(FLdap, LDAP_OPT_X_TLS_NEWCTX, &newContext) == LDAP_OPT_SUCCESS;
    if (!tlsOk) {
      FResultString = "TLS with " + TargetHost + ":" + std::to_string(*port) + " failed: cannot set up TLS";
      Close();
      return false;
    }
  }
  TSigPipeBlock block;
  const int connected = ldap_connect(FLdap);
  if (connected != LDAP_SUCCESS) {
    if (Tls == 2) FResultString = TlsFailure(FLdap, connected);
    Close();
    return false;
  }
  if (Tls == 1) {
    // StartTLS runs on the open plain connection before any bind, so the credentials are only sent
    // encrypted.
    const int started = ldap_start_tls_s(FLdap, nullptr, nullptr);
    if (started != LDAP_SUCCESS) {
      FResultString = TlsFailure(FLdap, started);
      Close();
      return false;
    }
  }
  // Buffer what the socket holds: a search answers with one message per
  // entry, which would otherwise cost a poll and two reads each.
  Sockbuf* socket = nullptr;
  if (ldap_get_option(FLdap, LDAP_OPT_SOCKBUF, &socket) == LDAP_OPT_SUCCESS && socket != nullptr) {
    (void)ber_sockbuf_add_io(socket, &ber_sockbuf_io_readahead, LBER_SBIOD_LEVEL_PROVIDER, nullptr);  // unbuffered still works
  }
  return true;
}

bool TcorvLdap::Bind() {
  if (FLdap == nullptr) return false;
  TSigPipeBlock block;
  // The berval points into Password, which must stay unchanged until the synchronous bind returns.
  berval credentials{static_cast<ber_len_t>(Password.size()), Password.data()};
  const int rc = ldap_sasl_bind_s(FLdap, UserName.c_str(), LDAP_SASL_SIMPLE, &credentials, nullptr, nullptr,
                                  nullptr);
  return Finish(rc);
}

bool TcorvLdap::Search(const std::string& Base, const std::string& Filter,
                       const std::vector<std::string>& Attributes) {
  return SearchScope(Base, LDAP_SCOPE_SUBTREE, Filter, Attributes);
}

bool TcorvLdap::SearchBase(const std::string& Base, const std::string& Filter,
                           const std::vector<std::string>& Attributes) {
  return SearchScope(Base, LDAP_SCOPE_BASE, Filter, Attributes);
}

bool TcorvLdap::SearchScope(const std::string& Base, int Scope, const std::string& Filter,
                            const std::vector<std::string>& Attributes) {
  // Cleared first, so a failed or refused search never leaves the previous search's entries
  // visible.
  FSearchResult.clear();
  if (FLdap == nullptr) return false;
  std::vector<char*> names;
  names.reserve(Attributes.size() + 1);
  // A null-terminated array of names pointing into Attributes; an empty list asks the server for
  // all user attributes.
  for (const std::string& a : Attributes) names.push_back(const_cast<char*>(a.c_str()));
  names.push_back(nullptr);

  TSigPipeBlock block;
  LDAPMessage* raw = nullptr;
  // No time-out argument: the wait is LDAP_OPT_TIMEOUT and the request asks
  // for no time limit (an argument would be sent as the server's limit too).
  const int rc = ldap_search_ext_s(FLdap, Base.c_str(), Scope, Filter.c_str(), names.data(), 0,
                                   nullptr, nullptr, nullptr, LDAP_NO_LIMIT, &raw);
  // The response is freed on every path, including when rc reports an error alongside entries
  // already received.
  const TMessagePtr response(raw);
  // A connection that failed gives no message at all, which libldap's entry
  // walk must not be handed.
  LDAPMessage* first = raw != nullptr ? ldap_first_entry(FLdap, raw) : nullptr;
  // Entries that did arrive are copied even when rc is not success, for example when a size limit
  // cut the answer short.
  for (LDAPMessage* e = first; e != nullptr; e = ldap_next_entry(FLdap, e)) {
    TLDAPResult entry;
    // The DN text is owned by dn and freed at the end of this statement.
    if (const TTextPtr dn(ldap_get_dn(FLdap, e)); dn) entry.ObjectName = dn.get();
    BerElement* rawBer = nullptr;
    TTextPtr name(ldap_first_attribute(FLdap, e, &rawBer));
    // The BER element of the attribute walk is freed after the walk, once the last name has been
    // read.
    const TBerPtr ber(rawBer);
    while (name) {
      TLDAPAttribute attribute;
      attribute.AttributeName = name.get();
      const TValuesPtr values(ldap_get_values_len(FLdap, e, name.get()));
      if (values) {
        for (berval** v = values.get(); *v != nullptr; ++v) {
          // Built from pointer and length, so values containing NUL bytes or binary data are kept
          // whole.
          attribute.Values.emplace_back((*v)->bv_val, (*v)->bv_len);
        }
      }
      entry.Attributes.push_back(std::move(attribute));
      // reset frees the previous name before the next one is held; a null result ends the walk.
      name.reset(ldap_next_attribute(FLdap, e, ber.get()));
    }
    FSearchResult.push_back(std::move(entry));
  }
  return Finish(rc);
}

bool TcorvLdap::SearchEntries(const std::string& Filter, const std::vector<std::string>& Attributes) {
  return Search(BaseDN, Filter, Attributes);
}

bool TcorvLdap::Add(const std::string& DN, const TLDAPAttributeList& List) {
  if (FLdap == nullptr) return false;
  std::vector<TModValues> values;
  values.reserve(List.size());
  // Sized once, so the addresses taken into pointers stay valid while the loop runs.
  std::vector<LDAPMod> mods(List.size());
  std::vector<LDAPMod*> pointers;
  for (std::size_t i = 0; i < List.size(); ++i) {
    values.emplace_back(List[i]);
    // LDAP_MOD_BVALUES makes libldap read mod_bvalues, which holds the TModValues arrays kept
    // alive in values.
    mods[i].mod_op = LDAP_MOD_ADD | LDAP_MOD_BVALUES;
    mods[i].mod_type = const_cast<char*>(List[i].AttributeName.c_str());
    mods[i].mod_bvalues = values.back().Pointers.data();
    pointers.push_back(&mods[i]);
  }
  pointers.push_back(nullptr);
  TSigPipeBlock block;
  return Finish(ldap_add_ext_s(FLdap, DN.c_str(), pointers.data(), nullptr, nullptr));
}

bool TcorvLdap::ModifyReplace(const std::string& DN, const TLDAPAttribute& Attribute) {
  if (FLdap == nullptr) return false;
  TModValues values(Attribute);
  LDAPMod mod{};
  mod.mod_op = LDAP_MOD_REPLACE | LDAP_MOD_BVALUES;
  mod.mod_type = const_cast<char*>(Attribute.AttributeName.c_str());
  mod.mod_bvalues = values.Pointers.data();
  LDAPMod* pointers[] = {&mod, nullptr};
  TSigPipeBlock block;
  return Finish(ldap_modify_ext_s(FLdap, DN.c_str(), pointers, nullptr, nullptr));
}

bool TcorvLdap::Delete(const std::string& DN) {
  if (FLdap == nullptr) return false;
  TSigPipeBlock block;
  return Finish(ldap_delete_ext_s(FLdap, DN.c_str(), nullptr, nullptr));
}

void TcorvLdap::AddAttribute(TLDAPAttributeList& List, const std::string& Name, const std::string& Value) {
  // The value is appended as given; the trim only decides whether it is blank.
  if (Name.empty() || TrimControl(Value).empty()) return;
  List.push_back(TLDAPAttribute{Name, {Value}});
}

void TcorvLdap::AddAttributeValues(TLDAPAttributeList& List, const std::string& Name,
                                   const std::vector<std::string>& Values) {
  if (Name.empty()) return;
  TLDAPAttribute attribute{Name, {}};
  for (const std::string& v : Values) {
    if (!TrimControl(v).empty()) attribute.Values.push_back(v);
  }
  // An attribute without values would fail an add and, in a replace, wipe
  // what the directory holds: an empty list is simply not sent.
  if (!attribute.Values.empty()) List.push_back(std::move(attribute));
}

void TcorvLdap::DecodeResults(TLDAPResultList& Results) {
  for (TLDAPResult& entry : Results) {
    for (TLDAPAttribute& attribute : entry.Attributes) {
      // Only values are converted; DNs and attribute names keep the text the server sent.
      for (std::string& v : attribute.Values) v = WideToSystem(Utf8ToWide(v));
    }
  }
}

void TcorvLdap::EncodeAttributes(TLDAPAttributeList& List) {
  for (TLDAPAttribute& attribute : List) {
    for (std::string& v : attribute.Values) v = WideToUtf8(SystemToWide(v));
  }
}

std::string EscapeDNValue(const std::string& Value) {
  std::string out;
  out.reserve(Value.size() + 8);
  for (std::size_t i = 0; i < Value.size(); ++i) {
    const char c = Value[i];
    // NUL is handled first because strchr would match the string's own terminator for it.
    if (c == '\0') {
      out += "\\00";
      continue;
    }
    const bool special = std::strchr(",+=\\<>;\"", c) != nullptr;
    const bool leading = i == 0 && (c == '#' || c == ' ');
    const bool trailing = i + 1 == Value.size() && c == ' ';
    if (special || leading || trailing) out += '\\';
    out += c;
  }
  return out;
}

std::string EscapeFilterValue(const std::string& Value) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(Value.size() + 8);
  for (const char c : Value) {
    if (c == '*' || c == '(' || c == ')' || c == '\\' || c == '\0') {
      // Cast to unsigned so the shift and mask give two hex digits in 0..255; for example, "*"
      // becomes \2a and "(" becomes \28.
      const auto byte = static_cast<unsigned char>(c);
      out += '\\';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    } else {
      out += c;
    }
  }
  return out;
}

std::unique_ptr<TcorvLdap> TcorvLdapPool::Take() {
  TLockGuard guard(FLock);
  if (FIdle.empty()) return nullptr;
  // The most recently given-back client is reused first.
  std::unique_ptr<TcorvLdap> client = std::move(FIdle.back());
  FIdle.pop_back();
  return client;
}

void TcorvLdapPool::Give(std::unique_ptr<TcorvLdap> Client) {
  if (Client == nullptr) return;
  {
    TLockGuard guard(FLock);
    // With a MaxIdle of 0, no client is kept and every client given back is closed.
    if (FIdle.size() < FMaxIdle) {
      FIdle.push_back(std::move(Client));
      return;
    }
  }
  Client.reset();  // closed outside the lock: an unbind writes to the socket
}

void TcorvLdapPool::Clear() {
  std::vector<std::unique_ptr<TcorvLdap>> idle;
  {
    TLockGuard guard(FLock);
    // The idle clients leave the pool under the lock and are destroyed, each unbinding, when idle
    // goes out of scope after the lock is released.
    idle.swap(FIdle);
  }
}

}  // namespace corv
