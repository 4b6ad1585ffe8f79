#include "common/crvmUtils.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "support/TempDir.h"

namespace corv {
namespace {

TEST(IncludeTrailingCharTest, AppendsOnlyWhenMissing) {
  EXPECT_EQ(IncludeTrailingChar("", '/'), "");
  EXPECT_EQ(IncludeTrailingChar("/mail", '/'), "/mail/");
  EXPECT_EQ(IncludeTrailingChar("/mail/", '/'), "/mail/");
}

TEST(PathPartsTest, FolderNameAndExtension) {
  struct Case {
    const char* path;
    const char* folder;
    const char* name;
    const char* stem;  // WithoutExtension(NamePart(path)): the id UIDL reports
  } cases[] = {
      {"/mail/anna/Inbox/1094.eml", "/mail/anna/Inbox/", "1094.eml", "1094"},
      {"1094.eml", "", "1094.eml", "1094"},
      {"/index.db", "/", "index.db", "index"},
      {"/mail/Inbox/", "/mail/Inbox/", "", ""},
      {"/mail.d/Inbox/name", "/mail.d/Inbox/", "name", "name"},  // a dot in a folder is no extension
      {"a/b.c.eml", "a/", "b.c.eml", "b.c"},
      {"a/.eml", "a/", ".eml", ""},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(FolderPart(c.path), c.folder);
    EXPECT_EQ(NamePart(c.path), c.name);
    EXPECT_EQ(WithoutExtension(NamePart(c.path)), c.stem);
  }
}

TEST(MatchesMaskTest, StarAndCase) {
  struct Case {
    const char* name;
    const char* mask;
    bool expected;
  } cases[] = {
      {"1.eml", "*.eml", true},  {"1.EML", "*.eml", true},     {"1.eml.tmp", "*.eml", false},
      {".eml", "*.eml", true},   {"a.emlx", "*.eml", false},   {"abc", "a*c", true},
      {"ac", "a*c", true},       {"abcbc", "a*bc", true},      {"abd", "a*c", false},
      {"x", "*", true},          {"index.db", "*.eml", false},
      // Only "*" is special: "?", "[" and "\\" stand for themselves, and "*"
      // takes "/" and a leading "." as any other character.
      {"abc", "a?c", false},     {"a?c", "a?c", true},         {"ab.eml", "a[b].eml", false},
      {"a[b].eml", "a[b].eml", true}, {"a[B].EML", "a[b].eml", true}, {"a\\b", "a\\b", true},
      {"ab", "a\\b", false},   {"x/y.eml", "*.eml", true},   {"x/.eml", "x*eml", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " ~ " + c.mask);
    EXPECT_EQ(MatchesMask(c.name, c.mask), c.expected);
  }
}

TEST(StrToUIntDefTest, Forms) {
  struct Case {
    const char* text;
    std::uint32_t expected;
  } cases[] = {
      {"0", 0},
      {"42", 42},
      {"  42", 42},
      {"+7", 7},
      {"4294967295", 4294967295u},
      {"4294967296", 0},               // low 32 bits
      {"-1", 4294967295u},             // low 32 bits of -1
      {"$FF", 255},
      {"0x1f", 31},
      {"0X10", 16},
      {"9223372036854775807", 4294967295u},
      {"9223372036854775808", 99},     // does not fit in 64 bits
      {"$FFFFFFFFFFFFFFFF", 4294967295u},
      {"$1FFFFFFFFFFFFFFFF", 99},
      {"42 ", 99},
      {"", 99},
      {" ", 99},
      {"4x", 99},
      {"$", 99},
      {"0x", 99},
      {"1.5", 99},
      {"\t5", 99},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    EXPECT_EQ(StrToUIntDef(c.text, 99), c.expected);
  }
}

TEST(StrToIntDefTest, ThirtyTwoBitRange) {
  EXPECT_EQ(StrToIntDef("2147483647", 7), 2147483647);
  EXPECT_EQ(StrToIntDef("-2147483648", 7), -2147483647 - 1);
  EXPECT_EQ(StrToIntDef("2147483648", 7), 7);
  EXPECT_EQ(StrToIntDef("0x185", 7), 389);
  EXPECT_EQ(StrToIntDef("$FFFFFFFF", 7), -1);
  EXPECT_EQ(StrToIntDef("$100000000", 7), 7);
  EXPECT_EQ(StrToIntDef("  12", 7), 12);
  EXPECT_EQ(StrToIntDef("12 ", 7), 7);
  EXPECT_EQ(StrToIntDef("yes", 7), 7);
}

TEST(ParseSizeValueTest, DigitsAndBinarySuffixes) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> expected;
  } cases[] = {
      {"0", 0},
      {"1048576", 1048576},
      {"10K", 10240},
      {"10k", 10240},
      {"500M", 500ull << 20},
      {"2g", 2ull << 30},
      {" 7M\t", 7ull << 20},
      {"18446744073709551615", UINT64_MAX},
      {"17179869183G", 17179869183ull << 30},  // the largest that fits
      // Refused: nothing a reader could take two ways.
      {"", std::nullopt},
      {"K", std::nullopt},
      {"-1", std::nullopt},
      {"+5", std::nullopt},
      {"1.5G", std::nullopt},
      {"10 M", std::nullopt},
      {"10KB", std::nullopt},
      {"10T", std::nullopt},
      {"0x10", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"17179869184G", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseSizeValue(c.text), c.expected);
  }
}

TEST(StrToFloatDefTest, Forms) {
  EXPECT_DOUBLE_EQ(StrToFloatDef("38412.5236111111", -1), 38412.5236111111);
  EXPECT_DOUBLE_EQ(StrToFloatDef("-1.5E3", -1), -1500);
  EXPECT_DOUBLE_EQ(StrToFloatDef("0", -1), 0);
  EXPECT_DOUBLE_EQ(StrToFloatDef("1e-6", -1), 1e-6);
  EXPECT_DOUBLE_EQ(StrToFloatDef("", -1), -1);
  EXPECT_DOUBLE_EQ(StrToFloatDef("1,5", -1), -1);
  EXPECT_DOUBLE_EQ(StrToFloatDef("inf", -1), -1);
  EXPECT_DOUBLE_EQ(StrToFloatDef("nan", -1), -1);
  EXPECT_DOUBLE_EQ(StrToFloatDef("0x10", -1), -1);
  EXPECT_DOUBLE_EQ(StrToFloatDef("abc", -1), -1);
  EXPECT_DOUBLE_EQ(StrToFloatDef("--1", -1), -1);
}

TEST(PackedDateStampTest, HourCountsFourteenForty) {
  // 1 March 2005 at 10:30:15.
  EXPECT_EQ(PackedDateStamp(EncodeDateTime(2005, 3, 1, 10, 30, 15)), 2517385047u);
  EXPECT_EQ(PackedDateStamp(EncodeDateTime(2005, 3, 1, 0, 0, 0)), 38412u * 65536u);
}

TEST(BareAddressTest, Rule) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"Anna <anna@example.org>", "anna@example.org"},
      {"  anna@example.org ", "anna@example.org"},
      {"<id@host>", "id@host"},
      {"\"Carl, B\" <carl@x>", "carl@x"},
      {"a <b", "b"},
      {"b> rest", "b"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(BareAddress(c.text), c.expected);
  }
}

TEST(AddressListToCommaTextTest, BareAddressesAsCommaText) {
  TD7StringList list(std::vector<std::string>{"Bert <bert@x>", "\"Carl, C\" <carl@y>"});
  EXPECT_EQ(AddressListToCommaText(list), "bert@x,carl@y");
  EXPECT_EQ(AddressListToCommaText(TD7StringList()), "");
}

}  // namespace
}  // namespace corv
