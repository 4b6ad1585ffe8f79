// Whole-file reading and atomic replacement, for the files that the suite's
// programs share and that must never be seen half written.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace corv {

// Owns a file descriptor and closes it when it goes, however a function is left.
class TcorvFd {
 public:
  explicit TcorvFd(int Fd = -1) : FFd(Fd) {}
  ~TcorvFd() { (void)Close(); }
  TcorvFd(const TcorvFd&) = delete;
  TcorvFd& operator=(const TcorvFd&) = delete;
  TcorvFd(TcorvFd&& Other) noexcept : FFd(Other.FFd) { Other.FFd = -1; }
  TcorvFd& operator=(TcorvFd&& Other) noexcept {
    if (this != &Other) {
      (void)Close();
      FFd = Other.FFd;
      Other.FFd = -1;
    }
    return *this;
  }
  int Get() const { return FFd; }
  // Closes now (harmless when already closed) and reports the result.
  bool Close() {
    const int fd = FFd;
    FFd = -1;
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int FFd;
};

// Whether a read may go through a symbolic link in the last component of
// its path. Files that a link must never stand for (an index, a message)
// are read with Refuse: a link is then a file that cannot be read (ELOOP).
enum class TcorvLinks { Follow, Refuse };

enum class TcorvReadResult {
  Read,     // Content holds the file's bytes
  Same,     // the file's bytes equal Previous; Content untouched
  Missing,  // no file of that name (or a path component is missing)
  Failed,   // the file exists but cannot be read; Error says why
};

// Reads whole files. When the bytes of a previous read are given and the file
// still holds exactly those, the result is Same and nothing is copied: the
// file is read chunk by chunk into a buffer that stays in the processor's
// cache and compared as it comes, so an unchanged file costs a read and a
// compare but no allocation. The reader keeps that buffer between reads. Not
// thread safe: one owner at a time.
class TcorvFileReader {
 public:
  TcorvFileReader() = default;
  TcorvFileReader(const TcorvFileReader&) = delete;
  TcorvFileReader& operator=(const TcorvFileReader&) = delete;

  // Reads the whole file Path into Content, or reports Same when Previous is
  // given and equals the file's bytes (Content is then untouched). Error is
  // set for Failed only.
  TcorvReadResult Read(const std::string& Path, std::string& Content, std::string& Error,
                       const std::string* Previous = nullptr, TcorvLinks Links = TcorvLinks::Follow);
  // True when the file Path holds exactly the bytes Previous: one open, one
  // read per chunk and a close, without the look at the kind of file that
  // Read takes, so only "true" says anything. False for a file that differs,
  // is missing, cannot be read, or is no regular file and reads otherwise.
  bool Unchanged(const std::string& Path, const std::string& Previous);

 private:
  std::unique_ptr<char[]> FChunk;
};

// Reads the whole file Path into Content (TcorvFileReader without a previous
// read). After Failed, errno holds the system's reason (EISDIR for a folder,
// EINVAL for another kind of file).
TcorvReadResult ReadWholeFile(const std::string& Path, std::string& Content, std::string& Error,
                              TcorvLinks Links = TcorvLinks::Follow);

// Opens Path read-only, never through a symbolic link in its last component
// (O_NOFOLLOW: a link fails with ELOOP, even one put in place after the
// caller looked), and without blocking on a FIFO (O_NONBLOCK). The
// descriptor, or -1 with errno set.
int OpenFileInFolder(const std::string& Path);
// The same for the file Name (no "/") of the folder open as FolderFd
// (OpenFolder): the folder's path is not looked up again.
int OpenFileAt(int FolderFd, const std::string& Name);

// Reads Fd from its position to the end of the file into Content (replaced).
// Expected is the size fstat gave: a read that comes back short once that
// much is in is the end, with no further read to confirm it; a file that has
// grown is read to its real end. False, with errno set, when a read fails.
bool ReadToEnd(int Fd, std::size_t Expected, std::string& Content);

// The size of the file open as Fd when it is a regular file; false (errno
// EINVAL for another kind of file) otherwise.
bool RegularFileSize(int Fd, std::uint64_t& Size);

// Reads up to Size bytes from Fd, trying again when a signal interrupts: the
// number read (0 at the end), or -1 with errno set.
ssize_t ReadSome(int Fd, char* Buffer, std::size_t Size);

// Writes every byte of Data to Fd, trying again when a signal interrupts;
// false with errno set when a write fails.
bool WriteAll(int Fd, std::string_view Data);

// Opens the log file Path for appending, creating it with Mode when it is
// missing. Never through a symbolic link in its last component (ELOOP: a
// link that the writer of the log's folder put there must not make this
// process append to another file), and never anything but a regular file
// (EISDIR for a folder, EINVAL for a FIFO, a device or a socket, none of
// which can block the open). The descriptor, or -1 with errno set.
int OpenForAppend(const std::string& Path, unsigned Mode);
// The reason OpenForAppend failed with Code, for a message: the system's,
// but "it is a symbolic link" for ELOOP and "it is not a regular file" for
// EINVAL.
std::string AppendFailureReason(int Code);

// Opens the existing file Path to be read and appended to (O_APPEND), never
// through a symbolic link in its last component, and without blocking on a
// FIFO. The descriptor, or -1 with errno set (ENOENT when missing, ELOOP for
// a link); the caller checks that it is a regular file (RegularFileSize).
int OpenExistingForUpdate(const std::string& Path);

// Cuts the file open as Fd to Size bytes; false with errno set when it fails.
bool TruncateFile(int Fd, std::uint64_t Size);

// Removes the file Path (unlink); false with errno set when it fails.
bool RemoveFile(const std::string& Path);
// Removes the file Name of the folder open as FolderFd (unlinkat); false
// with errno set when it fails (EISDIR for a folder).
bool RemoveFileAt(int FolderFd, const std::string& Name);

// Path itself (not what a link in its place points to) is a regular file.
bool IsRegularFileItself(const std::string& Path);
// Path itself is a symbolic link.
bool IsSymbolicLink(const std::string& Path);
// What one look (lstat) says of Path itself.
enum class TcorvFileCheck {
  File,     // there, and neither a folder nor a symbolic link
  NoFile,   // missing, a folder or a symbolic link
  Unknown,  // the look failed otherwise (errno says why): a network file system away
};
TcorvFileCheck CheckFileNotLink(const std::string& Path);

// What stat() tells of a file: a change of its bytes (or, for a folder, of
// its entries), of its mode or owner, or its replacement by another file
// changes at least one of these.
struct TcorvFileStamp {
  std::uint64_t Dev = 0, Ino = 0, Size = 0;
  std::int64_t MtimeSec = 0, MtimeNsec = 0, CtimeSec = 0, CtimeNsec = 0;
  bool operator==(const TcorvFileStamp&) const = default;
};

// The stamp of Path (symbolic links followed); false when stat fails.
bool FileStampOf(const std::string& Path, TcorvFileStamp& Stamp);
// The stamp of the file open as Fd; false when fstat fails.
bool FileStampOf(int Fd, TcorvFileStamp& Stamp);

// What lstat tells of a file, without following a link in its place.
struct TcorvFileStatus {
  bool Exists = false;   // set by every call that fills the status
  bool Regular = false;  // a regular file (not a link, folder, FIFO or device)
  bool Link = false;     // a symbolic link
  bool Folder = false;
  unsigned Mode = 0;     // the permission bits (07777)
  unsigned Uid = 0, Gid = 0;
  TcorvFileStamp Stamp;
};
// Of the entry Name of the folder open as FolderFd (fstatat without
// following a link); false with errno set (ENOENT when there is none).
bool FileStatusAt(int FolderFd, const std::string& Name, TcorvFileStatus& Status);
// Of the file Path (lstat); false with errno set.
bool FileStatusOfPath(const std::string& Path, TcorvFileStatus& Status);
// Of the file open as Fd (fstat); false with errno set.
bool FileStatusOf(int Fd, TcorvFileStatus& Status);
// The same file, unchanged: same device and inode, size, modification and
// change times. Of a file this process holds open, whose inode number
// cannot go to another file meanwhile, that is exact.
bool SameFile(const TcorvFileStamp& A, const TcorvFileStamp& B);

// File times come from a coarse clock: a change made within the same tick as
// the one before may leave them as they were. A stamp vouches for the
// file's contents only when both its times lie a few seconds before
// Reference, the wall-clock time (WallClockNow) taken before the stamp.
bool StampSettled(const TcorvFileStamp& Stamp, std::int64_t Reference);
std::int64_t WallClockNow();  // seconds since the epoch

// Replaces Path with Content so that a crash or a failure leaves either the
// old file or the new one, never a part of either: Content goes to a temporary
// file in Path's folder, which is flushed to disk, renamed over Path, and the
// folder is flushed too. The new file keeps the mode and, where allowed, the
// owner of the file it replaces; a new file gets NewFileMode. Nothing is
// ever written through a symbolic link: when Path is one, the write fails
// (ELOOP) and neither the link nor what it points to changes. False with
// Error set on failure, and no temporary file is left behind; Path is
// untouched unless the failure was the last step, the flush of the folder
// after the rename.
bool WriteFileAtomically(const std::string& Path, std::string_view Content, std::string& Error,
                         unsigned NewFileMode = 0600);
// The same for the file Name (no "/") of the folder open as FolderFd, whose
// path Folder (ending with "/") names it in Error. The temporary file is
// Name + "." and six letters or digits. Old, when given, is what the caller
// knows of the file it replaces (FileStatusAt or FileStatusOf of it, under
// the lock that orders the writers; Exists false for none); without it the
// file is looked at first.
bool WriteFileAtomicallyAt(int FolderFd, const std::string& Folder, const std::string& Name,
                           std::string_view Content, std::string& Error, unsigned NewFileMode = 0600,
                           const TcorvFileStatus* Old = nullptr);

// What WriteNewFileDurably did.
enum class TcorvNewFileResult {
  Written,    // the file is in place under Name, on disk with its folder entry
  NameTaken,  // a file called Name exists already: nothing was written, nothing left
  Failed,     // Error says why; nothing is left under either name
};

// A new file written piece by piece that appears whole or not at all. Create
// makes Folder + TempName exclusively with Mode (never through a symbolic
// link; run as root, with the owner of Folder), Append writes to it, and
// Publish flushes it to disk, gives it its Name without replacing an
// existing file (hard-linked to Name, then unlinked, on a file system whose
// rename takes no flags: NFS, CephFS) and flushes the folder, so the new name
// is on disk too. Until then the file has its temporary name only, which
// Discard, a failed step and the destructor remove. Every step works on
// descriptors of the file and its folder: the folder cannot be swapped for
// another between the steps. After a failure, errno holds the system's
// reason. Not thread safe: one owner.
class TcorvNewFile {
 public:
  TcorvNewFile() = default;
  // Discards what was not published.
  ~TcorvNewFile() { Discard(); }
  TcorvNewFile(const TcorvNewFile&) = delete;
  TcorvNewFile& operator=(const TcorvNewFile&) = delete;

  // TempName is a plain name (no "/"); Folder ends with "/". False with
  // Error set when the folder cannot be opened or the file not be created.
  bool Create(const std::string& Folder, const std::string& TempName, unsigned Mode, std::string& Error);
  // Writes Data at the end. False with Error set when a write fails; the
  // file is then discarded.
  bool Append(std::string_view Data, std::string& Error);
  // Reads up to Size bytes from Offset of what was appended, before Publish:
  // the count read (0 at the end), or -1 with errno set.
  ssize_t ReadAt(char* Buffer, std::size_t Size, std::uint64_t Offset) const;
  // Flushes what was appended to disk now, so that Publish need not: it
  // flushes the file again only when something was appended since. False
  // with Error set when that fails; the file is then discarded.
  bool Sync(std::string& Error);
  // Flushes the file to disk (unless Sync did and nothing came after), closes
  // it and places it under Name. NameTaken
  // (a file called Name exists) leaves it under its temporary name, for a
  // try with another Name; after Failed it is discarded; after Written it is
  // no longer this object's (Created() turns false).
  TcorvNewFileResult Publish(const std::string& Name, std::string& Error);
  // Closes the file and removes its temporary name; harmless when repeated.
  // Leaves errno as it was.
  void Discard();

  // Between a successful Create and the end of Publish or Discard.
  bool Created() const { return !FTempName.empty(); }
  // Bytes appended so far.
  std::uint64_t Size() const { return FSize; }

 private:
  // Sets Error and errno for a failed step, and discards the file.
  bool Fail(const char* What, const std::string& Path, int Code, std::string& Error);
  // Closes both descriptors.
  void Close();

  int FFolderFd = -1;
  int FFile = -1;
  std::string FFolder;
  std::string FTempName;
  std::uint64_t FSize = 0;
  bool FSynced = false;  // on disk as it is: Sync, and no Append since
};

// Writes a new file so that it appears whole or not at all: Content goes to
// Folder + TempName (created exclusively with Mode, never through a symbolic
// link), which is flushed to disk, renamed to Name without replacing an
// existing file (hard-linked to Name, then unlinked, on a file system whose
// rename takes no flags: NFS, CephFS), and the folder is flushed so the new
// name is on disk too.
// Run as root, the file gets the owner of Folder. TempName and Name are plain
// names (no "/"); Folder ends with "/". After Failed, errno holds the
// system's reason.
TcorvNewFileResult WriteNewFileDurably(const std::string& Folder, const std::string& TempName,
                                       const std::string& Name, std::string_view Content, unsigned Mode,
                                       std::string& Error);

// Creates the folder Path with Mode unless it exists; run as root, a new
// folder gets the owner and group of the folder OwnerModel. True when Path is
// a folder afterwards (also when another process made it meanwhile); false
// with Error set (and errno holding the system's reason) otherwise.
bool EnsureFolder(const std::string& Path, unsigned Mode, const std::string& OwnerModel, std::string& Error);

}  // namespace corv
