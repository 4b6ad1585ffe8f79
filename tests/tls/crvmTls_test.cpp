// The server's TLS context seen by a real OpenSSL client on loopback: what
// TLS 1.2 offers, and how long a session ticket opens.
#include "tls/crvmTls.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/crvmSocket.h"
#include "support/TempDir.h"

namespace corv {
namespace {

std::atomic<std::int64_t> gNow{1000000000};
std::int64_t TestClock() { return gNow.load(); }

class TcorvTlsContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string key = FDir / "key.pem", cert = FDir / "cert.pem";
    const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout '" +
                                key + "' -out '" + cert + "' -days 2 -subj /CN=localhost >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::string error;
    ASSERT_TRUE(FContext.Load(cert, key, error)) << error;
    FContext.WallClock = TestClock;
  }

  // One handshake of a TLS 1.2 client offering Ciphers (and Session, when
  // given) against the context; the session it got, or null when the
  // handshake failed. Resumed tells whether the server took Session.
  SSL_SESSION* Connect(const char* Ciphers, SSL_SESSION* Session, bool& Resumed) {
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    bool served = false;
    std::thread server([&] {
      TcorvBlockSocket socket(ends[0]);
      std::unique_ptr<TcorvTlsStream> stream = FContext.NewServerStream(socket);
      served = stream && stream->Handshake(5000);
      if (served) {
        char byte = 0;
        (void)stream->Receive(&byte, 1, 5000);  // the client's close: its ticket has arrived by then
      }
      stream.reset();
      TlsThreadEnd();
    });
    SSL_CTX* context = ::SSL_CTX_new(::TLS_client_method());
    ::SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    ::SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);
    ::SSL_CTX_set_cipher_list(context, Ciphers);
    SSL* ssl = ::SSL_new(context);
    ::SSL_set_fd(ssl, ends[1]);
    if (Session != nullptr) ::SSL_set_session(ssl, Session);
    SSL_SESSION* got = nullptr;
    if (::SSL_connect(ssl) == 1) {
      Resumed = ::SSL_session_reused(ssl) == 1;
      got = ::SSL_get1_session(ssl);
      (void)::SSL_shutdown(ssl);
    }
    ::shutdown(ends[1], SHUT_RDWR);
    server.join();
    ::SSL_free(ssl);
    ::SSL_CTX_free(context);
    ::close(ends[1]);
    EXPECT_EQ(served, got != nullptr);
    return got;
  }

  test::TempDir FDir;
  TcorvTlsContext FContext;
};

TEST_F(TcorvTlsContextTest, Tls12OffersOnlyEcdheWithAead) {
  const struct {
    const char* ciphers;
    bool taken;
  } cases[] = {
      {"ECDHE-ECDSA-AES128-GCM-SHA256", true},
      {"ECDHE-ECDSA-CHACHA20-POLY1305", true},
      {"ECDHE-ECDSA-AES256-GCM-SHA384", true},
      {"ECDHE-ECDSA-AES128-SHA", false},  // CBC, no AEAD
      {"ECDHE-ECDSA-AES256-SHA384", false},
      {"AES128-SHA:AES128-GCM-SHA256:AES256-GCM-SHA384", false},  // static RSA key exchange
      {"DHE-RSA-AES128-GCM-SHA256", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ciphers);
    bool resumed = false;
    SSL_SESSION* session = Connect(c.ciphers, nullptr, resumed);
    EXPECT_EQ(session != nullptr, c.taken);
    ::SSL_SESSION_free(session);
  }
}

// A ticket opens while its key seals new tickets and for one period after;
// then the key is gone and the client makes a full handshake.
TEST_F(TcorvTlsContextTest, TicketKeysRotateAndThePreviousStillOpens) {
  const char* ciphers = "ECDHE-ECDSA-AES128-GCM-SHA256";
  const std::int64_t period = TcorvTlsContext::kTicketKeyPeriod;
  gNow = 1000000000;
  bool resumed = true;
  SSL_SESSION* first = Connect(ciphers, nullptr, resumed);
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(resumed);
  ASSERT_TRUE(::SSL_SESSION_has_ticket(first));
  // Within the period, and in the next one under the previous key.
  for (const std::int64_t later : {period - 1, period + 1, 2 * period - 1}) {
    SCOPED_TRACE(later);
    gNow = 1000000000 + later;
    SSL_SESSION* again = Connect(ciphers, first, resumed);
    EXPECT_TRUE(resumed);
    ::SSL_SESSION_free(again);
  }
  // Two periods on, the key that sealed it is gone.
  gNow = 1000000000 + 2 * period + 1;
  SSL_SESSION* late = Connect(ciphers, first, resumed);
  EXPECT_NE(late, nullptr);
  EXPECT_FALSE(resumed);
  ::SSL_SESSION_free(late);
  ::SSL_SESSION_free(first);
}

}  // namespace
}  // namespace corv
