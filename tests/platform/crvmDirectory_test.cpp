#include "platform/crvmDirectory.h"

#include <gtest/gtest.h>

#include "support/TempDir.h"

namespace corv {
namespace {

TEST(ListFilesTest, NaturalOrderFilesOnlyMaskIgnoresCase) {
  test::TempDir dir;
  for (const char* name : {"10.eml", "2.eml", "1.EML", "b.txt", "index.db", ".hidden.eml"}) {
    test::WriteFile(dir / name, "x");
  }
  test::MakeDirs(dir / "sub.eml");
  TD7StringList list(std::vector<std::string>{"stale"});
  ASSERT_TRUE(ListFiles(dir.Path(), "*.eml", list));
  EXPECT_EQ(list.Items(), (std::vector<std::string>{dir / ".hidden.eml", dir / "1.EML", dir / "2.eml",
                                                    dir / "10.eml"}));
  EXPECT_FALSE(ListFiles(dir / "missing/", "*.eml", list));
  EXPECT_EQ(list.Count(), 0);
}

TEST(FileSizeByNameTest, SizeOrZero) {
  test::TempDir dir;
  test::WriteFile(dir / "f", std::string(1234, 'x'));
  EXPECT_EQ(FileSizeByName(dir / "f"), 1234);
  EXPECT_EQ(FileSizeByName(dir / "missing"), 0);
  EXPECT_EQ(FileSizeByName(dir.Path()), 0);
}

}  // namespace
}  // namespace corv
