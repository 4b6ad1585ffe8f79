// What a mailbox holds against its quota, counted without listing the folder
// at every delivery: the sizes the folder's index.db records, and a journal
// (usage.db, beside it) of the messages delivered since. docs/usage-db.md
// describes the file and when the folder is counted afresh.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/crvmFileIO.h"
#include "platform/crvmFileLock.h"

namespace corv {

// The journal's name inside an Inbox folder. It does not end in ".eml", so
// no folder scan takes it for a message.
inline constexpr const char* kUsageFileName = "usage.db";

// The limits of a mailbox. 0 is no limit.
struct TcrvmQuota {
  std::uint64_t Bytes = 0;
  std::uint64_t Messages = 0;

  bool Limited() const { return Bytes != 0 || Messages != 0; }
  bool operator==(const TcrvmQuota&) const = default;
};

// What a mailbox holds: the bytes of its message files and their number.
struct TcrvmMailboxUsage {
  std::uint64_t Bytes = 0;
  std::uint64_t Messages = 0;

  bool operator==(const TcrvmMailboxUsage&) const = default;
};

// Whether one more message of Size bytes (its whole file) may go into a
// mailbox that holds Usage.
enum class TcrvmQuotaFit : std::uint8_t {
  Fits,
  MailboxFull,      // not now: the mailbox holds too much to take it
  LargerThanQuota,  // never: the message alone is larger than the quota
};
TcrvmQuotaFit FitsQuota(const TcrvmQuota& Quota, const TcrvmMailboxUsage& Usage, std::uint64_t Size);

// The content of a usage journal. Base is what the folder held when it was
// last counted, the index file then being Index (or none: HasIndex false);
// Added the messages delivered since, Entries of them. Trusted is false for
// a count that the next use must not take for the index's (its stamp had
// not settled).
struct TcrvmUsageJournalText {
  bool Trusted = false;
  bool HasIndex = false;
  TcorvFileStamp Index;
  TcrvmMailboxUsage Base;
  TcrvmMailboxUsage Added;
  std::size_t Entries = 0;
};

// Reads a journal's text; false when it is none (a missing or foreign
// header, a line that is no entry, a number that does not fit). A last line
// without its line end (an append cut short) is left out.
bool ParseUsageJournal(std::string_view Text, TcrvmUsageJournalText& Journal);
// The header of a journal without entries (Added and Entries are ignored).
std::string UsageJournalHeader(const TcrvmUsageJournalText& Journal);
// One entry line, for a message of Size bytes.
std::string UsageJournalEntry(std::uint64_t Size);

// Counts what the mailbox folder Inbox (ending with "/") holds, without
// writing anything and without its lock: for a report. A missing folder holds
// nothing. False, with Error set, when the folder or its index cannot be
// read.
bool ReadMailboxUsage(const std::string& Inbox, TcrvmMailboxUsage& Usage, std::string& Error);

// What the mailbox folder Inbox (ending with "/") holds, when its journal
// counts the folder as it is now; false when the folder would have to be
// counted (or there is no folder). Reads the journal and looks at the index's
// entry only, without the lock and without writing: a forecast, which a
// delivery racing this call may make stale at once.
bool PeekMailboxUsage(const std::string& Inbox, TcrvmMailboxUsage& Usage);

// The usage of one mailbox folder, for a writer of new messages: Lock takes
// the lock of the folder's index (index.db.lock, which every index writer
// takes too), Measure counts under it, bringing the journal up to date, and
// Record adds a message to it before the message takes its name, so that a
// delivery racing this one measures the mailbox with it. Release (or the
// destructor) gives the lock up. One owner; not thread safe.
class TcrvmUsageJournal {
 public:
  // Inbox ends with "/".
  explicit TcrvmUsageJournal(std::string Inbox);
  ~TcrvmUsageJournal();
  TcrvmUsageJournal(const TcrvmUsageJournal&) = delete;
  TcrvmUsageJournal& operator=(const TcrvmUsageJournal&) = delete;

  // Waits a few seconds at most. False with Error set when the lock cannot be
  // had (another holder kept it, or the lock file cannot be used).
  bool Lock(std::string& Error);
  // Under the lock: what the mailbox holds. When the index file has changed
  // since the journal's count (or there is no journal, or it is damaged), the
  // folder is listed and counted afresh and the journal rewritten; otherwise
  // only the journal and the index file's stamp are read. False with Error
  // set when the folder or its index cannot be read.
  bool Measure(TcrvmMailboxUsage& Usage, std::string& Error);
  // Under the lock, after Measure: adds a message of Size bytes. Where the
  // journal cannot take it, it is removed instead, so that the next Measure
  // counts the folder; false with Error set only when neither can be done.
  bool Record(std::uint64_t Size, std::string& Error);
  // Takes the last Record back (its message was not stored after all).
  void Undo();
  void Release();

  // The wall clock (seconds since the epoch) against which Measure tells
  // whether the index file's stamp has settled; nullptr for the system's.
  // Tests move it on instead of waiting for file times to age.
  std::int64_t (*WallClock)() = nullptr;

 private:
  std::string FInbox;
  std::string FPath;  // the journal
  TcorvFileLock FLock;
  std::optional<TcorvFd> FAppended;  // the journal as Measure read it, or Record opened it
  std::uint64_t FSizeBefore = 0;  // its length before Record's line
  bool FRecorded = false;  // Record's line is in it, for Undo
};

// Removes the journal of the mailbox folder Inbox: a message stored without a
// quota is not journaled, so a journal would no longer tell the whole.
void ForgetMailboxUsage(const std::string& Inbox);

}  // namespace corv
