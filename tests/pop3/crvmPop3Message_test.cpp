#include "pop3/crvmPop3Message.h"

#include <gtest/gtest.h>

#include <random>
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

INSTANTIATE_TEST_SUITE_P(Scan, TMessageLineFilterTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& Info) {
                           return std::string(Info.param ? "VectorWhereAvailable" : "Portable");
                         });

}  // namespace
}  // namespace corv
