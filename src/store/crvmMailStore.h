// Where a user's mail lives under the mail root, and the one routine that
// puts a new message there. POP3 finds the inbox with InboxFolder; delivery
// (LMTP and the delivery command) stores with StoreMessage.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crvmFileIO.h"

#include "platform/crvmFileIO.h"
#include "store/crvmMailboxUsage.h"

namespace corv {

// The folder of a user's folder that holds the messages, and the mode its
// folders are made with.
inline constexpr const char* kInboxFolderName = "Inbox";
inline constexpr unsigned kMailFolderMode = 0700;

// True when Name can stand as one folder name under the mail root: not
// empty, not "." or "..", and without "/", "..", NUL, CR or LF in it.
bool IsSafeMailboxName(std::string_view Name);

// Mailroot + User + "/Inbox/"; where a folder of that name is missing, the
// one entry of its parent that equals it ignoring case takes its place.
// Mailroot ends with "/". User must be safe (IsSafeMailboxName).
std::string InboxFolder(const std::string& Mailroot, const std::string& User);

// The inbox folder of User as InboxFolder names it, opened (OpenFolder) for
// the index to list and read. The folder as typed is opened at once; only
// when it is missing does InboxFolder look for another case.
// With Open false nothing is asked of the disk: Path is the folder as typed
// and Folder stays closed, for an index that may find its entries in memory
// from the files' stamps alone and opens the folder only when it reads it;
// where that load finds no folder, InboxFolder is the one to try next.
struct TcrvmInbox {
  std::string Path;  // ends with "/"
  TcorvFd Folder;    // open when Error is 0 and the folder was to be opened
  int Error = 0;     // the errno of the open that failed (ENOENT: no such folder)
  // Whether OpenInbox tried to open the folder (it may have failed).
  bool OpenTried() const { return Folder.Get() >= 0 || Error != 0; }
};
TcrvmInbox OpenInbox(const std::string& Mailroot, const std::string& User, bool Open = true);
// For an inbox named by OpenInbox without opening it, whose folder turned
// out to be missing as typed: names instead the folder of another case that
// InboxFolder finds, as an opening OpenInbox would have. False when there is
// none other than Inbox.Path.
bool NameInboxOfAnotherCase(TcrvmInbox& Inbox, const std::string& Mailroot, const std::string& User);

// A file name for a new message: "<microseconds>.<host>.<pid>_<n>.eml",
// never handed out twice by this process, and not by another process or
// machine either as long as host names differ. Names of one process sort by
// arrival under the index's listing order (natural order: the time stamp is
// 16 digits wide and never goes back within the process). At most 70
// printable ASCII characters. Thread safe.
std::string NewMessageFileName();

// The temporary name under which Name is written: it starts with "." and
// does not end with ".eml", so no folder scan takes it for a message.
std::string TemporaryMessageFileName(std::string_view Name);

// True for the names under which delivery ("." + a message name + ".tmp")
// and the index's saves ("index.db." and six letters or digits) write a file
// before they rename it into place; none of them ends in ".eml".
bool IsTemporaryFileName(std::string_view Name);

// How old a temporary file must be before it counts as left over by a
// writer that was killed: a write in progress touches its file far more
// often than that.
inline constexpr std::int64_t kStaleTemporarySeconds = 3600;

// Removes those of Names (entries of the folder open as FolderFd, each
// IsTemporaryFileName) that are regular files last written more than
// kStaleTemporarySeconds before Now (seconds since the epoch). Never fails:
// a name that cannot be looked at or removed stays for the next time.
// Returns the earliest time at which one of the files left will be old
// enough; 0 when none is left.
std::int64_t RemoveStaleTemporaryFiles(int FolderFd, const std::vector<std::string>& Names, std::int64_t Now);

// Message with every line ended by CR LF (a lone CR or LF becomes CR LF; a
// last line without an ending gets one).
std::string WithCrLf(std::string_view Message);

// The outcome of StoreMessage.
struct TcrvmStoreResult {
  bool Stored = false;
  std::string FileName;  // full path of the new message file when Stored
  std::string Error;     // why not, for the log; never shown to a peer
  int SystemError = 0;   // the errno of a failed file operation; 0 for a refused input
  // MailboxFull or LargerThanQuota when the mailbox's quota refused the
  // message (Stored false, SystemError 0).
  TcrvmQuotaFit Quota = TcrvmQuotaFit::Fits;
};

// One new message for one mailbox, written as it arrives: it costs a buffer
// in memory, not its size. Begin finds the Inbox (creating the user and Inbox
// folders as StoreMessage does) and starts the file with "Return-Path:
// <Sender>" and "Delivered-To: <Recipient>"; Append takes the message in
// pieces of any size and ends every line with CR LF, as WithCrLf does over the
// whole (a CR LF split between two pieces is one line end); Finish ends a last
// line that lacks it, flushes the file to disk and gives it a new
// NewMessageFileName(). Until Finish has done so, the message has only a
// temporary name (TemporaryMessageFileName), which Abandon, a failed step and
// the destructor remove. Not thread safe: one owner.
class TcrvmMessageWriter {
 public:
  TcrvmMessageWriter() = default;
  ~TcrvmMessageWriter() = default;
  TcrvmMessageWriter(const TcrvmMessageWriter&) = delete;
  TcrvmMessageWriter& operator=(const TcrvmMessageWriter&) = delete;

  // User must be a safe mailbox name (IsSafeMailboxName), Sender and
  // Recipient free of CR and LF. Inbox, when not empty, is the user's Inbox
  // folder (ending with "/") as the caller found it, used instead of looking
  // it up. False with Result() saying why otherwise, or when the folders or
  // the file cannot be made.
  bool Begin(const std::string& Mailroot, const std::string& User, std::string_view Sender,
             std::string_view Recipient, const std::string& Inbox = std::string());
  // False once a write has failed: the message is then abandoned and
  // Result() says why.
  bool Append(std::string_view Bytes);
  // Appends what Source was given after its two header lines, as Source
  // stored it, and takes over where Source's last line stands (Source
  // begun and not finished). False with Result() saying why, and this
  // message abandoned, when a copy fails.
  bool AppendBodyOf(TcrvmMessageWriter& Source);
  // Stores the message; afterwards the writer is done with it either way.
  // With a quota that limits anything, the message is flushed, then, under
  // the lock of the mailbox's index, the mailbox is measured
  // (TcrvmUsageJournal), the message refused when it does not fit
  // (Result().Quota says why) or else recorded and given its name: deliveries
  // racing for one mailbox never take it past its quota. Without one, the
  // mailbox's usage journal is dropped (ForgetMailboxUsage), as it would no
  // longer count every message.
  // Once it is stored, the folder's leftovers go as StoreMessage says.
  TcrvmStoreResult Finish(const TcrvmQuota& Quota);
  TcrvmStoreResult Finish() { return Finish(TcrvmQuota()); }
  // Removes what was written; harmless when repeated.
  void Abandon();

  // Between a successful Begin and Finish or a failure.
  bool Begun() const { return FFile.Created(); }
  // The outcome so far: why the last step failed, or, after Finish, what it
  // returned.
  const TcrvmStoreResult& Result() const { return FResult; }

 private:
  // Writes out what is buffered; false (abandoned) when that fails.
  bool Flush();
  // Adds bytes that need no change; a failed write abandons the message.
  void Emit(std::string_view Bytes);
  // Abandons the message with the reason; always false.
  bool Failed(std::string Error, int SystemError);
  // Gives the flushed file a new message name; false (abandoned) when that fails.
  bool Publish();

  TcorvNewFile FFile;
  std::string FInbox;    // the Inbox folder, ending with "/"
  std::string FBuffer;   // bytes not yet written to FFile
  std::uint64_t FBodyStart = 0;  // where the message begins, after the header lines
  std::uint64_t FBodySize = 0;   // bytes of the message, buffered or written
  bool FPendingCr = false;       // the last piece ended with a CR
  bool FAtLineStart = true;      // the message so far ends with CR LF (or is empty)
  TcrvmStoreResult FResult;
};

// Stores one message for User (an account name, IsSafeMailboxName) under
// Mailroot: the user and Inbox folders are created when missing (mode 0700,
// owned like the mail root), then "Return-Path: <Sender>" and
// "Delivered-To: <Recipient>" followed by Message with CR LF line ends are
// written under a temporary name, flushed, renamed to a new
// NewMessageFileName() and the folder flushed. Only a true result means the
// message is on disk; after a false one nothing of it is left. The index is
// not touched: the next Load of the mailbox takes the file in. Sender and
// Recipient must hold no CR or LF. A Quota that limits anything is kept as
// TcrvmMessageWriter::Finish keeps it. Inbox, when not empty, is the user's
// Inbox folder (ending with "/") as the caller found it, used instead of
// looking it up. After a message is stored, temporary files that killed
// writers left in the folder are removed (RemoveStaleTemporaryFiles), at
// most once an hour per folder in this process. Thread safe.
TcrvmStoreResult StoreMessage(const std::string& Mailroot, const std::string& User, std::string_view Sender,
                              std::string_view Recipient, std::string_view Message,
                              const TcrvmQuota& Quota = TcrvmQuota(), const std::string& Inbox = std::string());

}  // namespace corv
