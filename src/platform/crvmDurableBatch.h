// Many new files made durable together: each is written under a temporary
// name, the whole batch is flushed to disk with one file-system flush, then
// every file is renamed to its own name without replacing anything, and the
// folder is flushed once. Used where thousands of files arrive at once (an
// import), where one flush per file would cost a disk round trip each.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corv {

// What became of one file of a batch.
enum class TcorvBatchOutcome : std::uint8_t {
  Pending,    // written under its temporary name, not yet committed
  Written,    // on disk under its name, its folder entry too
  NameTaken,  // a file of that name existed: nothing of this one is left
  Failed,     // Error says why; nothing of this one is left
};

// One folder's batch of new files. The caller must be the only writer of
// the temporary names it hands in (a lock it holds); nothing else about the
// folder is assumed. Not thread safe: one owner.
class TcorvDurableBatch {
 public:
  // Folder ends with "/". Mode is the files' mode; run as root, each file
  // gets the owner and group of Folder.
  TcorvDurableBatch(std::string Folder, unsigned Mode);
  ~TcorvDurableBatch();  // removes the temporary files of what was not committed
  TcorvDurableBatch(const TcorvDurableBatch&) = delete;
  TcorvDurableBatch& operator=(const TcorvDurableBatch&) = delete;

  // Opens the folder (never through a symbolic link). False with Error set.
  bool Open(std::string& Error);

  // Writes Content to TempName (a leftover file of that name, from a run
  // that was killed, is replaced). The index of the file in this batch, or
  // -1 with Error set and nothing left behind. TempName and Name are plain
  // names without "/".
  int Add(const std::string& TempName, const std::string& Name, std::string_view Content, std::string& Error);

  // Flushes every pending file to disk (syncfs on the folder's file system),
  // renames each to its name (RENAME_NOREPLACE, or link and unlink where the
  // file system takes no flags) and flushes the folder. After it, no file is
  // Pending. False when the flushes failed: every file of the batch is then
  // Failed and removed, and Error says why.
  bool Commit(std::string& Error);

  // The files since the last Clear, in the order added.
  struct TItem {
    std::string TempName, Name;
    std::uint64_t Size = 0;
    TcorvBatchOutcome Outcome = TcorvBatchOutcome::Pending;
    std::string Error;
  };
  const std::vector<TItem>& Items() const { return FItems; }
  std::uint64_t PendingBytes() const { return FPendingBytes; }
  // Forgets committed items (pending ones stay pending).
  void Clear();

 private:
  void RemoveTemp(TItem& Item);

  std::string FFolder;
  unsigned FMode;
  int FDirFd = -1;
  uid_t FOwner = 0;
  gid_t FGroup = 0;
  bool FChown = false;
  std::vector<TItem> FItems;
  std::uint64_t FPendingBytes = 0;
};

// Gives Path (never through a symbolic link) the owner and group of the
// folder Model, when the process runs as root and they differ. Harmless
// when Path is missing. False with Error set when the change fails.
bool MatchOwnerOf(const std::string& Path, const std::string& Model, std::string& Error);

// Reads whole files of one folder through a descriptor of the folder kept
// open: one open, one size and one read per file, never through a symbolic
// link in the file's place, never blocking on a FIFO. Not thread safe.
class TcorvFolderReader {
 public:
  TcorvFolderReader() = default;
  ~TcorvFolderReader();
  TcorvFolderReader(const TcorvFolderReader&) = delete;
  TcorvFolderReader& operator=(const TcorvFolderReader&) = delete;
  // Opens Folder (symbolic links followed: the caller names it). False with Error set.
  bool Open(const std::string& Folder, std::string& Error);
  // The whole regular file Name (a plain name) into Content. False with
  // Error set (a link, a FIFO or a folder in its place cannot be read).
  bool Read(const std::string& Name, std::string& Content, std::string& Error);

 private:
  std::string FFolder;
  int FDirFd = -1;
};

// A file mapped read-only into memory, for reading large files as one
// string_view without copying them. Not thread safe: one owner.
class TcorvMappedFile {
 public:
  TcorvMappedFile() = default;
  ~TcorvMappedFile();
  TcorvMappedFile(const TcorvMappedFile&) = delete;
  TcorvMappedFile& operator=(const TcorvMappedFile&) = delete;
  // Maps the regular file Path (symbolic links followed). False with Error set.
  bool Open(const std::string& Path, std::string& Error);
  std::string_view View() const { return {FData, FSize}; }

 private:
  const char* FData = nullptr;
  std::size_t FSize = 0;
  void* FMap = nullptr;
};

// The names of the folders in Folder (symbolic links are none), without
// "." and "..", sorted in natural order. False with Error set when Folder
// cannot be listed.
bool ListFolders(const std::string& Folder, std::vector<std::string>& Names, std::string& Error);

// Connects a TCP socket to Host (a name or an address) and Port, trying each
// address the resolver gives, waiting at most TimeoutMs for each. The
// connected descriptor, with send and receive time-outs of TimeoutMs set,
// or -1 with Error naming the host, the port and the system's reason.
int ConnectTcp(const std::string& Host, int Port, int TimeoutMs, std::string& Error);

}  // namespace corv
