// A POP3 server on 127.0.0.1 and a free port over a temporary mail root with
// a real corvaneMail.db, and the small helpers the dialogue tests share.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pop3/crvmPop3Server.h"
#include "support/LoopbackClient.h"
#include "support/LoopbackServer.h"
#include "support/TempDir.h"
#include "users/crvmIniUsers.h"

namespace corv::test {

struct TAccount {
  std::string Section;
  std::string Password;
  bool HasPassword = true;
};

// The wire form of a message file as RETR must send it: lines ended by CR LF,
// a lone CR or a lone LF, each sent with CR LF and a leading "." doubled.
inline std::vector<std::string> WireLines(const std::string& Text) {
  std::vector<std::string> lines;
  for (std::string line : SplitTextLines(Text)) {
    if (!line.empty() && line[0] == '.') line.insert(0, 1, '.');
    lines.push_back(std::move(line));
  }
  return lines;
}

class Pop3Fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    FMailroot = FRoot / "mail/";
    MakeDirs(FMailroot);
    MakeDirs(FRoot / "lock");
    ::setenv("CORVANE_LOCK_DIR", (FRoot / "lock").c_str(), 1);
    WriteAccounts({{"anna", "secret"}, {"bert", "Pa55"}, {"nopass", ""}, {"nokey", "", false}});
    FUsers = std::make_unique<TcorvIniMailboxContainer>();
    FUsers->FileName = FMailroot + "corvaneMail.db";
    FServer = std::make_unique<TcorvPop3Server>();
    FServer->SetMailroot(FMailroot);
    FServer->SetUserContainer(FUsers.get());
  }

  void TearDown() override {
    FServer.reset();  // ends every dialogue before the store goes
    FUsers.reset();
  }

  void WriteAccounts(const std::vector<TAccount>& Accounts) {
    std::string text;
    for (const TAccount& a : Accounts) {
      text += "[" + a.Section + "]\r\nUSER NAME=" + a.Section + "\r\n";
      if (a.HasPassword) text += "PASSWORD=" + a.Password + "\r\n";
    }
    WriteFile(FMailroot + "corvaneMail.db", text);
  }

  std::string Inbox(const std::string& User) const { return FMailroot + User + "/Inbox/"; }

  // Writes Content as Inbox(User) + Name and returns its path.
  std::string AddMessage(const std::string& User, const std::string& Name, const std::string& Content) {
    const std::string path = Inbox(User) + Name;
    WriteFile(path, Content);
    return path;
  }

  // The three messages of anna's inbox used by most tests.
  static std::string Message(int N) {
    return "From: sender" + std::to_string(N) + "@example.org\r\nSubject: message " + std::to_string(N) +
           "\r\n\r\nbody of message " + std::to_string(N) + "\r\n" + std::string(static_cast<std::size_t>(N) * 10, 'x') +
           "\r\n";
  }
  void AddThreeMessages(const std::string& User = "anna") {
    for (int n = 1; n <= 3; ++n) AddMessage(User, std::to_string(n) + ".eml", Message(n));
  }
  static int Size(int N) { return static_cast<int>(Message(N).size()); }

  int Start() {
    FPort = StartOnLoopback(*FServer);
    return FPort;
  }

  // A client that has read the greeting.
  std::unique_ptr<TLoopbackClient> Connect() {
    auto client = std::make_unique<TLoopbackClient>(FPort);
    EXPECT_TRUE(client->IsOpen());
    EXPECT_EQ(client->ReadLine().value_or("<none>"), "+OK corvaneMail POP3 server ready ;)");
    return client;
  }

  // A client logged in as User.
  std::unique_ptr<TLoopbackClient> Login(const std::string& User = "anna", const std::string& Password = "secret") {
    auto client = Connect();
    EXPECT_EQ(Ask(*client, "USER " + User), "+OK \"" + User + "\" is a valid mailbox");
    const std::string reply = Ask(*client, "PASS " + Password);
    EXPECT_EQ(reply.rfind("+OK \"" + User + "\" mailbox has ", 0), 0u) << reply;
    return client;
  }

  // Sends Line and returns the first line of the reply.
  static std::string Ask(TLoopbackClient& Client, const std::string& Line) {
    if (!Client.SendLine(Line)) return "<send failed>";
    return Client.ReadLine().value_or("<none>");
  }
  // The content lines of a multi-line reply, after its first line.
  static std::vector<std::string> Lines(TLoopbackClient& Client) {
    return Client.ReadMultiLine().value_or(std::vector<std::string>{"<none>"});
  }

  TempDir FRoot;
  std::string FMailroot;
  std::unique_ptr<TcorvIniMailboxContainer> FUsers;
  std::unique_ptr<TcorvPop3Server> FServer;
  int FPort = 0;
};

// Makes a file undeletable (chattr +i) for the life of the object.
class TImmutableFile {
 public:
  explicit TImmutableFile(std::string Path) : FPath(std::move(Path)) {
    FSet = std::system(("chattr +i '" + FPath + "' 2>/dev/null").c_str()) == 0;
  }
  ~TImmutableFile() {
    if (FSet) (void)!std::system(("chattr -i '" + FPath + "'").c_str());
  }
  TImmutableFile(const TImmutableFile&) = delete;
  TImmutableFile& operator=(const TImmutableFile&) = delete;
  bool Set() const { return FSet; }

 private:
  std::string FPath;
  bool FSet = false;
};

}  // namespace corv::test
