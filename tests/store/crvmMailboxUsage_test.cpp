#include "store/crvmMailboxUsage.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/crvmDirectory.h"
#include "store/crvmMailStore.h"
#include "store/crvmMailboxIndex.h"
#include "support/RunAsNobody.h"
#include "support/TempDir.h"

namespace corv {
namespace {

using test::FolderEntries;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// Far enough ahead that every file just written counts as settled.
std::int64_t ClockAhead() { return WallClockNow() + 60; }

// An index file of the suite's format listing Entries (name, size).
std::string IndexText(const std::vector<std::pair<std::string, int>>& Entries) {
  std::string text = "VERSION=1.00\r\nLAST UID=" + std::to_string(Entries.size()) + "\r\nUID VALIDITY=7\r\n";
  int uid = 0;
  for (const auto& [name, size] : Entries) {
    text += std::to_string(++uid) + "," + name + "," + std::to_string(size) + ",,,,,,,0,0,,32\r\n";
  }
  return text;
}

TcrvmMailboxUsage Measure(const std::string& Inbox, std::int64_t (*Clock)() = ClockAhead) {
  TcrvmUsageJournal journal(Inbox);
  journal.WallClock = Clock;
  std::string error;
  TcrvmMailboxUsage usage;
  EXPECT_TRUE(journal.Lock(error)) << error;
  EXPECT_TRUE(journal.Measure(usage, error)) << error;
  return usage;
}

TEST(TcrvmUsageJournalTextTest, HeaderAndEntriesReadBackAndAnythingElseIsNoJournal) {
  TcrvmUsageJournalText written;
  written.Trusted = true;
  written.HasIndex = true;
  written.Index = {2049, 18446744073709551615ull, 4096, 1700000000, 123456789, -5, 0};
  written.Base = {123456789012ull, 42};
  const std::string header = UsageJournalHeader(written);
  EXPECT_EQ(header, "VERSION=1\nINDEX=2049,18446744073709551615,4096,1700000000,123456789,-5,0\nBYTES=123456789012\n"
                    "MESSAGES=42\n");

  struct TCase {
    const char* Name;
    std::string Text;
    bool Valid;
    TcrvmMailboxUsage Added;
    std::size_t Entries;
  };
  const TCase cases[] = {
      {"header alone", header, true, {}, 0},
      {"entries add up", header + "+100\n+23\n", true, {123, 2}, 2},
      {"an append cut short is left out", header + "+100\n+2", true, {100, 1}, 1},
      {"no index", "VERSION=1\nINDEX=none\nBYTES=0\nMESSAGES=0\n+5\n", true, {5, 1}, 1},
      {"a count to do again", "VERSION=1\nINDEX=recount\nBYTES=1\nMESSAGES=1\n", true, {}, 0},
      {"empty", "", false, {}, 0},
      {"header cut short", header.substr(0, header.size() - 1), false, {}, 0},
      {"other version", "VERSION=2" + header.substr(9), false, {}, 0},
      {"keys out of order", "VERSION=1\nBYTES=1\nINDEX=none\nMESSAGES=1\n", false, {}, 0},
      {"stamp with six parts", "VERSION=1\nINDEX=1,2,3,4,5,6\nBYTES=1\nMESSAGES=1\n", false, {}, 0},
      {"stamp with eight parts", "VERSION=1\nINDEX=1,2,3,4,5,6,7,8\nBYTES=1\nMESSAGES=1\n", false, {}, 0},
      {"signed inode", "VERSION=1\nINDEX=1,-2,3,4,5,6,7\nBYTES=1\nMESSAGES=1\n", false, {}, 0},
      {"bytes too large", "VERSION=1\nINDEX=none\nBYTES=18446744073709551616\nMESSAGES=1\n", false, {}, 0},
      {"negative messages", "VERSION=1\nINDEX=none\nMESSAGES=-1\nBYTES=1\n", false, {}, 0},
      {"entry without its sign", header + "100\n", false, {}, 0},
      {"entry that is no number", header + "+1x\n", false, {}, 0},
      {"empty entry", header + "+\n", false, {}, 0},
      {"line with a CR", "VERSION=1\r\nINDEX=none\r\nBYTES=0\r\nMESSAGES=0\r\n", false, {}, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TcrvmUsageJournalText read;
    ASSERT_EQ(ParseUsageJournal(c.Text, read), c.Valid);
    if (!c.Valid) continue;
    EXPECT_EQ(read.Added, c.Added);
    EXPECT_EQ(read.Entries, c.Entries);
  }
  TcrvmUsageJournalText read;
  ASSERT_TRUE(ParseUsageJournal(header, read));
  EXPECT_TRUE(read.Trusted);
  EXPECT_TRUE(read.HasIndex);
  EXPECT_EQ(read.Index, written.Index);
  EXPECT_EQ(read.Base, written.Base);
  EXPECT_EQ(UsageJournalEntry(4096), "+4096\n");
}

TEST(ReadIndexedSizesTest, TakesNameAndSizeOfEachLineAsLoadReadsThem) {
  const std::string header = "VERSION=1.00\r\nLAST UID=9\r\nUID VALIDITY=7\r\n";
  std::vector<TcrvmIndexedSize> sizes;
  ASSERT_TRUE(ReadIndexedSizes(header +
                                   "1,a.eml,100,x,,,,,,0,0,,32\r\n"
                                   "2,\"b c.eml\",$20\n"     // quoted name, hexadecimal size, LF only
                                   "3,,5\r\n"                 // no name: no file of the folder
                                   "4,../x.eml,5\r\n"         // a path: no file of the folder
                                   "5,big.eml,-1\r"            // a size past 2^31 as a signed reader writes it
                                   "6,nosize.eml\r\n"
                                   "7,a.eml,3",                // a second line for a name, no line end
                               sizes));
  const std::vector<std::pair<std::string, std::uint32_t>> expected = {
      {"a.eml", 100}, {"b c.eml", 32}, {"big.eml", 4294967295u}, {"nosize.eml", 0}, {"a.eml", 3}};
  ASSERT_EQ(sizes.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(sizes[i].Name, expected[i].first);
    EXPECT_EQ(sizes[i].Size, expected[i].second);
  }
  EXPECT_FALSE(ReadIndexedSizes("VERSION=2.00\r\nLAST UID=1\r\nUID VALIDITY=7\r\n1,a.eml,1\r\n", sizes));
  EXPECT_TRUE(sizes.empty());
  EXPECT_FALSE(ReadIndexedSizes("VERSION=1.00\r\nLAST UID=1\r\n", sizes));
}

TEST(FitsQuotaTest, BytesAndMessagesEachLimitAndZeroLimitsNothing) {
  struct TCase {
    const char* Name;
    TcrvmQuota Quota;
    TcrvmMailboxUsage Usage;
    std::uint64_t Size;
    TcrvmQuotaFit Expected;
  };
  const TCase cases[] = {
      {"no limit", {0, 0}, {UINT64_MAX, UINT64_MAX}, UINT64_MAX, TcrvmQuotaFit::Fits},
      {"fills the quota exactly", {1000, 0}, {600, 3}, 400, TcrvmQuotaFit::Fits},
      {"one byte over", {1000, 0}, {601, 3}, 400, TcrvmQuotaFit::MailboxFull},
      {"mailbox already past it", {1000, 0}, {5000, 3}, 1, TcrvmQuotaFit::MailboxFull},
      {"larger than the whole quota", {1000, 0}, {0, 0}, 1001, TcrvmQuotaFit::LargerThanQuota},
      {"larger than the quota wins over full", {1000, 0}, {1000, 1}, 1001, TcrvmQuotaFit::LargerThanQuota},
      {"last message that fits the count", {0, 3}, {100, 2}, 10, TcrvmQuotaFit::Fits},
      {"count reached", {0, 3}, {100, 3}, 10, TcrvmQuotaFit::MailboxFull},
      {"count limits though bytes fit", {1000, 3}, {10, 3}, 1, TcrvmQuotaFit::MailboxFull},
      {"bytes limit though count fits", {1000, 3}, {999, 1}, 2, TcrvmQuotaFit::MailboxFull},
      {"sums that would wrap", {UINT64_MAX, 0}, {UINT64_MAX - 1, 1}, 2, TcrvmQuotaFit::MailboxFull},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(FitsQuota(c.Quota, c.Usage, c.Size), c.Expected);
  }
}

class TcrvmUsageJournalTest : public ::testing::Test {
 protected:
  TempDir FDir;
  const std::string FInbox = FDir / "anna/Inbox/";

  void SetUp() override { test::MakeDirs(FInbox); }
};

TEST_F(TcrvmUsageJournalTest, CountsTheFolderOnceThenReadsOnlyTheJournalUntilTheIndexChanges) {
  // The index gives a.eml's size (what POP3 reports), b.eml is not indexed
  // yet (its size on disk counts) and gone.eml has no file any more.
  WriteFile(FInbox + "a.eml", std::string(10, 'a'));
  WriteFile(FInbox + "b.eml", std::string(20, 'b'));
  WriteFile(FInbox + "notes.txt", std::string(500, 'n'));
  WriteFile(FInbox + "index.db", IndexText({{"a.eml", 100}, {"gone.eml", 7}}));
  EXPECT_EQ(Measure(FInbox), (TcrvmMailboxUsage{120, 2}));
  EXPECT_TRUE(ReadFile(FInbox + kUsageFileName).starts_with("VERSION=1\nINDEX=")) << ReadFile(FInbox + kUsageFileName);

  // A file that no delivery recorded is not seen: the folder is not listed.
  WriteFile(FInbox + "c.eml", std::string(30, 'c'));
  EXPECT_EQ(Measure(FInbox), (TcrvmMailboxUsage{120, 2}));

  {
    TcrvmUsageJournal journal(FInbox);
    journal.WallClock = ClockAhead;
    std::string error;
    TcrvmMailboxUsage usage;
    ASSERT_TRUE(journal.Lock(error));
    ASSERT_TRUE(journal.Measure(usage, error));
    ASSERT_TRUE(journal.Record(1000, error)) << error;
  }
  EXPECT_EQ(Measure(FInbox), (TcrvmMailboxUsage{1120, 3}));
  TcrvmMailboxUsage report;
  std::string error;
  ASSERT_TRUE(ReadMailboxUsage(FInbox, report, error)) << error;
  EXPECT_EQ(report, (TcrvmMailboxUsage{1120, 3}));

  // A new index (a POP3 session saved one) means a new count of the folder.
  WriteFile(FInbox + "index.db", IndexText({{"a.eml", 100}, {"b.eml", 20}, {"c.eml", 30}}));
  EXPECT_EQ(Measure(FInbox), (TcrvmMailboxUsage{150, 3}));
}

TEST_F(TcrvmUsageJournalTest, AnIndexChangedWithinTheClocksGranularityIsCountedAgainEachTime) {
  WriteFile(FInbox + "a.eml", std::string(10, 'a'));
  WriteFile(FInbox + "index.db", IndexText({{"a.eml", 10}}));
  // Read at the real time, the index file's stamp has not settled: a change
  // within the same tick could leave it as it is.
  EXPECT_EQ(Measure(FInbox, nullptr), (TcrvmMailboxUsage{10, 1}));
  EXPECT_NE(ReadFile(FInbox + kUsageFileName).find("INDEX=recount\n"), std::string::npos);
  WriteFile(FInbox + "b.eml", std::string(20, 'b'));
  EXPECT_EQ(Measure(FInbox, nullptr), (TcrvmMailboxUsage{30, 2}));
  // Once settled, the count is kept.
  EXPECT_EQ(Measure(FInbox), (TcrvmMailboxUsage{30, 2}));
  EXPECT_EQ(ReadFile(FInbox + kUsageFileName).find("INDEX=recount\n"), std::string::npos);
}

TEST_F(TcrvmUsageJournalTest, UndoTakesTheRecordBackAndAMissingJournalIsCountedAfresh) {
  WriteFile(FInbox + "a.eml", std::string(10, 'a'));
  (void)Measure(FInbox);
  const std::string before = ReadFile(FInbox + kUsageFileName);
  {
    TcrvmUsageJournal journal(FInbox);
    journal.WallClock = ClockAhead;
    std::string error;
    TcrvmMailboxUsage usage;
    ASSERT_TRUE(journal.Lock(error));
    ASSERT_TRUE(journal.Measure(usage, error));
    ASSERT_TRUE(journal.Record(5000, error));
    EXPECT_NE(ReadFile(FInbox + kUsageFileName), before);
    journal.Undo();
  }
  EXPECT_EQ(ReadFile(FInbox + kUsageFileName), before);

  // Without a journal the folder is the count; a message recorded then is
  // in the folder when the next Measure lists it.
  ForgetMailboxUsage(FInbox);
  WriteFile(FInbox + "b.eml", std::string(20, 'b'));
  EXPECT_EQ(Measure(FInbox), (TcrvmMailboxUsage{30, 2}));
}

TEST_F(TcrvmUsageJournalTest, ARecordWhoseMessageNeverCameIsGoneAtTheNextCount) {
  // A crash between the record and the rename leaves a journal that counts
  // one message too many: never too few. The next index count mends it.
  WriteFile(FInbox + "index.db", IndexText({}));
  (void)Measure(FInbox);
  {
    TcrvmUsageJournal journal(FInbox);
    journal.WallClock = ClockAhead;
    std::string error;
    TcrvmMailboxUsage usage;
    ASSERT_TRUE(journal.Lock(error));
    ASSERT_TRUE(journal.Measure(usage, error));
    ASSERT_TRUE(journal.Record(700, error));
  }
  EXPECT_EQ(Measure(FInbox), (TcrvmMailboxUsage{700, 1}));
  WriteFile(FInbox + "index.db", IndexText({}) + "\r\n");
  EXPECT_EQ(Measure(FInbox), (TcrvmMailboxUsage{0, 0}));
}

TEST_F(TcrvmUsageJournalTest, AJournalThatIsNoJournalIsCountedAfreshAndNeverFollowed) {
  TempDir outside;
  const std::string target = outside / "precious";
  WriteFile(target, "VERSION=1\nINDEX=none\nBYTES=0\nMESSAGES=0\n");
  struct TCase {
    const char* Name;
    std::function<void(const std::string&)> Plant;
    bool Recordable;  // a later Record can take a message, or remove what is there
    // What the next Measure says: the message recorded counts where the
    // count replaced the planted file; otherwise that file was removed and
    // the folder is counted again.
    TcrvmMailboxUsage After;
  };
  const TCase cases[] = {
      {"garbage", [](const std::string& P) { WriteFile(P, "no journal\n"); }, true, {35, 3}},
      {"a journal saying less than there is",
       [](const std::string& P) { WriteFile(P, "VERSION=1\nINDEX=recount\nBYTES=0\nMESSAGES=0\n"); }, true, {35, 3}},
      {"larger than any journal", [](const std::string& P) { WriteFile(P, std::string(2 << 20, '+')); }, true,
       {35, 3}},
      {"a link to a file elsewhere", [&](const std::string& P) { ASSERT_EQ(::symlink(target.c_str(), P.c_str()), 0); },
       true, {30, 2}},
      {"a FIFO", [](const std::string& P) { ASSERT_EQ(::mkfifo(P.c_str(), 0600), 0); }, true, {30, 2}},
      {"a folder", [](const std::string& P) { test::MakeDirs(P); }, false, {30, 2}},
  };
  WriteFile(FInbox + "a.eml", std::string(10, 'a'));
  WriteFile(FInbox + "b.eml", std::string(20, 'b'));
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string path = FInbox + kUsageFileName;
    std::filesystem::remove_all(path);
    c.Plant(path);
    TcrvmUsageJournal journal(FInbox);
    journal.WallClock = ClockAhead;
    std::string error;
    TcrvmMailboxUsage usage;
    ASSERT_TRUE(journal.Lock(error));
    ASSERT_TRUE(journal.Measure(usage, error)) << error;
    EXPECT_EQ(usage, (TcrvmMailboxUsage{30, 2}));
    EXPECT_EQ(journal.Record(5, error), c.Recordable) << error;
    journal.Release();
    EXPECT_EQ(Measure(FInbox), c.After);
    EXPECT_EQ(ReadFile(target), "VERSION=1\nINDEX=none\nBYTES=0\nMESSAGES=0\n");
  }
}

TEST_F(TcrvmUsageJournalTest, ReadMailboxUsageWritesNothing) {
  WriteFile(FInbox + "a.eml", std::string(10, 'a'));
  TcrvmMailboxUsage usage;
  std::string error;
  ASSERT_TRUE(ReadMailboxUsage(FInbox, usage, error)) << error;
  EXPECT_EQ(usage, (TcrvmMailboxUsage{10, 1}));
  EXPECT_EQ(FolderEntries(FInbox), std::vector<std::string>{"a.eml"});
  ASSERT_TRUE(ReadMailboxUsage(FDir / "nobody/Inbox/", usage, error));
  EXPECT_EQ(usage, (TcrvmMailboxUsage{0, 0}));
}

TEST_F(TcrvmUsageJournalTest, PeekTellsOnlyWhatACurrentJournalSaysAndNeedsNoLock) {
  const std::string journalPath = FInbox + kUsageFileName;
  TcrvmMailboxUsage usage;
  WriteFile(FInbox + "a.eml", std::string(10, 'a'));
  EXPECT_FALSE(PeekMailboxUsage(FInbox, usage));  // no journal: the folder would have to be counted
  EXPECT_EQ(FolderEntries(FInbox), std::vector<std::string>{"a.eml"});
  EXPECT_FALSE(PeekMailboxUsage(FDir / "nobody/Inbox/", usage));

  WriteFile(FInbox + "index.db", IndexText({{"a.eml", 10}}));
  EXPECT_EQ(Measure(FInbox), (TcrvmMailboxUsage{10, 1}));
  {
    TcrvmUsageJournal journal(FInbox);
    journal.WallClock = ClockAhead;
    std::string error;
    ASSERT_TRUE(journal.Lock(error)) << error;
    ASSERT_TRUE(journal.Measure(usage, error)) << error;
    ASSERT_TRUE(journal.Record(25, error)) << error;
    // While a writer holds the index's lock, the journal still answers.
    ASSERT_TRUE(PeekMailboxUsage(FInbox, usage));
    EXPECT_EQ(usage, (TcrvmMailboxUsage{35, 2}));
  }

  // Whatever would need a count of the folder is no answer.
  struct TCase {
    const char* Name;
    std::function<void()> Change;
  };
  const TCase cases[] = {
      {"the index changed", [&] { WriteFile(FInbox + "index.db", IndexText({{"a.eml", 10}, {"b.eml", 5}})); }},
      {"the index went", [&] { std::filesystem::remove(FInbox + "index.db"); }},
      {"the index is a link to the one counted",
       [&] {
         std::filesystem::rename(FInbox + "index.db", FDir / "index.db");
         ASSERT_EQ(::symlink((FDir / "index.db").c_str(), (FInbox + "index.db").c_str()), 0);
       }},
      {"a count not to be kept",
       [&] { WriteFile(journalPath, "VERSION=1\nINDEX=recount\nBYTES=35\nMESSAGES=2\n"); }},
      {"no journal", [&] { std::filesystem::remove(journalPath); }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::filesystem::remove(FInbox + "index.db");
    WriteFile(FInbox + "index.db", IndexText({{"a.eml", 10}}));
    // The journal of the index as it is now: the one just written.
    EXPECT_EQ(Measure(FInbox), (TcrvmMailboxUsage{10, 1}));
    ASSERT_TRUE(PeekMailboxUsage(FInbox, usage));
    c.Change();
    const bool hadJournal = std::filesystem::exists(journalPath);
    const std::string before = hadJournal ? ReadFile(journalPath) : std::string();
    EXPECT_FALSE(PeekMailboxUsage(FInbox, usage));
    // Nothing is written: the delivery's own measure counts the folder.
    EXPECT_EQ(std::filesystem::exists(journalPath), hadJournal);
    if (hadJournal) {
      EXPECT_EQ(ReadFile(journalPath), before);
    }
  }
}

// Messages stored in Inbox.
std::size_t MessageFiles(const std::string& Inbox) {
  const std::vector<std::string> entries = FolderEntries(Inbox);
  return static_cast<std::size_t>(
      std::count_if(entries.begin(), entries.end(), [](const std::string& Name) { return Name.ends_with(".eml"); }));
}

TEST(TcrvmMessageWriterQuotaTest, RacingDeliveriesNeverTakeTheMailboxPastItsQuota) {
  // Each thread measures, records and renames under the mailbox's lock: of
  // 8 threads x 12 messages, exactly as many are stored as the quota holds,
  // counted by bytes and by messages.
  const std::string body(1000, 'x');
  const std::uint64_t fileSize = WithCrLf("Return-Path: <s@example.org>\nDelivered-To: anna@example.org\n").size() +
                                 WithCrLf(body).size();
  struct TCase {
    const char* Name;
    TcrvmQuota Quota;
    std::size_t Expected;
  };
  const TCase cases[] = {
      {"bytes", {fileSize * 10 + fileSize / 2, 0}, 10},
      {"messages", {0, 17}, 17},
      {"both, messages first", {fileSize * 40, 9}, 9},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir dir;
    std::atomic<int> stored{0}, full{0}, other{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 12; ++i) {
          const TcrvmStoreResult r = StoreMessage(dir.Path(), "anna", "s@example.org", "anna@example.org", body, c.Quota);
          (r.Stored ? stored : r.Quota == TcrvmQuotaFit::MailboxFull ? full : other)++;
        }
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(other.load(), 0);
    EXPECT_EQ(static_cast<std::size_t>(stored.load()), c.Expected);
    EXPECT_EQ(stored.load() + full.load(), 96);
    const std::string inbox = dir / "anna/Inbox/";
    EXPECT_EQ(MessageFiles(inbox), c.Expected);
    TcrvmMailboxUsage usage;
    std::string error;
    ASSERT_TRUE(ReadMailboxUsage(inbox, usage, error));
    EXPECT_EQ(usage, (TcrvmMailboxUsage{fileSize * c.Expected, c.Expected}));
  }
}

TEST(TcrvmMessageWriterQuotaTest, AMessageLargerThanTheQuotaIsRefusedForGoodAndLeavesNothing) {
  TempDir dir;
  const TcrvmStoreResult r = StoreMessage(dir.Path(), "anna", "s@example.org", "anna", std::string(2000, 'x'), {1024, 0});
  EXPECT_FALSE(r.Stored);
  EXPECT_EQ(r.Quota, TcrvmQuotaFit::LargerThanQuota);
  EXPECT_EQ(r.SystemError, 0);
  // Refused before the lock: no file of any kind was left or made.
  EXPECT_EQ(FolderEntries(dir / "anna/Inbox/"), std::vector<std::string>());
}

TEST(TcrvmMessageWriterQuotaTest, WithoutAQuotaNoUsageFileIsWrittenAndAnOldOneGoes) {
  TempDir dir;
  ASSERT_TRUE(StoreMessage(dir.Path(), "anna", "s", "anna", "one\n").Stored);
  const std::string inbox = dir / "anna/Inbox/";
  EXPECT_EQ(MessageFiles(inbox), 1u);
  EXPECT_EQ(FolderEntries(inbox).size(), 1u);  // the message alone

  ASSERT_TRUE(StoreMessage(dir.Path(), "anna", "s", "anna", "two\n", {1 << 20, 0}).Stored);
  EXPECT_TRUE(PathExists(inbox + kUsageFileName));
  // A message stored without the quota is not journaled: the journal goes,
  // and the next measure counts all three.
  ASSERT_TRUE(StoreMessage(dir.Path(), "anna", "s", "anna", "three\n").Stored);
  EXPECT_FALSE(PathExists(inbox + kUsageFileName));
  TcrvmMailboxUsage usage;
  std::string error;
  ASSERT_TRUE(ReadMailboxUsage(inbox, usage, error));
  EXPECT_EQ(usage.Messages, 3u);
}

TEST(TcrvmMessageWriterQuotaTest, AMailboxIndexedByRootStaysMeasurableByItsOwner) {
  // A server run as root indexes a mailbox that belongs to nobody, who runs
  // the deliveries: the index (root's, mode 0600) is closed to nobody, its
  // lock must not be.
  constexpr uid_t kNobody = 65534;
  TempDir dir;
  const std::string inbox = dir / "anna/Inbox/";
  test::MakeDirs(inbox);
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
  for (const std::string& folder : {dir / "anna", inbox}) {
    ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0) << folder;
  }
  ASSERT_TRUE(StoreMessage(dir.Path(), "anna", "s", "anna", std::string(40, 'a') + "\n").Stored);
  TcrvmMailboxIndex index;
  index.SetIndexFileName(inbox + "index.db");
  ASSERT_TRUE(index.Load()) << index.LastErrorString;
  ASSERT_EQ(index.Count(), 1);
  const auto size = static_cast<std::uint64_t>(index.Items(0).Size);
  ASSERT_TRUE(index.Save()) << index.LastErrorString;
  struct stat st {};
  ASSERT_EQ(::stat((inbox + "index.db").c_str(), &st), 0);
  ASSERT_EQ(st.st_uid, 0u);

  const int child = test::RunAsNobodyCode([&] {
    // Room for two messages of the first one's size, not three.
    const TcrvmQuota quota{2 * size + 10, 0};
    const std::string message = std::string(40, 'b') + "\n";
    if (!StoreMessage(dir.Path(), "anna", "s", "anna", message, quota).Stored) return 1;
    if (StoreMessage(dir.Path(), "anna", "s", "anna", message, quota).Quota != TcrvmQuotaFit::MailboxFull) return 2;
    TcrvmMailboxUsage usage;
    std::string error;
    return ReadMailboxUsage(inbox, usage, error) && usage.Messages == 2 ? 0 : 3;
  });
  EXPECT_EQ(child, 0);
}

TEST(TcrvmMessageWriterQuotaTest, MessagesDeletedThroughTheIndexLeaveTheQuotaAgain) {
  TempDir dir;
  const TcrvmQuota quota{0, 2};
  ASSERT_TRUE(StoreMessage(dir.Path(), "anna", "s", "anna", "one\n", quota).Stored);
  ASSERT_TRUE(StoreMessage(dir.Path(), "anna", "s", "anna", "two\n", quota).Stored);
  EXPECT_EQ(StoreMessage(dir.Path(), "anna", "s", "anna", "three\n", quota).Quota, TcrvmQuotaFit::MailboxFull);
  // What a POP3 session does: index the folder, delete one message, save.
  const std::string inbox = dir / "anna/Inbox/";
  TcrvmMailboxIndex index;
  index.SetIndexFileName(inbox + "index.db");
  ASSERT_TRUE(index.Load());
  ASSERT_EQ(index.Count(), 2);
  ASSERT_EQ(::unlink(index.Items(0).FileName.c_str()), 0);
  index.Delete(0);
  ASSERT_TRUE(index.Save());
  EXPECT_TRUE(StoreMessage(dir.Path(), "anna", "s", "anna", "three\n", quota).Stored);
  EXPECT_EQ(StoreMessage(dir.Path(), "anna", "s", "anna", "four\n", quota).Quota, TcrvmQuotaFit::MailboxFull);
}

}  // namespace
}  // namespace corv
