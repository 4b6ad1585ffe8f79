/*
 * Tests the helpers that mail import uses to read other servers' files and turn what it finds into
 * stored messages. Covered here: checking that a UIDL can serve as a file name, converting line
 * ends to CR LF, parsing Dovecot uidlists and Courier size lists, expanding UIDL formats,
 * splitting mbox files, building digest UIDLs and reading passwd-file lines. Most tests run a
 * table of inputs through one function, and SCOPED_TRACE names the row that failed. The tests
 * share no state. Split is the one helper, and it also checks that the mbox reader consumed the
 * whole text.
 */
#include "import/crvmImportFormats.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corv {
namespace {

// The length limit sits between 70 and 71 characters. Empty, "." and "..", a slash, a blank,
// control bytes, DEL and bytes of 0x80 and above are all refused. The remaining printable ASCII
// characters are accepted, backslash and quotes included.
TEST(TcrvmImportFormatsTest, StorableUidlFollowsFileNameRules) {
  const struct {
    const char* Name;
    std::string Uidl;
    bool Storable;
  } cases[] = {
      {"Dovecot default", "000000016b245236", true},
      {"every printable but slash", "!\"#$%&'()*+,-.:;<=>?@[\\]^_`{|}~", true},
      {"seventy characters", std::string(70, 'a'), true},
      {"seventy-one characters", std::string(71, 'a'), false},
      {"empty", "", false},
      {"dot", ".", false},
      {"dot dot", "..", false},
      {"slash", "a/b", false},
      {"blank", "a b", false},
      {"control", "a\x01", false},
      {"eight-bit", "caf\xc3\xa9", false},
      {"DEL", "a\x7f", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(IsStorableUidl(c.Uidl), c.Storable);
  }
}

TEST(TcrvmImportFormatsTest, StandInUidlIsStableStorableAndPerOccurrence) {
  // The result depends on both the text and the occurrence number. A second "same" in a mailbox
  // therefore gets a different name, and rerunning the same import gives the same names again.
  const std::string a = StandInUidl("../etc/passwd", 1);
  EXPECT_EQ(a, StandInUidl("../etc/passwd", 1));
  EXPECT_NE(a, StandInUidl("../etc/passwd", 2));
  EXPECT_NE(a, StandInUidl("../etc/passwe", 1));
  EXPECT_TRUE(IsStorableUidl(a));
  // Checks the length only for this input.
  EXPECT_EQ(a.size(), 41u);
}

// A LF, a lone CR and a CR LF each become one CR LF. LF followed by CR counts as two line ends, so
// "a\n\rb" gives "a\r\n\r\nb". A text that lacks a final line end does not gain one.
TEST(TcrvmImportFormatsTest, CrLfLineEndsKeepAMissingLastLineEnd) {
  const struct {
    const char* Name;
    const char* Input;
    const char* Expected;
  } cases[] = {
      {"LF", "a\nb\n", "a\r\nb\r\n"},
      {"CR LF stays", "a\r\nb\r\n", "a\r\nb\r\n"},
      {"lone CR", "a\rb\r", "a\r\nb\r\n"},
      {"no last line end", "a\nno end", "a\r\nno end"},
      {"empty", "", ""},
      {"LF CR is two ends", "a\n\rb", "a\r\n\r\nb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(WithCrLfLineEnds(c.Input), c.Expected);
  }
}

TEST(TcrvmImportFormatsTest, DovecotUidlistVersion3AsDovecotWritesIt) {
  // As a Dovecot 2.3 POP3 server left it, with the fields it may add.
  const std::string text =
      "3 V1797546456 N4 G254c0f07d861246ba77f000083ecc375\n"
      "1 W37 :1000.M1P1.host\n"
      "2 W37 :1001.M2P1.host:2,S\n"
      "3 GABC P0123-stored W40 :1002.M3P1.host,S=38,W=40:2,\n"
      "x bad\n"
      "4 no colon here\n";
  TcrvmUidlist list;
  std::string error;
  // The header gives version 3, V for UID validity, N for next UID and G for a GUID. In each entry
  // the base name starts after the first ':' and stops at ":2,". Fields before the colon are read
  // by their letter: G gives Guid and P gives Pop3Uidl, while W is skipped.
  ASSERT_TRUE(ParseDovecotUidlist(text, list, error)) << error;
  EXPECT_EQ(list.Version, 3);
  EXPECT_EQ(list.UidValidity, 1797546456u);
  EXPECT_EQ(list.NextUid, 4u);
  ASSERT_EQ(list.Entries.size(), 3u);
  EXPECT_EQ(list.Entries[0].BaseName, "1000.M1P1.host");
  EXPECT_EQ(list.Entries[1].BaseName, "1001.M2P1.host");
  EXPECT_EQ(list.Entries[2].Uid, 3u);
  EXPECT_EQ(list.Entries[2].BaseName, "1002.M3P1.host,S=38,W=40");
  EXPECT_EQ(list.Entries[2].Pop3Uidl, "0123-stored");
  EXPECT_EQ(list.Entries[2].Guid, "ABC");
  // The lines "x bad" and "4 no colon here" are counted, but they do not make the parse fail.
  EXPECT_EQ(list.BadLines, 2u);
}

TEST(TcrvmImportFormatsTest, DovecotUidlistVersion1AndBadHeaders) {
  TcrvmUidlist list;
  std::string error;
  // In version 1 the header is positional (version, UID validity, next UID) and an entry has no
  // colon prefix. CR LF line ends are read as well.
  ASSERT_TRUE(ParseDovecotUidlist("1 1275660208 3\r\n1 1000.a:2,S\r\n2 1001.b\r\n", list, error)) << error;
  EXPECT_EQ(list.Version, 1);
  EXPECT_EQ(list.UidValidity, 1275660208u);
  ASSERT_EQ(list.Entries.size(), 2u);
  EXPECT_EQ(list.Entries[0].BaseName, "1000.a");
  // Each header must fail and leave a message in error: empty text, version 2, version 3 without
  // V, a validity that is not numeric, a negative V, and a V beyond 32 bits.
  for (const char* bad : {"", "2 V1 N2\n", "3 N2 G00\n", "1 x 2\n", "3 V-1\n", "3 V99999999999\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseDovecotUidlist(bad, list, error));
    EXPECT_FALSE(error.empty());
  }
}

// %u is the UID and %v the validity. X before the letter prints lowercase hex, so 0xABCDEF12 with
// %08Xu gives "abcdef12". A leading 0 pads with zeros and a bare width pads with blanks. %f is the
// base name, %g the GUID and %% a literal percent sign.
TEST(TcrvmImportFormatsTest, UidlFormatExpandsAsDovecotShowsIt) {
  const struct {
    const char* Format;
    std::uint32_t Uid, Validity;
    const char* Expected;
  } cases[] = {
      {"%08Xu%08Xv", 1, 0x6b245236, "000000016b245236"},
      {"%08Xu%08Xv", 0xABCDEF12, 0x6b2461d8, "abcdef126b2461d8"},
      {"%u", 42, 7, "42"},
      {"%v.%u", 42, 7, "7.42"},
      {"%Xu", 255, 0, "ff"},
      {"%5u", 42, 0, "   42"},
      {"%f", 1, 1, "1000.M1P1.host"},
      {"%g", 1, 1, "guid-1"},
      {"100%%-%u", 3, 0, "100%-3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Format);
    std::string error;
    EXPECT_TRUE(ValidUidlFormat(c.Format, error)) << error;
    EXPECT_EQ(ExpandUidlFormat(c.Format, c.Uid, c.Validity, "1000.M1P1.host", "guid-1"), c.Expected);
  }
  // When the GUID is empty, %g falls back to the base name.
  EXPECT_EQ(ExpandUidlFormat("%g", 1, 1, "base", ""), "base");
  // Each of these must fail: an empty format, an unknown letter, a lone '%', an X with no letter
  // after it, a width on %%, and a width of 999.
  for (const char* bad : {"", "%m", "%", "%08X", "%08%", "%999u"}) {
    SCOPED_TRACE(bad);
    std::string error;
    EXPECT_FALSE(ValidUidlFormat(bad, error));
    EXPECT_FALSE(error.empty());
  }
}

TEST(TcrvmImportFormatsTest, CourierSizeListGivesItsUidls) {
  TcrvmSizeList list;
  std::string error;
  // "/2 5 1111" marks version 2. An entry with a nonzero number, such as "3:1111", yields
  // "UID3-1111". An entry with "0:0" falls back to its base name. "broken" and "1002.c x" are
  // counted as bad lines.
  ASSERT_TRUE(ParseCourierSizeList("/2 5 1111\n1000.a:2,S 120 3:1111\n1001.b 99 0:0\nbroken\n1002.c x\n", list,
                                   error))
      << error;
  EXPECT_EQ(list.Version, 2);
  ASSERT_EQ(list.Entries.size(), 2u);
  EXPECT_EQ(list.BadLines, 2u);
  EXPECT_EQ(CourierUidl(list, list.Entries[0]), "UID3-1111");
  EXPECT_EQ(CourierUidl(list, list.Entries[1]), "1001.b");

  // With no "/" header line the list is read as version 1. The ":2," suffix is cut from the name,
  // and the name becomes the UIDL.
  ASSERT_TRUE(ParseCourierSizeList("1000.a:2, 120\n", list, error));
  EXPECT_EQ(list.Version, 1);
  ASSERT_EQ(list.Entries.size(), 1u);
  EXPECT_EQ(CourierUidl(list, list.Entries[0]), "1000.a");
  // Version 3 size lists are refused.
  EXPECT_FALSE(ParseCourierSizeList("/3 1 1\n", list, error));
}

// Drains the reader until Next returns false. It then checks that Position reached the end of the
// text, so leading junk and a final line with no line end are consumed, not left behind.
std::vector<TcrvmMboxMessage> Split(std::string_view Text, TcrvmMboxQuoting Quoting) {
  TcrvmMboxReader reader(Text, Quoting);
  std::vector<TcrvmMboxMessage> messages;
  TcrvmMboxMessage message;
  while (reader.Next(message)) messages.push_back(message);
  EXPECT_EQ(reader.Position(), Text.size());
  return messages;
}

// Text before the first "From " line is dropped, as is the From_ line itself. Status, X-UID,
// X-Keywords (continuation line included) and Content-Length are removed from the header only;
// X-UIDL stays and is also returned, trimmed, in XUidl. The blank line before the next From_ line
// is dropped, LF becomes CR LF, and the last message gains a final line end.
TEST(TcrvmImportFormatsTest, MboxSplitsUnquotesAndKeepsOnlyTheMessage) {
  const std::string mbox =
      "junk before the first message\n"
      "From zoe@example.org Wed Dec 16 10:00:00 2026\n"
      "From: zoe@example.org\n"
      "X-UIDL:  1a2b3c \n"
      "Status: RO\n"
      "X-UID: 1\n"
      "X-Keywords: a\n"
      "  b\n"
      "Content-Length: 40\n"
      "Subject: one\n"
      "\n"
      ">From the start\n"
      ">>From twice\n"
      ">Fromage\n"
      "Status: in the body stays\n"
      "\n"
      "From bob Wed Dec 16 10:01:00 2026\r\n"
      "Subject: two\r\n"
      "\r\n"
      "no blank line at the end";
  // Rd removes one '>' from a line of any number of '>' followed by "From ". O does so only when
  // there is exactly one '>'. None keeps every quote. ">Fromage" stays in all three modes because
  // "From" is not followed by a blank.
  const struct {
    const char* Name;
    TcrvmMboxQuoting Quoting;
    const char* Body;
  } cases[] = {
      {"mboxrd", TcrvmMboxQuoting::Rd, "From the start\r\n>From twice\r\n"},
      {"mboxo", TcrvmMboxQuoting::O, "From the start\r\n>>From twice\r\n"},
      {"none", TcrvmMboxQuoting::None, ">From the start\r\n>>From twice\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::vector<TcrvmMboxMessage> messages = Split(mbox, c.Quoting);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].XUidl, "1a2b3c");
    EXPECT_EQ(messages[0].Content, std::string("From: zoe@example.org\r\nX-UIDL:  1a2b3c \r\nSubject: one\r\n\r\n") +
                                       c.Body + ">Fromage\r\nStatus: in the body stays\r\n");
    EXPECT_EQ(messages[1].XUidl, "");
    EXPECT_EQ(messages[1].Content, "Subject: two\r\n\r\nno blank line at the end\r\n");
  }
  EXPECT_TRUE(Split("", TcrvmMboxQuoting::Rd).empty());
  EXPECT_TRUE(Split("no From line at all\n", TcrvmMboxQuoting::Rd).empty());
  // Two From_ lines in a row give a first message with empty content.
  const std::vector<TcrvmMboxMessage> empty = Split("From a\nFrom b\n\n", TcrvmMboxQuoting::Rd);
  ASSERT_EQ(empty.size(), 2u);
  EXPECT_EQ(empty[0].Content, "");
}

// The first occurrence is the bare 32-digit digest, and a later occurrence n appends "-n". This
// keeps identical copies of one message apart.
TEST(TcrvmImportFormatsTest, DigestUidlTellsCopiesApart) {
  const std::string first = DigestUidl("Subject: a\r\n\r\nx\r\n", 1);
  EXPECT_EQ(first.size(), 32u);
  EXPECT_EQ(first, DigestUidl("Subject: a\r\n\r\nx\r\n", 1));
  EXPECT_EQ(DigestUidl("Subject: a\r\n\r\nx\r\n", 2), first + "-2");
  EXPECT_NE(first, DigestUidl("Subject: b\r\n\r\nx\r\n", 1));
  // The SHA-256 of the empty text, cut to 32 digits.
  EXPECT_EQ(DigestUidl("", 1), "e3b0c44298fc1c149afbf4c8996fb924");
}

// A braced scheme is kept with the password, and fields after the password are ignored. In the one
// case shown, a password with no braces gains "{CRYPT}", and a trailing CR is cut. An empty
// password still makes an account. Blank lines and lines whose first non-blank character is '#'
// are skipped. A missing colon, an empty or path-like user, a blank in the user, or a control byte
// makes the line bad.
TEST(TcrvmImportFormatsTest, PasswdFileLines) {
  const struct {
    const char* Name;
    const char* Line;
    TcrvmPasswdLineKind Kind;
    const char* User;
    const char* Password;
  } cases[] = {
      {"scheme kept", "anna:{SHA512-CRYPT}$6$salt$hash:1000:1000::/home/anna::userdb_mail=x",
       TcrvmPasswdLineKind::Account, "anna", "{SHA512-CRYPT}$6$salt$hash"},
      {"plain scheme", "bert@example.org:{PLAIN}secret", TcrvmPasswdLineKind::Account, "bert@example.org",
       "{PLAIN}secret"},
      {"crypt without prefix", "carl:$y$j9T$abc$def::::::\r", TcrvmPasswdLineKind::Account, "carl", "{CRYPT}$y$j9T$abc$def"},
      {"no password", "dora::1000", TcrvmPasswdLineKind::Account, "dora", ""},
      {"comment", "  # anna:{PLAIN}x", TcrvmPasswdLineKind::Skip, "", ""},
      {"empty", "", TcrvmPasswdLineKind::Skip, "", ""},
      {"no colon", "anna", TcrvmPasswdLineKind::Bad, "", ""},
      {"empty user", ":{PLAIN}x", TcrvmPasswdLineKind::Bad, "", ""},
      {"dot dot", "..:{PLAIN}x", TcrvmPasswdLineKind::Bad, "", ""},
      {"slash", "../x:{PLAIN}x", TcrvmPasswdLineKind::Bad, "", ""},
      {"blank", "an na:{PLAIN}x", TcrvmPasswdLineKind::Bad, "", ""},
      {"control in password", "anna:{PLAIN}a\x01", TcrvmPasswdLineKind::Bad, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const TcrvmPasswdLine line = ParsePasswdFileLine(c.Line);
    EXPECT_EQ(line.Kind, c.Kind);
    EXPECT_EQ(line.User, c.User);
    EXPECT_EQ(line.Password, c.Password);
    // Error is set for bad lines only, and stays empty for accounts and skipped lines.
    EXPECT_EQ(line.Error.empty(), c.Kind != TcrvmPasswdLineKind::Bad);
  }
}

}  // namespace
}  // namespace corv
