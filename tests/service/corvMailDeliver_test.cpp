// The delivery command corvMailDeliver run by root, as an MTA's
// mailbox_command runs it, into a mail root that the service's user owns
// and may change: it writes into the user's real Inbox folder only.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "service/ServiceProcess.h"
#include "support/TempDir.h"

namespace corv::test {
namespace {

std::string DeliverBinary() {
  const char* dir = std::getenv("CORV_TEST_BINARY_DIR");
  return std::string(dir != nullptr && *dir != '\0' ? dir : CORV_BINARY_DIR) + "/corvMailDeliver";
}

// A symbolic link in place of the user's folder or of its Inbox, which the
// owner of the mail root may put there, is not followed: the message is
// refused (EX_CANTCREAT, naming the place), and nothing is written where the
// link points. Without one, the message lands in the Inbox, owned by the
// mail root's owner.
TEST(DeliverAsRootTest, NeverWritesThroughALinkInTheMailRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const struct {
    const char* name;
    std::function<void(const std::string& Root, const std::string& Elsewhere)> plant;
    int status;
    std::string message;
  } cases[] = {
      {"no link", [](const std::string&, const std::string&) {}, 0, ""},
      {"user folder is a link",
       [](const std::string& Root, const std::string& Elsewhere) {
         MakeDirs(Elsewhere + "Inbox");
         ASSERT_EQ(::symlink(Elsewhere.c_str(), (Root + "anna").c_str()), 0);
       },
       73, "anna: it is a symbolic link"},
      {"Inbox is a link",
       [](const std::string& Root, const std::string& Elsewhere) {
         MakeDirs(Root + "anna");
         ASSERT_EQ(::symlink(Elsewhere.c_str(), (Root + "anna/Inbox").c_str()), 0);
       },
       73, "anna/Inbox: it is a symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string root = dir / "mail/";
    const std::string elsewhere = dir / "elsewhere/";
    MakeDirs(root);
    MakeDirs(elsewhere);
    WriteFile(root + "corvaneMail.db", "[anna]\r\nUSER NAME=anna\r\nPASSWORD=x\r\n");
    WriteFile(dir / "corvMail.ini", "[GENERAL]\r\nMAILROOT=" + root + "\r\n");
    WriteFile(dir / "message", "Subject: hello\r\n\r\nbody\r\n");
    ASSERT_EQ(::chown(root.c_str(), 65534, 65534), 0);
    c.plant(root, elsewhere);

    TProcessOptions options;
    options.Program = DeliverBinary();
    options.Arguments = {"--config", dir / "corvMail.ini", "anna"};
    options.Environment = {"CORVANE_LOCK_DIR=" + dir.Path()};
    options.StdinFile = dir / "message";
    const TRunResult result = RunToEnd(options);
    EXPECT_EQ(result.Status, c.status) << result.Err;
    if (c.status != 0) {
      EXPECT_NE(result.Err.find(c.message), std::string::npos) << result.Err;
      int files = 0;
      for (const auto& entry : std::filesystem::recursive_directory_iterator(elsewhere)) files += entry.is_regular_file();
      EXPECT_EQ(files, 0) << "a file was written where the link points";
      continue;
    }
    const std::vector<std::string> messages = FolderEntries(root + "anna/Inbox");
    ASSERT_EQ(messages.size(), 1u);
    for (const std::string& path : {root + "anna", root + "anna/Inbox", root + "anna/Inbox/" + messages[0]}) {
      SCOPED_TRACE(path);
      struct stat st {};
      ASSERT_EQ(::lstat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 65534u);
    }
    EXPECT_NE(ReadFile(root + "anna/Inbox/" + messages[0]).find("\r\nSubject: hello\r\n"), std::string::npos);
  }
}

}  // namespace
}  // namespace corv::test
