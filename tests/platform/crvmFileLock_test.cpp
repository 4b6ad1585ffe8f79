#include "platform/crvmFileLock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "platform/crvmDirectory.h"
#include "platform/crvmFileIO.h"
#include "support/TempDir.h"

namespace corv {
namespace {

using std::chrono::milliseconds;
using test::TempDir;

// Runs Body in a forked child and returns its exit status.
template <typename F>
int InChild(F Body) {
  const pid_t pid = ::fork();
  if (pid == 0) _exit(Body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(TcorvFileLockTest, ExcludesOtherDescriptorsAndProcessesUntilReleased) {
  TempDir dir;
  const std::string path = dir / "index.db.lock";
  TcorvFileLock first(path);
  ASSERT_TRUE(first.Acquire(milliseconds(0))) << first.LastError();
  EXPECT_TRUE(first.Held());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Another thread's lock of this process, and another process, wait in vain.
  TcorvFileLock second(path);
  EXPECT_FALSE(second.Acquire(milliseconds(30)));
  EXPECT_EQ(second.LastErrno(), ETIMEDOUT);
  EXPECT_NE(second.LastError().find(path), std::string::npos) << second.LastError();
  EXPECT_FALSE(second.Held());
  EXPECT_EQ(InChild([&] { return TcorvFileLock(path).Acquire(milliseconds(0)) ? 0 : 1; }), 1);

  first.Release();
  EXPECT_FALSE(first.Held());
  ASSERT_TRUE(second.Acquire(milliseconds(0))) << second.LastError();
  second.Release();

  // A holder that ends without releasing leaves the lock free.
  EXPECT_EQ(InChild([&] {
              TcorvFileLock own(path);
              if (!own.Acquire(milliseconds(0))) return 1;
              _exit(0);
            }),
            0);
  EXPECT_TRUE(first.Acquire(milliseconds(0))) << first.LastError();
}

TEST(TcorvFileLockTest, CreatedTellsWhetherThisAcquireMadeTheLockFile) {
  // Callers hand a lock file they made to the folder's owner, and skip that
  // work for one that was there; with a folder descriptor too.
  TempDir dir;
  const TcorvFd folder(OpenFolder(dir.Path()));
  ASSERT_GE(folder.Get(), 0);
  for (const int folderFd : {-1, folder.Get()}) {
    SCOPED_TRACE(folderFd < 0 ? "by path" : "relative to the folder");
    const std::string path = dir / (folderFd < 0 ? "a.lock" : "b.lock");
    TcorvFileLock lock(path, folderFd);
    ASSERT_TRUE(lock.Acquire(milliseconds(0))) << lock.LastError();
    EXPECT_TRUE(lock.Created());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    lock.Release();
    ASSERT_TRUE(lock.Acquire(milliseconds(0))) << lock.LastError();
    EXPECT_FALSE(lock.Created());
    // A lock that is not had made nothing either.
    TcorvFileLock other(path, folderFd);
    EXPECT_FALSE(other.Acquire(milliseconds(0)));
    EXPECT_FALSE(other.Created());
  }
}

TEST(TcorvFileLockTest, RefusesALockFileThatIsNoRegularFile) {
  TempDir dir;
  test::MakeDirs(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "existing").c_str(), (dir / "link-to-file").c_str()), 0);
  test::WriteFile(dir / "existing", "kept");
  struct Case {
    const char* name;
    std::string path;
  };
  const Case cases[] = {
      {"folder", dir / "folder"},
      {"FIFO", dir / "fifo"},
      {"dangling symbolic link", dir / "link"},
      {"symbolic link to a file", dir / "link-to-file"},
      {"missing folder", dir / "none/lock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TcorvFileLock lock(c.path);
    EXPECT_FALSE(lock.Acquire(milliseconds(0)));
    EXPECT_FALSE(lock.Held());
    EXPECT_NE(lock.LastErrno(), 0);
    EXPECT_NE(lock.LastError().find(c.path), std::string::npos) << lock.LastError();
  }
  struct stat st {};
  EXPECT_NE(::lstat((dir / "target").c_str(), &st), 0);  // nothing created through the link
  EXPECT_EQ(test::ReadFile(dir / "existing"), "kept");
}

}  // namespace
}  // namespace corv
