/*
 * Writes new files into one folder durably, in batches, and supplies other file and socket
 * helpers. A batch opens the folder once and keeps its descriptor. Add writes each file under its
 * temporary name as Pending, Commit flushes the file system, renames every pending file and
 * flushes the folder, and Clear drops settled items. The remaining functions stand alone: they
 * copy a folder's owner, read or map whole files, list subfolders and open a TCP connection with a
 * time-out.
 */
#include "platform/crvmDurableBatch.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <string.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/crvmFileIO.h"

namespace corv {

namespace {

std::string Reason(const std::string& What, const std::string& Path, int Code) {
  return What + " " + Path + ": " + std::strerror(Code);
}

// Retries openat when a signal cuts it off; Dir may be AT_FDCWD for a path taken from the working
// folder.
int OpenAtRetry(int Dir, const char* Name, int Flags, mode_t Mode) {
  int fd;
  do {
    fd = ::openat(Dir, Name, Flags, Mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

TcorvDurableBatch::TcorvDurableBatch(std::string Folder, unsigned Mode) : FFolder(std::move(Folder)), FMode(Mode) {}

// Only Pending items lose their temporary files; Written files stay under their names.
TcorvDurableBatch::~TcorvDurableBatch() {
  for (TItem& item : FItems) {
    if (item.Outcome == TcorvBatchOutcome::Pending) RemoveTemp(item);
  }
  if (FDirFd >= 0) ::close(FDirFd);
}

bool TcorvDurableBatch::Open(std::string& Error) {
  // Without its trailing "/", so that O_NOFOLLOW sees a link in its place.
  std::string path = FFolder;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // O_NOFOLLOW fails the open when the last component is a symbolic link; stripping stops at one
  // character, so "/" stays whole.
  FDirFd = OpenAtRetry(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (FDirFd < 0) {
    Error = Reason("Cannot open the folder", FFolder, errno);
    return false;
  }
  struct stat folder {};
  if (::fstat(FDirFd, &folder) != 0) {
    Error = Reason("Cannot examine the folder", FFolder, errno);
    return false;
  }
  FOwner = folder.st_uid;
  FGroup = folder.st_gid;
  // Files are given away only as root, and only when the folder's owner or group is not 0.
  FChown = ::geteuid() == 0 && (FOwner != 0 || FGroup != 0);
  return true;
}

void TcorvDurableBatch::RemoveTemp(TItem& Item) {
  if (FDirFd >= 0) (void)::unlinkat(FDirFd, Item.TempName.c_str(), 0);
}

int TcorvDurableBatch::Add(const std::string& TempName, const std::string& Name, std::string_view Content,
                           std::string& Error) {
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  // Only the permission and special bits of Mode pass, and open still applies the process umask.
  const auto mode = static_cast<mode_t>(FMode & 07777);
  // O_EXCL together with O_NOFOLLOW makes even a symbolic link at TempName count as existing, so
  // the unlink below removes the link itself, not its target.
  int fd = OpenAtRetry(FDirFd, TempName.c_str(), flags, mode);
  if (fd < 0 && errno == EEXIST) {
    // The caller's lock makes TempName ours: what lies there is the remains
    // of an earlier run that was cut off.
    (void)::unlinkat(FDirFd, TempName.c_str(), 0);
    fd = OpenAtRetry(FDirFd, TempName.c_str(), flags, mode);
  }
  TcorvFd file(fd);
  if (file.Get() < 0) {
    Error = Reason("Cannot create", FFolder + TempName, errno);
    return -1;
  }
  // Error is formed first, while errno still holds the failing call's code; the temporary file is
  // then closed and removed, so nothing is left.
  const auto fail = [&](const char* What) {
    Error = Reason(What, FFolder + TempName, errno);
    (void)file.Close();
    (void)::unlinkat(FDirFd, TempName.c_str(), 0);
    return -1;
  };
  // The owner changes before any content is written.
  if (FChown && ::fchown(file.Get(), FOwner, FGroup) != 0) return fail("Cannot give away");
  if (!WriteAll(file.Get(), Content)) return fail("Cannot write");
  if (!file.Close()) return fail("Cannot close");
  TItem item;
  item.TempName = TempName;
  item.Name = Name;
  item.Size = Content.size();
  FItems.push_back(std::move(item));
  FPendingBytes += Content.size();
  // The index counts from the last Clear: a third Add after it returns 2.
  return static_cast<int>(FItems.size() - 1);
}

bool TcorvDurableBatch::Commit(std::string& Error) {
  bool any = false;
  // A batch with nothing pending, an empty one included, succeeds without any flush.
  for (const TItem& item : FItems) any = any || item.Outcome == TcorvBatchOutcome::Pending;
  if (!any) return true;
  // Only the items still pending are removed and marked; files already Written by an earlier
  // Commit keep their names.
  const auto failAll = [&](const std::string& Why) {
    for (TItem& item : FItems) {
      if (item.Outcome != TcorvBatchOutcome::Pending) continue;
      RemoveTemp(item);
      item.Outcome = TcorvBatchOutcome::Failed;
      item.Error = Why;
    }
    FPendingBytes = 0;
    Error = Why;
    return false;
  };
  // One flush of the file system puts every file of the batch on disk; it
  // reports a write-back error of any of them (Linux 5.8 and later).
  if (::syncfs(FDirFd) != 0) return failAll(Reason("Cannot flush the file system of", FFolder, errno));
  for (TItem& item : FItems) {
    if (item.Outcome != TcorvBatchOutcome::Pending) continue;
    // RENAME_NOREPLACE refuses with EEXIST when the name is taken, so an existing file is never
    // overwritten.
    int placed = ::renameat2(FDirFd, item.TempName.c_str(), FDirFd, item.Name.c_str(), RENAME_NOREPLACE);
    if (placed != 0 && errno == EINVAL) {
      // NFS and CephFS take no rename flags: a hard link places a name only
      // where none is, and then the temporary name goes.
      placed = ::linkat(FDirFd, item.TempName.c_str(), FDirFd, item.Name.c_str(), 0);
      if (placed == 0) (void)::unlinkat(FDirFd, item.TempName.c_str(), 0);
    }
    if (placed == 0) {
      item.Outcome = TcorvBatchOutcome::Written;
      continue;
    }
    // errno is kept before RemoveTemp, whose unlinkat could change it.
    const int code = errno;
    RemoveTemp(item);
    // A taken name is its own outcome and carries no Error text.
    if (code == EEXIST) {
      item.Outcome = TcorvBatchOutcome::NameTaken;
    } else {
      item.Outcome = TcorvBatchOutcome::Failed;
      item.Error = Reason("Cannot rename", FFolder + item.TempName, code);
    }
  }
  FPendingBytes = 0;
  // Flushing the folder makes the renames themselves durable; syncfs already flushed the contents.
  if (::fsync(FDirFd) != 0) {
    // The names may not be on disk: none of them counts as written.
    const std::string why = Reason("Cannot flush the folder", FFolder, errno);
    for (TItem& item : FItems) {
      if (item.Outcome != TcorvBatchOutcome::Written) continue;
      (void)::unlinkat(FDirFd, item.Name.c_str(), 0);
      item.Outcome = TcorvBatchOutcome::Failed;
      item.Error = why;
    }
    Error = why;
    return false;
  }
  return true;
}

// Pending items move to the front in their order, so the indices Add returned before a Clear no
// longer hold after it.
void TcorvDurableBatch::Clear() {
  std::vector<TItem> pending;
  for (TItem& item : FItems) {
    if (item.Outcome == TcorvBatchOutcome::Pending) pending.push_back(std::move(item));
  }
  FItems = std::move(pending);
}

bool MatchOwnerOf(const std::string& Path, const std::string& Model, std::string& Error) {
  // Without root nothing is changed and the call succeeds.
  if (::geteuid() != 0) return true;
  struct stat model {}, file {};
  if (::stat(Model.c_str(), &model) != 0) {
    Error = Reason("Cannot examine", Model, errno);
    return false;
  }
  // Model is examined through links, Path is not; a missing Path counts as success.
  if (::lstat(Path.c_str(), &file) != 0) return errno == ENOENT;
  if (file.st_uid == model.st_uid && file.st_gid == model.st_gid) return true;
  // lchown changes a symbolic link itself rather than what it points to.
  if (::lchown(Path.c_str(), model.st_uid, model.st_gid) != 0) {
    Error = Reason("Cannot give away", Path, errno);
    return false;
  }
  return true;
}

TcorvFolderReader::~TcorvFolderReader() {
  if (FDirFd >= 0) ::close(FDirFd);
}

bool TcorvFolderReader::Open(const std::string& Folder, std::string& Error) {
  FFolder = Folder.ends_with('/') ? Folder : Folder + "/";
  FDirFd = OpenAtRetry(AT_FDCWD, FFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (FDirFd < 0) {
    Error = Reason("Cannot open the folder", FFolder, errno);
    return false;
  }
  return true;
}

bool TcorvFolderReader::Read(const std::string& Name, std::string& Content, std::string& Error) {
  // O_NOFOLLOW fails on a link in the file's place, and O_NONBLOCK keeps a FIFO from holding up
  // the open.
  TcorvFd fd(OpenAtRetry(FDirFd, Name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
  std::uint64_t size = 0;
  if (fd.Get() < 0 || !RegularFileSize(fd.Get(), size)) {
    Error = Reason("Cannot read", FFolder + Name, errno);
    return false;
  }
  // One read more than the size tells that the file ended where it should;
  // a file that grows meanwhile is read on to its end.
  Content.resize(size + 1);
  std::size_t got = 0;
  for (;;) {
    // The buffer doubles when full: for a size of 100 it starts at 101 bytes and grows to 202 only
    // once 101 bytes have been read.
    if (got == Content.size()) Content.resize(Content.size() * 2);
    const ssize_t n = ReadSome(fd.Get(), Content.data() + got, Content.size() - got);
    if (n < 0) {
      Error = Reason("Cannot read", FFolder + Name, errno);
      return false;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  Content.resize(got);
  return true;
}

TcorvMappedFile::~TcorvMappedFile() {
  if (FMap != nullptr) ::munmap(FMap, FSize);
}

bool TcorvMappedFile::Open(const std::string& Path, std::string& Error) {
  TcorvFd fd(OpenAtRetry(AT_FDCWD, Path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0));
  if (fd.Get() < 0) {
    Error = Reason("Cannot open", Path, errno);
    return false;
  }
  std::uint64_t size = 0;
  if (!RegularFileSize(fd.Get(), size)) {
    Error = Reason("Cannot read", Path, errno);
    return false;
  }
  // An empty file succeeds with an empty View and no mapping, since mmap takes no zero length.
  if (size == 0) return true;
  // The mapping stays valid after the descriptor closes at the end of Open.
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.Get(), 0);
  if (map == MAP_FAILED) {
    Error = Reason("Cannot map", Path, errno);
    return false;
  }
  (void)::madvise(map, size, MADV_SEQUENTIAL);  // a hint only
  FMap = map;
  FData = static_cast<const char*>(map);
  FSize = size;
  return true;
}

bool ListFolders(const std::string& Folder, std::vector<std::string>& Names, std::string& Error) {
  Names.clear();
  DIR* dir = ::opendir(Folder.c_str());
  if (dir == nullptr) {
    Error = Reason("Cannot list", Folder, errno);
    return false;
  }
  const std::string base = Folder.ends_with('/') ? Folder : Folder + "/";
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat status {};
    // lstat keeps links to folders out; an entry whose lstat fails is skipped.
    if (::lstat((base + name).c_str(), &status) == 0 && S_ISDIR(status.st_mode)) Names.push_back(name);
  }
  ::closedir(dir);
  std::sort(Names.begin(), Names.end(),
            [](const std::string& A, const std::string& B) { return ::strverscmp(A.c_str(), B.c_str()) < 0; });
  return true;
}

// Resolving with AF_UNSPEC lets both IPv4 and IPv6 addresses be tried; the port goes in as a
// numeric service string.
int ConnectTcp(const std::string& Host, int Port, int TimeoutMs, std::string& Error) {
  const std::string where = Host + ":" + std::to_string(Port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(Host.c_str(), std::to_string(Port).c_str(), &hints, &found);
  if (rc != 0) {
    Error = "Cannot resolve " + where + ": " + ::gai_strerror(rc);
    return -1;
  }
  int result = -1;
  int lastErrno = 0;
  // The loop stops at the first address that connects; lastErrno keeps the reason of the last one
  // that failed.
  for (addrinfo* a = found; a != nullptr && result < 0; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      lastErrno = errno;
      continue;
    }
    int done = ::connect(fd, a->ai_addr, a->ai_addrlen);
    // The socket is non-blocking, so connect returns EINPROGRESS and the poll for writability
    // bounds the wait to TimeoutMs.
    if (done != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int ready;
      do {
        ready = ::poll(&p, 1, TimeoutMs);
      } while (ready < 0 && errno == EINTR);
      // ETIMEDOUT stands when poll times out or fails; otherwise SO_ERROR gives the connect's own
      // result, 0 on success.
      int soError = ETIMEDOUT;
      socklen_t len = sizeof soError;
      if (ready > 0) (void)::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len);
      done = soError == 0 ? 0 : -1;
      errno = soError;
    }
    if (done != 0) {
      lastErrno = errno;
      ::close(fd);
      continue;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    // A TimeoutMs of 2500 gives 2 seconds and 500000 microseconds.
    timeval tv{TimeoutMs / 1000, (TimeoutMs % 1000) * 1000};
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    const int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    result = fd;
  }
  ::freeaddrinfo(found);
  if (result < 0) Error = "Cannot connect to " + where + ": " + std::strerror(lastErrno);
  return result;
}

}  // namespace corv
