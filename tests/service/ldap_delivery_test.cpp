// Delivery to accounts kept in an LDAP directory that answers ordinary readers
// with fewer entries than it holds: corvMailPop3's LMTP listener and
// corvMailDeliver look each recipient up by name, then by address, and tell an
// unknown recipient from a directory that cannot be asked.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "service/ServiceProcess.h"
#include "support/Slapd.h"
#include "support/TempDir.h"

namespace corv::test {
namespace {

constexpr int kSizeLimit = 5;
constexpr int kPeople = 3 * kSizeLimit;

std::string DeliverBinary() {
  const char* dir = std::getenv("CORV_TEST_BINARY_DIR");
  return std::string(dir != nullptr && *dir != '\0' ? dir : CORV_BINARY_DIR) + "/corvMailDeliver";
}

// The service account the store binds as (the root DN knows no size limit),
// and kPeople people "userN" with the address "first.N@example.net"; the last
// one is named by uid, so its cn may hold filter characters.
std::string Directory() {
  std::string ldif = "dn: cn=pop3,dc=example,dc=org\nobjectClass: organizationalRole\n"
                     "objectClass: simpleSecurityObject\ncn: pop3\nuserPassword: pop3-pw\n\n";
  for (int i = 0; i < kPeople; ++i) {
    const std::string n = std::to_string(i);
    ldif += "dn: cn=user" + n + ",dc=example,dc=org\nobjectClass: inetOrgPerson\ncn: user" + n + "\nsn: S\n" +
            "mail: first." + n + "@example.net\nuserPassword: pw" + n + "\n\n";
  }
  return ldif;
}

struct TRecipientCase {
  const char* Name;
  std::string Recipient;
  std::string Folder;  // the account that gets the message; "" none
  int LmtpCode;        // the RCPT reply's code
  int ExitCode;        // corvMailDeliver's (sysexits.h)
};

// Every case past the size limit: the accounts named are well beyond the
// first kSizeLimit entries.
std::vector<TRecipientCase> RecipientCases() {
  return {
      {"user name", "user12@example.org", "user12", 250, 0},
      {"user name in other case", "USER13@Example.org", "user13", 250, 0},
      {"bare user name", "user11", "user11", 250, 0},
      {"address", "first.14@example.net", "user14", 250, 0},
      {"address in other case", "FIRST.10@EXAMPLE.NET", "user10", 250, 0},
      {"unknown name", "nobody@example.org", "", 550, 67},
      {"unknown address", "first.99@example.net", "", 550, 67},
      {"a wildcard matches no one", "*@example.org", "", 550, 67},
      {"a wildcard address matches no one", "first.*@example.net", "", 550, 67},
      {"filter text stays a value", "user1)(cn=*@example.org", "", 550, 67},
  };
}

class LdapDeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeDirs(Dir / "lock");
    MakeDirs(Dir / "mail");
    FSlapd = std::make_unique<TSlapd>();
    // An attribute for a quota, as a site's own schema would add one.
    FSlapd->GlobalConfig = "sizelimit " + std::to_string(kSizeLimit) +
                           "\nattributetype ( 1.3.6.1.4.1.32473.7.1 NAME 'corvTestQuota' EQUALITY caseIgnoreMatch "
                           "SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )\n"
                           "objectclass ( 1.3.6.1.4.1.32473.7.2 NAME 'corvTestQuotaHolder' AUXILIARY "
                           "MAY corvTestQuota )";
    FSlapd->Preload = Directory();
    std::string error;
    ASSERT_TRUE(FSlapd->Start(error)) << error;
    WriteFile(Dir / "corvMail.ini",
              "[GENERAL]\r\nMAILROOT=" + Dir / "mail/" + "\r\nSTORE USERS IN=1\r\n" +
                  "[SMTP]\r\nSMTP LOCAL DOMAINS=example.org,example.net\r\n" + "[POP3]\r\nBINDINGS=127.0.0.1=" +
                  std::to_string(FreeLoopbackPort()) + "\r\n[LMTP]\r\nSOCKET=" + Dir / "lmtp.sock" + "\r\n" +
                  "[LDAP]\r\nHOST=127.0.0.1\r\nPORT=" + std::to_string(FSlapd->Port()) +
                  "\r\nUSER DN=cn=pop3,dc=example,dc=org\r\nPASSWORD=pop3-pw\r\nBASE DN=" + TSlapd::kSuffix + "\r\n");
  }

  TProcessOptions Options(const std::string& Program, std::vector<std::string> Arguments) const {
    TProcessOptions options;
    options.Program = Program;
    options.Arguments = std::move(Arguments);
    options.Environment = {"CORVANE_LOCK_DIR=" + Dir / "lock/"};
    return options;
  }

  // The .eml files in Account's Inbox.
  std::size_t Messages(const std::string& Account) const {
    const std::string inbox = Dir / ("mail/" + Account + "/Inbox");
    if (!std::filesystem::exists(inbox)) return 0;
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(inbox)) count += entry.path().extension() == ".eml";
    return count;
  }

  // One LMTP transaction to Recipient over the service's socket: the RCPT
  // reply, then (when it was 250) the reply after DATA.
  std::vector<std::string> Deliver(const std::string& Recipient) const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    (Dir / "lmtp.sock").copy(address.sun_path, sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return {"connection refused"};
    }
    TLineClient client(fd);
    if (client.ReadLine().value_or("").rfind("220 ", 0) != 0) return {"no greeting"};
    client.Send("LHLO test.example");
    for (;;) {
      const std::string line = client.ReadLine().value_or("");
      if (line.size() < 4 || line[3] != '-') break;
    }
    if (client.Command("MAIL FROM:<s@example.com>").rfind("250", 0) != 0) return {"MAIL refused"};
    std::vector<std::string> replies{client.Command("RCPT TO:<" + Recipient + ">")};
    if (replies[0].rfind("250", 0) != 0) return replies;
    if (client.Command("DATA").rfind("354", 0) != 0) return {"DATA refused"};
    client.Send("Subject: hello\r\n\r\nbody\r\n.");
    replies.push_back(client.ReadLine().value_or(""));
    return replies;
  }

  TRunResult DeliverCommand(const std::string& Recipient) const {
    TProcessOptions options = Options(DeliverBinary(), {"--config", Dir / "corvMail.ini", Recipient});
    WriteFile(Dir / "message.txt", "Subject: hello\n\nbody\n");
    options.StdinFile = Dir / "message.txt";
    return RunToEnd(options);
  }

  TempDir Dir;
  std::unique_ptr<TSlapd> FSlapd;
};

TEST_F(LdapDeliveryTest, LmtpFindsRecipientsPastTheSizeLimit) {
  TServiceProcess process(Options("", {"--config", Dir / "corvMail.ini", "--event-log", Dir / "events.log"}));
  ASSERT_TRUE(WaitUntil([&] { return EventEntries(Dir / "events.log").size() >= 2; }));
  ASSERT_EQ(EventEntries(Dir / "events.log")[1], "information \"corvaneMail POP3 Server\" started.");
  for (const TRecipientCase& c : RecipientCases()) {
    SCOPED_TRACE(c.Name);
    const std::vector<std::string> replies = Deliver(c.Recipient);
    ASSERT_FALSE(replies.empty());
    EXPECT_EQ(replies[0].substr(0, 3), std::to_string(c.LmtpCode)) << replies[0];
    if (c.LmtpCode == 550) {
      EXPECT_EQ(replies[0].rfind("550 5.1.1 ", 0), 0u) << replies[0];
    }
    if (!c.Folder.empty()) {
      ASSERT_EQ(replies.size(), 2u);
      EXPECT_EQ(replies[1].rfind("250 2.0.0 ", 0), 0u) << replies[1];
      EXPECT_EQ(Messages(c.Folder), 1u);
    }
  }
  EXPECT_EQ(Messages("nobody"), 0u);

  // A directory that cannot be asked defers the recipient; nothing is stored.
  FSlapd->Stop();
  const std::vector<std::string> replies = Deliver("user12@example.org");
  ASSERT_FALSE(replies.empty());
  EXPECT_EQ(replies[0].rfind("451 4.3.0 ", 0), 0u) << replies[0];
  EXPECT_EQ(Messages("user12"), 1u);

  process.Signal(SIGTERM);
  EXPECT_EQ(process.Wait(), std::optional<int>(0));
}

TEST_F(LdapDeliveryTest, DeliverCommandFindsRecipientsPastTheSizeLimit) {
  for (const TRecipientCase& c : RecipientCases()) {
    SCOPED_TRACE(c.Name);
    const TRunResult run = DeliverCommand(c.Recipient);
    EXPECT_EQ(run.Status, c.ExitCode) << run.Err;
    if (!c.Folder.empty()) {
      EXPECT_EQ(Messages(c.Folder), 1u);
    }
  }
  EXPECT_EQ(Messages("nobody"), 0u);

  FSlapd->Stop();
  const TRunResult run = DeliverCommand("user12@example.org");
  EXPECT_EQ(run.Status, 75) << run.Err;
  EXPECT_NE(run.Err.find("cannot read the user store"), std::string::npos) << run.Err;
  EXPECT_EQ(Messages("user12"), 1u);
}

// corvMailDeliver talks to the directory as the service does: with [LDAP]
// TLS set, a directory that offers no TLS is never asked in the clear.
TEST_F(LdapDeliveryTest, DeliverCommandKeepsTheServicesLdapSettings) {
  const std::string plain = ReadFile(Dir / "corvMail.ini");
  for (const char* tls : {"1", "2"}) {
    SCOPED_TRACE(std::string("TLS=") + tls);
    WriteFile(Dir / "corvMail.ini", plain + "TLS=" + tls + "\r\n");
    const TRunResult run = DeliverCommand("user12@example.org");
    EXPECT_EQ(run.Status, 75) << run.Err;
    EXPECT_NE(run.Err.find("cannot read the user store"), std::string::npos) << run.Err;
    EXPECT_EQ(Messages("user12"), 0u);
  }
}

// The quota comes from the attribute [LDAP] QUOTA ATTRIBUTE names, for the
// service's LMTP listener and corvMailDeliver alike; a value that is no size
// defers the recipient's mail, and without the key nothing is limited.
TEST_F(LdapDeliveryTest, QuotaAttributeLimitsTheMailboxes) {
  std::string error;
  // user3: room for one message of 87 bytes; user4: a value that is no
  // size; user5: a quota of 0, none; user6: no attribute.
  for (const auto& [user, quota] : {std::pair{"user3", "120"}, {"user4", "lots"}, {"user5", "0"}}) {
    ASSERT_TRUE(FSlapd->Apply(std::string("dn: cn=") + user + ",dc=example,dc=org\nchangetype: modify\nadd: objectClass\n"
                                  "objectClass: corvTestQuotaHolder\n-\nadd: corvTestQuota\ncorvTestQuota: " + quota + "\n",
                              error, true))
        << error;
  }
  const std::string plain = ReadFile(Dir / "corvMail.ini");
  WriteFile(Dir / "corvMail.ini", plain + "QUOTA ATTRIBUTE=corvTestQuota\r\n");

  struct TCase {
    const char* Name;
    std::string Recipient;
    std::vector<std::string> Lmtp;  // the code of each transaction's last reply
  };
  const TCase cases[] = {
      {"a quota with room for one", "user3@example.org", {"250", "452", "452"}},
      {"a value that is no size", "user4@example.org", {"451", "451"}},
      {"a quota of 0", "user5@example.org", {"250", "250", "250"}},
      {"no quota attribute", "user6@example.org", {"250", "250", "250"}},
  };
  {
    TServiceProcess process(Options("", {"--config", Dir / "corvMail.ini", "--event-log", Dir / "events.log"}));
    ASSERT_TRUE(WaitUntil([&] { return EventEntries(Dir / "events.log").size() >= 2; }));
    ASSERT_EQ(EventEntries(Dir / "events.log")[1], "information \"corvaneMail POP3 Server\" started.");
    for (const TCase& c : cases) {
      SCOPED_TRACE(c.Name);
      for (const std::string& code : c.Lmtp) {
        const std::vector<std::string> replies = Deliver(c.Recipient);
        ASSERT_FALSE(replies.empty());
        EXPECT_EQ(replies.back().substr(0, 3), code) << replies.back();
        // The mailbox has room at RCPT, but not for this message.
        if (code == "452") {
          EXPECT_EQ(replies, (std::vector<std::string>{"250 2.1.5 Recipient OK", "452 4.2.2 Mailbox full"}));
        }
      }
    }
    process.Signal(SIGTERM);
    EXPECT_EQ(process.Wait(), std::optional<int>(0));
  }
  EXPECT_EQ(Messages("user3"), 1u);
  EXPECT_EQ(Messages("user4"), 0u);
  const std::vector<std::string> events = EventEntries(Dir / "events.log");
  EXPECT_NE(std::find(events.begin(), events.end(),
                      "error LMTP: cannot deliver to user4@example.org: the quota of user4 is not a size: lots"),
            events.end());

  struct TCommandCase {
    const char* Name;
    std::string Recipient;
    int Status;
    const char* Error;
  };
  const TCommandCase commands[] = {
      {"full", "user3", 75, "corvMailDeliver: the mailbox of user3 is full\n"},
      {"no size", "user4", 75, "corvMailDeliver: the quota of user4 is not a size: lots\n"},
      {"a quota of 0", "user5", 0, ""},
  };
  for (const TCommandCase& c : commands) {
    SCOPED_TRACE(c.Name);
    const TRunResult run = DeliverCommand(c.Recipient);
    EXPECT_EQ(run.Status, c.Status);
    EXPECT_EQ(run.Err, c.Error);
  }
  EXPECT_EQ(Messages("user3"), 1u);
  EXPECT_EQ(Messages("user5"), 4u);

  // A name that is no attribute stops the service and the command.
  WriteFile(Dir / "corvMail.ini", plain + "QUOTA ATTRIBUTE=quota)(cn=*\r\n");
  const TRunResult run = DeliverCommand("user6");
  EXPECT_EQ(run.Status, 75);
  EXPECT_EQ(run.Err, "corvMailDeliver: [LDAP] QUOTA ATTRIBUTE: quota)(cn=* is not an attribute name\n");
  std::filesystem::remove(Dir / "events.log");
  TServiceProcess process(Options("", {"--config", Dir / "corvMail.ini", "--event-log", Dir / "events.log"}));
  ASSERT_TRUE(WaitUntil([&] { return EventEntries(Dir / "events.log").size() >= 2; }));
  EXPECT_EQ(EventEntries(Dir / "events.log")[1],
            "error Service error: [LDAP] QUOTA ATTRIBUTE: quota)(cn=* is not an attribute name");
  process.Signal(SIGTERM);
  (void)process.Wait();
}

}  // namespace
}  // namespace corv::test
