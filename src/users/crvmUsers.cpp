#include "users/crvmUsers.h"

#include "auth/crvmPasswordSchemes.h"

namespace corv {

bool TcorvMailboxContainer::ReadAccountList(TcorvMailboxList& Accounts, std::string& Error) {
  auto accounts = std::make_shared<TcorvMailboxes>();
  Accounts = accounts;  // keeps what was read even when ReadAccounts raises
  return ReadAccounts(*accounts, Error);
}

bool TcorvMailboxContainer::LoadInto(TcorvMailboxList& Accounts) {
  std::uint64_t ticket;
  {
    TLockGuard guard(FLock);
    ticket = ++FLoadsStarted;
  }
  Accounts.reset();
  std::string error;
  bool ok = false;
  try {
    ok = ReadAccountList(Accounts, error);
  } catch (const std::exception& e) {
    ok = false;
    error = e.what();
  } catch (...) {
    ok = false;
    error = "unknown error";
  }
  // A failure may leave no list at all: it then read nothing.
  if (Accounts == nullptr) Accounts = std::make_shared<const TcorvMailboxes>();
  TLockGuard guard(FLock);
  // Loads overlap when threads look up at once: a slower, older load never
  // replaces what a newer one published.
  if (ticket > FLoadPublished) {
    FLoadPublished = ticket;
    FMailboxes = Accounts;
    FLastErrorString = std::move(error);
  }
  return ok;
}

bool TcorvMailboxContainer::Load() {
  TcorvMailboxList accounts;
  return LoadInto(accounts);
}

TcorvMailboxPtr TcorvMailboxContainer::FindByName(const std::string& Name) {
  TcorvMailboxList accounts;
  if (!LoadInto(accounts)) return nullptr;
  for (auto it = accounts->rbegin(); it != accounts->rend(); ++it) {
    if (SameText((*it)->UserName, Name)) return *it;
  }
  return nullptr;
}

TcorvLookupResult TcorvMailboxContainer::FindRecipient(const std::string& Name, const std::string& Address,
                                                       TcorvMailboxPtr& Account) {
  Account = nullptr;
  TcorvMailboxList accounts;
  if (!LoadInto(accounts)) return TcorvLookupResult::Unreachable;
  for (auto it = accounts->rbegin(); it != accounts->rend() && Account == nullptr; ++it) {
    if (SameText((*it)->UserName, Name)) Account = *it;
  }
  for (auto it = accounts->rbegin(); it != accounts->rend() && Account == nullptr && !Address.empty(); ++it) {
    if ((*it)->Emails.IndexOf(Address) >= 0) Account = *it;
  }
  return Account != nullptr ? TcorvLookupResult::Found : TcorvLookupResult::Unknown;
}

TcorvLoginResult TcorvMailboxContainer::CheckLogin(const std::string& Name, const std::string& Password) {
  TcorvMailboxPtr account;
  TcorvMailboxPtr standIn;  // some account with a password
  {
    TcorvMailboxList accounts;
    if (!LoadInto(accounts)) return TcorvLoginResult::Unreachable;
    for (auto it = accounts->rbegin(); it != accounts->rend(); ++it) {
      if (standIn == nullptr && !(*it)->Password.empty()) standIn = *it;
      if (SameText((*it)->UserName, Name)) {
        account = *it;
        break;
      }
    }
    if (standIn == nullptr) {
      for (const TcorvMailboxPtr& each : *accounts) {
        if (!each->Password.empty()) standIn = each;
      }
    }
  }
  if (account == nullptr || account->Password.empty()) {
    // An unknown name costs what a wrong password costs: the password is
    // checked against another account's stored value (of the store's own
    // scheme and cost) and the answer ignored, so the time of the reply
    // does not tell which names exist.
    if (standIn != nullptr) (void)CheckPassword(standIn->Password, Password, UsesPasswordSchemes());
    return TcorvLoginResult::Wrong;
  }
  return CheckPassword(account->Password, Password, UsesPasswordSchemes()) == TcorvPasswordMatch::Match
             ? TcorvLoginResult::Ok
             : TcorvLoginResult::Wrong;
}

bool TcorvMailboxContainer::CheckStore() { return Load(); }

TcorvMailboxPtr TcorvMailboxContainer::FindByEmail(const std::string& Address) {
  TcorvMailboxList accounts;
  if (!LoadInto(accounts)) return nullptr;
  for (auto it = accounts->rbegin(); it != accounts->rend(); ++it) {
    if ((*it)->Emails.IndexOf(Address) >= 0) return *it;
  }
  return nullptr;
}

TcorvMailboxes TcorvMailboxContainer::Mailboxes() const {
  TLockGuard guard(FLock);
  return FMailboxes != nullptr ? *FMailboxes : TcorvMailboxes();
}

std::string TcorvMailboxContainer::LastErrorString() const {
  TLockGuard guard(FLock);
  return FLastErrorString;
}

void TcorvMailboxContainer::SetLastErrorString(std::string Text) {
  TLockGuard guard(FLock);
  FLastErrorString = std::move(Text);
}

}  // namespace corv
