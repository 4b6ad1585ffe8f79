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
  std::string accountName;
  return CheckLogin(Name, Password, accountName);
}

TcorvLoginResult TcorvMailboxContainer::CheckLogin(const std::string& Name, const std::string& Password,
                                                   std::string& AccountName) {
  TcorvMailboxPtr account;
  {
    TcorvMailboxList accounts;
    if (!LoadInto(accounts)) return TcorvLoginResult::Unreachable;
    for (auto it = accounts->rbegin(); it != accounts->rend(); ++it) {
      if (SameText((*it)->UserName, Name)) {
        account = *it;
        break;
      }
    }
  }
  if (account == nullptr || account->Password.empty()) {
    // An unknown name costs what a wrong password costs, and may be told
    // to wait as one is: the answer of the stand-in's check is ignored.
    if (CheckPassword(DummyPassword(), Password, UsesPasswordSchemes()) == TcorvPasswordMatch::Busy) {
      return TcorvLoginResult::Busy;
    }
    return TcorvLoginResult::Wrong;
  }
  const TcorvLoginResult result =
      LoginResultOf(CheckPassword(account->Password, Password, UsesPasswordSchemes()), account->UserName);
  if (result == TcorvLoginResult::Ok) AccountName = account->UserName;
  return result;
}

void TcorvMailboxContainer::PrepareLogins() { (void)DummyPassword(); }

const std::string& TcorvMailboxContainer::DummyPassword() {
  std::call_once(FDummyMade, [this] { FDummyPassword = MakeDummyStoredPassword(UsesPasswordSchemes()); });
  return FDummyPassword;
}

TcorvLoginResult TcorvMailboxContainer::LoginResultOf(TcorvPasswordMatch Match, const std::string& Name) {
  switch (Match) {
    case TcorvPasswordMatch::Match:
      return TcorvLoginResult::Ok;
    case TcorvPasswordMatch::Busy:
      return TcorvLoginResult::Busy;
    case TcorvPasswordMatch::OverCostCap: {
      // Said once per account: a guesser's every try must not fill the log.
      constexpr std::size_t kMostReported = 4096;
      bool report = false;
      {
        TLockGuard guard(FReportedLock);
        if (FReported.size() < kMostReported) report = FReported.insert(Name).second;
      }
      if (report && OnPasswordProblem) {
        std::string shown;
        for (const char c : Name) shown += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
        OnPasswordProblem("The stored password of the account " + shown +
                          " asks for more than its scheme's cost caps allow: it never logs in");
      }
      return TcorvLoginResult::Wrong;
    }
    case TcorvPasswordMatch::Mismatch:
      break;
  }
  return TcorvLoginResult::Wrong;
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
