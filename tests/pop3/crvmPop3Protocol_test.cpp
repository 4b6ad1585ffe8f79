/*
 * Table-driven tests of the POP3 protocol helpers: splitting a command line into words, reading a
 * number argument, the traffic-log text of a line, the user-name check and filling reply texts
 * with values. Each table row runs under SCOPED_TRACE, so a failure names its case.
 */
#include "pop3/crvmPop3Protocol.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "pop3/crvmPop3Texts.h"

namespace corv {
namespace {

TEST(SplitCommandLineTest, WordsAndBlanks) {
  struct Case {
    const char* name;
    std::string line;
    std::string command;
    std::string arg1;
    std::string arg2;
    // Rest is the line after the first space with every blank kept, which a password needs: "RETR
    // 5" gives Arg1 "5" but Rest " 5", and only a space separates words, never a tab.
    std::string rest;
  } cases[] = {
      {"empty", "", "", "", "", ""},
      {"command alone", "STAT", "STAT", "", "", ""},
      {"two spaces before the argument", "RETR  5", "RETR", "5", "", " 5"},
      {"words beyond the third ignored", "TOP 1 10 x", "TOP", "1", "10", "1 10 x"},
      {"leading space gives empty command", " NOOP", "", "NOOP", "", "NOOP"},
      {"trailing spaces", "LIST 2   ", "LIST", "2", "", "2   "},
      {"tab does not separate", "RETR\t5", "RETR\t5", "", "", ""},
      {"tab stays inside an argument", "PASS a\tb c", "PASS", "a\tb", "c", "a\tb c"},
      {"only spaces", "   ", "", "", "", "  "},
      {"NUL is a byte like others", std::string("USER a\0b", 8), "USER", std::string("a\0b", 3), "",
       std::string("a\0b", 3)},
      {"blanks of a password kept", "PASS  two words ", "PASS", "two", "words", " two words "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TPop3CommandLine words = SplitCommandLine(c.line);
    EXPECT_EQ(words.Command, c.command);
    EXPECT_EQ(words.Arg1, c.arg1);
    EXPECT_EQ(words.Arg2, c.arg2);
    EXPECT_EQ(words.Rest, c.rest);
  }
}

TEST(ReadNumberArgumentTest, NumbersAndEverythingElse) {
  struct Case {
    const char* text;
    // -1 stands for anything that is no number or overflows an int, so a typed "-1" and "abc" give
    // the same result; "$10" and "0x10" both read as 16.
    int expected;
  } cases[] = {
      {"1", 1},     {"0", 0},       {"-1", -1},         {"-7", -7},       {"+3", 3},
      {"$10", 16},  {"0x10", 16},   {"", -1},           {"abc", -1},      {"1a", -1},
      {"1.5", -1},  {"99999999999", -1}, {"2147483647", 2147483647},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ReadNumberArgument(c.text), c.expected);
  }
}

// A PASS line in any case, after leading spaces and ended by a space or tab, logs only its command
// word without those spaces; every other line, " NOOP" included, is logged unchanged.
TEST(TrafficLogTextTest, PassNeverCarriesItsArgument) {
  struct Case {
    const char* line;
    const char* logged;
  } cases[] = {
      {"PASS secret", "PASS"},   {"pass secret", "pass"},   {" PASS secret", "PASS"},
      {"   PaSs x y", "PaSs"},   {"PASS\tsecret", "PASS"},  {"PASS", "PASS"},
      {"USER anna", "USER anna"}, {"PASSWORD x", "PASSWORD x"}, {" NOOP", " NOOP"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(TrafficLogText(c.line), c.logged);
  }
}

// "." and ".." fail but "..." passes, as does a dot inside a name; a slash or a NUL byte anywhere
// fails.
TEST(IsSafeUserNameTest, RefusesPathParts) {
  EXPECT_TRUE(IsSafeUserName("anna"));
  EXPECT_TRUE(IsSafeUserName("anna.b"));
  EXPECT_TRUE(IsSafeUserName("..."));
  EXPECT_FALSE(IsSafeUserName("."));
  EXPECT_FALSE(IsSafeUserName(".."));
  EXPECT_FALSE(IsSafeUserName("../x"));
  EXPECT_FALSE(IsSafeUserName("a/b"));
  EXPECT_FALSE(IsSafeUserName(std::string("a\0b", 3)));
}

TEST(FormatTextTest, FillsNumbersAndStrings) {
  EXPECT_EQ(FormatText(SNoSuchMessage, {-1}), "no such message -1");
  EXPECT_EQ(FormatText(SMailboxHas, {"anna", 3, 1043}), "\"anna\" mailbox has 3 messages (1043 octets)");
  EXPECT_EQ(FormatText(SNeverHeardOfMailbox, {""}), "never heard of mailbox \"\"");
  EXPECT_EQ(FormatText(SImplementation, {""}), "Halvo POP3 Server ");
  // Text passed for %s is not formatted again, so "50%d" comes out as written.
  EXPECT_EQ(FormatText(SValidMailbox, {"50%d"}), "\"50%d\" is a valid mailbox");
  EXPECT_EQ(FormatText("%d%%", {5}), "5%");
  EXPECT_EQ(FormatText(SValidMailbox, {std::string_view("a\0b", 3)}), std::string("\"a\0b\" is a valid mailbox", 24));
  // What has no value of its kind stays as written, and takes no value.
  struct Case {
    // A placeholder with no argument of its kind left stays literal and takes none: "%s %d" with
    // {5} gives "%s 5".
    std::string_view text;
    std::initializer_list<TFormatArg> args;
    std::string_view formatted;
  } cases[] = {
      {"%d and %d", {1}, "1 and %d"},
      {"%s %d", {5}, "%s 5"},
      {"100%", {}, "100%"},
      {"%x%%%", {}, "%x%%"},
      {"%%d%d", {7}, "%d7"},
      {"%d", {INT64_MIN}, "-9223372036854775808"},
      {"", {"unused"}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatText(c.text, c.args), c.formatted) << c.text;
}

}  // namespace
}  // namespace corv
