#include "platform/crvmFolderWalk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "support/TempDir.h"

namespace corv {
namespace {

// The folder the descriptor names, by /proc: what a write through it reaches.
std::string FolderOf(int Fd) {
  char path[4096];
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(Fd)).c_str(), path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<std::size_t>(n)) + "/" : std::string();
}

// A user's folder and its Inbox found below a mail root: as named, by the
// one name that differs in case, or made; never through a link or into
// another kind of file, which fail naming the place.
TEST(OpenFolderBeneathTest, FindsOrMakesEachPartWithoutFollowingLinks) {
  const struct {
    const char* name;
    std::function<void(const std::string& Root)> tree;
    bool create;
    std::string resolved;  // below the root; "" when the walk fails
    int error;
    std::string message;   // the end of Error
  } cases[] = {
      {"as named", [](const std::string& R) { test::MakeDirs(R + "anna/Inbox"); }, false, "anna/Inbox/", 0, ""},
      {"case differs", [](const std::string& R) { test::MakeDirs(R + "Anna/INBOX"); }, false, "Anna/INBOX/", 0, ""},
      {"made", [](const std::string&) {}, true, "anna/Inbox/", 0, ""},
      {"missing", [](const std::string&) {}, false, "", ENOENT, "anna: No such file or directory"},
      {"two in other cases", [](const std::string& R) { test::MakeDirs(R + "Anna"); test::MakeDirs(R + "ANNA"); },
       false, "", ENOENT, "anna: No such file or directory"},
      {"user folder is a link",
       [](const std::string& R) {
         test::MakeDirs(R + "../elsewhere/Inbox");
         ASSERT_EQ(::symlink((R + "../elsewhere").c_str(), (R + "anna").c_str()), 0);
       },
       true, "", ELOOP, "anna: it is a symbolic link"},
      {"Inbox is a link",
       [](const std::string& R) {
         test::MakeDirs(R + "anna");
         test::MakeDirs(R + "../elsewhere");
         ASSERT_EQ(::symlink((R + "../elsewhere").c_str(), (R + "anna/Inbox").c_str()), 0);
       },
       true, "", ELOOP, "anna/Inbox: it is a symbolic link"},
      {"a link in another case is no match",
       [](const std::string& R) {
         test::MakeDirs(R + "../elsewhere");
         ASSERT_EQ(::symlink((R + "../elsewhere").c_str(), (R + "ANNA").c_str()), 0);
       },
       false, "", ENOENT, "anna: No such file or directory"},
      {"a file in the folder's place", [](const std::string& R) { test::WriteFile(R + "anna", "x"); }, true, "",
       ENOTDIR, "anna: Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string root = dir / "mail/";
    test::MakeDirs(root);
    c.tree(root);
    std::string resolved, error;
    errno = 0;
    const int fd = OpenFolderBeneath(root, {"anna", "Inbox"}, c.create, 0700, resolved, error);
    if (c.resolved.empty()) {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(errno, c.error);
      EXPECT_TRUE(error.ends_with(c.message)) << error;
      // Nothing was made where a link pointed.
      struct stat none {};
      EXPECT_NE(::stat((dir / "elsewhere/anna").c_str(), &none), 0);
      EXPECT_NE(::stat((dir / "elsewhere/Inbox/Inbox").c_str(), &none), 0);
      continue;
    }
    ASSERT_GE(fd, 0) << error;
    EXPECT_EQ(resolved, root + c.resolved);
    EXPECT_EQ(FolderOf(fd), root + c.resolved);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    if (c.create) {
      EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
    ::close(fd);
  }
}

// Run as root, a folder it makes belongs to the owner of the root folder,
// as if that owner had made it.
TEST(OpenFolderBeneathTest, MadeFoldersBelongToTheRootFoldersOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  test::TempDir dir;
  const std::string root = dir / "mail/";
  test::MakeDirs(root);
  ASSERT_EQ(::chown(root.c_str(), 65534, 65534), 0);
  std::string resolved, error;
  const int fd = OpenFolderBeneath(root, {"anna", "Inbox"}, true, 0700, resolved, error);
  ASSERT_GE(fd, 0) << error;
  ::close(fd);
  for (const std::string& folder : {root + "anna", root + "anna/Inbox"}) {
    SCOPED_TRACE(folder);
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
  }
}

}  // namespace
}  // namespace corv
