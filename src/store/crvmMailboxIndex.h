// The mailbox index: the in-memory list of the messages of one mailbox folder,
// with the loader and writer of the folder's "index.db" (format in
// docs/index-db.md).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/crvmDateTime.h"
#include "common/crvmSync.h"
#include "platform/crvmFileIO.h"

namespace corv {

// Flag bits of TcrvmIndexFile::Flags. Every other bit is kept as it was read.
constexpr std::uint32_t mfDeleted = 8;  // marked for deletion (DELE), carried out by QUIT
constexpr std::uint32_t mfRecent = 32;  // given to every message when it is first indexed
// EXPIRE: a POP3 session retrieved the message (RETR) and saved; when is in
// TcrvmIndexFile::Retrieved. Bit 30, far above the flags the suite's
// programs give meaning to.
constexpr std::uint32_t mfRetrieved = 0x40000000;

struct TcrvmLoadedIndex;  // an up-to-date index as read (crvmMailboxIndex.cpp)

// One message of a mailbox: its file, its UID, its flags and a summary of its
// headers. A new entry has every number 0 and every text empty.
struct TcrvmIndexFile {
  std::int32_t Size = 0;  // bytes of the file, as the index records them
  std::string Subject, Cc, Bcc, To;
  std::string FileName;   // full path of the message file
  std::string From, MessageId, ReplyTo;
  TDateTime DateAdded = 0;  // when the message was first indexed, local time
  TDateTime Date = 0;       // its Date header in local time; 0 when it has none
  std::uint32_t Flags = 0;
  std::uint32_t UID = 0;
  // With mfRetrieved: when it was first retrieved, local time; written as a
  // fourteenth field of the message line only then. 0: not known (a writer
  // that keeps thirteen fields dropped it).
  TDateTime Retrieved = 0;
};

// What an observer of an index exposes: AddMessageFile overwrites both lines
// for every message it adds.
struct TcrvmNotification {
  std::string ExistsLine;  // "* <count> EXISTS"
  std::string RecentLine;  // "* <recent> RECENT"
};

// The index of one mailbox folder. It owns its entries; one thread uses it at
// a time (each POP3 session owns its own). Writers of the folder's index
// file, in this process and in others, take the advisory lock on
// "index.db.lock" beside it: a Save and the first indexing of a folder read
// and replace the file under that lock. Which entries and flags a Save
// writes is the last Save's choice; the UIDs are those the file already
// gives its files, so that a file keeps its UID once the file has given it one.
// Positions are 0-based; POP3 message n is position n-1.
class TcrvmMailboxIndex {
 public:
  TcrvmMailboxIndex() = default;
  TcrvmMailboxIndex(const TcrvmMailboxIndex&) = delete;
  TcrvmMailboxIndex& operator=(const TcrvmMailboxIndex&) = delete;

  int Count() const { return static_cast<int>(FItems.size()); }
  // The entry at Position, 0 <= Position < Count() (std::out_of_range otherwise).
  // The entries of an up-to-date index are shared, read-only, by the indexes
  // of that mailbox: the writable form first gives this index its own copy of
  // the entry, so read through a const index where nothing changes.
  TcrvmIndexFile& Items(int Position);
  const TcrvmIndexFile& Items(int Position) const {
    return FItems.at(static_cast<std::size_t>(Position)).Entry();
  }

  // Removes and frees entries, and closes the folder and the index file a
  // Load kept open; UidValidity, LastUID, IndexFileName and Loaded stay.
  void Clear() {
    ClearEntries();
    ReleaseFiles();
  }
  void Delete(int Position);

  // Rebuilds the list from IndexFileName and the "*.eml" files of its folder:
  // entries whose file has gone are dropped, files the index does not list
  // yet are indexed with new UIDs after LastUID; an index file that is
  // missing, shorter than three lines or of another version means a rebuild
  // (ScanFolder), written to the index file at once under the index's lock
  // (waiting for it a few seconds at most), so that Loads at the same moment
  // all see the one numbering. Symbolic links are never followed: a "*.eml"
  // link is no message, and an index file that is a link cannot be read.
  // An index file that another writer replaced between its open and its read
  // (a network file system then reports it gone or stale) is opened once more.
  // True (and Loaded) when that worked. False when the folder is missing
  // (FolderMissing), the lock stayed taken, or the index file or the folder
  // cannot be read: the entries read so far stay, Loaded keeps its value,
  // and Save refuses to write until a Load succeeds, so that a mailbox that
  // could not be read is never written back as empty.
  //
  // The folder stays open, and the index file read stays open, until Save
  // or Clear: a Save finds them by name in the open folder, and needs not
  // read the index file again while that file is still the one in place.
  // Temporary files that killed writers left in the folder are removed
  // (RemoveStaleTemporaryFiles, crvmMailStore.h).
  //
  // When the folder and the index file are exactly as at an earlier Load in
  // this process that found the index up to date (same inode, size,
  // modification and change times, all at least two seconds older than that
  // Load, so that no change within the clock's granularity can hide), that
  // Load's entries are taken without reading either again.
  bool Load();
  // After a Load that returned false: true when the folder does not exist
  // (a mailbox that never had mail), false when something could not be read.
  bool FolderMissing() const { return FFolderMissing; }
  // Gives the next Load the folder of IndexFileName, already open
  // (OpenInbox), instead of opening it by its path.
  void SetFolder(TcorvFd Folder) { FGivenFolder = std::move(Folder); }
  // Removes the file of Entry, a message of this index's folder: by name in
  // the folder a Load keeps open, else by its path. False with errno set. A
  // Save then knows the file gone without looking for it again.
  bool RemoveMessageFile(const TcrvmIndexFile& Entry);

  // Writes the entries to IndexFileName, replacing the old file atomically,
  // then empties the list and clears Loaded. Under the index's lock it reads
  // the file on disk first: an entry whose file the file numbers gets that
  // UID, an entry of this index's own numbering keeps its UID unless the file
  // gave it to another, the others get UIDs above every UID known; entries
  // on disk for files this index does not list and that still exist are kept
  // as they are; LAST UID is the largest known, so it never goes back. An
  // index that nothing changed since a Load that found the file up to date
  // writes nothing. False when it cannot be written, the file on disk cannot
  // be read, the lock stayed taken for seconds, or the last Load failed: the
  // old file, the entries and Loaded stay as they were.
  bool Save();

  // Indexes one message file (its header block only) and appends an entry
  // with UID LastUID + 1 and Flags mfRecent, then notifies the observers.
  // When LastUID is already 4294967295 the entries are first numbered afresh
  // from 1 in order under a new UidValidity, so no UID repeats.
  // False, with nothing added, when the file cannot be read or its name cannot
  // be stored on an index line (it holds CR or LF).
  bool AddMessageFile(const std::string& FileName);

  // Rebuilds the list from every "*.eml" file of Folder (ending with "/") in
  // listing order with UIDs from 1 and a fresh UidValidity. False when the
  // folder cannot be listed.
  bool ScanFolder(const std::string& Folder);

  // The number of entries whose Flags hold every bit of Mask.
  int CountFlagged(std::uint32_t Mask) const;

  // The highest UID handed out; the next gets LastUID() + 1. Load and Save
  // keep it; SetLastUID is for tests and tools that build an index by hand
  // (it must not go below a UID an entry carries).
  std::uint32_t LastUID() const { return FLastUID; }
  void SetLastUID(std::uint32_t Value) { FLastUID = Value; }
  // Full path of the folder's "index.db", set before Load.
  const std::string& IndexFileName() const { return FIndexFileName; }
  void SetIndexFileName(std::string Path) { FIndexFileName = std::move(Path); }
  // True after a Load that worked, false after a Save that did.
  bool Loaded() const { return FIsLoaded; }

  std::uint32_t UidValidity = 0;  // changes whenever UIDs are handed out afresh
  std::vector<TcrvmNotification*> Observers;  // not owned; told about every message added
  TCriticalSection Lock;          // for callers that share an index; no operation here takes it
  std::string LastErrorString;    // why the last Load, Save or AddMessageFile failed
  // The wall clock (seconds since the epoch) against which Load tells whether
  // the files' stamps have settled; nullptr for the system's. Tests move it
  // on instead of waiting for file times to age.
  std::int64_t (*WallClock)() = nullptr;
  // False where the mailbox lies on a network file system ([GENERAL] SHARED
  // STORE), whose attribute cache may show old stamps for a changed file:
  // Load then always reads the files and never takes or leaves a reading
  // shared in memory. True by default.
  bool TrustStamps = true;

 private:
  // An entry: shared from FLoaded, and never changed there, until this index
  // changes it.
  struct TSlot {
    const TcrvmIndexFile* Shared = nullptr;
    std::unique_ptr<TcrvmIndexFile> Own;
    const TcrvmIndexFile& Entry() const { return Own ? *Own : *Shared; }
  };

  void ClearEntries() {
    FItems.clear();
    FLoaded.reset();
    FUnchanged = false;
  }
  // Closes the folder and the index file a Load kept open, and forgets the
  // files removed since.
  void ReleaseFiles();
  // The folder Load keeps open, opened now when none is: its descriptor,
  // or -1 with errno set.
  int OpenedFolder();
  // The "*.eml" files of the open folder (full paths, in natural order);
  // the stale temporary files found on the way are removed, and FSweepAt
  // says when the others turn stale. False with errno set when the folder
  // cannot be listed.
  bool ListFolder(const std::string& Folder, std::vector<std::string>& Messages);
  // The entries of Paths (the folder's listing) indexed afresh: UIDs from 1,
  // a new UidValidity.
  void NumberListed(const std::vector<std::string>& Paths);

  // The steps of Load. LoadDone and LoadFailed end it: the one sets Loaded,
  // the other keeps Loaded and stops Save until a Load works.
  bool LoadDone();
  bool LoadFailed(const std::string& Reason);
  // Before takes the stamps of Folder (of FolderFd when it is open) and of
  // the index file (Index, its lstat); true when both are old enough to
  // vouch for the files' contents.
  bool StampsSettled(const std::string& Folder, TcrvmLoadedIndex& Before, int FolderFd,
                     const TcorvFileStatus& Index) const;
  // Takes the entries of an earlier Load of the files stamped Before, when
  // the process still has one.
  bool TakeLoaded(const TcrvmLoadedIndex& Before);
  // Reads the index file of the open folder into FIndexText ("" when it is
  // missing) and keeps it open as FIndexFile; throws when it cannot be
  // read. A file gone or stale between its open and its read was replaced
  // by another writer: it is opened once more.
  void ReadIndexFile();
  // For an index file that holds no numbering: under the index's lock, reads
  // it again into FIndexText and Lines and, when it still holds none, numbers
  // the folder's files afresh and writes the index. True when it did (Load is
  // then done), false when another writer had written one meanwhile.
  bool NumberAfresh(const std::string& Folder, std::vector<std::string_view>& Lines);
  // Makes the entries from the message lines of Lines whose file Paths (the
  // folder's listing) holds, then indexes the listed files no line names.
  // True when the lines said all there is: each names a listed file, each
  // listed file has its line, and no value came from the clock.
  bool TakeIndexLines(const std::vector<std::string_view>& Lines, const std::string& Folder,
                      const std::vector<std::string>& Paths);
  // Takes the entries of an earlier Load of the unchanged files.
  void UseLoaded(std::shared_ptr<const TcrvmLoadedIndex> Earlier);
  // Moves the entries just read into a shared TcrvmLoadedIndex for later
  // Loads, when the files are still those of Before.
  void ShareLoaded(const TcrvmLoadedIndex& Before, const std::string& Folder);

  // UIDs 1 to Count() in position order, LastUID Count(), a UidValidity
  // other than the current one.
  void RenumberEntries();

  // The index file's text for this index's own numbering.
  std::string IndexText() const;
  // The index file's text that keeps the numbering of OnDisk (see Save).
  std::string MergedIndexText(const std::string& OnDisk) const;

  std::uint32_t FLastUID = 0;
  std::string FIndexFileName;
  bool FIsLoaded = false;
  std::vector<TSlot> FItems;
  std::shared_ptr<const TcrvmLoadedIndex> FLoaded;  // what the shared entries belong to
  bool FLoadFailed = false;  // the last Load returned false
  // Nothing changed since a Load that found the index file up to date.
  bool FUnchanged = false;
  // The highest UID of the index file at the last Load: entries at or below
  // it carry the UID the file gave them.
  std::uint32_t FDiskLastUID = 0;
  // Since the last Load, the entries were numbered afresh (RenumberEntries).
  bool FRenumbered = false;
  bool FFolderMissing = false;  // the last Load failed for want of the folder
  TcorvFd FGivenFolder;  // SetFolder's, for the next Load
  TcorvFd FFolder;       // IndexFileName's folder, from a Load to Save or Clear
  bool FFolderListed = false;  // FFolder was read: list it again from its start
  std::int64_t FSweepAt = 0;   // when a temporary file the last listing kept turns stale
  // The index file the last Load read, its status and bytes: held open, so
  // that no other file can take its inode number, until Save or Clear.
  TcorvFd FIndexFile;
  TcorvFileStatus FIndexStatus;
  std::string FIndexText;
  // The names of the message files RemoveMessageFile removed since the Load.
  std::unordered_set<std::string> FRemovedNames;
};

// What RemoveMarkedMessages did.
struct TcrvmRemoval {
  int Removed = 0;            // entries whose file was removed (or had gone) and that left the index
  std::int64_t Octets = 0;    // their sizes, each the unsigned low 32 bits
  bool AllRemoved = true;     // false: a marked file could not be removed
};

// The update of a POP3 QUIT: removes the file and the entry of every entry
// marked mfDeleted. An entry whose file is gone already (or is a folder)
// leaves too; one whose file stays is kept, unmarked and with its UID, so
// that a client does not meet it again as a new message. Index is Loaded;
// the caller saves it.
TcrvmRemoval RemoveMarkedMessages(TcrvmMailboxIndex& Index);

// EXPIRE: marks for deletion every entry with mfRetrieved retrieved Days or
// more before At (Days 0: every retrieved one). One whose retrieval time is
// not known is taken as retrieved At, and keeps that time from then on.
// Returns how many it marked.
int MarkExpiredMessages(TcrvmMailboxIndex& Index, int Days, TDateTime At);

// The process-wide pooler object: an empty list under its own lock. Nothing
// in this server uses it; it lives from program start to exit.
class TcrvmMailboxPooler {
 public:
  TcrvmMailboxPooler() = default;
  TcrvmMailboxPooler(const TcrvmMailboxPooler&) = delete;
  TcrvmMailboxPooler& operator=(const TcrvmMailboxPooler&) = delete;

  TCriticalSection Lock;
  std::vector<TcrvmMailboxIndex*> List GUARDED_BY(Lock);  // not owned
};

extern TcrvmMailboxPooler MailboxPooler;

// The file name and size of one message line of an index file.
struct TcrvmIndexedSize {
  std::string Name;        // the name alone, without the folder
  std::uint32_t Size = 0;  // the size field, its 32 bits taken as unsigned
};

// The message lines of Content, an index file's text, as Load reads them: in
// order, a line without a plain file name (empty, or holding "/") left out.
// False when Content holds no numbering (fewer than three lines, another
// version); Sizes is then empty.
bool ReadIndexedSizes(std::string_view Content, std::vector<TcrvmIndexedSize>& Sizes);

// Flags as index.db stores them: decimal 0 to 4294967295 (what the writer
// writes), decimal -2147483648 to -1 (two's complement, as a signed reader
// would take it) or hexadecimal after "$" or "0x" up to FFFFFFFF; 32 for
// anything else.
std::uint32_t FlagsFromText(std::string_view Text);

}  // namespace corv
