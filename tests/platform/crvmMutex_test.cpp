#include "platform/crvmMutex.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/FlockWaiters.h"
#include "support/TempDir.h"

namespace corv {
namespace {

using test::ReadFile;
using test::WriteFile;
using test::TempDir;
using test::WaitForFlockWaiters;

constexpr const char* kName = "CORVANE_MAIL_SERVER_USERS_DB";

void Append(const std::string& Path, const std::string& Text) {
  const int fd = ::open(Path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd < 0) _exit(3);
  if (::write(fd, Text.data(), Text.size()) != static_cast<ssize_t>(Text.size())) _exit(4);
  ::close(fd);
}

// Runs `flock -n Path true`: 0 when the lock was free, 1 when it is held.
int TryExternalFlock(const std::string& Path) {
  const std::string command = "flock -n '" + Path + "' true";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The tests take and let go of locks across assertions and process
// boundaries, which the static lock analysis cannot follow.
bool Take(TcorvMutex& Mutex) NO_THREAD_SAFETY_ANALYSIS { return Mutex.Acquire(); }
bool Drop(TcorvMutex& Mutex) NO_THREAD_SAFETY_ANALYSIS { return Mutex.Release(); }

class TcorvMutexTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("CORVANE_LOCK_DIR", FDir.Path().c_str(), 1); }
  void TearDown() override { unsetenv("CORVANE_LOCK_DIR"); }

  TempDir FDir;
};

TEST_F(TcorvMutexTest, LockFolderComesFromEnvironmentOrRunLock) {
  struct Case {
    const char* name;
    const char* env;  // nullptr: unset
    std::string expected;
  };
  const Case cases[] = {
      {"unset", nullptr, std::string("/run/lock/") + kName},
      {"empty", "", std::string("/run/lock/") + kName},
      {"with slash", "/tmp/locks/", std::string("/tmp/locks/") + kName},
      {"without slash", "/tmp/locks", std::string("/tmp/locks/") + kName},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.env == nullptr) {
      unsetenv("CORVANE_LOCK_DIR");
    } else {
      setenv("CORVANE_LOCK_DIR", c.env, 1);
    }
    TcorvMutex mutex(kName);
    EXPECT_EQ(mutex.LockPath(), c.expected);
    EXPECT_EQ(mutex.Name(), kName);
  }
}

TEST_F(TcorvMutexTest, AcquireCreatesLockFileWithMode0600AndHoldsIt) {
  TcorvMutex mutex(kName);
  const std::string path = FDir / kName;
  EXPECT_NE(::access(path.c_str(), F_OK), 0) << "the constructor created the file";
  ASSERT_TRUE(Take(mutex));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(TryExternalFlock(path), 1) << "another process took the lock while it was held";
  EXPECT_TRUE(Drop(mutex));
  EXPECT_EQ(TryExternalFlock(path), 0) << "the lock stayed held after Release";
}

// A second process that wants the lock waits until this one releases it: the
// child's line can only follow the parent's.
TEST_F(TcorvMutexTest, SecondProcessWaitsUntilHolderReleases) {
  const std::string log = FDir / "order.log";
  TcorvMutex mutex(kName);
  ASSERT_TRUE(Take(mutex));
  int waiting[2];
  ASSERT_EQ(::pipe(waiting), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(waiting[0]);
    // Tells the parent once this process waits for the lock.
    std::thread teller([&] {
      if (!WaitForFlockWaiters(mutex.LockPath(), 1)) _exit(5);
      (void)!::write(waiting[1], "w", 1);
    });
    TcorvMutex other(kName);
    if (!Take(other)) _exit(2);
    Append(log, "child\n");
    Drop(other);
    teller.join();
    _exit(0);
  }
  ::close(waiting[1]);
  char c;
  ASSERT_EQ(::read(waiting[0], &c, 1), 1) << "the child never waited for the lock";
  ::close(waiting[0]);
  Append(log, "parent\n");
  Drop(mutex);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadFile(log), "parent\nchild\n");
}

// Each Acquire opens the lock file afresh, so two locks of one name exclude
// each other inside one process too.
TEST_F(TcorvMutexTest, ThreadsWithLocksOfOneNameExcludeEachOther) {
  const std::string log = FDir / "order.log";
  TcorvMutex first(kName);
  TcorvMutex second(kName);
  ASSERT_TRUE(Take(first));
  std::thread waiter([&] {
    TcorvMutexGuard guard(second);
    Append(log, "second\n");
  });
  ASSERT_TRUE(WaitForFlockWaiters(first.LockPath(), 1)) << "the second lock did not wait";
  Append(log, "first\n");
  Drop(first);
  waiter.join();
  EXPECT_EQ(ReadFile(log), "first\nsecond\n");
}

// The kinds of lock granted on Path, as /proc/locks names them ("FLOCK",
// "OFDLCK", "POSIX"), in its order.
std::vector<std::string> GrantedLockKinds(const std::string& Path) {
  struct stat st {};
  if (::stat(Path.c_str(), &st) != 0) return {"<no file>"};
  std::string inode(1, ':');
  inode.append(std::to_string(st.st_ino)).push_back(' ');
  std::vector<std::string> kinds;
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    // "1: OFDLCK ADVISORY WRITE -1 fe:00:1234 0 EOF"; a "->" line is a waiter.
    std::istringstream words(line);
    std::string number, kind;
    words >> number >> kind;
    if (kind != "->" && line.find(inode) != std::string::npos) kinds.push_back(kind);
  }
  return kinds;
}

// SHARED STORE puts the lock file on a network file system: there the lock is
// an fcntl lock, which NFSv4 holds between machines. Either call excludes a
// second holder, in this process and in another one, and lets go at Release.
TEST_F(TcorvMutexTest, EitherLockCallExcludesOtherHolders) {
  struct Case {
    const char* name;
    TcorvLockCall call;
    const char* kind;
  };
  for (const Case c : {Case{"flock (default)", TcorvLockCall::Flock, "FLOCK"},
                       Case{"fcntl (SHARED STORE)", TcorvLockCall::Fcntl, "OFDLCK"}}) {
    SCOPED_TRACE(c.name);
    TcorvMutex holder(kName);
    if (c.call != TcorvLockCall::Flock) holder.SetLockCall(c.call);
    EXPECT_EQ(holder.LockCall(), c.call);
    ASSERT_TRUE(Take(holder));
    EXPECT_EQ(GrantedLockKinds(holder.LockPath()), std::vector<std::string>{c.kind});
    // Another lock of this process, with the same call, waits in vain.
    TcorvMutex second(kName, std::chrono::milliseconds(20));
    second.SetLockCall(c.call);
    EXPECT_FALSE(Take(second));
    EXPECT_EQ(second.LastError(), "Timed out waiting for the lock file " + holder.LockPath());
    // And so does another process.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      TcorvMutex other(kName, std::chrono::milliseconds(20));
      other.SetLockCall(c.call);
      _exit(Take(other) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "the other process got the lock";
    EXPECT_TRUE(Drop(holder));
    EXPECT_TRUE(GrantedLockKinds(holder.LockPath()).empty());
    ASSERT_TRUE(Take(second));
    EXPECT_TRUE(Drop(second));
  }
}

TEST_F(TcorvMutexTest, HolderThatDiesReleasesTheLock) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    TcorvMutex mutex(kName);
    if (!Take(mutex)) _exit(2);
    (void)!::write(ready[1], "x", 1);
    _exit(0);  // dies holding the lock
  }
  ::close(ready[1]);
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(TryExternalFlock(FDir / kName), 0);
}

// The lock folder may be writable by everyone: a lock file that someone else
// put there is never used, and nothing it points at is created or locked.
TEST_F(TcorvMutexTest, LockFileThatCannotBeTrustedFailsAcquire) {
  const std::string path = FDir / kName;
  const std::string target = FDir / "target";
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string reason;
  };
  const Case cases[] = {
      {"link to a file", [&] { WriteFile(target, "x"); ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0); },
       "The lock file " + path + " is a symbolic link"},
      {"link to nothing", [&] { ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0); },
       "The lock file " + path + " is a symbolic link"},
      {"a folder", [&] { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); },
       "Cannot open the lock file " + path + ": Is a directory"},
      {"a named pipe", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       "The lock file " + path + " is not a regular file"},
      {"a file of another user",
       [&] {
         WriteFile(path, "");
         ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
       },
       "The lock file " + path + " belongs to user 65534, neither root nor this process's user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(path);
    std::filesystem::remove(target);
    c.plant();
    TcorvMutex mutex(kName);
    std::string error;
    EXPECT_FALSE(mutex.Acquire(&error));
    EXPECT_EQ(error, c.reason);
    EXPECT_EQ(mutex.LastError(), c.reason);
    {
      TcorvMutexGuard guard(mutex);
      EXPECT_FALSE(guard.Held());
      EXPECT_EQ(guard.Error(), c.reason);
    }
    EXPECT_EQ(std::string(c.name) == "link to a file", std::filesystem::exists(target)) << "the link was followed";
    if (std::filesystem::exists(target)) {
      EXPECT_EQ(TryExternalFlock(target), 0) << "the link's target was locked";
    }
  }
}

// A holder that never lets go costs a waiter the time-out, and a waiter that
// is interrupted (the server stops) gives up at once; neither holds the lock
// afterwards, and the lock works again once it is free.
TEST_F(TcorvMutexTest, WaitForALockHeldElsewhereEndsAtTheTimeOutOrWhenInterrupted) {
  const std::string path = FDir / kName;
  WriteFile(path, "");
  const int holder = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);

  TcorvMutex shortWait(kName, std::chrono::milliseconds(20));
  std::string error;
  EXPECT_FALSE(shortWait.Acquire(&error));
  EXPECT_EQ(error, "Timed out waiting for the lock file " + path);

  // The default time-out is long; only the interruption ends this wait.
  TcorvMutex longWait(kName, std::chrono::hours(1));
  std::string waitError;
  std::thread waiter([&] {
    TcorvMutexGuard guard(longWait);
    waitError = guard.Held() ? "held" : guard.Error();
  });
  ASSERT_TRUE(WaitForFlockWaiters(path, 1));
  longWait.Interrupt(true);
  waiter.join();
  EXPECT_EQ(waitError, "Stopped waiting for the lock file " + path);
  EXPECT_FALSE(Take(longWait)) << "an interrupted lock must refuse at once";
  EXPECT_EQ(TcorvMutex::WaitingThreads(path), 0);

  longWait.Interrupt(false);
  ::close(holder);
  EXPECT_TRUE(Take(longWait));
  EXPECT_TRUE(Drop(longWait));
  EXPECT_TRUE(Take(shortWait));
  EXPECT_TRUE(Drop(shortWait));
}

TEST_F(TcorvMutexTest, FailuresAreReportedAndTheLockStaysUsable) {
  struct Case {
    const char* name;
    std::string lockDir;
    std::string lockName;
  };
  const Case cases[] = {
      {"missing lock folder", FDir / "no-such-folder", kName},
      {"name with a slash", FDir.Path(), "../escape"},
      {"empty name", FDir.Path(), ""},
      {"dot dot", FDir.Path(), ".."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setenv("CORVANE_LOCK_DIR", c.lockDir.c_str(), 1);
    TcorvMutex mutex(c.lockName);
    EXPECT_FALSE(Take(mutex));
    EXPECT_FALSE(mutex.LastError().empty());
    Drop(mutex);
    // Still usable: a second round neither deadlocks nor succeeds.
    EXPECT_FALSE(Take(mutex));
    Drop(mutex);
  }
  EXPECT_NE(::access((FDir.Path() + "../escape").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace corv
