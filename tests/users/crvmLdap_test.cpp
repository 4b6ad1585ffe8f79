#include "users/crvmLdap.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ldap.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "support/Slapd.h"

namespace corv {
namespace {

TEST(TcorvLdapAttributesTest, AddAttributeSkipsBlankValuesKeepsOthersUntrimmed) {
  TLDAPAttributeList list;
  TcorvLdap::AddAttribute(list, "", "value");
  TcorvLdap::AddAttribute(list, "sn", "");
  TcorvLdap::AddAttribute(list, "sn", " \t\r\n");
  TcorvLdap::AddAttribute(list, "l", " Paris\t");
  EXPECT_EQ(list, (TLDAPAttributeList{{"l", {" Paris\t"}}}));
}

TEST(TcorvLdapAttributesTest, AddAttributeValuesKeepsEachItemWhole) {
  TLDAPAttributeList list;
  TcorvLdap::AddAttributeValues(list, "telephoneNumber", {"+1 555 0100", " ", "+49 (30) 1234, ext. 5", "\"q\""});
  TcorvLdap::AddAttributeValues(list, "", {"x"});
  // No value that is not blank: the attribute is not sent at all.
  TcorvLdap::AddAttributeValues(list, "mail", {});
  TcorvLdap::AddAttributeValues(list, "facsimileTelephoneNumber", {"", "  "});
  EXPECT_EQ(list, (TLDAPAttributeList{{"telephoneNumber", {"+1 555 0100", "+49 (30) 1234, ext. 5", "\"q\""}}}));
}

TEST(TcorvLdapAttributesTest, DecodeResultsConvertsValueByValue) {
  // Blanks, commas and quotes inside a value, and a four-byte character, used
  // to be split into several values by a round trip through comma text.
  TLDAPResultList results(1);
  results[0].Attributes = {{"cn", {"a b", "x,y", "\"q\"", "A\xF0\x9F\x98\x80" "B"}},
                           {"sn", {"Zo\xC3\xAB", "\xC3\x41", ""}}};
  TcorvLdap::DecodeResults(results);
  EXPECT_EQ(results[0].Attributes,
            (TLDAPAttributeList{{"cn", {"a b", "x,y", "\"q\"", "A\xF0\x9F\x98\x80" "B"}},
                                {"sn", {"Zo\xC3\xAB", "\xC3\x80", ""}}}));
}

TEST(TcorvLdapAttributesTest, EncodeAttributesGivesWellFormedUtf8) {
  TLDAPAttributeList list = {{"givenName", {"Zo\xC3\xAB\xF0\x9F\x98\x80", "plain", "\xC3\x41"}}};
  TcorvLdap::EncodeAttributes(list);
  EXPECT_EQ(list, (TLDAPAttributeList{{"givenName", {"Zo\xC3\xAB\xF0\x9F\x98\x80", "plain", "\xC3\x80"}}}));
}

TEST(EscapeDNValueTest, Table) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  } cases[] = {
      {"plain", "alice", "alice"},
      {"inner blank", "alice smith", "alice smith"},
      {"comma", "a,b", "a\\,b"},
      {"plus", "x+y", "x\\+y"},
      {"equals", "k=v", "k\\=v"},
      {"backslash", "b\\s", "b\\\\s"},
      {"angles", "<x>", "\\<x\\>"},
      {"semicolon", "s;c", "s\\;c"},
      {"quote", "q\"d", "q\\\"d"},
      {"leading hash", "#h#", "\\#h#"},
      {"leading blank", " lb", "\\ lb"},
      {"trailing blank", "tb ", "tb\\ "},
      {"single blank", " ", "\\ "},
      {"NUL", std::string("n\0l", 3), "n\\00l"},
      {"non-ASCII untouched", "Zo\xC3\xAB", "Zo\xC3\xAB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EscapeDNValue(c.input), c.expected);
  }
}

TEST(TcorvLdapConnectTest, RefusesMalformedHostOrPort) {
  struct Case {
    const char* name;
    const char* host;
    const char* port;
  } cases[] = {
      {"empty host", "", "389"},
      {"path in host", "127.0.0.1/x", "389"},
      {"blank in host", "127.0.0.1 x", "389"},
      {"query in host", "h?x", "389"},
      {"port zero", "127.0.0.1", "0"},
      {"port too big", "127.0.0.1", "65536"},
      {"port not a number", "127.0.0.1", "ldap"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TcorvLdap client;
    client.TargetHost = c.host;
    client.TargetPort = c.port;
    EXPECT_FALSE(client.Connect());
    EXPECT_FALSE(client.Bind());
    EXPECT_EQ(client.ResultString(), "");
  }
}

TEST(TcorvLdapConnectTest, ClosedPortFailsWithoutResult) {
  const test::TClosedPort closed;
  ASSERT_NE(closed.Port(), 0);
  TcorvLdap client;
  client.TargetHost = "127.0.0.1";
  client.TargetPort = std::to_string(closed.Port());
  EXPECT_FALSE(client.Connect());
  EXPECT_FALSE(client.Bind());
  EXPECT_EQ(client.ResultString(), "");
  EXPECT_EQ(client.ResultCode(), -1);
}

// A server that accepts the connection but never answers: the bind gives up
// after Timeout with no result.
TEST(TcorvLdapConnectTest, SilentServerTimesOut) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);

  TcorvLdap client;
  client.TargetHost = "127.0.0.1";
  client.TargetPort = std::to_string(ntohs(address.sin_port));
  client.Timeout = 300;
  ASSERT_TRUE(client.Connect());
  EXPECT_FALSE(client.Bind());
  EXPECT_EQ(client.ResultString(), "");
  close(fd);
}

// A server that accepts one connection, answers its bind with success and
// closes the connection: the next request runs into a closed socket, which
// must fail that request, not raise SIGPIPE and end the process.
TEST(TcorvLdapConnectTest, PeerClosingMidRequestOnlyFailsIt) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  std::thread server([fd] {
    const int peer = accept(fd, nullptr, nullptr);
    if (peer < 0) return;
    unsigned char request[256];
    const ssize_t got = read(peer, request, sizeof(request));
    // A short bind request: 30 len 02 01 <message id> ...
    if (got >= 5 && request[0] == 0x30 && request[2] == 0x02 && request[3] == 0x01) {
      const unsigned char response[] = {0x30, 0x0C, 0x02, 0x01, request[4], 0x61, 0x07,
                                        0x0A, 0x01, 0x00, 0x04, 0x00,       0x04, 0x00};
      (void)!write(peer, response, sizeof(response));
    }
    close(peer);
  });

  TcorvLdap client;
  client.TargetHost = "127.0.0.1";
  client.TargetPort = std::to_string(ntohs(address.sin_port));
  client.Timeout = 2000;
  ASSERT_TRUE(client.Connect());
  ASSERT_TRUE(client.Bind());
  server.join();
  close(fd);  // nothing to reconnect to either
  // Larger than the socket buffers, so writing goes on after the peer's reset.
  const TLDAPAttributeList big = {{"objectClass", {"inetOrgPerson"}}, {"description", {std::string(16 << 20, 'x')}}};
  EXPECT_FALSE(client.Add("cn=big,dc=example,dc=org", big));
  EXPECT_FALSE(client.Delete("cn=big,dc=example,dc=org"));
}

class TcorvLdapServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(FSlapd.Start(error)) << error;
    FClient.TargetHost = "127.0.0.1";
    FClient.TargetPort = std::to_string(FSlapd.Port());
    FClient.UserName = test::TSlapd::kRootDN;
    FClient.Password = FSlapd.RootPassword();
    FClient.BaseDN = test::TSlapd::kSuffix;
  }

  test::TSlapd FSlapd;
  TcorvLdap FClient;
};

TEST_F(TcorvLdapServerTest, BindRefusedKeepsServerText) {
  FClient.Password = "wrong";
  ASSERT_TRUE(FClient.Connect());
  EXPECT_FALSE(FClient.Bind());
  EXPECT_EQ(FClient.ResultCode(), LDAP_INVALID_CREDENTIALS);
  EXPECT_EQ(FClient.ResultString(), ldap_err2string(LDAP_INVALID_CREDENTIALS));
}

TEST_F(TcorvLdapServerTest, ServerDiagnosticMessageWins) {
  ASSERT_TRUE(FClient.Connect());
  ASSERT_TRUE(FClient.Bind());
  EXPECT_EQ(FClient.ResultString(), ldap_err2string(LDAP_SUCCESS));
  // sn is required by person: slapd explains which attribute is missing.
  EXPECT_FALSE(FClient.Add(std::string("cn=x,") + test::TSlapd::kSuffix,
                           {{"objectClass", {"inetOrgPerson"}}, {"cn", {"x"}}}));
  EXPECT_EQ(FClient.ResultCode(), LDAP_OBJECT_CLASS_VIOLATION);
  EXPECT_NE(FClient.ResultString().find("'sn'"), std::string::npos) << FClient.ResultString();
}

TEST_F(TcorvLdapServerTest, SearchReturnsEntriesValuesAndBytesAsSent) {
  std::string error;
  ASSERT_TRUE(FSlapd.Apply(std::string("dn: cn=one,") + test::TSlapd::kSuffix +
                               "\nobjectClass: inetOrgPerson\ncn: one\nsn: First\nmail: a@x\nmail: b@x\n"
                               "givenName:: " "Wm/Dq/CfmIB4" "\n",  // "Zoë😀x" in base64
                           error))
      << error;
  ASSERT_TRUE(FClient.Connect());
  ASSERT_TRUE(FClient.Bind());
  ASSERT_TRUE(FClient.SearchEntries("(objectClass=inetOrgPerson)", {"cn", "mail", "givenName"}));
  ASSERT_EQ(FClient.SearchResult().size(), 1u);
  const TLDAPResult& entry = FClient.SearchResult()[0];
  EXPECT_EQ(entry.ObjectName, std::string("cn=one,") + test::TSlapd::kSuffix);
  TLDAPAttributeList expected = {
      {"cn", {"one"}}, {"mail", {"a@x", "b@x"}}, {"givenName", {"Zo\xC3\xAB\xF0\x9F\x98\x80x"}}};
  TLDAPAttributeList got = entry.Attributes;
  std::sort(got.begin(), got.end(), [](const auto& a, const auto& b) { return a.AttributeName < b.AttributeName; });
  std::sort(expected.begin(), expected.end(),
            [](const auto& a, const auto& b) { return a.AttributeName < b.AttributeName; });
  EXPECT_EQ(got, expected);

  EXPECT_TRUE(FClient.SearchEntries("(cn=nobody)", {"cn"}));
  EXPECT_TRUE(FClient.SearchResult().empty());
}

}  // namespace
}  // namespace corv
