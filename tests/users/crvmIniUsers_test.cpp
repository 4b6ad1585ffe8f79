#include "users/crvmIniUsers.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "platform/crvmFileIO.h"
#include "support/FlockWaiters.h"
#include "support/TempDir.h"

namespace corv {
namespace {

using test::FolderEntries;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// Every field set, with values that the ini syntax makes awkward.
TcorvMailbox FullAccount() {
  TcorvMailbox m;
  m.UserName = "Alice.Smith";
  m.Password = " secret with blanks ";
  m.FirstName = "\"Ally\"";
  m.LastName = "Smith";
  m.ZipCode = "12345";
  m.Pager = "=555";
  m.City = "; not a comment";
  m.HomePhone = "[not a section]";
  m.Organization = "Example, Inc.";
  m.Mobile = "\"";
  m.Street = "1 \"Main\" St";
  m.Department = "\t";
  m.Country = "Ünïcødé";
  m.Fax = TD7StringList({"+1 555 0100", "+1 555 0101"});
  m.BusinessPhone = TD7StringList({""});
  m.Emails = TD7StringList({"alice@example.org", "a.smith@example.org", "with \"quote\"@example.org"});
  m.SubscribedMailboxes = TD7StringList({"Inbox", "Sent Items"});
  return m;
}

TcorvMailbox NamedAccount(const std::string& UserName, const std::string& Password) {
  TcorvMailbox m;
  m.UserName = UserName;
  m.Password = Password;
  return m;
}

// The child holds the lock across process-control calls the static lock
// analysis cannot follow.
bool Take(TcorvMutex& Mutex) NO_THREAD_SAFETY_ANALYSIS { return Mutex.Acquire(); }
bool Drop(TcorvMutex& Mutex) NO_THREAD_SAFETY_ANALYSIS { return Mutex.Release(); }

class TcorvIniMailboxContainerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("CORVANE_LOCK_DIR", FLocks.Path().c_str(), 1);
    FStore = std::make_unique<TcorvIniMailboxContainer>();
    FStore->FileName = FileName();
  }
  void TearDown() override {
    FStore.reset();
    unsetenv("CORVANE_LOCK_DIR");
  }
  std::string FileName() const { return FDir / kUsersDbFileName; }
  std::string LockPath() const { return FLocks / kUsersDbLockName; }

  TempDir FDir;
  TempDir FLocks;
  std::unique_ptr<TcorvIniMailboxContainer> FStore;
};

TEST_F(TcorvIniMailboxContainerTest, LoadBuildsOneAccountPerSectionInFileOrder) {
  WriteFile(FileName(),
            "[empty]\r\n"
            "\r\n"
            "[alice]\r\n"
            "USER NAME=bob\r\n"
            "PASSWORD=pw\r\n"
            "[carol]\n"
            "password = \"c pw\" \n");
  ASSERT_TRUE(FStore->Load());
  const TcorvMailboxes accounts = FStore->Mailboxes();
  ASSERT_EQ(accounts.size(), 3u);
  // A section without keys: the section name, every other field empty.
  TcorvMailbox expected;
  expected.UserName = "empty";
  EXPECT_EQ(*accounts[0], expected);
  // USER NAME differs from the section name: found by the value only.
  EXPECT_EQ(accounts[1]->UserName, "bob");
  EXPECT_EQ(accounts[1]->Password, "pw");
  EXPECT_EQ(accounts[2]->UserName, "carol");
  EXPECT_EQ(accounts[2]->Password, "c pw");
  EXPECT_EQ(FStore->LastErrorString(), "");
  ASSERT_NE(FStore->FindByName("BOB"), nullptr);
  EXPECT_EQ(FStore->FindByName("alice"), nullptr);
}

TEST_F(TcorvIniMailboxContainerTest, EveryKeyFillsItsField) {
  WriteFile(FileName(),
            "[x]\r\n"
            "subscribed mailboxes=Inbox,\"Sent Items\"\r\n"
            "MOBILE=m\r\nPAGER=pg\r\nFAX=f1 f2\r\nBUSINESS PHONE=b1,b2\r\nDEPARTMENT=d\r\n"
            "ORGANIZATION=o\r\nHOME PHONE=h\r\nCOUNTRY=co\r\nZIP CODE=z\r\nCITY=ci\r\nSTREET=s\r\n"
            "EMAILS=e1,e2\r\nLAST NAME=ln\r\nFIRST NAME=fn\r\nPASSWORD=pw\r\nUSER NAME=un\r\nUNKNOWN=u\r\n"
            "quota = 500M \r\nQUOTA MESSAGES=\"1k\"\r\n");
  ASSERT_TRUE(FStore->Load());
  ASSERT_EQ(FStore->Mailboxes().size(), 1u);
  const TcorvMailbox& m = *FStore->Mailboxes()[0];
  EXPECT_EQ(m.UserName, "un");
  EXPECT_EQ(m.Password, "pw");
  EXPECT_EQ(m.FirstName, "fn");
  EXPECT_EQ(m.LastName, "ln");
  EXPECT_EQ(m.Emails, TD7StringList({"e1", "e2"}));
  EXPECT_EQ(m.Street, "s");
  EXPECT_EQ(m.City, "ci");
  EXPECT_EQ(m.ZipCode, "z");
  EXPECT_EQ(m.Country, "co");
  EXPECT_EQ(m.HomePhone, "h");
  EXPECT_EQ(m.Organization, "o");
  EXPECT_EQ(m.Department, "d");
  EXPECT_EQ(m.BusinessPhone, TD7StringList({"b1", "b2"}));
  EXPECT_EQ(m.Fax, TD7StringList({"f1", "f2"}));
  EXPECT_EQ(m.Pager, "pg");
  EXPECT_EQ(m.Mobile, "m");
  EXPECT_EQ(m.SubscribedMailboxes, TD7StringList({"Inbox", "Sent Items"}));
  EXPECT_EQ(m.Quota, "500M");
  EXPECT_EQ(m.QuotaMessages, "1k");
}

TEST_F(TcorvIniMailboxContainerTest, ListValuesAreReadAsCommaText) {
  struct Case {
    const char* name;
    std::string line;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"blank and comma separate", "EMAILS=a b,c", {"a", "b", "c"}},
      {"two commas give an empty item", "EMAILS=a,,b", {"a", "", "b"}},
      {"a trailing comma adds nothing", "EMAILS=a,", {"a"}},
      {"missing key", "PASSWORD=x", {}},
      {"empty value", "EMAILS=", {}},
      {"one empty item", "EMAILS=\"\"\"\"", {""}},
      // The profile reader takes the outer quotes off first.
      {"as the profile functions write a single quoted item", "EMAILS=\"a b\"", {"a", "b"}},
      {"as this store writes it", "EMAILS=\"\"a b\"\"", {"a b"}},
      {"quoted item among others", "EMAILS=\"a b\",c", {"a b", "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(FileName(), "[u]\r\n" + c.line + "\r\n");
    ASSERT_TRUE(FStore->Load());
    ASSERT_EQ(FStore->Mailboxes().size(), 1u);
    EXPECT_EQ(FStore->Mailboxes()[0]->Emails.Items(), c.expected);
  }
}

TEST_F(TcorvIniMailboxContainerTest, AddedAccountLoadsBackFieldForField) {
  const TcorvMailbox account = FullAccount();
  ASSERT_TRUE(FStore->AddMailbox(account)) << FStore->LastErrorString();
  ASSERT_TRUE(FStore->Load());
  ASSERT_EQ(FStore->Mailboxes().size(), 1u);
  EXPECT_EQ(*FStore->Mailboxes()[0], account);
  EXPECT_EQ(*FStore->FindByEmail("A.SMITH@example.org"), account);
}

TEST_F(TcorvIniMailboxContainerTest, NewSectionHoldsTheKeysInTableOrder) {
  TcorvMailbox m = NamedAccount("alice", "pw");
  m.LastName = "Smith";
  m.Emails = TD7StringList({"a b"});
  m.Fax = TD7StringList({"1", "2 3"});
  ASSERT_TRUE(FStore->AddMailbox(m));
  EXPECT_EQ(ReadFile(FileName()),
            "[alice]\r\n"
            "USER NAME=alice\r\n"
            "PASSWORD=pw\r\n"
            "FIRST NAME=\r\n"
            "LAST NAME=Smith\r\n"
            "EMAILS=\"\"a b\"\"\r\n"  // the item in quotes, the value in one more pair
            "STREET=\r\n"
            "CITY=\r\n"
            "ZIP CODE=\r\n"
            "COUNTRY=\r\n"
            "HOME PHONE=\r\n"
            "ORGANIZATION=\r\n"
            "DEPARTMENT=\r\n"
            "BUSINESS PHONE=\r\n"
            "FAX=1,\"2 3\"\r\n"
            "PAGER=\r\n"
            "MOBILE=\r\n"
            "SUBSCRIBED MAILBOXES=\r\n");
  struct stat st;
  ASSERT_EQ(::stat(FileName().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "a new file of passwords is readable by its owner only";
}

// The later write wins; what the write does not concern stays byte for byte.
TEST_F(TcorvIniMailboxContainerTest, WritingAnAccountAgainUpdatesItsOneSection) {
  const std::string head = "; accounts\n[bob]\nPASSWORD = b \n\n";
  const std::string tail = "[carol]\r\nPASSWORD=c";
  WriteFile(FileName(), head + "[Alice]\r\nNOTE=kept\r\npassword=old\r\n" + tail);
  TcorvMailbox first = NamedAccount("alice", "one");
  first.City = "Paris";
  ASSERT_TRUE(FStore->AddMailbox(first));
  TcorvMailbox second = NamedAccount("ALICE", "two");
  ASSERT_TRUE(FStore->UpdateMailbox(second));
  const std::string text = ReadFile(FileName());
  EXPECT_EQ(text.substr(0, head.size()), head);
  EXPECT_TRUE(text.ends_with(tail)) << text;
  ASSERT_TRUE(FStore->Load());
  ASSERT_EQ(FStore->Mailboxes().size(), 3u);
  const TcorvMailboxPtr alice = FStore->FindByName("alice");
  ASSERT_NE(alice, nullptr);
  EXPECT_EQ(alice->UserName, "ALICE");
  EXPECT_EQ(alice->Password, "two");
  EXPECT_EQ(alice->City, "");
  EXPECT_NE(text.find("[Alice]\r\nNOTE=kept\r\n"), std::string::npos);
  EXPECT_EQ(FStore->FindByName("bob")->Password, "b");
}

// The account writers leave the quota keys alone; SetAccountKeys changes
// them and nothing else.
TEST_F(TcorvIniMailboxContainerTest, QuotaKeysAreKeptByTheWritersAndSetOnTheirOwn) {
  const std::string head = "; accounts\n[bob]\nPASSWORD = b \n\n";
  WriteFile(FileName(), head + "[Alice]\r\nQUOTA=1G\r\nX-OTHER=kept\r\npassword=old\r\n[carol]\r\nPASSWORD=c");
  TcorvMailbox alice = NamedAccount("alice", "new");
  alice.Quota = "5K";  // not the writer's to store
  ASSERT_TRUE(FStore->UpdateMailbox(alice));
  std::string text = ReadFile(FileName());
  EXPECT_NE(text.find("[Alice]\r\nQUOTA=1G\r\nX-OTHER=kept\r\n"), std::string::npos) << text;
  EXPECT_EQ(FStore->FindByName("alice")->Quota, "1G");

  const std::string before = ReadFile(FileName());
  ASSERT_TRUE(FStore->SetAccountKeys("ALICE", {{kQuotaKey, "200M"}, {kQuotaMessagesKey, ""}}));
  text = ReadFile(FileName());
  const std::string expected = [&] {
    std::string t = before;
    t.replace(t.find("QUOTA=1G"), 8, "QUOTA=200M");
    const std::string last = "SUBSCRIBED MAILBOXES=\r\n";
    const std::size_t end = t.find(last) + last.size();
    t.insert(end, "QUOTA MESSAGES=\r\n");
    return t;
  }();
  EXPECT_EQ(text, expected);
  const TcorvMailboxPtr read = FStore->FindByName("alice");
  EXPECT_EQ(read->Quota, "200M");
  EXPECT_EQ(read->QuotaMessages, "");

  struct TCase {
    const char* Name;
    std::string User;
    std::string Value;
    std::string Error;
  };
  const TCase refused[] = {
      {"no such account", "dave", "1M", "There is no account dave"},
      {"a line break in the value", "alice", "1M\r\nPASSWORD=x", "Cannot store the account in " + FileName()},
  };
  for (const TCase& c : refused) {
    SCOPED_TRACE(c.Name);
    EXPECT_FALSE(FStore->SetAccountKeys(c.User, {{kQuotaMessagesKey, "7"}, {kQuotaKey, c.Value}}));
    EXPECT_TRUE(FStore->LastErrorString().starts_with(c.Error)) << FStore->LastErrorString();
    EXPECT_EQ(ReadFile(FileName()), text);
  }
}

TEST_F(TcorvIniMailboxContainerTest, MissingFileHoldsNoAccountsAndIsNotCreatedByReading) {
  EXPECT_TRUE(FStore->Load());
  EXPECT_TRUE(FStore->Mailboxes().empty());
  EXPECT_EQ(FStore->FindByName("alice"), nullptr);
  EXPECT_EQ(FStore->FindByEmail("alice@example.org"), nullptr);
  EXPECT_TRUE(FStore->DeleteMailbox(NamedAccount("alice", "")));
  EXPECT_EQ(FolderEntries(FDir.Path()), std::vector<std::string>{});
}

// DeleteMailbox goes by the account's UserName, not by the section it was read from.
TEST_F(TcorvIniMailboxContainerTest, DeleteErasesTheSectionNamedAfterTheUserName) {
  WriteFile(FileName(),
            "[alice]\r\nUSER NAME=bob\r\nPASSWORD=from alice\r\n"
            "[bob]\r\nPASSWORD=from bob\r\n"
            "[carol]\r\nPASSWORD=c\r\n");
  ASSERT_TRUE(FStore->Load());
  const TcorvMailboxPtr readFromAlice = FStore->Mailboxes().at(0);
  ASSERT_EQ(readFromAlice->UserName, "bob");
  EXPECT_EQ(FStore->FindByName("bob")->Password, "from bob");
  ASSERT_TRUE(FStore->DeleteMailbox(*readFromAlice));
  EXPECT_EQ(ReadFile(FileName()), "[alice]\r\nUSER NAME=bob\r\nPASSWORD=from alice\r\n[carol]\r\nPASSWORD=c\r\n");
  EXPECT_EQ(FStore->FindByName("bob")->Password, "from alice");
  // No section named bob is left: nothing changes.
  ASSERT_TRUE(FStore->DeleteMailbox(*readFromAlice));
  EXPECT_EQ(FStore->FindByName("bob")->Password, "from alice");
}

// A repeated section would bring a deleted account back: every one goes.
TEST_F(TcorvIniMailboxContainerTest, DeleteErasesRepeatedSectionsToo) {
  WriteFile(FileName(), "[bob]\r\nPASSWORD=1\r\n[carol]\r\nPASSWORD=c\r\n[BOB]\r\nPASSWORD=2\r\n");
  ASSERT_TRUE(FStore->DeleteMailbox(NamedAccount("Bob", "")));
  EXPECT_EQ(ReadFile(FileName()), "[carol]\r\nPASSWORD=c\r\n");
  EXPECT_EQ(FStore->FindByName("bob"), nullptr);
}

// A file that exists but cannot be read is a failure, not an empty store.
TEST_F(TcorvIniMailboxContainerTest, UnreadableFileFailsLoadAndEveryLookUp) {
  WriteFile(FileName(), "[alice]\r\nPASSWORD=pw\r\nEMAILS=alice@example.org\r\n");
  ASSERT_NE(FStore->FindByName("alice"), nullptr);
  ASSERT_EQ(::unlink(FileName().c_str()), 0);
  ASSERT_EQ(::mkdir(FileName().c_str(), 0700), 0);
  EXPECT_FALSE(FStore->Load());
  EXPECT_NE(FStore->LastErrorString().find(FileName()), std::string::npos) << FStore->LastErrorString();
  EXPECT_TRUE(FStore->Mailboxes().empty());
  EXPECT_EQ(FStore->FindByName("alice"), nullptr);
  EXPECT_EQ(FStore->FindByEmail("alice@example.org"), nullptr);
}

// Nothing proceeds without the lock: a lock file planted by someone else
// fails every look-up (so every login) and every write, naming the lock file;
// the database is neither read nor written.
TEST_F(TcorvIniMailboxContainerTest, LockFileThatCannotBeTrustedFailsReadsAndWrites) {
  WriteFile(FileName(), "[alice]\r\nPASSWORD=pw\r\nEMAILS=alice@example.org\r\n");
  const std::string before = ReadFile(FileName());
  const std::string elsewhere = FDir / "elsewhere";
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"symbolic link", [&] { ASSERT_EQ(::symlink(elsewhere.c_str(), LockPath().c_str()), 0); }},
      {"file of another user",
       [&] {
         WriteFile(LockPath(), "");
         ASSERT_EQ(::chown(LockPath().c_str(), 65534, 65534), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(LockPath());
    c.plant();
    TcorvIniMailboxContainer store;
    store.FileName = FileName();
    std::vector<std::string> told;
    store.OnLockError = [&told](const std::string& Text) { told.push_back(Text); };
    EXPECT_FALSE(store.Load());
    EXPECT_NE(store.LastErrorString().find("The lock file " + LockPath() + " "), std::string::npos)
        << store.LastErrorString();
    EXPECT_EQ(store.FindByName("alice"), nullptr);
    EXPECT_EQ(store.FindByEmail("alice@example.org"), nullptr);
    EXPECT_FALSE(store.AddMailbox(NamedAccount("bob", "pw")));
    EXPECT_NE(store.LastErrorString().find("The lock file " + LockPath() + " "), std::string::npos)
        << store.LastErrorString();
    EXPECT_FALSE(store.DeleteMailbox(NamedAccount("alice", "pw")));
    EXPECT_EQ(ReadFile(FileName()), before);
    // Three failed look-ups, told once; told again only after the lock worked.
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].rfind("Cannot read the user store " + FileName() + ": The lock file " + LockPath() + " ", 0), 0u)
        << told[0];
    std::filesystem::remove(LockPath());
    EXPECT_TRUE(store.Load());
    std::filesystem::remove(LockPath());  // the good lock file the load made
    c.plant();
    EXPECT_FALSE(store.Load());
    EXPECT_EQ(told.size(), 2u);
    EXPECT_FALSE(std::filesystem::exists(elsewhere));
  }
}

TEST_F(TcorvIniMailboxContainerTest, WriteThatFailsReportsUnableToWrite) {
  struct Case {
    const char* name;
    std::string fileName;
  };
  test::MakeDirs(FDir / "folder");
  const Case cases[] = {
      {"missing folder", FDir / "none/corvaneMail.db"},
      {"file name names a folder", FDir / "folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FStore->FileName = c.fileName;
    EXPECT_FALSE(FStore->AddMailbox(NamedAccount("alice", "pw")));
    EXPECT_EQ(FStore->LastErrorString(), "Unable to write to " + c.fileName);
    EXPECT_FALSE(FStore->UpdateMailbox(NamedAccount("bob", "pw")));
    EXPECT_EQ(FStore->LastErrorString(), "Unable to write to " + c.fileName);
  }
  FStore->FileName = FDir / "folder";
  EXPECT_FALSE(FStore->DeleteMailbox(NamedAccount("alice", "pw")));
  EXPECT_EQ(FStore->LastErrorString(), "Unable to write to " + FDir / "folder");
  EXPECT_EQ(FolderEntries(FDir.Path()), std::vector<std::string>{"folder"});
}

// A rewrite keeps the mode and owner of the file it replaces.
TEST_F(TcorvIniMailboxContainerTest, RewriteKeepsModeAndOwner) {
  WriteFile(FileName(), "[alice]\r\nPASSWORD=one\r\n");
  constexpr uid_t kNobody = 65534;
  ASSERT_EQ(::chmod(FileName().c_str(), 0640), 0);
  ASSERT_EQ(::chown(FileName().c_str(), kNobody, kNobody), 0);
  ASSERT_TRUE(FStore->AddMailbox(NamedAccount("bob", "pw")));
  struct stat st {};
  ASSERT_EQ(::stat(FileName().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_gid, kNobody);
  EXPECT_NE(ReadFile(FileName()).find("[bob]"), std::string::npos);
}

// A user database that is a symbolic link is read through it (its accounts
// log in), but never written through it: every change fails, and the link
// and the file it points to stay as they were.
TEST_F(TcorvIniMailboxContainerTest, DatabaseThatIsALinkIsReadButNeverWritten) {
  test::MakeDirs(FDir / "real");
  const std::string target = FDir / "real/corvaneMail.db";
  WriteFile(target, "[alice]\r\nPASSWORD=one\r\n");
  ASSERT_EQ(::symlink(target.c_str(), FileName().c_str()), 0);
  ASSERT_NE(FStore->FindByName("alice"), nullptr);
  EXPECT_EQ(FStore->FindByName("alice")->Password, "one");
  EXPECT_FALSE(FStore->AddMailbox(NamedAccount("bob", "pw")));
  EXPECT_EQ(FStore->LastErrorString(), "Unable to write to " + FileName());
  EXPECT_FALSE(FStore->DeleteMailbox(NamedAccount("alice", "pw")));
  EXPECT_EQ(FStore->LastErrorString(), "Unable to write to " + FileName());
  struct stat st {};
  ASSERT_EQ(::lstat(FileName().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadFile(target), "[alice]\r\nPASSWORD=one\r\n");
  EXPECT_EQ(FolderEntries(FDir / "real"), std::vector<std::string>{"corvaneMail.db"});
}

// The new file is written beside the old one and renamed over it: a write
// that fails half-way (here the file size limit) leaves the old file whole.
TEST_F(TcorvIniMailboxContainerTest, WriteFailingHalfWayLeavesTheOldFileWhole) {
  std::string old;
  for (int i = 0; i < 20; ++i) old += "[user" + std::to_string(i) + "]\r\nPASSWORD=pw\r\n";
  WriteFile(FileName(), old);
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    struct rlimit limit = {64, 64};
    ::signal(SIGXFSZ, SIG_IGN);
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
    const bool ok = FStore->AddMailbox(FullAccount());
    const std::string error = FStore->LastErrorString();
    (void)!::write(report[1], error.data(), error.size());
    _exit(ok ? 1 : 0);
  }
  ::close(report[1]);
  std::string error;
  char buffer[512];
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) error.append(buffer, static_cast<std::size_t>(n));
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the write did not fail";
  EXPECT_EQ(error, "Unable to write to " + FileName());
  EXPECT_TRUE(ReadFile(FileName()) == old);
  EXPECT_EQ(FolderEntries(FDir.Path()), std::vector<std::string>{kUsersDbFileName});
}

TEST_F(TcorvIniMailboxContainerTest, WriteReplacesTheFileInsteadOfRewritingIt) {
  WriteFile(FileName(), "[bob]\r\nPASSWORD=b\r\n");
  ASSERT_EQ(::chmod(FileName().c_str(), 0640), 0);
  const int before = ::open(FileName().c_str(), O_RDONLY);
  ASSERT_GE(before, 0);
  ASSERT_TRUE(FStore->AddMailbox(NamedAccount("alice", "a")));
  char buffer[64] = {};
  EXPECT_GT(::read(before, buffer, sizeof buffer - 1), 0);
  EXPECT_STREQ(buffer, "[bob]\r\nPASSWORD=b\r\n");
  ::close(before);
  struct stat st;
  ASSERT_EQ(::stat(FileName().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(FolderEntries(FDir.Path()), std::vector<std::string>{kUsersDbFileName});
  EXPECT_EQ(FStore->FindByName("alice")->Password, "a");
}

// What would break the file for other sections or other readers is refused,
// and the file stays as it was.
TEST_F(TcorvIniMailboxContainerTest, AccountThatCannotBeStoredIsRefused) {
  const std::string before = "[root]\r\nPASSWORD=secret\r\n";
  struct Case {
    const char* name;
    TcorvMailbox account;
  };
  auto with = [](auto Change) {
    TcorvMailbox m = NamedAccount("mallory", "pw");
    Change(m);
    return m;
  };
  const Case cases[] = {
      {"section in the password", with([](TcorvMailbox& m) { m.Password = "x\r\n[root]\r\nPASSWORD=y"; })},
      {"key in the city", with([](TcorvMailbox& m) { m.City = "x\nPASSWORD=y"; })},
      {"lone CR in the street", with([](TcorvMailbox& m) { m.Street = "x\ry"; })},
      {"line break in an address", with([](TcorvMailbox& m) { m.Emails.Add("a@b\r\n[root]"); })},
      {"NUL byte", with([](TcorvMailbox& m) { m.Mobile = std::string("1\0" "2", 3); })},
      {"line break in the user name", with([](TcorvMailbox& m) { m.UserName = "x]\r\n[root"; })},
      {"] in the user name", with([](TcorvMailbox& m) { m.UserName = "root]x"; })},
      {"empty user name", with([](TcorvMailbox& m) { m.UserName = ""; })},
      {"blank around the user name", with([](TcorvMailbox& m) { m.UserName = " root"; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(FileName(), before);
    EXPECT_FALSE(FStore->AddMailbox(c.account));
    EXPECT_NE(FStore->LastErrorString(), "");
    EXPECT_EQ(ReadFile(FileName()), before);
  }
  EXPECT_EQ(FStore->FindByName("root")->Password, "secret");
}

// The profile functions read at most 2047 characters of a value and 16384
// bytes of section names; this store has neither limit.
TEST_F(TcorvIniMailboxContainerTest, NoLimitOnValueLengthOrNumberOfSections) {
  TcorvMailbox big = NamedAccount("big", std::string(5000, 'p'));
  for (int i = 0; i < 300; ++i) big.Emails.Add("address" + std::to_string(i) + "@example.org");
  ASSERT_TRUE(FStore->AddMailbox(big));
  std::string text = ReadFile(FileName());
  const std::string longName(100, 'n');
  for (int i = 0; i < 1000; ++i) text += "[" + longName + std::to_string(i) + "]\r\nPASSWORD=" + std::to_string(i) + "\r\n";
  WriteFile(FileName(), text);
  ASSERT_TRUE(FStore->Load());
  EXPECT_EQ(FStore->Mailboxes().size(), 1001u);
  EXPECT_EQ(*FStore->FindByName("big"), big);
  ASSERT_NE(FStore->FindByName(longName + "999"), nullptr);
  EXPECT_EQ(FStore->FindByName(longName + "999")->Password, "999");
}

// Every look-up reflects the file's bytes, even when a change keeps its size
// and time stamps.
TEST_F(TcorvIniMailboxContainerTest, LookUpSeesChangeOfSameSizeAndTime) {
  std::string filler;
  for (int i = 0; i < 5000; ++i) filler += "[user" + std::to_string(i) + "]\r\nPASSWORD=x\r\n";
  struct Case {
    const char* name;
    std::string before, after;
  };
  const Case cases[] = {
      {"small file", "[alice]\r\nPASSWORD=one\r\n", "[alice]\r\nPASSWORD=two\r\n"},
      {"change far into a large file", filler + "[alice]\r\nPASSWORD=one\r\n", filler + "[alice]\r\nPASSWORD=two\r\n"},
      {"change at the start of a large file", "[alice]\r\nPASSWORD=one\r\n" + filler,
       "[alice]\r\nPASSWORD=two\r\n" + filler},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(FileName(), c.before);
    ASSERT_EQ(FStore->FindByName("alice")->Password, "one");
    EXPECT_EQ(FStore->FindByName("alice")->Password, "one");  // from the unchanged file
    struct stat st;
    ASSERT_EQ(::stat(FileName().c_str(), &st), 0);
    const int fd = ::open(FileName().c_str(), O_WRONLY);  // in place: same inode
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, c.after.data(), c.after.size()), static_cast<ssize_t>(c.after.size()));
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::futimens(fd, times), 0);
    ::close(fd);
    struct stat now;
    ASSERT_EQ(::stat(FileName().c_str(), &now), 0);
    ASSERT_EQ(now.st_size, st.st_size);
    ASSERT_EQ(now.st_mtim.tv_nsec, st.st_mtim.tv_nsec);
    EXPECT_EQ(FStore->FindByName("alice")->Password, "two");
  }
}

// A file that has not changed for a while is not read again at every
// look-up; a change that keeps its size and modification time is still seen
// (its change time moves), and so is a file put in its place.
TEST_F(TcorvIniMailboxContainerTest, LookUpOfSettledFileSeesChangesKeepingSizeAndTime) {
  WriteFile(FileName(), "[alice]\r\nPASSWORD=one\r\n");
  // A clock a few seconds ahead: the file is older than the file clock's
  // granularity can hide.
  FStore->WallClock = [] { return WallClockNow() + 3; };
  ASSERT_EQ(FStore->FindByName("alice")->Password, "one");
  ASSERT_EQ(FStore->FindByName("alice")->Password, "one");  // from the stamp alone
  struct stat st;
  ASSERT_EQ(::stat(FileName().c_str(), &st), 0);
  const int fd = ::open(FileName().c_str(), O_WRONLY);  // in place: same inode, size and times
  ASSERT_GE(fd, 0);
  const std::string after = "[alice]\r\nPASSWORD=two\r\n";
  ASSERT_EQ(::write(fd, after.data(), after.size()), static_cast<ssize_t>(after.size()));
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::futimens(fd, times), 0);
  ::close(fd);
  EXPECT_EQ(FStore->FindByName("alice")->Password, "two");
  ASSERT_EQ(FStore->FindByName("alice")->Password, "two");
  // Another file renamed over it, with the old file's times.
  const std::string other = FileName() + ".new";
  WriteFile(other, "[alice]\r\nPASSWORD=six\r\n");
  ASSERT_EQ(::utimensat(AT_FDCWD, other.c_str(), times, 0), 0);
  ASSERT_EQ(::rename(other.c_str(), FileName().c_str()), 0);
  EXPECT_EQ(FStore->FindByName("alice")->Password, "six");
}

// On a shared store a stamp may be an old one from the attribute cache: no
// stamp vouches there, only bytes do. Every look-up reads the file; one that
// finds the bytes of the last read under the lock takes its accounts, one
// that finds others reads the file again under the lock. A lock that cannot
// be had shows which way each look-up went.
TEST_F(TcorvIniMailboxContainerTest, SharedStoreReadsTheFileAtEveryLookUp) {
  struct Case {
    const char* name;
    bool shared;
    bool changed;  // rewritten in place, size kept, between the look-ups
    bool foundWithoutLock;
    const char* password;  // once the lock can be had again
  };
  for (const Case c : {Case{"local store: the settled stamp vouches", false, false, true, "one"},
                       Case{"SHARED STORE: the same bytes vouch", true, false, true, "one"},
                       Case{"SHARED STORE: other bytes are read under the lock", true, true, false, "two"}}) {
    SCOPED_TRACE(c.name);
    FStore = std::make_unique<TcorvIniMailboxContainer>();
    FStore->FileName = FileName();
    FStore->SetSharedStore(c.shared);
    EXPECT_EQ(FStore->SharedStore(), c.shared);
    WriteFile(FileName(), "[alice]\r\nPASSWORD=one\r\n");
    FStore->WallClock = [] { return WallClockNow() + 3; };  // the file counts as settled
    ASSERT_NE(FStore->FindByName("alice"), nullptr);
    if (c.changed) {
      const int fd = ::open(FileName().c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      const std::string after = "[alice]\r\nPASSWORD=two\r\n";
      ASSERT_EQ(::write(fd, after.data(), after.size()), static_cast<ssize_t>(after.size()));
      ::close(fd);
    }
    FStore->InterruptWaits(true);  // from here every Acquire fails at once
    const TcorvMailboxPtr found = FStore->FindByName("alice");
    EXPECT_EQ(found != nullptr, c.foundWithoutLock);
    if (found) {
      EXPECT_EQ(found->Password, "one");
    }
    FStore->InterruptWaits(false);
    ASSERT_NE(FStore->FindByName("alice"), nullptr);
    EXPECT_EQ(FStore->FindByName("alice")->Password, c.password);
  }
}

// A Load waits while another process holds the lock: the holder changes the
// file before it lets go, and the Load, begun before, sees the change.
TEST_F(TcorvIniMailboxContainerTest, LoadWaitsWhileAnotherProcessHoldsTheLock) {
  WriteFile(FileName(), "[alice]\r\nPASSWORD=one\r\n");
  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ::close(go[1]);
    TcorvMutex lock(kUsersDbLockName);
    if (!Take(lock)) _exit(2);
    (void)!::write(ready[1], "x", 1);
    char c;
    if (::read(go[0], &c, 1) != 1) _exit(3);
    std::string error;
    if (!WriteFileAtomically(FileName(), "[alice]\r\nPASSWORD=two\r\n", error)) _exit(4);
    Drop(lock);
    _exit(0);
  }
  ::close(ready[1]);
  ::close(go[0]);
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  TcorvMailboxPtr found;
  std::thread login([&] { found = FStore->FindByName("alice"); });
  const bool waited = test::WaitForFlockWaiters(LockPath(), 1);
  ASSERT_EQ(::write(go[1], "x", 1), 1);
  login.join();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(ready[0]);
  ::close(go[1]);
  ASSERT_TRUE(waited) << "the look-up never waited for the lock";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Password, "two");
}

// Accounts of the stress test: every field carries the account's number and
// the version, so a torn account or a mix of two versions shows.
constexpr int kStressAccounts = 16;

std::string StressName(int I) {
  char name[16];
  std::snprintf(name, sizeof name, "user%02d", I);
  return name;
}

TcorvMailbox StressAccount(int I, int Version) {
  char version[16];
  std::snprintf(version, sizeof version, "%07d", Version);
  TcorvMailbox m;
  m.UserName = StressName(I);
  m.Password = "pw-" + m.UserName + "-" + version;
  m.FirstName = version;
  m.LastName = m.UserName;
  m.City = std::string(200, static_cast<char>('a' + Version % 26));
  m.Emails = TD7StringList({m.UserName + "." + version + "@example.org", m.UserName + "@example.org"});
  return m;
}

// The version of a whole account, or -1 for one that no version of the file held.
int VersionOf(const TcorvMailbox& M, int I) {
  const int version = std::atoi(M.FirstName.c_str());
  return M == StressAccount(I, version) ? version : -1;
}

// Rewrites the account Account of the file in place, under the system-wide
// lock taken with Call: the new bytes go over the old ones in two writes with
// a pause between them, the second beginning inside the account's section,
// so that a reader without the lock would meet half of each version. The
// store's own writers replace the file whole; this is the worst a writer
// that keeps the lock could do.
bool RewriteInPlace(const std::string& FileName, TcorvLockCall Call, const TcorvMailbox& Account) {
  TcorvMutex lock(kUsersDbLockName);
  lock.SetLockCall(Call);
  if (!Take(lock)) return false;
  std::string bytes, error;
  bool done = ReadWholeFile(FileName, bytes, error) == TcorvReadResult::Read;
  if (done) {
    TcorvProfile profile(bytes);
    WriteMailboxToProfile(profile, Account);
    const std::string text = profile.Text();
    // Just past the new password: the rest of the account still the old one.
    const std::size_t section = text.find("[" + Account.UserName + "]");
    const std::size_t passwordLine = section == std::string::npos ? section : text.find("\r\nFIRST NAME=", section);
    const std::size_t split = passwordLine == std::string::npos ? text.size() / 2 : passwordLine;
    const int fd = ::open(FileName.c_str(), O_WRONLY | O_CLOEXEC);
    done = fd >= 0 && ::pwrite(fd, text.data(), split, 0) == static_cast<ssize_t>(split);
    ::usleep(2000);
    done = done && ::pwrite(fd, text.data() + split, text.size() - split, static_cast<off_t>(split)) ==
                       static_cast<ssize_t>(text.size() - split);
    done = done && ::ftruncate(fd, static_cast<off_t>(text.size())) == 0;
    if (fd >= 0) ::close(fd);
  }
  Drop(lock);
  return done;
}

// 8 threads look accounts up while another process keeps rewriting the file.
// On a local store a look-up trusts a settled stamp; with SHARED STORE one
// that finds the bytes of the last read under the lock takes that read's
// accounts without the lock. Neither ever hands out an account of a file
// half written: not when the writer replaces the file whole, as the store's
// writers do, and with SHARED STORE not even when it writes in place (only a
// read under the lock is ever parsed).
TEST_F(TcorvIniMailboxContainerTest, LookUpsDuringRewritesByAnotherProcessSeeWholeAccounts) {
  struct Case {
    const char* name;
    bool shared;
    bool inPlace;
  };
  for (const Case c : {Case{"local store, file replaced whole", false, false},
                       Case{"SHARED STORE, file replaced whole", true, false},
                       Case{"SHARED STORE, file rewritten in place under the lock", true, true}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(FileName());
    FStore = std::make_unique<TcorvIniMailboxContainer>();
    FStore->FileName = FileName();
    FStore->SetSharedStore(c.shared);
    for (int i = 0; i < kStressAccounts; ++i) ASSERT_TRUE(FStore->AddMailbox(StressAccount(i, 0)));
    const pid_t writer = ::fork();  // while no other thread of this process runs
    ASSERT_GE(writer, 0);
    if (writer == 0) {
      TcorvIniMailboxContainer store;
      store.FileName = FileName();
      store.SetSharedStore(c.shared);
      for (int version = 1; version < 10000000; ++version) {
        const TcorvMailbox account = StressAccount(version % kStressAccounts, version);
        const bool written = c.inPlace ? RewriteInPlace(FileName(), TcorvLockCall::Fcntl, account)
                                       : store.UpdateMailbox(account);
        if (!written) _exit(2);
        // A write holds the lock through two flushes to disk (or a pause in
        // the middle); a pause lets the look-ups in between rewrites as well
        // as during them.
        ::usleep(20000);
      }
      _exit(0);
    }

    constexpr int kThreads = 8;
    constexpr int kLookUps = 1000;
    constexpr int kChangesSeen = 5;  // each thread goes on until it has seen this many new versions
    std::atomic<int> torn{0}, missing{0}, backwards{0}, starved{0};
    std::atomic<bool> stop{false};
    // A safety net for a writer that stopped writing, not a measure of speed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    auto lookUps = [&](int Thread) {
      std::map<int, int> lastVersion;
      std::vector<TcorvMailboxPtr> kept;
      int changes = 0;
      for (int n = 0; n < kLookUps || changes < kChangesSeen; ++n) {
        if (changes < kChangesSeen && std::chrono::steady_clock::now() > deadline) {
          ++starved;
          break;
        }
        const int i = (n * 7 + Thread) % kStressAccounts;
        const TcorvMailboxPtr m = FStore->FindByName(StressName(i));
        if (m == nullptr) {
          ++missing;
          continue;
        }
        const int version = VersionOf(*m, i);
        if (version < 0) ++torn;
        auto [it, added] = lastVersion.emplace(i, version);
        if (!added) {
          if (version < it->second) ++backwards;
          if (version > it->second) ++changes;
          it->second = version;
        }
        if (n % 100 == 0) kept.push_back(m);
      }
      // Accounts handed out earlier are still whole after all those reloads.
      for (const TcorvMailboxPtr& m : kept) {
        if (VersionOf(*m, std::stoi(m->UserName.substr(4))) < 0) ++torn;
      }
    };
    // One more thread reads the published snapshot as it is being replaced.
    auto snapshots = [&] {
      while (!stop) {
        (void)FStore->Load();
        const TcorvMailboxes accounts = FStore->Mailboxes();
        if (accounts.size() != kStressAccounts) ++missing;
        for (std::size_t i = 0; i < accounts.size(); ++i) {
          if (VersionOf(*accounts[i], static_cast<int>(i)) < 0) ++torn;
        }
      }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(lookUps, t);
    std::thread snapshotThread(snapshots);
    for (std::thread& t : threads) t.join();
    stop = true;
    snapshotThread.join();
    ::kill(writer, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    EXPECT_TRUE(WIFSIGNALED(status)) << "the writer stopped early, status " << status;
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(backwards, 0);
    EXPECT_EQ(starved, 0) << "look-ups saw too few rewrites";
    if (c.inPlace) continue;  // a writer killed in the middle of its writes leaves half a file
    // The writer died holding nothing or the lock; either way the file is whole.
    ASSERT_TRUE(FStore->Load());
    EXPECT_EQ(FStore->Mailboxes().size(), static_cast<std::size_t>(kStressAccounts));
  }
}

}  // namespace
}  // namespace corv
