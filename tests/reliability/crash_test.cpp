// Crash injection: the real server, and a writer of the user database, killed
// with SIGKILL at random moments while they change files, then checked:
// nothing that was not deleted is lost or changed, UIDs stay, index.db agrees
// with the folder after the next login, and no file is left that a later scan
// could take for mail.
//
// CORV_CRASH_TRIALS sets the number of trials (50 by default);
// CORV_CRASH_RANDOM_START repeats a run (each test prints the one it used).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/D7StringList.h"
#include "common/crvmUtils.h"
#include "service/ServiceProcess.h"
#include "support/CrashTrials.h"
#include "support/TempDir.h"
#include "users/crvmIniUsers.h"

namespace corv::test {
namespace {

namespace fs = std::filesystem;

bool IsMessageName(const std::string& Name) { return MatchesMask(Name, "*.eml"); }

// ---- the mail store ----

// One POP3 client's view of a dialogue that the crash may cut short.
struct TSessionResult {
  std::set<std::string> Marked;  // ids (file names without ".eml") marked with DELE and not reset
  bool QuitConfirmed = false;    // "+OK" to QUIT arrived: every mark was carried out
  bool Reached = false;          // the dialogue got as far as QUIT
  std::vector<std::string> Mismatches;  // RETR results that differed from the file
};

class CrashInjectionTest : public ::testing::Test {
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

  TProcessOptions Options() const {
    TProcessOptions options;
    options.Arguments = {"--config", FDir / "corvMail.ini", "--event-log", FDir / "events.log"};
    options.Environment = {"CORVANE_LOCK_DIR=" + FDir / "lock/"};
    options.OwnNetwork = true;
    return options;
  }

  // A new message of a size between a few lines and about 20 KB, with lines
  // that RETR must byte-stuff and bare line ends.
  void AddMessage(std::mt19937& Random) {
    const std::string id = "m" + std::to_string(++FNextId);
    std::string text = "From: sender" + id + "@example.org\r\nSubject: message " + id + "\r\nMessage-ID: <" + id +
                       "@example.org>\r\n\r\n";
    const int lines = std::uniform_int_distribution<int>(1, 400)(Random);
    for (int i = 0; i < lines; ++i) {
      switch (Random() % 6) {
        case 0: text += ".\r\n"; break;
        case 1: text += "..dots " + id + "\n"; break;
        default: text += "line " + std::to_string(i) + " of " + id + " " + std::string(Random() % 60, 'x') + "\r\n";
      }
    }
    WriteFile(FInbox + id + ".eml", text);
    FOriginals[id] = text;
  }

  // The ids of the message files in the inbox, and the other files there.
  std::set<std::string> MessagesOnDisk(std::vector<std::string>* Others = nullptr) const {
    std::set<std::string> ids;
    for (const auto& e : fs::directory_iterator(FInbox)) {
      const std::string name = e.path().filename().string();
      if (IsMessageName(name)) {
        ids.insert(name.substr(0, name.size() - 4));
      } else if (name != "index.db" && name != "index.db.lock" && Others != nullptr) {
        Others->push_back(name);
      }
    }
    return ids;
  }

  // The (name, UID) of every message line of index.db, as written.
  std::vector<std::pair<std::string, std::uint32_t>> IndexEntries() const {
    std::vector<std::pair<std::string, std::uint32_t>> entries;
    const std::vector<std::string> lines = SplitTextLines(ReadFile(FInbox + "index.db"));
    for (std::size_t i = 3; i < lines.size(); ++i) {
      std::vector<std::string> fields;
      ItemsFromCommaText(lines[i], fields);
      if (fields.size() < 2) {
        entries.emplace_back("<malformed line " + lines[i] + ">", 0);
        continue;
      }
      entries.emplace_back(fields[1], StrToUIntDef(fields[0], 0));
    }
    return entries;
  }

  static std::string Login(TLineClient& Client) {
    if (!Client.ReadLine()) return "no greeting";
    if (Client.Command("USER anna").rfind("+OK", 0) != 0) return "USER refused";
    const std::string pass = Client.Command("PASS secret");
    return pass.rfind("+OK", 0) == 0 ? "" : "PASS refused: " + pass;
  }

  // UIDL's listing as (number, id); empty when the connection ended.
  static std::vector<std::pair<int, std::string>> Uidl(TLineClient& Client) {
    std::vector<std::pair<int, std::string>> listing;
    if (Client.Command("UIDL").rfind("+OK", 0) != 0) return {};
    for (;;) {
      const std::optional<std::string> line = Client.ReadLine();
      if (!line) return {};
      if (*line == ".") return listing;
      const std::size_t space = line->find(' ');
      listing.emplace_back(std::atoi(line->c_str()), line->substr(space + 1));
    }
  }

  // RETR Number; the message as the client rebuilds it (dots unstuffed, lines
  // ended by CR LF), or nothing when the connection ended.
  static std::optional<std::string> Retr(TLineClient& Client, int Number) {
    if (Client.Command("RETR " + std::to_string(Number)).rfind("+OK", 0) != 0) return std::nullopt;
    std::string text;
    for (;;) {
      const std::optional<std::string> line = Client.ReadLine();
      if (!line) return std::nullopt;
      if (*line == ".") return text;
      text += (line->rfind("..", 0) == 0 ? line->substr(1) : *line) + "\r\n";
    }
  }

  // The message as RETR must send it: every line ended by CR LF.
  static std::string WireForm(const std::string& Text) {
    std::string out;
    for (const std::string& line : SplitTextLines(Text)) out += line + "\r\n";
    return out;
  }

  // One client dialogue against the running server: log in, list, maybe read
  // one message, mark one to three messages (sometimes reset), QUIT.
  TSessionResult Session(const TServerNetwork& Network, std::mt19937& Random) const {
    TSessionResult result;
    const int socket = Network.Connect(110);
    if (socket < 0) return result;
    TLineClient client(socket);
    if (!Login(client).empty()) return result;
    const auto listing = Uidl(client);
    if (listing.empty()) return result;
    if (Random() % 3 == 0) {
      const auto& [number, id] = listing[Random() % listing.size()];
      const std::optional<std::string> text = Retr(client, number);
      if (!text) return result;
      // Another dialogue may have removed the file meanwhile: then RETR fails
      // above or sends what the file held; it never sends other bytes.
      const auto original = FOriginals.find(id);
      if (original == FOriginals.end() || *text != WireForm(original->second)) {
        // A file that went between the check and the open gives "+OK", "."
        // and the end of the dialogue.
        if (text->empty() && client.Command("NOOP").empty()) return result;
        result.Mismatches.push_back(id);
      }
    }
    const int marks = 1 + static_cast<int>(Random() % 3);
    for (int i = 0; i < marks; ++i) {
      const auto& [number, id] = listing[Random() % listing.size()];
      const std::string reply = client.Command("DELE " + std::to_string(number));
      if (reply.empty()) return result;
      if (reply.rfind("+OK", 0) == 0) result.Marked.insert(id);
    }
    if (Random() % 5 == 0) {
      if (client.Command("RSET").empty()) return result;
      result.Marked.clear();
    }
    result.Reached = true;
    result.QuitConfirmed = client.Command("QUIT") == "+OK";
    return result;
  }

  TempDir FDir;
  std::string FMailroot, FInbox;
  std::map<std::string, std::string> FOriginals;  // id -> content of every message ever written
  int FNextId = 0;
};

TEST_F(CrashInjectionTest, KilledWhileClientsDeleteAndQuitLosesNothing) {
  std::mt19937 random(CrashRandomStart("KilledWhileClientsDeleteAndQuitLosesNothing"));
  const int trials = CrashTrials();
  int lost = 0, changed = 0, notDeleted = 0, uidsChanged = 0, indexDisagrees = 0, mailLikeLeftovers = 0;
  int killedInQuit = 0, sessionsConfirmed = 0, leftovers = 0;
  std::set<std::string> seenLeftovers;

  for (int trial = 0; trial < trials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    while (MessagesOnDisk().size() < 12) AddMessage(random);

    // The UIDs before the trial, as a first login gives them out.
    std::map<std::string, std::uint32_t> uidBefore;
    {
      TServiceProcess server(Options());
      const TServerNetwork network(server, 110);
      ASSERT_TRUE(network.Valid());
      TLineClient client(network.Connect(110));
      ASSERT_EQ(Login(client), "");
      ASSERT_EQ(client.Command("QUIT"), "+OK");
      for (const auto& [name, uid] : IndexEntries()) uidBefore[name.substr(0, name.size() - 4)] = uid;
      server.Signal(SIGKILL);
    }
    const std::set<std::string> before = MessagesOnDisk();

    // Clients delete and quit until the server dies under them.
    std::vector<TSessionResult> sessions;
    std::mutex sessionsLock;
    {
      TServiceProcess server(Options());
      const TServerNetwork network(server, 110);
      ASSERT_TRUE(network.Valid());
      std::atomic<bool> killed{false};
      std::vector<std::thread> clients;
      for (int c = 0; c < 3; ++c) {
        clients.emplace_back([&, c] {
          std::mt19937 own(random() + static_cast<std::uint32_t>(c));
          while (!killed.load()) {
            TSessionResult r = Session(network, own);
            const std::lock_guard<std::mutex> guard(sessionsLock);
            sessions.push_back(std::move(r));
          }
        });
      }
      std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 60000)(random)));
      server.Signal(SIGKILL);
      killed.store(true);
      ASSERT_TRUE(server.Wait().has_value());
      for (std::thread& t : clients) t.join();
    }

    // What must be there, what must be gone.
    std::set<std::string> mustGo, mayGo;
    for (const TSessionResult& s : sessions) {
      for (const std::string& id : s.Mismatches) ADD_FAILURE() << "RETR of " << id << " sent other bytes";
      if (s.QuitConfirmed) {
        ++sessionsConfirmed;
        mustGo.insert(s.Marked.begin(), s.Marked.end());
      } else {
        mayGo.insert(s.Marked.begin(), s.Marked.end());
        if (s.Reached && !s.Marked.empty()) ++killedInQuit;
      }
    }
    std::vector<std::string> others;
    const std::set<std::string> after = MessagesOnDisk(&others);
    for (const std::string& id : before) {
      const bool present = after.count(id) != 0;
      if (!present && mustGo.count(id) == 0 && mayGo.count(id) == 0) {
        ++lost;
        ADD_FAILURE() << id << " was not deleted but is gone";
      }
      if (present && mustGo.count(id) != 0) {
        ++notDeleted;
        ADD_FAILURE() << id << " was deleted (QUIT said +OK) but is still there";
      }
      if (present && ReadFile(FInbox + id + ".eml") != FOriginals[id]) {
        ++changed;
        ADD_FAILURE() << id << " changed";
      }
    }
    for (const std::string& id : after) EXPECT_EQ(before.count(id), 1u) << id << " appeared";
    for (const std::string& name : others) {
      if (seenLeftovers.insert(name).second) ++leftovers;
      if (IsMessageName(name)) {
        ++mailLikeLeftovers;
        ADD_FAILURE() << "leftover " << name << " would be taken for mail";
      }
    }

    // The next login sees exactly the files, with their UIDs, and index.db
    // agrees with the folder once that dialogue has ended.
    {
      TServiceProcess server(Options());
      const TServerNetwork network(server, 110);
      ASSERT_TRUE(network.Valid());
      TLineClient client(network.Connect(110));
      ASSERT_EQ(Login(client), "");
      const auto listing = Uidl(client);
      std::set<std::string> listed;
      for (const auto& [number, id] : listing) {
        listed.insert(id);
        const std::optional<std::string> text = Retr(client, number);
        ASSERT_TRUE(text.has_value());
        if (*text != WireForm(FOriginals[id])) {
          ++changed;
          ADD_FAILURE() << "RETR " << id << " after the restart differs";
        }
      }
      EXPECT_EQ(listed, after);
      ASSERT_EQ(client.Command("QUIT"), "+OK");
      server.Signal(SIGTERM);
      ASSERT_EQ(server.Wait(), std::optional<int>(0));
    }
    std::set<std::string> indexed;
    std::set<std::uint32_t> uids;
    for (const auto& [name, uid] : IndexEntries()) {
      const std::string id = name.size() > 4 ? name.substr(0, name.size() - 4) : name;
      const bool fresh = !indexed.insert(id).second || !uids.insert(uid).second;
      if (fresh || after.count(id) == 0) {
        ++indexDisagrees;
        ADD_FAILURE() << "index.db entry " << name << " (UID " << uid << ") is doubled or has no file";
      }
      if (uidBefore.count(id) != 0 && uidBefore[id] != uid) {
        ++uidsChanged;
        ADD_FAILURE() << id << " had UID " << uidBefore[id] << ", now " << uid;
      }
    }
    if (indexed != after) {
      ++indexDisagrees;
      ADD_FAILURE() << "index.db does not list every message file";
    }
    if (HasFatalFailure()) return;
  }
  std::cout << "mail store: " << trials << " trials, " << sessionsConfirmed << " dialogues confirmed by +OK, "
            << killedInQuit << " cut short in QUIT; lost " << lost << ", changed " << changed
            << ", deleted but still there " << notDeleted << ", UIDs changed " << uidsChanged
            << ", index disagreements " << indexDisagrees << ", leftover temporary files " << leftovers
            << " (named like mail: " << mailLikeLeftovers << ")\n";
  EXPECT_EQ(lost + changed + notDeleted + uidsChanged + indexDisagrees + mailLikeLeftovers, 0);
}

// ---- the user database ----

// The accounts a writer adds, changes and removes, in a fixed order that a
// random generator picks: the same sequence gives the same file texts.
struct TUserOperation {
  enum { Add, Update, Delete } Kind;
  TcorvMailbox Account;
};

std::vector<TUserOperation> UserOperations(std::mt19937& Random, int Count) {
  std::vector<TUserOperation> ops;
  std::vector<std::string> present = {"alice", "bob"};
  int next = 0;
  for (int i = 0; i < Count; ++i) {
    TUserOperation op;
    const unsigned pick = Random() % 3;
    if (present.empty() || pick == 0) {
      op.Kind = TUserOperation::Add;
      op.Account.UserName = "user" + std::to_string(++next);
      present.push_back(op.Account.UserName);
    } else {
      op.Account.UserName = present[Random() % present.size()];
      op.Kind = pick == 1 ? TUserOperation::Update : TUserOperation::Delete;
      if (op.Kind == TUserOperation::Delete) {
        present.erase(std::find(present.begin(), present.end(), op.Account.UserName));
      }
    }
    op.Account.Password = "pw " + std::to_string(Random());
    op.Account.FirstName = std::string(Random() % 200, 'f');
    op.Account.Emails = TD7StringList({op.Account.UserName + "@example.org", "x" + std::to_string(i) + "@example.org"});
    ops.push_back(std::move(op));
  }
  return ops;
}

bool Apply(TcorvIniMailboxContainer& Users, const TUserOperation& Op) {
  switch (Op.Kind) {
    case TUserOperation::Add: return Users.AddMailbox(Op.Account);
    case TUserOperation::Update: return Users.UpdateMailbox(Op.Account);
    case TUserOperation::Delete: return Users.DeleteMailbox(Op.Account);
  }
  return false;
}

TEST(UserDatabaseCrashTest, WriterKilledLeavesTheOldOrTheNewFile) {
  std::mt19937 random(CrashRandomStart("WriterKilledLeavesTheOldOrTheNewFile"));
  const int trials = CrashTrials();
  constexpr int kOperations = 1000;  // more than a writer gets through before the kill
  const std::string initial =
      "; kept by every write\r\n[alice]\r\nUSER NAME=alice\r\nPASSWORD=wonderland\r\nCUSTOM KEY=kept\r\n\r\n"
      "[bob]\r\nPASSWORD=builder\r\n";
  int torn = 0, unreadable = 0, leftovers = 0, killedMidWrite = 0;
  std::string scratch = "/dev/shm/corv-crash-XXXXXX";
  if (::mkdtemp(scratch.data()) == nullptr) scratch = "";
  const TempDir fallback;
  scratch = scratch.empty() ? fallback.Path() : scratch + "/";
  struct TRemove {
    std::string Path;
    ~TRemove() {
      std::error_code ignored;
      if (Path.rfind("/dev/shm/", 0) == 0) fs::remove_all(Path, ignored);
    }
  } removeScratch{scratch};

  for (int trial = 0; trial < trials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    TempDir dir;
    MakeDirs(dir / "lock");
    ::setenv("CORVANE_LOCK_DIR", (dir / "lock").c_str(), 1);
    const std::vector<TUserOperation> ops = UserOperations(random, kOperations);

    const std::string file = dir / "corvaneMail.db";
    WriteFile(file, initial);
    int progress[2];
    ASSERT_EQ(::pipe(progress), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(progress[0]);
      TcorvIniMailboxContainer users;
      users.FileName = file;
      for (int i = 0; i < kOperations; ++i) {
        if (!Apply(users, ops[static_cast<std::size_t>(i)])) ::_exit(3);
        const int done = i + 1;
        if (::write(progress[1], &done, sizeof done) != sizeof done) ::_exit(4);
      }
      ::_exit(0);
    }
    ::close(progress[1]);
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 40000)(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << "writer failed";
    int done = 0, value = 0;
    while (::read(progress[0], &value, sizeof value) == sizeof value) done = value;
    ::close(progress[0]);

    // The file after 0, 1, ... done + 1 operations, computed in memory-backed
    // storage where there is some (writes there cost no disk flush).
    std::vector<std::string> states{initial};
    {
      const std::string expected = scratch + "expected.db";
      WriteFile(expected, initial);
      TcorvIniMailboxContainer users;
      users.FileName = expected;
      for (int i = 0; i <= done && i < kOperations; ++i) {
        ASSERT_TRUE(Apply(users, ops[static_cast<std::size_t>(i)])) << users.LastErrorString();
        states.push_back(ReadFile(expected));
      }
    }

    // Either the file as the last finished write left it, or as the one under
    // way would have; and it reads.
    const std::string text = ReadFile(file);
    const auto k = static_cast<std::size_t>(done);
    if (text == states[k]) {
    } else if (k + 1 < states.size() && text == states[k + 1]) {
      ++killedMidWrite;
    } else {
      ++torn;
      ADD_FAILURE() << "after " << done << " writes the file is neither the old nor the new one:\n" << text;
    }
    TcorvIniMailboxContainer reader;
    reader.FileName = file;
    if (!reader.Load()) {
      ++unreadable;
      ADD_FAILURE() << reader.LastErrorString();
    }
    for (const auto& e : fs::directory_iterator(dir.Path())) {
      const std::string name = e.path().filename().string();
      if (name != "corvaneMail.db" && name != "lock") ++leftovers;
    }
  }
  std::cout << "user database: " << trials << " trials, " << killedMidWrite
            << " killed after the rename of a write it had not reported; torn files " << torn << ", unreadable "
            << unreadable << ", leftover temporary files " << leftovers << "\n";
  EXPECT_EQ(torn + unreadable, 0);
}

}  // namespace
}  // namespace corv::test
