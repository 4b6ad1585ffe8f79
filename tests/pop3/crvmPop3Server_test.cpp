#include "pop3/crvmPop3Server.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <chrono>
#include <optional>
#include <random>
#include <thread>
#include <utility>

#include "common/crvmUtils.h"
#include "platform/crvmDirectory.h"
#include "platform/crvmFileIO.h"
#include "platform/crvmProcess.h"
#include "pop3/Pop3Fixture.h"
#include "support/FlockWaiters.h"

namespace corv::test {
namespace {

// Checks Condition every millisecond until it holds or Limit has passed.
bool WaitForCondition(const std::function<bool()>& Condition, std::chrono::milliseconds Limit) {
  const auto deadline = std::chrono::steady_clock::now() + Limit;
  while (!Condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// ---- the component itself ----

TEST(TcorvPop3ServerTest, DefaultsOfANewServer) {
  TcorvPop3Server server;
  EXPECT_EQ(server.DefaultPort(), 110);
  EXPECT_EQ(server.Mailroot(), ProgramFolder());
  EXPECT_EQ(server.Postmaster(), "Postmaster");
  EXPECT_EQ(server.Timeout(), 300000);
  EXPECT_EQ(server.UserContainer(), nullptr);
  EXPECT_EQ(server.LocalDomains().Count(), 0);
  EXPECT_FALSE(server.Active());
}

TEST(TcorvPop3ServerTest, SetMailroot) {
  struct Case {
    const char* name;
    std::vector<std::string> values;  // set in this order
    std::string expected;
  } cases[] = {
      {"delimiter appended", {"/var/mail"}, "/var/mail/"},
      {"delimiter kept", {"/var/mail/"}, "/var/mail/"},
      {"empty stays empty", {"/var/mail", ""}, ""},
      {"same ignoring case changes nothing", {"/var/Mail", "/VAR/MAIL/"}, "/var/Mail/"},
      {"a different value replaces it", {"/var/Mail", "/VAR/MAIL"}, "/VAR/MAIL/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TcorvPop3Server server;
    for (const std::string& value : c.values) server.SetMailroot(value);
    EXPECT_EQ(server.Mailroot(), c.expected);
  }
}

// RSET gives up the marks only: entries a session shares with other sessions
// of the mailbox and never marked stay shared, not copied.
TEST(TPop3SessionTest, ClearDeleteMarksCopiesOnlyTheMarkedEntries) {
  test::TempDir root;
  const std::string inbox = root / "anna/Inbox/";
  for (int i = 1; i <= 3; ++i) {
    test::WriteFile(inbox + std::to_string(i) + ".eml", "Subject: " + std::to_string(i) + "\r\n\r\nbody\r\n");
  }
  auto clockAhead = [] { return WallClockNow() + 3; };  // the files count as settled
  TPop3Session session, other;
  for (TPop3Session* s : {&session, &other}) {
    s->FIndex.SetIndexFileName(inbox + "index.db");
    s->FIndex.WallClock = clockAhead;
    ASSERT_TRUE(s->FIndex.Load()) << s->FIndex.LastErrorString;
  }
  // Loaded again: both now take the entries of one reading.
  for (TPop3Session* s : {&session, &other}) ASSERT_TRUE(s->FIndex.Load());
  auto shared = [&](int Position) {
    return &std::as_const(session.FIndex).Items(Position) == &std::as_const(other.FIndex).Items(Position);
  };
  ASSERT_TRUE(shared(0) && shared(1) && shared(2));
  session.SetDeleted(1, true);
  EXPECT_FALSE(shared(1));
  session.ClearDeleteMarks();
  EXPECT_FALSE(session.IsDeleted(1));
  EXPECT_TRUE(shared(0));
  EXPECT_TRUE(shared(2));
  EXPECT_FALSE(other.IsDeleted(1));
}

TEST(TcorvPop3ServerTest, ActivationWithoutUserStoreThrows) {
  TcorvPop3Server server;
  server.SetBindToAll(false);
  server.Bindings().Add().IP = "127.0.0.1";
  try {
    server.SetActive(true);
    FAIL() << "no exception";
  } catch (const TPop3Exception& e) {
    EXPECT_STREQ(e.what(), "No user container assigned!");
  }
  EXPECT_FALSE(server.Active());
}

// ---- greeting, line splitting and state rules ----

class Pop3DialogueTest : public Pop3Fixture {
 protected:
  void SetUp() override {
    Pop3Fixture::SetUp();
    AddThreeMessages();
    ASSERT_NE(Start(), 0);
  }
};

enum class TStart { Fresh, NamePending, LoggedIn };

TEST_F(Pop3DialogueTest, StateRulesPerCommand) {
  struct Case {
    const char* name;
    TStart start;
    std::string line;
    std::string expected;
    // A follow-up that shows the refused command changed nothing.
    std::string thenLine;
    std::string thenExpected;
  } cases[] = {
      {"STAT before login", TStart::Fresh, "STAT", "-ERR STAT wrong state", "", ""},
      {"LIST before login", TStart::Fresh, "list", "-ERR LIST wrong state", "", ""},
      {"RETR before login, any case", TStart::Fresh, "Retr 1", "-ERR RETR wrong state", "", ""},
      {"DELE before login", TStart::Fresh, "dele 1", "-ERR DELE wrong state", "", ""},
      {"RSET before login", TStart::Fresh, "RSET", "-ERR RSET wrong state", "", ""},
      {"TOP before login", TStart::Fresh, "top 1 1", "-ERR TOP wrong state", "", ""},
      {"UIDL before login", TStart::Fresh, "UIDL", "-ERR UIDL wrong state", "", ""},
      {"PASS before USER", TStart::Fresh, "PASS secret", "-ERR PASS wrong state", "USER anna",
       "+OK \"anna\" is a valid mailbox"},
      {"USER without a name", TStart::Fresh, "USER", "-ERR never heard of mailbox \"\"", "PASS secret",
       "-ERR PASS wrong state"},
      {"NOOP before login", TStart::Fresh, "noop", "+OK", "", ""},
      {"APOP before login", TStart::Fresh, "APOP anna 0123", "-ERR APOP command not supported yet", "", ""},
      {"unknown before login", TStart::Fresh, "XTND", "-ERR command unknown", "", ""},
      {"empty line", TStart::Fresh, "", "-ERR POP3 command is nil", "", ""},
      {"leading space", TStart::Fresh, " NOOP", "-ERR POP3 command is nil", "", ""},
      {"tab is no separator", TStart::Fresh, "NOOP\tx", "-ERR command unknown", "", ""},
      {"second USER keeps the first name", TStart::NamePending, "USER bert", "-ERR USER wrong state",
       "PASS secret", "+OK \"anna\" mailbox has 3 messages (" + std::to_string(Size(1) + Size(2) + Size(3)) +
                          " octets)"},
      {"STAT with a name pending", TStart::NamePending, "STAT", "-ERR STAT wrong state", "", ""},
      {"USER after login", TStart::LoggedIn, "USER bert", "-ERR USER wrong state", "STAT",
       "+OK 3 " + std::to_string(Size(1) + Size(2) + Size(3))},
      {"PASS after login", TStart::LoggedIn, "pass secret", "-ERR PASS wrong state", "", ""},
      {"APOP after login", TStart::LoggedIn, "apop", "-ERR APOP command not supported yet", "", ""},
      {"unknown after login", TStart::LoggedIn, "XYZZY 1", "-ERR command unknown", "STAT",
       "+OK 3 " + std::to_string(Size(1) + Size(2) + Size(3))},
      {"NOOP after login", TStart::LoggedIn, "NOOP", "+OK", "", ""},
      {"empty line after login", TStart::LoggedIn, "", "-ERR POP3 command is nil", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<TLoopbackClient> client;
    if (c.start == TStart::LoggedIn) {
      client = Login();
    } else {
      client = Connect();
      if (c.start == TStart::NamePending) {
        ASSERT_EQ(Ask(*client, "USER anna"), "+OK \"anna\" is a valid mailbox");
      }
    }
    EXPECT_EQ(Ask(*client, c.line), c.expected);
    if (!c.thenLine.empty()) {
      EXPECT_EQ(Ask(*client, c.thenLine), c.thenExpected);
    }
  }
}

// Another program that holds the users-database lock for ever keeps a login
// waiting, but not the server's stop: the waiting dialogue gives up at once
// and ends, and the stop returns.
TEST_F(Pop3DialogueTest, StopEndsALoginWaitingForALockHeldElsewhere) {
  Start();
  const std::string lockPath = FRoot / ("lock/" + std::string(kUsersDbLockName));
  const int holder = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  // A change the store has not seen yet, so the look-up must read under the lock.
  WriteAccounts({{"anna", "changed"}});

  auto client = Connect();
  ASSERT_EQ(Ask(*client, "USER anna"), "+OK \"anna\" is a valid mailbox");
  ASSERT_TRUE(client->SendLine("PASS changed"));
  ASSERT_TRUE(WaitForFlockWaiters(lockPath, 1)) << "the login never waited for the lock";

  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    FServer->SetActive(false);
    stopped.store(true);
  });
  // Generous: only a stop that waits for the holder fails it.
  const bool stoppedInTime = WaitForCondition([&] { return stopped.load(); }, std::chrono::seconds(60));
  ::close(holder);  // lets a stop that hangs end, so that the test can
  stopper.join();
  EXPECT_TRUE(stoppedInTime) << "the stop waited for the lock's holder";
  EXPECT_FALSE(FServer->Active());
  // The dialogue ended without logging in.
  const std::optional<std::string> reply = client->ReadLine();
  EXPECT_TRUE(!reply || reply->rfind("-ERR", 0) == 0) << *reply;
  // The store waits for its lock again afterwards.
  EXPECT_NE(FUsers->FindByName("anna"), nullptr);
}

TEST_F(Pop3DialogueTest, CapaInBothStatesWithTrailingBlankWithoutVersion) {
  const std::vector<std::string> expected = {"TOP", "USER", "UIDL", "IMPLEMENTATION Halvo POP3 Server "};
  auto client = Connect();
  EXPECT_EQ(Ask(*client, "capa"), "+OK Capability list follows");
  EXPECT_EQ(Lines(*client), expected);
  EXPECT_EQ(Ask(*client, "USER anna"), "+OK \"anna\" is a valid mailbox");
  EXPECT_EQ(Ask(*client, "CAPA"), "+OK Capability list follows");
  EXPECT_EQ(Lines(*client), expected);
  auto loggedIn = Login();
  EXPECT_EQ(Ask(*loggedIn, "CAPA"), "+OK Capability list follows");
  EXPECT_EQ(Lines(*loggedIn), expected);
}

TEST_F(Pop3DialogueTest, CapaNamesTheVersion) {
  FServer->SetActive(false);
  FServer->Version = "2.1";
  ASSERT_NE(Start(), 0);
  auto client = Connect();
  EXPECT_EQ(Ask(*client, "CAPA"), "+OK Capability list follows");
  EXPECT_EQ(Lines(*client), (std::vector<std::string>{"TOP", "USER", "UIDL", "IMPLEMENTATION Halvo POP3 Server 2.1"}));
}

// ---- login ----

TEST_F(Pop3DialogueTest, PasswordRules) {
  const std::string full = "3 messages (" + std::to_string(Size(1) + Size(2) + Size(3)) + " octets)";
  struct Case {
    const char* name;
    std::string user;
    std::string passLine;
    std::string expected;
  } cases[] = {
      {"right password", "anna", "PASS secret", "+OK \"anna\" mailbox has " + full},
      {"case of the password counts", "anna", "PASS Secret", "-ERR invalid User/Password"},
      {"longer password", "anna", "PASS secrets", "-ERR invalid User/Password"},
      {"empty argument", "anna", "PASS", "-ERR invalid User/Password"},
      {"words after the password belong to it", "anna", "PASS secret more words", "-ERR invalid User/Password"},
      {"a trailing blank belongs to it", "anna", "PASS secret ", "-ERR invalid User/Password"},
      {"user name in another case, reply as typed", "ANNA", "PASS secret", "+OK \"ANNA\" mailbox has " + full},
      {"no such account", "nobody", "PASS secret", "-ERR invalid User/Password"},
      {"empty stored password, empty argument", "nopass", "PASS", "-ERR invalid User/Password"},
      {"empty stored password, any argument", "nopass", "PASS x", "-ERR invalid User/Password"},
      {"no password key, empty argument", "nokey", "PASS ", "-ERR invalid User/Password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Connect();
    ASSERT_EQ(Ask(*client, "USER " + c.user), "+OK \"" + c.user + "\" is a valid mailbox");
    EXPECT_EQ(Ask(*client, c.passLine), c.expected);
    if (c.expected.rfind("-ERR", 0) == 0) {
      // The name is gone: USER has to come again.
      EXPECT_EQ(Ask(*client, "PASS secret"), "-ERR PASS wrong state");
      EXPECT_EQ(Ask(*client, "STAT"), "-ERR STAT wrong state");
    } else {
      EXPECT_EQ(Ask(*client, "STAT"), "+OK 3 " + std::to_string(Size(1) + Size(2) + Size(3)));
    }
  }
}

// PASS takes the whole rest of the line after the blank that ends the
// command word (RFC 1939): blanks inside, before and after a password count.
TEST_F(Pop3DialogueTest, PassTakesTheRestOfTheLine) {
  WriteAccounts({{"carl", "two words"}, {"dora", "\"  padded \""}});
  struct Case {
    const char* name;
    std::string user;
    std::string passLine;
    bool ok;
  } cases[] = {
      {"blank inside", "carl", "PASS two words", true},
      {"blank inside, one word only", "carl", "PASS two", false},
      {"two blanks inside are not one", "carl", "PASS two  words", false},
      {"leading and trailing blanks", "dora", "PASS   padded ", true},
      {"without the blanks", "dora", "PASS padded", false},
      {"command word in another case", "carl", "pass two words", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Connect();
    ASSERT_EQ(Ask(*client, "USER " + c.user), "+OK \"" + c.user + "\" is a valid mailbox");
    EXPECT_EQ(Ask(*client, c.passLine), c.ok ? "+OK \"" + c.user + "\" mailbox has 0 messages (0 octets)"
                                             : "-ERR invalid User/Password");
  }
}

// A name that would lead out of the mail root never reaches the file system,
// even when the user store holds an account of that name.
TEST_F(Pop3DialogueTest, PathLikeUserNamesFailAtPass) {
  WriteAccounts({{"anna", "secret"}, {"../victim", "pw"}, {".", "pw"}, {"..", "pw"}, {"a/b", "pw"}});
  const std::string outside = FRoot / "victim/Inbox/";
  WriteFile(outside + "1.eml", Message(1));
  WriteFile(FMailroot + "Inbox/1.eml", Message(1));  // what "." would open
  ASSERT_NE(FUsers->FindByName("../victim"), nullptr);  // the store itself holds the account
  for (const std::string& user :
       std::vector<std::string>{"../victim", ".", "..", "a/b", std::string("an\0na", 5)}) {
    SCOPED_TRACE(user);
    auto client = Connect();
    ASSERT_EQ(Ask(*client, "USER " + user), "+OK \"" + user + "\" is a valid mailbox");
    EXPECT_EQ(Ask(*client, "PASS pw"), "-ERR invalid User/Password");
    EXPECT_EQ(Ask(*client, "QUIT"), "+OK");
  }
  EXPECT_FALSE(FileExists(outside + "index.db"));
  EXPECT_FALSE(FileExists(FMailroot + "Inbox/index.db"));
}

// The mailbox is the folder of the account's own name, whatever case the
// client typed it in: a leftover folder named as typed is no one's. Where no
// folder has the account's name exactly, the one that equals it ignoring
// case is taken, when there is only one.
TEST_F(Pop3DialogueTest, InboxIsTheFolderOfTheAccountsStoredName) {
  WriteAccounts({{"anna", "secret"}, {"bert", "pw"}, {"carl", "pw"}, {"dora", "pw"}, {"Eve", "pw"}});
  AddMessage("anna", "4.eml", Message(1));  // anna now has four
  WriteFile(FMailroot + "ANNA/Inbox/1.eml", Message(1));  // a leftover of another case
  WriteFile(FMailroot + "Bert/INBOX/1.eml", Message(1));
  WriteFile(FMailroot + "carl/Inbox/1.eml", Message(1));
  WriteFile(FMailroot + "CARL/Inbox/1.eml", Message(1));
  WriteFile(FMailroot + "CARL/Inbox/2.eml", Message(2));
  WriteFile(FMailroot + "eve/Inbox/1.eml", Message(1));
  WriteFile(FMailroot + "EVE/Inbox/1.eml", Message(1));
  const std::string one = "1 messages (" + std::to_string(Size(1)) + " octets)";
  struct Case {
    const char* name;
    std::string user;
    std::string expected;
  } cases[] = {
      {"typed in another case: the account's folder, not the leftover", "ANNA",
       "+OK \"ANNA\" mailbox has 4 messages (" + std::to_string(Size(1) * 2 + Size(2) + Size(3)) + " octets)"},
      {"folder and Inbox in another case than the account", "bert", "+OK \"bert\" mailbox has " + one},
      {"typed as the other folder is named", "CARL", "+OK \"CARL\" mailbox has " + one},
      {"typed in a third case", "Carl", "+OK \"Carl\" mailbox has " + one},
      {"two folders match the account ignoring case: none taken", "eve", "+OK \"eve\" mailbox has 0 messages (0 octets)"},
      {"no folder at all", "dora", "+OK \"dora\" mailbox has 0 messages (0 octets)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Connect();
    ASSERT_EQ(Ask(*client, "USER " + c.user), "+OK \"" + c.user + "\" is a valid mailbox");
    const std::string password = c.user == "ANNA" ? "secret" : "pw";
    EXPECT_EQ(Ask(*client, "PASS " + password), c.expected);
    EXPECT_EQ(Ask(*client, "QUIT"), "+OK");
  }
  // Only the accounts' folders got an index.
  EXPECT_FALSE(FileExists(FMailroot + "ANNA/Inbox/index.db"));
  EXPECT_FALSE(FileExists(FMailroot + "CARL/Inbox/index.db"));
  EXPECT_TRUE(FileExists(FMailroot + "carl/Inbox/index.db"));
}

// ---- transaction commands ----

TEST_F(Pop3DialogueTest, MessageNumberArguments) {
  const std::string total = std::to_string(Size(1) + Size(2) + Size(3));
  struct Case {
    std::string line;
    std::string expected;
  } cases[] = {
      {"DELE 0", "-ERR no such message 0"},       {"DELE -1", "-ERR no such message -1"},
      {"DELE 4", "-ERR no such message 4"},       {"DELE one", "-ERR no such message -1"},
      {"DELE", "-ERR no such message -1"},        {"DELE 99999999999", "-ERR no such message -1"},
      {"RETR 0", "-ERR no such message 0"},       {"RETR -1", "-ERR no such message -1"},
      {"RETR 4", "-ERR no such message 4"},       {"RETR one", "-ERR no such message -1"},
      {"RETR", "-ERR no such message -1"},        {"TOP 0 1", "-ERR no such message 0"},
      {"TOP -1 1", "-ERR no such message -1"},    {"TOP 4 1", "-ERR no such message 4"},
      {"TOP one 1", "-ERR no such message -1"},   {"TOP", "-ERR no such message -1"},
      {"LIST 0", "-ERR no such message 0"},       {"LIST -1", "-ERR no such message -1"},
      {"LIST 4", "-ERR no such message 4"},       {"LIST one", "-ERR no such message -1"},
      {"LIST", "+OK 3 messages (" + total + " octets)"},
      {"UIDL 0", "-ERR no such message 0"},       {"UIDL -1", "-ERR no such message -1"},
      {"UIDL 4", "-ERR no such message 4"},       {"UIDL one", "-ERR no such message -1"},
      {"UIDL", "+OK unique-id listing follows"},
      {"LIST 2", "+OK 2 " + std::to_string(Size(2))}, {"LIST $2", "+OK 2 " + std::to_string(Size(2))},
      {"UIDL 3", "+OK 3 3"},                      {"DELE 3", "+OK message 3 deleted"},
  };
  auto client = Login();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(Ask(*client, c.line), c.expected);
    if (c.expected.rfind("+OK 3 messages", 0) == 0 || c.expected == "+OK unique-id listing follows") {
      EXPECT_EQ(Lines(*client).size(), 3u);
    }
  }
  EXPECT_EQ(Ask(*client, "RSET"), "+OK \"anna\" mailbox has 3 messages (" + total + " octets)");
}

TEST_F(Pop3DialogueTest, DeleteMarksAndListings) {
  const std::string total = std::to_string(Size(1) + Size(2) + Size(3));
  auto client = Login();
  EXPECT_EQ(Ask(*client, "STAT"), "+OK 3 " + total);
  EXPECT_EQ(Ask(*client, "DELE 2"), "+OK message 2 deleted");
  EXPECT_EQ(Ask(*client, "STAT"), "+OK 2 " + std::to_string(Size(1) + Size(3)));
  // The first line of LIST counts the marked message too.
  EXPECT_EQ(Ask(*client, "LIST"), "+OK 3 messages (" + total + " octets)");
  EXPECT_EQ(Lines(*client),
            (std::vector<std::string>{"1 " + std::to_string(Size(1)), "3 " + std::to_string(Size(3))}));
  EXPECT_EQ(Ask(*client, "UIDL"), "+OK unique-id listing follows");
  EXPECT_EQ(Lines(*client), (std::vector<std::string>{"1 1", "3 3"}));
  for (const std::string line : {"LIST 2", "UIDL 2", "DELE 2", "RETR 2", "TOP 2 0"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(Ask(*client, line), "-ERR message 2 already deleted");
  }
  EXPECT_EQ(Ask(*client, "DELE 3"), "+OK message 3 deleted");
  EXPECT_EQ(Ask(*client, "LIST 3"), "-ERR message 3 already deleted");
  EXPECT_EQ(Ask(*client, "RSET"), "+OK \"anna\" mailbox has 3 messages (" + total + " octets)");
  EXPECT_EQ(Ask(*client, "RETR 2"), "+OK " + std::to_string(Size(2)) + " octets");
  EXPECT_EQ(Lines(*client), WireLines(Message(2)));
  EXPECT_EQ(Ask(*client, "DELE 1 2 3"), "+OK message 1 deleted");
  EXPECT_EQ(Ask(*client, "STAT"), "+OK 2 " + std::to_string(Size(2) + Size(3)));
}

TEST_F(Pop3DialogueTest, RetrChecksTheFileBeforeTheMark) {
  auto client = Login();
  EXPECT_EQ(Ask(*client, "DELE 2"), "+OK message 2 deleted");
  ASSERT_EQ(::unlink((Inbox("anna") + "2.eml").c_str()), 0);
  ASSERT_EQ(::unlink((Inbox("anna") + "3.eml").c_str()), 0);
  EXPECT_EQ(Ask(*client, "RETR 2"), "-ERR file does not exists for message 2");
  EXPECT_EQ(Ask(*client, "TOP 2 1"), "-ERR file does not exists for message 2");
  EXPECT_EQ(Ask(*client, "LIST 2"), "-ERR message 2 already deleted");
  EXPECT_EQ(Ask(*client, "RETR 3"), "-ERR file does not exists for message 3");
  EXPECT_EQ(Ask(*client, "TOP 3 0"), "-ERR file does not exists for message 3");
  EXPECT_EQ(Ask(*client, "LIST 3"), "+OK 3 " + std::to_string(Size(3)));
}

TEST_F(Pop3DialogueTest, UidlIsTheFileNameWithoutExtension) {
  FServer->SetActive(false);
  WriteAccounts({{"bert", "pw"}});
  AddMessage("bert", "1094.eml", Message(1));
  AddMessage("bert", "a.b.eml", Message(2));
  ASSERT_NE(Start(), 0);
  auto client = Login("bert", "pw");
  EXPECT_EQ(Ask(*client, "UIDL 1"), "+OK 1 1094");
  EXPECT_EQ(Ask(*client, "UIDL"), "+OK unique-id listing follows");
  EXPECT_EQ(Lines(*client), (std::vector<std::string>{"1 1094", "2 a.b"}));
}

TEST_F(Pop3DialogueTest, RetrSendsTheIndexSizeAndStuffedCrLfLines) {
  const std::string text = std::string("Subject: dots\r\n\r\n.\r\n..two\r\n.leading\r\nlone lf\nlone cr\rctrl-z \x1a inside\r\n") +
                           "last line without end";
  const std::string path = AddMessage("bert", "1.eml", text);
  WriteFile(Inbox("bert") + "index.db", "VERSION=1.00\r\nLAST UID=1\r\nUID VALIDITY=7\r\n1,1.eml,999,,,,,,,0,0,,32\r\n");
  auto client = Login("bert", "Pa55");
  EXPECT_EQ(Ask(*client, "LIST 1"), "+OK 1 999");
  ASSERT_TRUE(client->SendLine("RETR 1"));
  const std::string expected = "+OK 999 octets\r\nSubject: dots\r\n\r\n..\r\n...two\r\n..leading\r\nlone lf\r\nlone cr\r\n"
                               "ctrl-z \x1a inside\r\nlast line without end\r\n.\r\n";
  std::string received;
  while (received.size() < expected.size()) {
    auto line = client->ReadLine();
    if (!line) break;
    received += *line + "\r\n";
  }
  EXPECT_EQ(received, expected);
  EXPECT_EQ(Ask(*client, "NOOP"), "+OK");
}

// Mailboxes past 2 GiB: the sums of STAT, LIST, RSET and the PASS reply are
// 64 bits wide; each entry's size is the index's own 32-bit field, the
// second here that of a 3 GB file.
TEST_F(Pop3DialogueTest, OctetSumsPastTwoGibibytes) {
  AddMessage("bert", "1.eml", Message(1));
  AddMessage("bert", "2.eml", Message(2));
  WriteFile(Inbox("bert") + "index.db", "VERSION=1.00\r\nLAST UID=2\r\nUID VALIDITY=7\r\n"
                                        "1,1.eml,2000000000,,,,,,,0,0,,32\r\n2,2.eml,-1294967296,,,,,,,0,0,,32\r\n");
  auto client = Connect();
  ASSERT_EQ(Ask(*client, "USER bert"), "+OK \"bert\" is a valid mailbox");
  EXPECT_EQ(Ask(*client, "PASS Pa55"), "+OK \"bert\" mailbox has 2 messages (5000000000 octets)");
  EXPECT_EQ(Ask(*client, "STAT"), "+OK 2 5000000000");
  EXPECT_EQ(Ask(*client, "LIST"), "+OK 2 messages (5000000000 octets)");
  EXPECT_EQ(Lines(*client), (std::vector<std::string>{"1 2000000000", "2 -1294967296"}));
  EXPECT_EQ(Ask(*client, "DELE 1"), "+OK message 1 deleted");
  EXPECT_EQ(Ask(*client, "STAT"), "+OK 1 3000000000");
  EXPECT_EQ(Ask(*client, "RSET"), "+OK \"bert\" mailbox has 2 messages (5000000000 octets)");
}

TEST_F(Pop3DialogueTest, TopLineCounts) {
  FServer->SetActive(false);
  AddMessage("bert", "1.eml", "H1: a\r\nH2: b\r\n\r\nl1\r\n.l2\r\nl3\r\n");
  AddMessage("bert", "2.eml", "H1: a\r\nno empty line\r\n");
  ASSERT_NE(Start(), 0);
  struct Case {
    std::string line;
    std::vector<std::string> expected;
  } cases[] = {
      {"TOP 1 0", {"H1: a", "H2: b", ""}},
      {"TOP 1 1", {"H1: a", "H2: b", "", "l1"}},
      {"TOP 1 2", {"H1: a", "H2: b", "", "l1", "..l2"}},
      {"TOP 1 100", {"H1: a", "H2: b", "", "l1", "..l2", "l3"}},
      {"TOP 1", {}},
      {"TOP 1 -1", {}},
      {"TOP 1 x", {}},
      {"top 1 1 extra", {"H1: a", "H2: b", "", "l1"}},
      {"TOP 2 0", {"H1: a", "no empty line"}},
  };
  auto client = Login("bert", "Pa55");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(Ask(*client, c.line), "+OK");
    EXPECT_EQ(Lines(*client), c.expected);
  }
}

TEST_F(Pop3DialogueTest, LargeMessageStreamsWhole) {
  FServer->SetActive(false);
  std::mt19937 random(7);
  std::string text = "Subject: big\r\n\r\n";
  const char* endings[] = {"\r\n", "\r\n", "\r\n", "\n", "\r"};
  while (text.size() < 3 * 1024 * 1024) {
    const unsigned kind = random() % 20;
    std::string line = kind == 0 ? "." : kind == 1 ? ".dot" : std::string(random() % 200, static_cast<char>('a' + kind));
    text += line + endings[random() % 5];
  }
  AddMessage("bert", "1.eml", text);
  ASSERT_NE(Start(), 0);
  auto client = Login("bert", "Pa55");
  EXPECT_EQ(Ask(*client, "RETR 1"), "+OK " + std::to_string(text.size()) + " octets");
  EXPECT_EQ(Lines(*client), WireLines(text));
  EXPECT_EQ(Ask(*client, "NOOP"), "+OK");
}

// Clean CR LF lines of exactly Size bytes (at least 2), ended by CR LF.
std::string CleanLines(std::size_t Size) {
  std::string text;
  while (Size - text.size() > 100) text += std::string(78, 'c') + "\r\n";
  return text + std::string(Size - text.size() - 2, 'e') + "\r\n";
}

// RETR sends a message in large pieces: the bytes around the places where
// the server's reads and scans are cut must come out as everywhere else.
// Each case puts a line that needs work exactly at one of those places.
TEST_F(Pop3DialogueTest, RetrIsByteExactAcrossEveryReadAndScanBoundary) {
  FServer->SetActive(false);
  struct Case {
    std::string name;
    std::string text;
  };
  std::vector<Case> cases = {
      {"empty message", ""},
      {"one line without CR LF", "abc"},
      {"only a dot line", ".\r\n"},
      {"ends with a lone CR", "a\r\n.\r"},
  };
  for (const std::size_t b : {std::size_t{64}, std::size_t{4096}, std::size_t{65536}, std::size_t{256 * 1024},
                              std::size_t{512 * 1024}}) {
    const std::string at = " at " + std::to_string(b);
    cases.push_back({"dot line" + at, CleanLines(b) + ".dot\r\n.\r\ntail\r\n"});
    cases.push_back({"CR LF split, then a dot line" + at, CleanLines(b + 1) + ".x\r\nend\r\n"});
    cases.push_back({"lone LF" + at, CleanLines(b) + "\nz\r\n"});
    cases.push_back({"lone CR before, dot line" + at, CleanLines(b - 1) + "\r.x\r\n"});
    cases.push_back({"lone CR last" + at, CleanLines(b - 1) + "\r"});
    cases.push_back({"last line without CR LF" + at, CleanLines(b) + ".last line without end"});
    cases.push_back({"ends at the boundary" + at, CleanLines(b)});
  }
  for (std::size_t n = 0; n < cases.size(); ++n) AddMessage("bert", std::to_string(n + 1) + ".eml", cases[n].text);
  ASSERT_NE(Start(), 0);
  auto client = Login("bert", "Pa55");
  // Message n is the file n.eml, whatever order the mailbox lists them in.
  ASSERT_EQ(Ask(*client, "UIDL"), "+OK unique-id listing follows");
  std::vector<std::size_t> caseOf;
  for (const std::string& line : Lines(*client)) caseOf.push_back(std::stoul(line.substr(line.find(' ') + 1)) - 1);
  ASSERT_EQ(caseOf.size(), cases.size());
  for (std::size_t number = 1; number <= caseOf.size(); ++number) {
    const Case& c = cases[caseOf[number - 1]];
    SCOPED_TRACE(c.name);
    std::string expected = "+OK " + std::to_string(c.text.size()) + " octets\r\n";
    for (const std::string& line : WireLines(c.text)) expected += line + "\r\n";
    expected += ".\r\n";
    ASSERT_TRUE(client->SendLine("RETR " + std::to_string(number)));
    // Every line up to the first "." line: CR LF is the only line end on
    // the wire, so these are exactly the bytes sent.
    std::string received;
    for (;;) {
      const auto line = client->ReadLine();
      if (!line) break;
      received += *line + "\r\n";
      if (*line == ".") break;
    }
    ASSERT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected) << "first difference at byte "
                                      << std::mismatch(received.begin(), received.end(), expected.begin()).first -
                                             received.begin();
  }
  EXPECT_EQ(Ask(*client, "NOOP"), "+OK");
}

// A client that asks for a large message and stops reading costs only its
// own connection: it is dropped after one send time-out, and others are
// served meanwhile.
TEST_F(Pop3DialogueTest, ClientThatStopsReadingARetrIsDroppedAfterTheTimeout) {
  FServer->SetActive(false);
  FServer->SetTimeout(300);
  AddMessage("bert", "1.eml", CleanLines(32 * 1024 * 1024));  // far more than the socket buffers hold
  ASSERT_NE(Start(), 0);
  auto stalled = Login("bert", "Pa55");
  ASSERT_TRUE(stalled->SendLine("RETR 1"));  // and reads nothing
  auto other = Login();
  EXPECT_EQ(Ask(*other, "STAT"), "+OK 3 " + std::to_string(Size(1) + Size(2) + Size(3)));
  EXPECT_EQ(Ask(*other, "QUIT"), "+OK");
  EXPECT_TRUE(other->WaitClosed());
  for (int i = 0; i < 500 && FServer->ConnectionCount() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(FServer->ConnectionCount(), 0u) << "the stalled RETR still holds its connection";
}

// ---- QUIT, the only update ----

TEST_F(Pop3DialogueTest, QuitInAuthorizationStateWritesNothing) {
  for (const char* before : {"", "USER anna"}) {
    SCOPED_TRACE(before);
    auto client = Connect();
    if (*before) {
      ASSERT_EQ(Ask(*client, before), "+OK \"anna\" is a valid mailbox");
    }
    EXPECT_EQ(Ask(*client, "QUIT"), "+OK");
    EXPECT_TRUE(client->WaitClosed());
  }
  EXPECT_FALSE(FileExists(Inbox("anna") + "index.db"));
}

TEST_F(Pop3DialogueTest, QuitDeletesMarkedMessagesAndRewritesIndex) {
  auto client = Login();
  EXPECT_EQ(Ask(*client, "DELE 1"), "+OK message 1 deleted");
  EXPECT_EQ(Ask(*client, "quit"), "+OK");
  EXPECT_TRUE(client->WaitClosed());
  EXPECT_TRUE(client->Pending().empty());
  EXPECT_FALSE(FileExists(Inbox("anna") + "1.eml"));
  const std::string index = ReadFile(Inbox("anna") + "index.db");
  EXPECT_EQ(index.find("1.eml"), std::string::npos);
  EXPECT_NE(index.find(",2.eml,"), std::string::npos);
  EXPECT_NE(index.find(",3.eml,"), std::string::npos);

  auto again = Login();
  EXPECT_EQ(Ask(*again, "STAT"), "+OK 2 " + std::to_string(Size(2) + Size(3)));
  EXPECT_EQ(Ask(*again, "UIDL"), "+OK unique-id listing follows");
  EXPECT_EQ(Lines(*again), (std::vector<std::string>{"1 2", "2 3"}));
}

TEST_F(Pop3DialogueTest, RsetClearsMarksLoadedFromTheIndexFile) {
  WriteFile(Inbox("anna") + "index.db",
            "VERSION=1.00\r\nLAST UID=3\r\nUID VALIDITY=7\r\n"
            "1,1.eml," + std::to_string(Size(1)) + ",,,,,,,0,0,,32\r\n"
            "2,2.eml," + std::to_string(Size(2)) + ",,,,,,,0,0,,40\r\n"
            "3,3.eml," + std::to_string(Size(3)) + ",,,,,,,0,0,,32\r\n");
  auto client = Login();
  EXPECT_EQ(Ask(*client, "STAT"), "+OK 2 " + std::to_string(Size(1) + Size(3)));
  EXPECT_EQ(Ask(*client, "RETR 2"), "-ERR message 2 already deleted");
  EXPECT_EQ(Ask(*client, "RSET"),
            "+OK \"anna\" mailbox has 3 messages (" + std::to_string(Size(1) + Size(2) + Size(3)) + " octets)");
  EXPECT_EQ(Ask(*client, "LIST 2"), "+OK 2 " + std::to_string(Size(2)));
  EXPECT_EQ(Ask(*client, "QUIT"), "+OK");
  EXPECT_TRUE(client->WaitClosed());
  EXPECT_TRUE(FileExists(Inbox("anna") + "2.eml"));
  EXPECT_NE(ReadFile(Inbox("anna") + "index.db").find("2,2.eml," + std::to_string(Size(2)) + ",,,,,,,0,0,,32\r\n"),
            std::string::npos);
}

TEST_F(Pop3DialogueTest, MarkedMessagesLoadedFromTheIndexFileAreDeletedByQuit) {
  WriteFile(Inbox("anna") + "index.db",
            "VERSION=1.00\r\nLAST UID=3\r\nUID VALIDITY=7\r\n"
            "1,1.eml," + std::to_string(Size(1)) + ",,,,,,,0,0,,32\r\n"
            "2,2.eml," + std::to_string(Size(2)) + ",,,,,,,0,0,,40\r\n"
            "3,3.eml," + std::to_string(Size(3)) + ",,,,,,,0,0,,32\r\n");
  auto client = Login();
  EXPECT_EQ(Ask(*client, "QUIT"), "+OK");
  EXPECT_TRUE(client->WaitClosed());
  EXPECT_FALSE(FileExists(Inbox("anna") + "2.eml"));
  EXPECT_TRUE(FileExists(Inbox("anna") + "1.eml"));
}

// A file that cannot be deleted keeps its entry, unmarked and with its UID,
// so the client does not fetch it again as a new message.
TEST_F(Pop3DialogueTest, QuitReportsAFileThatCannotBeDeleted) {
  TImmutableFile locked(Inbox("anna") + "2.eml");
  if (!locked.Set()) GTEST_SKIP() << "chattr +i is not available here";
  auto client = Login();
  EXPECT_EQ(Ask(*client, "DELE 1"), "+OK message 1 deleted");
  EXPECT_EQ(Ask(*client, "DELE 2"), "+OK message 2 deleted");
  EXPECT_EQ(Ask(*client, "QUIT"), "-ERR some deleted messages not removed");
  EXPECT_TRUE(client->WaitClosed());
  EXPECT_FALSE(FileExists(Inbox("anna") + "1.eml"));
  EXPECT_TRUE(FileExists(Inbox("anna") + "2.eml"));
  const std::string index = ReadFile(Inbox("anna") + "index.db");
  EXPECT_NE(index.find("LAST UID=3\r\n"), std::string::npos);
  EXPECT_NE(index.find("\r\n2,2.eml," + std::to_string(Size(2)) + ","), std::string::npos) << index;
  auto again = Login();
  EXPECT_EQ(Ask(*again, "UIDL"), "+OK unique-id listing follows");
  EXPECT_EQ(Lines(*again), (std::vector<std::string>{"1 2", "2 3"}));
  EXPECT_EQ(Ask(*again, "STAT"), "+OK 2 " + std::to_string(Size(2) + Size(3)));
}

TEST_F(Pop3DialogueTest, BrokenConnectionAfterDeleLeavesTheStoreUntouched) {
  {
    auto first = Login();  // writes index.db once, so there is a file to compare
    EXPECT_EQ(Ask(*first, "QUIT"), "+OK");
    EXPECT_TRUE(first->WaitClosed());
  }
  const std::string indexBefore = ReadFile(Inbox("anna") + "index.db");
  ASSERT_FALSE(indexBefore.empty());
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "close");
    auto client = Login();
    EXPECT_EQ(Ask(*client, "DELE 1"), "+OK message 1 deleted");
    EXPECT_EQ(Ask(*client, "DELE 3"), "+OK message 3 deleted");
    if (reset) {
      client->Reset();
    } else {
      client->Close();
    }
  }
  FServer->SetActive(false);  // returns once every dialogue has ended
  EXPECT_TRUE(FileExists(Inbox("anna") + "1.eml"));
  EXPECT_TRUE(FileExists(Inbox("anna") + "3.eml"));
  EXPECT_EQ(ReadFile(Inbox("anna") + "index.db"), indexBefore);
}

TEST_F(Pop3DialogueTest, TimeOutEndsTheDialogueWithoutReplyOrUpdate) {
  FServer->SetActive(false);
  FServer->SetTimeout(300);
  ASSERT_NE(Start(), 0);
  auto client = Login();
  // The first login wrote the folder's numbering; nothing else may change it.
  const std::string indexAtLogin = ReadFile(Inbox("anna") + "index.db");
  EXPECT_EQ(Ask(*client, "DELE 1"), "+OK message 1 deleted");
  EXPECT_TRUE(client->WaitClosed());
  EXPECT_TRUE(client->Pending().empty());
  FServer->SetActive(false);
  EXPECT_TRUE(FileExists(Inbox("anna") + "1.eml"));
  EXPECT_EQ(ReadFile(Inbox("anna") + "index.db"), indexAtLogin);
}

// Two sessions of one mailbox, with the index read from the files at each
// login and with the files counting as settled, where the second login takes
// the reading of the first: either way a mark stays in the session that set
// it, and a QUIT removes only its own marked messages.
class Pop3TwoSessionsTest : public Pop3Fixture, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    Pop3Fixture::SetUp();
    if (GetParam()) FServer->SetIndexWallClock([] { return WallClockNow() + 3; });
    AddThreeMessages();
    ASSERT_NE(Start(), 0);
    auto first = Login();  // numbers the messages and writes index.db
    EXPECT_EQ(Ask(*first, "QUIT"), "+OK");
    EXPECT_TRUE(first->WaitClosed());
  }
};

INSTANTIATE_TEST_SUITE_P(IndexReading, Pop3TwoSessionsTest, ::testing::Values(false, true),
                         [](const auto& Info) { return Info.param ? "SharedReading" : "OwnReading"; });

TEST_P(Pop3TwoSessionsTest, MarksStayInTheirSession) {
  auto a = Login();
  auto b = Login();
  EXPECT_EQ(Ask(*a, "DELE 1"), "+OK message 1 deleted");
  EXPECT_EQ(Ask(*b, "LIST 1"), "+OK 1 " + std::to_string(Size(1)));
  EXPECT_EQ(Ask(*a, "QUIT"), "+OK");
  EXPECT_TRUE(a->WaitClosed());
  EXPECT_EQ(Ask(*b, "RETR 1"), "-ERR file does not exists for message 1");
  EXPECT_EQ(Ask(*b, "LIST 1"), "+OK 1 " + std::to_string(Size(1)));
  EXPECT_EQ(Ask(*b, "DELE 2"), "+OK message 2 deleted");
  EXPECT_EQ(Ask(*b, "QUIT"), "+OK");
  EXPECT_TRUE(b->WaitClosed());
  EXPECT_FALSE(FileExists(Inbox("anna") + "1.eml"));
  EXPECT_FALSE(FileExists(Inbox("anna") + "2.eml"));
  auto c = Login();
  EXPECT_EQ(Ask(*c, "UIDL"), "+OK unique-id listing follows");
  EXPECT_EQ(Lines(*c), (std::vector<std::string>{"1 3"}));
}

// A settled mailbox is taken from the reading of an earlier login, without
// its folder being opened; whatever changed on disk since is seen all the
// same: a message delivered, another folder in the Inbox's place, the
// Inbox gone, and an Inbox whose name differs in case.
TEST_F(Pop3DialogueTest, SettledMailboxSeesEveryChangeOnDisk) {
  FServer->SetIndexWallClock([] { return WallClockNow() + 3; });
  AddThreeMessages();
  ASSERT_NE(Start(), 0);
  auto stat = [this] {
    auto client = Login();
    const std::string reply = Ask(*client, "STAT");
    EXPECT_EQ(Ask(*client, "QUIT"), "+OK");
    EXPECT_TRUE(client->WaitClosed());
    return reply;
  };
  auto octets = [](std::initializer_list<int> Numbers) {
    int sum = 0;
    for (const int n : Numbers) sum += Size(n);
    return std::to_string(Numbers.size()) + " " + std::to_string(sum);
  };
  const std::string folder = FMailroot + "anna/";
  EXPECT_EQ(stat(), "+OK " + octets({1, 2, 3}));  // numbers the files, writes index.db
  EXPECT_EQ(stat(), "+OK " + octets({1, 2, 3}));  // reads them and keeps the reading
  EXPECT_EQ(stat(), "+OK " + octets({1, 2, 3}));  // from memory
  AddMessage("anna", "4.eml", Message(4));
  EXPECT_EQ(stat(), "+OK " + octets({1, 2, 3, 4}));
  EXPECT_EQ(stat(), "+OK " + octets({1, 2, 3, 4}));
  ASSERT_EQ(::rename((folder + "Inbox").c_str(), (folder + "Old").c_str()), 0);
  AddMessage("anna", "2.eml", Message(2));
  EXPECT_EQ(stat(), "+OK " + octets({2}));
  EXPECT_EQ(stat(), "+OK " + octets({2}));
  ASSERT_EQ(::rename((folder + "Inbox").c_str(), (folder + "Gone").c_str()), 0);
  EXPECT_EQ(stat(), "+OK 0 0");
  ASSERT_EQ(::rename((folder + "Gone").c_str(), (folder + "INBOX").c_str()), 0);
  EXPECT_EQ(stat(), "+OK " + octets({2}));
  EXPECT_EQ(stat(), "+OK " + octets({2}));
  EXPECT_FALSE(DirectoryExists(folder + "Inbox"));
}

// A symbolic link put in a message's place after the listing, to a file
// that passes every other check (/proc/self/mem opens, but reads fail): it is
// no message file, never opened, and the dialogue goes on.
TEST_F(Pop3DialogueTest, LinkInPlaceOfAMessageIsRefused) {
  auto bystander = Login();
  auto client = Login();
  EXPECT_EQ(Ask(*client, "DELE 1"), "+OK message 1 deleted");
  const std::string path = Inbox("anna") + "2.eml";
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::symlink("/proc/self/mem", path.c_str()), 0);
  EXPECT_EQ(Ask(*client, "RETR 2"), "-ERR file does not exists for message 2");
  EXPECT_EQ(Ask(*client, "TOP 2 0"), "-ERR file does not exists for message 2");
  EXPECT_EQ(Ask(*client, "NOOP"), "+OK");
  EXPECT_EQ(Ask(*bystander, "STAT"), "+OK 3 " + std::to_string(Size(1) + Size(2) + Size(3)));
  EXPECT_EQ(Ask(*client, "QUIT"), "+OK");
  EXPECT_TRUE(client->WaitClosed());
  EXPECT_FALSE(FileExists(Inbox("anna") + "1.eml"));
  // The next login does not list the link.
  auto later = Login();
  EXPECT_EQ(Ask(*later, "UIDL"), "+OK unique-id listing follows");
  EXPECT_EQ(Lines(*later), (std::vector<std::string>{"1 3"}));
}

// Something that passes for a message file but is none (a FIFO) is not
// opened for reading: RETR and TOP refuse it before any status line, the
// session goes on, and no thread is left waiting on it; a link to a device is
// no message file at all.
TEST_F(Pop3DialogueTest, SpecialFileInPlaceOfAMessageIsRefusedBeforeTheStatusLine) {
  const std::string fifo = Inbox("anna") + "2.eml";
  const std::string device = Inbox("anna") + "3.eml";
  auto client = Login();
  auto other = Login();
  ASSERT_EQ(::unlink(fifo.c_str()), 0);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::unlink(device.c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", device.c_str()), 0);
  EXPECT_EQ(Ask(*client, "RETR 2"), "-ERR message 2 cannot be read now");
  EXPECT_EQ(Ask(*client, "TOP 2 0"), "-ERR message 2 cannot be read now");
  EXPECT_EQ(Ask(*client, "RETR 1"), "+OK " + std::to_string(Size(1)) + " octets");
  EXPECT_EQ(Lines(*client), WireLines(Message(1)));
  EXPECT_EQ(Ask(*other, "TOP 3 5"), "-ERR file does not exists for message 3");
  EXPECT_EQ(Ask(*other, "RETR 3"), "-ERR file does not exists for message 3");
  EXPECT_EQ(Ask(*other, "NOOP"), "+OK");
  // With the extensions on, the refusal says the fault is the server's, for now.
  FServer->SetExtensions(true);
  EXPECT_EQ(Ask(*client, "RETR 2"), "-ERR [SYS/TEMP] message 2 cannot be read now");
  EXPECT_EQ(Ask(*client, "NOOP"), "+OK");
  FServer->SetActive(false);  // returns: no thread hangs on the FIFO
  EXPECT_FALSE(FServer->Active());
}

// A message file that opens but fails to read once "+OK" is out: the
// transfer breaks off without its "." and the connection closes, so a client
// never records a cut message as fetched. The file is the server process's
// own memory (/proc/PID/mem), bound over the message in a mount namespace of
// this thread: a regular file whose first read fails with EIO.
TEST_F(Pop3DialogueTest, ReadErrorAfterTheStatusLineClosesWithoutTheEnd) {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    GTEST_SKIP() << "no mount namespace here: " << std::strerror(errno);
  }
  ASSERT_NE(Start(), 0);
  {
    // The index lists the message before it turns unreadable.
    auto first = Login();
    EXPECT_EQ(Ask(*first, "QUIT"), "+OK");
  }
  FServer->SetActive(false);
  const std::string path = Inbox("anna") + "2.eml";
  const std::string memory = "/proc/" + std::to_string(::getpid()) + "/mem";
  ASSERT_EQ(::mount(memory.c_str(), path.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  ASSERT_NE(Start(), 0);
  for (const char* command : {"RETR 2", "TOP 2 1"}) {
    SCOPED_TRACE(command);
    auto client = Login();
    ASSERT_TRUE(client->SendLine(command));
    const std::optional<std::string> received = client->ReadUntilClosed();
    ASSERT_TRUE(received.has_value()) << client->Pending();
    EXPECT_EQ(received->rfind("+OK", 0), 0u) << *received;
    EXPECT_EQ(received->find("\r\n.\r\n"), std::string::npos) << *received;
    EXPECT_FALSE(received->ends_with(".\r\n")) << *received;
  }
  EXPECT_EQ(::umount(path.c_str()), 0);
}

// An index.db that is a link (here to the user database, which a QUIT would
// otherwise replace with an index) is neither read nor written: the login
// fails, as for an unreadable index, and every account stays. A *.eml link
// to a file outside the mailbox is no message.
TEST_F(Pop3DialogueTest, LinksInTheMailboxAreNeverFollowed) {
  const std::string accounts = ReadFile(FMailroot + "corvaneMail.db");
  const std::string secret = FRoot / "secret";
  WriteFile(secret, "From: root\r\n\r\nsecret\r\n");
  ASSERT_EQ(::symlink(secret.c_str(), (Inbox("anna") + "4.eml").c_str()), 0);
  {
    auto client = Login();
    EXPECT_EQ(Ask(*client, "STAT"), "+OK 3 " + std::to_string(Size(1) + Size(2) + Size(3)));
    EXPECT_EQ(Ask(*client, "RETR 4"), "-ERR no such message 4");
    EXPECT_EQ(Ask(*client, "QUIT"), "+OK");
  }
  ASSERT_EQ(::unlink((Inbox("anna") + "index.db").c_str()), 0);
  ASSERT_EQ(::symlink("../../corvaneMail.db", (Inbox("anna") + "index.db").c_str()), 0);
  for (int session = 0; session < 2; ++session) {
    SCOPED_TRACE(session);
    auto client = Connect();
    EXPECT_EQ(Ask(*client, "USER anna"), "+OK \"anna\" is a valid mailbox");
    EXPECT_EQ(Ask(*client, "PASS secret"), "-ERR unable to read mailbox");
    EXPECT_EQ(Ask(*client, "STAT"), "-ERR STAT wrong state");
    EXPECT_EQ(Ask(*client, "QUIT"), "+OK");
    EXPECT_TRUE(client->WaitClosed());
    EXPECT_EQ(ReadFile(FMailroot + "corvaneMail.db"), accounts);
  }
  EXPECT_EQ(ReadFile(secret), "From: root\r\n\r\nsecret\r\n");
}

// ---- traffic log ----

std::vector<std::string> LoggedTexts(const std::string& FileName) {
  std::vector<std::string> texts;
  for (const std::string& line : SplitTextLines(ReadFile(FileName))) {
    const std::size_t thread = line.find("] [");
    const std::size_t text = thread == std::string::npos ? std::string::npos : line.find("] ", thread + 3);
    texts.push_back(text == std::string::npos ? "<malformed> " + line : line.substr(text + 2));
  }
  return texts;
}

TEST_F(Pop3DialogueTest, LogHoldsEveryLineButNoPassword) {
  FServer->SetActive(false);
  const std::string logFile = FRoot / "pop3.log";
  FServer->Log().Active = true;
  FServer->Log().FileName = logFile;
  WriteAccounts({{"bert", "Pa55 extra"}});  // a password with a blank in it
  AddMessage("bert", "1.eml", "Subject: s\r\n\r\n.dot\r\n");  // 20 octets
  ASSERT_NE(Start(), 0);
  auto client = Connect();
  EXPECT_EQ(Ask(*client, "USER bert"), "+OK \"bert\" is a valid mailbox");
  EXPECT_EQ(Ask(*client, "pass Pa55 extra"), "+OK \"bert\" mailbox has 1 messages (20 octets)");
  EXPECT_EQ(Ask(*client, "  PASS hunter2"), "-ERR POP3 command is nil");
  EXPECT_EQ(Ask(*client, "RETR 1"), "+OK 20 octets");
  EXPECT_EQ(Lines(*client), (std::vector<std::string>{"Subject: s", "", "..dot"}));
  EXPECT_EQ(Ask(*client, "QUIT"), "+OK");
  EXPECT_TRUE(client->WaitClosed());
  FServer->SetActive(false);
  EXPECT_EQ(LoggedTexts(logFile),
            (std::vector<std::string>{"+OK corvaneMail POP3 server ready ;)", "USER bert",
                                      "+OK \"bert\" is a valid mailbox", "pass",
                                      "+OK \"bert\" mailbox has 1 messages (20 octets)", "PASS",
                                      "-ERR POP3 command is nil", "RETR 1", "+OK 20 octets", "Subject: s", "",
                                      "..dot", ".", "QUIT", "+OK"}));
  const std::string all = ReadFile(logFile);
  EXPECT_EQ(all.find("Pa55"), std::string::npos);
  EXPECT_EQ(all.find("extra"), std::string::npos);
  EXPECT_EQ(all.find("hunter2"), std::string::npos);
}

// Replies reach the log in batches, but never after the client has them: at
// each reply the client reads, the log already ends with that reply, also for
// commands sent in one piece and for a message whose lines overflow the batch.
TEST_F(Pop3DialogueTest, LogHasEachReplyBeforeTheClientDoes) {
  FServer->SetActive(false);
  const std::string logFile = FRoot / "pop3.log";
  FServer->Log().Active = true;
  FServer->Log().FileName = logFile;
  std::string big;
  std::vector<std::string> bigLines;
  for (int n = 0; n < 5000; ++n) {
    bigLines.push_back("line " + std::to_string(n));
    big += bigLines.back() + "\r\n";
  }
  const std::string small = "Subject: one\r\n\r\nfirst\r\nsecond\r\n";
  const std::string smallSize = std::to_string(small.size());
  const std::string total = std::to_string(small.size() + big.size());
  AddMessage("bert", "1.eml", small);
  AddMessage("bert", "2.eml", big);
  ASSERT_NE(Start(), 0);
  const auto logEndsWith = [&](const std::vector<std::string>& Tail) {
    const std::vector<std::string> texts = LoggedTexts(logFile);
    return texts.size() >= Tail.size() && std::equal(Tail.rbegin(), Tail.rend(), texts.rbegin());
  };
  auto client = Login("bert", "Pa55");
  EXPECT_TRUE(logEndsWith({"PASS", "+OK \"bert\" mailbox has 2 messages (" + total + " octets)"}));
  EXPECT_EQ(Ask(*client, "NOOP"), "+OK");
  EXPECT_TRUE(logEndsWith({"NOOP", "+OK"}));
  EXPECT_EQ(Ask(*client, "RETR 1"), "+OK " + smallSize + " octets");
  EXPECT_EQ(Lines(*client), (std::vector<std::string>{"Subject: one", "", "first", "second"}));
  EXPECT_TRUE(logEndsWith({"RETR 1", "+OK " + smallSize + " octets", "Subject: one", "", "first", "second", "."}));
  // Three commands in one send: three replies, each logged after its command.
  ASSERT_TRUE(client->Send("STAT\r\nLIST 1\r\nXYZ\r\n"));
  EXPECT_EQ(client->ReadLine().value_or("<none>"), "+OK 2 " + total);
  EXPECT_EQ(client->ReadLine().value_or("<none>"), "+OK 1 " + smallSize);
  EXPECT_EQ(client->ReadLine().value_or("<none>"), "-ERR command unknown");
  EXPECT_TRUE(logEndsWith({"STAT", "+OK 2 " + total, "LIST 1", "+OK 1 " + smallSize, "XYZ",
                           "-ERR command unknown"}));
  EXPECT_EQ(Ask(*client, "RETR 2"), "+OK " + std::to_string(big.size()) + " octets");
  EXPECT_EQ(Lines(*client), bigLines);
  bigLines.insert(bigLines.begin(), {"RETR 2", "+OK " + std::to_string(big.size()) + " octets"});
  bigLines.push_back(".");
  EXPECT_TRUE(logEndsWith(bigLines));
  EXPECT_EQ(Ask(*client, "QUIT"), "+OK");
  EXPECT_TRUE(client->WaitClosed());
  EXPECT_TRUE(logEndsWith({"QUIT", "+OK"}));
}

// ---- one script, cut every way ----

TEST_F(Pop3DialogueTest, ScriptInChunksOfEverySizeGivesTheSameReplies) {
  AddMessage("anna", "4.eml", "Subject: lf only\n\n.\nbody\n");
  const std::string script =
      "USER anna\r\nPASS secret\r\nSTAT\r\nLIST\r\nUIDL\r\nRETR 1\r\nTOP 4 1\r\nRETR 4\r\nDELE 3\r\nLIST 3\r\n"
      "UIDL 3\r\n\r\n PASS x\r\nxyz\r\nCAPA\r\nRSET\r\nNOOP\r\nQUIT\r\n";
  std::string expected;
  for (std::size_t size = 1; size <= 512; ++size) {
    SCOPED_TRACE("chunk size " + std::to_string(size));
    TLoopbackClient client(FPort);
    ASSERT_TRUE(client.IsOpen());
    for (std::size_t at = 0; at < script.size(); at += size) ASSERT_TRUE(client.Send(script.substr(at, size)));
    const std::string replies = client.ReadUntilClosed().value_or("<timed out>");
    if (size == 1) {
      expected = replies;
      EXPECT_EQ(replies.rfind("+OK corvaneMail POP3 server ready ;)\r\n+OK \"anna\" is a valid mailbox\r\n", 0), 0u);
      EXPECT_NE(replies.find("+OK\r\nSubject: lf only\r\n\r\n..\r\n.\r\n+OK 25 octets\r\n"
                             "Subject: lf only\r\n\r\n..\r\nbody\r\n.\r\n"),
                std::string::npos)
          << replies;
      EXPECT_NE(replies.find("-ERR message 3 already deleted\r\n-ERR message 3 already deleted\r\n"
                             "-ERR POP3 command is nil\r\n-ERR POP3 command is nil\r\n-ERR command unknown\r\n"),
                std::string::npos);
      EXPECT_TRUE(replies.ends_with(" octets)\r\n+OK\r\n+OK\r\n")) << replies;
    } else {
      ASSERT_EQ(replies, expected);
    }
  }
}

}  // namespace
}  // namespace corv::test
