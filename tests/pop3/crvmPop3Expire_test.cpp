// EXPIRE: retrieved messages leave the mailbox a number of days after their
// first retrieval, at a QUIT, as DELE'd ones do. Retrieval times in the past
// are planted in index.db, the way a session days ago would have saved them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/crvmDateTime.h"
#include "common/crvmUtils.h"
#include "platform/crvmDirectory.h"
#include "pop3/Pop3Fixture.h"
#include "store/crvmMailboxIndex.h"

namespace corv::test {
namespace {

class Pop3ExpireTest : public Pop3Fixture {
 protected:
  // anna's three messages, indexed as UIDs 1 to 3 with the flags and
  // retrieval fields given (an empty Retrieved: thirteen fields).
  void PlantIndex(const std::vector<std::pair<std::uint32_t, std::string>>& FlagsAndRetrieved) {
    AddThreeMessages();
    std::string text = "VERSION=1.00\r\nLAST UID=3\r\nUID VALIDITY=7\r\n";
    for (int n = 1; n <= 3; ++n) {
      const auto& [flags, retrieved] = FlagsAndRetrieved[static_cast<std::size_t>(n - 1)];
      text += std::to_string(n) + "," + std::to_string(n) + ".eml," + std::to_string(Size(n)) +
              ",,,,,,,0,40000," + ",";
      text += std::to_string(flags);
      if (!retrieved.empty()) text += "," + retrieved;
      text += "\r\n";
    }
    WriteFile(Inbox("anna") + "index.db", text);
  }
  // The message lines of anna's index.db, without their CR LF.
  std::vector<std::string> IndexLines() {
    std::vector<std::string> lines = WireLines(ReadFile(Inbox("anna") + "index.db"));
    lines.erase(lines.begin(), lines.begin() + 3);
    return lines;
  }
  static std::string DaysAgo(double Days) { return FloatToStr(Now() - Days); }
  static std::string Line(int N, std::uint32_t Flags) {
    return std::to_string(N) + "," + std::to_string(N) + ".eml," + std::to_string(Size(N)) + ",,,,,,,0,40000,," +
           std::to_string(Flags);
  }
};

constexpr std::uint32_t kRetrieved = mfRecent | mfRetrieved;

// Only retrieved messages whose time has come leave, at a QUIT of any
// session; the others keep their UIDs, flags and retrieval times.
TEST_F(Pop3ExpireTest, QuitRemovesOnlyRetrievedMessagesThatAreDue) {
  const std::string recent = DaysAgo(6.5);
  PlantIndex({{kRetrieved, DaysAgo(7.01)}, {kRetrieved, recent}, {mfRecent, ""}});
  FServer->SetExpireDays(7);
  ASSERT_NE(Start(), 0);
  auto client = Login();  // this session retrieves nothing
  EXPECT_EQ(Ask(*client, "STAT"), "+OK 3 " + std::to_string(Size(1) + Size(2) + Size(3)));
  EXPECT_EQ(Ask(*client, "QUIT"), "+OK");
  EXPECT_FALSE(FileExists(Inbox("anna") + "1.eml"));
  EXPECT_TRUE(FileExists(Inbox("anna") + "2.eml"));
  EXPECT_TRUE(FileExists(Inbox("anna") + "3.eml"));
  EXPECT_EQ(IndexLines(), (std::vector<std::string>{Line(2, kRetrieved) + "," + recent, Line(3, mfRecent)}));
  // The next session sees the rest with their UIDs.
  auto next = Login();
  EXPECT_EQ(Ask(*next, "UIDL"), "+OK unique-id listing follows");
  EXPECT_EQ(Lines(*next), (std::vector<std::string>{"1 2", "2 3"}));
}

// RETR records the first retrieval (flag and time) only when EXPIRE is set,
// and only a session that ends with QUIT saves it; without the key RETR
// leaves the file as it always did.
TEST_F(Pop3ExpireTest, RetrRecordsTheRetrievalOnlyWithTheKey) {
  for (const int days : {-1, 7}) {
    SCOPED_TRACE(days);
    FServer->SetActive(false);
    FServer->SetExpireDays(days);
    PlantIndex({{mfRecent, ""}, {mfRecent, ""}, {mfRecent, ""}});
    ASSERT_NE(Start(), 0);
    auto broken = Login();
    EXPECT_EQ(Ask(*broken, "RETR 3").rfind("+OK", 0), 0u);
    broken->Close();  // no QUIT: nothing saved
    auto client = Login();
    EXPECT_EQ(Ask(*client, "RETR 1").rfind("+OK", 0), 0u);
    (void)Lines(*client);
    const TDateTime before = Now();
    EXPECT_EQ(Ask(*client, "QUIT"), "+OK");
    const std::vector<std::string> lines = IndexLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], Line(2, mfRecent));
    EXPECT_EQ(lines[2], Line(3, mfRecent));
    if (days < 0) {
      EXPECT_EQ(lines[0], Line(1, mfRecent));
    } else {
      ASSERT_EQ(lines[0].rfind(Line(1, kRetrieved) + ",", 0), 0u) << lines[0];
      const double at = std::stod(lines[0].substr(Line(1, kRetrieved).size() + 1));
      EXPECT_NEAR(at, before, 1.0 / 1440) << "within a minute of the RETR";
    }
    EXPECT_TRUE(FileExists(Inbox("anna") + "1.eml"));
  }
}

// EXPIRE 0: what a session retrieved leaves at that session's QUIT, and not
// when the session ends without one.
TEST_F(Pop3ExpireTest, ExpireZeroRemovesAtTheRetrievingSessionsQuit) {
  PlantIndex({{mfRecent, ""}, {mfRecent, ""}, {mfRecent, ""}});
  FServer->SetExpireDays(0);
  ASSERT_NE(Start(), 0);
  auto broken = Login();
  EXPECT_EQ(Ask(*broken, "RETR 2").rfind("+OK", 0), 0u);
  broken->Close();
  auto client = Login();
  EXPECT_EQ(Ask(*client, "RETR 1").rfind("+OK", 0), 0u);
  (void)Lines(*client);
  EXPECT_EQ(Ask(*client, "QUIT"), "+OK");
  EXPECT_FALSE(FileExists(Inbox("anna") + "1.eml"));
  EXPECT_TRUE(FileExists(Inbox("anna") + "2.eml"));
  EXPECT_EQ(IndexLines(), (std::vector<std::string>{Line(2, mfRecent), Line(3, mfRecent)}));
}

// A retrieved message whose time a thirteen-field writer dropped counts from
// the first QUIT that sees it.
TEST_F(Pop3ExpireTest, RetrievalWithoutATimeCountsFromNow) {
  PlantIndex({{kRetrieved, ""}, {mfRecent, ""}, {mfRecent, ""}});
  FServer->SetExpireDays(3);
  ASSERT_NE(Start(), 0);
  auto client = Login();
  EXPECT_EQ(Ask(*client, "QUIT"), "+OK");
  EXPECT_TRUE(FileExists(Inbox("anna") + "1.eml"));
  const std::vector<std::string> lines = IndexLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind(Line(1, kRetrieved) + ",", 0), 0u) << lines[0];
}

// CAPA names EXPIRE with the extensions on, and only with the key set.
TEST_F(Pop3ExpireTest, CapaListsExpireWithTheExtensions) {
  const std::vector<std::string> plain = {"TOP", "USER", "UIDL", "IMPLEMENTATION Halvo POP3 Server "};
  const std::vector<std::string> extended = {"TOP",        "USER",           "SASL PLAIN LOGIN",
                                             "UIDL",       "RESP-CODES",     "AUTH-RESP-CODE",
                                             "PIPELINING", "IMPLEMENTATION Halvo POP3 Server "};
  std::vector<std::string> expiring = extended;
  expiring.insert(expiring.end() - 1, "EXPIRE 0");
  struct Case {
    int days;
    bool extensions;
    const std::vector<std::string>& expected;
  } cases[] = {{-1, false, plain}, {-1, true, extended}, {0, false, plain}, {0, true, expiring}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.days) + (c.extensions ? " extensions" : ""));
    FServer->SetActive(false);
    FServer->SetExpireDays(c.days);
    FServer->SetExtensions(c.extensions);
    ASSERT_NE(Start(), 0);
    auto client = Connect();
    EXPECT_EQ(Ask(*client, "CAPA"), "+OK Capability list follows");
    EXPECT_EQ(Lines(*client), c.expected);
  }
}

}  // namespace
}  // namespace corv::test
