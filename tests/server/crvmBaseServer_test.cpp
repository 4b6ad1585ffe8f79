/*
 * Tests for the server's logging and binding helpers: TLog defaults and Assign, TcorvBindings
 * copying, the defaults of a new TcorvTcpServer, the one-shot WriteLogLine writer, the
 * TcorvTrafficLog that keeps its file open across writes until Reopen, and the log's date-time
 * format. Each test writes into a TempDir of its own, then reads the file back through LogLines
 * and ParseLogLine, which split it into CR LF lines and each line into date-time, thread id and
 * text. The entry checks therefore hold for the whole line. The concurrency test drives both
 * writers from four threads and checks that no line is torn or mixed.
 */
#include "server/crvmBaseServer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/crvmUtils.h"
#include "platform/crvmDirectory.h"
#include "platform/crvmProcess.h"
#include "server/crvmClasses.h"
#include "server/crvmTcpServer.h"
#include "support/TempDir.h"

namespace corv {
namespace {

using test::MakeDirs;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// Splits a log file into its lines; every line must end with CR LF.
std::vector<std::string> LogLines(const std::string& Content) {
  // An empty Content gives no lines; "a\r\nb\r\n" gives {"a", "b"}, while "a\r\nb" gives {"a"} and
  // records a failure for the unterminated "b".
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < Content.size()) {
    const std::size_t end = Content.find("\r\n", start);
    if (end == std::string::npos) {
      ADD_FAILURE() << "unterminated log line: " << Content.substr(start);
      break;
    }
    lines.push_back(Content.substr(start, end - start));
    // Skips the two bytes of CR LF so the next search starts at the following entry.
    start = end + 2;
  }
  return lines;
}

// "[" date-time "] [" thread id "] " text, split into its parts.
struct TLogLineParts {
  std::string DateTime;
  std::string ThreadId;
  std::string Text;
};

bool ParseLogLine(const std::string& Line, TLogLineParts* Parts) {
  // The thread id must start with 1-9, so "0" or a leading zero fails the match; the date-time is
  // any text without "]"; [\s\S]* lets the text be empty or hold any byte, where "." would stop at
  // a line break.
  static const std::regex shape(R"(^\[([^\]]+)\] \[([1-9][0-9]*)\] ([\s\S]*)$)");
  std::smatch m;
  // On a mismatch Parts is left as it was.
  if (!std::regex_match(Line, m, shape)) return false;
  *Parts = {m[1], m[2], m[3]};
  return true;
}

TEST(TLogTest, DefaultsToInactiveLogBesideTheProgram) {
  const TLog log;
  EXPECT_FALSE(log.Active);
  EXPECT_EQ(log.FileName, ProgramPathWithExtension(".log"));
  // rfind with position 0 returns 0 only when FileName starts with the program's folder.
  EXPECT_EQ(log.FileName.rfind(ProgramFolder(), 0), 0u);
  EXPECT_EQ(log.FileName.substr(log.FileName.size() - 4), ".log");

  TLog copy;
  TLog source;
  source.Active = true;
  source.FileName = "/var/log/x.log";
  copy.Assign(source);
  EXPECT_TRUE(copy.Active);
  EXPECT_EQ(copy.FileName, "/var/log/x.log");
}

TEST(TcorvBindingsTest, AssignCopiesEveryBindingInOrderAndLeavesTheSource) {
  TcorvBindings source;
  const TcorvBinding expected[] = {{110, "0.0.0.0"}, {995, "::1"}, {0, "127.0.0.1"}};
  for (const TcorvBinding& b : expected) {
    TcorvBinding& added = source.Add();
    EXPECT_EQ(added.IP, "");
    EXPECT_EQ(added.Port, 0);
    added.IP = b.IP;
    added.Port = b.Port;
  }
  TcorvBindings target;
  // The stale entry must be replaced, not kept: the count check below expects exactly the three
  // copied bindings.
  target.Add().IP = "stale";
  target.Assign(source);
  ASSERT_EQ(target.Count(), 3);
  ASSERT_EQ(source.Count(), 3);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(target.Items(i), expected[i]);
    EXPECT_EQ(source.Items(i), expected[i]);
  }
  // Changing the copy leaves the source at 110, so Assign copies the bindings rather than sharing
  // them.
  target.Items(0).Port = 1;
  EXPECT_EQ(source.Items(0).Port, 110);
  target.Clear();
  EXPECT_EQ(target.Count(), 0);
}

TEST(TcorvBaseServerTest, NewServerHasTheDocumentedDefaults) {
  const TcorvTcpServer server;
  EXPECT_EQ(server.Timeout(), 300000);
  EXPECT_TRUE(server.BindToAll());
  EXPECT_EQ(server.DefaultPort(), 0);
  EXPECT_EQ(server.Bindings().Count(), 0);
  EXPECT_FALSE(server.Log().Active);
  EXPECT_EQ(server.Log().FileName, TLog().FileName);
  EXPECT_FALSE(server.Active());
  EXPECT_EQ(server.Version, "");
}

TEST(WriteLogLineTest, CreatesTheFileThenAppendsWholeLines) {
  TempDir dir;
  const std::string file = dir / "pop3.log";
  // The explicit length of 11 bytes covers "PASS ", a control byte, a non-ASCII byte, a tab and a
  // quoted x; the test expects all of them back unchanged, tab included.
  const std::string odd = std::string("PASS \x01\xe9\t\"x\"", 11);
  WriteLogLine("NOOP", file);
  WriteLogLine(odd, file);
  // Even an empty text produces a full entry whose text part is empty.
  WriteLogLine("", file);
  const std::vector<std::string> lines = LogLines(ReadFile(file));
  ASSERT_EQ(lines.size(), 3u);
  const std::string texts[] = {"NOOP", odd, ""};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    TLogLineParts parts;
    ASSERT_TRUE(ParseLogLine(lines[static_cast<std::size_t>(i)], &parts)) << lines[static_cast<std::size_t>(i)];
    EXPECT_EQ(parts.ThreadId, std::to_string(CurrentThreadId()));
    EXPECT_EQ(parts.Text, texts[i]);
    EXPECT_FALSE(parts.DateTime.empty());
  }
}

// A client can put a lone CR or LF into a command line, which the traffic log
// records as received: it must not start a line that looks like an entry of
// its own.
TEST(WriteLogLineTest, LineBreaksInsideTextNeverStartAnEntry) {
  TempDir dir;
  const std::string file = dir / "pop3.log";
  // Each lone CR or LF turns into one space, and the closing CR LF into two, which gives "forged x
  // y": the forged bracket text stays inside one entry.
  WriteLogLine("NOOP\n[01/01/70 00:00:00] [1] +OK forged\rx\r\ny", file);
  const std::vector<std::string> lines = LogLines(ReadFile(file));
  ASSERT_EQ(lines.size(), 1u);
  TLogLineParts parts;
  ASSERT_TRUE(ParseLogLine(lines[0], &parts)) << lines[0];
  EXPECT_EQ(parts.Text, "NOOP [01/01/70 00:00:00] [1] +OK forged x  y");
}

// The traffic log builds each line in a buffer its thread keeps: a short
// line after a long one carries nothing of it, and line breaks are blanked
// as in the one-shot writer.
TEST(WriteLogLineTest, TrafficLogWritesEachTextWholeAfterLongerOnes) {
  TempDir dir;
  const std::string file = dir / "pop3.log";
  TcorvTrafficLog log;
  log.SetFileName(file);
  // The 5000-byte text comes first, so any leftover in the reused buffer would show in the shorter
  // texts that follow.
  const std::string texts[] = {std::string(5000, 'x'), "NOOP", std::string(300, 'y'), "", "LIST\r1\n2"};
  for (const std::string& text : texts) log.WriteLine(text);
  const std::vector<std::string> lines = LogLines(ReadFile(file));
  ASSERT_EQ(lines.size(), std::size(texts));
  const std::string expected[] = {texts[0], "NOOP", texts[2], "", "LIST 1 2"};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    TLogLineParts parts;
    ASSERT_TRUE(ParseLogLine(lines[i], &parts)) << lines[i];
    EXPECT_EQ(parts.ThreadId, std::to_string(CurrentThreadId()));
    EXPECT_EQ(parts.Text, expected[i]);
  }
}

TEST(WriteLogLineTest, AppendsAfterExistingContent) {
  TempDir dir;
  const std::string file = dir / "existing.log";
  WriteFile(file, "earlier line\r\n");
  WriteLogLine("STAT", file);
  const std::string content = ReadFile(file);
  // The old content must stay as the file's prefix, with the new entry starting right after it.
  ASSERT_EQ(content.rfind("earlier line\r\n[", 0), 0u) << content;
  // The last 8 bytes are exactly "] STAT\r\n", so the entry ends the file.
  EXPECT_EQ(content.substr(content.size() - 8), "] STAT\r\n");
}

TEST(WriteLogLineTest, FailuresAreSwallowed) {
  TempDir dir;
  MakeDirs(dir / "a-folder.log");
  struct Case {
    const char* name;
    std::string file;
  };
  // None of these may throw; the checks below confirm that no folder or file was created and that
  // the folder stays a folder.
  const Case cases[] = {
      {"missing folder", dir / "missing/pop3.log"},
      {"empty name", ""},
      {"a folder where the file should be", dir / "a-folder.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteLogLine("NOOP", c.file);
  }
  EXPECT_FALSE(FileExists(dir / "missing/pop3.log"));
  EXPECT_TRUE(DirectoryExists(dir / "a-folder.log"));
}

// Both writers: the one-shot function and the server's open traffic log,
// which threads share while a log rotation reopens it.
TEST(WriteLogLineTest, ConcurrentWritersProduceWholeLines) {
  // The body runs twice, first with the one-shot writer and then with one shared TcorvTrafficLog.
  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "TcorvTrafficLog" : "WriteLogLine");
    TempDir dir;
    const std::string file = dir / "busy.log";
    TcorvTrafficLog log;
    log.SetFileName(file);
    const auto write = [&](const std::string& Text, int I) {
      if (!shared) return WriteLogLine(Text, file);
      log.WriteLine(Text);
      // Every 50th line of each thread reopens the shared log while the other threads are still
      // writing.
      if (I % 50 == 0) log.Reopen();  // the file stays the same: lines go on into it
    };
    constexpr int kThreads = 4;
    constexpr int kLines = 300;
    std::vector<std::thread> writers;
    std::vector<std::uint32_t> ids(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        // Each thread records its own id so that every line can be matched to the thread that
        // wrote it.
        ids[static_cast<std::size_t>(t)] = CurrentThreadId();
        // Long texts so that a torn write would show.
        const std::string text = "writer " + std::to_string(t) + " " + std::string(2000, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) write(text, i);
      });
    }
    for (std::thread& w : writers) w.join();
    const std::vector<std::string> lines = LogLines(ReadFile(file));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
    std::map<std::string, int> perThread;
    for (const std::string& line : lines) {
      TLogLineParts parts;
      ASSERT_TRUE(ParseLogLine(line, &parts));
      // Text[7] is the digit right after "writer "; this works only while kThreads stays below 10.
      const int t = parts.Text[7] - '0';
      ASSERT_GE(t, 0);
      ASSERT_LT(t, kThreads);
      EXPECT_EQ(parts.Text, "writer " + std::to_string(t) + " " + std::string(2000, static_cast<char>('a' + t)));
      EXPECT_EQ(parts.ThreadId, std::to_string(ids[static_cast<std::size_t>(t)]));
      ++perThread[parts.ThreadId];
    }
    // Four distinct ids with 300 lines each: no line was lost, doubled or credited to the wrong
    // thread.
    EXPECT_EQ(perThread.size(), static_cast<std::size_t>(kThreads));
    for (const auto& [id, count] : perThread) EXPECT_EQ(count, kLines) << id;
  }
}

// The traffic log keeps its file open: lines written after the file was
// moved away (a log rotation) still go into it, until Reopen, after which
// the next line creates the file afresh by its name.
TEST(TcorvTrafficLogTest, KeepsTheFileOpenUntilReopen) {
  TempDir dir;
  const std::string file = dir / "pop3.log";
  TcorvTrafficLog log;
  std::vector<std::string> errors;
  log.OnError = [&](const std::string& Text) { errors.push_back(Text); };
  log.SetFileName(file);
  // SetFileName alone does not create the file; the first WriteLine does.
  EXPECT_FALSE(FileExists(file)) << "opened before the first line";
  log.WriteLine("USER anna");
  // The rename stands in for a log rotation; "+OK" must still reach the moved file through the
  // open descriptor.
  ASSERT_EQ(::rename(file.c_str(), (file + ".1").c_str()), 0);
  log.WriteLine("+OK");
  EXPECT_FALSE(FileExists(file));
  log.Reopen();
  log.WriteLine("QUIT");

  const auto texts = [](const std::string& Path) {
    std::vector<std::string> result;
    for (const std::string& line : LogLines(ReadFile(Path))) {
      TLogLineParts parts;
      EXPECT_TRUE(ParseLogLine(line, &parts)) << line;
      result.push_back(parts.Text);
    }
    return result;
  };
  EXPECT_EQ(texts(file + ".1"), (std::vector<std::string>{"USER anna", "+OK"}));
  EXPECT_EQ(texts(file), (std::vector<std::string>{"QUIT"}));
  EXPECT_TRUE(errors.empty());
}

// A file that cannot be opened is reported once, not at every line; each
// Reopen tries (and reports) once more, and a file that can be opened by then
// gets the lines again.
TEST(TcorvTrafficLogTest, FileThatCannotBeOpenedIsReportedOncePerTry) {
  TempDir dir;
  const std::string file = dir / "missing/pop3.log";
  TcorvTrafficLog log;
  std::vector<std::string> errors;
  log.OnError = [&](const std::string& Text) { errors.push_back(Text); };
  log.SetFileName(file);
  for (int i = 0; i < 3; ++i) log.WriteLine("NOOP");
  // The reported text is the exact prefix, the path and the system's message for the missing
  // folder.
  const std::string error = "Cannot open the log file " + file + ": No such file or directory";
  EXPECT_EQ(errors, std::vector<std::string>{error});
  log.Reopen();
  log.WriteLine("NOOP");
  log.WriteLine("NOOP");
  EXPECT_EQ(errors, (std::vector<std::string>{error, error}));

  // Once the folder exists, one Reopen is enough for the next line to be written, with no further
  // error.
  MakeDirs(dir / "missing");
  log.Reopen();
  log.WriteLine("STAT");
  EXPECT_EQ(errors.size(), 2u);
  const std::vector<std::string> lines = LogLines(ReadFile(file));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(lines[0].size() - 5), " STAT");
}

TEST(FormatLogDateTimeTest, MidnightShowsTheDateAlone) {
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 1;
  tm.tm_mday = 29;
  // A tm_isdst of -1 lets mktime choose whether daylight saving applies.
  tm.tm_isdst = -1;
  const std::time_t midnight = std::mktime(&tm);
  char date[64];
  std::tm local{};
  localtime_r(&midnight, &local);
  // These guard the test itself: if local midnight did not come out as 00:00, the comparison below
  // would be meaningless.
  ASSERT_EQ(local.tm_hour, 0);
  ASSERT_EQ(local.tm_min, 0);
  std::strftime(date, sizeof date, "%x", &local);
  // At midnight only the locale's "%x" date is shown; one second later the format is that date, a
  // space, and the "%X" time.
  EXPECT_EQ(FormatLogDateTime(midnight), date);

  const std::time_t oneSecondLater = midnight + 1;
  localtime_r(&oneSecondLater, &local);
  char time[64];
  std::strftime(time, sizeof time, "%X", &local);
  EXPECT_EQ(FormatLogDateTime(oneSecondLater), std::string(date) + " " + time);
}

}  // namespace
}  // namespace corv
