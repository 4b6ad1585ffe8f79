// The look-up rules that every user store shares, shown on a store whose
// backing store is a list in memory.
#include "users/crvmUsers.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/CheckSlotsTaken.h"

namespace corv {
namespace {

TcorvMailboxPtr Account(const std::string& UserName, const std::string& Password,
                        std::vector<std::string> Emails = {}) {
  auto m = std::make_shared<TcorvMailbox>();
  m->UserName = UserName;
  m->Password = Password;
  m->Emails = TD7StringList(std::move(Emails));
  return m;
}

class TListStore : public TcorvMailboxContainer {
 public:
  TcorvMailboxes Stored;
  bool Fail = false;
  bool Raise = false;  // raise after reading the first account
  bool Schemes = false;
  std::string Error;

  bool AddMailbox(const TcorvMailbox&) override { return false; }
  bool UpdateMailbox(const TcorvMailbox&) override { return false; }
  bool DeleteMailbox(const TcorvMailbox&) override { return false; }

 protected:
  bool UsesPasswordSchemes() const override { return Schemes; }
  bool ReadAccounts(TcorvMailboxes& Accounts, std::string& Error_) override {
    if (Raise) {
      Accounts.push_back(Stored.at(0));
      throw std::runtime_error("directory went away");
    }
    Accounts = Stored;
    Error_ = Error;
    return !Fail;
  }
};

TEST(TcorvMailboxContainerTest, FindByNameIgnoresCaseAndTheLaterOfEqualNamesWins) {
  TListStore store;
  store.Stored = {Account("alice", "a1"), Account("BOB", "b1"), Account("carol", "c1"), Account("bob", "b2")};
  struct Case {
    const char* name;
    std::string key;
    const char* password;  // nullptr: not found
  };
  const Case cases[] = {
      {"exact", "alice", "a1"},
      {"upper case finds lower case", "ALICE", "a1"},
      {"later of two equal names", "Bob", "b2"},
      {"only part of a name", "ali", nullptr},
      {"name with more", "alice2", nullptr},
      {"unknown", "dave", nullptr},
      {"empty", "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TcorvMailboxPtr found = store.FindByName(c.key);
    if (c.password == nullptr) {
      EXPECT_EQ(found, nullptr);
    } else {
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(found->Password, c.password);
    }
  }
}

TEST(TcorvMailboxContainerTest, FindByEmailMatchesWholeItemsIgnoringCase) {
  TListStore store;
  store.Stored = {Account("a", "pa", {"a@example.org", "sales@example.org"}), Account("none", "pn"),
                  Account("b", "pb", {"b@example.org"}), Account("c", "pc", {"SALES@example.org"})};
  struct Case {
    const char* name;
    std::string key;
    const char* password;
  };
  const Case cases[] = {
      {"first item", "a@example.org", "pa"},
      {"any item", "b@example.org", "pb"},
      {"later of two equal items, other case", "Sales@Example.org", "pc"},
      {"part of an item", "example.org", nullptr},
      {"item with more", "a@example.org.uk", nullptr},
      {"empty address: an account without addresses is never found", "", nullptr},
      {"the user name is no address", "none", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TcorvMailboxPtr found = store.FindByEmail(c.key);
    if (c.password == nullptr) {
      EXPECT_EQ(found, nullptr);
    } else {
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(found->Password, c.password);
    }
  }
}

// A recipient: by name first, then by address, with one load of the store;
// a store that cannot be read is told from one without the account.
TEST(TcorvMailboxContainerTest, FindRecipientTriesTheNameThenTheAddress) {
  TListStore store;
  store.Stored = {Account("alice", "a1", {"bob@example.org"}), Account("bob", "b1"),
                  Account("carol", "c1", {"c@example.org"}), Account("Carol", "c2", {"C@example.org"})};
  struct Case {
    const char* name;
    std::string key;
    std::string address;
    TcorvLookupResult expected;
    const char* password;  // of the account found
  };
  const Case cases[] = {
      {"name", "ALICE", "x@example.org", TcorvLookupResult::Found, "a1"},
      {"the name wins over another account's address", "bob", "bob@example.org", TcorvLookupResult::Found, "b1"},
      {"address when no name matches", "c", "c@EXAMPLE.org", TcorvLookupResult::Found, "c2"},
      {"no address given", "c", "", TcorvLookupResult::Unknown, nullptr},
      {"neither", "dave", "dave@example.org", TcorvLookupResult::Unknown, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TcorvMailboxPtr found = Account("stale", "");
    EXPECT_EQ(store.FindRecipient(c.key, c.address, found), c.expected);
    if (c.password == nullptr) {
      EXPECT_EQ(found, nullptr);
    } else {
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(found->Password, c.password);
    }
  }
  store.Fail = true;
  store.Error = "cannot read";
  TcorvMailboxPtr found;
  EXPECT_EQ(store.FindRecipient("alice", "bob@example.org", found), TcorvLookupResult::Unreachable);
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(store.LastErrorString(), "cannot read");
}

TEST(TcorvMailboxContainerTest, EmptyStoreFindsNothing) {
  TListStore store;
  EXPECT_TRUE(store.Load());
  EXPECT_TRUE(store.Mailboxes().empty());
  EXPECT_EQ(store.FindByName("alice"), nullptr);
  EXPECT_EQ(store.FindByEmail("alice@example.org"), nullptr);
}

// A store that cannot be read holds no one, even if an earlier Load found the account.
TEST(TcorvMailboxContainerTest, LookUpIsNilWhenLoadFails) {
  TListStore store;
  store.Stored = {Account("alice", "a1", {"alice@example.org"})};
  ASSERT_NE(store.FindByName("alice"), nullptr);
  store.Fail = true;
  store.Error = "cannot read";
  EXPECT_EQ(store.FindByName("alice"), nullptr);
  EXPECT_EQ(store.FindByEmail("alice@example.org"), nullptr);
  EXPECT_FALSE(store.Load());
  EXPECT_EQ(store.LastErrorString(), "cannot read");
  store.Fail = false;
  store.Error.clear();
  EXPECT_TRUE(store.Load());
  EXPECT_EQ(store.LastErrorString(), "");
}

TEST(TcorvMailboxContainerTest, RaisingReadFailsLoadAndKeepsWhatWasRead) {
  TListStore store;
  store.Stored = {Account("alice", "a1"), Account("bob", "b1")};
  store.Raise = true;
  EXPECT_FALSE(store.Load());
  EXPECT_EQ(store.LastErrorString(), "directory went away");
  ASSERT_EQ(store.Mailboxes().size(), 1u);
  EXPECT_EQ(store.Mailboxes()[0]->UserName, "alice");
  EXPECT_EQ(store.FindByName("alice"), nullptr);
}

// The account handed out is the caller's to keep: reloads that drop or
// replace it leave it as it was.
TEST(TcorvMailboxContainerTest, ReturnedAccountOutlivesReloads) {
  TListStore store;
  store.Stored = {Account("alice", "old")};
  const TcorvMailboxPtr kept = store.FindByName("alice");
  ASSERT_NE(kept, nullptr);
  store.Stored = {Account("alice", "new")};
  EXPECT_EQ(store.FindByName("alice")->Password, "new");
  store.Stored.clear();
  EXPECT_TRUE(store.Load());
  EXPECT_TRUE(store.Mailboxes().empty());
  EXPECT_EQ(kept->UserName, "alice");
  EXPECT_EQ(kept->Password, "old");
}

// A login tells the name the account is stored under: its mailbox folder's.
TEST(TcorvMailboxContainerTest, CheckLoginNamesTheAccountAsStored) {
  TListStore store;
  store.Stored = {Account("Anna", "pw"), Account("bert", "")};
  std::string name = "untouched";
  EXPECT_EQ(store.CheckLogin("ANNA", "pw", name), TcorvLoginResult::Ok);
  EXPECT_EQ(name, "Anna");
  name = "untouched";
  EXPECT_EQ(store.CheckLogin("anna", "PW", name), TcorvLoginResult::Wrong);
  EXPECT_EQ(store.CheckLogin("bert", "", name), TcorvLoginResult::Wrong);
  EXPECT_EQ(store.CheckLogin("carl", "pw", name), TcorvLoginResult::Wrong);
  EXPECT_EQ(name, "untouched");
}

// A name without an account is checked against a stand-in of the store's
// own default scheme and cost, never against some other account's value:
// with every check slot taken, it waits as a known hashed account does,
// although the last account's password here is a plain one.
TEST(TcorvMailboxContainerTest, UnknownNamesCostAHashOfTheStoresDefaultScheme) {
  TListStore store;
  store.Schemes = true;
  store.Stored = {Account("anna", MakePasswordHash("pw")), Account("nopw", ""), Account("bert", "{PLAIN}pw")};
  store.PrepareLogins();
  {
    test::TCheckSlotsTaken taken;
    ASSERT_TRUE(taken.Held());
    EXPECT_EQ(store.CheckLogin("anna", "pw"), TcorvLoginResult::Busy);
    EXPECT_EQ(store.CheckLogin("nobody", "pw"), TcorvLoginResult::Busy);
    EXPECT_EQ(store.CheckLogin("nopw", ""), TcorvLoginResult::Busy);
    EXPECT_EQ(store.CheckLogin("bert", "pw"), TcorvLoginResult::Ok);  // a plain value takes no slot
  }
  EXPECT_EQ(store.CheckLogin("anna", "pw"), TcorvLoginResult::Ok);
  EXPECT_EQ(store.CheckLogin("nobody", "pw"), TcorvLoginResult::Wrong);
  // A store of plain passwords compares plain texts for every name.
  TListStore plain;
  plain.Stored = {Account("anna", "pw")};
  test::TCheckSlotsTaken taken;
  EXPECT_EQ(plain.CheckLogin("nobody", "pw"), TcorvLoginResult::Wrong);
  EXPECT_EQ(plain.CheckLogin("anna", "pw"), TcorvLoginResult::Ok);
}

// A stored value past the cost caps is never computed and never logs in;
// the host hears of it once per account, however often it is tried.
TEST(TcorvMailboxContainerTest, ValueOverTheCostCapsIsToldOnce) {
  TListStore store;
  store.Schemes = true;
  store.Stored = {Account("carl", "{SHA512-CRYPT}$6$rounds=999999999$saltsalt$AAAA"),
                  Account("dora", "{ARGON2ID}$argon2id$v=19$m=1048576,t=1,p=1$c2FsdHNhbHQ$AAAA")};
  std::vector<std::string> told;
  store.OnPasswordProblem = [&told](const std::string& Text) { told.push_back(Text); };
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(store.CheckLogin("carl", "x"), TcorvLoginResult::Wrong);
    EXPECT_EQ(store.CheckLogin("Dora", "x"), TcorvLoginResult::Wrong);
  }
  EXPECT_EQ(told, (std::vector<std::string>{
                      "The stored password of the account carl asks for more than its scheme's cost caps allow: "
                      "it never logs in",
                      "The stored password of the account dora asks for more than its scheme's cost caps allow: "
                      "it never logs in"}));
}

}  // namespace
}  // namespace corv
