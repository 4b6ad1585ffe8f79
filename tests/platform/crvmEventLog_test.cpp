/*
 * Tests the event log and the append log. FormatEventLine turns a local time, an event type and a
 * text into one dated line. TcrvmEventLog writes such lines to a file once SetFileName has been
 * called, and CheckFile reports in text why a file cannot be written. The last test puts a link, a
 * FIFO or a folder where the log belongs and checks that both logs refuse it, that each gives its
 * reason once, and that the link's target stays as it was.
 */
#include "platform/crvmEventLog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "platform/crvmAppendLog.h"

#include "support/TempDir.h"

namespace corv {
namespace {

// tm_isdst of -1 lets mktime decide daylight saving itself, so the expected wall-clock strings
// hold in whatever zone the test runs.
std::time_t LocalTime(int Year, int Month, int Day, int Hour, int Minute, int Second) {
  std::tm tm{};
  tm.tm_year = Year - 1900;
  tm.tm_mon = Month - 1;
  tm.tm_mday = Day;
  tm.tm_hour = Hour;
  tm.tm_min = Minute;
  tm.tm_sec = Second;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

TEST(TcrvmEventLogTest, FormatEventLineGivesDateTypeAndText) {
  struct Case {
    const char* name;
    std::time_t at;
    TEventType type;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"information", LocalTime(2024, 3, 7, 9, 5, 1), TEventType::Information,
       "Starting \"corvaneMail POP3 Server\"", "2024-03-07 09:05:01 information Starting \"corvaneMail POP3 Server\""},
      {"error", LocalTime(1999, 12, 31, 23, 59, 59), TEventType::Error, "Service error: x",
       "1999-12-31 23:59:59 error Service error: x"},
      {"line ends become blanks", LocalTime(2024, 1, 1, 0, 0, 0), TEventType::Error, "a\r\nb\nc\rd",
       "2024-01-01 00:00:00 error a  b c d"},
      {"empty text", LocalTime(2024, 1, 1, 12, 0, 0), TEventType::Information, "",
       "2024-01-01 12:00:00 information "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatEventLine(c.at, c.type, c.text), c.expected);
  }
}

TEST(TcrvmEventLogTest, LogMessageAppendsOneLinePerEntryToTheFile) {
  test::TempDir dir;
  const std::string file = dir / "events.log";
  test::WriteFile(file, "earlier line\n");
  TcrvmEventLog log("corvaneMailTest");
  // This entry comes before any file is set, so the regex below allows no line for it.
  log.LogMessage("not in the file", TEventType::Information);  // no file set yet
  log.SetFileName(file);
  log.LogMessage("first", TEventType::Information);
  // The embedded newline turns into a blank, so the entry stays on one line as "second half".
  log.LogMessage("second\nhalf", TEventType::Error);

  // The date fields are matched as digits because the entries carry the current time, and the
  // earlier line at the start shows that the file is appended to, not truncated.
  const std::regex shape(
      "earlier line\n"
      "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d information first\n"
      "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d error second half\n");
  const std::string content = test::ReadFile(file);
  EXPECT_TRUE(std::regex_match(content, shape)) << content;
}

TEST(TcrvmEventLogTest, LogMessageCreatesTheFileAndSurvivesOneItCannotOpen) {
  test::TempDir dir;
  TcrvmEventLog log("corvaneMailTest");
  log.SetFileName(dir / "new.log");
  log.LogMessage("created", TEventType::Information);
  EXPECT_NE(test::ReadFile(dir / "new.log").find(" information created\n"), std::string::npos);

  std::string error;
  EXPECT_TRUE(log.CheckFile(error)) << error;

  // A folder in the file's place makes CheckFile fail with the system's reason after the path.
  test::MakeDirs(dir / "folder.log");  // a folder where the file should be
  log.SetFileName(dir / "folder.log");
  EXPECT_FALSE(log.CheckFile(error));
  EXPECT_EQ(error, "cannot write " + dir / "folder.log" + ": Is a directory");
  // Logging still returns when the file cannot be opened, and the file name set before is kept.
  log.LogMessage("lost in the file, kept in syslog", TEventType::Error);
  EXPECT_EQ(log.FileName(), dir / "folder.log");
}

// Something other than a regular file in a log's place, put there by whoever
// may write the log's folder: a link to a file the process may write (as
// root, any), a FIFO that would block, a folder. Neither the event log nor
// an append log (the traffic log, the login lines) writes through it, waits
// on it or changes what it points to; each says why.
TEST(TcrvmEventLogTest, LogsRefuseWhatIsNoRegularFileInTheirPlace) {
  test::TempDir dir;
  const std::string target = dir / "target";
  test::WriteFile(target, "untouched\n");
  const struct {
    const char* name;
    std::function<void(const std::string&)> make;
    std::string reason;
  } cases[] = {
      {"symbolic link", [&](const std::string& Path) { ASSERT_EQ(::symlink(target.c_str(), Path.c_str()), 0); },
       "it is a symbolic link"},
      {"FIFO", [](const std::string& Path) { ASSERT_EQ(::mkfifo(Path.c_str(), 0600), 0); }, "it is not a regular file"},
      {"folder", [](const std::string& Path) { test::MakeDirs(Path); }, "Is a directory"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own path (log1, log2, log3), so what one case made cannot affect the
    // next.
    const std::string path = dir / ("log" + std::to_string(++n));
    c.make(path);

    TcrvmEventLog events("corvaneMailTest");
    events.SetFileName(path);
    std::string error;
    EXPECT_FALSE(events.CheckFile(error));
    EXPECT_EQ(error, "cannot write " + path + ": " + c.reason);
    // Neither HoldFile nor LogMessage may block on the FIFO or write through the link; reaching
    // the append log part shows that they returned.
    events.HoldFile();
    events.LogMessage("entry", TEventType::Error);

    TcorvAppendLog append;
    std::vector<std::string> reported;
    append.OnError = [&](const std::string& Text) { reported.push_back(Text); };
    append.SetFileName(path);
    // Two appends but only one reported error, as the expected vector shows; the append log also
    // words its message differently from the event log.
    append.Append("line\n");
    append.Append("line\n");
    EXPECT_EQ(reported, std::vector<std::string>{"Cannot open the log file " + path + ": " + c.reason});
  }
  // The link's target still holds its original bytes, so no case wrote through the link.
  EXPECT_EQ(test::ReadFile(target), "untouched\n");
}

}  // namespace
}  // namespace corv
