#include "platform/crvmMutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include "common/crvmUtils.h"
#include "platform/crvmFileLock.h"

namespace corv {

namespace {

std::string SystemError(const std::string& What, const std::string& Path, int Error) {
  return What + " " + Path + ": " + std::strerror(Error);
}

// The threads of this process polling for each lock file (see WaitingThreads).
std::mutex gWaitingLock;
std::map<std::string, int>& Waiting() {
  static std::map<std::string, int> waiting;
  return waiting;
}

// Counts the calling thread as waiting for Path while it lives.
class TWaiting {
 public:
  explicit TWaiting(const std::string& Path) : FPath(Path) {}
  ~TWaiting() {
    if (!FCounted) return;
    std::lock_guard<std::mutex> guard(gWaitingLock);
    if (--Waiting()[FPath] == 0) Waiting().erase(FPath);
  }
  TWaiting(const TWaiting&) = delete;
  TWaiting& operator=(const TWaiting&) = delete;
  void Count() {
    if (FCounted) return;
    std::lock_guard<std::mutex> guard(gWaitingLock);
    ++Waiting()[FPath];
    FCounted = true;
  }

 private:
  const std::string& FPath;
  bool FCounted = false;
};

// One try to lock (Lock) or unlock the whole file Fd without waiting; 0 or
// -1 with errno, EWOULDBLOCK when another holds it.
int LockFile(int Fd, TcorvLockCall Call, bool Lock) {
  if (Call == TcorvLockCall::Flock) return ::flock(Fd, Lock ? LOCK_EX | LOCK_NB : LOCK_UN);
  struct flock range {};
  range.l_type = Lock ? F_WRLCK : F_UNLCK;
  range.l_whence = SEEK_SET;  // l_start 0, l_len 0: the whole file
  const int rc = ::fcntl(Fd, F_OFD_SETLK, &range);
  if (rc != 0 && (errno == EAGAIN || errno == EACCES)) errno = EWOULDBLOCK;
  return rc;
}

// The first and the longest pause between two tries of a lock held elsewhere.
constexpr std::chrono::milliseconds kFirstPause{1};
constexpr std::chrono::milliseconds kLongestPause{50};

}  // namespace

std::string LockFolder() {
  const char* dir = std::getenv("CORVANE_LOCK_DIR");
  if (dir != nullptr && *dir != '\0') return IncludeTrailingChar(dir, '/');
  return "/run/lock/";
}

TcorvMutex::TcorvMutex(std::string Name, std::chrono::milliseconds Timeout)
    : FName(std::move(Name)), FPath(LockFolder() + FName), FTimeout(Timeout) {}

TcorvMutex::~TcorvMutex() {
  if (FHandle >= 0) ::close(FHandle);
}

int TcorvMutex::WaitingThreads(const std::string& Path) {
  std::lock_guard<std::mutex> guard(gWaitingLock);
  const auto it = Waiting().find(Path);
  return it == Waiting().end() ? 0 : it->second;
}

bool TcorvMutex::Fail(std::unique_lock<std::mutex>& State, int Handle, std::string Text, std::string* Error) {
  if (Handle >= 0) ::close(Handle);
  if (!State.owns_lock()) State.lock();
  FHeld = false;
  FOwner = std::thread::id();
  FLastError = Text;
  if (Error != nullptr) *Error = std::move(Text);
  State.unlock();
  FChanged.notify_all();
  return false;
}

bool TcorvMutex::Acquire(std::string* Error) {
  const auto deadline = std::chrono::steady_clock::now() + FTimeout;
  std::unique_lock<std::mutex> state(FState);
  // The process-local part first: one thread of this process at a time.
  const bool free = FChanged.wait_until(state, deadline, [this] { return !FHeld || FInterrupted; });
  if (FInterrupted) {
    if (Error != nullptr) *Error = "Stopped waiting for the lock file " + FPath;
    FLastError = "Stopped waiting for the lock file " + FPath;
    return false;
  }
  if (!free) {
    if (Error != nullptr) *Error = "Timed out waiting for the lock file " + FPath;
    FLastError = "Timed out waiting for the lock file " + FPath;
    return false;
  }
  FHeld = true;
  FOwner = std::this_thread::get_id();
  FLastError.clear();
  state.unlock();

  // A name is one file name: it never reaches another folder.
  if (FName.empty() || FName == "." || FName == ".." || FName.find('/') != std::string::npos) {
    return Fail(state, -1, "Invalid lock name \"" + FName + "\"", Error);
  }
  // Not followed when it is a link, and never blocking on whatever else
  // someone put in its place.
  int fd;
  do {
    fd = ::open(FPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ELOOP) return Fail(state, -1, "The lock file " + FPath + " is a symbolic link", Error);
    return Fail(state, -1, SystemError("Cannot open the lock file", FPath, errno), Error);
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0) return Fail(state, fd, SystemError("Cannot examine the lock file", FPath, errno), Error);
  if (!S_ISREG(status.st_mode)) return Fail(state, fd, "The lock file " + FPath + " is not a regular file", Error);
  if (status.st_uid != ::geteuid() && status.st_uid != 0) {
    return Fail(state, fd,
                "The lock file " + FPath + " belongs to user " + std::to_string(status.st_uid) +
                    ", neither root nor this process's user",
                Error);
  }

  // Tried without blocking, with growing pauses, until the deadline or an
  // interruption.
  TWaiting waiting(FPath);
  const int error = RetryLock(
      [&] { return LockFile(fd, FLockCall, true) == 0 ? 0 : errno; }, deadline, kFirstPause, kLongestPause,
      [&](std::chrono::microseconds Wait) {
        waiting.Count();
        state.lock();
        if (!FInterrupted) (void)FChanged.wait_for(state, Wait, [this] { return FInterrupted; });
        const bool goOn = !FInterrupted;
        state.unlock();
        return goOn;
      });
  if (error == ECANCELED) return Fail(state, fd, "Stopped waiting for the lock file " + FPath, Error);
  if (error == ETIMEDOUT) return Fail(state, fd, "Timed out waiting for the lock file " + FPath, Error);
  if (error != 0) return Fail(state, fd, SystemError("Cannot lock", FPath, error), Error);
  state.lock();
  FHandle = fd;
  return true;
}

bool TcorvMutex::Release() {
  std::unique_lock<std::mutex> state(FState);
  if (!FHeld || FOwner != std::this_thread::get_id() || FHandle < 0) return true;
  bool ok = true;
  if (LockFile(FHandle, FLockCall, false) != 0) {
    FLastError = SystemError("Cannot unlock", FPath, errno);
    ok = false;
  }
  // Closing drops the lock in any case.
  ::close(FHandle);
  FHandle = -1;
  FHeld = false;
  FOwner = std::thread::id();
  state.unlock();
  FChanged.notify_all();
  return ok;
}

void TcorvMutex::Interrupt(bool Value) {
  {
    std::lock_guard<std::mutex> guard(FState);
    FInterrupted = Value;
  }
  FChanged.notify_all();
}

std::string TcorvMutex::LastError() const {
  std::lock_guard<std::mutex> guard(FState);
  return FLastError;
}

}  // namespace corv
