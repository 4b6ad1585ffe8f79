#include "store/crvmMailboxIndex.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/D7StringList.h"
#include "common/crvmUtils.h"
#include "platform/crvmDirectory.h"
#include "platform/crvmFileIO.h"
#include "support/RunAsNobody.h"
#include "support/TempDir.h"

namespace corv {
namespace {

namespace fs = std::filesystem;

std::string MessageText(const std::string& Subject, const std::string& Body = "Hello.\r\n") {
  return "From: Anna <anna@example.org>\r\n"
         "To: bert@example.org, \"Carl, C.\" <carl@example.org>\r\n"
         "Subject: " + Subject + "\r\n"
         "Date: Tue, 1 Mar 2005 12:00:00 +0000\r\n"
         "Message-ID: <" + Subject + "@example.org>\r\n"
         "\r\n" + Body;
}

// Seconds since the epoch, a few seconds ahead: files written just now count
// as settled.
std::int64_t ClockAhead() { return WallClockNow() + 3; }

bool IsSymbolicLinkForTest(const std::string& Path) {
  struct stat st {};
  return ::lstat(Path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::set<std::string> NamesIn(const std::string& Folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(Folder)) names.insert(e.path().filename().string());
  return names;
}

class TcrvmMailboxIndexTest : public ::testing::Test {
 protected:
  TcrvmMailboxIndexTest() : FInbox(FRoot / "anna/Inbox/") {
    test::MakeDirs(FInbox);
    FIndex.SetIndexFileName(IndexPath());
  }

  std::string IndexPath() const { return FInbox + "index.db"; }
  std::string Path(const std::string& Name) const { return FInbox + Name; }
  void Message(const std::string& Name, const std::string& Subject = "s") {
    test::WriteFile(Path(Name), MessageText(Subject));
  }
  void IndexFile(const std::string& Text) { test::WriteFile(IndexPath(), Text); }
  std::vector<std::string> IndexLines() const { return SplitTextLines(test::ReadFile(IndexPath())); }
  std::vector<std::string> FileNames() const {
    std::vector<std::string> names;
    for (int i = 0; i < FIndex.Count(); ++i) names.push_back(FIndex.Items(i).FileName.substr(FInbox.size()));
    return names;
  }
  std::vector<std::uint32_t> Uids() const {
    std::vector<std::uint32_t> uids;
    for (int i = 0; i < FIndex.Count(); ++i) uids.push_back(FIndex.Items(i).UID);
    return uids;
  }

  test::TempDir FRoot;
  std::string FInbox;
  TcrvmMailboxIndex FIndex;
};

TEST_F(TcrvmMailboxIndexTest, LoadWithoutIndexNumbersFilesInListingOrder) {
  Message("10.eml", "ten");
  Message("2.eml", "two");
  Message("1.EML", "one");
  Message("note.txt");
  test::MakeDirs(Path("folder.eml"));
  const std::uint32_t stampBefore = PackedDateStamp();
  const TDateTime before = Now();
  ASSERT_TRUE(FIndex.Load()) << FIndex.LastErrorString;
  const TDateTime after = Now();
  const std::uint32_t stampAfter = PackedDateStamp();

  EXPECT_TRUE(FIndex.Loaded());
  EXPECT_EQ(FileNames(), (std::vector<std::string>{"1.EML", "2.eml", "10.eml"}));
  EXPECT_EQ(Uids(), (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(FIndex.LastUID(), 3u);
  EXPECT_GE(FIndex.UidValidity, stampBefore);
  EXPECT_LE(FIndex.UidValidity, stampAfter);
  const TcrvmIndexFile& two = FIndex.Items(1);
  EXPECT_EQ(two.Flags, mfRecent);
  EXPECT_EQ(two.Size, static_cast<std::int32_t>(MessageText("two").size()));
  EXPECT_EQ(two.Subject, "two");
  EXPECT_EQ(two.From, "anna@example.org");
  EXPECT_EQ(two.To, "bert@example.org,carl@example.org");
  EXPECT_EQ(two.MessageId, "two@example.org");
  EXPECT_DOUBLE_EQ(two.Date, DateTimeFromUnix(1109678400));
  EXPECT_GE(two.DateAdded, before);
  EXPECT_LE(two.DateAdded, after);

  const std::uint32_t validity = FIndex.UidValidity;
  ASSERT_TRUE(FIndex.Save()) << FIndex.LastErrorString;
  EXPECT_EQ(FIndex.Count(), 0);
  EXPECT_FALSE(FIndex.Loaded());
  const std::vector<std::string> lines = IndexLines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "VERSION=1.00");
  EXPECT_EQ(lines[1], "LAST UID=3");
  EXPECT_EQ(lines[2], "UID VALIDITY=" + std::to_string(validity));
  EXPECT_EQ(lines[4].substr(0, 8), "2,2.eml,");
  EXPECT_EQ(lines[5].substr(lines[5].size() - 3), ",32");
}

TEST_F(TcrvmMailboxIndexTest, LoadKeepsUidsAndFlagsAndAddsNewFileLast) {
  Message("a.eml");
  Message("c.eml");
  Message("new.eml", "fresh");
  IndexFile("VERSION=1.00\r\nLAST UID=3\r\nUID VALIDITY=12345\r\n"
            "1,a.eml,100,from-a,,,,,\"Subject A\",38412.5,38412.6,id-a,32\r\n"
            "2,b.eml,200,from-b,,,,,\"Subject B\",38412.5,38412.6,id-b,32\r\n"
            "3,c.eml,300,from-c,,,,,\"Subject C\",38412.5,38412.6,id-c,2147483688\r\n");
  ASSERT_TRUE(FIndex.Load()) << FIndex.LastErrorString;

  EXPECT_EQ(FileNames(), (std::vector<std::string>{"a.eml", "c.eml", "new.eml"}));
  EXPECT_EQ(Uids(), (std::vector<std::uint32_t>{1, 3, 4}));
  EXPECT_EQ(FIndex.LastUID(), 4u);
  EXPECT_EQ(FIndex.UidValidity, 12345u);
  // Known messages come from the index, not from their files.
  EXPECT_EQ(FIndex.Items(1).Subject, "Subject C");
  EXPECT_EQ(FIndex.Items(1).Size, 300);
  EXPECT_EQ(FIndex.Items(1).Flags, 2147483688u);
  EXPECT_DOUBLE_EQ(FIndex.Items(1).DateAdded, 38412.6);
  EXPECT_EQ(FIndex.Items(2).Subject, "fresh");
  EXPECT_EQ(FIndex.Items(2).Flags, mfRecent);
  EXPECT_EQ(FIndex.CountFlagged(mfRecent), 3);
}

// A UID at the top of the range (here from a line whose UID reads as -1)
// leaves no room after it: new files must not wrap to UIDs 0 and 1, which
// other messages of the mailbox may already hold.
TEST_F(TcrvmMailboxIndexTest, UidsExhaustedNumberEntriesAfreshInsteadOfWrapping) {
  Message("a.eml");
  Message("b.eml");
  Message("new.eml", "fresh");
  struct Case {
    const char* name;
    std::string index;
  };
  const Case cases[] = {
      {"LAST UID at the top", "VERSION=1.00\r\nLAST UID=4294967295\r\nUID VALIDITY=12345\r\n"
                              "1,a.eml,1,,,,,,,0,0,,40\r\n7,b.eml,1,,,,,,,0,0,,32\r\n"},
      {"line without a file whose UID reads as -1",
       "VERSION=1.00\r\nLAST UID=7\r\nUID VALIDITY=12345\r\n"
       "1,a.eml,1,,,,,,,0,0,,40\r\n7,b.eml,1,,,,,,,0,0,,32\r\n-1\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IndexFile(c.index);
    ASSERT_TRUE(FIndex.Load()) << FIndex.LastErrorString;
    EXPECT_EQ(FileNames(), (std::vector<std::string>{"a.eml", "b.eml", "new.eml"}));
    EXPECT_EQ(Uids(), (std::vector<std::uint32_t>{1, 2, 3}));
    EXPECT_EQ(FIndex.LastUID(), 3u);
    EXPECT_NE(FIndex.UidValidity, 12345u);
    EXPECT_EQ(FIndex.Items(0).Flags, 40u);  // flags stay with their messages
    EXPECT_EQ(FIndex.Items(2).Subject, "fresh");
    // The save writes the new numbering, not the file's old LAST UID.
    const std::uint32_t validity = FIndex.UidValidity;
    ASSERT_TRUE(FIndex.Save()) << FIndex.LastErrorString;
    ASSERT_TRUE(FIndex.Load()) << FIndex.LastErrorString;
    EXPECT_EQ(Uids(), (std::vector<std::uint32_t>{1, 2, 3}));
    EXPECT_EQ(FIndex.LastUID(), 3u);
    EXPECT_EQ(FIndex.UidValidity, validity);
  }
  // The same when the file's UID VALIDITY is no number and so reads as this
  // index's own.
  IndexFile("VERSION=1.00\r\nLAST UID=4294967295\r\nUID VALIDITY=none\r\n");
  ASSERT_TRUE(FIndex.Load()) << FIndex.LastErrorString;
  ASSERT_TRUE(FIndex.Save()) << FIndex.LastErrorString;
  ASSERT_TRUE(FIndex.Load()) << FIndex.LastErrorString;
  EXPECT_EQ(Uids(), (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(FIndex.LastUID(), 3u);
}

TEST_F(TcrvmMailboxIndexTest, IndexOfAnotherVersionOrTooShortIsRebuilt) {
  Message("a.eml");
  Message("b.eml");
  const std::string entries = "7,a.eml,1,,,,,,,0,0,,40\r\n8,b.eml,1,,,,,,,0,0,,40\r\n";
  struct Case {
    const char* name;
    std::string index;
  } cases[] = {
      {"another version", "VERSION=2.00\r\nLAST UID=8\r\nUID VALIDITY=5\r\n" + entries},
      {"version without =", "1.00\r\nLAST UID=8\r\nUID VALIDITY=5\r\n" + entries},
      {"two lines", "VERSION=1.00\r\nLAST UID=8\r\n"},
      {"empty file", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IndexFile(c.index);
    ASSERT_TRUE(FIndex.Load()) << FIndex.LastErrorString;
    EXPECT_EQ(Uids(), (std::vector<std::uint32_t>{1, 2}));
    EXPECT_EQ(FIndex.Items(0).Flags, mfRecent);  // the saved deletion mark is gone
    EXPECT_EQ(FIndex.LastUID(), 2u);
    EXPECT_NE(FIndex.UidValidity, 5u);
  }
  // The version is compared ignoring case and the word before "=" is not checked.
  IndexFile("Release=1.00\r\nx=8\r\ny=5\r\n" + entries);
  ASSERT_TRUE(FIndex.Load());
  EXPECT_EQ(Uids(), (std::vector<std::uint32_t>{7, 8}));
  EXPECT_EQ(FIndex.UidValidity, 5u);
}

TEST_F(TcrvmMailboxIndexTest, HeaderLinesWithoutNumbersTakeDefaults) {
  Message("a.eml");
  Message("z.eml");
  struct Case {
    const char* name;
    std::string lastUid, validity, entries;
    bool validityFromClock;
    std::vector<std::uint32_t> expectedUids;  // a.eml then z.eml
  } cases[] = {
      // LAST UID reads as 0: the new files get 1 and 2.
      {"no numbers", "LAST UID=none", "UID VALIDITY=never", "", true, {1, 2}},
      {"empty values", "LAST UID=", "UID VALIDITY=", "", true, {1, 2}},
      {"hexadecimal", "LAST UID=$10", "UID VALIDITY=0x20", "", false, {17, 18}},
      // An entry's UID is never handed out again, whatever line 2 says.
      {"last UID below an entry", "LAST UID=none", "UID VALIDITY=32", "5,a.eml,1,,,,,,,0,0,,32\r\n", false, {5, 6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IndexFile("VERSION=1.00\r\n" + c.lastUid + "\r\n" + c.validity + "\r\n" + c.entries);
    const std::uint32_t stampBefore = PackedDateStamp();
    ASSERT_TRUE(FIndex.Load()) << FIndex.LastErrorString;
    const std::uint32_t stampAfter = PackedDateStamp();
    if (c.validityFromClock) {
      EXPECT_GE(FIndex.UidValidity, stampBefore);
      EXPECT_LE(FIndex.UidValidity, stampAfter);
    } else {
      EXPECT_EQ(FIndex.UidValidity, 32u);
    }
    EXPECT_EQ(FileNames(), (std::vector<std::string>{"a.eml", "z.eml"}));
    EXPECT_EQ(Uids(), c.expectedUids);
    EXPECT_EQ(FIndex.LastUID(), c.expectedUids.back());
  }
}

TEST_F(TcrvmMailboxIndexTest, MessageLineFieldsReadLeniently) {
  for (const char* name : {"a.eml", "b.eml", "c.eml", "d.eml", "e.eml"}) Message(name);
  IndexFile("VERSION=1.00\r\nLAST UID=50\r\nUID VALIDITY=1\r\n"
            "x,a.eml,12\r\n"                                       // line 3: three fields
            "9,b.eml,5,f,t,c,b,r,s,1.5,2.5,m\r\n"                  // twelve fields: Flags 0
            "uid,c.eml,big,,,,,,,soon,later,,many,extra,fields\r\n"  // no numbers
            "10,d.eml,$10,,,,,,,-1,1E-7,,0x28\r\n"                 // hexadecimal, signs, exponents
            "11,e.eml,-5,,,,,,,0,0,,-1\r\n");                      // signed flags
  const TDateTime before = Now();
  ASSERT_TRUE(FIndex.Load()) << FIndex.LastErrorString;
  const TDateTime after = Now();
  ASSERT_EQ(FIndex.Count(), 5);

  const TcrvmIndexFile& three = FIndex.Items(0);
  EXPECT_EQ(three.UID, 3u);
  EXPECT_EQ(three.Size, 12);
  EXPECT_EQ(three.From + three.To + three.Cc + three.Bcc + three.ReplyTo + three.Subject + three.MessageId, "");
  EXPECT_EQ(three.Date, 0);
  EXPECT_EQ(three.DateAdded, 0);
  EXPECT_EQ(three.Flags, 0u);

  const TcrvmIndexFile& twelve = FIndex.Items(1);
  EXPECT_EQ(twelve.From, "f");
  EXPECT_EQ(twelve.To, "t");
  EXPECT_EQ(twelve.Cc, "c");
  EXPECT_EQ(twelve.Bcc, "b");
  EXPECT_EQ(twelve.ReplyTo, "r");
  EXPECT_EQ(twelve.Subject, "s");
  EXPECT_EQ(twelve.Date, 1.5);
  EXPECT_EQ(twelve.DateAdded, 2.5);
  EXPECT_EQ(twelve.MessageId, "m");
  EXPECT_EQ(twelve.Flags, 0u);

  const TcrvmIndexFile& words = FIndex.Items(2);
  EXPECT_EQ(words.UID, 5u);  // its line number
  EXPECT_EQ(words.Size, 0);
  EXPECT_GE(words.Date, before);
  EXPECT_LE(words.Date, after);
  EXPECT_EQ(words.DateAdded, words.Date);
  EXPECT_EQ(words.Flags, mfRecent);

  const TcrvmIndexFile& hex = FIndex.Items(3);
  EXPECT_EQ(hex.Size, 16);
  EXPECT_EQ(hex.Date, -1);
  EXPECT_EQ(hex.DateAdded, 1E-7);
  EXPECT_EQ(hex.Flags, 40u);
  EXPECT_EQ(FIndex.Items(4).Size, -5);
  EXPECT_EQ(FIndex.Items(4).Flags, 4294967295u);
}

TEST(FlagsFromTextTest, UnsignedAndSignedFormsKeepEveryBit) {
  struct Case {
    const char* text;
    std::uint32_t expected;
  } cases[] = {
      {"0", 0},           {"40", 40},
      {"2147483647", 2147483647u},  {"2147483648", 2147483648u},
      {"4294967295", 4294967295u},  {"-1", 4294967295u},
      {"-2147483648", 2147483648u}, {"$FFFFFFFF", 4294967295u},
      {"0x28", 40},       {"4294967296", 32},
      {"-2147483649", 32}, {"$100000000", 32},
      {"", 32},           {"many", 32},
      {"40 ", 32},        {"1.0", 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FlagsFromText(c.text), c.expected);
  }
}

TEST_F(TcrvmMailboxIndexTest, DeletedMarkSavedWithFlags40LoadsAsDeleted) {
  Message("a.eml");
  Message("b.eml");
  ASSERT_TRUE(FIndex.Load());
  FIndex.Items(1).Flags |= mfDeleted;
  ASSERT_TRUE(FIndex.Save());
  EXPECT_EQ(IndexLines()[4].substr(IndexLines()[4].size() - 3), ",40");
  ASSERT_TRUE(FIndex.Load());
  EXPECT_EQ(FIndex.Items(0).Flags, mfRecent);
  EXPECT_EQ(FIndex.Items(1).Flags, mfRecent | mfDeleted);
  EXPECT_EQ(FIndex.CountFlagged(mfDeleted), 1);
  EXPECT_EQ(FIndex.CountFlagged(mfDeleted | mfRecent), 1);
  EXPECT_EQ(FIndex.CountFlagged(0), 2);
}

// The retrieval time is a fourteenth field of a line with mfRetrieved only:
// read and written back there, ignored and dropped anywhere else, and never
// written while the bit is clear.
TEST_F(TcrvmMailboxIndexTest, RetrievalTimeTravelsWithTheRetrievedBitOnly) {
  for (const char* name : {"a.eml", "b.eml", "c.eml"}) Message(name);
  IndexFile("VERSION=1.00\r\nLAST UID=3\r\nUID VALIDITY=7\r\n"
            "1,a.eml,4,,,,,,,0,40000,,1073741856,46000.25\r\n"
            "2,b.eml,4,,,,,,,0,40000,,32,46000.5\r\n"
            "3,c.eml,4,,,,,,,0,40000,,1073741856\r\n");
  ASSERT_TRUE(FIndex.Load());
  EXPECT_EQ(FIndex.Items(0).Retrieved, 46000.25);
  EXPECT_EQ(FIndex.Items(1).Retrieved, 0);
  EXPECT_EQ(FIndex.Items(2).Retrieved, 0);
  FIndex.Items(1).Flags |= mfDeleted;  // a change, so that the save writes
  ASSERT_TRUE(FIndex.Save());
  const std::vector<std::string> lines = IndexLines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[3], "1,a.eml,4,,,,,,,0,40000,,1073741856,46000.25");
  EXPECT_EQ(lines[4], "2,b.eml,4,,,,,,,0,40000,,40");
  EXPECT_EQ(lines[5], "3,c.eml,4,,,,,,,0,40000,,1073741856");
}

// QUIT's marking for EXPIRE: due retrieved entries only; an unknown time is
// taken as now and kept.
TEST_F(TcrvmMailboxIndexTest, MarkExpiredMessagesMarksDueRetrievalsOnly) {
  for (const char* name : {"a.eml", "b.eml", "c.eml", "d.eml"}) Message(name);
  ASSERT_TRUE(FIndex.Load());
  const TDateTime now = 46000;
  FIndex.Items(0).Flags |= mfRetrieved;
  FIndex.Items(0).Retrieved = now - 7;  // due at 7 days exactly
  FIndex.Items(1).Flags |= mfRetrieved;
  FIndex.Items(1).Retrieved = now - 6.9;
  FIndex.Items(2).Flags |= mfRetrieved;  // time unknown
  FIndex.Items(3).Retrieved = now - 30;  // no bit: never retrieved
  EXPECT_EQ(MarkExpiredMessages(FIndex, 7, now), 1);
  EXPECT_EQ(FIndex.CountFlagged(mfDeleted), 1);
  EXPECT_NE(FIndex.Items(0).Flags & mfDeleted, 0u);
  EXPECT_EQ(FIndex.Items(2).Retrieved, now);
  EXPECT_EQ(MarkExpiredMessages(FIndex, 0, now), 2);  // 0: every retrieved one
  EXPECT_EQ(FIndex.Items(3).Flags & mfDeleted, 0u);
  const TcrvmRemoval removal = RemoveMarkedMessages(FIndex);
  EXPECT_EQ(removal.Removed, 3);
  EXPECT_TRUE(removal.AllRemoved);
  EXPECT_EQ(FileNames(), (std::vector<std::string>{"d.eml"}));
  EXPECT_FALSE(FileExists(Path("a.eml")));
}

TEST_F(TcrvmMailboxIndexTest, LinesEndAtCrLfCrOrLf) {
  Message("a.eml");
  Message("b.eml");
  struct Case {
    const char* name;
    std::string eol;
  } cases[] = {{"CR LF", "\r\n"}, {"LF", "\n"}, {"CR", "\r"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& last : {c.eol, std::string()}) {
      const std::string& e = c.eol;
      IndexFile("VERSION=1.00" + e + "LAST UID=8" + e + "UID VALIDITY=9" + e + "7,a.eml,1,,,,,,,0,0,,32" + e +
                "8,b.eml,2,,,,,,,0,0,,40" + last);
      ASSERT_TRUE(FIndex.Load()) << FIndex.LastErrorString;
      EXPECT_EQ(Uids(), (std::vector<std::uint32_t>{7, 8}));
      EXPECT_EQ(FIndex.Items(1).Flags, 40u);
      EXPECT_EQ(FIndex.LastUID(), 8u);
      EXPECT_EQ(FIndex.UidValidity, 9u);
    }
  }
}

TEST_F(TcrvmMailboxIndexTest, WriterProducesTheDocumentedLine) {
  ASSERT_TRUE(FIndex.ScanFolder(FInbox));  // an empty folder: no entries
  test::WriteFile(Path("1094.eml"), std::string(2048, 'x'));
  ASSERT_TRUE(FIndex.AddMessageFile(Path("1094.eml")));
  TcrvmIndexFile& e = FIndex.Items(0);
  ASSERT_EQ(e.Size, 2048);
  e.UID = 7;
  e.From = "anna";
  e.To = "bert,carl";
  e.Subject = "Weekly report";
  e.Date = EncodeDateTime(2005, 3, 1, 12, 0, 0);
  e.DateAdded = EncodeDateTime(2005, 3, 1, 12, 34, 0);
  FIndex.SetLastUID(7);
  FIndex.UidValidity = 2517385047u;
  ASSERT_TRUE(FIndex.Save()) << FIndex.LastErrorString;
  EXPECT_EQ(test::ReadFile(IndexPath()),
            "VERSION=1.00\r\nLAST UID=7\r\nUID VALIDITY=2517385047\r\n"
            "7,1094.eml,2048,anna,\"bert,carl\",,,,\"Weekly report\",38412.5,38412.5236111111,,32\r\n");
}

TEST_F(TcrvmMailboxIndexTest, AwkwardValuesRoundTrip) {
  struct Values {
    std::string name;
    std::int32_t size;
    std::string text;
    TDateTime date;
    std::uint32_t flags, uid;
  } values[] = {
      {"a, b.eml", -5, "Re: \"quoted\", and, commas", 0, 4294967295u, 4294967295u},
      {"q\"uote.eml", 2147483647, " leading and trailing blanks ", 38412.5236111111, 2147483648u, 2147483648u},
      {"plain.eml", 0, "", 1E-7, 0, 1},
      {"tab\there.eml", -2147483647 - 1, "\"\"", 123456789012.5, 40, 3000000000u},
      {"8bit\xE9.eml", 1, "Caf\xE9 \x01\x1A\t,", -38412.25, 1u << 31, 17},
  };
  for (const auto& v : values) {
    test::WriteFile(Path(v.name), "Subject: x\r\n\r\n");
    ASSERT_TRUE(FIndex.AddMessageFile(Path(v.name))) << FIndex.LastErrorString;
    TcrvmIndexFile& e = FIndex.Items(FIndex.Count() - 1);
    e.Size = v.size;
    e.Subject = e.From = e.To = e.Cc = e.Bcc = e.ReplyTo = e.MessageId = v.text;
    e.Date = e.DateAdded = v.date;
    e.Flags = v.flags;
    e.UID = v.uid;
  }
  FIndex.SetLastUID(4294967295u);
  FIndex.UidValidity = 4000000000u;
  ASSERT_TRUE(FIndex.Save()) << FIndex.LastErrorString;
  EXPECT_EQ(IndexLines().size(), 3u + std::size(values));
  ASSERT_TRUE(FIndex.Load()) << FIndex.LastErrorString;
  EXPECT_EQ(FIndex.LastUID(), 4294967295u);
  EXPECT_EQ(FIndex.UidValidity, 4000000000u);
  ASSERT_EQ(FIndex.Count(), static_cast<int>(std::size(values)));
  for (int i = 0; i < FIndex.Count(); ++i) {
    const auto& v = values[i];
    const TcrvmIndexFile& e = FIndex.Items(i);
    SCOPED_TRACE(v.name);
    EXPECT_EQ(e.FileName, Path(v.name));
    EXPECT_EQ(e.Size, v.size);
    for (const std::string* s : {&e.Subject, &e.From, &e.To, &e.Cc, &e.Bcc, &e.ReplyTo, &e.MessageId}) {
      EXPECT_EQ(*s, v.text);
    }
    EXPECT_DOUBLE_EQ(e.Date, v.date);
    EXPECT_DOUBLE_EQ(e.DateAdded, v.date);
    EXPECT_EQ(e.Flags, v.flags);
    EXPECT_EQ(e.UID, v.uid);
  }
}

TEST_F(TcrvmMailboxIndexTest, DecodedLineBreaksNeverSplitAnIndexLine) {
  test::WriteFile(Path("a.eml"), "Subject: =?utf-8?q?one=0D=0Atwo=0Dthree=0A?=\r\n"
                                 "From: =?utf-8?b?QW5uYQ0K?= <anna@example.org>\r\n"
                                 "Reply-To: =?utf-8?q?x=0D=0A3,b.eml,1?=\r\n\r\n");
  Message("b.eml");
  ASSERT_TRUE(FIndex.Load());
  ASSERT_TRUE(FIndex.Save());
  EXPECT_EQ(IndexLines().size(), 5u);
  ASSERT_TRUE(FIndex.Load());
  ASSERT_EQ(FIndex.Count(), 2);
  EXPECT_EQ(FIndex.Items(0).Subject, "one  two three ");
  EXPECT_EQ(FIndex.Items(0).ReplyTo, "x  3,b.eml,1");
  EXPECT_EQ(Uids(), (std::vector<std::uint32_t>{1, 2}));
}

TEST_F(TcrvmMailboxIndexTest, ValuesSetByCallersNeverSplitAnIndexLine) {
  Message("a.eml");
  Message("b.eml");
  ASSERT_TRUE(FIndex.Load());
  FIndex.Items(0).Subject = "one\r\ntwo";
  FIndex.Items(0).To = std::string("x\0y", 3);
  FIndex.Items(1).MessageId = "id\r";
  ASSERT_TRUE(FIndex.Save());
  EXPECT_EQ(IndexLines().size(), 5u);
  ASSERT_TRUE(FIndex.Load());
  EXPECT_EQ(FIndex.Items(0).Subject, "one  two");
  EXPECT_EQ(FIndex.Items(0).To, "x y");
  EXPECT_EQ(FIndex.Items(1).MessageId, "id ");
  EXPECT_EQ(FIndex.Items(1).Flags, mfRecent);
}

TEST_F(TcrvmMailboxIndexTest, IndexFileThatIsNoRegularFileFailsLoad) {
  Message("a.eml");
  ASSERT_EQ(mkfifo(IndexPath().c_str(), 0644), 0);
  EXPECT_FALSE(FIndex.Load());  // returns at once: a FIFO is never waited on
  EXPECT_EQ(FIndex.Count(), 0);
  EXPECT_FALSE(FIndex.Save());
}

TEST_F(TcrvmMailboxIndexTest, FileWhoseNameHoldsALineBreakIsLeftOut) {
  Message("a.eml");
  Message("b\nc.eml");
  Message("d\re.eml");
  ASSERT_TRUE(FIndex.Load());
  EXPECT_EQ(FileNames(), (std::vector<std::string>{"a.eml"}));
  EXPECT_FALSE(FIndex.AddMessageFile(Path("b\nc.eml")));
  ASSERT_TRUE(FIndex.Save());
  ASSERT_TRUE(FIndex.Load());
  EXPECT_EQ(FileNames(), (std::vector<std::string>{"a.eml"}));
  EXPECT_EQ(Uids(), (std::vector<std::uint32_t>{1}));
}

TEST_F(TcrvmMailboxIndexTest, EntriesMatchFilesExactly) {
  Message("a.eml");
  Message("b.eml");
  test::WriteFile(FRoot / "anna/outside.eml", MessageText("outside"));
  IndexFile("VERSION=1.00\r\nLAST UID=4\r\nUID VALIDITY=1\r\n"
            "1,A.eml,1,,,,,,,0,0,,32\r\n"            // another case: another file
            "2,b.eml,1,,,,,,,0,0,,32\r\n"
            "3,b.eml,1,,,,,,,0,0,,40\r\n"            // a second line for the same file
            "4,../outside.eml,1,,,,,,,0,0,,32\r\n"   // not a file of this folder
            "5,,1,,,,,,,0,0,,32\r\n"                 // no name
            "6\r\n"                                  // no name field
            "7,index.db,1,,,,,,,0,0,,32\r\n");       // not a message file
  ASSERT_TRUE(FIndex.Load());
  EXPECT_EQ(FileNames(), (std::vector<std::string>{"b.eml", "b.eml", "a.eml"}));
  EXPECT_EQ(Uids(), (std::vector<std::uint32_t>{2, 3, 8}));
}

TEST_F(TcrvmMailboxIndexTest, MissingFolderLoadsNothingAndSavesNothing) {
  ASSERT_TRUE(FIndex.Load());  // the fixture's empty Inbox: Loaded
  FIndex.SetIndexFileName(FRoot / "nobody-here/Inbox/index.db");
  EXPECT_FALSE(FIndex.Load());
  EXPECT_EQ(FIndex.Count(), 0);
  EXPECT_TRUE(FIndex.Loaded());  // kept as it was
  EXPECT_FALSE(FIndex.Save());
  EXPECT_FALSE(fs::exists(FRoot / "nobody-here"));
}

TEST_F(TcrvmMailboxIndexTest, SaveWithoutFileNameFailsAndKeepsEntries) {
  Message("a.eml");
  ASSERT_TRUE(FIndex.Load());
  FIndex.SetIndexFileName("");
  EXPECT_FALSE(FIndex.Save());
  EXPECT_EQ(FIndex.Count(), 1);
  EXPECT_TRUE(FIndex.Loaded());
}

TEST_F(TcrvmMailboxIndexTest, SaveThenSaveWritesHeaderLinesAndKeepsTheLinesOfFilesStillThere) {
  Message("a.eml");
  Message("b.eml");
  ASSERT_TRUE(FIndex.Load());
  ASSERT_TRUE(FIndex.Save());
  const std::vector<std::string> saved = IndexLines();
  ASSERT_EQ(saved.size(), 5u);
  // An emptied index lists no file: the files the index file numbers and that
  // are still there keep their lines; a file that went loses its line.
  ASSERT_EQ(::unlink(Path("a.eml").c_str()), 0);
  ASSERT_TRUE(FIndex.Save());
  EXPECT_EQ(IndexLines(), (std::vector<std::string>{saved[0], saved[1], saved[2], saved[4]}));
  ASSERT_EQ(::unlink(Path("b.eml").c_str()), 0);
  ASSERT_TRUE(FIndex.Save());
  EXPECT_EQ(IndexLines(), (std::vector<std::string>{saved[0], saved[1], saved[2]}));
}

TEST_F(TcrvmMailboxIndexTest, SaveReplacesTheFileInsteadOfOverwritingIt) {
  Message("a.eml");
  ASSERT_TRUE(FIndex.Load());
  ASSERT_TRUE(FIndex.Save());
  const std::string old = test::ReadFile(IndexPath());
  ASSERT_EQ(chmod(IndexPath().c_str(), 0640), 0);
  // A reader that opened the old file keeps reading the old content whole.
  ASSERT_EQ(link(IndexPath().c_str(), (FRoot / "reader-view").c_str()), 0);
  Message("b.eml");
  ASSERT_TRUE(FIndex.Load());
  ASSERT_TRUE(FIndex.Save());
  EXPECT_EQ(test::ReadFile(FRoot / "reader-view"), old);
  EXPECT_EQ(IndexLines().size(), 5u);
  struct stat st {};
  ASSERT_EQ(stat(IndexPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // The lock file beside the index stays; it holds nothing.
  EXPECT_EQ(NamesIn(FInbox), (std::set<std::string>{"a.eml", "b.eml", "index.db", "index.db.lock"}));
}

// A new index file is for the mailbox's owner alone; a rewrite keeps the mode
// and owner the file has.
TEST_F(TcrvmMailboxIndexTest, NewIndexIsTheOwnersAloneAndARewriteKeepsModeAndOwner) {
  Message("a.eml");
  auto status = [this] {
    struct stat st {};
    EXPECT_EQ(::stat(IndexPath().c_str(), &st), 0);
    return st;
  };
  ASSERT_TRUE(FIndex.Load());  // the first indexing writes the file
  EXPECT_EQ(status().st_mode & 07777, 0600u);
  FIndex.Items(0).Flags |= mfDeleted;
  ASSERT_TRUE(FIndex.Save());
  EXPECT_EQ(status().st_mode & 07777, 0600u);
  constexpr uid_t kNobody = 65534;
  ASSERT_EQ(::chmod(IndexPath().c_str(), 0640), 0);
  ASSERT_EQ(::chown(IndexPath().c_str(), kNobody, kNobody), 0);
  ASSERT_TRUE(FIndex.Load());
  FIndex.Items(0).Flags &= ~mfDeleted;
  const ino_t before = status().st_ino;
  ASSERT_TRUE(FIndex.Save());
  const struct stat after = status();
  EXPECT_NE(after.st_ino, before);  // replaced, not rewritten in place
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(after.st_uid, kNobody);
  EXPECT_EQ(after.st_gid, kNobody);
}

TEST_F(TcrvmMailboxIndexTest, SaveOfAnUnchangedIndexLeavesTheFileAlone) {
  Message("a.eml");
  Message("b.eml");
  ASSERT_TRUE(FIndex.Load());
  ASSERT_TRUE(FIndex.Save());
  auto inode = [this] {
    struct stat st {};
    EXPECT_EQ(stat(IndexPath().c_str(), &st), 0);
    return st.st_ino;
  };
  const ino_t first = inode();
  const std::string saved = test::ReadFile(IndexPath());
  // A session that changed nothing: same bytes, the file is not replaced.
  ASSERT_TRUE(FIndex.Load());
  ASSERT_TRUE(FIndex.Save());
  EXPECT_EQ(inode(), first);
  EXPECT_EQ(test::ReadFile(IndexPath()), saved);
  EXPECT_FALSE(FIndex.Loaded());
  EXPECT_EQ(FIndex.Count(), 0);
  // One changed flag: the file is replaced with the new bytes.
  ASSERT_TRUE(FIndex.Load());
  FIndex.Items(1).Flags |= mfDeleted;
  ASSERT_TRUE(FIndex.Save());
  EXPECT_NE(inode(), first);
  ASSERT_TRUE(FIndex.Load());
  EXPECT_EQ(FIndex.Items(1).Flags, mfRecent | mfDeleted);
}

// Values the index file does not hold readably are taken from the clock at a
// load; the save writes them, so every later load reads the same values
// instead of a new clock reading each time.
TEST_F(TcrvmMailboxIndexTest, ValuesTakenFromTheClockAreWrittenByTheNextSave) {
  Message("a.eml");
  struct Case {
    const char* name;
    std::string validity, entry;
    std::string written;  // the entry's line after the save; empty: not looked at
  } cases[] = {
      {"unreadable date", "UID VALIDITY=7", "1,a.eml,10,,,,,,,x,0,,32\r\n", ""},
      {"unreadable date added", "UID VALIDITY=7", "1,a.eml,10,,,,,,,0,x,,32\r\n", ""},
      {"unreadable UID VALIDITY", "UID VALIDITY=x", "1,a.eml,10,,,,,,,0,0,,32\r\n", ""},
      // The UID is the line number, written back with every field.
      {"UID that is no number", "UID VALIDITY=7", "x,a.eml,12\r\n", "3,a.eml,12,,,,,,,0,0,,0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IndexFile("VERSION=1.00\r\nLAST UID=1\r\n" + c.validity + "\r\n" + c.entry);
    ASSERT_TRUE(FIndex.Load()) << FIndex.LastErrorString;
    const std::uint32_t validity = FIndex.UidValidity;
    // Read through a const index: the writable accessor counts as a change.
    const TcrvmMailboxIndex& index = FIndex;
    const TDateTime date = index.Items(0).Date, added = index.Items(0).DateAdded;
    ASSERT_TRUE(FIndex.Save()) << FIndex.LastErrorString;
    const std::vector<std::string> lines = IndexLines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2], "UID VALIDITY=" + std::to_string(validity));
    EXPECT_EQ(lines[3].find(",x,"), std::string::npos) << lines[3];
    if (!c.written.empty()) {
      EXPECT_EQ(lines[3], c.written);
    }
    ASSERT_TRUE(FIndex.Load());
    EXPECT_EQ(FIndex.UidValidity, validity);
    EXPECT_NEAR(index.Items(0).Date, date, 1e-9);
    EXPECT_NEAR(index.Items(0).DateAdded, added, 1e-9);
    ASSERT_TRUE(FIndex.Save());
  }
}

// Two sessions of one mailbox, each with its own index object.
TEST_F(TcrvmMailboxIndexTest, FirstLoadWritesItsNumberingForEveryLaterLoad) {
  Message("1.eml");
  Message("2.eml");
  Message("3.eml");
  ASSERT_TRUE(FIndex.Load()) << FIndex.LastErrorString;
  const std::vector<std::string> written = IndexLines();
  ASSERT_EQ(written.size(), 6u);
  EXPECT_EQ(written[1], "LAST UID=3");
  // A message goes before the first session quits: the next login still
  // finds 2.eml under UID 2.
  ASSERT_EQ(::unlink(Path("1.eml").c_str()), 0);
  TcrvmMailboxIndex other;
  other.SetIndexFileName(IndexPath());
  ASSERT_TRUE(other.Load()) << other.LastErrorString;
  ASSERT_EQ(other.Count(), 2);
  EXPECT_EQ(other.Items(0).UID, 2u);
  EXPECT_EQ(other.UidValidity, FIndex.UidValidity);
  // The first changed nothing and does not write; the other drops the line
  // of the file that went, and keeps every UID.
  ASSERT_TRUE(FIndex.Save());
  EXPECT_EQ(IndexLines(), written);
  ASSERT_TRUE(other.Save());
  EXPECT_EQ(IndexLines(), (std::vector<std::string>{written[0], written[1], written[2], written[4], written[5]}));
}

TEST_F(TcrvmMailboxIndexTest, SaveKeepsLastUidAndTheUidsOfTheFileOnDisk) {
  struct Case {
    const char* name;
    bool olderChangesAFlag;
  };
  const Case cases[] = {{"older session changed nothing", false}, {"older session changed a flag", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(std::system(("rm -f '" + FInbox + "'*").c_str()), 0);
    Message("a.eml");
    Message("b.eml");
    TcrvmMailboxIndex older, newer, later;
    for (TcrvmMailboxIndex* index : {&older, &newer, &later}) index->SetIndexFileName(IndexPath());
    ASSERT_TRUE(older.Load());  // a 1, b 2
    Message("x.eml");
    ASSERT_TRUE(newer.Load());  // x 3
    ASSERT_EQ(newer.Items(2).UID, 3u);
    ASSERT_EQ(::unlink(Path("x.eml").c_str()), 0);
    newer.Delete(2);
    ASSERT_TRUE(newer.Save());
    Message("y.eml");
    ASSERT_TRUE(later.Load());  // y 4, not on disk yet
    if (c.olderChangesAFlag) older.Items(0).Flags |= mfDeleted;
    ASSERT_TRUE(older.Save());
    std::vector<std::string> lines = IndexLines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[1], "LAST UID=3");
    // The older session's flags win for the entries it has.
    ASSERT_TRUE(FIndex.Load());
    EXPECT_EQ(FIndex.Items(0).Flags & mfDeleted, c.olderChangesAFlag ? mfDeleted : 0u);
    EXPECT_EQ(FileNames(), (std::vector<std::string>{"a.eml", "b.eml", "y.eml"}));
    EXPECT_EQ(Uids(), (std::vector<std::uint32_t>{1, 2, 4}));
    FIndex.Clear();
    // The session that indexed y first writes the UID every other Load gave it.
    ASSERT_TRUE(later.Save());
    ASSERT_TRUE(FIndex.Load());
    EXPECT_EQ(Uids(), (std::vector<std::uint32_t>{1, 2, 4}));
    FIndex.Clear();
  }
}

TEST_F(TcrvmMailboxIndexTest, SaveKeepsTheNumberingOnDiskAndTheEntriesItDoesNotList) {
  Message("a.eml");
  Message("b.eml");
  ASSERT_TRUE(FIndex.Load());
  // Meanwhile another writer numbered the folder its own way, and indexed a
  // new message this session does not know.
  Message("n.eml");
  IndexFile("VERSION=1.00\r\nLAST UID=20\r\nUID VALIDITY=999\r\n"
            "17,b.eml,5,,,,,,,0,0,,32\r\n18,a.eml,5,,,,,,,0,0,,32\r\n19,n.eml,5,,,,,,old subject,0,0,,40\r\n");
  FIndex.Items(0).Flags |= mfDeleted;  // a.eml
  ASSERT_TRUE(FIndex.Save()) << FIndex.LastErrorString;
  const std::vector<std::string> lines = IndexLines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[1], "LAST UID=20");
  EXPECT_EQ(lines[2], "UID VALIDITY=999");
  EXPECT_EQ(lines[3].substr(0, 9), "18,a.eml,");
  EXPECT_EQ(lines[3].substr(lines[3].size() - 3), ",40");  // this session's flags
  EXPECT_EQ(lines[4].substr(0, 9), "17,b.eml,");
  EXPECT_EQ(lines[5], "19,n.eml,5,,,,,,old subject,0,0,,40");  // as the other writer wrote it
}

TEST_F(TcrvmMailboxIndexTest, FailedSaveLeavesFileEntriesAndLoadedAsTheyWere) {
  Message("a.eml");
  ASSERT_TRUE(FIndex.Load());
  ASSERT_TRUE(FIndex.Save());
  const std::string old = test::ReadFile(IndexPath());
  Message("b.eml");

  // The rename fails: a folder stands where the new name would go.
  ASSERT_TRUE(FIndex.Load());
  FIndex.SetIndexFileName(Path("taken"));
  test::MakeDirs(Path("taken/inside"));
  EXPECT_FALSE(FIndex.Save());
  EXPECT_NE(FIndex.LastErrorString.find("taken"), std::string::npos) << FIndex.LastErrorString;
  EXPECT_EQ(FIndex.Count(), 2);
  EXPECT_TRUE(FIndex.Loaded());
  EXPECT_EQ(NamesIn(FInbox), (std::set<std::string>{"a.eml", "b.eml", "index.db", "index.db.lock", "taken", "taken.lock"}));

  // The folder cannot take a new file.
  FIndex.SetIndexFileName(IndexPath());
  if (std::system(("chattr +i '" + FInbox + "' 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "chattr +i is not available here";
  }
  const bool saved = FIndex.Save();
  const int undone = std::system(("chattr -i '" + FInbox + "'").c_str());
  ASSERT_EQ(undone, 0);
  EXPECT_FALSE(saved);
  EXPECT_EQ(FIndex.Count(), 2);
  EXPECT_TRUE(FIndex.Loaded());
  EXPECT_EQ(test::ReadFile(IndexPath()), old);
  EXPECT_EQ(NamesIn(FInbox), (std::set<std::string>{"a.eml", "b.eml", "index.db", "index.db.lock", "taken", "taken.lock"}));
  ASSERT_TRUE(FIndex.Save()) << FIndex.LastErrorString;
  EXPECT_EQ(IndexLines().size(), 5u);
}

// A message is a regular file in the folder itself: a link named *.eml is
// none, wherever it points, and is neither listed nor read.
TEST_F(TcrvmMailboxIndexTest, LinkNamedLikeAMessageIsNotIndexed) {
  Message("a.eml");
  test::WriteFile(FRoot / "outside", MessageText("secret"));
  ASSERT_EQ(::symlink((FRoot / "outside").c_str(), Path("b.eml").c_str()), 0);
  ASSERT_EQ(::symlink(Path("a.eml").c_str(), Path("c.eml").c_str()), 0);
  ASSERT_EQ(::symlink(Path("none").c_str(), Path("d.eml").c_str()), 0);
  ASSERT_TRUE(FIndex.Load()) << FIndex.LastErrorString;
  EXPECT_EQ(FileNames(), std::vector<std::string>{"a.eml"});
  // Nor when the index file names one.
  FIndex.Clear();
  IndexFile("VERSION=1.00\r\nLAST UID=2\r\nUID VALIDITY=7\r\n1,a.eml,5,,,,,,,0,0,,32\r\n2,b.eml,5,,,,,,,0,0,,32\r\n");
  ASSERT_TRUE(FIndex.Load()) << FIndex.LastErrorString;
  EXPECT_EQ(FileNames(), std::vector<std::string>{"a.eml"});
  EXPECT_FALSE(FIndex.AddMessageFile(Path("b.eml")));
  EXPECT_EQ(FIndex.Count(), 1);
}

// An index.db that is a link is neither read nor written through: Load fails
// as for an unreadable index, and Save then refuses, so the file the link
// points to (here the user database) stays as it was.
TEST_F(TcrvmMailboxIndexTest, IndexThatIsALinkFailsLoadAndIsNeverWritten) {
  Message("a.eml");
  const std::string accounts = FRoot / "corvaneMail.db";
  test::WriteFile(accounts, "[anna]\r\nPASSWORD=secret\r\n");
  struct Case {
    const char* name;
    std::string target;
  };
  const Case cases[] = {
      {"link to another file", "../../corvaneMail.db"},
      {"link to an index", "../../other-index.db"},
      {"dangling link", "../../none.db"},
  };
  test::WriteFile(FRoot / "other-index.db", "VERSION=1.00\r\nLAST UID=0\r\nUID VALIDITY=7\r\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)::unlink(IndexPath().c_str());
    ASSERT_EQ(::symlink(c.target.c_str(), IndexPath().c_str()), 0);
    EXPECT_FALSE(FIndex.Load());
    EXPECT_NE(FIndex.LastErrorString.find(IndexPath()), std::string::npos) << FIndex.LastErrorString;
    EXPECT_FALSE(FIndex.Save());
    ASSERT_TRUE(FIndex.AddMessageFile(Path("a.eml")));  // even with entries of its own
    EXPECT_FALSE(FIndex.Save());
    FIndex.Clear();
    EXPECT_TRUE(IsSymbolicLinkForTest(IndexPath()));
  }
  EXPECT_EQ(test::ReadFile(accounts), "[anna]\r\nPASSWORD=secret\r\n");
  EXPECT_EQ(test::ReadFile(FRoot / "other-index.db"), "VERSION=1.00\r\nLAST UID=0\r\nUID VALIDITY=7\r\n");
  EXPECT_FALSE(fs::exists(FRoot / "none.db"));
}

// Opens the mailbox's folders to the user nobody.
void OpenToAll(const std::string& Root, const std::string& Inbox) {
  for (const std::string& p : {Root, Root + "anna/", Inbox}) ASSERT_EQ(chmod(p.c_str(), 0777), 0) << p;
}

TEST_F(TcrvmMailboxIndexTest, UnreadableMessageIsLeftOutAndRetriedAtTheNextLoad) {
  Message("a.eml");
  Message("b.eml", "locked");
  Message("c.eml");
  OpenToAll(FRoot.Path(), FInbox);
  ASSERT_EQ(chmod(Path("b.eml").c_str(), 0600), 0);  // root's own: closed to nobody
  const int child = test::RunAsNobodyCode([this] {
    TcrvmMailboxIndex index;
    index.SetIndexFileName(IndexPath());
    if (!index.Load()) return 1;
    if (index.Count() != 2 || index.Items(0).UID != 1 || index.Items(1).UID != 2) return 2;
    if (index.Items(1).FileName != Path("c.eml")) return 3;
    if (index.AddMessageFile(Path("b.eml")) || index.Count() != 2) return 4;
    if (index.LastErrorString.find("b.eml") == std::string::npos) return 5;
    return index.Save() ? 0 : 6;
  });
  ASSERT_EQ(child, 0);
  ASSERT_TRUE(FIndex.Load()) << FIndex.LastErrorString;
  EXPECT_EQ(FileNames(), (std::vector<std::string>{"a.eml", "c.eml", "b.eml"}));
  EXPECT_EQ(Uids(), (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(FIndex.Items(2).Subject, "locked");
}

TEST_F(TcrvmMailboxIndexTest, UnreadableIndexOrFolderFailsLoadAndBlocksSave) {
  Message("a.eml");
  Message("b.eml");
  ASSERT_TRUE(FIndex.Load());
  FIndex.Items(0).Flags |= mfDeleted;
  ASSERT_TRUE(FIndex.Save());
  OpenToAll(FRoot.Path(), FInbox);
  const std::string saved = test::ReadFile(IndexPath());
  struct Case {
    const char* name;
    mode_t indexMode, folderMode;
  } cases[] = {
      {"index file closed", 0600, 0777},
      {"folder cannot be listed", 0666, 0333},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(chmod(IndexPath().c_str(), c.indexMode), 0);
    ASSERT_EQ(chmod(FInbox.c_str(), c.folderMode), 0);
    const int child = test::RunAsNobodyCode([this] {
      TcrvmMailboxIndex index;
      index.SetIndexFileName(IndexPath());
      if (index.Load()) return 1;
      if (index.Loaded() || index.Count() != 0) return 2;
      if (index.LastErrorString.empty()) return 3;
      // What a session does at QUIT: the unread mailbox is not written back empty.
      if (index.Save()) return 4;
      return 0;
    });
    ASSERT_EQ(chmod(FInbox.c_str(), 0777), 0);
    EXPECT_EQ(child, 0);
    EXPECT_EQ(test::ReadFile(IndexPath()), saved);
  }
  // A Load that works lifts the block.
  ASSERT_TRUE(FIndex.Load());
  EXPECT_EQ(FIndex.Items(0).Flags, mfRecent | mfDeleted);
  EXPECT_TRUE(FIndex.Save());
}

TEST_F(TcrvmMailboxIndexTest, LargeMessageIsIndexedFromItsHeaderAlone) {
  const std::string header = "From: a@x\r\nSubject: large\r\n\r\n";
  test::WriteFile(Path("large.eml"), header + std::string(20 * 1024 * 1024, 'b'));
  auto rchar = [] {
    std::ifstream in("/proc/self/io");
    std::string key;
    long long value = -1;
    while (in >> key >> value && key != "rchar:") {
    }
    return value;
  };
  const long long before = rchar();
  ASSERT_TRUE(FIndex.Load());
  const long long read = rchar() - before;
  ASSERT_EQ(FIndex.Count(), 1);
  EXPECT_EQ(FIndex.Items(0).Subject, "large");
  EXPECT_EQ(FIndex.Items(0).Size, static_cast<std::int32_t>(header.size() + 20 * 1024 * 1024));
  EXPECT_LT(read, 256 * 1024);
}

TEST_F(TcrvmMailboxIndexTest, ObserversHearOfEveryAddedMessage) {
  Message("a.eml");
  Message("b.eml");
  ASSERT_TRUE(FIndex.Load());
  FIndex.Items(0).Flags = 0;
  TcrvmNotification first, second;
  FIndex.Observers = {&first, &second};
  Message("c.eml");
  ASSERT_TRUE(FIndex.AddMessageFile(Path("c.eml")));
  for (const TcrvmNotification* n : {&first, &second}) {
    EXPECT_EQ(n->ExistsLine, "* 3 EXISTS");
    EXPECT_EQ(n->RecentLine, "* 2 RECENT");
  }
  first.ExistsLine.clear();
  EXPECT_FALSE(FIndex.AddMessageFile(Path("missing.eml")));
  EXPECT_EQ(first.ExistsLine, "");
}

TEST_F(TcrvmMailboxIndexTest, ClearAndDeleteLeaveTheOtherFields) {
  Message("a.eml");
  Message("b.eml");
  Message("c.eml");
  ASSERT_TRUE(FIndex.Load());
  const std::uint32_t validity = FIndex.UidValidity;
  FIndex.Delete(1);
  EXPECT_EQ(Uids(), (std::vector<std::uint32_t>{1, 3}));
  EXPECT_THROW(FIndex.Delete(2), std::out_of_range);
  EXPECT_THROW((void)FIndex.Items(2), std::out_of_range);
  FIndex.Clear();
  EXPECT_EQ(FIndex.Count(), 0);
  EXPECT_EQ(FIndex.LastUID(), 3u);
  EXPECT_EQ(FIndex.UidValidity, validity);
  EXPECT_TRUE(FIndex.Loaded());
  EXPECT_EQ(FIndex.IndexFileName(), IndexPath());
}

// Loads of unchanged, settled files share one reading of them. Each index
// still owns what it changes, and any change of the folder or the index file
// is seen at the next Load.
TEST_F(TcrvmMailboxIndexTest, LoadsOfUnchangedFilesShareEntriesButNotChanges) {
  Message("1.eml", "one");
  Message("2.eml", "two");
  Message("3.eml", "three");
  ASSERT_TRUE(FIndex.Load());
  FIndex.Items(0).Flags |= mfDeleted;  // saved with the deleted mark
  ASSERT_TRUE(FIndex.Save());
  // File times are coarse: only files a few seconds old can vouch for
  // themselves. The loads here take a clock a few seconds ahead.
  auto load = [this](TcrvmMailboxIndex& Index) {
    Index.SetIndexFileName(IndexPath());
    Index.WallClock = ClockAhead;
    ASSERT_TRUE(Index.Load()) << Index.LastErrorString;
  };
  TcrvmMailboxIndex first, second, third;
  load(first);   // reads the files
  load(second);  // takes what the first read
  ASSERT_EQ(second.Count(), 3);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::as_const(second).Items(i).UID, std::as_const(first).Items(i).UID);
    EXPECT_EQ(std::as_const(second).Items(i).FileName, std::as_const(first).Items(i).FileName);
    EXPECT_EQ(std::as_const(second).Items(i).Subject, std::as_const(first).Items(i).Subject);
    EXPECT_EQ(std::as_const(second).Items(i).Flags, std::as_const(first).Items(i).Flags);
  }
  EXPECT_EQ(std::as_const(second).Items(0).Flags, mfRecent | mfDeleted);
  EXPECT_EQ(second.LastUID(), 3u);
  EXPECT_EQ(&std::as_const(first).Items(2), &std::as_const(second).Items(2)) << "not shared";
  // Sessions on several threads load the same mailbox and change their own
  // copies while the others read theirs.
  std::vector<std::thread> sessions;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    sessions.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        TcrvmMailboxIndex index;
        index.SetIndexFileName(IndexPath());
        index.WallClock = ClockAhead;
        if (!index.Load() || index.Count() != 3) ++wrong;
        if (std::as_const(index).Items(0).Flags != (mfRecent | mfDeleted)) ++wrong;
        index.Items(t % 3).Flags ^= mfDeleted;
        index.Items(1).Subject = "thread " + std::to_string(t);
        if (std::as_const(index).Items(2).Subject != "three") ++wrong;
      }
    });
  }
  for (auto& session : sessions) session.join();
  EXPECT_EQ(wrong.load(), 0);
  // A change in one index stays there.
  first.Items(0).Flags &= ~mfDeleted;
  first.Items(1).Subject = "changed";
  first.Delete(2);
  load(third);
  ASSERT_EQ(third.Count(), 3);
  EXPECT_EQ(third.Items(0).Flags, mfRecent | mfDeleted);
  EXPECT_EQ(third.Items(1).Subject, "two");
  EXPECT_EQ(std::as_const(second).Items(1).Subject, "two");
  // Saving an unchanged index leaves the file alone; the next Load still shares.
  ASSERT_TRUE(second.Save());
  load(second);
  EXPECT_EQ(second.Count(), 3);
  // A new message changes the folder: it is found.
  Message("4.eml", "four");
  load(second);
  ASSERT_EQ(second.Count(), 4);
  EXPECT_EQ(second.Items(3).UID, 4u);
  // A replaced index file is read again.
  third.Items(1).Flags |= 0x100;  // a change, so that the save writes
  ASSERT_TRUE(third.Save());      // three entries: 4.eml is found again
  load(third);
  ASSERT_EQ(third.Count(), 4);
  EXPECT_EQ(third.Items(3).FileName, Path("4.eml"));
  // A message file removed behind the index's back is gone at the next Load.
  ASSERT_EQ(::unlink(Path("2.eml").c_str()), 0);
  load(third);
  ASSERT_EQ(third.Count(), 3);
  EXPECT_EQ(third.Items(1).FileName, Path("3.eml"));
}

// A mailbox on a network file system: stamps that look settled may come from
// the attribute cache, so no Load takes a reading from memory.
TEST_F(TcrvmMailboxIndexTest, WithoutTrustedStampsEveryLoadReadsTheFiles) {
  Message("1.eml", "one");
  Message("2.eml", "two");
  ASSERT_TRUE(FIndex.Load());
  struct Case {
    const char* name;
    bool trust;
    bool shared;
  };
  for (const Case c : {Case{"local store", true, true}, Case{"SHARED STORE", false, false}}) {
    SCOPED_TRACE(c.name);
    TcrvmMailboxIndex first, second;
    for (TcrvmMailboxIndex* index : {&first, &second}) {
      index->SetIndexFileName(IndexPath());
      index->WallClock = ClockAhead;
      index->TrustStamps = c.trust;
      ASSERT_TRUE(index->Load()) << index->LastErrorString;
      ASSERT_EQ(index->Count(), 2);
    }
    EXPECT_EQ(&std::as_const(first).Items(1) == &std::as_const(second).Items(1), c.shared);
    EXPECT_EQ(std::as_const(second).Items(1).FileName, Path("2.eml"));
  }
}

// A file or folder whose times say it was last written Minutes ago.
void Age(const std::string& Path, int Minutes) {
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = WallClockNow() - Minutes * 60;
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, Path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << Path;
}

// What killed writers leave behind (a delivery's ".NAME.eml.tmp", a save's
// "index.db." and six letters or digits) goes at the folder's next Load once
// it is an hour old. Younger ones may still be written to; what only looks
// like one stays.
TEST_F(TcrvmMailboxIndexTest, LoadRemovesTemporaryFilesLeftForAnHour) {
  Message("a.eml");
  const std::string outside = FRoot / "outside";
  test::WriteFile(outside, "kept");
  struct Case {
    const char* name;
    std::string entry;
    int minutes;
    bool gone;
  } cases[] = {
      {"a delivery's, an hour old", ".1700000000000000.host.1_1.eml.tmp", 61, true},
      {"a save's, two hours old", "index.db.Ab3xYz", 120, true},
      {"a delivery's, still young", ".1700000000000001.host.1_2.eml.tmp", 59, false},
      {"the index's lock", "index.db.lock", 120, false},
      {"no save's name", "index.db.a-c_ef", 120, false},
      {"a hidden file of another kind", ".notes.txt", 120, false},
      {"a folder named like one", ".folder.eml.tmp", 120, false},
      {"a link named like one", ".link.eml.tmp", 120, false},
  };
  for (const Case& c : cases) {
    const std::string path = Path(c.entry);
    if (c.entry == ".folder.eml.tmp") {
      test::MakeDirs(path);
    } else if (c.entry == ".link.eml.tmp") {
      ASSERT_EQ(::symlink(outside.c_str(), path.c_str()), 0);
    } else {
      test::WriteFile(path, "part of something");
    }
    Age(path, c.minutes);
  }
  for (const bool trusted : {true, false}) {
    SCOPED_TRACE(trusted ? "local store" : "SHARED STORE");
    FIndex.TrustStamps = trusted;
    ASSERT_TRUE(FIndex.Load()) << FIndex.LastErrorString;
    EXPECT_EQ(FileNames(), (std::vector<std::string>{"a.eml"}));
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      struct stat st {};
      EXPECT_EQ(::lstat(Path(c.entry).c_str(), &st) != 0, c.gone);
    }
  }
  EXPECT_EQ(test::ReadFile(outside), "kept");
}

// Where a Load takes settled files' entries from memory, it lists nothing;
// a leftover that was young then still goes at the first Load after it has
// turned an hour old.
TEST_F(TcrvmMailboxIndexTest, LeftoverThatComesOfAgeGoesThoughTheEntriesComeFromMemory) {
  static std::atomic<std::int64_t> offset{3};
  const auto clock = [] { return WallClockNow() + offset.load(); };
  Message("a.eml");
  const std::string leftover = Path(".1700000000000000.host.1_1.eml.tmp");
  test::WriteFile(leftover, "part of a message");
  Age(leftover, 50);
  auto load = [&](TcrvmMailboxIndex& Index) {
    Index.SetIndexFileName(IndexPath());
    Index.WallClock = clock;
    ASSERT_TRUE(Index.Load()) << Index.LastErrorString;
    ASSERT_EQ(Index.Count(), 1);
  };
  TcrvmMailboxIndex first, second, third;
  load(first);   // writes the numbering
  load(second);  // reads it, and leaves it for later Loads
  load(third);   // takes it from memory
  EXPECT_EQ(&std::as_const(second).Items(0), &std::as_const(third).Items(0)) << "not taken from memory";
  EXPECT_TRUE(fs::exists(leftover));
  offset = 11 * 60;  // the leftover is an hour old now
  TcrvmMailboxIndex fourth;
  load(fourth);
  EXPECT_FALSE(fs::exists(leftover));
}

}  // namespace
}  // namespace corv
