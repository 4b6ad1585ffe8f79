#include "platform/crvmFileIO.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "support/TempDir.h"

namespace corv {
namespace {

using test::FolderEntries;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

TEST(TcorvFileReaderTest, ReportsMissingUnreadableAndReadFiles) {
  TempDir dir;
  WriteFile(dir / "file", "a\r\nb");
  test::MakeDirs(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::string path;
    TcorvReadResult expected;
    std::string content;
  };
  const Case cases[] = {
      {"regular file", dir / "file", TcorvReadResult::Read, "a\r\nb"},
      {"missing file", dir / "none", TcorvReadResult::Missing, ""},
      {"missing folder", dir / "none/file", TcorvReadResult::Missing, ""},
      {"a folder", dir / "folder", TcorvReadResult::Failed, ""},
      {"a FIFO does not block", dir / "fifo", TcorvReadResult::Failed, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string content, error;
    EXPECT_EQ(ReadWholeFile(c.path, content, error), c.expected);
    EXPECT_EQ(content, c.content);
    if (c.expected == TcorvReadResult::Failed) {
      EXPECT_NE(error.find(c.path), std::string::npos) << error;
    } else {
      EXPECT_EQ(error, "");
    }
  }
}

// Every byte comes back as it is on disk; a failure leaves Content as it
// was and errno with the system's reason.
TEST(ReadWholeFileTest, ReadsBytesOrReportsReason) {
  TempDir dir;
  const std::string bytes("a\r\nb\0c\x1a", 7);
  WriteFile(dir / "f", bytes);
  test::MakeDirs(dir / "folder");
  std::string content = "old";
  std::string error;
  ASSERT_EQ(ReadWholeFile(dir / "f", content, error), TcorvReadResult::Read);
  EXPECT_EQ(content, bytes);

  content = "old";
  EXPECT_EQ(ReadWholeFile(dir / "missing", content, error), TcorvReadResult::Missing);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(ReadWholeFile(dir / "folder", content, error), TcorvReadResult::Failed);
  EXPECT_EQ(errno, EISDIR);
  EXPECT_EQ(content, "old");
}

// Same only when every byte agrees, wherever the difference lies (the reader
// compares in chunks of 256 KiB); Unchanged agrees, and says no for a file
// that is not there.
TEST(TcorvFileReaderTest, SameOnlyWhenEveryByteEqualsThePreviousRead) {
  TempDir dir;
  const std::string big(600 * 1024 + 17, 'x');
  std::string bigLastByte = big;
  bigLastByte.back() = 'y';
  std::string bigAtChunkEdge = big;
  bigAtChunkEdge[256 * 1024] = 'y';
  const std::string chunk(256 * 1024, 'z');
  struct Case {
    const char* name;
    std::string previous;
    std::string file;
  };
  const Case cases[] = {
      {"equal small", "abc", "abc"},
      {"equal empty", "", ""},
      {"equal large", big, big},
      {"equal, exactly one chunk", chunk, chunk},
      {"first byte differs", "abc", "xbc"},
      {"last byte differs, large", big, bigLastByte},
      {"differs at a chunk edge", big, bigAtChunkEdge},
      {"file longer", "abc", "abcd"},
      {"file shorter", "abcd", "abc"},
      {"file longer by a chunk", chunk, chunk + chunk},
      {"file shorter by a chunk", chunk + chunk, chunk},
      {"file emptied", "abc", ""},
      {"file filled", "", "abc"},
  };
  TcorvFileReader reader;  // one reader for all, as a store keeps it
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(dir / "file", c.file);
    // The check without the look at the kind of file says the same.
    EXPECT_EQ(reader.Unchanged(dir / "file", c.previous), c.previous == c.file);
    std::string content = "untouched", error;
    const TcorvReadResult result = reader.Read(dir / "file", content, error, &c.previous);
    if (c.previous == c.file) {
      EXPECT_EQ(result, TcorvReadResult::Same);
      EXPECT_EQ(content, "untouched");
    } else {
      EXPECT_EQ(result, TcorvReadResult::Read);
      EXPECT_TRUE(content == c.file) << "content of " << content.size() << " bytes";
    }
  }
  EXPECT_FALSE(reader.Unchanged(dir / "missing", ""));
}

TEST(WriteFileAtomicallyTest, NewFileGetsGivenModeAndNoTemporaryFileStays) {
  TempDir dir;
  std::string error;
  ASSERT_TRUE(WriteFileAtomically(dir / "db", "new\r\n", error)) << error;
  EXPECT_EQ(ReadFile(dir / "db"), "new\r\n");
  struct stat st;
  ASSERT_EQ(::stat((dir / "db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(FolderEntries(dir.Path()), std::vector<std::string>{"db"});
}

// The old file is replaced, never rewritten in place: a reader that opened it
// before keeps reading the old bytes, and its mode carries over.
TEST(WriteFileAtomicallyTest, ReplacesOldFileByRenameKeepingItsMode) {
  TempDir dir;
  WriteFile(dir / "db", "old content");
  ASSERT_EQ(::chmod((dir / "db").c_str(), 0640), 0);
  const int before = ::open((dir / "db").c_str(), O_RDONLY);
  ASSERT_GE(before, 0);
  std::string error;
  ASSERT_TRUE(WriteFileAtomically(dir / "db", "new", error)) << error;
  char buffer[64] = {};
  EXPECT_EQ(::read(before, buffer, sizeof buffer - 1), 11);
  EXPECT_STREQ(buffer, "old content");
  ::close(before);
  EXPECT_EQ(ReadFile(dir / "db"), "new");
  struct stat st;
  ASSERT_EQ(::stat((dir / "db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(FolderEntries(dir.Path()), std::vector<std::string>{"db"});
}

// Whoever can put a link where the file belongs must not choose what is
// written: the write fails, the link and what it points to stay as they were.
TEST(WriteFileAtomicallyTest, SymbolicLinkIsNeverWrittenThrough) {
  TempDir dir;
  test::MakeDirs(dir / "real");
  WriteFile(dir / "real/db", "old");
  ASSERT_EQ(::symlink((dir / "real/db").c_str(), (dir / "db").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "real/none").c_str(), (dir / "dangling").c_str()), 0);
  for (const char* name : {"db", "dangling"}) {
    SCOPED_TRACE(name);
    std::string error;
    EXPECT_FALSE(WriteFileAtomically(dir / name, "new", error));
    EXPECT_NE(error.find(dir / name), std::string::npos) << error;
    struct stat st;
    ASSERT_EQ(::lstat((dir / name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
  }
  EXPECT_EQ(ReadFile(dir / "real/db"), "old");
  EXPECT_EQ(FolderEntries(dir / "real"), std::vector<std::string>{"db"});
  EXPECT_EQ(FolderEntries(dir.Path()), (std::vector<std::string>{"dangling", "db", "real"}));
}

// Reading with links refused, and opening relative to the folder: a link is
// a file that cannot be read, whatever it points to.
TEST(OpenFileInFolderTest, RefusesLinksAndReadsRegularFiles) {
  TempDir dir;
  WriteFile(dir / "file", "bytes");
  ASSERT_EQ(::symlink((dir / "file").c_str(), (dir / "link").c_str()), 0);
  const int fd = OpenFileInFolder(dir / "file");
  ASSERT_GE(fd, 0);
  char buffer[8] = {};
  EXPECT_EQ(::read(fd, buffer, sizeof buffer), 5);
  ::close(fd);
  errno = 0;
  EXPECT_EQ(OpenFileInFolder(dir / "link"), -1);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(OpenFileInFolder(dir / "none"), -1);
  EXPECT_EQ(errno, ENOENT);

  std::string content, error;
  EXPECT_EQ(ReadWholeFile(dir / "link", content, error, TcorvLinks::Refuse), TcorvReadResult::Failed);
  EXPECT_NE(error.find(dir / "link"), std::string::npos) << error;
  EXPECT_EQ(ReadWholeFile(dir / "link", content, error), TcorvReadResult::Read);
  EXPECT_EQ(content, "bytes");
  EXPECT_TRUE(IsSymbolicLink(dir / "link"));
  EXPECT_FALSE(IsRegularFileItself(dir / "link"));
  EXPECT_TRUE(IsRegularFileItself(dir / "file"));
}

TEST(WriteFileAtomicallyTest, FailureNamesThePathAndLeavesNothingBehind) {
  TempDir dir;
  test::MakeDirs(dir / "folder");
  WriteFile(dir / "folder/inside", "kept");
  struct Case {
    const char* name;
    std::string path;
  };
  const Case cases[] = {
      {"missing folder", dir / "none/db"},
      {"path is a folder", dir / "folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_FALSE(WriteFileAtomically(c.path, "new", error));
    EXPECT_NE(error.find(c.path), std::string::npos) << error;
  }
  EXPECT_EQ(FolderEntries(dir.Path()), std::vector<std::string>{"folder"});
  EXPECT_EQ(FolderEntries(dir / "folder"), std::vector<std::string>{"inside"});
}

}  // namespace
}  // namespace corv

namespace corv {
namespace {

// Makes renameat2 fail with EINVAL in this process from now on, as it does
// on NFS and CephFS, which take no rename flags. False where this cannot be
// arranged (another architecture, no seccomp).
bool RenameTakesNoFlags() {
#if defined(__x86_64__)
  constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
  return false;
#endif
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EINVAL & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// A new message file on a shared store: where rename takes no flags, the
// name is still placed only where none is, and nothing is left under the
// temporary name.
TEST(WriteNewFileDurablyTest, FileSystemWithoutRenameFlagsStillNeverReplacesAName) {
  test::TempDir dir;
  const std::string folder = dir.Path();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!RenameTakesNoFlags()) _exit(77);
    std::string error;
    // The first write places the name; the second finds it taken.
    if (WriteNewFileDurably(folder, ".a.tmp", "a.eml", "first", 0600, error) != TcorvNewFileResult::Written) _exit(1);
    if (WriteNewFileDurably(folder, ".b.tmp", "a.eml", "second", 0600, error) != TcorvNewFileResult::NameTaken) _exit(2);
    if (WriteNewFileDurably(folder, ".c.tmp", "c.eml", "third", 0600, error) != TcorvNewFileResult::Written) _exit(3);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no seccomp filter on this machine";
  ASSERT_EQ(WEXITSTATUS(status), 0) << "step " << WEXITSTATUS(status) << " went wrong";
  EXPECT_EQ(test::ReadFile(folder + "a.eml"), "first");
  EXPECT_EQ(test::ReadFile(folder + "c.eml"), "third");
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.eml", "c.eml"}));
  struct stat st {};
  ASSERT_EQ(::stat((folder + "a.eml").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u);
}

}  // namespace
}  // namespace corv
