// UIDs across sessions of two real server processes on one mail root: a file
// keeps its UID once index.db gives it one, no UID ever names two files, and
// LAST UID never goes back. The dialogues are driven step by step (each
// command waits for its reply), and where a step must fall between two
// actions of a server, the test holds the index's lock itself.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/D7StringList.h"
#include "common/crvmUtils.h"
#include "platform/crvmDirectory.h"
#include "platform/crvmFileLock.h"
#include "service/ServiceProcess.h"
#include "support/TempDir.h"

namespace corv::test {
namespace {

// "<Prefix><Number>.eml" (built by appending: GCC 12 warns falsely about a
// chain of + on a short literal).
std::string MessageName(int Number, const char* Prefix = "") {
  std::string name(Prefix);
  name += std::to_string(Number);
  name += ".eml";
  return name;
}

// Process Pid has a descriptor open on the file Path.
bool HoldsOpen(pid_t Pid, const std::string& Path) {
  std::error_code error;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(Pid) + "/fd", error)) {
    if (std::filesystem::read_symlink(fd.path(), error) == Path) return true;
  }
  return false;
}

struct TIndexView {
  std::uint32_t LastUid = 0;
  std::uint32_t UidValidity = 0;
  std::vector<std::pair<std::string, std::uint32_t>> Entries;  // (file name, UID) in file order
};

class UidStabilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FMailroot = FDir / "mail/";
    FInbox = FMailroot + "anna/Inbox/";
    MakeDirs(FInbox);
    MakeDirs(FDir / "lock");
    WriteFile(FMailroot + "corvaneMail.db", "[anna]\r\nPASSWORD=secret\r\n");
    WriteFile(FDir / "corvMail.ini",
              "[GENERAL]\r\nMAILROOT=" + FMailroot + "\r\n[POP3]\r\nBINDINGS=127.0.0.1=110\r\n");
  }

  // Two servers, each in a network namespace of its own, on the one mail root.
  void StartServers() {
    for (auto& server : FServers) {
      TProcessOptions options;
      options.Arguments = {"--config", FDir / "corvMail.ini", "--event-log", FDir / "events.log"};
      options.Environment = {"CORVANE_LOCK_DIR=" + FDir / "lock/"};
      options.OwnNetwork = true;
      server = std::make_unique<TServiceProcess>(options);
      const bool listening = WaitUntil([&] {
        const int s = server->Connect("127.0.0.1", 110);
        if (s >= 0) ::close(s);
        return s >= 0;
      });
      ASSERT_TRUE(listening) << "a server does not listen";
    }
  }

  void Deliver(const std::string& Name) {
    WriteFile(FInbox + Name, "From: a@example.org\r\nSubject: " + Name + "\r\n\r\nBody of " + Name + "\r\n");
  }

  // A logged-in dialogue with server Server (0 or 1).
  std::unique_ptr<TLineClient> Login(int Server) {
    auto client = std::make_unique<TLineClient>(FServers[Server]->Connect("127.0.0.1", 110));
    EXPECT_TRUE(client->ReadLine().has_value());
    EXPECT_EQ(client->Command("USER anna").rfind("+OK", 0), 0u);
    const std::string pass = client->Command("PASS secret");
    EXPECT_EQ(pass.rfind("+OK", 0), 0u) << pass;
    return client;
  }

  static void Quit(TLineClient& Client) {
    EXPECT_EQ(Client.Command("QUIT"), "+OK");
    EXPECT_TRUE(Client.WaitClosed());
  }

  TIndexView Index() const {
    TIndexView view;
    const std::vector<std::string> lines = SplitTextLines(ReadFile(FInbox + "index.db"));
    if (lines.size() < 3) return view;
    view.LastUid = StrToUIntDef(lines[1].substr(lines[1].find('=') + 1), 0);
    view.UidValidity = StrToUIntDef(lines[2].substr(lines[2].find('=') + 1), 0);
    for (std::size_t i = 3; i < lines.size(); ++i) {
      std::vector<std::string> fields;
      ItemsFromCommaText(lines[i], fields);
      view.Entries.emplace_back(fields.size() > 1 ? fields[1] : "<malformed " + lines[i] + ">",
                                fields.empty() ? 0 : StrToUIntDef(fields[0], 0));
    }
    return view;
  }

  // Every file of the index has the UID of its number ("7.eml" UID 7).
  void ExpectUidsAreFileNumbers(const std::string& When) const {
    SCOPED_TRACE(When);
    const TIndexView index = Index();
    ASSERT_FALSE(index.Entries.empty());
    for (const auto& [name, uid] : index.Entries) EXPECT_EQ(MessageName(static_cast<int>(uid)), name);
  }

  std::string LockPath() const { return FInbox + "index.db.lock"; }

  TempDir FDir;
  std::string FMailroot, FInbox;
  std::unique_ptr<TServiceProcess> FServers[2];
};

// A session that logged in before a message came and quits after another
// session indexed and deleted it: LAST UID stays, the next message gets a UID
// of its own.
TEST_F(UidStabilityTest, LastUidNeverGoesBackWhenAnOlderSessionQuitsLast) {
  struct Case {
    const char* name;
    std::vector<std::string> olderSessionCommands;  // before its QUIT
  };
  const Case cases[] = {
      {"older session changed nothing", {}},
      {"older session deleted a message", {"DELE 1"}},
      {"older session deleted and reset", {"DELE 2", "RSET"}},
  };
  StartServers();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(std::system(("rm -f " + FInbox + "*").c_str()), 0);
    int next = 0;
    for (int i = 0; i < 10; ++i) Deliver(MessageName(++next));
    auto first = Login(0);  // numbers the folder
    Quit(*first);
    ExpectUidsAreFileNumbers("first login");
    const std::uint32_t lastBefore = Index().LastUid;

    auto older = Login(0);
    Deliver(MessageName(++next));  // X
    auto newer = Login(1);                      // indexes X
    EXPECT_EQ(newer->Command("DELE 11"), "+OK message 11 deleted");
    Quit(*newer);
    EXPECT_EQ(Index().LastUid, lastBefore + 1);
    for (const std::string& command : c.olderSessionCommands) {
      EXPECT_EQ(older->Command(command).rfind("+OK", 0), 0u) << command;
    }
    Quit(*older);
    EXPECT_EQ(Index().LastUid, lastBefore + 1) << "LAST UID went back";

    Deliver(MessageName(++next));
    auto later = Login(1);
    Quit(*later);
    ExpectUidsAreFileNumbers("after the next message");
    EXPECT_EQ(Index().LastUid, lastBefore + 2);
  }
}

// The first indexing of a folder races other logins and a deletion: the
// numbering the first login gives out is the one every session keeps.
TEST_F(UidStabilityTest, FirstIndexingIsTheNumberingEverySessionKeeps) {
  struct Case {
    const char* name;
    bool sessionDeletes;  // message 1 goes by a session's DELE and QUIT, else by another program
  };
  const Case cases[] = {
      {"a session deletes message 1 and quits", true},
      {"another program removes 1.eml", false},
  };
  StartServers();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(std::system(("rm -f " + FInbox + "*").c_str()), 0);
    for (int i = 1; i <= 20; ++i) Deliver(MessageName(i));
    auto a = Login(0);
    auto b = Login(1);
    // Holding the index's lock stops a QUIT between its unlink and its
    // index write, and keeps index writers of every process waiting.
    TcorvFileLock lock(LockPath());
    ASSERT_TRUE(lock.Acquire(std::chrono::milliseconds(0))) << lock.LastError();
    if (c.sessionDeletes) {
      EXPECT_EQ(a->Command("DELE 1"), "+OK message 1 deleted");
      a->Send("QUIT");
      ASSERT_TRUE(WaitUntil([&] { return !FileExists(FInbox + "1.eml"); }));
    } else {
      ASSERT_EQ(::unlink((FInbox + "1.eml").c_str()), 0);
    }
    auto late = Login(1);  // logs in between the unlink and the index write
    lock.Release();
    if (c.sessionDeletes) {
      EXPECT_EQ(a->ReadLine().value_or("<closed>"), "+OK");
      EXPECT_TRUE(a->WaitClosed());
      ExpectUidsAreFileNumbers("after the deleting session's QUIT");
    }
    EXPECT_EQ(late->Command("DELE 1"), "+OK message 1 deleted");  // 2.eml
    Quit(*late);
    ExpectUidsAreFileNumbers("after the late session's QUIT");
    Quit(*b);
    ExpectUidsAreFileNumbers("after the second session's QUIT");
    if (!c.sessionDeletes) {
      Quit(*a);
      ExpectUidsAreFileNumbers("after the first session's QUIT");
    }
    EXPECT_EQ(Index().LastUid, 20u);
  }
}

// A login that finds the lock taken on a folder without an index waits for
// it, then takes the numbering that was written meanwhile.
TEST_F(UidStabilityTest, LoginThatFindsTheLockTakenLoadsWhatWasWritten) {
  StartServers();
  for (int i = 1; i <= 3; ++i) Deliver(MessageName(i));
  TcorvFileLock lock(LockPath());
  ASSERT_TRUE(lock.Acquire(std::chrono::milliseconds(0))) << lock.LastError();
  auto client = std::make_unique<TLineClient>(FServers[0]->Connect("127.0.0.1", 110));
  ASSERT_TRUE(client->ReadLine().has_value());
  EXPECT_EQ(client->Command("USER anna").rfind("+OK", 0), 0u);
  client->Send("PASS secret");
  // The login waits at the lock: the server holds the lock file open.
  ASSERT_TRUE(WaitUntil([&] { return HoldsOpen(FServers[0]->Pid(), LockPath()); }, std::chrono::seconds(10)))
      << "the login does not wait for the index's lock";
  // Another writer got there first, with a numbering of its own.
  const std::string written =
      "VERSION=1.00\r\nLAST UID=103\r\nUID VALIDITY=12345\r\n"
      "101,1.eml,10,,,,,,,0,0,,32\r\n102,2.eml,10,,,,,,,0,0,,32\r\n103,3.eml,10,,,,,,,0,0,,32\r\n";
  WriteFile(FInbox + "index.db", written);
  lock.Release();
  EXPECT_EQ(client->ReadLine().value_or("<closed>").rfind("+OK", 0), 0u);
  EXPECT_EQ(client->Command("DELE 2"), "+OK message 2 deleted");
  Quit(*client);
  const TIndexView index = Index();
  EXPECT_EQ(index.UidValidity, 12345u);
  EXPECT_EQ(index.LastUid, 103u);
  EXPECT_EQ(index.Entries, (std::vector<std::pair<std::string, std::uint32_t>>{{"1.eml", 101}, {"3.eml", 103}}));
}

// Sessions on both servers open, delete and quit in a random order while
// messages arrive: after every QUIT, no file's UID changed, no UID named two
// files over the whole run, and LAST UID did not go back.
TEST_F(UidStabilityTest, RandomSessionsNeverChangeOrReuseAUid) {
  std::uint32_t start = std::random_device{}();
  if (const char* text = std::getenv("CORV_UID_RANDOM_START"); text != nullptr && *text != '\0') {
    start = static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10));
  }
  std::cout << "RandomSessionsNeverChangeOrReuseAUid: CORV_UID_RANDOM_START=" << start << " repeats this run\n";
  std::mt19937 random(start);
  StartServers();
  int next = 0;
  for (int i = 0; i < 6; ++i) Deliver(MessageName(++next, "m"));
  struct TOpen {
    std::unique_ptr<TLineClient> Client;
    int Messages = 0;
  };
  std::vector<TOpen> open;
  std::map<std::string, std::uint32_t> uidOfFile;
  std::map<std::uint32_t, std::string> fileOfUid;
  std::uint32_t lastUid = 0;
  int quits = 0;
  for (int step = 0; step < 100 || !open.empty(); ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const unsigned action = step < 100 ? random() % 4 : 3;
    if (action == 0) {
      Deliver(MessageName(++next, "m"));
    } else if (action == 1 && open.size() < 3) {
      TOpen session;
      session.Client = Login(static_cast<int>(random() % 2));
      const std::string stat = session.Client->Command("STAT");
      session.Messages = std::atoi(stat.c_str() + 4);
      open.push_back(std::move(session));
    } else if (action == 2 && !open.empty()) {
      TOpen& session = open[random() % open.size()];
      if (session.Messages > 0) {
        const int number = 1 + static_cast<int>(random() % static_cast<unsigned>(session.Messages));
        (void)session.Client->Command("DELE " + std::to_string(number));  // may be gone already
      }
    } else if (!open.empty()) {
      const std::size_t which = random() % open.size();
      Quit(*open[which].Client);
      open.erase(open.begin() + static_cast<std::ptrdiff_t>(which));
      ++quits;
      const TIndexView index = Index();
      EXPECT_GE(index.LastUid, lastUid) << "LAST UID went back";
      lastUid = std::max(lastUid, index.LastUid);
      for (const auto& [name, uid] : index.Entries) {
        EXPECT_LE(uid, index.LastUid) << name;
        const auto [file, fileIsNew] = uidOfFile.emplace(name, uid);
        EXPECT_EQ(file->second, uid) << name << " changed its UID";
        const auto [owner, uidIsNew] = fileOfUid.emplace(uid, name);
        EXPECT_EQ(owner->second, name) << "UID " << uid << " named two files";
      }
      if (HasFailure()) break;
    }
  }
  if (!HasFailure()) {
    EXPECT_GT(quits, 5);  // the run exercised the saves
  }
}

}  // namespace
}  // namespace corv::test
