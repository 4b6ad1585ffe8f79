#include "platform/crvmMutex.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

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
