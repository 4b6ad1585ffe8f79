// The system-wide named lock that every program of the suite takes around its
// use of the file user database.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "common/crvmSync.h"

namespace corv {

// How long Acquire waits for a lock held elsewhere before it gives up.
inline constexpr std::chrono::milliseconds kMutexTimeout{10000};

// The system call that takes a TcorvMutex's lock file. Every program that
// shares a lock must use the same one: the two kinds do not see each other
// on a local file system.
enum class TcorvLockCall {
  Flock,  // flock(): local file systems (the default)
  Fcntl   // an fcntl() open-file-description lock, which NFSv4 and CephFS hold between machines
};

// A named lock shared by every process that uses the same name: flock() (or
// fcntl(), see SetLockCall) on the
// lock file <lock folder>/<Name> (the lock folder is /run/lock/, or the
// environment variable CORVANE_LOCK_DIR when set). The file is created if
// missing (mode 0600) and opened afresh for each Acquire, so other threads of
// this process are excluded as well as other processes; a holder that dies
// releases it.
//
// The lock folder may be writable by everyone: the file is opened without
// following a symbolic link and is used only when it is a regular file owned
// by this process's effective user, by root or by the trusted owner. Anything else, and a lock
// that stays held elsewhere, fails the Acquire: nothing goes on without the
// lock. No wait is unbounded: it ends after the time-out, or at once when the
// lock is interrupted.
//
// Thread safe: any thread may Acquire; the thread that acquired releases. Not
// reentrant. No call raises: failures return false with their text.
class CAPABILITY("mutex") TcorvMutex {
 public:
  // Remembers Name and the lock file's path; the lock is not held. The
  // environment is read here, once.
  explicit TcorvMutex(std::string Name, std::chrono::milliseconds Timeout = kMutexTimeout);
  ~TcorvMutex();
  TcorvMutex(const TcorvMutex&) = delete;
  TcorvMutex& operator=(const TcorvMutex&) = delete;

  // Waits until this thread holds the lock, at most the time-out. False, with
  // Error (when given) and LastError naming the lock file and the reason, when
  // the file cannot be opened, is not one this process may trust, stays
  // locked elsewhere for the whole time-out, or the wait was interrupted; the
  // lock is then not held, not even by this process.
  bool Acquire(std::string* Error = nullptr) TRY_ACQUIRE(true);
  // Releases what Acquire took; harmless when this thread does not hold it.
  // False when the lock file could not be unlocked (closing it unlocks it).
  bool Release() RELEASE();

  // True: every wait of Acquire ends at once, and every later Acquire fails,
  // until Interrupt(false). For a server that stops while a client waits.
  void Interrupt(bool Value);
  // Which call locks the file; Flock by default. Set before the first Acquire.
  void SetLockCall(TcorvLockCall Value) { FLockCall = Value; }
  // A user whose lock file is taken as well as one of root or of this
  // process's user: the service's user, which makes the file when it is the
  // first to lock it, so that root's commands still share the lock with it.
  // None (-1) by default. Set before the first Acquire.
  void SetTrustedOwner(uid_t Owner) { FTrustedOwner = Owner; }
  TcorvLockCall LockCall() const { return FLockCall; }

  const std::string& Name() const { return FName; }
  // The lock file's full path.
  const std::string& LockPath() const { return FPath; }
  // The text of the last failure of Acquire or Release by any thread ("" after
  // a success).
  std::string LastError() const;

  // The threads of this process now waiting in Acquire for the lock file Path
  // while another holder has it: what /proc/locks shows of a blocked flock().
  static int WaitingThreads(const std::string& Path);

 private:
  // Fails an Acquire: gives up the process-local part and records Text.
  bool Fail(std::unique_lock<std::mutex>& State, int Handle, std::string Text, std::string* Error);

  const std::string FName;
  const std::string FPath;
  const std::chrono::milliseconds FTimeout;
  TcorvLockCall FLockCall = TcorvLockCall::Flock;
  uid_t FTrustedOwner = static_cast<uid_t>(-1);
  mutable std::mutex FState;
  std::condition_variable FChanged;  // the lock was released, or interrupted
  bool FHeld = false;          // guarded by FState
  std::thread::id FOwner;      // guarded by FState
  bool FInterrupted = false;   // guarded by FState
  int FHandle = -1;            // the locked descriptor while held; guarded by FState
  std::string FLastError;      // guarded by FState
};

// Holds a TcorvMutex for the lifetime of the guard, when Acquire succeeded:
// Held() tells, Error() says why not. A caller goes on only when Held().
class SCOPED_CAPABILITY TcorvMutexGuard {
 public:
  explicit TcorvMutexGuard(TcorvMutex& Mutex) ACQUIRE(Mutex) NO_THREAD_SAFETY_ANALYSIS : FMutex(Mutex) {
    FHeld = FMutex.Acquire(&FError);
  }
  ~TcorvMutexGuard() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
    if (FHeld) (void)FMutex.Release();  // closing the file unlocks it in any case
  }
  TcorvMutexGuard(const TcorvMutexGuard&) = delete;
  TcorvMutexGuard& operator=(const TcorvMutexGuard&) = delete;

  bool Held() const { return FHeld; }
  const std::string& Error() const { return FError; }

 private:
  TcorvMutex& FMutex;
  bool FHeld = false;
  std::string FError;
};

// The lock folder: CORVANE_LOCK_DIR (with a trailing "/") when set and not
// empty, otherwise "/run/lock/".
std::string LockFolder();

}  // namespace corv
