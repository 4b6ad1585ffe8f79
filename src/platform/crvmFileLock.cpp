#include "platform/crvmFileLock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace corv {

namespace {

std::string Reason(const std::string& What, const std::string& Path, int Error) {
  return What + " " + Path + ": " + std::strerror(Error);
}

}  // namespace

int RetryLock(const std::function<int()>& TryLock, std::chrono::steady_clock::time_point Deadline,
              std::chrono::microseconds First, std::chrono::microseconds Longest,
              const std::function<bool(std::chrono::microseconds)>& Pause) {
  using Clock = std::chrono::steady_clock;
  std::chrono::microseconds pause = First;
  for (;;) {
    const int error = TryLock();
    if (error == 0) return 0;
    if (error == EINTR) continue;
    if (error != EAGAIN && error != EACCES && error != EWOULDBLOCK) return error;
    const Clock::time_point now = Clock::now();
    if (now >= Deadline) return ETIMEDOUT;
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(Deadline - now);
    if (!Pause(std::min(pause, left))) return ECANCELED;
    pause = std::min(pause * 2, Longest);
  }
}

TcorvFileLock::TcorvFileLock(std::string Path, int FolderFd) : FPath(std::move(Path)), FFolderFd(FolderFd) {}

TcorvFileLock::~TcorvFileLock() { Release(); }

void TcorvFileLock::Release() {
  if (FFd >= 0) (void)::close(FFd);  // closing the description drops its lock
  FFd = -1;
}

bool TcorvFileLock::Acquire(std::chrono::milliseconds Timeout) {
  FLastError.clear();
  FLastErrno = 0;
  FCreated = false;
  // O_NONBLOCK: a FIFO put in the lock file's place must not block the open.
  constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  const std::size_t slash = FPath.rfind('/');
  const char* const name = FFolderFd >= 0 ? FPath.c_str() + (slash == std::string::npos ? 0 : slash + 1) : FPath.c_str();
  const int folder = FFolderFd >= 0 ? FFolderFd : AT_FDCWD;
  // The file is there nearly always; made when missing, exclusively, so
  // that Created() tells whether this call made it.
  int fd = -1;
  bool created = false;
  for (;;) {
    fd = ::openat(folder, name, kFlags);
    if (fd < 0 && errno == ENOENT) {
      fd = ::openat(folder, name, kFlags | O_CREAT | O_EXCL, 0600);
      created = fd >= 0;
      if (fd < 0 && errno == EEXIST) continue;  // made by another since: open that one
    }
    if (fd >= 0 || errno != EINTR) break;
  }
  if (fd < 0) {
    FLastErrno = errno;
    FLastError = Reason("Cannot open the lock file", FPath, FLastErrno);
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    FLastErrno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    FLastError = Reason("Cannot use the lock file", FPath, FLastErrno);
    (void)::close(fd);
    return false;
  }
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;  // l_start 0, l_len 0: the whole file
  // The system has no timed form of this lock: try, then sleep a little
  // longer each time, never past the deadline.
  const int error = RetryLock([&] { return ::fcntl(fd, F_OFD_SETLK, &lock) == 0 ? 0 : errno; },
                              std::chrono::steady_clock::now() + Timeout, std::chrono::microseconds(200),
                              std::chrono::microseconds(20000), [](std::chrono::microseconds Wait) {
                                timespec ts{static_cast<time_t>(Wait.count() / 1000000),
                                            static_cast<long>(Wait.count() % 1000000) * 1000};
                                (void)::nanosleep(&ts, nullptr);
                                return true;
                              });
  if (error == 0) {
    FFd = fd;
    FCreated = created;
    return true;
  }
  FLastErrno = error;
  FLastError = error == ETIMEDOUT
                   ? "Cannot lock " + FPath + ": held by another for " + std::to_string(Timeout.count()) + " ms"
                   : Reason("Cannot lock", FPath, error);
  (void)::close(fd);
  return false;
}

}  // namespace corv
