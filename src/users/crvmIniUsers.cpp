#include "users/crvmIniUsers.h"

#include <stdexcept>

#include "platform/crvmFileIO.h"

namespace corv {

namespace {

// The keys of an account's section, in the order a new section gets them.
struct TKeyField {
  const char* Key;
  std::string TcorvMailbox::*Text;   // a plain-text field, or
  TD7StringList TcorvMailbox::*List;  // a list stored as comma text
};

const TKeyField kKeys[] = {
    {"USER NAME", &TcorvMailbox::UserName, nullptr},
    {"PASSWORD", &TcorvMailbox::Password, nullptr},
    {"FIRST NAME", &TcorvMailbox::FirstName, nullptr},
    {"LAST NAME", &TcorvMailbox::LastName, nullptr},
    {"EMAILS", nullptr, &TcorvMailbox::Emails},
    {"STREET", &TcorvMailbox::Street, nullptr},
    {"CITY", &TcorvMailbox::City, nullptr},
    {"ZIP CODE", &TcorvMailbox::ZipCode, nullptr},
    {"COUNTRY", &TcorvMailbox::Country, nullptr},
    {"HOME PHONE", &TcorvMailbox::HomePhone, nullptr},
    {"ORGANIZATION", &TcorvMailbox::Organization, nullptr},
    {"DEPARTMENT", &TcorvMailbox::Department, nullptr},
    {"BUSINESS PHONE", nullptr, &TcorvMailbox::BusinessPhone},
    {"FAX", nullptr, &TcorvMailbox::Fax},
    {"PAGER", &TcorvMailbox::Pager, nullptr},
    {"MOBILE", &TcorvMailbox::Mobile, nullptr},
    {"SUBSCRIBED MAILBOXES", nullptr, &TcorvMailbox::SubscribedMailboxes},
};

}  // namespace

TcorvMailbox MailboxFromProfile(const TcorvProfile& Profile, int Index) {
  TcorvMailbox mailbox;
  const std::string& name = Profile.SectionName(Index);
  // A name that occurs twice reads its keys from the first section of that name.
  const int first = Profile.IndexOfSection(name);
  std::string value;
  for (const TKeyField& field : kKeys) {
    value.clear();
    if (field.Text == &TcorvMailbox::UserName) value = name;
    Profile.ReadValue(first, field.Key, value);
    if (field.Text != nullptr) {
      mailbox.*field.Text = value;
    } else {
      (mailbox.*field.List).SetCommaText(value);
    }
  }
  Profile.ReadValue(first, kQuotaKey, mailbox.Quota);
  Profile.ReadValue(first, kQuotaMessagesKey, mailbox.QuotaMessages);
  return mailbox;
}

void WriteMailboxToProfile(TcorvProfile& Profile, const TcorvMailbox& Mailbox) {
  // Check everything first, so that a refusal changes nothing.
  TcorvProfile::ValidateSectionName(Mailbox.UserName);
  std::vector<std::string> values;
  values.reserve(std::size(kKeys));
  for (const TKeyField& field : kKeys) {
    values.push_back(field.Text != nullptr ? Mailbox.*field.Text : (Mailbox.*field.List).CommaText());
    TcorvProfile::ValidateValue(values.back());
  }
  for (std::size_t i = 0; i < std::size(kKeys); ++i) {
    Profile.WriteString(Mailbox.UserName, kKeys[i].Key, values[i]);
  }
}

TcorvIniMailboxContainer::TcorvIniMailboxContainer() : FMutex(kUsersDbLockName) {}

TcorvIniMailboxContainer::~TcorvIniMailboxContainer() = default;

void TcorvIniMailboxContainer::SetSharedStore(bool Value) {
  FSharedStore = Value;
  FMutex.SetLockCall(Value ? TcorvLockCall::Fcntl : TcorvLockCall::Flock);
}

bool TcorvIniMailboxContainer::ReadAccounts(TcorvMailboxes& Accounts, std::string& Error) {
  TcorvMailboxList list;
  const bool ok = ReadAccountList(list, Error);
  Accounts = *list;
  return ok;
}

bool TcorvIniMailboxContainer::ReadAccountList(TcorvMailboxList& Accounts, std::string& Error) {
  static const TcorvMailboxList kNone = std::make_shared<const TcorvMailboxes>();
  // A file whose settled stamp is that of the last read holds the bytes of
  // that read: the accounts are handed out without the lock and the read.
  // On a shared store no stamp vouches (an attribute cache may show an old
  // one), but bytes do: a file that still holds exactly the bytes of the
  // last read under the lock holds those accounts, and another read under
  // the lock would give them again.
  const std::int64_t started = WallClock != nullptr ? WallClock() : WallClockNow();
  TcorvFileStamp stamp;
  const bool stamped = !FSharedStore && FileStampOf(FileName, stamp);
  {
    TLockGuard cache(FCacheLock);
    if (stamped && FCacheValid && FCacheStamped && stamp == FCacheStamp) {
      Accounts = FCacheAccounts;
      return true;
    }
    if (FSharedStore && FCacheValid && FReader.Unchanged(FileName, FCacheBytes)) {
      Accounts = FCacheAccounts;
      return true;
    }
  }
  TcorvMutexGuard lock(FMutex);
  if (!lock.Held()) {
    // Nothing is read without the lock: a lock file that cannot be trusted
    // or taken fails every look-up, and with it every login.
    Error = lock.Error();
    Accounts = kNone;
    if (!FLockFailing.exchange(true) && OnLockError) OnLockError("Cannot read the user store " + FileName + ": " + Error);
    return false;
  }
  FLockFailing.store(false);
  TLockGuard cache(FCacheLock);
  // Taken before the read: a change after it shows in a later stamp.
  FCacheStamped = stamped && StampSettled(stamp, started);
  FCacheStamp = stamp;
  std::string bytes;
  switch (FReader.Read(FileName, bytes, Error, FCacheValid ? &FCacheBytes : nullptr)) {
    case TcorvReadResult::Same:
      Accounts = FCacheAccounts;
      return true;
    case TcorvReadResult::Missing:
      // No file yet: no accounts.
      FCacheValid = false;
      FCacheBytes.clear();
      FCacheAccounts.reset();
      Accounts = kNone;
      return true;
    case TcorvReadResult::Failed:
      FCacheValid = false;
      Accounts = kNone;
      return false;
    case TcorvReadResult::Read:
      break;
  }
  // The file is parsed once; the accounts are built from the parsed lines.
  FCacheValid = false;  // until the new list is complete
  const TcorvProfile profile(bytes);
  const int count = profile.SectionCount();
  auto accounts = std::make_shared<TcorvMailboxes>();
  accounts->reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    accounts->push_back(std::make_shared<const TcorvMailbox>(MailboxFromProfile(profile, i)));
  }
  FCacheAccounts = accounts;
  FCacheBytes = std::move(bytes);
  FCacheValid = true;
  Accounts = std::move(accounts);
  return true;
}

TcorvProfile TcorvIniMailboxContainer::ReadForWrite(std::string& Bytes) {
  std::string error;
  switch (ReadWholeFile(FileName, Bytes, error)) {
    case TcorvReadResult::Missing:
      Bytes.clear();
      break;
    case TcorvReadResult::Failed:
      // Replacing a file that cannot be read would lose every account in it.
      throw std::runtime_error("Unable to write to " + FileName);
    default:
      break;
  }
  return TcorvProfile(Bytes);
}

void TcorvIniMailboxContainer::Save(const std::string& Text) {
  std::string error;
  if (!WriteFileAtomically(FileName, Text, error)) throw std::runtime_error("Unable to write to " + FileName);
}

bool TcorvIniMailboxContainer::ChangeFile(const std::function<void(TcorvProfile&)>& Change) {
  try {
    TcorvMutexGuard lock(FMutex);
    if (!lock.Held()) throw std::runtime_error(lock.Error());
    std::string bytes;
    TcorvProfile profile = ReadForWrite(bytes);
    Change(profile);
    const std::string text = profile.Text();
    if (text != bytes) Save(text);
    return true;
  } catch (const std::exception& e) {
    SetLastErrorString(e.what());
  } catch (...) {
    SetLastErrorString("Unable to write to " + FileName);
  }
  return false;
}

void TcorvIniMailboxContainer::StoreAccount(TcorvProfile& Profile, const TcorvMailbox& Mailbox) const {
  try {
    WriteMailboxToProfile(Profile, Mailbox);
  } catch (const EcorvProfileError& e) {
    throw std::runtime_error("Cannot store the account in " + FileName + ": " + e.what());
  }
}

bool TcorvIniMailboxContainer::AddMailbox(const TcorvMailbox& Mailbox) {
  return ChangeFile([&](TcorvProfile& Profile) { StoreAccount(Profile, Mailbox); });
}

bool TcorvIniMailboxContainer::EditMailbox(const std::string& UserName, TEditMode Mode,
                                           const std::function<void(TcorvMailbox&)>& Edit) {
  return ChangeFile([&](TcorvProfile& Profile) {
    const int index = Profile.IndexOfSection(UserName);
    if (Mode == TEditMode::Add && index >= 0) throw std::runtime_error("The account " + UserName + " exists");
    if (Mode != TEditMode::Add && index < 0) throw std::runtime_error("There is no account " + UserName);
    if (Mode == TEditMode::Delete) {
      (void)Profile.EraseSection(UserName);  // there is one: checked above
      return;
    }
    TcorvMailbox account;
    if (Mode == TEditMode::Change) {
      account = MailboxFromProfile(Profile, index);
    } else {
      account.UserName = UserName;
    }
    if (Edit) Edit(account);
    StoreAccount(Profile, account);
  });
}

bool TcorvIniMailboxContainer::SetAccountKeys(const std::string& UserName,
                                              const std::vector<std::pair<std::string, std::string>>& Values) {
  return ChangeFile([&](TcorvProfile& Profile) {
    const int index = Profile.IndexOfSection(UserName);
    if (index < 0) throw std::runtime_error("There is no account " + UserName);
    try {
      // Everything is checked first, so that a refusal changes nothing.
      const std::string section = Profile.SectionName(index);
      TcorvProfile::ValidateSectionName(section);
      for (const auto& [key, value] : Values) {
        TcorvProfile::ValidateKey(key);
        TcorvProfile::ValidateValue(value);
      }
      // The first section of the name is the account's: written under its own spelling.
      for (const auto& [key, value] : Values) Profile.WriteString(section, key, value);
    } catch (const EcorvProfileError& e) {
      throw std::runtime_error("Cannot store the account in " + FileName + ": " + e.what());
    }
  });
}

void TcorvIniMailboxContainer::InterruptWaits(bool Value) { FMutex.Interrupt(Value); }

bool TcorvIniMailboxContainer::UpdateMailbox(const TcorvMailbox& Mailbox) { return AddMailbox(Mailbox); }

bool TcorvIniMailboxContainer::DeleteMailbox(const TcorvMailbox& Mailbox) {
  // A name without a section changes nothing, and the file is not rewritten.
  return ChangeFile([&](TcorvProfile& Profile) { (void)Profile.EraseSection(Mailbox.UserName); });
}

}  // namespace corv
