// Logins against the LDAP store: one filtered look-up per login on kept
// connections, hashed userPassword values, AUTH BIND and TLS, all against a
// private slapd.
#include <gtest/gtest.h>
#include <ldap.h>

#include <atomic>
#include <memory>
#include <set>
#include <thread>
#include <tuple>
#include <string>
#include <vector>

#include "auth/crvmPasswordSchemes.h"
#include "common/crvmUtils.h"
#include "support/CheckSlotsTaken.h"
#include "support/PasswordTools.h"
#include "support/Slapd.h"
#include "support/TempDir.h"
#include "users/crvmLdapUsers.h"

namespace corv {
namespace {

const std::string kBase = test::TSlapd::kSuffix;
const std::string kServiceDN = "cn=pop3," + kBase;
const std::string kServicePassword = "pop3-bind-pw";

// The account the store binds as: not the root DN, which no limit applies to.
std::string ServiceEntry() {
  return "dn: " + kServiceDN + "\nobjectClass: organizationalRole\nobjectClass: simpleSecurityObject\ncn: pop3\n" +
         "userPassword: " + kServicePassword + "\n\n";
}

// A person named by uid, so that its cn may hold any character.
std::string Person(const std::string& Uid, const std::string& Cn, const std::string& Password) {
  std::string ldif = "dn: uid=" + Uid + "," + kBase + "\nobjectClass: inetOrgPerson\nuid: " + Uid + "\ncn: " + Cn +
                     "\nsn: S\n";
  if (!Password.empty()) ldif += "userPassword: " + Password + "\n";
  return ldif + "\n";
}

std::string Users(int Count) {
  std::string ldif;
  for (int i = 0; i < Count; ++i) {
    const std::string n = std::to_string(i);
    ldif += Person("u" + n, "user" + n, "pw" + n);
  }
  return ldif;
}

const char* Text(TcorvLoginResult Result) {
  switch (Result) {
    case TcorvLoginResult::Ok:
      return "Ok";
    case TcorvLoginResult::Wrong:
      return "Wrong";
    case TcorvLoginResult::Unreachable:
      return "Unreachable";
    case TcorvLoginResult::Busy:
      return "Busy";
  }
  return "?";
}

struct TLogin {
  std::string Name;
  std::string Password;
  TcorvLoginResult Expected;
};

class TLdapLoginTest : public ::testing::Test {
 protected:
  // Starts the directory with the service account and Ldif loaded.
  void Start(const std::string& Ldif, const std::string& AccessRules = "", const std::string& Global = "",
             bool Ldaps = false) {
    FSlapd = std::make_unique<test::TSlapd>(AccessRules);
    FSlapd->GlobalConfig = Global;
    FSlapd->Ldaps = Ldaps;
    FSlapd->Preload = ServiceEntry() + Ldif;
    std::string error;
    ASSERT_TRUE(FSlapd->Start(error)) << error;
    FStore = std::make_unique<TcorvLdapMailboxContainer>();
    FStore->Host = "127.0.0.1";
    FStore->Port = FSlapd->Port();
    FStore->UserDN = kServiceDN;
    FStore->Password = kServicePassword;
    FStore->BaseDN = kBase;
  }

  void ExpectLogins(const std::vector<TLogin>& Logins) {
    for (const TLogin& l : Logins) {
      SCOPED_TRACE("login \"" + l.Name + "\" / \"" + l.Password + "\"");
      EXPECT_STREQ(Text(FStore->CheckLogin(l.Name, l.Password)), Text(l.Expected)) << FStore->LastErrorString();
    }
  }

  // The lines of slapd's log holding Marker, from Marker on.
  std::vector<std::string> LogLines(const std::string& Marker) const {
    std::vector<std::string> found;
    for (const std::string& line : SplitTextLines(FSlapd->Log())) {
      const std::size_t at = line.find(Marker);
      if (at != std::string::npos) found.push_back(line.substr(at));
    }
    return found;
  }

  // How many connections have sent slapd a request so far. A request's line
  // is written before slapd answers it, while a connection's "ACCEPT" line
  // may come after its first answer has reached the client.
  std::size_t ConnectionsUsed() const {
    std::set<std::string> connections;
    for (const std::string& line : LogLines("conn=")) {
      const std::size_t op = line.find(" op=");
      if (op != std::string::npos) connections.insert(line.substr(0, op));
    }
    return connections.size();
  }

  std::unique_ptr<test::TSlapd> FSlapd;
  std::unique_ptr<TcorvLdapMailboxContainer> FStore;
};

// slapd answers an ordinary bind DN with at most "sizelimit" entries: the
// whole-directory Load fails, a login's look-up of its one entry does not,
// and the logins share one kept connection.
TEST_F(TLdapLoginTest, LoginsPastTheSizeLimitLookUpOneEntryOnAKeptConnection) {
  Start(Users(20), "", "sizelimit 5");
  EXPECT_FALSE(FStore->Load());
  EXPECT_EQ(FStore->LastErrorString(), ldap_err2string(LDAP_SIZELIMIT_EXCEEDED));
  const std::size_t connectionsBefore = ConnectionsUsed();
  ExpectLogins({
      {"user17", "pw17", TcorvLoginResult::Ok},
      {"USER3", "pw3", TcorvLoginResult::Ok},
      {"user17", "pw3", TcorvLoginResult::Wrong},
      {"user17", "PW17", TcorvLoginResult::Wrong},
      {"user17", "", TcorvLoginResult::Wrong},
      {"nobody", "pw1", TcorvLoginResult::Wrong},
      {"", "", TcorvLoginResult::Wrong},
  });
  EXPECT_EQ(ConnectionsUsed(), connectionsBefore + 1);
  const std::vector<std::string> searches = LogLines("SRCH base=");
  ASSERT_FALSE(searches.empty());
  EXPECT_EQ(searches.back(),
            "SRCH base=\"" + kBase + "\" scope=2 deref=3 filter=\"(&(objectClass=inetOrgPerson)(cn=nobody))\"");
}

TEST_F(TLdapLoginTest, LoginAmongTenThousandEntries) {
  Start(Users(10000));
  ExpectLogins({
      {"user0", "pw0", TcorvLoginResult::Ok},
      {"user5000", "pw5000", TcorvLoginResult::Ok},
      {"user9999", "pw9999", TcorvLoginResult::Ok},
      {"user9999", "pw9998", TcorvLoginResult::Wrong},
      {"user10000", "pw10000", TcorvLoginResult::Wrong},
  });
}

// RFC 4515: the characters that structure a filter reach slapd escaped, so a
// name matches only the entry whose cn it is.
TEST_F(TLdapLoginTest, NamesAreEscapedInTheFilter) {
  Start(Person("a", "a*b", "pw-a") + Person("p", "p(q)", "pw-p") + Person("s", "back\\slash", "pw-s") +
        Person("t", "star*", "pw-t"));
  ExpectLogins({
      {"a*b", "pw-a", TcorvLoginResult::Ok},
      {"a*", "pw-a", TcorvLoginResult::Wrong},
      {"*", "pw-a", TcorvLoginResult::Wrong},
      {"a*b)(cn=*", "pw-a", TcorvLoginResult::Wrong},
      {"p(q)", "pw-p", TcorvLoginResult::Ok},
      {"back\\slash", "pw-s", TcorvLoginResult::Ok},
      {"back\\5cslash", "pw-s", TcorvLoginResult::Wrong},
      {"star*", "pw-t", TcorvLoginResult::Ok},
      {std::string("star\0", 5), "pw-t", TcorvLoginResult::Wrong},
  });
  std::string searches;
  for (const std::string& line : LogLines("SRCH base=")) searches += line + "\n";
  EXPECT_NE(searches.find("filter=\"(&(objectClass=inetOrgPerson)(cn=a\\2Ab\\29\\28cn=\\2A))\""), std::string::npos)
      << searches;
}

const char* Text(TcorvLookupResult Result) {
  switch (Result) {
    case TcorvLookupResult::Found:
      return "Found";
    case TcorvLookupResult::Unknown:
      return "Unknown";
    case TcorvLookupResult::Unreachable:
      return "Unreachable";
  }
  return "?";
}

// A delivery's look-up past the size limit: by cn, then by mail, each one
// filtered search on the kept connection, escaped, without userPassword; a
// directory that went away is Unreachable, not Unknown.
TEST_F(TLdapLoginTest, RecipientsPastTheSizeLimitAreFoundByNameOrAddress) {
  std::string ldif = Users(20);
  for (const auto& [uid, cn, mail] : {std::tuple{"m1", "mary", "Mary.Major@example.net"},
                                       std::tuple{"m2", "x*y", "x*y@example.net"},
                                       std::tuple{"m3", "other", "user3@example.org"}}) {
    ldif += "dn: uid=" + std::string(uid) + "," + kBase + "\nobjectClass: inetOrgPerson\nuid: " + uid + "\ncn: " +
            cn + "\nsn: S\nmail: " + mail + "\nuserPassword: secret\n\n";
  }
  Start(ldif, "", "sizelimit 5");
  ASSERT_FALSE(FStore->Load());
  const std::size_t connectionsBefore = ConnectionsUsed();
  const struct {
    const char* Name;
    std::string Address;
    TcorvLookupResult Expected;
    std::string Account;
  } cases[] = {
      {"user17", "user17@example.org", TcorvLookupResult::Found, "user17"},
      {"USER4", "", TcorvLookupResult::Found, "user4"},
      {"user3", "user3@example.org", TcorvLookupResult::Found, "user3"},  // the name wins over the address
      {"nobody", "mary.major@EXAMPLE.net", TcorvLookupResult::Found, "mary"},
      {"x*y", "", TcorvLookupResult::Found, "x*y"},
      {"nobody", "x*y@example.net", TcorvLookupResult::Found, "x*y"},
      {"nobody", "", TcorvLookupResult::Unknown, ""},
      {"*", "*", TcorvLookupResult::Unknown, ""},
      {"x*", "x*@example.net", TcorvLookupResult::Unknown, ""},
      {"user1)(cn=*", "*)(mail=*", TcorvLookupResult::Unknown, ""},
      {"", "", TcorvLookupResult::Unknown, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Name) + " / " + c.Address);
    TcorvMailboxPtr account;
    EXPECT_STREQ(Text(FStore->FindRecipient(c.Name, c.Address, account)), Text(c.Expected))
        << FStore->LastErrorString();
    EXPECT_EQ(account != nullptr ? account->UserName : "", c.Account);
    if (account != nullptr) {
      EXPECT_EQ(account->Password, "");
    }
  }
  EXPECT_EQ(ConnectionsUsed(), connectionsBefore + 1);
  std::string searches;
  for (const std::string& line : LogLines("SRCH ")) searches += line + "\n";
  EXPECT_NE(searches.find("filter=\"(&(objectClass=inetOrgPerson)(mail=\\2A\\29\\28mail=\\2A))\""), std::string::npos)
      << searches;
  EXPECT_NE(searches.find("SRCH attr=objectClass mail"), std::string::npos) << searches;
  std::size_t lookups = 0;
  for (const std::string& line : LogLines("SRCH attr=")) lookups += line.find("userPassword") == std::string::npos;
  EXPECT_GE(lookups, std::size(cases));

  FSlapd->Stop();
  TcorvMailboxPtr account;
  EXPECT_STREQ(Text(FStore->FindRecipient("user17", "user17@example.org", account)), "Unreachable");
  EXPECT_EQ(account, nullptr);
}

TEST(TcorvLdapFilterTest, EscapeFilterValue) {
  const struct {
    std::string In;
    std::string Out;
  } cases[] = {
      {"alice", "alice"},
      {"a*b", "a\\2ab"},
      {"(x)", "\\28x\\29"},
      {"back\\slash", "back\\5cslash"},
      {std::string("nul\0", 4), "nul\\00"},
      {"Zo\xC3\xAB", "Zo\xC3\xAB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Out);
    EXPECT_EQ(EscapeFilterValue(c.In), c.Out);
  }
  EXPECT_EQ(TcorvLdapMailboxContainer::LoginFilter("a*"), "(&(objectClass=inetOrgPerson)(cn=a\\2a))");
}

// Hashes made by the reference tools log in with their password, never with
// the hash itself; an unknown scheme never logs in; a plain value as before.
TEST_F(TLdapLoginTest, HashedUserPasswordsAreCheckedByTheirScheme) {
  const std::string pw = "hunter 2";
  const struct {
    const char* Uid;
    std::string Stored;
  } entries[] = {
      {"ssha", test::ReferenceHash(test::kSlappasswdSsha, pw)},
      {"sha512", "{SHA512-CRYPT}" + test::ReferenceHash(test::kMkpasswdSha512, pw)},
      {"yescrypt", "{CRYPT}" + test::ReferenceHash(test::kMkpasswdYescrypt, pw)},
      {"argon2", "{ARGON2ID}" + test::ReferenceHash(test::kArgon2id, pw)},
      {"plain", pw},
      {"unknown", "{MD4}" + pw},
  };
  std::string ldif;
  for (const auto& e : entries) ldif += Person(e.Uid, e.Uid, e.Stored);
  Start(ldif);
  for (const auto& e : entries) {
    SCOPED_TRACE(e.Stored);
    const bool known = std::string(e.Uid) != "unknown";
    ExpectLogins({
        {e.Uid, pw, known ? TcorvLoginResult::Ok : TcorvLoginResult::Wrong},
        {e.Uid, "hunter 3", TcorvLoginResult::Wrong},
        {e.Uid, "", TcorvLoginResult::Wrong},
    });
    if (e.Stored != pw) ExpectLogins({{e.Uid, e.Stored, TcorvLoginResult::Wrong}});
  }
}

// userPassword hidden from the bind DN, as real directories keep it: only a
// bind as the entry can check the password.
const char* const kHiddenPasswords =
    "access to attrs=userPassword by anonymous auth by self write by * none\n"
    "access to * by * read";

TEST_F(TLdapLoginTest, AuthBindChecksThePasswordByBindingAsTheEntry) {
  const std::string made = MakePasswordHash("bob pw");
  Start(Person("alice", "alice", test::ReferenceHash(test::kSlappasswdSsha, "alice pw")) +
            Person("bob", "bob", made) + Person("carol", "carol", "carol pw") + Person("dave", "dave", ""),
        kHiddenPasswords);
  // Without AUTH BIND the store cannot read the hidden values: no login.
  ExpectLogins({{"alice", "alice pw", TcorvLoginResult::Wrong}});

  FStore->AuthBind = true;
  const std::string aliceBind = "BIND dn=\"uid=alice," + kBase + "\" method=128";
  ExpectLogins({
      {"alice", "alice pw", TcorvLoginResult::Ok},
      {"ALICE", "alice pw", TcorvLoginResult::Ok},
      {"alice", "alice pW", TcorvLoginResult::Wrong},
      {"bob", "bob pw", TcorvLoginResult::Ok},  // slapd checks the hash this server made
      {"bob", made, TcorvLoginResult::Wrong},
      {"carol", "carol pw", TcorvLoginResult::Ok},
      {"dave", "anything", TcorvLoginResult::Wrong},
      {"nobody", "alice pw", TcorvLoginResult::Wrong},
  });
  // An empty password is never sent: it would be an anonymous bind that succeeds.
  const std::size_t binds = LogLines(aliceBind).size();
  ExpectLogins({{"alice", "", TcorvLoginResult::Wrong}});
  EXPECT_EQ(LogLines(aliceBind).size(), binds);
  // The look-up does not ask for userPassword.
  EXPECT_EQ(LogLines("SRCH attr=").back().find("userPassword"), std::string::npos);
}

// A name without an entry costs a hash check of the default scheme, AUTH BIND
// or not: with every check slot taken it waits as a known name's check does,
// instead of failing at once. A login names the entry as the directory
// holds it.
TEST_F(TLdapLoginTest, UnknownNamesCostAHashCheckAuthBindOrNot) {
  Start(Person("alice", "Alice", MakePasswordHash("alice pw")));
  for (const bool authBind : {false, true}) {
    SCOPED_TRACE(authBind ? "AUTH BIND" : "userPassword");
    FStore->AuthBind = authBind;
    {
      test::TCheckSlotsTaken taken;
      ASSERT_TRUE(taken.Held());
      ExpectLogins({{"nobody", "alice pw", TcorvLoginResult::Busy}, {"", "x", TcorvLoginResult::Busy}});
      if (!authBind) ExpectLogins({{"alice", "alice pw", TcorvLoginResult::Busy}});
    }
    ExpectLogins({{"nobody", "alice pw", TcorvLoginResult::Wrong}});
    std::string name;
    EXPECT_EQ(FStore->CheckLogin("ALICE", "alice pw", name), TcorvLoginResult::Ok);
    EXPECT_EQ(name, "Alice");
  }
}

// Threads logging in at once each get their own answer, on connections
// kept between logins: far fewer connections than logins.
TEST_F(TLdapLoginTest, ConcurrentLoginsShareKeptConnections) {
  Start(Users(50));
  constexpr int kThreads = 6;
  constexpr int kLogins = 40;
  for (const bool authBind : {false, true}) {
    SCOPED_TRACE(authBind ? "AUTH BIND" : "password read");
    FStore->AuthBind = authBind;
    const std::size_t connectionsBefore = ConnectionsUsed();
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int k = 0; k < kLogins; ++k) {
          const std::string n = std::to_string((t * 13 + k) % 50);
          const bool right = k % 3 != 0;
          const TcorvLoginResult result = FStore->CheckLogin("user" + n, right ? "pw" + n : "pw" + n + "x");
          if (result != (right ? TcorvLoginResult::Ok : TcorvLoginResult::Wrong)) ++wrong;
        }
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_LE(ConnectionsUsed() - connectionsBefore, 2u * kThreads);
  }
}

// A restarted directory breaks every kept connection: the next login opens a
// new one and goes through.
TEST_F(TLdapLoginTest, BrokenKeptConnectionIsReplacedOnce) {
  Start(Users(3), kHiddenPasswords);
  FStore->AuthBind = true;
  ExpectLogins({{"user1", "pw1", TcorvLoginResult::Ok}});
  std::string error;
  ASSERT_TRUE(FSlapd->Restart(error)) << error;
  ExpectLogins({{"user2", "pw2", TcorvLoginResult::Ok}, {"user2", "pw1", TcorvLoginResult::Wrong}});
  FStore->AuthBind = false;
  ASSERT_TRUE(FSlapd->Restart(error)) << error;
  FSlapd->Stop();
  ExpectLogins({{"user2", "pw2", TcorvLoginResult::Unreachable}});
  EXPECT_FALSE(FStore->CheckStore());
}

// A test CA made now, a certificate for 127.0.0.1 it signed, and a second CA
// that signed nothing slapd shows.
class TLdapTlsTest : public TLdapLoginTest {
 protected:
  void SetUp() override {
    const std::string d = FCerts.Path();
    const std::string script =
        "set -e; cd '" + d + "'\n"
        "key='-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes'\n"
        "openssl req -x509 $key -keyout ca.key -out ca.pem -days 2 -subj '/CN=corvane test CA'\n"
        "openssl req -x509 $key -keyout other.key -out other.pem -days 2 -subj '/CN=corvane other CA'\n"
        "openssl req $key -keyout server.key -out server.csr -subj '/CN=127.0.0.1'\n"
        "printf 'subjectAltName=IP:127.0.0.1\\nextendedKeyUsage=serverAuth\\n' > ext.cnf\n"
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf "
        "-out server.pem\n";
    ASSERT_EQ(test::RunProgram({"/bin/sh", "-c", script}, d + "openssl.out"), 0) << test::ReadFile(d + "openssl.out");
    Start(Users(3), "",
          "TLSCACertificateFile " + d + "ca.pem\nTLSCertificateFile " + d + "server.pem\nTLSCertificateKeyFile " + d +
              "server.key",
          true);
  }

  test::TempDir FCerts;
};

TEST_F(TLdapTlsTest, StartTlsAndLdapsVerifyTheDirectory) {
  const struct {
    const char* Name;
    int Tls;
    bool LdapsPort;
    const char* Ca;
    bool Verifies;
  } cases[] = {
      {"StartTLS", 1, false, "ca.pem", true},
      {"ldaps", 2, true, "ca.pem", true},
      {"StartTLS, another CA", 1, false, "other.pem", false},
      {"ldaps, another CA", 2, true, "other.pem", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    FStore = std::make_unique<TcorvLdapMailboxContainer>();
    FStore->Host = "127.0.0.1";
    FStore->Port = c.LdapsPort ? FSlapd->LdapsPort() : FSlapd->Port();
    FStore->UserDN = kServiceDN;
    FStore->Password = kServicePassword;
    FStore->BaseDN = kBase;
    FStore->Tls = c.Tls;
    FStore->CaFile = FCerts / c.Ca;
    if (c.Verifies) {
      EXPECT_TRUE(FStore->CheckStore()) << FStore->LastErrorString();
      ExpectLogins({{"user1", "pw1", TcorvLoginResult::Ok}, {"user1", "pw2", TcorvLoginResult::Wrong}});
      EXPECT_TRUE(FStore->Load()) << FStore->LastErrorString();
    } else {
      EXPECT_FALSE(FStore->CheckStore());
      const std::string prefix = "TLS with 127.0.0.1:" + std::to_string(FStore->Port) + " failed: ";
      EXPECT_EQ(FStore->LastErrorString().substr(0, prefix.size()), prefix) << FStore->LastErrorString();
      ExpectLogins({{"user1", "pw1", TcorvLoginResult::Unreachable}});
    }
  }
  // StartTLS went over the plain port.
  EXPECT_FALSE(LogLines("EXT oid=1.3.6.1.4.1.1466.20037").empty());
}

}  // namespace
}  // namespace corv
