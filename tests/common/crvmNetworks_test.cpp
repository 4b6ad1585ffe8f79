#include "common/crvmNetworks.h"

#include <gtest/gtest.h>

#include <string>

namespace corv {
namespace {

TEST(IpAddressTest, ParsesBothFamiliesAndFoldsMappedIpv4) {
  struct Case {
    const char* text;
    bool valid;
    bool v6;
    const char* canonical;
  } cases[] = {
      {"192.0.2.1", true, false, "192.0.2.1"},
      {"::ffff:192.0.2.1", true, false, "192.0.2.1"},
      {"::FFFF:127.0.0.1", true, false, "127.0.0.1"},
      {"2001:DB8:0::1", true, true, "2001:db8::1"},
      {"::1", true, true, "::1"},
      {"::", true, true, "::"},
      {"", false, false, ""},
      {"192.0.2", false, false, ""},
      {"192.0.2.256", false, false, ""},
      {"192.0.2.1/32", false, false, ""},
      {" 192.0.2.1", false, false, ""},
      {"[::1]", false, false, ""},
      {"fe80::1%eth0", false, false, ""},
      {"localhost", false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto address = TcorvIpAddress::Parse(c.text);
    ASSERT_EQ(address.has_value(), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(address->V6, c.v6);
    EXPECT_EQ(address->ToString(), c.canonical);
  }
  // A NUL inside the text must not cut it short into a valid address.
  EXPECT_FALSE(TcorvIpAddress::Parse(std::string("10.0.0.1\0junk", 13)));
}

// Two addresses that first differ at bit N share every prefix up to N bits
// long and none longer, in both families.
TEST(IpAddressTest, SharesPrefixUpToTheFirstDifferingBit) {
  for (const char* base : {"10.1.2.3", "2001:db8::5"}) {
    const TcorvIpAddress a = *TcorvIpAddress::Parse(base);
    for (int differing = 0; differing < a.Bits(); ++differing) {
      TcorvIpAddress b = a;
      b.Bytes[static_cast<std::size_t>(differing / 8)] ^= static_cast<std::uint8_t>(0x80u >> (differing % 8));
      for (int length = -1; length <= 129; ++length) {
        SCOPED_TRACE(std::string(base) + " bit " + std::to_string(differing) + " /" + std::to_string(length));
        EXPECT_EQ(a.SharesPrefix(b, length), length <= differing);
        EXPECT_TRUE(a.SharesPrefix(a, length));
      }
    }
  }
  EXPECT_FALSE(TcorvIpAddress::Parse("0.0.0.0")->SharesPrefix(*TcorvIpAddress::Parse("::"), 0));
}

TEST(NetworkListTest, MembershipAtTheEdgesOfEachBlock) {
  TcorvNetworkList list;
  std::string error;
  ASSERT_TRUE(list.Parse("127.0.0.0/8 ::1/128, 10.1.2.3/20,2001:db8:1::/48  192.0.2.7", error)) << error;
  EXPECT_EQ(list.ToString(), "127.0.0.0/8 ::1/128 10.1.0.0/20 2001:db8:1::/48 192.0.2.7/32");
  struct Case {
    const char* address;
    bool inside;
  } cases[] = {
      {"127.0.0.1", true},         {"127.255.255.255", true},  {"128.0.0.0", false},
      {"::ffff:127.0.0.2", true},  {"::1", true},              {"::2", false},
      {"10.1.15.255", true},       {"10.1.16.0", false},       {"10.0.255.255", false},
      {"2001:db8:1:ffff::1", true}, {"2001:db8:2::", false},   {"192.0.2.7", true},
      {"192.0.2.8", false},        {"::7f00:1", false},        {"not an address", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(list.Contains(std::string_view(c.address)), c.inside);
  }
}

TEST(NetworkListTest, ZeroLengthBlocksMatchTheirWholeFamilyOnly) {
  TcorvNetworkList list;
  std::string error;
  ASSERT_TRUE(list.Parse("0.0.0.0/0", error));
  EXPECT_TRUE(list.Contains(std::string_view("203.0.113.9")));
  EXPECT_FALSE(list.Contains(std::string_view("2001:db8::9")));
  ASSERT_TRUE(list.Parse("::/0", error));
  EXPECT_TRUE(list.Contains(std::string_view("2001:db8::9")));
  EXPECT_FALSE(list.Contains(std::string_view("203.0.113.9")));
}

TEST(NetworkListTest, BadBlockIsNamedAndKeepsTheOldList) {
  TcorvNetworkList list;
  std::string error;
  ASSERT_TRUE(list.Parse("10.0.0.0/8", error));
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"10.0.0.0/33", "10.0.0.0/33: prefix length out of range"},
      {"::/129", "::/129: prefix length out of range"},
      {"10.0.0.0/", "10.0.0.0/: prefix length is not a number"},
      {"10.0.0.0/+8", "10.0.0.0/+8: prefix length is not a number"},
      {"10.0.0.0/8x", "10.0.0.0/8x: prefix length is not a number"},
      {"127.0.0.0/8 example.org", "example.org: not an IP address"},
      {"10.0.0.0;rm", "10.0.0.0;rm: not an IP address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    error.clear();
    EXPECT_FALSE(list.Parse(c.text, error));
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(list.ToString(), "10.0.0.0/8");
  }
  ASSERT_TRUE(list.Parse(" , ", error));
  EXPECT_TRUE(list.Empty());
  EXPECT_FALSE(list.Contains(std::string_view("127.0.0.1")));
}

}  // namespace
}  // namespace corv
