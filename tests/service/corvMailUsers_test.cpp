// The accounts command corvMailUsers run as a process on a real
// corvaneMail.db, alone and while the POP3 server logs users in.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "auth/crvmPasswordSchemes.h"
#include "service/ServiceProcess.h"
#include "support/TempDir.h"

namespace corv::test {
namespace {

std::string UsersBinary() {
  const char* dir = std::getenv("CORV_TEST_BINARY_DIR");
  return std::string(dir != nullptr && *dir != '\0' ? dir : CORV_BINARY_DIR) + "/corvMailUsers";
}

// The value of Key in the section Section of an ini text, or "<none>".
std::string IniValue(const std::string& Text, const std::string& Section, const std::string& Key) {
  const std::size_t at = Text.find("[" + Section + "]");
  if (at == std::string::npos) return "<none>";
  const std::size_t end = Text.find("\n[", at);
  const std::string body = Text.substr(at, end == std::string::npos ? std::string::npos : end - at);
  const std::size_t k = body.find("\n" + Key + "=");
  if (k == std::string::npos) return "<none>";
  const std::size_t v = k + Key.size() + 2;
  return body.substr(v, body.find_first_of("\r\n", v) - v);
}

class UsersCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteConfig("");
    MakeDirs(Dir / "mail");
    MakeDirs(Dir / "lock");
  }

  void WriteConfig(const std::string& General, const std::string& More = "") {
    WriteFile(Dir / "corvMail.ini", "[GENERAL]\r\nMAILROOT=" + Dir / "mail/" + "\r\n" + General + More);
  }
  std::string Database() const { return Dir / "mail/corvaneMail.db"; }

  // Runs corvMailUsers --config <ours> Arguments with Input on standard input.
  TRunResult Run(const std::vector<std::string>& Arguments, const std::string& Input = "") const {
    TProcessOptions options;
    options.Program = UsersBinary();
    options.Arguments = {"--config", Dir / "corvMail.ini"};
    options.Arguments.insert(options.Arguments.end(), Arguments.begin(), Arguments.end());
    options.Environment = {"CORVANE_LOCK_DIR=" + Dir / "lock/"};
    options.NoTerminal = true;
    const std::string input = Dir / ("stdin-" + std::to_string(++FRuns));
    WriteFile(input, Input);
    options.StdinFile = input;
    return RunToEnd(options);
  }

  TempDir Dir;
  mutable std::atomic<int> FRuns{0};
};

TEST_F(UsersCommandTest, VerbsOnARealFileWithClearPasswords) {
  TRunResult r = Run({"add", "alice", "--email", "alice@example.org,a@example.net", "--full-name",
                      "Alice B. Smith", "--password-stdin"},
                     "first pw\n");
  ASSERT_EQ(r.Status, 0) << r.Err;
  // Said once, and what it says: clear text, because of the setting.
  EXPECT_NE(r.Err.find("PASSWORD SCHEMES is 0"), std::string::npos) << r.Err;
  EXPECT_EQ(r.Err.find("first pw"), std::string::npos);
  const std::string db = ReadFile(Database());
  EXPECT_EQ(IniValue(db, "alice", "PASSWORD"), "first pw");
  EXPECT_EQ(IniValue(db, "alice", "FIRST NAME"), "Alice B.");
  EXPECT_EQ(IniValue(db, "alice", "LAST NAME"), "Smith");

  ASSERT_EQ(Run({"add", "bob", "--password-stdin"}, "bob pw\r\n").Status, 0);
  r = Run({"list"});
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(r.Out, "alice\talice@example.org,a@example.net\nbob\t\n");
  r = Run({"show", "ALICE"});
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out,
            "User name: alice\nPassword: clear text\nFirst name: Alice B.\nLast name: Smith\n"
            "Emails: alice@example.org,a@example.net\n");

  ASSERT_EQ(Run({"passwd", "alice", "--password-stdin"}, "second pw\n").Status, 0);
  EXPECT_EQ(IniValue(ReadFile(Database()), "alice", "PASSWORD"), "second pw");
  EXPECT_EQ(IniValue(ReadFile(Database()), "alice", "LAST NAME"), "Smith");  // the rest stays
  EXPECT_EQ(IniValue(ReadFile(Database()), "bob", "PASSWORD"), "bob pw");

  // Refusals leave the file byte for byte as it was.
  const std::string before = ReadFile(Database());
  const struct {
    std::vector<std::string> Args;
    std::string Input;
    std::string Error;
  } refused[] = {
      {{"add", "Alice", "--password-stdin"}, "x\n", "The account Alice exists"},
      {{"passwd", "carol", "--password-stdin"}, "x\n", "There is no account carol"},
      {{"delete", "carol"}, "", "There is no account carol"},
      {{"show", "carol"}, "", "There is no account carol"},
      {{"passwd", "alice", "--password-stdin"}, "", "cannot read the password from standard input"},
      {{"passwd", "alice", "--password-stdin"}, "\n", "the password is empty"},
      {{"passwd", "alice"}, "", "no terminal"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.Error);
    r = Run(c.Args, c.Input);
    EXPECT_EQ(r.Status, 1);
    EXPECT_NE(r.Err.find(c.Error), std::string::npos) << r.Err;
    EXPECT_EQ(ReadFile(Database()), before);
  }

  ASSERT_EQ(Run({"delete", "alice"}).Status, 0);
  EXPECT_EQ(Run({"list"}).Out, "bob\t\n");
}

TEST_F(UsersCommandTest, PasswordSchemesStoreAYescryptHash) {
  WriteConfig("PASSWORD SCHEMES=1\r\n");
  const TRunResult r = Run({"add", "alice", "--password-stdin"}, "s3cret pw\n");
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Err, "");
  const std::string stored = IniValue(ReadFile(Database()), "alice", "PASSWORD");
  EXPECT_TRUE(stored.starts_with("{CRYPT}$y$")) << stored;
  EXPECT_EQ(CheckPassword(stored, "s3cret pw"), TcorvPasswordMatch::Match);
  EXPECT_EQ(Run({"show", "alice"}).Out, "User name: alice\nPassword: {CRYPT} hash\n");
  EXPECT_EQ(Run({"list"}).Out, "alice\t\n");
}

TEST_F(UsersCommandTest, WrongCommandLinesAndTheLdapStoreExitWithTwo) {
  const struct {
    const char* Name;
    std::vector<std::string> Args;
    std::string Error;
  } cases[] = {
      {"nothing", {}, "no command given"},
      {"unknown verb", {"rename", "a"}, "unknown command rename"},
      {"missing name", {"add"}, "add takes one account name"},
      {"two names", {"delete", "a", "b"}, "delete takes one account name"},
      {"name for list", {"list", "a"}, "list takes no name"},
      {"password on the command line", {"add", "a", "--password", "pw"}, "never taken from the command line"},
      {"unknown option", {"list", "--all"}, "unknown option --all"},
      {"email without add", {"passwd", "a", "--email", "x@y"}, "--email and --full-name go with add"},
      {"a slash in the name", {"add", "../a", "--password-stdin"}, "cannot be an account name"},
      {"a blank in the name", {"show", "a b"}, "cannot be an account name"},
      {"quota without a size", {"quota", "a"}, "quota takes an account name and a size"},
      {"quota that is no size", {"quota", "a", "1.5G"}, "\"1.5G\" is no size"},
      {"count that is no number", {"quota", "a", "1G", "--messages", "-1"}, "\"-1\" is no number of messages"},
      {"messages without quota", {"show", "a", "--messages", "3"}, "--messages goes with quota"},
      {"expire with two names", {"expire", "a", "b"}, "expire takes at most one account name"},
      {"expire without EXPIRE DAYS", {"expire"}, "[POP3] EXPIRE DAYS is not set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const TRunResult r = Run(c.Args, "pw\n");
    EXPECT_EQ(r.Status, 2);
    EXPECT_NE(r.Err.find(c.Error), std::string::npos) << r.Err;
  }
  WriteConfig("STORE USERS IN=1\r\n", "[LDAP]\r\nHOST=127.0.0.1\r\n");
  const TRunResult r = Run({"add", "alice", "--password-stdin"}, "pw\n");
  EXPECT_EQ(r.Status, 2);
  EXPECT_NE(r.Err.find("accounts live in the LDAP directory"), std::string::npos) << r.Err;
  EXPECT_EQ(ReadFile(Database()), "");
}

// quota changes the account's QUOTA lines and nothing else; the other verbs
// keep them and every key they do not know; show adds the quota and the
// usage wherever a quota applies, and nothing otherwise.
TEST_F(UsersCommandTest, QuotaVerbAndShowKeepEveryOtherLine) {
  const std::string alice = "; the first account\r\n[alice]\r\nPASSWORD=pw\r\nX-SITE=kept as it is \r\n";
  const std::string bob = "[bob]\r\nPASSWORD=pw2\r\n";
  WriteFile(Database(), alice + bob);
  EXPECT_EQ(Run({"show", "alice"}).Out, "User name: alice\nPassword: clear text\n");
  EXPECT_FALSE(std::filesystem::exists(Dir / "mail/alice"));

  TRunResult r = Run({"quota", "alice", "500M", "--messages", "1k"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(ReadFile(Database()), alice + "QUOTA=500M\r\nQUOTA MESSAGES=1k\r\n" + bob);
  WriteFile(Dir / "mail/alice/Inbox/1.eml", std::string(300, 'a'));
  WriteFile(Dir / "mail/alice/Inbox/2.eml", std::string(45, 'b'));
  r = Run({"show", "alice"});
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out,
            "User name: alice\nPassword: clear text\nQuota: 524288000 bytes (the account's own)\n"
            "Quota messages: 1024 (the account's own)\nUsage: 345 bytes in 2 messages\n");
  // show reads the mailbox and writes nothing into it.
  EXPECT_EQ(FolderEntries(Dir / "mail/alice/Inbox/"), (std::vector<std::string>{"1.eml", "2.eml"}));

  // The account writers keep the quota lines and the unknown key.
  ASSERT_EQ(Run({"passwd", "alice", "--password-stdin"}, "new pw\n").Status, 0);
  ASSERT_EQ(Run({"add", "carol", "--password-stdin"}, "c pw\n").Status, 0);
  ASSERT_EQ(Run({"delete", "bob"}).Status, 0);
  const std::string db = ReadFile(Database());
  EXPECT_TRUE(db.starts_with("; the first account\r\n[alice]\r\nPASSWORD=new pw\r\nX-SITE=kept as it is \r\n"
                             "QUOTA=500M\r\nQUOTA MESSAGES=1k\r\n"))
      << db;
  EXPECT_EQ(db.find("[bob]"), std::string::npos);

  // "default" hands a limit back to corvMail.ini, 0 lifts it.
  WriteConfig("DEFAULT QUOTA=1M\r\nDEFAULT QUOTA MESSAGES=50\r\n");
  ASSERT_EQ(Run({"quota", "alice", "default", "--messages", "0"}).Status, 0);
  EXPECT_EQ(IniValue(ReadFile(Database()), "alice", "QUOTA"), "");
  EXPECT_EQ(IniValue(ReadFile(Database()), "alice", "QUOTA MESSAGES"), "0");
  r = Run({"show", "alice"});
  EXPECT_TRUE(r.Out.ends_with("Quota: 1048576 bytes (default)\nQuota messages: none (the account's own)\n"
                              "Usage: 345 bytes in 2 messages\n"))
      << r.Out;
  // Under a default quota every account shows it.
  EXPECT_TRUE(Run({"show", "carol"}).Out.ends_with(
      "Quota: 1048576 bytes (default)\nQuota messages: 50 (default)\nUsage: 0 bytes in 0 messages\n"));

  const std::string before = ReadFile(Database());
  r = Run({"quota", "bob", "1G"});
  EXPECT_EQ(r.Status, 1);
  EXPECT_NE(r.Err.find("There is no account bob"), std::string::npos) << r.Err;
  EXPECT_EQ(ReadFile(Database()), before);
}

// (PASS takes one word: these passwords have no blanks.)
// The server logs bob in again and again while the command rewrites the
// file around him: every login sees a whole file, and alice's last password
// counts at once.
TEST_F(UsersCommandTest, ConcurrentPop3LoginsWhileItWrites) {
  WriteConfig("", "[POP3]\r\nBINDINGS=127.0.0.1=110\r\n");
  ASSERT_EQ(Run({"add", "bob", "--password-stdin"}, "bob-pw\n").Status, 0);
  ASSERT_EQ(Run({"add", "alice", "--password-stdin"}, "pw0\n").Status, 0);
  TProcessOptions options;
  options.Arguments = {"--config", Dir / "corvMail.ini", "--event-log", Dir / "events.log"};
  options.Environment = {"CORVANE_LOCK_DIR=" + Dir / "lock/"};
  options.OwnNetwork = true;
  TServiceProcess server(options);
  ASSERT_TRUE(WaitUntil([&] { return EventEntries(Dir / "events.log").size() >= 2; }));

  auto login = [&server](const std::string& User, const std::string& Password) {
    TLineClient client(server.Connect("127.0.0.1", 110));
    if (!client.Valid()) return std::string("connection refused");
    (void)client.ReadLine();
    (void)client.Command("USER " + User);
    const std::string reply = client.Command("PASS " + Password);
    (void)client.Command("QUIT");
    return reply;
  };
  std::atomic<bool> writing{true};
  std::atomic<int> bobLogins{0};
  std::vector<std::string> failures;
  std::thread logins([&] {
    while (writing.load()) {
      const std::string reply = login("bob", "bob-pw");
      if (!reply.starts_with("+OK")) failures.push_back(reply);
      ++bobLogins;
    }
  });
  std::string lastPassword;
  for (int i = 1; i <= 12; ++i) {
    const std::string n = std::to_string(i);
    lastPassword = "pw" + n;
    EXPECT_EQ(Run({"passwd", "alice", "--password-stdin"}, lastPassword + "\n").Status, 0);
    EXPECT_EQ(Run({"add", "user" + n, "--email", "u" + n + "@example.org", "--password-stdin"}, "x\n").Status, 0);
    if (i % 2 == 0) {
      EXPECT_EQ(Run({"delete", "user" + std::to_string(i - 1)}).Status, 0);
    }
  }
  writing = false;
  logins.join();
  EXPECT_GT(bobLogins.load(), 0);
  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_EQ(login("alice", lastPassword).substr(0, 3), "+OK");
  EXPECT_EQ(login("alice", "pw0"), "-ERR invalid User/Password");
  EXPECT_EQ(Run({"list"}).Out,
            "bob\t\nalice\t\nuser2\tu2@example.org\nuser4\tu4@example.org\nuser6\tu6@example.org\n"
            "user8\tu8@example.org\nuser10\tu10@example.org\nuser12\tu12@example.org\n");
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait().value_or(-1), 0);
}

// A lock file the service's user made (the server locked first after a
// boot, on a setup without the tmpfiles.d line) is taken by root's command
// too; one of any other user is not. The service's user is RUN AS USER, or
// corvmail when that is empty.
TEST_F(UsersCommandTest, RootTakesALockFileOfTheServicesUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string lock = Dir / "lock/CORVANE_MAIL_SERVER_USERS_DB";
  const struct {
    const char* name;
    std::string general;
    uid_t owner;
    bool taken;
  } cases[] = {
      {"owned by RUN AS USER", "RUN AS USER=nobody\r\n", 65534, true},
      {"owned by another user", "RUN AS USER=daemon\r\n", 65534, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteConfig(c.general);
    WriteFile(lock, "");
    ASSERT_EQ(::chown(lock.c_str(), c.owner, c.owner), 0);
    const TRunResult r = Run({"add", "carol", "--password-stdin"}, "carol pw\n");
    EXPECT_EQ(r.Status, c.taken ? 0 : 1) << r.Err;
    if (!c.taken) {
      EXPECT_NE(r.Err.find("belongs to user " + std::to_string(c.owner)), std::string::npos) << r.Err;
    }
    (void)Run({"delete", "carol"});
    std::filesystem::remove(lock);
  }
}

// expire removes what was retrieved EXPIRE DAYS ago or more, in one mailbox
// or in every one of the mail root, as a QUIT would: the file and its entry,
// the other entries kept with their UIDs; a mailbox without mail is no error.
TEST_F(UsersCommandTest, ExpireRemovesRetrievedMessagesThatAreDue) {
  WriteConfig("", "[POP3]\r\nEXPIRE DAYS=7\r\n");
  // Retrieved 30000 days after 1899: long ago. 1073741856 = recent | retrieved.
  const std::string head = "VERSION=1.00\r\nLAST UID=2\r\nUID VALIDITY=7\r\n";
  const std::string old = "1,1.eml,4,,,,,,,0,40000,,1073741856,30000\r\n";
  const std::string kept = "2,2.eml,4,,,,,,,0,40000,,32\r\n";
  for (const std::string user : {"anna", "bert"}) {
    const std::string inbox = Dir / ("mail/" + user + "/Inbox/");
    MakeDirs(inbox);
    WriteFile(inbox + "1.eml", "a\r\n\r\n");
    WriteFile(inbox + "2.eml", "b\r\n\r\n");
    WriteFile(inbox + "index.db", head + old + kept);
  }
  MakeDirs(Dir / "mail/carl");  // no Inbox yet

  TRunResult r = Run({"expire", "anna"});
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out, "anna: 1 messages removed (4 bytes)\n");
  EXPECT_FALSE(std::filesystem::exists(Dir / "mail/anna/Inbox/1.eml"));
  EXPECT_EQ(ReadFile(Dir / "mail/anna/Inbox/index.db"), head + kept);
  EXPECT_TRUE(std::filesystem::exists(Dir / "mail/bert/Inbox/1.eml"));

  r = Run({"expire"});
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out, "bert: 1 messages removed (4 bytes)\n");
  EXPECT_EQ(ReadFile(Dir / "mail/bert/Inbox/index.db"), head + kept);
  EXPECT_TRUE(std::filesystem::exists(Dir / "mail/bert/Inbox/2.eml"));

  // Nothing due: nothing changes.
  r = Run({"expire"});
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out, "");
}

}  // namespace
}  // namespace corv::test
