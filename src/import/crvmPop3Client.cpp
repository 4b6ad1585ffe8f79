/*
 * A POP3 client that dials a server over plain TCP, implicit TLS or STLS, logs in with USER and
 * PASS, lists messages by merging the UIDL and LIST answers by message number, and fetches them
 * with RETR while undoing dot-stuffing. All reading goes through one buffer, FInput, with the
 * cursor FInputPos, which ReadMore, ReadLine and Command share. Connect comes first, then Login,
 * ListMessages and Retrieve on the same connection. Quit or Close ends it, and Close resets every
 * field so that Connect can run again.
 */
#include "import/crvmPop3Client.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>

#include "platform/crvmDurableBatch.h"
#include "platform/crvmFileIO.h"

namespace corv {

namespace {

// A server line longer than this is no POP3 line.
constexpr std::size_t kMaxReplyLine = 64 * 1024;
// A message line may be longer than RFC 5322 allows, but not without end.
constexpr std::size_t kMaxMessageLine = 16 * 1024 * 1024;
// Messages above this cannot be indexed (the index keeps sizes in 31 bits).
constexpr std::uint64_t kMaxMessageSize = 0x7fffffff;

// Takes only the oldest error in OpenSSL's per-thread queue and clears the rest, so that a later
// failure does not report a stale reason; code 0 means the queue was empty.
std::string OpenSslReason() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "no reason given";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// The 16-byte buffer fits either address family; the result decides whether the certificate is
// checked against an address or a host name.
bool IsAddress(const std::string& Host) {
  unsigned char buffer[16];
  return ::inet_pton(AF_INET, Host.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, Host.c_str(), buffer) == 1;
}

}  // namespace

// Reads a "<number> <value>" line of a UIDL or LIST answer: "3 abc extra" gives 3 and "abc", while
// "0 x", " 3 x" and "3 " fail; words after the value are ignored.
bool ParseScanLine(const std::string& Line, unsigned& Number, std::string& Value) {
  const std::size_t blank = Line.find(' ');
  if (blank == std::string::npos || blank == 0) return false;
  // The number must fill the text up to the blank: with "3a x" from_chars stops at "a" and the
  // line fails, and an overflowing number fails with result_out_of_range.
  const auto [end, ec] = std::from_chars(Line.data(), Line.data() + blank, Number);
  if (ec != std::errc() || end != Line.data() + blank || Number == 0) return false;
  std::size_t start = blank;
  while (start < Line.size() && Line[start] == ' ') ++start;
  std::size_t stop = Line.find(' ', start);
  if (stop == std::string::npos) stop = Line.size();
  Value = Line.substr(start, stop - start);
  return !Value.empty();
}

TcrvmPop3Client::TcrvmPop3Client() = default;

TcrvmPop3Client::~TcrvmPop3Client() { Close(); }

// The TLS object goes before its context, and SSL_shutdown runs while the socket is still open;
// clearing the buffer keeps unread bytes of an old connection out of the next.
void TcrvmPop3Client::Close() {
  if (FSsl != nullptr) {
    (void)SSL_shutdown(FSsl);  // close_notify, best effort
    SSL_free(FSsl);
    FSsl = nullptr;
  }
  if (FContext != nullptr) {
    SSL_CTX_free(FContext);
    FContext = nullptr;
  }
  if (FFd >= 0) {
    ::close(FFd);
    FFd = -1;
  }
  FInput.clear();
  FInputPos = 0;
}

// With implicit TLS the handshake comes before the greeting; with STLS the greeting is read in the
// clear, then STLS is sent, then the handshake runs.
bool TcrvmPop3Client::Connect(const TcrvmPop3ClientOptions& Options, std::string& Error) {
  Close();
  FOptions = Options;
  FFd = ConnectTcp(Options.Host, Options.Port, Options.TimeoutMs, Error);
  if (FFd < 0) return false;
  if (Options.Security == TcrvmPop3Security::Tls && !StartTls(Error)) return false;
  std::string greeting;
  if (!ReadLine(greeting, Error)) return false;
  if (!greeting.starts_with("+OK")) {
    Error = "the server greets with \"" + greeting + "\"";
    return false;
  }
  if (Options.Security == TcrvmPop3Security::StartTls) {
    std::string reply;
    if (!Command("STLS", reply, Error)) return false;
    if (!StartTls(Error)) return false;
  }
  return true;
}

// Requires a verified peer at TLS 1.2 or later, trusting CaFile or the system's defaults; on
// failure FContext and FSsl stay set until Close frees them.
bool TcrvmPop3Client::StartTls(std::string& Error) {
  const std::string where = FOptions.Host + ":" + std::to_string(FOptions.Port);
  FContext = SSL_CTX_new(TLS_client_method());
  if (FContext == nullptr) {
    Error = "TLS: " + OpenSslReason();
    return false;
  }
  (void)SSL_CTX_set_min_proto_version(FContext, TLS1_2_VERSION);
  // Without a callback, an unverified chain makes SSL_connect fail, and the verify result then
  // names the cause.
  SSL_CTX_set_verify(FContext, SSL_VERIFY_PEER, nullptr);
  const int loaded = FOptions.CaFile.empty() ? SSL_CTX_set_default_verify_paths(FContext)
                                             : SSL_CTX_load_verify_locations(FContext, FOptions.CaFile.c_str(), nullptr);
  if (loaded != 1) {
    Error = "TLS: cannot load the trusted certificates" +
            (FOptions.CaFile.empty() ? std::string() : " of " + FOptions.CaFile) + ": " + OpenSslReason();
    return false;
  }
  FSsl = SSL_new(FContext);
  if (FSsl == nullptr || SSL_set_fd(FSsl, FFd) != 1) {
    Error = "TLS: " + OpenSslReason();
    return false;
  }
  // The certificate must name the host dialled: its address when an address
  // was given, else its name (which also goes out as SNI).
  if (IsAddress(FOptions.Host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(FSsl), FOptions.Host.c_str()) != 1) {
      Error = "TLS: " + OpenSslReason();
      return false;
    }
  } else if (SSL_set1_host(FSsl, FOptions.Host.c_str()) != 1 ||
             SSL_set_tlsext_host_name(FSsl, FOptions.Host.c_str()) != 1) {
    Error = "TLS: " + OpenSslReason();
    return false;
  }
  ERR_clear_error();
  if (SSL_connect(FSsl) != 1) {
    // A failed verification gives a more specific reason than the error queue, so it is preferred.
    const long verify = SSL_get_verify_result(FSsl);
    Error = "TLS handshake with " + where + " failed: " +
            (verify != X509_V_OK ? std::string(X509_verify_cert_error_string(verify)) : OpenSslReason());
    return false;
  }
  return true;
}

// Appends CR LF; over TLS, a write that sends fewer bytes than given also counts as a failure.
bool TcrvmPop3Client::SendLine(const std::string& Line, std::string& Error) {
  const std::string data = Line + "\r\n";
  if (FSsl != nullptr) {
    std::size_t written = 0;
    ERR_clear_error();
    if (SSL_write_ex(FSsl, data.data(), data.size(), &written) != 1 || written != data.size()) {
      Error = "cannot send to " + FOptions.Host + ": " + OpenSslReason();
      return false;
    }
    return true;
  }
  if (!WriteAll(FFd, data)) {
    Error = "cannot send to " + FOptions.Host + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// Drops consumed bytes once they are at least half the buffer, so erasing stays cheap: with 100
// bytes and the cursor at 60, 60 go. Each call reads up to 64 KiB.
bool TcrvmPop3Client::ReadMore(std::string& Error) {
  if (FInputPos > 0 && FInputPos >= FInput.size() / 2) {
    FInput.erase(0, FInputPos);
    FInputPos = 0;
  }
  char buffer[64 * 1024];
  std::size_t got = 0;
  if (FSsl != nullptr) {
    ERR_clear_error();
    if (SSL_read_ex(FSsl, buffer, sizeof buffer, &got) != 1) {
      // SSL_ERROR_ZERO_RETURN means the server closed TLS with close_notify.
      const int why = SSL_get_error(FSsl, 0);
      Error = why == SSL_ERROR_ZERO_RETURN ? "the server closed the connection"
                                           : "cannot read from " + FOptions.Host + ": " + OpenSslReason();
      return false;
    }
  } else {
    const ssize_t n = ReadSome(FFd, buffer, sizeof buffer);
    if (n <= 0) {
      Error = n == 0 ? std::string("the server closed the connection")
                     : "cannot read from " + FOptions.Host + ": " +
                           (errno == EAGAIN || errno == EWOULDBLOCK ? "timed out" : std::strerror(errno));
      return false;
    }
    got = static_cast<std::size_t>(n);
  }
  FInput.append(buffer, got);
  return true;
}

// Returns the next line without its LF and one CR before it, so "\r\n" gives an empty line; it
// reads more only when no LF is buffered.
bool TcrvmPop3Client::ReadLine(std::string& Line, std::string& Error) {
  for (;;) {
    const std::size_t end = FInput.find('\n', FInputPos);
    if (end != std::string::npos) {
      std::size_t stop = end;
      if (stop > FInputPos && FInput[stop - 1] == '\r') --stop;
      Line.assign(FInput, FInputPos, stop - FInputPos);
      FInputPos = end + 1;
      return true;
    }
    // More than 16 MiB buffered without an LF ends the read.
    if (FInput.size() - FInputPos > kMaxMessageLine) {
      Error = "the server sent a line without end";
      return false;
    }
    if (!ReadMore(Error)) return false;
  }
}

// Succeeds only on a reply beginning with "+OK"; Shown replaces the sent line in the error so that
// the password is not repeated there. The reply is cut to 64 KiB.
bool TcrvmPop3Client::Command(const std::string& Line, std::string& Reply, std::string& Error, const char* Shown) {
  if (!SendLine(Line, Error)) return false;
  if (!ReadLine(Reply, Error)) return false;
  if (Reply.size() > kMaxReplyLine) Reply.resize(kMaxReplyLine);
  if (Reply.starts_with("+OK")) return true;
  Error = "the server answered " + std::string(Shown != nullptr ? Shown : Line.c_str()) + " with \"" + Reply + "\"";
  return false;
}

// A CR or LF would end the command early and start another, so such values are refused before
// anything is sent.
bool TcrvmPop3Client::Login(const std::string& User, const std::string& Password, std::string& Error) {
  if (User.find_first_of("\r\n") != std::string::npos || Password.find_first_of("\r\n") != std::string::npos) {
    Error = "a user name or password with a line break cannot be sent";
    return false;
  }
  std::string reply;
  if (!Command("USER " + User, reply, Error)) return false;
  return Command("PASS " + Password, reply, Error, "PASS");
}

// Runs UIDL, then LIST, each a multi-line answer ended by "."; the map merges them by number, so
// the output is sorted whatever order the server used. A message in LIST only fails, while one in
// UIDL only keeps Size 0.
bool TcrvmPop3Client::ListMessages(std::vector<TcrvmPop3Listing>& Messages, std::string& Error) {
  Messages.clear();
  std::map<unsigned, TcrvmPop3Listing> byNumber;
  for (const char* verb : {"UIDL", "LIST"}) {
    std::string reply;
    if (!Command(verb, reply, Error)) return false;
    for (;;) {
      std::string line;
      if (!ReadLine(line, Error)) return false;
      if (line == ".") break;
      unsigned number = 0;
      std::string value;
      if (!ParseScanLine(line, number, value)) {
        Error = std::string("the server's ") + verb + " answer holds \"" + line.substr(0, 200) + "\"";
        return false;
      }
      TcrvmPop3Listing& entry = byNumber[number];
      entry.Number = number;
      // Only the verb's first letter tells UIDL from LIST.
      if (verb[0] == 'U') {
        entry.Uidl = value;
      } else {
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), entry.Size);
        if (ec != std::errc() || end != value.data() + value.size()) {
          Error = "the server's LIST answer holds \"" + line.substr(0, 200) + "\"";
          return false;
        }
      }
    }
  }
  for (auto& [number, entry] : byNumber) {
    if (entry.Uidl.empty()) {
      Error = "the server listed message " + std::to_string(number) + " without a UIDL";
      return false;
    }
    Messages.push_back(std::move(entry));
  }
  return true;
}

// Octets counts each unstuffed line plus 2 for CR LF, so "..x" counts 4; Message keeps lines while
// the total stays within Limit, which is capped at kMaxMessageSize, and a caller can compare
// Octets with Limit to see a cut message.
bool TcrvmPop3Client::Retrieve(unsigned Number, std::uint64_t Limit, std::string& Message, std::uint64_t& Octets,
                               std::string& Error) {
  Message.clear();
  Octets = 0;
  Limit = std::min(Limit, kMaxMessageSize);
  std::string reply;
  if (!Command("RETR " + std::to_string(Number), reply, Error)) return false;
  std::string line;
  for (;;) {
    if (!ReadLine(line, Error)) return false;
    if (line == ".") return true;
    // Dot-stuffing (RFC 1939): a line that begins with "." came with one more.
    const std::size_t skip = !line.empty() && line[0] == '.' ? 1 : 0;
    Octets += line.size() - skip + 2;
    // Past the limit the rest is only counted: read to the "." to stay in
    // step, whatever a server sends.
    if (Octets <= Limit) Message.append(line, skip, std::string::npos).append("\r\n");
  }
}

// QUIT goes out only with an open socket, and its answer is ignored.
void TcrvmPop3Client::Quit() {
  if (FFd >= 0) {
    std::string reply, error;
    (void)Command("QUIT", reply, error);  // the mailbox is left as it was either way
  }
  Close();
}

}  // namespace corv
