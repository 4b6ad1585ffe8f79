// The corvaneMail.db reader and writer: any bytes as the file user database.
//
// - The profile reader keeps every byte: writing back an unchanged file gives
//   the same bytes.
// - Load succeeds and gives one account per section.
// - An account that AddMailbox accepts reads back the same from a new file
//   (lists as comma text gives them back: an empty last item of two or more
//   is lost).
// - UpdateMailbox and DeleteMailbox touch only the sections named after the
//   account: every other account stays as it was.
#include <cstdlib>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "common/D7StringList.h"
#include "users/crvmIniUsers.h"
#include "users/crvmProfile.h"

namespace {

std::string ReadBack(const std::string& Path) {
  std::string content, error;
  FUZZ_CHECK(corv::ReadWholeFile(Path, content, error) == corv::TcorvReadResult::Read);
  return content;
}

void NormalizeList(corv::TD7StringList& List) {
  std::vector<std::string> items = List.Items();
  if (items.size() >= 2 && items.back().empty()) items.pop_back();
  List = corv::TD7StringList(std::move(items));
}

corv::TcorvMailbox Normalized(corv::TcorvMailbox Account) {
  NormalizeList(Account.Fax);
  NormalizeList(Account.BusinessPhone);
  NormalizeList(Account.Emails);
  NormalizeList(Account.SubscribedMailboxes);
  return Account;
}

std::vector<corv::TcorvMailbox> Accounts(corv::TcorvIniMailboxContainer& Users) {
  FUZZ_CHECK(Users.Load());
  std::vector<corv::TcorvMailbox> out;
  for (const corv::TcorvMailboxPtr& a : Users.Mailboxes()) out.push_back(*a);
  return out;
}

struct TStore {
  explicit TStore(const std::string& Path) { Users.FileName = Path; }
  corv::TcorvIniMailboxContainer Users;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string lockDir = corv::fuzz::ProcessTempDir() + "lock";
  corv::fuzz::MakeDirOrDie(lockDir);
  ::setenv("CORVANE_LOCK_DIR", lockDir.c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  const std::string_view text = corv::fuzz::AsText(Data, Size);
  const std::string folder = corv::fuzz::ProcessTempDir();
  const std::string path = folder + "corvaneMail.db";
  const std::string fresh = folder + "fresh.db";
  corv::fuzz::RemoveFilesExcept(folder, {"lock"});

  const corv::TcorvProfile profile(text);
  FUZZ_CHECK(profile.Text() == text);

  corv::fuzz::WriteFileOrDie(path, text);
  TStore store(path);
  const std::vector<corv::TcorvMailbox> before = Accounts(store.Users);
  FUZZ_CHECK(static_cast<int>(before.size()) == profile.SectionCount());
  if (before.empty()) return 0;

  // The first account, alone in a new file.
  corv::TcorvMailbox account = before[0];
  {
    TStore one(fresh);
    if (one.Users.AddMailbox(account)) {
      const std::vector<corv::TcorvMailbox> back = Accounts(one.Users);
      FUZZ_CHECK(back.size() == 1);
      FUZZ_CHECK(back[0] == Normalized(account));
    }
  }

  // The same account with a new password, written into the file it came from.
  account.Password = "fuzz new password";
  if (store.Users.UpdateMailbox(account)) {
    const corv::TcorvProfile written(ReadBack(path));
    const std::vector<corv::TcorvMailbox> after = Accounts(store.Users);
    FUZZ_CHECK(after.size() == before.size() || after.size() == before.size() + 1);
    for (std::size_t i = 0; i < after.size(); ++i) {
      if (corv::SameText(written.SectionName(static_cast<int>(i)), account.UserName)) {
        FUZZ_CHECK(after[i] == Normalized(account));
      } else {
        FUZZ_CHECK(i < before.size() && after[i] == before[i]);
      }
    }
  }

  // Deleting it leaves every other section's account.
  const std::vector<corv::TcorvMailbox> beforeDelete = Accounts(store.Users);
  const corv::TcorvProfile beforeDeleteProfile(ReadBack(path));
  if (store.Users.DeleteMailbox(account)) {
    std::vector<corv::TcorvMailbox> expected;
    for (std::size_t i = 0; i < beforeDelete.size(); ++i) {
      if (!corv::SameText(beforeDeleteProfile.SectionName(static_cast<int>(i)), account.UserName)) {
        expected.push_back(beforeDelete[i]);
      }
    }
    FUZZ_CHECK(Accounts(store.Users) == expected);
  }
  return 0;
}
