// The receiving end of an import: one user's Inbox in our store, where each
// message is stored as "<UIDL>.eml" so that POP3 reports the UIDL the old
// server reported.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/crvmDurableBatch.h"
#include "platform/crvmFileLock.h"

namespace corv {

class TcrvmMailboxIndex;

// The lock file in a user's folder that a POP3 session holds while it has
// the mailbox open (with the server's mailbox locking on) and that an
// import holds for its whole run.
inline constexpr const char* kImportMailboxLockName = "pop3.lock";

// What an import did with one user's messages.
struct TcrvmImportCounts {
  std::uint64_t Imported = 0;      // stored by this run
  std::uint64_t AlreadyThere = 0;  // a message of that UIDL was there before
  std::uint64_t Renamed = 0;       // stored under a new UIDL (counted in Imported too)
  std::uint64_t Failed = 0;        // could not be read or stored
  std::uint64_t Bytes = 0;         // bytes stored by this run
  TcrvmImportCounts& operator+=(const TcrvmImportCounts& Other);
};

// How a message offered to Put fared at once.
enum class TcrvmPutResult : std::uint8_t {
  Queued,        // written, durable at the next Flush
  AlreadyThere,  // nothing written
  Failed,        // Error says why
};

// One user's Inbox, held for an import: Open takes the mailbox lock (a second
// import, or a POP3 session of a server that locks mailboxes, is refused
// while it is held) and reads which UIDLs are there; Put queues messages,
// Flush makes them durable and indexes them under the index's lock in the
// order they were put, so that the UIDs POP3 sessions see stay stable.
// Nothing of a message becomes visible before it is whole on disk. Not
// thread safe: one owner.
class TcrvmImportTarget {
 public:
  // Mailroot ends with "/"; User is the account's folder name.
  TcrvmImportTarget(std::string Mailroot, std::string User);
  ~TcrvmImportTarget();
  TcrvmImportTarget(const TcrvmImportTarget&) = delete;
  TcrvmImportTarget& operator=(const TcrvmImportTarget&) = delete;

  // Makes the user's folder and Inbox when missing, takes the mailbox lock
  // without waiting and removes what an import cut off before left behind.
  // False with Error set; InUse is true when the lock is held by another.
  bool Open(std::string& Error, bool& InUse);

  // The name a message with this UIDL is stored under (without ".eml"),
  // counting repeats of a UIDL within this run.
  std::string StoredUidl(std::string_view Uidl) const;
  // True, counted as already there, when the message with this UIDL (as
  // StoredUidl names it) is there: a reader need not even fetch it.
  bool SkipIfPresent(std::string_view Uidl);

  // Stores Message (any line ends; written with CR LF, see WithCrLfLineEnds) under Uidl, or, when
  // Uidl cannot be a file name or repeats a UIDL of this run, under a stand-in
  // (counted as renamed). Flushes by itself when enough is queued.
  TcrvmPutResult Put(std::string_view Uidl, std::string_view Message, std::string& Error);
  // Makes what is queued durable and indexes it; with nothing queued, once
  // per run, indexes what an earlier run that was cut off left unindexed.
  // False with Error set when the queued messages could not be committed
  // (they count as failed).
  bool Flush(std::string& Error);

  const TcrvmImportCounts& Counts() const { return FCounts; }
  void CountFailure() { ++FCounts.Failed; }
  const std::string& Inbox() const { return FInbox; }
  // "<old UIDL> as <new UIDL>" for the first message of this run stored
  // under a stand-in; empty when none was.
  const std::string& FirstRename() const { return FFirstRename; }
  // A note for the log when the index could not be brought up to date (the
  // messages are stored; the next login indexes them). Empty otherwise.
  const std::string& IndexNote() const { return FIndexNote; }

  // Flush after this many queued messages or bytes, or this long after the
  // first queued one, whichever comes first.
  std::size_t FlushCount = 2048;
  std::uint64_t FlushBytes = 64u << 20;
  std::chrono::milliseconds FlushAfter{2000};
  // The index is written after this many new messages (each write replaces
  // the whole file), and at the end.
  std::size_t IndexRound = 16384;

 private:
  // Makes the queued messages durable and adds them to FIndex (read first
  // when there is none yet). False with Error set when the commit failed.
  bool CommitBatch(std::string& Error);
  // Writes FIndex and forgets it.
  void SaveIndex();
  void SettleIndexOwner();

  std::string FMailroot, FUser, FUserFolder, FInbox;
  std::unique_ptr<TcorvFileLock> FLock;
  std::unique_ptr<TcorvDurableBatch> FBatch;
  std::unordered_set<std::string> FPresent;             // stored names (without ".eml")
  std::unordered_map<std::string, unsigned> FSeen;      // UIDLs put by this run, and how often
  std::vector<bool> FRenamed;                           // per batch item: under a stand-in
  std::chrono::steady_clock::time_point FFirstQueued;
  TcrvmImportCounts FCounts;
  std::string FIndexNote;
  std::string FFirstRename;
  bool FIndexSettled = false;  // the index was brought up to date in this run
  std::unique_ptr<TcrvmMailboxIndex> FIndex;  // read before this round's first batch
  bool FIndexLoaded = false;
  std::size_t FIndexAdded = 0;
};

}  // namespace corv
