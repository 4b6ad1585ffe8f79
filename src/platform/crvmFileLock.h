// An advisory lock on a file, shared by every process and every thread that
// locks the same file, with a bounded wait.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace corv {

// The wait for a lock that the system grants only to a try (an fcntl
// F_OFD_SETLK, a flock LOCK_NB): TryLock (0, or the errno of its failure) is
// called until it gives 0, which is returned, or an errno other than EAGAIN,
// EACCES and EWOULDBLOCK (the holder's), which is returned, or Deadline has
// passed (ETIMEDOUT), or Pause returns false (ECANCELED). Between two tries
// Pause is handed the time to wait, from First doubling up to Longest and
// never past Deadline. EINTR tries again at once.
int RetryLock(const std::function<int()>& TryLock, std::chrono::steady_clock::time_point Deadline,
              std::chrono::microseconds First, std::chrono::microseconds Longest,
              const std::function<bool(std::chrono::microseconds)>& Pause);

// An exclusive fcntl() record lock on the whole of one lock file, taken on a
// descriptor of its own (an open-file-description lock), so that two threads
// of one process exclude each other as two processes do. fcntl locks are
// what NFSv4 carries to the server, unlike flock(). The lock file is created
// when missing (mode 0600) and never followed through a symbolic link; it
// must be a regular file. Its content is never read or written. A holder
// that dies releases the lock. One owner at a time: not thread safe.
class TcorvFileLock {
 public:
  // Remembers Path; the lock is not held. With a FolderFd (a descriptor of
  // Path's folder, not owned, open while the lock is), the lock file is
  // opened relative to it and its folder's path is not looked up again.
  explicit TcorvFileLock(std::string Path, int FolderFd = -1);
  ~TcorvFileLock();  // releases the lock when held
  TcorvFileLock(const TcorvFileLock&) = delete;
  TcorvFileLock& operator=(const TcorvFileLock&) = delete;

  // Waits at most Timeout for the lock. False, with LastError naming the
  // path and the reason, when the lock file cannot be opened or is no
  // regular file, when the system refuses the lock, or when another holder
  // kept it for the whole wait. Must not be called while held.
  bool Acquire(std::chrono::milliseconds Timeout);
  // Gives the lock up (closing the descriptor releases it); harmless when not held.
  void Release();

  bool Held() const { return FFd >= 0; }
  // Whether the last successful Acquire made the lock file: a caller that
  // gives the file to another owner need look at it only then.
  bool Created() const { return FCreated; }
  const std::string& Path() const { return FPath; }
  const std::string& LastError() const { return FLastError; }
  // The system's reason for the last failure of Acquire (ETIMEDOUT when the
  // wait ran out); 0 after a success.
  int LastErrno() const { return FLastErrno; }

 private:
  std::string FPath;
  int FFolderFd = -1;  // not owned
  int FFd = -1;  // the locked descriptor while held
  std::string FLastError;
  int FLastErrno = 0;
  bool FCreated = false;
};

}  // namespace corv
