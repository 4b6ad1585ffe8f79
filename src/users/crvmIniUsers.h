// The file user database: the accounts of corvaneMail.db in the mail root,
// shared with the suite's other programs under a system-wide lock.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/crvmSync.h"
#include "platform/crvmFileIO.h"
#include "platform/crvmMutex.h"
#include "users/crvmProfile.h"
#include "users/crvmUsers.h"

namespace corv {

// The name of the system-wide lock around every use of corvaneMail.db.
inline constexpr const char* kUsersDbLockName = "CORVANE_MAIL_SERVER_USERS_DB";
// The file's name inside the mail root.
inline constexpr const char* kUsersDbFileName = "corvaneMail.db";

// The user store kept in an ini file, one section per account (the format is
// in docs/corvaneMail-db.md). Every operation reads the file afresh while it
// holds the lock FMutex, so a change by any program shows at the next look-up;
// only a look-up that finds the file still holding its last reading under the
// lock (a settled stamp, or with SharedStore the same bytes) hands out that
// reading's accounts without the lock. Nothing read without the lock is ever
// parsed, so no look-up takes half of a change, even one written in place.
// Thread safe, as its base: FileName is set once before the first use.
class TcorvIniMailboxContainer : public TcorvMailboxContainer {
 public:
  TcorvIniMailboxContainer();
  ~TcorvIniMailboxContainer() override;

  // Writes the account's seventeen keys into the section named after its
  // UserName (added at the end of the file when missing; the file is created
  // when missing). Keys of the section that the account has no field for stay.
  // The file is replaced as a whole, so a failure leaves it as it was. False
  // with LastErrorString set when the account cannot be stored so that it
  // reads back the same (an invalid user name, a line break in a value) or the
  // file cannot be written ("Unable to write to <file>").
  bool AddMailbox(const TcorvMailbox& Mailbox) override;
  // The same as AddMailbox.
  bool UpdateMailbox(const TcorvMailbox& Mailbox) override;
  // Removes every section named after the account's UserName. True, with the
  // file untouched, when there is none.
  bool DeleteMailbox(const TcorvMailbox& Mailbox) override;

  // What EditMailbox does with the account named UserName.
  enum class TEditMode {
    Add,     // writes a new section; refused when one is named so
    Change,  // hands the account to Edit and writes it back; refused when missing
    Delete,  // removes its sections; refused when missing
  };
  // One read, change and atomic replace of the file under the lock, so that
  // no other writer comes between the check and the write. False with
  // LastErrorString set when refused ("The account NAME exists", "There is
  // no account NAME") or when the file cannot be written. For Add, Edit fills
  // the new account (its UserName set already).
  bool EditMailbox(const std::string& UserName, TEditMode Mode, const std::function<void(TcorvMailbox&)>& Edit);

  // Sets each key of Values (key, value) in the account UserName's section
  // (an empty value included), in one locked read, change and atomic
  // replace; every other line stays as it is. For the keys the account
  // writers leave alone (QUOTA, QUOTA MESSAGES). False with LastErrorString
  // set, and the file untouched, when there is no such account ("There is
  // no account NAME"), a value holds a line break, or the file cannot be
  // written.
  bool SetAccountKeys(const std::string& UserName, const std::vector<std::pair<std::string, std::string>>& Values);

  // Ends every wait for the system-wide lock at once (the operation fails)
  // while Value is true.
  void InterruptWaits(bool Value) override;

  // The file's full path.
  std::string FileName;
  // Told "Cannot read the user store FILE: " and the lock's reason when a
  // look-up fails because the system-wide lock could not be taken: once,
  // then not again until a look-up has taken the lock. Called on the
  // looking-up thread; set before the store is shared.
  std::function<void(const std::string&)> OnLockError;
  // [GENERAL] PASSWORD SCHEMES: a PASSWORD value beginning with a known
  // "{SCHEME}" is a hash. Off, every value is a plain password, as the suite's
  // other programs read it.
  bool PasswordSchemes = false;
  // The wall clock (seconds since the epoch) against which a read tells
  // whether the file's stamp has settled; nullptr for the system's. Set once
  // before the first use, like FileName; tests move it on instead of waiting.
  std::int64_t (*WallClock)() = nullptr;
  // [GENERAL] SHARED STORE: the file lies on a network file system. Every
  // look-up then reads the file (its stamp may be an old one from the
  // attribute cache): a file that holds exactly the bytes of the last read
  // gives that read's accounts, any other is read again under the lock. The
  // system-wide lock is an fcntl lock, which NFSv4 carries to the server.
  // Set once before the first use.
  void SetSharedStore(bool Value);
  bool SharedStore() const { return FSharedStore; }
  // The user besides root and this process's own whose lock file the
  // system-wide lock takes (TcorvMutex::SetTrustedOwner). Set once before
  // the first use.
  void SetLockOwner(uid_t Owner) { FMutex.SetTrustedOwner(Owner); }

 protected:
  // A missing file holds no accounts (true); a file that exists but cannot be
  // read is a failure, and so is a lock that cannot be taken (see TcorvMutex). When the file's bytes equal those of the previous read,
  // the accounts built then are handed out again; when its stamp is still the
  // settled one of that read (StampSettled), the file is not even read.
  bool ReadAccounts(TcorvMailboxes& Accounts, std::string& Error) override;
  bool ReadAccountList(TcorvMailboxList& Accounts, std::string& Error) override;
  bool UsesPasswordSchemes() const override { return PasswordSchemes; }

 private:
  // Reads the file for a write: empty when missing; raises when unreadable.
  TcorvProfile ReadForWrite(std::string& Bytes);
  // Replaces the file with Text; raises "Unable to write to <file>".
  void Save(const std::string& Text);
  // One locked read, Change and (when the text changed) atomic replace of
  // the file. False with LastErrorString set when the lock, the read, Change
  // or the write fails; the file is then untouched.
  bool ChangeFile(const std::function<void(TcorvProfile&)>& Change);
  // WriteMailboxToProfile, its error named after the file.
  void StoreAccount(TcorvProfile& Profile, const TcorvMailbox& Mailbox) const;

  TcorvMutex FMutex;
  bool FSharedStore = false;
  std::atomic<bool> FLockFailing{false};  // OnLockError was told, no lock taken since
  // The bytes of the last successful read and the accounts built from them.
  TCriticalSection FCacheLock;
  TcorvFileReader FReader GUARDED_BY(FCacheLock);
  bool FCacheValid GUARDED_BY(FCacheLock) = false;
  std::string FCacheBytes GUARDED_BY(FCacheLock);
  TcorvMailboxList FCacheAccounts GUARDED_BY(FCacheLock);
  // The file's stamp before that read, and whether it vouches for the bytes.
  TcorvFileStamp FCacheStamp GUARDED_BY(FCacheLock);
  bool FCacheStamped GUARDED_BY(FCacheLock) = false;
};

// The keys of an account's own quota; the account writers leave them as
// they are.
inline constexpr const char* kQuotaKey = "QUOTA";
inline constexpr const char* kQuotaMessagesKey = "QUOTA MESSAGES";

// The account of the section at Index, read as the file user database reads
// it: keys from the first section of that name, "USER NAME" falling back to
// the section name.
TcorvMailbox MailboxFromProfile(const TcorvProfile& Profile, int Index);
// Writes the seventeen keys of Mailbox into its section (not the quota
// keys, which stay as they are). Raises
// EcorvProfileError, changing nothing, when they cannot be stored.
void WriteMailboxToProfile(TcorvProfile& Profile, const TcorvMailbox& Mailbox);

}  // namespace corv
