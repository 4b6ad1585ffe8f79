// Connections relayed by a load balancer: the PROXY header a peer of PROXY
// FROM opens with, read on a real loopback socket before the greeting. The
// client it names is the one every address decision sees; REQUIRE TLS, which
// trusts loopback peers only, shows which address the server took.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Pop3Fixture.h"
#include "pop3/crvmPop3Texts.h"
#include "support/ProxyHeaders.h"

namespace corv::test {
namespace {

// 192.0.2.7:4000 -> 127.0.0.1:110, and 2001:db8::7:4000 -> ::1:110.
const std::string kV2Tcp4 = ProxyV2(0x21, 0x11, Bytes({192, 0, 2, 7, 127, 0, 0, 1, 0x0F, 0xA0, 0x00, 0x6E}));
const std::string kV2Tcp6 = ProxyV2(0x21, 0x21, Bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7,
                                                  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x0F, 0xA0, 0x00,
                                                  0x6E}) +
                                                  Bytes({0x04, 0x00, 0x01, 'x'}));  // a NOOP TLV, skipped
const std::string kGreeting = "+OK corvaneMail POP3 server ready ;)";
const std::string kUserOk = "+OK \"anna\" is a valid mailbox";
const std::string kTlsRequired = "-ERR " + std::string(STlsRequired);

class Pop3ProxyTest : public Pop3Fixture {
 protected:
  void StartWith(const std::string& ProxyFrom) {
    std::string error;
    ASSERT_TRUE(FServer->ProxyFrom().Parse(ProxyFrom, error)) << error;
    FServer->SetRequireTls(true);
    FServer->Log().Active = true;
    FServer->Log().FileName = FRoot / "pop3.log";
    FServer->OnProxyError = [this](const std::string& Text) {
      const std::lock_guard<std::mutex> guard(FErrorsLock);
      FErrors.push_back(Text);
    };
    Start();
  }
  std::vector<std::string> Errors() {
    const std::lock_guard<std::mutex> guard(FErrorsLock);
    return FErrors;
  }

  std::mutex FErrorsLock;
  std::vector<std::string> FErrors;
};

TEST_F(Pop3ProxyTest, HeaderFromAProxyNamesTheClientAndKeepsTheBytesAfterIt) {
  struct TCase {
    const char* Name;
    std::string Header;
    std::string UserReply;  // REQUIRE TLS refuses every peer but loopback
    std::string Logged;     // the traffic log line that names the client, or "" for none
  };
  const std::vector<TCase> cases = {
      {"v1 TCP4", "PROXY TCP4 192.0.2.7 127.0.0.1 4000 110\r\n", kTlsRequired, "Connection from 192.0.2.7:4000 via 127.0.0.1:"},
      {"v1 TCP6", "PROXY TCP6 2001:db8::7 ::1 4001 110\r\n", kTlsRequired, "Connection from 2001:db8::7:4001 via 127.0.0.1:"},
      {"v2 TCP4", kV2Tcp4, kTlsRequired, "Connection from 192.0.2.7:4000 via 127.0.0.1:"},
      {"v2 TCP6 with a TLV", kV2Tcp6, kTlsRequired, "Connection from 2001:db8::7:4000 via 127.0.0.1:"},
      // Longer than one round of the server's reading: taken in several.
      {"v2 TCP4 with a 2,000-byte TLV",
       ProxyV2(0x21, 0x11, Bytes({192, 0, 2, 9, 127, 0, 0, 1, 0x0F, 0xA3, 0x00, 0x6E, 0x04, 0x07, 0xD0}) +
                               std::string(2000, 'x')),
       kTlsRequired, "Connection from 192.0.2.9:4003 via 127.0.0.1:"},
      {"v1 UNKNOWN keeps the proxy's address", "PROXY UNKNOWN\r\n", kUserOk, ""},
      {"v2 LOCAL (health check) keeps the proxy's address", ProxyV2(0x20, 0x00, ""), kUserOk, ""},
      {"v1 naming a loopback client", "PROXY TCP4 127.0.0.9 127.0.0.1 4002 110\r\n", kUserOk,
       "Connection from 127.0.0.9:4002 via 127.0.0.1:"},
  };
  StartWith("127.0.0.1/32");
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TLoopbackClient client(FPort);
    ASSERT_TRUE(client.IsOpen());
    // The header and the first command in one segment.
    ASSERT_TRUE(client.Send(c.Header + "USER anna\r\n"));
    EXPECT_EQ(client.ReadLine().value_or("<none>"), kGreeting);
    EXPECT_EQ(client.ReadLine().value_or("<none>"), c.UserReply);
    EXPECT_EQ(Ask(client, "QUIT"), "+OK");
  }
  FServer->SetActive(false);  // closes the traffic log
  const std::string log = ReadFile(FRoot / "pop3.log");
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    if (std::string(c.Logged).empty()) continue;
    EXPECT_NE(log.find(c.Logged), std::string::npos) << log;
  }
  // UNKNOWN and LOCAL name no client: six lines for six relayed ones.
  std::size_t lines = 0;
  for (std::size_t at = log.find(" via 127.0.0.1:"); at != std::string::npos; at = log.find(" via 127.0.0.1:", at + 1)) ++lines;
  EXPECT_EQ(lines, 6u) << log;
  EXPECT_TRUE(Errors().empty());
}

TEST_F(Pop3ProxyTest, RelayedClientsCountUnderThePerAddressCapByTheirOwnAddress) {
  // The proxy itself is trusted by no block: counted by its own address, its
  // third connection would be turned away whoever it carries.
  TcorvNetworkList trusted;
  std::string error;
  ASSERT_TRUE(trusted.Parse("10.255.255.255/32", error)) << error;
  FServer->SetTrustedNetworks(std::move(trusted));
  FServer->SetConnectionCaps(0, 2);
  StartWith("127.0.0.1/32");
  struct TCase {
    const char* Name;
    std::string Header;
    std::string Reply;
  };
  const std::string tooMany = "-ERR " + std::string(STooManyFromAddress);
  const std::vector<TCase> cases = {
      {"first from a client", "PROXY TCP4 192.0.2.7 127.0.0.1 4000 110\r\n", kGreeting},
      {"second from it", kV2Tcp4, kGreeting},
      {"third from it", "PROXY TCP4 192.0.2.7 127.0.0.1 4002 110\r\n", tooMany},
      {"another client behind the same proxy", "PROXY TCP4 192.0.2.8 127.0.0.1 4003 110\r\n", kGreeting},
      {"a health check", ProxyV2(0x20, 0x00, ""), kGreeting},
      {"another health check", ProxyV2(0x20, 0x00, ""), kGreeting},
      {"a third health check", "PROXY UNKNOWN\r\n", kGreeting},
  };
  std::vector<std::unique_ptr<TLoopbackClient>> held;  // every admitted connection stays open
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    auto client = std::make_unique<TLoopbackClient>(FPort);
    ASSERT_TRUE(client->IsOpen());
    ASSERT_TRUE(client->Send(c.Header));
    EXPECT_EQ(client->ReadLine().value_or("<none>"), c.Reply);
    if (c.Reply == tooMany) {
      EXPECT_TRUE(client->WaitClosed());
    }
    held.push_back(std::move(client));
  }
}

TEST_F(Pop3ProxyTest, PeerOutsideProxyFromSendsAnOrdinaryUnknownCommand) {
  StartWith("10.0.0.0/8, 2001:db8::/32");
  TLoopbackClient client(FPort);
  ASSERT_TRUE(client.IsOpen());
  EXPECT_EQ(client.ReadLine().value_or("<none>"), kGreeting);  // no header awaited
  EXPECT_EQ(Ask(client, "PROXY TCP4 192.0.2.7 127.0.0.1 4000 110"), "-ERR " + std::string(SCommandUnknown));
  EXPECT_EQ(Ask(client, "USER anna"), kUserOk);  // still the loopback peer
  EXPECT_TRUE(Errors().empty());
}

TEST_F(Pop3ProxyTest, MissingBadOrLateHeaderClosesAtOnceAndSaysWhy) {
  struct TCase {
    const char* Name;
    std::string Bytes;  // sent, then the client waits
    bool EndSending;    // the client shuts its sending side after the bytes
    const char* Why;
  };
  const std::vector<TCase> cases = {
      {"a command instead", "USER anna\r\n", false, "no PROXY header"},
      {"v1 with a bad address", "PROXY TCP4 192.0.2.007 127.0.0.1 4000 110\r\nUSER anna\r\n", false,
       "PROXY v1 address not in its family's canonical form"},
      {"v1 without CR LF in 107 bytes", "PROXY UNKNOWN " + std::string(100, 'f'), false,
       "PROXY v1 line without CR LF in 107 bytes"},
      {"v2 of version 3", ProxyV2(0x31, 0x11, std::string(12, '\0')), false, "PROXY v2 header of version other than 2"},
      {"nothing within the time-out", "", false, "no whole PROXY header within the time-out"},
      {"half a header within the time-out", "PROXY TCP4 192.0.2.7", false,
       "no whole PROXY header within the time-out"},
      {"half a v2 header, then the end", kV2Tcp4.substr(0, 20), true,
       "connection ended before a whole PROXY header"},
  };
  FServer->SetTimeout(300);
  StartWith("127.0.0.0/8");
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::size_t before = Errors().size();
    TLoopbackClient client(FPort);
    ASSERT_TRUE(client.IsOpen());
    if (!c.Bytes.empty()) {
      ASSERT_TRUE(client.Send(c.Bytes));
    }
    if (c.EndSending) client.ShutdownWrite();
    // No greeting, nothing at all: the connection just ends.
    EXPECT_TRUE(client.WaitClosed());
    EXPECT_EQ(client.Pending(), "");
    const std::vector<std::string> errors = Errors();
    ASSERT_EQ(errors.size(), before + 1);
    EXPECT_EQ(errors.back().rfind("Connection from 127.0.0.1:", 0), 0u) << errors.back();
    EXPECT_NE(errors.back().find(std::string(" closed: ") + c.Why), std::string::npos) << errors.back();
  }
  FServer->SetActive(false);
  const std::string log = ReadFile(FRoot / "pop3.log");
  for (const TCase& c : cases) {
    EXPECT_NE(log.find(c.Why), std::string::npos) << c.Name;
  }
}

}  // namespace
}  // namespace corv::test
