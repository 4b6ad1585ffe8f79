// STLS and the bytes around it: a real server with a TLS certificate (made
// at start-up with the OpenSSL API) on loopback, and a client that sends
// "STLS" CR LF with fuzzed bytes after it in the same write, makes a real
// TLS handshake if the server took STLS, then sends "NOOP" CR LF and more
// fuzzed bytes inside TLS.
//
// The first byte chooses the start: odd values log in first, so that STLS is
// refused and the fuzzed bytes run in clear. The second byte says where the
// rest splits into the bytes after STLS and the bytes inside TLS.
//
// After each dialogue:
// - STLS before login is answered "+OK Begin TLS negotiation", after login
//   "-ERR STLS wrong state";
// - with nothing after the STLS line the handshake succeeds;
// - inside TLS the first reply is the one to NOOP, and NOOP is the first
//   line the traffic log shows received after the start of TLS: nothing
//   sent after the STLS line ran as a command inside TLS;
// - no traffic-log line carries more than the word PASS after it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "FuzzSupport.h"
#include "common/D7StringList.h"
#include "common/crvmUtils.h"
#include "platform/crvmFileIO.h"
#include "pop3/crvmPop3Protocol.h"
#include "pop3/crvmPop3Server.h"
#include "tls/crvmTls.h"
#include "users/crvmIniUsers.h"

namespace {

constexpr std::string_view kLogin = "USER anna\r\nPASS s3cret-Anna\r\n";
constexpr std::string_view kBegin = "+OK Begin TLS negotiation";

struct TWorld {
  std::string Root;
  std::string LogFile;
  std::unique_ptr<corv::TcorvIniMailboxContainer> Users;
  std::unique_ptr<corv::TcorvPop3Server> Server;
  SSL_CTX* Client = nullptr;
  int Port = 0;
};

TWorld* gWorld = nullptr;

// A self-signed P-256 certificate and its key, in PEM files.
void MakeCertificate(const std::string& CertFile, const std::string& KeyFile) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  FUZZ_CHECK(key != nullptr);
  X509* cert = X509_new();
  FUZZ_CHECK(cert != nullptr);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  FUZZ_CHECK(X509_sign(cert, key, EVP_sha256()) > 0);
  FILE* f = std::fopen(CertFile.c_str(), "w");
  FUZZ_CHECK(f != nullptr && PEM_write_X509(f, cert) == 1);
  std::fclose(f);
  f = std::fopen(KeyFile.c_str(), "w");
  FUZZ_CHECK(f != nullptr && PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1);
  std::fclose(f);
  X509_free(cert);
  EVP_PKEY_free(key);
}

TWorld& World() {
  if (gWorld != nullptr) return *gWorld;
  auto* w = new TWorld;
  w->Root = corv::fuzz::ProcessTempDir();
  const std::string mailroot = w->Root + "mail/";
  w->LogFile = w->Root + "pop3.log";
  for (const std::string& dir : {mailroot, mailroot + "anna", mailroot + "anna/Inbox/", w->Root + "lock"}) {
    corv::fuzz::MakeDirOrDie(dir);
  }
  ::setenv("CORVANE_LOCK_DIR", (w->Root + "lock").c_str(), 1);
  corv::fuzz::WriteFileOrDie(mailroot + "corvaneMail.db", "[anna]\r\nPASSWORD=s3cret-Anna\r\n");
  corv::fuzz::WriteFileOrDie(mailroot + "anna/Inbox/1.eml", "Subject: one\r\n\r\n.dot\r\nbody\r\n");
  MakeCertificate(w->Root + "cert.pem", w->Root + "key.pem");

  auto tls = std::make_shared<corv::TcorvTlsContext>();
  std::string error;
  if (!tls->Load(w->Root + "cert.pem", w->Root + "key.pem", error)) std::fprintf(stderr, "%s\n", error.c_str());
  FUZZ_CHECK(error.empty());
  w->Users = std::make_unique<corv::TcorvIniMailboxContainer>();
  w->Users->FileName = mailroot + corv::kUsersDbFileName;
  w->Server = std::make_unique<corv::TcorvPop3Server>();
  w->Server->SetMailroot(mailroot);
  w->Server->SetUserContainer(w->Users.get());
  w->Server->SetTimeout(10000);
  w->Server->Log().Active = true;
  w->Server->Log().FileName = w->LogFile;
  w->Server->SetTlsContext(tls);
  w->Server->SetBindToAll(false);
  corv::TcorvBinding& binding = w->Server->Bindings().Add();
  binding.IP = "127.0.0.1";
  binding.Port = 0;
  w->Server->SetActive(true);
  w->Port = w->Server->ListeningPorts().at(0);

  w->Client = SSL_CTX_new(TLS_client_method());
  FUZZ_CHECK(w->Client != nullptr);
  SSL_CTX_set_verify(w->Client, SSL_VERIFY_NONE, nullptr);
  gWorld = w;
  return *w;
}

int Connect(int Port) {
  const int fd = corv::fuzz::ConnectLoopback(Port);
  // The server never stays silent this long; the limit only ends a hang.
  const timeval limit{120, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  return fd;
}

// Runs an OpenSSL call on a blocking socket again while it was only
// interrupted (libFuzzer's timer signal interrupts blocking socket calls).
template <typename TCall>
int Retried(SSL* Ssl, TCall Call) {
  for (;;) {
    errno = 0;
    const int rc = Call();
    if (rc == 1) return rc;
    const int error = SSL_get_error(Ssl, rc);
    if ((error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE && error != SSL_ERROR_SYSCALL) ||
        errno != EINTR) {
      return rc;
    }
  }
}

// One line in clear, read a byte at a time so that nothing after it (the
// server's TLS records) is consumed; empty when the connection ended.
std::string ReadClearLine(int Fd) {
  std::string line;
  char c = 0;
  for (;;) {
    const ssize_t n = ::recv(Fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) break;
    line += c;
    if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0) return line.substr(0, line.size() - 2);
  }
  return std::string();
}

void SendAll(int Fd, std::string_view Data) {
  while (!Data.empty()) {
    const ssize_t n = ::send(Fd, Data.data(), Data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the server closed first
    Data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Ends the sending side and reads until the server closes.
void Drain(int Fd) {
  ::shutdown(Fd, SHUT_WR);
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(Fd, buffer, sizeof buffer, 0);
    if (n <= 0 && !(n < 0 && errno == EINTR)) break;
  }
}

// The text of each traffic-log line, without its date and thread.
std::vector<std::string> LogTexts(const TWorld& W) {
  std::string content, error;
  FUZZ_CHECK(corv::ReadWholeFile(W.LogFile, content, error) == corv::TcorvReadResult::Read);
  std::vector<std::string> texts;
  for (const std::string& line : corv::SplitTextLines(content)) {
    if (const auto logged = corv::fuzz::LogEntryText(line)) texts.emplace_back(*logged);
  }
  return texts;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)World();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  TWorld& w = World();
  corv::fuzz::WriteFileOrDie(w.LogFile, "");
  const bool login = Size > 0 && (Data[0] & 1) != 0;
  const std::string_view rest = Size > 2 ? corv::fuzz::AsText(Data + 2, Size - 2) : std::string_view();
  const std::size_t split = Size > 1 ? rest.size() * Data[1] / 256 : rest.size();
  const std::string_view afterStls = rest.substr(0, split);
  const std::string_view insideTls = rest.substr(split);

  const int fd = Connect(w.Port);
  FUZZ_CHECK(ReadClearLine(fd).rfind("+OK ", 0) == 0);
  if (login) {
    SendAll(fd, kLogin);
    (void)ReadClearLine(fd);
    FUZZ_CHECK(ReadClearLine(fd).rfind("+OK ", 0) == 0);
  }
  SendAll(fd, "STLS\r\n" + std::string(afterStls));
  const std::string reply = ReadClearLine(fd);
  bool started = false;
  if (login) {
    FUZZ_CHECK(reply == "-ERR STLS wrong state");
    Drain(fd);
  } else {
    FUZZ_CHECK(reply == kBegin);
    SSL* ssl = SSL_new(w.Client);
    FUZZ_CHECK(ssl != nullptr);
    SSL_set_fd(ssl, fd);
    started = Retried(ssl, [ssl] { return SSL_connect(ssl); }) == 1;
    FUZZ_CHECK(started || !afterStls.empty());
    if (started) {
      const std::string inside = "NOOP\r\n" + std::string(insideTls);
      std::size_t written = 0;
      (void)Retried(ssl, [&] { return SSL_write_ex(ssl, inside.data(), inside.size(), &written); });
      std::string replies;
      char buffer[16384];
      std::size_t got = 0;
      const auto read = [&] { return Retried(ssl, [&] { return SSL_read_ex(ssl, buffer, sizeof buffer, &got); }); };
      while (replies.find("\r\n") == std::string::npos && read() == 1) replies.append(buffer, got);
      FUZZ_CHECK(replies.rfind("+OK\r\n", 0) == 0);
      (void)SSL_shutdown(ssl);
      ::shutdown(fd, SHUT_WR);
      while (read() == 1) {
      }
    } else {
      Drain(fd);
    }
    SSL_free(ssl);
  }
  ::close(fd);
  while (w.Server->ConnectionCount() != 0) std::this_thread::sleep_for(std::chrono::microseconds(50));

  const std::vector<std::string> texts = LogTexts(w);
  for (const std::string& text : texts) {
    const std::string logged = corv::TrafficLogText(text);
    if (corv::SameText(logged, "PASS")) FUZZ_CHECK(text == logged);
  }
  if (!login) {
    // Greeting, STLS and its reply come first; the first note of TLS is the
    // server's (a client may send the same words later, as a command).
    std::size_t start = 0;
    while (start < texts.size() && texts[start].rfind("TLS started: ", 0) != 0) ++start;
    FUZZ_CHECK((start < texts.size()) == started);
    if (started) FUZZ_CHECK(start == 3 && start + 1 < texts.size() && texts[start + 1] == "NOOP");
  }
  return 0;
}
