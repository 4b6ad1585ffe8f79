// User accounts and the abstract user store that the POP3 server logs in against.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "auth/crvmPasswordSchemes.h"
#include "common/D7StringList.h"
#include "common/crvmSync.h"

namespace corv {

// One user account. Strings are byte strings in the system code page (UTF-8).
class TcorvMailbox {
 public:
  std::string UserName;
  std::string Password;  // plain text
  std::string FirstName;
  std::string LastName;
  std::string ZipCode;
  std::string Pager;
  std::string City;
  std::string HomePhone;
  std::string Organization;
  std::string Mobile;
  std::string Street;
  std::string Department;
  std::string Country;
  TD7StringList Fax;
  TD7StringList BusinessPhone;
  TD7StringList Emails;
  TD7StringList SubscribedMailboxes;

  bool operator==(const TcorvMailbox&) const = default;
};

// Accounts are immutable once a store has published them, and shared: a
// look-up hands out a reference that stays valid and unchanged however often
// other threads reload the store.
using TcorvMailboxPtr = std::shared_ptr<const TcorvMailbox>;

// The accounts of a store, in the store's order.
using TcorvMailboxes = std::vector<TcorvMailboxPtr>;

// A list of accounts that no one changes once it is built, shared by every
// look-up that read the same content: a look-up costs no copy of the list.
using TcorvMailboxList = std::shared_ptr<const TcorvMailboxes>;

// What a login check says: the password fits the account; the name or the
// password is wrong (or the account has no password); the store could not
// be asked; or no password check could run now (every slot of CheckSlots()
// stayed taken for its whole wait), and nothing was compared.
enum class TcorvLoginResult { Ok, Wrong, Unreachable, Busy };

// What a look-up of one account says: it was found; no account answers to
// the key; or the store could not be asked.
enum class TcorvLookupResult { Found, Unknown, Unreachable };

// The abstract user store. Thread safe: any number of connection threads may
// call Load, FindByName, FindByEmail and FindRecipient at once; unless a store
// says otherwise, every look-up reloads the backing store and walks the
// accounts it read itself.
class TcorvMailboxContainer {
 public:
  TcorvMailboxContainer() = default;
  virtual ~TcorvMailboxContainer() = default;
  TcorvMailboxContainer(const TcorvMailboxContainer&) = delete;
  TcorvMailboxContainer& operator=(const TcorvMailboxContainer&) = delete;

  // Calls Load; then the last account (in store order) whose UserName equals
  // Name ignoring case, or null when none matches or Load failed.
  virtual TcorvMailboxPtr FindByName(const std::string& Name);
  // Calls Load; then the last account with an Emails item equal to Address
  // ignoring case, or null.
  virtual TcorvMailboxPtr FindByEmail(const std::string& Address);

  // The account mail for Name goes to: the last one (in store order) whose
  // UserName equals Name ignoring case, else, unless Address is empty, the
  // last with an Emails item equal to Address ignoring case. Account is set
  // when Found, and may lack its Password (a store need not read it for
  // this). Unreachable tells a store that could not be read from one without
  // such an account. The default loads the store once, as Load does.
  virtual TcorvLookupResult FindRecipient(const std::string& Name, const std::string& Address,
                                          TcorvMailboxPtr& Account);

  // Checks Password for the account Name (the last one in store order whose
  // UserName equals Name ignoring case); on Ok AccountName receives that
  // account's UserName as stored, the name its mailbox folder goes by. An
  // account without a password never logs in. A name without an account
  // (or without a password) is checked against DummyPassword() and fails,
  // so that the time of the answer does not tell which names exist. A
  // stored value past the cost caps never logs in and is told once to
  // OnPasswordProblem. The default loads the store as FindByName does and
  // checks the stored value (by its scheme when UsesPasswordSchemes) after
  // the store's locks are released, so a slow hash holds up no other login.
  virtual TcorvLoginResult CheckLogin(const std::string& Name, const std::string& Password,
                                      std::string& AccountName);
  // The same, without the account's name.
  TcorvLoginResult CheckLogin(const std::string& Name, const std::string& Password);

  // Makes the value DummyPassword() hands out, unless made already; the first
  // login makes it otherwise. A host calls it as it starts, so that no login
  // pays for it.
  void PrepareLogins();

  // Told "The stored password of the account NAME asks for more than its
  // scheme's cost caps allow: it never logs in" the first time a login meets
  // such a value, once per account. Called on the login's thread; set
  // before the store is shared.
  std::function<void(const std::string&)> OnPasswordProblem;

  // Whether the store can be read now, as a service start checks it before it
  // listens; LastErrorString tells why not. The default is Load.
  virtual bool CheckStore();

  // Replaces Mailboxes with every account of the backing store and sets
  // LastErrorString as the store defines. False on failure; Mailboxes then
  // holds what was read before the failure.
  virtual bool Load();

  // The writers change the backing store only; Mailboxes shows the change at
  // the next Load. False with LastErrorString set on failure.
  virtual bool AddMailbox(const TcorvMailbox& Mailbox) = 0;
  virtual bool UpdateMailbox(const TcorvMailbox& Mailbox) = 0;
  virtual bool DeleteMailbox(const TcorvMailbox& Mailbox) = 0;

  // True: a look-up or write that waits for the store (a lock held by another
  // program) gives up at once and fails, and so do later ones, until
  // InterruptWaits(false). For a server that stops. Nothing by default.
  virtual void InterruptWaits(bool Value) {}

  // A snapshot of the accounts of the latest Load.
  TcorvMailboxes Mailboxes() const EXCLUDES(FLock);
  std::string LastErrorString() const EXCLUDES(FLock);

 protected:
  // Reads every account of the backing store, in store order, into Accounts
  // (empty on entry). Returns false on failure, with Accounts holding what was
  // read before it. Error receives the text LastErrorString takes, success or
  // not. Called from many threads at once: implementations keep their own
  // shared state under their own lock.
  virtual bool ReadAccounts(TcorvMailboxes& Accounts, std::string& Error) = 0;

  // Whether a stored password beginning with a known "{SCHEME}" is a hash
  // (src/auth/crvmPasswordSchemes.h); otherwise it is a plain text.
  virtual bool UsesPasswordSchemes() const { return false; }

  // The same as ReadAccounts, as one shared list (never null on return). The
  // default builds a new list with ReadAccounts; a store that can hand out the
  // list of an unchanged backing store again overrides this.
  virtual bool ReadAccountList(TcorvMailboxList& Accounts, std::string& Error);

  // For the writers, which set the text without a Load.
  void SetLastErrorString(std::string Text) EXCLUDES(FLock);

  // A stored value of the store's default scheme and cost (a yescrypt hash
  // when UsesPasswordSchemes, else a plain text) for a random password: what
  // a name without an account is checked against. Made once.
  const std::string& DummyPassword();
  // What the check Match of the stored value of account Name means for a
  // login; reports a value over the cost caps (see OnPasswordProblem).
  TcorvLoginResult LoginResultOf(TcorvPasswordMatch Match, const std::string& Name) EXCLUDES(FReportedLock);

 private:
  // Reads the store into Accounts and publishes the result as Mailboxes.
  bool LoadInto(TcorvMailboxList& Accounts) EXCLUDES(FLock);

  std::once_flag FDummyMade;
  std::string FDummyPassword;  // written once, under FDummyMade
  TCriticalSection FReportedLock;
  std::set<std::string> FReported GUARDED_BY(FReportedLock);  // accounts told to OnPasswordProblem

  mutable TCriticalSection FLock;
  TcorvMailboxList FMailboxes GUARDED_BY(FLock);
  std::string FLastErrorString GUARDED_BY(FLock);
  std::uint64_t FLoadsStarted GUARDED_BY(FLock) = 0;
  std::uint64_t FLoadPublished GUARDED_BY(FLock) = 0;
};

}  // namespace corv
