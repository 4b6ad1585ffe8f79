#include "platform/crvmFileIO.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "common/crvmUtils.h"

namespace corv {

namespace {

// Large enough to keep the system calls few, small enough for a level-2 cache.
constexpr std::size_t kChunk = 256 * 1024;

std::string Reason(const std::string& What, const std::string& Path, int Error) {
  return What + " " + Path + ": " + std::strerror(Error);
}

// The folder to open for a file in it: "." for a bare name, "/" for a file
// at the root, otherwise the path up to its last "/" (without it).
std::string FolderToOpen(const std::string& Path) {
  const std::size_t slash = Path.rfind('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : Path.substr(0, slash));
}

// A failed read: Error says why, and errno holds Code for the caller.
TcorvReadResult ReadFailed(std::string& Error, const char* What, const std::string& Path, int Code) {
  Error = Reason(What, Path, Code);
  errno = Code;
  return TcorvReadResult::Failed;
}

int OpenRetry(const char* Path, int Flags, mode_t Mode = 0) {
  int fd;
  do {
    fd = ::open(Path, Flags, Mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Reads up to Size bytes into Buffer; fewer only at the end of the file.
// Done bytes of the file were read before; a read that comes back short
// once the file's Expected size is in is the end of a regular file, and no
// further read is made to hear it. -1 on error.
ssize_t ReadFull(int Fd, char* Buffer, std::size_t Size, std::size_t Done, std::size_t Expected) {
  std::size_t got = 0;
  while (got < Size) {
    const ssize_t n = ::read(Fd, Buffer + got, Size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    if (got < Size && Done + got >= Expected) break;
  }
  return static_cast<ssize_t>(got);
}

void FillStatus(const struct stat& St, TcorvFileStatus& Status) {
  Status.Exists = true;
  Status.Regular = S_ISREG(St.st_mode);
  Status.Link = S_ISLNK(St.st_mode);
  Status.Folder = S_ISDIR(St.st_mode);
  Status.Mode = St.st_mode & 07777;
  Status.Uid = St.st_uid;
  Status.Gid = St.st_gid;
  Status.Stamp.Dev = St.st_dev;
  Status.Stamp.Ino = St.st_ino;
  Status.Stamp.Size = static_cast<std::uint64_t>(St.st_size);
  Status.Stamp.MtimeSec = St.st_mtim.tv_sec;
  Status.Stamp.MtimeNsec = St.st_mtim.tv_nsec;
  Status.Stamp.CtimeSec = St.st_ctim.tv_sec;
  Status.Stamp.CtimeNsec = St.st_ctim.tv_nsec;
}

// Six letters or digits for a temporary name, as mkstemp makes them.
std::string RandomSuffix() {
  static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[6];
  if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    // No entropy yet: the clock and a counter still make a fresh name, and
    // O_EXCL makes sure of it.
    static std::atomic<std::uint64_t> counter{0};
    timespec now{};
    (void)::clock_gettime(CLOCK_MONOTONIC, &now);
    std::uint64_t mixed = static_cast<std::uint64_t>(now.tv_nsec) * 0x9E3779B97F4A7C15ULL + counter++;
    for (unsigned char& b : bytes) {
      b = static_cast<unsigned char>(mixed);
      mixed >>= 8;
    }
  }
  std::string suffix(6, 'X');
  for (std::size_t i = 0; i < suffix.size(); ++i) suffix[i] = kLetters[bytes[i] % (sizeof kLetters - 1)];
  return suffix;
}

}  // namespace

namespace {

void StampFromStat(const struct stat& st, TcorvFileStamp& Stamp) {
  Stamp.Dev = st.st_dev;
  Stamp.Ino = st.st_ino;
  Stamp.Size = static_cast<std::uint64_t>(st.st_size);
  Stamp.MtimeSec = st.st_mtim.tv_sec;
  Stamp.MtimeNsec = st.st_mtim.tv_nsec;
  Stamp.CtimeSec = st.st_ctim.tv_sec;
  Stamp.CtimeNsec = st.st_ctim.tv_nsec;
}

}  // namespace

bool FileStampOf(const std::string& Path, TcorvFileStamp& Stamp) {
  struct stat st;
  if (::stat(Path.c_str(), &st) != 0) return false;
  StampFromStat(st, Stamp);
  return true;
}

bool FileStampOf(int Fd, TcorvFileStamp& Stamp) {
  struct stat st;
  if (::fstat(Fd, &st) != 0) return false;
  StampFromStat(st, Stamp);
  return true;
}

bool FileStatusAt(int FolderFd, const std::string& Name, TcorvFileStatus& Status) {
  struct stat st;
  if (::fstatat(FolderFd, Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  FillStatus(st, Status);
  return true;
}

bool FileStatusOfPath(const std::string& Path, TcorvFileStatus& Status) {
  struct stat st;
  if (::lstat(Path.c_str(), &st) != 0) return false;
  FillStatus(st, Status);
  return true;
}

bool FileStatusOf(int Fd, TcorvFileStatus& Status) {
  struct stat st;
  if (::fstat(Fd, &st) != 0) return false;
  FillStatus(st, Status);
  return true;
}

bool SameFile(const TcorvFileStamp& A, const TcorvFileStamp& B) { return A == B; }

bool StampSettled(const TcorvFileStamp& Stamp, std::int64_t Reference) {
  constexpr std::int64_t kSettleSeconds = 2;
  return Stamp.MtimeSec + kSettleSeconds < Reference && Stamp.CtimeSec + kSettleSeconds < Reference;
}

std::int64_t WallClockNow() {
  timespec now{};
  (void)::clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec;
}

TcorvReadResult ReadWholeFile(const std::string& Path, std::string& Content, std::string& Error,
                              TcorvLinks Links) {
  TcorvFileReader reader;
  return reader.Read(Path, Content, Error, nullptr, Links);
}

bool RegularFileSize(int Fd, std::uint64_t& Size) {
  struct stat st;
  if (::fstat(Fd, &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return false;
  }
  Size = static_cast<std::uint64_t>(st.st_size);
  return true;
}

ssize_t ReadSome(int Fd, char* Buffer, std::size_t Size) {
  ssize_t n;
  do {
    n = ::read(Fd, Buffer, Size);
  } while (n < 0 && errno == EINTR);
  return n;
}

bool WriteAll(int Fd, std::string_view Data) {
  while (!Data.empty()) {
    const ssize_t n = ::write(Fd, Data.data(), Data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    Data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

int OpenForAppend(const std::string& Path, unsigned Mode) {
  const int fd = OpenRetry(Path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
                           static_cast<mode_t>(Mode));
  if (fd < 0) {
    if (errno == ENXIO) errno = EINVAL;  // a FIFO without a reader, a device without its driver
    return -1;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int code = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    (void)::close(fd);
    errno = code;
    return -1;
  }
  return fd;
}

std::string AppendFailureReason(int Code) {
  if (Code == ELOOP) return "it is a symbolic link";
  if (Code == EINVAL) return "it is not a regular file";
  return std::strerror(Code);
}

int OpenExistingForUpdate(const std::string& Path) {
  return OpenRetry(Path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
}

bool TruncateFile(int Fd, std::uint64_t Size) {
  int result;
  do {
    result = ::ftruncate(Fd, static_cast<off_t>(Size));
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

bool RemoveFile(const std::string& Path) { return ::unlink(Path.c_str()) == 0; }

bool RemoveFileAt(int FolderFd, const std::string& Name) { return ::unlinkat(FolderFd, Name.c_str(), 0) == 0; }

int OpenFileInFolder(const std::string& Path) {
  return OpenRetry(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
}

int OpenFileAt(int FolderFd, const std::string& Name) {
  int fd;
  do {
    fd = ::openat(FolderFd, Name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool ReadToEnd(int Fd, std::size_t Expected, std::string& Content) {
  Content.clear();
  // What fstat promised and one byte more, so that a file of that size is
  // read whole in one step into a string of its own size; then chunk by
  // chunk while it goes on.
  std::size_t want = Expected + 1;
  for (;;) {
    const std::size_t old = Content.size();
    Content.resize(old + want);
    const ssize_t n = ReadFull(Fd, Content.data() + old, want, old, Expected);
    if (n < 0) {
      const int code = errno;
      Content.clear();
      errno = code;
      return false;
    }
    Content.resize(old + static_cast<std::size_t>(n));
    if (static_cast<std::size_t>(n) < want) return true;
    want = kChunk;
  }
}

bool IsRegularFileItself(const std::string& Path) {
  struct stat st;
  return ::lstat(Path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsSymbolicLink(const std::string& Path) {
  struct stat st;
  return ::lstat(Path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

TcorvFileCheck CheckFileNotLink(const std::string& Path) {
  struct stat st;
  if (Path.empty()) return TcorvFileCheck::NoFile;
  if (::lstat(Path.c_str(), &st) != 0) {
    return errno == ENOENT || errno == ENOTDIR ? TcorvFileCheck::NoFile : TcorvFileCheck::Unknown;
  }
  return S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode) ? TcorvFileCheck::NoFile : TcorvFileCheck::File;
}

TcorvReadResult TcorvFileReader::Read(const std::string& Path, std::string& Content, std::string& Error,
                                      const std::string* Previous, TcorvLinks Links) {
  // O_NONBLOCK: a FIFO in the file's place must not block the open.
  TcorvFd fd(Links == TcorvLinks::Refuse ? OpenFileInFolder(Path)
                                         : OpenRetry(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.Get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return TcorvReadResult::Missing;
    return ReadFailed(Error, "Cannot open", Path, errno);
  }
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0) return ReadFailed(Error, "Cannot read", Path, errno);
  if (!S_ISREG(st.st_mode)) return ReadFailed(Error, "Cannot read", Path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  const auto size = static_cast<std::size_t>(st.st_size);
  // Compare chunk by chunk with what was read before.
  std::size_t same = 0;
  if (Previous != nullptr) {
    if (FChunk == nullptr) FChunk = std::make_unique<char[]>(kChunk);
    char* const buffer = FChunk.get();
    for (;;) {
      const ssize_t n = ReadFull(fd.Get(), buffer, kChunk, same, size);
      if (n < 0) return ReadFailed(Error, "Cannot read", Path, errno);
      const auto got = static_cast<std::size_t>(n);
      const std::size_t common = std::min(got, Previous->size() - same);
      if (common != got || std::memcmp(buffer, Previous->data() + same, got) != 0) {
        // The file differs within this chunk: keep what agreed, then the rest.
        Content.assign(*Previous, 0, same);
        Content.append(buffer, got);
        break;
      }
      same += got;
      if (got < kChunk) {
        if (same == Previous->size()) return TcorvReadResult::Same;
        Content.assign(*Previous, 0, same);  // the file is shorter
        return TcorvReadResult::Read;
      }
    }
  } else {
    Content.clear();
  }
  // The rest of the file, to its real end (its size may have changed since
  // fstat): first what fstat promised and one byte more, then chunk by
  // chunk while it goes on.
  std::size_t want = size >= Content.size() ? size - Content.size() + 1 : kChunk;
  for (;;) {
    const std::size_t old = Content.size();
    Content.resize(old + want);
    const ssize_t n = ReadFull(fd.Get(), Content.data() + old, want, old, size);
    if (n < 0) {
      Content.clear();
      return ReadFailed(Error, "Cannot read", Path, errno);
    }
    Content.resize(old + static_cast<std::size_t>(n));
    if (static_cast<std::size_t>(n) < want) break;
    want = kChunk;
  }
  return TcorvReadResult::Read;
}

bool TcorvFileReader::Unchanged(const std::string& Path, const std::string& Previous) {
  TcorvFd fd(OpenRetry(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.Get() < 0) return false;
  if (FChunk == nullptr) FChunk = std::make_unique<char[]>(kChunk);
  char* const buffer = FChunk.get();
  std::size_t same = 0;
  for (;;) {
    const ssize_t n = ReadFull(fd.Get(), buffer, kChunk, same, Previous.size());
    if (n < 0) return false;
    const auto got = static_cast<std::size_t>(n);
    if (got > Previous.size() - same || std::memcmp(buffer, Previous.data() + same, got) != 0) return false;
    same += got;
    if (got < kChunk) return same == Previous.size();
  }
}

bool WriteFileAtomically(const std::string& Path, std::string_view Content, std::string& Error,
                         unsigned NewFileMode) {
  const std::string folder = FolderToOpen(Path);
  const TcorvFd dir(OpenRetry(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.Get() < 0) {
    Error = Reason("Cannot open the folder of", Path, errno);
    return false;
  }
  const std::size_t slash = Path.rfind('/');
  const std::string name(NamePart(Path));
  return WriteFileAtomicallyAt(dir.Get(), slash == std::string::npos ? std::string() : Path.substr(0, slash + 1), name,
                               Content, Error, NewFileMode);
}

bool WriteFileAtomicallyAt(int FolderFd, const std::string& Folder, const std::string& Name,
                           std::string_view Content, std::string& Error, unsigned NewFileMode,
                           const TcorvFileStatus* Old) {
  // A link in the file's place is neither followed nor replaced: whoever can
  // put one there must not choose what this process writes.
  const std::string target = Folder + Name;
  TcorvFileStatus looked;
  if (Old == nullptr) {
    if (!FileStatusAt(FolderFd, Name, looked) && errno != ENOENT) {
      Error = Reason("Cannot examine", target, errno);
      return false;
    }
    Old = &looked;
  }
  const bool hasOld = Old->Exists;
  if (hasOld && !Old->Regular) {
    Error = Reason("Cannot replace", target, Old->Folder ? EISDIR : Old->Link ? ELOOP : EINVAL);
    return false;
  }

  const mode_t mode = hasOld ? static_cast<mode_t>(Old->Mode) : static_cast<mode_t>(NewFileMode & 07777);
  std::string temp;
  int raw = -1;
  for (int attempt = 0; attempt < 100 && raw < 0; ++attempt) {
    temp = Name + "." + RandomSuffix();
    do {
      raw = ::openat(FolderFd, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0600);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0 && errno != EEXIST) break;
  }
  TcorvFd fd(raw);
  if (fd.Get() < 0) {
    Error = Reason("Cannot create a temporary file beside", target, errno);
    return false;
  }
  auto fail = [&](const std::string& What, int Code) {
    Error = Reason(What, Folder + temp, Code);
    (void)::unlinkat(FolderFd, temp.c_str(), 0);
    return false;
  };
  // Created for the owner alone, then given the mode it is to have, whatever
  // the process's file creation mask took away.
  if (::fchmod(fd.Get(), mode) != 0) return fail("Cannot set the mode of", errno);
  if (hasOld && (Old->Uid != ::geteuid() || Old->Gid != ::getegid())) {
    // Only root may give the file away; another user keeps his own file.
    (void)!::fchown(fd.Get(), Old->Uid, Old->Gid);  // best effort, see above
  }
  if (!WriteAll(fd.Get(), Content)) return fail("Cannot write", errno);
  if (::fsync(fd.Get()) != 0) return fail("Cannot flush", errno);
  if (!fd.Close()) return fail("Cannot close", errno);
  if (::renameat(FolderFd, temp.c_str(), FolderFd, Name.c_str()) != 0) return fail("Cannot rename", errno);
  // The rename itself must reach the disk before the new file counts as saved.
  if (::fsync(FolderFd) != 0) {
    Error = Reason("Cannot flush the folder", Folder.empty() ? std::string(".") : Folder, errno);
    return false;
  }
  return true;
}

bool TcorvNewFile::Create(const std::string& Folder, const std::string& TempName, unsigned Mode, std::string& Error) {
  Discard();
  FFolderFd = OpenRetry(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (FFolderFd < 0) return Fail("Cannot open the folder", Folder, errno, Error);
  FFolder = Folder;
  struct stat folderStatus {};
  if (::fstat(FFolderFd, &folderStatus) != 0) return Fail("Cannot examine the folder", Folder, errno, Error);
  do {
    FFile = ::openat(FFolderFd, TempName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     static_cast<mode_t>(Mode & 07777));
  } while (FFile < 0 && errno == EINTR);
  if (FFile < 0) return Fail("Cannot create", Folder + TempName, errno, Error);
  FTempName = TempName;
  FSize = 0;
  if (::geteuid() == 0 && (folderStatus.st_uid != 0 || folderStatus.st_gid != 0) &&
      ::fchown(FFile, folderStatus.st_uid, folderStatus.st_gid) != 0) {
    return Fail("Cannot give away", Folder + TempName, errno, Error);
  }
  return true;
}

bool TcorvNewFile::Append(std::string_view Data, std::string& Error) {
  if (FFile < 0) return Fail("Cannot write", FFolder + FTempName, EBADF, Error);
  if (Data.empty()) return true;
  FSynced = false;
  if (!WriteAll(FFile, Data)) return Fail("Cannot write", FFolder + FTempName, errno, Error);
  FSize += Data.size();
  return true;
}

ssize_t TcorvNewFile::ReadAt(char* Buffer, std::size_t Size, std::uint64_t Offset) const {
  if (FFile < 0) {
    errno = EBADF;
    return -1;
  }
  ssize_t n;
  do {
    n = ::pread(FFile, Buffer, Size, static_cast<off_t>(Offset));
  } while (n < 0 && errno == EINTR);
  return n;
}

bool TcorvNewFile::Sync(std::string& Error) {
  if (FFile < 0) return Fail("Cannot flush", FFolder + FTempName, EBADF, Error);
  if (::fsync(FFile) != 0) return Fail("Cannot flush", FFolder + FTempName, errno, Error);
  FSynced = true;
  return true;
}

TcorvNewFileResult TcorvNewFile::Publish(const std::string& Name, std::string& Error) {
  if (FFolderFd < 0 || FTempName.empty()) {
    (void)Fail("Cannot rename", FFolder + FTempName, EBADF, Error);
    return TcorvNewFileResult::Failed;
  }
  if (FFile >= 0) {
    // Flushed and closed once; a name that was taken is followed by another
    // try with the same file. A second fsync of a file already on disk is
    // no free check: without a file system journal it flushes the device's
    // cache again.
    if (!FSynced && ::fsync(FFile) != 0) {
      (void)Fail("Cannot flush", FFolder + FTempName, errno, Error);
      return TcorvNewFileResult::Failed;
    }
    const int file = FFile;
    FFile = -1;
    if (::close(file) != 0) {
      (void)Fail("Cannot close", FFolder + FTempName, errno, Error);
      return TcorvNewFileResult::Failed;
    }
  }
  int placed = ::renameat2(FFolderFd, FTempName.c_str(), FFolderFd, Name.c_str(), RENAME_NOREPLACE);
  if (placed != 0 && errno == EINVAL) {
    // NFS and CephFS take no rename flags: a hard link is their way of
    // placing a name only where none is, and then the temporary name goes.
    placed = ::linkat(FFolderFd, FTempName.c_str(), FFolderFd, Name.c_str(), 0);
    if (placed == 0) (void)::unlinkat(FFolderFd, FTempName.c_str(), 0);
  }
  if (placed != 0) {
    const int code = errno;
    if (code == EEXIST) {
      errno = code;
      return TcorvNewFileResult::NameTaken;
    }
    (void)Fail("Cannot rename", FFolder + FTempName, code, Error);
    return TcorvNewFileResult::Failed;
  }
  FTempName.clear();  // nothing is left under the temporary name
  if (::fsync(FFolderFd) != 0) {
    // The name may not survive a crash: the file counts as not written.
    const int code = errno;
    (void)::unlinkat(FFolderFd, Name.c_str(), 0);
    (void)Fail("Cannot flush the folder", FFolder, code, Error);
    return TcorvNewFileResult::Failed;
  }
  Close();
  return TcorvNewFileResult::Written;
}

void TcorvNewFile::Discard() {
  const int saved = errno;
  if (FFolderFd >= 0 && !FTempName.empty()) (void)::unlinkat(FFolderFd, FTempName.c_str(), 0);
  FTempName.clear();
  Close();
  errno = saved;
}

bool TcorvNewFile::Fail(const char* What, const std::string& Path, int Code, std::string& Error) {
  Error = Reason(What, Path, Code);
  Discard();
  errno = Code;
  return false;
}

void TcorvNewFile::Close() {
  if (FFile >= 0) (void)::close(FFile);
  if (FFolderFd >= 0) (void)::close(FFolderFd);
  FFile = FFolderFd = -1;
  FSize = 0;
  FSynced = false;
}

TcorvNewFileResult WriteNewFileDurably(const std::string& Folder, const std::string& TempName,
                                       const std::string& Name, std::string_view Content, unsigned Mode,
                                       std::string& Error) {
  TcorvNewFile file;
  if (!file.Create(Folder, TempName, Mode, Error) || !file.Append(Content, Error)) {
    return TcorvNewFileResult::Failed;
  }
  // A name taken leaves nothing behind either: the file goes with its owner.
  return file.Publish(Name, Error);
}

bool EnsureFolder(const std::string& Path, unsigned Mode, const std::string& OwnerModel, std::string& Error) {
  struct stat status {};
  if (::stat(Path.c_str(), &status) == 0) {
    if (S_ISDIR(status.st_mode)) return true;
    Error = Reason("Cannot create the folder", Path, ENOTDIR);
    errno = ENOTDIR;
    return false;
  }
  if (::mkdir(Path.c_str(), static_cast<mode_t>(Mode & 07777)) != 0) {
    const int code = errno;
    if (code == EEXIST && ::stat(Path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return true;
    Error = Reason("Cannot create the folder", Path, code);
    errno = code;
    return false;
  }
  // mkdir applies the umask; the folder gets Mode exactly.
  (void)::chmod(Path.c_str(), static_cast<mode_t>(Mode & 07777));
  struct stat model {};
  if (::geteuid() == 0 && ::stat(OwnerModel.c_str(), &model) == 0 && (model.st_uid != 0 || model.st_gid != 0) &&
      ::lchown(Path.c_str(), model.st_uid, model.st_gid) != 0) {
    const int code = errno;
    Error = Reason("Cannot give away the folder", Path, code);
    errno = code;
    return false;
  }
  // The new entry must survive a crash as the messages in it will.
  const std::size_t slash = Path.find_last_of('/', Path.size() > 1 ? Path.size() - 2 : 0);
  const std::string parent = slash == std::string::npos ? "." : Path.substr(0, slash + 1);
  TcorvFd dir(OpenRetry(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.Get() >= 0) (void)::fsync(dir.Get());
  return true;
}

}  // namespace corv
