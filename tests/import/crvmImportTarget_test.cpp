/*
 * Tests for TcrvmImportTarget, which stores imported messages in a user's Inbox under the mail
 * root, and for TcorvDurableBatch, which writes its files. A target is first opened, which takes
 * the mailbox lock and reports inUse. Put then queues messages, and Flush writes them as
 * "<uidl>.eml" and adds them to index.db in Put order. Counts tallies imported, renamed and
 * already-present messages. Each fixture test gets a fresh temporary mail root, and Indexed reads
 * the Inbox back in the order POP3 numbers it.
 */
#include "import/crvmImportTarget.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "import/crvmImportFormats.h"
#include "pop3/crvmPop3Server.h"
#include "platform/crvmDurableBatch.h"
#include "store/crvmMailboxIndex.h"
#include "support/TempDir.h"

namespace corv {
namespace {

using test::FolderEntries;
using test::MakeDirs;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// An import and a POP3 session of a server that locks mailboxes exclude
// each other through the same file.
static_assert(std::string_view(kImportMailboxLockName) == std::string_view(kMailboxLockName));

class TcrvmImportTargetTest : public ::testing::Test {
 protected:
  std::string Inbox() const { return FRoot / "anna/Inbox/"; }
  // The message files of the Inbox in index order, as POP3 numbers them.
  std::vector<std::string> Indexed() const {
    TcrvmMailboxIndex index;
    index.SetIndexFileName(Inbox() + "index.db");
    EXPECT_TRUE(index.Load()) << index.LastErrorString;
    std::vector<std::string> names;
    // Keeps only the part after the last '/', so tests compare bare file names.
    for (int i = 0; i < index.Count(); ++i) {
      const std::string& file = index.Items(i).FileName;
      names.push_back(file.substr(file.find_last_of('/') + 1));
    }
    return names;
  }

  TempDir FRoot;
};

TEST_F(TcrvmImportTargetTest, StoresUnderUidlWithCrLfAndIndexesInPutOrder) {
  TcrvmImportTarget target(FRoot.Path(), "anna");
  std::string error;
  bool inUse = true;
  ASSERT_TRUE(target.Open(error, inUse)) << error;
  EXPECT_FALSE(inUse);
  // Put writes nothing visible: it queues the message and returns Queued.
  EXPECT_EQ(target.Put("zz-last-by-name", "Subject: a\n\nLF only\n", error), TcrvmPutResult::Queued);
  EXPECT_EQ(target.Put("000000016b245236", "Subject: b\r\n\r\nCR LF\r\n.\r\n", error), TcrvmPutResult::Queued);
  // Nothing is visible before the flush: only the hidden temporary files.
  for (const std::string& name : FolderEntries(Inbox())) EXPECT_EQ(name[0], '.') << name;
  ASSERT_TRUE(target.Flush(error)) << error;
  EXPECT_EQ(ReadFile(Inbox() + "zz-last-by-name.eml"), "Subject: a\r\n\r\nLF only\r\n");
  EXPECT_EQ(ReadFile(Inbox() + "000000016b245236.eml"), "Subject: b\r\n\r\nCR LF\r\n.\r\n");
  // Index order follows the Put calls, not the names, so "zz-last-by-name" comes first.
  EXPECT_EQ(Indexed(), (std::vector<std::string>{"zz-last-by-name.eml", "000000016b245236.eml"}));
  EXPECT_EQ(target.Counts().Imported, 2u);
  // Bytes counts the stored CR LF text: "Subject: a\r\n\r\nLF only\r\n" is 23 bytes, and the
  // second message is 24 bytes with its ".\r\n" line kept.
  EXPECT_EQ(target.Counts().Bytes, 23u + 24u);
  // Flush leaves no ".import-" temporary file behind.
  for (const std::string& name : FolderEntries(Inbox())) EXPECT_NE(name.substr(0, 8), ".import-") << name;
}

TEST_F(TcrvmImportTargetTest, UnstorableAndRepeatedUidlsGetStableStandIns) {
  // Four of these five are renamed: "../escape" and "a b" for their characters, the 71-character
  // UIDL for its length, and the second "same" for being a repeat.
  const std::vector<std::string> uidls = {"../escape", "same", "same", "a b", std::string(71, 'x')};
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    TcrvmImportTarget target(FRoot.Path(), "anna");
    std::string error;
    bool inUse = false;
    ASSERT_TRUE(target.Open(error, inUse)) << error;
    // The result of Put is not checked here, because the counts and files below cover it.
    for (const std::string& uidl : uidls) target.Put(uidl, "Subject: " + uidl + "\r\n\r\n", error);
    ASSERT_TRUE(target.Flush(error)) << error;
    // The second run finds every message, renamed ones too, already there.
    EXPECT_EQ(target.Counts().Imported, run == 0 ? 5u : 0u);
    EXPECT_EQ(target.Counts().Renamed, run == 0 ? 4u : 0u);
    EXPECT_EQ(target.Counts().AlreadyThere, run == 0 ? 0u : 5u);
  }
  EXPECT_EQ(ReadFile(Inbox() + "same.eml"), "Subject: same\r\n\r\n");
  EXPECT_EQ(ReadFile(Inbox() + StandInUidl("same", 2) + ".eml"), "Subject: same\r\n\r\n");
  EXPECT_EQ(ReadFile(Inbox() + StandInUidl("../escape", 1) + ".eml"), "Subject: ../escape\r\n\r\n");
  EXPECT_EQ(FolderEntries(FRoot.Path()), (std::vector<std::string>{"anna"}));  // nothing escaped the Inbox
  EXPECT_EQ(Indexed().size(), 5u);
}

TEST_F(TcrvmImportTargetTest, SkipIfPresentCountsWithoutFetching) {
  MakeDirs(Inbox());
  WriteFile(Inbox() + "old-uidl.eml", "Subject: old\r\n\r\n");
  TcrvmImportTarget target(FRoot.Path(), "anna");
  std::string error;
  bool inUse = false;
  ASSERT_TRUE(target.Open(error, inUse)) << error;
  // SkipIfPresent answers from the file names alone and counts a hit as AlreadyThere.
  EXPECT_TRUE(target.SkipIfPresent("old-uidl"));
  EXPECT_FALSE(target.SkipIfPresent("new-uidl"));
  // A later Put of the same UIDL is treated as its second occurrence. It gets a renamed file, and
  // the existing file keeps its text.
  EXPECT_EQ(target.Put("old-uidl", "Subject: changed\r\n\r\n", error), TcrvmPutResult::Queued);  // the second one
  ASSERT_TRUE(target.Flush(error));
  EXPECT_EQ(ReadFile(Inbox() + "old-uidl.eml"), "Subject: old\r\n\r\n");
  EXPECT_EQ(target.Counts().AlreadyThere, 1u);
  EXPECT_EQ(target.Counts().Renamed, 1u);
}

TEST_F(TcrvmImportTargetTest, SecondImportOfOneMailboxIsRefusedAndLeftoversGo) {
  TcrvmImportTarget first(FRoot.Path(), "anna");
  std::string error;
  bool inUse = false;
  ASSERT_TRUE(first.Open(error, inUse)) << error;
  // A run killed after writing a temporary file left it behind.
  WriteFile(Inbox() + ".import-lost.eml.tmp", "Subject: half");
  TcrvmImportTarget second(FRoot.Path(), "anna");
  // The first target still holds the lock. The refused Open sets inUse and an "in use" message,
  // and it removes no leftover file.
  EXPECT_FALSE(second.Open(error, inUse));
  EXPECT_TRUE(inUse);
  EXPECT_NE(error.find("in use"), std::string::npos) << error;
  EXPECT_EQ(ReadFile(Inbox() + ".import-lost.eml.tmp"), "Subject: half");
  first.Put("kept", "Subject: kept\r\n\r\n", error);
  ASSERT_TRUE(first.Flush(error));
}

// Only ".import-" temporary files are removed. A hidden file of another form, like the delivery
// file here, is kept.
TEST_F(TcrvmImportTargetTest, OpenRemovesLeftoverTemporaryFilesOnly) {
  MakeDirs(Inbox());
  WriteFile(Inbox() + ".import-lost.eml.tmp", "Subject: half");
  WriteFile(Inbox() + ".1700000000000000.host.1_1.eml.tmp", "a delivery under way");
  TcrvmImportTarget target(FRoot.Path(), "anna");
  std::string error;
  bool inUse = false;
  ASSERT_TRUE(target.Open(error, inUse)) << error;
  EXPECT_EQ(FolderEntries(Inbox()), (std::vector<std::string>{".1700000000000000.host.1_1.eml.tmp"}));
}

TEST_F(TcrvmImportTargetTest, RefusesUserNamesThatLeaveTheMailRoot) {
  // These are refused: an empty name, a name with a slash, and a name containing ".." anywhere,
  // "x..y" included. A refused name creates no directory under the root.
  for (const char* user : {"..", "a/b", "", "x..y"}) {
    SCOPED_TRACE(user);
    TcrvmImportTarget target(FRoot.Path(), user);
    std::string error;
    bool inUse = false;
    EXPECT_FALSE(target.Open(error, inUse));
    EXPECT_FALSE(inUse);
  }
  EXPECT_TRUE(FolderEntries(FRoot.Path()).empty());
}

TEST(TcorvDurableBatchTest, NameTakenLeavesTheOldFileAndNoTemporary) {
  TempDir dir;
  WriteFile(dir / "taken.eml", "old");
  TcorvDurableBatch batch(dir.Path(), 0600);
  std::string error;
  ASSERT_TRUE(batch.Open(error)) << error;
  // Add returns the item's position. A target name that already exists is only detected at Commit,
  // where it becomes NameTaken, the old content stays and the temporary file is removed.
  ASSERT_EQ(batch.Add(".t1", "taken.eml", "new", error), 0);
  ASSERT_EQ(batch.Add(".t2", "free.eml", "fresh", error), 1);
  ASSERT_TRUE(batch.Commit(error)) << error;
  EXPECT_EQ(batch.Items()[0].Outcome, TcorvBatchOutcome::NameTaken);
  EXPECT_EQ(batch.Items()[1].Outcome, TcorvBatchOutcome::Written);
  EXPECT_EQ(ReadFile(dir / "taken.eml"), "old");
  EXPECT_EQ(FolderEntries(dir.Path()), (std::vector<std::string>{"free.eml", "taken.eml"}));
}

TEST(TcorvDurableBatchTest, UncommittedFilesGoWithTheBatch) {
  TempDir dir;
  {
    TcorvDurableBatch batch(dir.Path(), 0600);
    std::string error;
    ASSERT_TRUE(batch.Open(error)) << error;
    ASSERT_EQ(batch.Add(".t1", "a.eml", "x", error), 0);
    // After Add the temporary file exists. Destroying the batch without Commit removes it.
    EXPECT_EQ(FolderEntries(dir.Path()), (std::vector<std::string>{".t1"}));
  }
  EXPECT_TRUE(FolderEntries(dir.Path()).empty());
}

TEST(TcorvDurableBatchTest, RefusesAFolderThatIsALink) {
  TempDir dir;
  MakeDirs(dir / "real");
  ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "link").c_str()), 0);
  // Open fails when the folder is a symbolic link, even though the link points to a real
  // directory.
  TcorvDurableBatch batch(dir / "link/", 0600);
  std::string error;
  EXPECT_FALSE(batch.Open(error));
}

}  // namespace
}  // namespace corv
