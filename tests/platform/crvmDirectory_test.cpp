/*
 * Tests the folder helpers: ListFiles picks regular files by a case-insensitive mask and sorts
 * them in natural order, OpenFolder and ReadFolder give each entry with its type through one
 * descriptor, and FileSizeByName gives a size or zero. Each test builds its own entries in a fresh
 * TempDir, so nothing depends on what else is on disk.
 */
#include "platform/crvmDirectory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "support/TempDir.h"

namespace corv {
namespace {

TEST(ListFilesTest, NaturalOrderFilesOnlyMaskIgnoresCase) {
  test::TempDir dir;
  // The hidden name matches the mask like any other, while b.txt and index.db do not match it.
  for (const char* name : {"10.eml", "2.eml", "1.EML", "b.txt", "index.db", ".hidden.eml"}) {
    test::WriteFile(dir / name, "x");
  }
  // A folder whose name matches the mask is still left out, because only files are listed.
  test::MakeDirs(dir / "sub.eml");
  // The list starts with a stale item, so the check below shows that the call replaces the list
  // rather than adding to it.
  TD7StringList list(std::vector<std::string>{"stale"});
  ASSERT_TRUE(ListFiles(dir.Path(), "*.eml", list));
  // Full paths come back in natural order, so 2.eml sorts before 10.eml and the dot name sorts
  // first.
  EXPECT_EQ(list.Items(), (std::vector<std::string>{dir / ".hidden.eml", dir / "1.EML", dir / "2.eml",
                                                    dir / "10.eml"}));
  // A failed listing also empties the list that the successful call above had filled.
  EXPECT_FALSE(ListFiles(dir / "missing/", "*.eml", list));
  EXPECT_EQ(list.Count(), 0);
}

// Every entry but "." and "..", with what it is (a link is a link, whatever
// it points to); read to the end, the folder gives nothing more until it is
// read again from its start.
TEST(ReadFolderTest, EveryEntryWithItsTypeFromTheStart) {
  test::TempDir dir;
  test::WriteFile(dir / "file.eml", "x");
  test::MakeDirs(dir / "folder");
  ASSERT_EQ(::symlink("file.eml", (dir / "link.eml").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const std::map<std::string, TcorvEntryType> expected = {{"file.eml", TcorvEntryType::Regular},
                                                         {"folder", TcorvEntryType::Folder},
                                                         {"link.eml", TcorvEntryType::Link},
                                                         {"fifo", TcorvEntryType::Other}};
  const int fd = OpenFolder(dir.Path());
  ASSERT_GE(fd, 0);
  // Each call reads from the same descriptor, so the read position carries over from one call to
  // the next unless Rewind is set.
  auto read = [fd](bool Rewind) {
    std::vector<TcorvFolderEntry> entries;
    EXPECT_TRUE(ReadFolder(fd, entries, Rewind));
    std::map<std::string, TcorvEntryType> found;
    for (const TcorvFolderEntry& e : entries) found[e.Name] = e.Type;
    return found;
  };
  EXPECT_EQ(read(false), expected);
  // The first read went to the end, so reading again without rewinding finds nothing more.
  EXPECT_TRUE(read(false).empty());
  EXPECT_EQ(read(true), expected);
  ::close(fd);
  // A regular file is refused with ENOTDIR and a missing path with ENOENT, which lets callers tell
  // the two apart through errno.
  EXPECT_LT(OpenFolder(dir / "file.eml"), 0);
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_LT(OpenFolder(dir / "missing"), 0);
  EXPECT_EQ(errno, ENOENT);
}

TEST(FileSizeByNameTest, SizeOrZero) {
  test::TempDir dir;
  test::WriteFile(dir / "f", std::string(1234, 'x'));
  EXPECT_EQ(FileSizeByName(dir / "f"), 1234);
  // A missing path and a folder both give 0, just like an empty file would.
  EXPECT_EQ(FileSizeByName(dir / "missing"), 0);
  EXPECT_EQ(FileSizeByName(dir.Path()), 0);
}

}  // namespace
}  // namespace corv
