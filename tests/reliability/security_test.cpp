// Security checks on the whole system: no password reaches any log, and a user
// name that could name a path never touches the file system.
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/crvmUtils.h"
#include "platform/crvmDirectory.h"
#include "pop3/Pop3Fixture.h"
#include "service/ServiceProcess.h"
#include "support/TempDir.h"

namespace corv::test {
namespace {

// ---- passwords and logs ----

struct TLoginAttempt {
  std::string User;
  std::string PassLine;  // sent as it stands
  std::string Password;  // the secret inside PassLine, which no log may hold
};

class PasswordLogTest : public ::testing::Test {
 protected:
  // Runs the program with the traffic log on and Ini's extra text, sends every
  // attempt on a connection of its own, stops the program, and returns every
  // log it wrote, stdout and stderr included.
  std::string RunAndCollectLogs(const std::string& ExtraIni, const std::vector<TLoginAttempt>& Attempts) {
    WriteFile(FDir / "mail/corvaneMail.db",
              "[anna]\r\nPASSWORD=Anna-Pw-9f2c\r\n[bert]\r\nPASSWORD=Bert-Pw-never-sent\r\n");
    MakeDirs(FDir / "mail/anna/Inbox");
    WriteFile(FDir / "mail/anna/Inbox/1.eml", "Subject: hello\r\n\r\nbody\r\n");
    MakeDirs(FDir / "lock");
    WriteFile(FDir / "corvMail.ini", "[GENERAL]\r\nMAILROOT=" + FDir / "mail/" +
                                         "\r\n[POP3]\r\nBINDINGS=127.0.0.1=110\r\nFORCE LOG=1\r\nLOG FILENAME=" +
                                         FDir / "pop3.log" + "\r\n" + ExtraIni);
    TProcessOptions options;
    options.Arguments = {"--config", FDir / "corvMail.ini", "--event-log", FDir / "events.log"};
    options.Environment = {"CORVANE_LOCK_DIR=" + FDir / "lock/"};
    options.OwnNetwork = true;
    TServiceProcess server(options);
    EXPECT_TRUE(WaitUntil([&] {
      const int s = server.Connect("127.0.0.1", 110);
      if (s >= 0) ::close(s);
      return s >= 0;
    }));
    for (const TLoginAttempt& a : Attempts) {
      TLineClient client(server.Connect("127.0.0.1", 110));
      EXPECT_TRUE(client.ReadLine().has_value());
      client.Command("USER " + a.User);
      client.Command(a.PassLine);
      client.Command("STAT");
      client.Command("QUIT");
    }
    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(), std::optional<int>(0));
    return ReadFile(FDir / "pop3.log") + ReadFile(FDir / "events.log") + server.Stdout() + server.Stderr();
  }

  TempDir FDir;
};

const std::vector<TLoginAttempt> kAttempts = {
    {"anna", "PASS Anna-Pw-9f2c", "Anna-Pw-9f2c"},
    {"anna", "PASS Wrong-Pw-51ab", "Wrong-Pw-51ab"},
    {"anna", "pass Lower-Pw-1e0d", "Lower-Pw-1e0d"},
    {"anna", "   PASS Leading-Pw-77aa", "Leading-Pw-77aa"},
    {"anna", "PASS\tTab-Pw-3c3c", "Tab-Pw-3c3c"},
    {"anna", "PASS  Double-Pw-4d4d", "Double-Pw-4d4d"},
    {"anna", "PaSs Mixed-Pw-5e5e Extra-Pw-6f6f", "Extra-Pw-6f6f"},
    {"nobody-here", "PASS Unknown-User-Pw-8a8a", "Unknown-User-Pw-8a8a"},
};

TEST_F(PasswordLogTest, NoPasswordInAnyLogOfTheFileStore) {
  const std::string logs =
      RunAndCollectLogs("[LDAP]\r\nHOST=127.0.0.1\r\nPORT=1\r\nPASSWORD=Ldap-Bind-Pw-2b2b\r\n", kAttempts);
  // The traffic log was on and saw the dialogues.
  EXPECT_NE(logs.find("] PASS\r\n"), std::string::npos) << logs;
  EXPECT_NE(logs.find("] pass\r\n"), std::string::npos) << logs;
  EXPECT_NE(logs.find("mailbox has 1 messages"), std::string::npos) << logs;
  for (const TLoginAttempt& a : kAttempts) {
    EXPECT_EQ(logs.find(a.Password), std::string::npos) << a.PassLine << " leaked:\n" << logs;
  }
  EXPECT_EQ(logs.find("Pw-"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("Mixed-Pw"), std::string::npos);
}

// With the directory as the store, the bind password from corvMail.ini is
// used (and fails here): no log may carry it either.
TEST_F(PasswordLogTest, NoPasswordInAnyLogOfTheDirectoryStore) {
  const std::string logs = RunAndCollectLogs(
      "[LDAP]\r\nHOST=127.0.0.1\r\nPORT=1\r\nUSER DN=cn=admin,dc=example,dc=org\r\nPASSWORD=Ldap-Bind-Pw-2b2b\r\n"
      "BASE DN=dc=example,dc=org\r\n[GENERAL]\r\nSTORE USERS IN=1\r\n",
      kAttempts);
  EXPECT_NE(logs.find("] PASS\r\n"), std::string::npos) << logs;
  for (const TLoginAttempt& a : kAttempts) {
    EXPECT_EQ(logs.find(a.Password), std::string::npos) << a.PassLine << " leaked:\n" << logs;
  }
  EXPECT_EQ(logs.find("Pw-"), std::string::npos) << logs;
}

// ---- user names that could name a path ----

// Watches folders for any access at all (open, listing, reading, creating,
// changing attributes) through inotify.
class TAccessWatch {
 public:
  explicit TAccessWatch(const std::vector<std::string>& Folders) {
    FHandle = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(FHandle, 0) << std::strerror(errno);
    for (const std::string& f : Folders) {
      EXPECT_GE(::inotify_add_watch(FHandle, f.c_str(), IN_ALL_EVENTS), 0) << f << ": " << std::strerror(errno);
    }
  }
  ~TAccessWatch() { ::close(FHandle); }
  TAccessWatch(const TAccessWatch&) = delete;
  TAccessWatch& operator=(const TAccessWatch&) = delete;

  // The number of events since the last call.
  int Events() {
    int count = 0;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(FHandle, buffer, sizeof buffer);
      if (n <= 0) return count;
      for (char* p = buffer; p < buffer + n; p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len) {
        ++count;
      }
    }
  }

 private:
  int FHandle = -1;
};

class PathLikeUserNameTest : public Pop3Fixture {};

TEST_F(PathLikeUserNameTest, NeverTouchesTheFileSystem) {
  // Every name below has an account with password "x"; were it used in a path,
  // these folders, beside and above the mail root, are what it would reach.
  WriteAccounts({{"anna", "secret"}, {"..", "x"}, {".", "x"}, {"../outside", "x"}, {"a/..", "x"}, {"/", "x"},
                 {"a", "x"}});
  const std::vector<std::string> sentinels = {FRoot / "Inbox/", FMailroot + "Inbox/", FRoot / "outside/Inbox/",
                                              FMailroot + "a/Inbox/"};
  for (const std::string& folder : sentinels) WriteFile(folder + "1.eml", "Subject: sentinel\r\n\r\nkeep\r\n");
  Start();
  // The account list is read at activation; a look-up reads it again only
  // when it changed.
  ASSERT_EQ(Ask(*Login("anna"), "QUIT"), "+OK");

  std::vector<std::string> watched = sentinels;
  watched.push_back(FRoot.Path());
  watched.push_back(FMailroot);
  watched.push_back(FMailroot + "a/");
  watched.push_back(FRoot / "outside/");
  TAccessWatch watch(watched);
  struct Case {
    const char* name;
    std::string user;
  } cases[] = {
      {"parent", ".."},
      {"self", "."},
      {"parent then folder", "../outside"},
      {"folder then parent", "a/.."},
      {"root", "/"},
      {"NUL cuts the name to a real account", std::string("a\0/../..", 8)},
      {"NUL alone after the name", std::string("a\0", 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Connect();
    EXPECT_EQ(Ask(*client, "USER " + c.user), "+OK \"" + c.user + "\" is a valid mailbox");
    EXPECT_EQ(Ask(*client, "PASS x"), "-ERR invalid User/Password");
    EXPECT_EQ(Ask(*client, "STAT"), "-ERR STAT wrong state");
    EXPECT_EQ(Ask(*client, "QUIT"), "+OK");
    EXPECT_TRUE(client->WaitClosed());
    EXPECT_EQ(watch.Events(), 0) << "a folder outside any mailbox was touched";
  }
  for (const std::string& folder : sentinels) {
    EXPECT_FALSE(FileExists(folder + "index.db")) << folder;
    EXPECT_EQ(ReadFile(folder + "1.eml"), "Subject: sentinel\r\n\r\nkeep\r\n");
  }
  // The watch does see a real login: the check above can fail.
  ASSERT_EQ(Ask(*Login("a", "x"), "QUIT"), "+OK");
  EXPECT_GT(watch.Events(), 0);
}

}  // namespace
}  // namespace corv::test
