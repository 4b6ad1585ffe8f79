// The server's TLS context seen by a real OpenSSL client on loopback: what
// TLS 1.2 offers, how long a session ticket opens, and what a stream leaves
// behind on the thread that served it.
#include "tls/crvmTls.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <future>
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

  // A TLS 1.3 client over a socket pair: Client runs on this thread with
  // the connected client session, Server on another one with the server's
  // stream once its handshake is done (or nullptr when it failed).
  void Session(const std::function<void(SSL*)>& Client, const std::function<void(TcorvTlsStream*)>& Server) {
    ::signal(SIGPIPE, SIG_IGN);  // as the server does: an end that went away is an error, not a signal
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    std::thread server([&] {
      TcorvBlockSocket socket(ends[0]);
      std::unique_ptr<TcorvTlsStream> stream = FContext.NewServerStream(socket);
      const bool shaken = stream && stream->Handshake(5000);
      Server(shaken ? stream.get() : nullptr);
      stream.reset();
      // What the next connection of this thread would find.
      FQueueAfter = ::ERR_peek_error();
      TlsThreadEnd();
    });
    SSL_CTX* context = ::SSL_CTX_new(::TLS_client_method());
    SSL* ssl = ::SSL_new(context);
    ::SSL_set_fd(ssl, ends[1]);
    Client(ssl);
    ::shutdown(ends[1], SHUT_RDWR);
    server.join();
    ::SSL_free(ssl);
    ::SSL_CTX_free(context);
    ::close(ends[1]);
  }

  test::TempDir FDir;
  TcorvTlsContext FContext;
  unsigned long FQueueAfter = 0;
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

// The server reads ahead: records the client sent together come in with one
// read, and every one of them is delivered without a wait on the socket,
// which has nothing more to give.
TEST_F(TcorvTlsContextTest, RecordsReadAheadAreDeliveredWithoutWaiting) {
  const std::string lines[] = {"USER anna\r\n", "PASS secret\r\n", "STAT\r\n"};
  std::string got;
  std::promise<void> sent;
  std::future<void> allSent = sent.get_future();
  Session(
      [&](SSL* Ssl) {
        const bool connected = ::SSL_connect(Ssl) == 1;
        // Each line its own record, all of them in the socket before the
        // server reads the first.
        for (const std::string& line : lines) {
          const int size = static_cast<int>(line.size());
          if (connected) {
            EXPECT_EQ(::SSL_write(Ssl, line.data(), size), size);
          }
        }
        sent.set_value();
        ASSERT_TRUE(connected);
        char done = 0;
        EXPECT_EQ(::SSL_read(Ssl, &done, 1), 1);
      },
      [&](TcorvTlsStream* Stream) {
        allSent.wait();
        ASSERT_NE(Stream, nullptr);
        std::size_t want = 0;
        for (const std::string& line : lines) want += line.size();
        char buffer[64];
        while (got.size() < want) {
          const std::size_t n = Stream->Receive(buffer, sizeof buffer, 0);  // no time to wait
          if (n == 0) {
            ADD_FAILURE() << "after \"" << got << "\": " << Stream->LastErrorDesc();
            break;
          }
          got.append(buffer, n);
        }
        EXPECT_TRUE(Stream->Send("+"));
      });
  EXPECT_EQ(got, lines[0] + lines[1] + lines[2]);
}

// However a connection ends, the thread that served it keeps nothing of it
// in OpenSSL's error queue for its next connection.
TEST_F(TcorvTlsContextTest, StreamLeavesNoErrorsOnItsThread) {
  const struct {
    const char* name;
    std::function<void(SSL*)> client;
    std::function<void(TcorvTlsStream*)> server;
  } cases[] = {
      {"a clean session",
       [](SSL* Ssl) {
         ASSERT_EQ(::SSL_connect(Ssl), 1);
         EXPECT_EQ(::SSL_write(Ssl, "x", 1), 1);
         (void)::SSL_shutdown(Ssl);
       },
       [](TcorvTlsStream* Stream) {
         ASSERT_NE(Stream, nullptr);
         char byte = 0;
         EXPECT_EQ(Stream->Receive(&byte, 1, 5000), 1u);
         EXPECT_EQ(Stream->Receive(&byte, 1, 5000), 0u);  // close_notify
         Stream->Shutdown();
       }},
      {"plain text instead of a hello",
       [](SSL* Ssl) { EXPECT_EQ(::write(::SSL_get_fd(Ssl), "USER anna\r\n", 11), 11); },
       [](TcorvTlsStream* Stream) { EXPECT_EQ(Stream, nullptr); }},
      {"a broken record after the handshake",
       [](SSL* Ssl) {
         ASSERT_EQ(::SSL_connect(Ssl), 1);
         const char forged[] = "\x17\x03\x03\x00\x20" "0123456789abcdef0123456789abcdef";
         EXPECT_EQ(::write(::SSL_get_fd(Ssl), forged, sizeof forged - 1), static_cast<ssize_t>(sizeof forged - 1));
         char byte = 0;
         (void)::SSL_read(Ssl, &byte, 1);  // the server's alert or its close
       },
       [](TcorvTlsStream* Stream) {
         ASSERT_NE(Stream, nullptr);
         char byte = 0;
         EXPECT_EQ(Stream->Receive(&byte, 1, 5000), 0u);
         EXPECT_EQ(Stream->LastError(), kSocketConnReset);
         Stream->Shutdown();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FQueueAfter = 1;
    Session(c.client, c.server);
    EXPECT_EQ(FQueueAfter, 0u);
  }
}

}  // namespace
}  // namespace corv
