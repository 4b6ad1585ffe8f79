#include "pop3/crvmPop3Message.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <random>
#include <utility>
#include <string>
#include <vector>

#include "common/D7StringList.h"

namespace corv {
namespace {

// The wire form by definition: split into lines the way message files are
// read, stuff a leading ".", end every line with CR LF. TOP keeps the header,
// the empty line and BodyLines body lines (the whole message when it has no
// empty line, nothing when BodyLines is negative).
std::string Reference(const std::string& Text, bool Top = false, int BodyLines = 0,
                      std::vector<std::string>* Lines = nullptr) {
  std::string out;
  int counter = -1;
  for (const std::string& line : SplitTextLines(Text)) {
    if (Top && counter >= BodyLines) break;
    if (Top) {
      if (counter == -1 && line.empty()) {
        counter = 0;
      } else if (counter >= 0) {
        ++counter;
      }
    }
    const std::string sent = (!line.empty() && line[0] == '.') ? "." + line : line;
    if (Lines) Lines->push_back(sent);
    out += sent + "\r\n";
  }
  return out;
}

std::string Convert(const std::string& Text, const std::vector<std::size_t>& Cuts, bool Top = false,
                    int BodyLines = 0, std::vector<std::string>* Lines = nullptr) {
  TMessageLineFilter filter = Top ? TMessageLineFilter::Top(BodyLines) : TMessageLineFilter();
  if (Lines) filter.SetLineHandler([Lines](std::string_view Line) { Lines->emplace_back(Line); });
  std::string out;
  std::size_t from = 0;
  for (std::size_t cut : Cuts) {
    filter.Feed(std::string_view(Text).substr(from, cut - from), out);
    from = cut;
  }
  filter.Feed(std::string_view(Text).substr(from), out);
  filter.Finish(out);
  return out;
}

// Every string of up to six characters drawn from "a", CR, LF and ".".
std::vector<std::string> AllShortStrings() {
  const char alphabet[] = {'a', '\r', '\n', '.'};
  std::vector<std::string> all{""};
  std::vector<std::string> previous{""};
  for (int length = 1; length <= 6; ++length) {
    std::vector<std::string> next;
    for (const std::string& s : previous) {
      for (char c : alphabet) next.push_back(s + c);
    }
    all.insert(all.end(), next.begin(), next.end());
    previous = std::move(next);
  }
  return all;
}

std::string Printable(const std::string& Text) {
  std::string out;
  for (char c : Text) out += c == '\r' ? std::string("<CR>") : c == '\n' ? std::string("<LF>") : std::string(1, c);
  return out;
}

// Every filter test runs twice: with the vector scan where the processor has
// it, and with the portable byte loop, which is otherwise never taken on a
// machine with AVX2.
class TMessageLineFilterTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    SetMessageScanVector(GetParam());
    ASSERT_FALSE(!GetParam() && MessageScanUsesVector());
  }
  void TearDown() override { SetMessageScanVector(true); }
};

TEST_P(TMessageLineFilterTest, EveryShortStringMatchesReferenceWholeAndInEverySplit) {
  for (const std::string& s : AllShortStrings()) {
    SCOPED_TRACE(Printable(s));
    const std::string expected = Reference(s);
    ASSERT_EQ(Convert(s, {}), expected);
    for (std::size_t cut = 0; cut <= s.size(); ++cut) ASSERT_EQ(Convert(s, {cut}), expected) << "cut " << cut;
    std::vector<std::size_t> bytewise;
    for (std::size_t k = 1; k < s.size(); ++k) bytewise.push_back(k);
    ASSERT_EQ(Convert(s, bytewise), expected);
  }
}

TEST_P(TMessageLineFilterTest, EveryShortStringTopMatchesReference) {
  for (const std::string& s : AllShortStrings()) {
    for (int body : {-1, 0, 1, 2}) {
      SCOPED_TRACE(Printable(s) + " TOP " + std::to_string(body));
      ASSERT_EQ(Convert(s, {}, true, body), Reference(s, true, body));
      std::vector<std::size_t> bytewise;
      for (std::size_t k = 1; k < s.size(); ++k) bytewise.push_back(k);
      ASSERT_EQ(Convert(s, bytewise, true, body), Reference(s, true, body));
    }
  }
}

TEST_P(TMessageLineFilterTest, LineHandlerSeesEachLineAsSent) {
  for (const std::string& s : AllShortStrings()) {
    SCOPED_TRACE(Printable(s));
    std::vector<std::string> expected, seen;
    const std::string out = Reference(s, false, 0, &expected);
    ASSERT_EQ(Convert(s, {s.size() / 2}, false, 0, &seen), out);
    ASSERT_EQ(seen, expected);
  }
}

TEST_P(TMessageLineFilterTest, ControlZIsData) {
  EXPECT_EQ(Convert("a\x1a" "b\r\n\x1a\r\nc", {}), "a\x1a" "b\r\n\x1a\r\nc\r\n");
}

// Long inputs take the unchanged-copy path for clean blocks; mixing in the
// cases that need a change (dot lines, lone CR, lone LF, long lines) at random
// places and cutting the input at random places must still give the reference.
TEST_P(TMessageLineFilterTest, LongMixedInputsMatchReference) {
  std::mt19937 random(20240601);
  const std::vector<std::string> pieces = {
      "Subject: x\r\n", "plain line of text\r\n", "\r\n", ".\r\n", "..dots\r\n", "lone cr\r",
      "lone lf\n",      std::string(5000, 'L') + "\r\n", "\x1a\r\n", "a"};
  for (int round = 0; round < 200; ++round) {
    std::string text;
    const int count = static_cast<int>(random() % 2000);
    // Mostly clean lines, so that whole blocks can be copied.
    for (int k = 0; k < count; ++k) {
      const unsigned pick = random() % 100;
      text += pick < 85 ? pieces[1] : pieces[random() % pieces.size()];
    }
    std::vector<std::size_t> cuts;
    std::size_t at = 0;
    while (true) {
      at += 1 + random() % 9000;
      if (at >= text.size()) break;
      cuts.push_back(at);
    }
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(Convert(text, {}), Reference(text));
    ASSERT_EQ(Convert(text, cuts), Reference(text));
    ASSERT_EQ(Convert(text, cuts, true, 3), Reference(text, true, 3));
  }
}

// The unchanged-copy path looks at many bytes at once: a line that needs a
// change must be found at every position, whole or cut anywhere near it.
TEST_P(TMessageLineFilterTest, ChangeAtEveryPositionOfALongCleanTextIsFound) {
  const std::vector<std::string> changes = {".dot\r\n", "\r\n.\r\n", "\n", "\r", "\r.x\r\n", "x\n.y\r\n"};
  for (const std::string& change : changes) {
    for (std::size_t at = 0; at < 300; ++at) {
      std::string text;
      while (text.size() + 12 <= at) text += "0123456789\r\n";
      text += std::string(at - text.size(), 'w');  // a line that goes on until the change
      text += change + std::string(500, 't') + "\r\n.end\r\n";
      SCOPED_TRACE(Printable(change) + " at " + std::to_string(at));
      ASSERT_EQ(Convert(text, {}), Reference(text));
      ASSERT_EQ(Convert(text, {at}), Reference(text));
      ASSERT_EQ(Convert(text, {at + 1}), Reference(text));
    }
  }
}

TEST_P(TMessageLineFilterTest, TopStopsTakingInputWhenDone) {
  TMessageLineFilter filter = TMessageLineFilter::Top(1);
  std::string out;
  filter.Feed("H: v\r\n\r\nbody 1\r\n", out);
  EXPECT_TRUE(filter.Done());
  filter.Feed("body 2\r\n", out);
  filter.Finish(out);
  EXPECT_EQ(out, "H: v\r\n\r\nbody 1\r\n");
}

// A message file in memory (memfd) holding Text, open at position 0.
class TMemoryFile {
 public:
  explicit TMemoryFile(const std::string& Text) : FFd(::memfd_create("message", 0)) {
    if (FFd >= 0 && !Text.empty() && ::pwrite(FFd, Text.data(), Text.size(), 0) != static_cast<ssize_t>(Text.size())) {
      ::close(FFd);
      FFd = -1;
    }
  }
  ~TMemoryFile() {
    if (FFd >= 0) ::close(FFd);
  }
  TMemoryFile(const TMemoryFile&) = delete;
  TMemoryFile& operator=(const TMemoryFile&) = delete;
  int Fd() const { return FFd; }

 private:
  int FFd;
};

// Records what SendMessageBytes puts out; file bytes must be what the file
// holds at their offset (checked before any change the test makes to it).
struct TRecordedOutput : TMessageOutput {
  explicit TRecordedOutput(int AFd) : Fd(AFd) {}
  void Put(std::string_view Bytes) override {
    Wire.append(Bytes);
    ++Puts;
    Changed();
  }
  void PutFileBytes(std::uint64_t Offset, std::string_view Bytes) override {
    std::string inFile(Bytes.size(), '\0');
    const ssize_t got = ::pread(Fd, inFile.data(), inFile.size(), static_cast<off_t>(Offset));
    if (got != static_cast<ssize_t>(Bytes.size()) || inFile != Bytes) ++FileMismatches;
    if (Bytes.size() < kMessageDirectRun) ++ShortFileRuns;
    Wire.append(Bytes);
    ++FilePuts;
    Changed();
  }
  bool Open() const override { return Wire.size() < OpenUntil; }
  void Changed() {
    if (OnFirstOutput) std::exchange(OnFirstOutput, nullptr)();
  }

  int Fd;
  std::string Wire;
  int Puts = 0;
  int FilePuts = 0;
  int FileMismatches = 0;
  int ShortFileRuns = 0;
  std::size_t OpenUntil = static_cast<std::size_t>(-1);
  std::function<void()> OnFirstOutput;
};

struct TSendResult {
  int Error = 0;
  std::string Wire;
  int FilePuts = 0;
};

TSendResult SendThroughFile(const std::string& Text, std::size_t ReadSize, bool Top, int BodyLines) {
  TMemoryFile file(Text);
  EXPECT_GE(file.Fd(), 0);
  TMessageLineFilter filter = Top ? TMessageLineFilter::Top(BodyLines) : TMessageLineFilter();
  TRecordedOutput out(file.Fd());
  TSendResult result;
  result.Error = SendMessageBytes(file.Fd(), ReadSize, filter, out);
  EXPECT_EQ(out.FileMismatches, 0);
  EXPECT_EQ(out.ShortFileRuns, 0);
  result.Wire = std::move(out.Wire);
  result.FilePuts = out.FilePuts;
  return result;
}

std::string Lines(const std::string& Line, std::size_t Bytes) {
  std::string text;
  while (text.size() < Bytes) text += Line;
  return text;
}

// The file path (reads, clean runs handed over as file bytes, the rest
// gathered) gives exactly what the line filter gives the whole text at once,
// for every kind of line and every read size.
TEST_P(TMessageLineFilterTest, SendMessageBytesMatchesTheFilterForEveryKindOfFile) {
  const std::string clean = Lines("Clean line of a message body, nothing to change\r\n", 700000);
  struct TCase {
    const char* Name;
    std::string Text;
  };
  const std::vector<TCase> cases = {
      {"empty", ""},
      {"clean", "Subject: s\r\n\r\n" + clean},
      {"clean without final line end", "Subject: s\r\n\r\n" + clean + "no end"},
      {"clean ending in CR", clean + "x\r"},
      {"dot dense", "Subject: d\r\n\r\n" + Lines(".dotted line\r\n", 600000)},
      {"dots alone and doubled", Lines(".\r\n..\r\n...x\r\n", 300000)},
      {"bare LF", Lines("unix line\n", 300000)},
      {"bare CR", Lines("old mac line\r", 300000)},
      {"CR CR LF", Lines("odd\r\r\n", 300000)},
      {"dot after bare LF and CR", Lines("a\n.b\r.c\r\n", 300000)},
      {"NUL bytes", Lines(std::string("nul\0in\0line\r\n", 14), 300000)},
      {"one very long line", std::string(700000, 'L') + "\r\n.after\r\n"},
      {"clean then dirty then clean", clean + "bare\n.x\r\n" + clean},
      {"header only", "Subject: only\r\nFrom: x\r\n"},
  };
  for (const TCase& c : cases) {
    for (const std::size_t readSize : {std::size_t{4096}, std::size_t{65539}, std::size_t{262144}}) {
      SCOPED_TRACE(std::string(c.Name) + ", reads of " + std::to_string(readSize));
      const TSendResult retr = SendThroughFile(c.Text, readSize, false, 0);
      EXPECT_EQ(retr.Error, 0);
      ASSERT_TRUE(retr.Wire == Convert(c.Text, {})) << "RETR differs";
      for (const int body : {-1, 0, 2, 5000}) {
        const TSendResult top = SendThroughFile(c.Text, readSize, true, body);
        ASSERT_TRUE(top.Wire == Convert(c.Text, {}, true, body)) << "TOP " << body << " differs";
      }
    }
  }
  // The clean runs of a clean file go out as file bytes, not copied.
  EXPECT_GE(SendThroughFile("Subject: s\r\n\r\n" + clean, 262144, false, 0).FilePuts, 2);
}

TEST_P(TMessageLineFilterTest, SendMessageBytesMatchesTheFilterOnRandomFiles) {
  std::mt19937 random(20261218);
  const std::vector<std::string> pieces = {"plain line of text\r\n", ".dot\r\n", "..\r\n", ".\r\n", "\r\n",
                                           "lone lf\n", "lone cr\r", std::string("\0\r\n", 3),
                                           std::string(70000, 'x')};
  for (int round = 0; round < 40; ++round) {
    std::string text;
    const bool dense = round % 2 == 1;
    while (text.size() < 300000 + random() % 300000) {
      const unsigned pick = random() % 100;
      text += pick < (dense ? 20u : 97u) ? pieces[0] : pieces[random() % pieces.size()];
    }
    if (random() % 2 == 0) text.resize(text.size() - random() % 3);  // often no final line end
    const std::size_t readSize = 4096 + random() % 300000;
    SCOPED_TRACE("round " + std::to_string(round) + ", reads of " + std::to_string(readSize));
    ASSERT_TRUE(SendThroughFile(text, readSize, false, 0).Wire == Convert(text, {}));
    const int body = static_cast<int>(random() % 20000);
    ASSERT_TRUE(SendThroughFile(text, readSize, true, body).Wire == Convert(text, {}, true, body));
  }
}

// A file cut short while it is being sent: what was read goes out, the
// transfer ends where the file now ends, as with reads alone.
TEST_P(TMessageLineFilterTest, SendMessageBytesOfAFileTruncatedMeanwhileSendsWhatWasRead) {
  const std::string text = Lines("a line\r\n", 1000000) + ".last";
  const std::size_t readSize = 262144;
  TMemoryFile file(text);
  ASSERT_GE(file.Fd(), 0);
  TMessageLineFilter filter;
  TRecordedOutput out(file.Fd());
  out.OnFirstOutput = [&file] { ASSERT_EQ(::ftruncate(file.Fd(), 1000), 0); };
  EXPECT_EQ(SendMessageBytes(file.Fd(), readSize, filter, out), 0);
  EXPECT_TRUE(out.Wire == Convert(text.substr(0, readSize), {}));
}

TEST_P(TMessageLineFilterTest, SendMessageBytesStopsReadingOnceTheOutputIsClosedAndReportsReadErrors) {
  const std::string text = Lines("a line\r\n", 2000000);
  TMemoryFile file(text);
  ASSERT_GE(file.Fd(), 0);
  TMessageLineFilter filter;
  TRecordedOutput out(file.Fd());
  out.OpenUntil = 1;
  EXPECT_EQ(SendMessageBytes(file.Fd(), 262144, filter, out), 0);
  EXPECT_EQ(out.Wire.size(), 262144u - 262144u % 8);  // one read, up to its last line end
  EXPECT_EQ(::lseek(file.Fd(), 0, SEEK_CUR), 262144);

  // A folder opens but cannot be read.
  const int folder = ::open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(folder, 0);
  TMessageLineFilter again;
  TRecordedOutput nothing(folder);
  EXPECT_EQ(SendMessageBytes(folder, 4096, again, nothing), EISDIR);
  EXPECT_TRUE(nothing.Wire.empty());
  ::close(folder);
}

INSTANTIATE_TEST_SUITE_P(Scan, TMessageLineFilterTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& Info) {
                           return std::string(Info.param ? "VectorWhereAvailable" : "Portable");
                         });

}  // namespace
}  // namespace corv
