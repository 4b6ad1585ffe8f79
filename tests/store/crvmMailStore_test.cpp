/*
 * Tests for writing mail into mailbox folders: which names may become folders, how line ends are
 * turned into CRLF, and how message files are named, written and cleaned up. StoreMessage writes a
 * whole message at once; TcrvmMessageWriter does the same in steps, Begin then Append or
 * AppendBodyOf, ending with Finish, or with Abandon or its destruction, which remove the file.
 * Until Finish the bytes sit under a dot-name that no "*.eml" listing takes, so readers of the
 * folder never see half a message. Every stored file starts with Return-Path and Delivered-To
 * headers, then the body in WithCrLf form; the mailbox index takes new files in at its next Load.
 */
#include "store/crvmMailStore.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/D7StringList.h"
#include "common/crvmUtils.h"
#include "platform/crvmDirectory.h"
#include "platform/crvmFileIO.h"
#include "store/crvmMailboxIndex.h"
#include "support/RunAsNobody.h"
#include "support/TempDir.h"

namespace corv {
namespace {

using test::FolderEntries;
using test::ReadFile;
using test::TempDir;

TEST(TcrvmMailStoreTest, MailboxNamesThatCouldLeaveTheMailRootAreRefused) {
  struct TCase {
    const char* Name;
    std::string Input;
    bool Safe;
  };
  // Only plain names pass: "a..b" is refused although it is no path step of its own, and NUL, CR
  // and LF are refused too.
  const TCase cases[] = {
      {"plain", "anna", true},
      {"dotted", "anna.berg", true},
      {"empty", "", false},
      {"dot", ".", false},
      {"dot dot", "..", false},
      {"dot dot inside", "a..b", false},
      {"slash", "a/b", false},
      {"climbs", "../etc", false},
      {"nul", std::string("an\0na", 5), false},
      {"cr", "an\rna", false},
      {"lf", "an\nna", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(IsSafeMailboxName(c.Input), c.Safe);
  }
}

TEST(TcrvmMailStoreTest, WithCrLfEndsEveryLineWithCrLf) {
  struct TCase {
    const char* Name;
    std::string Input;
    std::string Expected;
  };
  // A lone CR and a lone LF each become CRLF, a last line without an end gets one, and an empty
  // input stays empty rather than becoming one CRLF.
  const TCase cases[] = {
      {"already crlf", "a\r\nb\r\n", "a\r\nb\r\n"},
      {"lf only", "a\nb\n", "a\r\nb\r\n"},
      {"lone cr", "a\rb\r", "a\r\nb\r\n"},
      {"no final line end", "a\r\nb", "a\r\nb\r\n"},
      {"cr at the very end", "a\r", "a\r\n"},
      {"empty lines kept", "\n\n", "\r\n\r\n"},
      {"empty", "", ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(WithCrLf(c.Input), c.Expected);
  }
}

TEST(TcrvmMailStoreTest, NewNamesArePrintableShortUniqueAndListedInArrivalOrder) {
  // Names from several threads: none repeats, each fits a UIDL, and the
  // listing order of the index (natural order) is the order they were made
  // in on each thread.
  constexpr int kThreads = 4;
  // 4 threads of 500 names each give 2000 names to check for repeats and order.
  constexpr int kEach = 500;
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&made, t] {
      for (int i = 0; i < kEach; ++i) made[t].push_back(NewMessageFileName());
    });
  }
  for (auto& thread : threads) thread.join();

  TempDir dir;
  std::set<std::string> all;
  for (const auto& names : made) {
    for (const std::string& name : names) {
      EXPECT_TRUE(all.insert(name).second) << name;
      // 70 characters is the upper bound each name is held to.
      EXPECT_LE(name.size(), 70u) << name;
      EXPECT_TRUE(name.ends_with(".eml")) << name;
      EXPECT_TRUE(std::all_of(name.begin(), name.end(), [](char c) { return c > 0x20 && c < 0x7f; })) << name;
      // A message's temporary name must never match "*.eml", or a listing could pick up a message
      // still being written.
      EXPECT_FALSE(MatchesMask(TemporaryMessageFileName(name), "*.eml")) << name;
      test::WriteFile(dir / name, "x");
    }
  }
  TD7StringList listing;
  ASSERT_TRUE(ListFiles(dir.Path(), "*.eml", listing));
  ASSERT_EQ(listing.Count(), kThreads * kEach);
  // next[t] is the position of thread t's next unlisted name; since names never repeat, each
  // listed name must be the next one of exactly one thread, which checks that the listing keeps
  // every thread's own order.
  std::vector<std::size_t> next(kThreads, 0);
  for (int i = 0; i < listing.Count(); ++i) {
    // Listed entries carry the folder's path in front; stripping it leaves the bare name to
    // compare.
    const std::string name = listing[i].substr(dir.Path().size());
    bool found = false;
    for (int t = 0; t < kThreads && !found; ++t) {
      if (next[t] < made[t].size() && made[t][next[t]] == name) {
        ++next[t];
        found = true;
      }
    }
    ASSERT_TRUE(found) << "listed out of its thread's order: " << name;
  }
}

TEST(TcrvmMailStoreTest, StoreMessageCreatesTheFoldersAndWritesHeadersAndCrLf) {
  TempDir root;
  const TcrvmStoreResult result =
      StoreMessage(root.Path(), "anna", "bert@example.org", "anna@example.org", "Subject: hi\n\nline\nlast");
  ASSERT_TRUE(result.Stored) << result.Error;
  const std::string inbox = root / "anna/Inbox/";
  EXPECT_EQ(result.FileName.substr(0, inbox.size()), inbox);
  EXPECT_EQ(ReadFile(result.FileName),
            "Return-Path: <bert@example.org>\r\nDelivered-To: anna@example.org\r\n"
            "Subject: hi\r\n\r\nline\r\nlast\r\n");
  for (const std::string& folder : {root / "anna", root / "anna/Inbox"}) {
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // Both the user folder and its Inbox are made with mode 0700.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
  }
  // Nothing else is in the folder: no temporary file, no index.
  EXPECT_EQ(FolderEntries(inbox), std::vector<std::string>{result.FileName.substr(inbox.size())});

  // The index takes it in at the next load, as the first message.
  TcrvmMailboxIndex index;
  // The index lives in the Inbox as index.db, so the Inbox listing above held no index.db yet.
  index.SetIndexFileName(inbox + "index.db");
  ASSERT_TRUE(index.Load());
  ASSERT_EQ(index.Count(), 1);
  EXPECT_EQ(std::as_const(index).Items(0).FileName, result.FileName);
}

TEST(TcrvmMessageWriterTest, PiecesOfAnySizeAreStoredAsWithCrLfStoresTheWhole) {
  // 200000 bytes per piece, so lines run across the writer's buffer boundaries.
  const std::string big(200000, 'b');  // more than the writer's buffer
  struct TCase {
    const char* Name;
    std::vector<std::string> Pieces;
  };
  // WithCrLf of the joined pieces is the expected result, so a CR at the end of one piece and an
  // LF at the start of the next must make one line end, e.g. "x\r","y\r","\r","z" stores
  // "x\r\ny\r\n\r\nz\r\n".
  const TCase cases[] = {
      {"lines in one piece", {"Subject: a\r\n\r\nbody\r\n"}},
      {"CR LF split between pieces", {"Subject: b\r", "\n\r", "\nbody\r", "\n"}},
      {"a CR that ends a piece and a line", {"x\r", "y\r", "\r", "z"}},
      {"lone LF and lone CR", {"a\nb\rc\r\n"}},
      {"no final line end", {"a\r\n", "last"}},
      {"a CR at the very end", {"a\r"}},
      {"empty pieces", {"", "a", "", "\n", ""}},
      {"nothing at all", {}},
      {"a long line across pieces", {big, big, "\r", "\n", big}},
      {"one large piece", {big + "\n" + big + "\r" + big}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir root;
    TcrvmMessageWriter writer;
    ASSERT_TRUE(writer.Begin(root.Path(), "anna", "s@example.org", "anna@example.org")) << writer.Result().Error;
    std::string whole;
    for (const std::string& piece : c.Pieces) {
      ASSERT_TRUE(writer.Append(piece));
      whole += piece;
    }
    const TcrvmStoreResult result = writer.Finish();
    ASSERT_TRUE(result.Stored) << result.Error;
    EXPECT_EQ(ReadFile(result.FileName),
              "Return-Path: <s@example.org>\r\nDelivered-To: anna@example.org\r\n" + WithCrLf(whole));
    // Each case leaves only the finished message in its Inbox.
    EXPECT_EQ(FolderEntries(root / "anna/Inbox/"), std::vector<std::string>{result.FileName.substr((root / "anna/Inbox/").size())});
  }
}

TEST(TcrvmMessageWriterTest, NothingIsVisibleBeforeFinishAndNothingStaysWhenAbandoned) {
  TempDir root;
  const std::string inbox = root / "anna/Inbox/";
  // Exactly one entry, dot-named and matching no "*.eml" mask: the temporary file of the writer in
  // progress.
  const auto onlyTemporary = [&inbox] {
    const std::vector<std::string> entries = FolderEntries(inbox);
    return entries.size() == 1 && entries[0].front() == '.' && !entries[0].ends_with(".eml") &&
           !MatchesMask(entries[0], "*.eml");
  };
  {
    TcrvmMessageWriter writer;
    ASSERT_TRUE(writer.Begin(root.Path(), "anna", "", "anna@example.org"));
    // 300000 bytes, more than the buffer holds, so the temporary file exists on disk before
    // Finish.
    ASSERT_TRUE(writer.Append(std::string(300000, 'x') + "\r\n"));
    // The bytes are on their way to disk, under a name no listing takes.
    EXPECT_TRUE(onlyTemporary());
    // Abandon removes the temporary file and ends the writer; later Append and Finish fail and
    // store nothing.
    writer.Abandon();
    EXPECT_FALSE(writer.Begun());
    EXPECT_TRUE(FolderEntries(inbox).empty());
    EXPECT_FALSE(writer.Append("more"));
    EXPECT_FALSE(writer.Finish().Stored);
  }
  {
    // A writer that goes (a connection that broke off) takes its file along.
    TcrvmMessageWriter writer;
    // This writer is dropped at the end of its block without Finish or Abandon; its file must
    // still be removed.
    ASSERT_TRUE(writer.Begin(root.Path(), "anna", "", "anna@example.org"));
    ASSERT_TRUE(writer.Append("half a message"));
    EXPECT_TRUE(onlyTemporary());
  }
  EXPECT_TRUE(FolderEntries(inbox).empty());
}

TEST(TcrvmMessageWriterTest, CopyForAnotherMailboxHasItsOwnHeadersAndTheSameBody) {
  TempDir root;
  const std::string body = "Subject: both\r\n\r\n" + std::string(150000, 'q') + "\r\nend";
  TcrvmMessageWriter received;
  ASSERT_TRUE(received.Begin(root.Path(), "anna", "s@example.org", "anna@example.org"));
  ASSERT_TRUE(received.Append(body));
  TcrvmMessageWriter copy;
  ASSERT_TRUE(copy.Begin(root.Path(), "bert", "s@example.org", "b.alias@example.org"));
  // Copies received's body, not its headers, while received is still unfinished; the copy gets its
  // own Delivered-To and finishes first.
  ASSERT_TRUE(copy.AppendBodyOf(received)) << copy.Result().Error;
  const TcrvmStoreResult second = copy.Finish();
  const TcrvmStoreResult first = received.Finish();
  ASSERT_TRUE(first.Stored && second.Stored);
  EXPECT_EQ(ReadFile(first.FileName), "Return-Path: <s@example.org>\r\nDelivered-To: anna@example.org\r\n" +
                                          WithCrLf(body));
  EXPECT_EQ(ReadFile(second.FileName), "Return-Path: <s@example.org>\r\nDelivered-To: b.alias@example.org\r\n" +
                                           WithCrLf(body));

  // A message that is gone cannot be copied: the copy stores nothing.
  TcrvmMessageWriter gone;
  TcrvmMessageWriter other;
  ASSERT_TRUE(other.Begin(root.Path(), "carl", "", "carl@example.org"));
  // A writer that was never begun has no body to give; the failed copy also ends other's writer
  // and leaves no file.
  EXPECT_FALSE(other.AppendBodyOf(gone));
  EXPECT_FALSE(other.Begun());
  EXPECT_TRUE(FolderEntries(root / "carl/Inbox/").empty());
}

TEST(TcrvmMailStoreTest, StoreMessageUsesAFolderThatDiffersOnlyInCase) {
  TempDir root;
  // An existing "Anna/INBOX" differs from "anna/Inbox" only in case and is used instead of making
  // a second folder.
  test::MakeDirs(root / "Anna/INBOX");
  const TcrvmStoreResult result = StoreMessage(root.Path(), "anna", "", "anna@example.org", "x\r\n");
  ASSERT_TRUE(result.Stored) << result.Error;
  EXPECT_EQ(result.FileName.substr(0, (root / "Anna/INBOX/").size()), root / "Anna/INBOX/");
  EXPECT_EQ(FolderEntries(root.Path()), std::vector<std::string>{"Anna"});
  EXPECT_EQ(ReadFile(result.FileName), "Return-Path: <>\r\nDelivered-To: anna@example.org\r\nx\r\n");
}

TEST(TcrvmMailStoreTest, StoreMessageThatCannotWriteLeavesNothing) {
  struct TCase {
    const char* Name;
    std::string User;
    std::string Sender;
  };
  // A name that climbs out of the root, or a sender that would add a header line, is refused
  // before any folder is made.
  const TCase cases[] = {
      {"user name climbs", "../anna", "b@example.org"},
      {"sender with a line break", "anna", "b@example.org\r\nX-Evil: 1"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir root;
    const TcrvmStoreResult result = StoreMessage(root.Path(), c.User, c.Sender, "anna@example.org", "x\r\n");
    EXPECT_FALSE(result.Stored);
    EXPECT_FALSE(result.Error.empty());
    EXPECT_TRUE(FolderEntries(root.Path()).empty());
  }

  // A file where the Inbox folder should be.
  TempDir root;
  // A file stands where the Inbox folder should be; the store fails and leaves that file as it
  // was.
  test::WriteFile(root / "anna/Inbox", "not a folder");
  EXPECT_FALSE(StoreMessage(root.Path(), "anna", "b@example.org", "anna@example.org", "x\r\n").Stored);
  EXPECT_EQ(FolderEntries(root / "anna/"), std::vector<std::string>{"Inbox"});

  // An Inbox the writer may not write to: no message and no temporary file.
  TempDir other;
  // Mode 0755 lets another user reach anna/Inbox but not write into it.
  ASSERT_EQ(::chmod(other.Path().c_str(), 0755), 0);
  test::MakeDirs(other / "anna/Inbox");
  // The store runs as another user through RunAsNobody; outcome is empty if that run did not
  // happen.
  const auto outcome = test::RunAsNobody([&other] {
    const TcrvmStoreResult result = StoreMessage(other.Path(), "anna", "b@example.org", "anna@example.org", "x\r\n");
    return std::string(result.Stored ? "stored" : "refused");
  });
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, "refused");
  EXPECT_TRUE(FolderEntries(other / "anna/Inbox/").empty());
}

// A delivery also removes what killed deliveries and saves left in its folder
// an hour ago or more; younger leftovers, which may still be written, stay.
TEST(TcrvmMailStoreTest, StoreMessageRemovesLeftoversAnHourOld) {
  TempDir root;
  const std::string inbox = root / "anna/Inbox/";
  test::MakeDirs(inbox);
  struct Leftover {
    const char* name;
    int minutes;
    bool gone;
  } leftovers[] = {
      {".1700000000000000.host.7_1.eml.tmp", 90, true},
      {"index.db.Qw3rty", 61, true},
      {".1700000000000001.host.7_2.eml.tmp", 10, false},
  };
  for (const Leftover& l : leftovers) {
    test::WriteFile(inbox + l.name, "part");
    timespec times[2];
    // Both access and change times are set back by the leftover's age in minutes: 90 and 61 are
    // past the hour, 10 is not.
    times[0].tv_sec = times[1].tv_sec = WallClockNow() - l.minutes * 60;
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, (inbox + l.name).c_str(), times, 0), 0);
  }
  const TcrvmStoreResult result = StoreMessage(root.Path(), "anna", "b@example.org", "anna@example.org", "x\r\n");
  ASSERT_TRUE(result.Stored) << result.Error;
  EXPECT_EQ(ReadFile(result.FileName), "Return-Path: <b@example.org>\r\nDelivered-To: anna@example.org\r\nx\r\n");
  const std::vector<std::string> entries = FolderEntries(inbox);
  for (const Leftover& l : leftovers) {
    SCOPED_TRACE(l.name);
    EXPECT_EQ(std::count(entries.begin(), entries.end(), l.name) == 0, l.gone);
  }
  // Of the five entries, the two old leftovers are removed and the new message and the 10-minute
  // leftover remain.
  EXPECT_EQ(entries.size(), 2u);  // the message and the young leftover
}

}  // namespace
}  // namespace corv
