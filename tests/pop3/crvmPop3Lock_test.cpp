// LOCK MAILBOX within one process: one session per mailbox, the password
// checked before the lock, and the lock gone with the session however it ends.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Pop3Fixture.h"
#include "pop3/crvmPop3Texts.h"

namespace corv::test {
namespace {

const std::string kInUse = "-ERR mailbox in use";
const std::string kInvalid = "-ERR invalid User/Password";

class Pop3LockTest : public Pop3Fixture {
 protected:
  // USER and PASS on a fresh connection; the reply to PASS.
  std::string TryLogin(TLoopbackClient& Client, const std::string& User, const std::string& Password) {
    EXPECT_EQ(Client.ReadLine().value_or("<none>"), "+OK corvaneMail POP3 server ready ;)");
    EXPECT_EQ(Ask(Client, "USER " + User), "+OK \"" + User + "\" is a valid mailbox");
    return Ask(Client, "PASS " + Password);
  }
  static bool LoggedIn(const std::string& Reply, const std::string& User) {
    return Reply.rfind("+OK \"" + User + "\" mailbox has ", 0) == 0;
  }
};

TEST_F(Pop3LockTest, SecondSessionOfAMailboxIsRefusedOnlyWithLockMailbox) {
  struct TCase {
    const char* Name;
    bool Lock;
  };
  for (const TCase c : {TCase{"LOCK MAILBOX=0 (default)", false}, TCase{"LOCK MAILBOX=1", true}}) {
    SCOPED_TRACE(c.Name);
    AddThreeMessages();
    FServer->SetActive(false);
    FServer->SetLockMailbox(c.Lock);
    Start();
    TLoopbackClient first(FPort), second(FPort), other(FPort);
    ASSERT_TRUE(LoggedIn(TryLogin(first, "anna", "secret"), "anna"));
    const std::string reply = TryLogin(second, "anna", "secret");
    if (c.Lock) {
      EXPECT_EQ(reply, kInUse);
      // Still in the authorization state, with no name pending.
      EXPECT_EQ(Ask(second, "STAT"), "-ERR STAT wrong state");
      EXPECT_EQ(Ask(second, "PASS secret"), "-ERR PASS wrong state");
      // A wrong password hears the same as ever: the lock says nothing to a guesser.
      EXPECT_EQ(Ask(second, "USER anna"), "+OK \"anna\" is a valid mailbox");
      EXPECT_EQ(Ask(second, "PASS wrong"), kInvalid);
      struct stat st {};
      ASSERT_EQ(::lstat((FMailroot + "anna/" + kMailboxLockName).c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    } else {
      EXPECT_TRUE(LoggedIn(reply, "anna")) << reply;
      struct stat st {};
      EXPECT_NE(::lstat((FMailroot + "anna/" + kMailboxLockName).c_str(), &st), 0);  // nothing new on disk
    }
    // Another mailbox is not held up.
    EXPECT_TRUE(LoggedIn(TryLogin(other, "bert", "Pa55"), "bert"));
    // QUIT frees the mailbox before its +OK.
    EXPECT_EQ(Ask(first, "QUIT"), "+OK");
    TLoopbackClient third(FPort);
    EXPECT_TRUE(LoggedIn(TryLogin(third, "anna", "secret"), "anna"));
  }
}

// The lock is that of the account's folder even where the folder's name
// differs in case from the account's, as the index's folder is.
TEST_F(Pop3LockTest, FolderOfAnotherCaseIsTheOneLocked) {
  WriteFile(FMailroot + "BERT/INBOX/1.eml", Message(1));
  FServer->SetLockMailbox(true);
  Start();
  TLoopbackClient first(FPort), second(FPort);
  EXPECT_EQ(TryLogin(first, "bert", "Pa55"), "+OK \"bert\" mailbox has 1 messages (" + std::to_string(Size(1)) + " octets)");
  EXPECT_EQ(TryLogin(second, "bert", "Pa55"), kInUse);
  struct stat st {};
  EXPECT_EQ(::lstat((FMailroot + "BERT/" + kMailboxLockName).c_str(), &st), 0);
  EXPECT_NE(::lstat((FMailroot + "bert").c_str(), &st), 0);  // no folder made as typed
  EXPECT_EQ(Ask(first, "QUIT"), "+OK");
  TLoopbackClient third(FPort);
  EXPECT_TRUE(LoggedIn(TryLogin(third, "bert", "Pa55"), "bert"));
}

TEST_F(Pop3LockTest, WithTheExtensionsTheRefusalCarriesInUseForPassAndAuth) {
  AddThreeMessages();
  FServer->SetActive(false);
  FServer->SetLockMailbox(true);
  FServer->SetExtensions(true);
  Start();
  TLoopbackClient holder(FPort);
  ASSERT_TRUE(LoggedIn(TryLogin(holder, "anna", "secret"), "anna"));
  const std::string inUse = "-ERR [IN-USE] " + std::string(SMailboxInUse);
  TLoopbackClient byPass(FPort);
  EXPECT_EQ(TryLogin(byPass, "anna", "secret"), inUse);
  EXPECT_EQ(Ask(byPass, "USER anna"), "+OK \"anna\" is a valid mailbox");
  EXPECT_EQ(Ask(byPass, "PASS wrong"), "-ERR [AUTH] invalid User/Password");
  TLoopbackClient byAuth(FPort);
  EXPECT_EQ(byAuth.ReadLine().value_or("<none>"), "+OK corvaneMail POP3 server ready ;)");
  // "\0anna\0secret" in base64.
  EXPECT_EQ(Ask(byAuth, "AUTH PLAIN AGFubmEAc2VjcmV0"), inUse);
  EXPECT_EQ(Ask(byAuth, "STAT"), "-ERR STAT wrong state");
  EXPECT_EQ(Ask(holder, "QUIT"), "+OK");
  EXPECT_EQ(Ask(byAuth, "AUTH PLAIN AGFubmEAc2VjcmV0").rfind("+OK \"anna\" mailbox has ", 0), 0u);
}

TEST_F(Pop3LockTest, LockEndsWithTheSessionHoweverItEnds) {
  struct TCase {
    const char* Name;
    void (*End)(TLoopbackClient&);
  };
  const std::vector<TCase> cases = {
      {"client resets the connection", [](TLoopbackClient& C) { C.Reset(); }},
      {"client closes without QUIT", [](TLoopbackClient& C) { C.Close(); }},
      {"read time-out", [](TLoopbackClient& C) { EXPECT_TRUE(C.WaitClosed()); }},
  };
  AddThreeMessages();
  FServer->SetTimeout(300);
  FServer->SetLockMailbox(true);
  Start();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    {
      TLoopbackClient holder(FPort);
      ASSERT_TRUE(LoggedIn(TryLogin(holder, "anna", "secret"), "anna"));
      c.End(holder);
    }
    // The server notices the end on its own time: wait until its connection
    // count drops, then the next login must find the mailbox free.
    for (int i = 0; i < 2000 && FServer->ConnectionCount() != 0; ++i) ::usleep(5000);
    ASSERT_EQ(FServer->ConnectionCount(), 0u);
    TLoopbackClient next(FPort);
    EXPECT_TRUE(LoggedIn(TryLogin(next, "anna", "secret"), "anna"));
    EXPECT_EQ(Ask(next, "QUIT"), "+OK");
  }
}

TEST_F(Pop3LockTest, LockFileThatIsALinkIsNeverFollowed) {
  AddThreeMessages();
  const std::string target = FRoot / "elsewhere";
  WriteFile(target, "keep");
  ASSERT_EQ(::symlink(target.c_str(), (FMailroot + "anna/" + kMailboxLockName).c_str()), 0);
  FServer->SetLockMailbox(true);
  Start();
  TLoopbackClient client(FPort);
  EXPECT_EQ(TryLogin(client, "anna", "secret"), "-ERR unable to lock mailbox");
  EXPECT_EQ(ReadFile(target), "keep");
}

}  // namespace
}  // namespace corv::test
