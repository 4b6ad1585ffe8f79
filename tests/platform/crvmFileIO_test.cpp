#include "platform/crvmFileIO.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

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
// compares in chunks of 256 KiB).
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
