// The program corvMailPop3 with and without the LMTP listener: it runs only
// when [LMTP] BINDINGS or SOCKET is set, beside POP3 on the same store, and a
// start that fails leaves neither listening.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "service/ServiceProcess.h"
#include "support/TempDir.h"

namespace corv::test {
namespace {

// The four event-log lines a clean start and stop write, in this order; tests compare whole entry
// lists against them, so any extra or missing line fails the comparison.
const std::string kStarting = "information Starting \"corvaneMail POP3 Server\"";
const std::string kStarted = "information \"corvaneMail POP3 Server\" started.";
const std::string kStopping = "information Stopping \"corvaneMail POP3 Server\"";
const std::string kStopped = "information \"corvaneMail POP3 Server\" stopped.";

using Entries = std::vector<std::string>;

// Each test gets a fresh TempDir that holds the config, the mail root, the lock folder and the
// event log; the store has one account, alice, whose Inbox every LMTP delivery here lands in.
class LmtpServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(Dir / "mail/corvaneMail.db", "[alice]\r\nPASSWORD=secret\r\n");
    MakeDirs(Dir / "lock");
  }

  // Every run reads Dir/corvMail.ini, which each test writes before it starts the process, and
  // logs to Dir/events.log; the lock folder is passed through the environment with its trailing
  // slash.
  TProcessOptions Options() const {
    TProcessOptions options;
    options.Arguments = {"--config", Dir / "corvMail.ini", "--event-log", Dir / "events.log"};
    options.Environment = {"CORVANE_LOCK_DIR=" + Dir / "lock/"};
    options.OwnNetwork = true;
    return options;
  }

  // Re-reads the event log until it holds at least Count entries and returns the last read
  // whatever WaitUntil answers, so a caller comparing the whole list sees what was logged, e.g.
  // only two entries when a start failed.
  Entries WaitForEntries(std::size_t Count) const {
    Entries entries;
    WaitUntil([&] {
      entries = EventEntries(Dir / "events.log");
      return entries.size() >= Count;
    });
    return entries;
  }

  // One LMTP delivery to alice@example.org on a connected socket: the reply
  // after DATA ("" when the dialogue broke off before it).
  static std::string Deliver(int Socket) {
    TLineClient client(Socket);
    // Valid() is checked before the first read, so a connection that failed gives "" and the
    // caller's check for a 250 prefix fails instead of reading from a bad socket.
    if (!client.Valid() || client.ReadLine().value_or("").rfind("220 ", 0) != 0) return "";
    client.Send("LHLO test.example");
    // LHLO answers with several lines; a '-' after the three-digit code marks a line that
    // continues, so the loop stops at the last line (or at a short line when the read fails).
    for (;;) {
      const std::string line = client.ReadLine().value_or("");
      if (line.size() < 4 || line[3] != '-') break;
    }
    // Any refusal before DATA returns "", which the caller's rfind("250 2.0.0 ") check counts as a
    // failed delivery.
    if (client.Command("MAIL FROM:<s@example.net>").rfind("250", 0) != 0) return "";
    if (client.Command("RCPT TO:<alice@example.org>").rfind("250", 0) != 0) return "";
    if (client.Command("DATA").rfind("354", 0) != 0) return "";
    // The message and its closing "." go out together; with one RCPT, LMTP sends one reply after
    // DATA, which is what this returns.
    client.Send("Subject: hello\r\n\r\nbody\r\n.");
    return client.ReadLine().value_or("");
  }

  // A connection to the Unix socket Path, or -1.
  static int ConnectUnix(const std::string& Path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // At most sizeof sun_path - 1 bytes are copied into the zeroed address, so the path always
    // keeps a terminating NUL.
    Path.copy(address.sun_path, sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    ::close(fd);
    return -1;
  }

  // Only .eml files count, so a temporary file from a delivery in progress is not taken for a
  // message; no Inbox yet means 0.
  std::size_t MessagesOfAlice() const {
    const std::string inbox = Dir / "mail/alice/Inbox";
    if (!std::filesystem::exists(inbox)) return 0;
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(inbox)) count += entry.path().extension() == ".eml";
    return count;
  }

  TempDir Dir;
};

TEST_F(LmtpServiceTest, ListensForLmtpOnlyWhereConfigured) {
  struct TCase {
    const char* Name;
    std::string Lmtp;    // the [LMTP] section's lines
    bool Tcp;            // LMTP on 127.0.0.1:24
    bool Socket;         // LMTP on Dir/lmtp.sock
  };
  // Each case restarts the service with the same POP3 binding and a different [LMTP] section; keys
  // that are set but empty act as if absent.
  const TCase cases[] = {
      {"no LMTP keys: POP3 alone, as before", "", false, false},
      {"empty keys", "[LMTP]\r\nBINDINGS=\r\nSOCKET=\r\n", false, false},
      {"TCP binding", "[LMTP]\r\nBINDINGS=127.0.0.1=24\r\n", true, false},
      {"socket alone", "[LMTP]\r\nSOCKET=" + Dir / "lmtp.sock" + "\r\n", false, true},
      {"both", "[LMTP]\r\nBINDINGS=127.0.0.1=24\r\nSOCKET=" + Dir / "lmtp.sock" + "\r\n", true, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Alice's mail and the event log are cleared so each case counts its own deliveries and log
    // lines from zero.
    std::filesystem::remove_all(Dir / "mail/alice");
    std::filesystem::remove(Dir / "events.log");
    WriteFile(Dir / "corvMail.ini", "[GENERAL]\r\nMAILROOT=" + Dir / "mail/" +
                                        "\r\n[SMTP]\r\nSMTP LOCAL DOMAINS=example.org\r\n[POP3]\r\nBINDINGS=127.0.0.1=110\r\n" +
                                        c.Lmtp);
    TServiceProcess process(Options());
    // POP3 must come up in every case, with or without LMTP.
    ASSERT_EQ(WaitForEntries(2), (Entries{kStarting, kStarted}));
    const int pop3 = process.Connect("127.0.0.1", 110);
    EXPECT_GE(pop3, 0);
    if (pop3 >= 0) ::close(pop3);

    // One delivery is made through each listener the case expects, so expected ends at 0, 1 or 2
    // and must equal the messages found in the Inbox.
    std::size_t expected = 0;
    const int tcp = process.Connect("127.0.0.1", 24);
    EXPECT_EQ(tcp >= 0, c.Tcp);
    if (tcp >= 0) {
      EXPECT_EQ(Deliver(tcp).rfind("250 2.0.0 ", 0), 0u);
      ++expected;
    }
    struct stat st {};
    EXPECT_EQ(::lstat((Dir / "lmtp.sock").c_str(), &st) == 0, c.Socket);
    if (c.Socket) {
      // The socket file is made readable and writable by owner and group only.
      EXPECT_EQ(st.st_mode & 07777, 0660u);
      EXPECT_EQ(Deliver(ConnectUnix(Dir / "lmtp.sock")).rfind("250 2.0.0 ", 0), 0u);
      ++expected;
    }
    EXPECT_EQ(MessagesOfAlice(), expected);

    process.Signal(SIGTERM);
    EXPECT_EQ(process.Wait(), std::optional<int>(0));
    EXPECT_EQ(EventEntries(Dir / "events.log"), (Entries{kStarting, kStarted, kStopping, kStopped}));
    // After a clean stop the socket file must be gone, so the next case (and the next start) finds
    // no stale path.
    EXPECT_NE(::lstat((Dir / "lmtp.sock").c_str(), &st), 0) << "the socket outlived the service";
  }
}

TEST_F(LmtpServiceTest, Pop3BindThatFailsTakesLmtpDownToo) {
  // LMTP is started first and takes the port that POP3 then cannot bind.
  WriteFile(Dir / "corvMail.ini", "[GENERAL]\r\nMAILROOT=" + Dir / "mail/" +
                                      "\r\n[POP3]\r\nBINDINGS=127.0.0.1=110\r\n[LMTP]\r\nBINDINGS=127.0.0.1=110\r\n");
  TServiceProcess process(Options());
  const Entries entries = WaitForEntries(2);
  // Only "Starting" and the error are logged: no "started" line follows a failed start.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].rfind("error Service error: Cannot listen on 127.0.0.1:110", 0), 0u) << entries[1];
  // Nothing listens on the port afterwards, so LMTP, which did bind it, was closed again.
  EXPECT_EQ(process.Connect("127.0.0.1", 110), -1);
  process.Signal(SIGTERM);
  // The process still exits with 0 on SIGTERM after a start that failed.
  EXPECT_EQ(process.Wait(), std::optional<int>(0));
}

// The defaults of [GENERAL] limit every mailbox; each refusal, at RCPT or
// after DATA, is counted on the metrics endpoint by its code.
TEST_F(LmtpServiceTest, QuotaRefusalsAreAnsweredAndCounted) {
  // DEFAULT QUOTA=1K and DEFAULT QUOTA MESSAGES=2 limit alice's mailbox to 1K bytes and two
  // messages; 9110 serves the metrics.
  WriteFile(Dir / "corvMail.ini", "[GENERAL]\r\nMAILROOT=" + Dir / "mail/" +
                                      "\r\nDEFAULT QUOTA=1K\r\nDEFAULT QUOTA MESSAGES=2\r\n[SMTP]\r\nSMTP LOCAL DOMAINS=example.org\r\n"
                                      "[POP3]\r\nBINDINGS=127.0.0.1=110\r\nMETRICS BINDING=127.0.0.1=9110\r\n"
                                      "[LMTP]\r\nBINDINGS=127.0.0.1=24\r\n");
  TServiceProcess process(Options());
  ASSERT_EQ(WaitForEntries(2), (Entries{kStarting, kStarted}));

  // The replies of one transaction of Body: RCPT's, then DATA's when RCPT took it.
  const auto transaction = [&](const std::string& Body) {
    // Each transaction opens its own connection and ends it with QUIT, so the cases do not share a
    // session.
    TLineClient client(process.Connect("127.0.0.1", 24));
    std::vector<std::string> replies;
    if (!client.Valid() || client.ReadLine().value_or("").rfind("220 ", 0) != 0) return replies;
    client.Send("LHLO test.example");
    for (;;) {
      const std::string line = client.ReadLine().value_or("");
      if (line.size() < 4 || line[3] != '-') break;
    }
    (void)client.Command("MAIL FROM:<s@example.net>");
    replies.push_back(client.Command("RCPT TO:<alice@example.org>"));
    if (replies.back().rfind("250", 0) != 0) return replies;
    (void)client.Command("DATA");
    client.Send(Body + "\r\n.");
    replies.push_back(client.ReadLine().value_or(""));
    (void)client.Command("QUIT");
    return replies;
  };
  const std::string small = "Subject: small\r\n\r\nbody";
  const std::string large = "Subject: large\r\n\r\n" + std::string(2000, 'x');
  struct TCase {
    const char* Name;
    // A reference to small or large, which outlive cases.
    const std::string& Body;
    std::vector<std::string> Replies;
  };
  // Traced in order: the small body is stored (1 message); the 2000-byte body passes RCPT but is
  // refused after DATA with 552, storing nothing; the next small body is the second and last the
  // count allows; the fourth is refused at RCPT with 452 because the mailbox already holds two.
  const TCase cases[] = {
      {"fits", small, {"250 2.1.5 Recipient OK", "250 2.0.0 <alice@example.org> delivered"}},
      {"larger than the quota", large,
       {"250 2.1.5 Recipient OK", "552 5.2.2 Message larger than the mailbox quota"}},
      {"the last message the count allows", small, {"250 2.1.5 Recipient OK", "250 2.0.0 <alice@example.org> delivered"}},
      {"no room left", small, {"452 4.2.2 Mailbox full"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(transaction(c.Body), c.Replies);
  }
  // Two delivered, the 552 refusal stored nothing.
  EXPECT_EQ(MessagesOfAlice(), 2u);

  const auto [status, body] = ScrapeMetrics(process, "127.0.0.1", 9110);
  EXPECT_EQ(status, "HTTP/1.1 200 OK");
  // Counters are labelled by result and reply code: 2 delivered, and one each for the 452 at RCPT
  // and the 552 after DATA.
  EXPECT_EQ(Sample(body, R"(corvmail_lmtp_deliveries_total{result="delivered",code="250"})"), "2");
  EXPECT_EQ(Sample(body, R"(corvmail_lmtp_deliveries_total{result="over_quota",code="452"})"), "1");
  EXPECT_EQ(Sample(body, R"(corvmail_lmtp_deliveries_total{result="over_quota",code="552"})"), "1");
  process.Signal(SIGTERM);
  EXPECT_EQ(process.Wait(), std::optional<int>(0));
}

TEST_F(LmtpServiceTest, QuotaDefaultThatIsNoSizeStopsTheStart) {
  struct TCase {
    const char* Keys;
    const char* Error;
  };
  const TCase cases[] = {
      {"DEFAULT QUOTA=10X", "error Service error: [GENERAL] DEFAULT QUOTA: 10X is not a size"},
      {"DEFAULT QUOTA MESSAGES=-1", "error Service error: [GENERAL] DEFAULT QUOTA MESSAGES: -1 is not a number"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Keys);
    std::filesystem::remove(Dir / "events.log");
    WriteFile(Dir / "corvMail.ini", "[GENERAL]\r\nMAILROOT=" + Dir / "mail/" + "\r\n" + c.Keys +
                                        "\r\n[POP3]\r\nBINDINGS=127.0.0.1=110\r\n[LMTP]\r\nBINDINGS=127.0.0.1=24\r\n");
    TServiceProcess process(Options());
    // A default that cannot be parsed stops the start with this error as the second log line,
    // before "started".
    EXPECT_EQ(WaitForEntries(2), (Entries{kStarting, c.Error}));
    // The LMTP port is not left listening after the failed start.
    EXPECT_EQ(process.Connect("127.0.0.1", 24), -1);
    process.Signal(SIGTERM);
    EXPECT_EQ(process.Wait(), std::optional<int>(0));
  }
}

}  // namespace
}  // namespace corv::test
