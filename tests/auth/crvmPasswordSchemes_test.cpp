#include "auth/crvmPasswordSchemes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/crvmUtils.h"
#include "support/CheckSlotsTaken.h"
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
      {"argon2 memory out of bounds", "{ARGON2ID}$argon2id$v=19$m=99999999,t=1,p=1$c2FsdHNhbHQ$AAAA", "x"},
      {"argon2 without hash", "{ARGON2ID}$argon2id$v=19$m=16,t=1,p=1$c2FsdHNhbHQ", "x"},
      {"empty plain", "{PLAIN}", ""},
      {"empty stored", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const TcorvPasswordMatch result = CheckPassword(c.Stored, c.Given);
    EXPECT_TRUE(result == TcorvPasswordMatch::Mismatch || result == TcorvPasswordMatch::OverCostCap);
  }
}

// Costs past the caps make a value no well-formed one of its scheme: it is
// never computed (each over-cap value here would take seconds to minutes or
// gigabytes) and never matches. At the caps a value is taken.
TEST(TcorvPasswordSchemesTest, CostCapsOfEveryScheme) {
  const struct {
    const char* Name;
    std::string Stored;
    bool OverCap;
  } cases[] = {
      {"argon2 at 256 MiB and 10 passes", "{ARGON2ID}$argon2id$v=19$m=262144,t=10,p=4$c2FsdHNhbHQ$AAAA", false},
      {"argon2 memory past 256 MiB", "{ARGON2ID}$argon2id$v=19$m=262145,t=1,p=1$c2FsdHNhbHQ$AAAA", true},
      {"argon2 1 GiB", "{ARGON2I}$argon2i$v=19$m=1048576,t=1,p=1$c2FsdHNhbHQ$AAAA", true},
      {"argon2 passes past 10", "{ARGON2ID}$argon2id$m=65536,t=11,p=1$c2FsdHNhbHQ$AAAA", true},
      {"argon2 lanes past 64", "{ARGON2ID}$argon2id$v=19$m=65536,t=1,p=65$c2FsdHNhbHQ$AAAA", true},
      {"sha512-crypt default rounds", "{CRYPT}$6$saltsalt$AAAA", false},
      {"sha512-crypt at 50000 rounds", "{SHA512-CRYPT}$6$rounds=50000$saltsalt$AAAA", false},
      {"sha512-crypt past 50000 rounds", "{SHA512-CRYPT}$6$rounds=50001$saltsalt$AAAA", true},
      {"sha256-crypt of 999999999 rounds", "{SHA256-CRYPT}$5$rounds=999999999$saltsalt$AAAA", true},
      {"sha-crypt rounds unreadable", "{CRYPT}$5$rounds=x$saltsalt$AAAA", true},
      {"bcrypt cost 13", "{CRYPT}$2b$13$abcdefghijklmnopqrstuu", false},
      {"bcrypt cost 14", "{CRYPT}$2b$14$abcdefghijklmnopqrstuu", true},
      {"bcrypt cost 31", "{CRYPT}$2y$31$abcdefghijklmnopqrstuu", true},
      {"yescrypt default", "{CRYPT}$y$j9T$saltsalt$AAAA", false},
      {"yescrypt at 128 MiB", "{CRYPT}$y$jCT$saltsalt$AAAA", false},
      {"yescrypt at 256 MiB", "{CRYPT}$y$jDT$saltsalt$AAAA", true},
      {"yescrypt with extra parameters", "{CRYPT}$y$j9T5/$saltsalt$AAAA", true},
      {"gost-yescrypt at 256 MiB", "{CRYPT}$gy$jDT$saltsalt$AAAA", true},
      {"scrypt at 64 MiB", "{CRYPT}$7$CU..../....saltsalt$AAAA", false},
      {"scrypt at 512 MiB", "{CRYPT}$7$FU..../....saltsalt$AAAA", true},
      {"sha1crypt of 2500001 iterations", "{CRYPT}$sha1$2500001$saltsalt$AAAA", true},
      {"md5crypt: a fixed cost", "{CRYPT}$1$saltsalt$AAAA", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const TcorvStoredPassword parsed = ParseStoredPassword(c.Stored);
    EXPECT_EQ(parsed.OverCostCap, c.OverCap);
    EXPECT_EQ(parsed.WellFormed, !c.OverCap);
    if (c.OverCap) {
      EXPECT_EQ(CheckPassword(c.Stored, "x"), TcorvPasswordMatch::OverCostCap);
    }
  }
  // Real values at the caps log in.
  const std::string pw = "capped";
  for (const char* command : {"/usr/bin/mkpasswd -m sha-512 -R 50000 --stdin < \"$PW\"",
                              "/usr/bin/mkpasswd -m bcrypt -R 5 --stdin < \"$PW\""}) {
    SCOPED_TRACE(command);
    const std::string stored = "{CRYPT}" + test::ReferenceHash(command, pw);
    EXPECT_EQ(CheckPassword(stored, pw), TcorvPasswordMatch::Match) << stored;
  }
}

// At most CheckSlots().Limit() costly checks run at once; a check that finds
// no slot within the wait computes nothing and says Busy. Plain values and
// digests take no slot.
TEST(TcorvPasswordSchemesTest, CostlyChecksTakeASlot) {
  const std::string hashed = MakePasswordHash("pw");
  EXPECT_GE(CheckSlots().Limit(), 1u);
  {
    test::TCheckSlotsTaken taken;
    ASSERT_TRUE(taken.Held());
    EXPECT_EQ(CheckPassword(hashed, "pw"), TcorvPasswordMatch::Busy);
    EXPECT_EQ(CheckPassword("{PLAIN}pw", "pw"), TcorvPasswordMatch::Match);
    EXPECT_EQ(CheckPassword(test::ReferenceHash(test::kSlappasswdSsha, "pw"), "pw"), TcorvPasswordMatch::Match);
    EXPECT_EQ(CheckSlots().InUse(), 1u);
  }
  EXPECT_EQ(CheckSlots().InUse(), 0u);
  EXPECT_EQ(CheckPassword(hashed, "pw"), TcorvPasswordMatch::Match);
  EXPECT_EQ(CheckSlots().InUse(), 0u);
}

TEST(TcorvPasswordSchemesTest, DummyValueHasTheStoresDefaultScheme) {
  const std::string hashed = MakeDummyStoredPassword(true);
  EXPECT_TRUE(hashed.starts_with("{CRYPT}$y$")) << hashed;
  EXPECT_NE(hashed, MakeDummyStoredPassword(true));
  const std::string plain = MakeDummyStoredPassword(false);
  EXPECT_EQ(ParseStoredPassword(plain).Scheme, TcorvScheme::None);
  EXPECT_GE(plain.size(), 16u);
  EXPECT_NE(plain, MakeDummyStoredPassword(false));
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
