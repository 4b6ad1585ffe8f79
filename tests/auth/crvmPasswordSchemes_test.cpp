#include "auth/crvmPasswordSchemes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/crvmUtils.h"
#include "support/PasswordTools.h"

namespace corv {
namespace {

struct TToolCase {
  const char* Name;
  const char* Command;  // reads the password from stdin, prints the stored value
  const char* Prefix;   // put in front of what the tool prints
};

const TToolCase kToolCases[] = {
    {"slappasswd SSHA", "/usr/sbin/slappasswd -h '{SSHA}' -T \"$PW\"", ""},
    {"slappasswd SHA", "/usr/sbin/slappasswd -h '{SHA}' -T \"$PW\"", ""},
    {"slappasswd SSHA256", "/usr/sbin/slappasswd -o module-load=pw-sha2 -h '{SSHA256}' -T \"$PW\"", ""},
    {"slappasswd SSHA512", "/usr/sbin/slappasswd -o module-load=pw-sha2 -h '{SSHA512}' -T \"$PW\"", ""},
    {"mkpasswd sha-512", "/usr/bin/mkpasswd -m sha-512 --stdin < \"$PW\"", "{SHA512-CRYPT}"},
    {"mkpasswd sha-512 as CRYPT", "/usr/bin/mkpasswd -m sha-512 --stdin < \"$PW\"", "{CRYPT}"},
    {"mkpasswd sha-256", "/usr/bin/mkpasswd -m sha-256 --stdin < \"$PW\"", "{SHA256-CRYPT}"},
    {"mkpasswd yescrypt", "/usr/bin/mkpasswd -m yescrypt --stdin < \"$PW\"", "{CRYPT}"},
    {"argon2 i", "/usr/bin/argon2 somesaltsalt -i -e < \"$PW\"", "{ARGON2I}"},
    {"argon2 id", "/usr/bin/argon2 somesaltsalt -id -e -m 12 -t 2 < \"$PW\"", "{ARGON2ID}"},
    {"argon2 id lower-case scheme", "/usr/bin/argon2 othersaltsalt -id -e < \"$PW\"", "{argon2id}"},
};

TEST(TcorvPasswordSchemesTest, ReferenceToolHashesCheckTheirPasswordOnly) {
  const std::string password = "c0rrect horse\xC3\xA9";
  for (const TToolCase& c : kToolCases) {
    SCOPED_TRACE(c.Name);
    const std::string stored = c.Prefix + test::ReferenceHash(c.Command, password);
    ASSERT_TRUE(stored.starts_with("{")) << stored;
    EXPECT_NE(ParseStoredPassword(stored).Scheme, TcorvScheme::Unknown);
    EXPECT_TRUE(ParseStoredPassword(stored).WellFormed) << stored;
    EXPECT_EQ(CheckPassword(stored, password), TcorvPasswordMatch::Match) << stored;
    for (const std::string& wrong :
         {std::string(), std::string("C0rrect horse\xC3\xA9"), password + " ", password.substr(1), stored,
          password + std::string(1, '\0') + "x"}) {
      EXPECT_EQ(CheckPassword(stored, wrong), TcorvPasswordMatch::Mismatch) << stored << " given " << wrong;
    }
    // Without schemes (a file store that keeps plain passwords), the value is
    // just a text: the hash itself matches, the password does not.
    EXPECT_EQ(CheckPassword(stored, password, false), TcorvPasswordMatch::Mismatch);
    EXPECT_EQ(CheckPassword(stored, stored, false), TcorvPasswordMatch::Match);
  }
}

TEST(TcorvPasswordSchemesTest, ValuesThatNeverMatch) {
  const struct {
    const char* Name;
    std::string Stored;
    std::string Given;
  } cases[] = {
      {"unknown scheme", "{MD4}secret", "secret"},
      {"unknown scheme, whole value given", "{MD4}secret", "{MD4}secret"},
      {"empty scheme payload", "{SSHA}", ""},
      {"bad base64", "{SSHA}not*base64!", "x"},
      {"digest too short", "{SSHA256}AAAA", "x"},
      {"unsalted of the wrong length", "{SHA}AAAA", "x"},
      {"crypt of another scheme", "{SHA512-CRYPT}$5$abc$def", "x"},
      {"crypt that fails", "{CRYPT}*", "*"},
      {"argon2 of another type", "{ARGON2I}$argon2id$v=19$m=16,t=1,p=1$c2FsdHNhbHQ$AAAA", "x"},
      {"argon2 cost out of bounds", "{ARGON2ID}$argon2id$v=19$m=99999999,t=1,p=1$c2FsdHNhbHQ$AAAA", "x"},
      {"argon2 without hash", "{ARGON2ID}$argon2id$v=19$m=16,t=1,p=1$c2FsdHNhbHQ", "x"},
      {"empty plain", "{PLAIN}", ""},
      {"empty stored", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(CheckPassword(c.Stored, c.Given), TcorvPasswordMatch::Mismatch);
  }
}

TEST(TcorvPasswordSchemesTest, PlainAndUnprefixedValues) {
  const struct {
    const char* Name;
    std::string Stored;
    std::string Given;
    bool Match;
  } cases[] = {
      {"PLAIN", "{PLAIN}pass word", "pass word", true},
      {"plain ignoring scheme case", "{plain}pw", "pw", true},
      {"PLAIN wrong", "{PLAIN}pw", "PW", false},
      {"no prefix", "pw", "pw", true},
      {"no prefix, wrong", "pw", "pw ", false},
      {"a brace that opens no scheme", "{not a scheme}pw", "{not a scheme}pw", true},
      {"brace never closed", "{SSHA", "{SSHA", true},
      {"NUL inside a plain value", std::string("a\0b", 3), std::string("a\0b", 3), true},
      {"NUL inside, cut", std::string("a\0b", 3), "a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(CheckPassword(c.Stored, c.Given) == TcorvPasswordMatch::Match, c.Match);
  }
}

TEST(TcorvPasswordSchemesTest, MadeHashIsSaltedYescrypt) {
  const std::string a = MakePasswordHash("s3cret");
  const std::string b = MakePasswordHash("s3cret");
  ASSERT_TRUE(a.starts_with("{CRYPT}$y$")) << a;
  EXPECT_NE(a, b);
  EXPECT_EQ(CheckPassword(a, "s3cret"), TcorvPasswordMatch::Match);
  EXPECT_EQ(CheckPassword(b, "s3cret"), TcorvPasswordMatch::Match);
  EXPECT_EQ(CheckPassword(a, "s3cret "), TcorvPasswordMatch::Mismatch);
  EXPECT_EQ(MakePasswordHash(std::string("a\0b", 3)), "");
}

TEST(TcorvPasswordSchemesTest, SameSecretComparesBytes) {
  EXPECT_TRUE(SameSecret("", ""));
  EXPECT_TRUE(SameSecret("abc", "abc"));
  EXPECT_FALSE(SameSecret("abc", "abd"));
  EXPECT_FALSE(SameSecret("abc", "abcd"));
  EXPECT_FALSE(SameSecret("abc", ""));
}

}  // namespace
}  // namespace corv
