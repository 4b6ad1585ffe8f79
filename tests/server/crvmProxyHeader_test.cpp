// The PROXY header parser against the examples and limits of HAProxy's PROXY
// protocol document, whole and cut short, for both versions.
#include "server/crvmProxyHeader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/ProxyHeaders.h"

namespace corv {
namespace {

using test::Bytes;
using test::kProxyV2Sig;
using test::ProxyV2;

// The 12-byte block used by the TCP-over-IPv4 cases. It is cut to 11 bytes for the "too short"
// case and is too short for the IPv6 family.
const std::string kTcp4Body = Bytes({192, 168, 0, 1, 192, 168, 0, 11, 0xDC, 0x04, 0x01, 0xBB});  // 56324 -> 443
const std::string kTcp6Body =
    Bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,
           0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
           0xff, 0xff, 0xff, 0xff});
// The TLVs come after the addresses. The parser must step over them to the end that the header
// length gives.
const std::string kTlvs = Bytes({0x04, 0x00, 0x03, 'a', 'b', 'c', 0x05, 0x00, 0x00});  // NOOP, UNIQUE_ID

// A header that must parse completely. Relayed tells whether the addresses come from the header;
// when they don't, the IPs stay empty and the ports 0.
struct TDoneCase {
  const char* Name;
  std::string Header;
  int Version;
  bool Relayed;
  bool Local;
  const char* SourceIP;
  int SourcePort;
  const char* DestinationIP;
  int DestinationPort;
};

TEST(TcorvProxyHeaderTest, WholeHeadersAreReadWithTheirAddresses) {
  // The longest textual IPv6 address. It gives the 104-byte TCP6 line and the 107-byte UNKNOWN
  // line.
  const std::string v6max = "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";
  const std::vector<TDoneCase> cases = {
      {"v1 TCP4 document example", "PROXY TCP4 192.168.0.1 192.168.0.11 56324 443\r\n", 1, true, false,
       "192.168.0.1", 56324, "192.168.0.11", 443},
      {"v1 TCP4 longest line (56 bytes)", "PROXY TCP4 255.255.255.255 255.255.255.255 65535 65535\r\n", 1, true,
       false, "255.255.255.255", 65535, "255.255.255.255", 65535},
      {"v1 TCP4 zero values", "PROXY TCP4 0.0.0.0 10.0.0.0 0 0\r\n", 1, true, false, "0.0.0.0", 0, "10.0.0.0", 0},
      {"v1 TCP6 longest line (104 bytes)", "PROXY TCP6 " + v6max + " " + v6max + " 65535 65535\r\n", 1, true, false,
       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535},
      {"v1 TCP6 compressed, upper case", "PROXY TCP6 2001:DB8::1 ::1 4000 110\r\n", 1, true, false, "2001:db8::1",
       4000, "::1", 110},
      {"v1 TCP6 IPv4-mapped folds to IPv4", "PROXY TCP6 ::ffff:192.0.2.7 ::1 4000 110\r\n", 1, true, false,
       "192.0.2.7", 4000, "::1", 110},
      {"v1 UNKNOWN short form (15 bytes)", "PROXY UNKNOWN\r\n", 1, false, false, "", 0, "", 0},
      {"v1 UNKNOWN worst case (107 bytes)", "PROXY UNKNOWN " + v6max + " " + v6max + " 65535 65535\r\n", 1, false,
       false, "", 0, "", 0},
      {"v1 UNKNOWN ignores whatever follows", "PROXY UNKNOWN what ever\r\n", 1, false, false, "", 0, "", 0},
      {"v2 PROXY TCP over IPv4", ProxyV2(0x21, 0x11, kTcp4Body), 2, true, false, "192.168.0.1", 56324, "192.168.0.11",
       443},
      {"v2 PROXY TCP over IPv6", ProxyV2(0x21, 0x21, kTcp6Body), 2, true, false, "2001:db8::1", 65535,
       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535},
      {"v2 TLVs after the addresses are skipped", ProxyV2(0x21, 0x11, kTcp4Body + kTlvs), 2, true, false, "192.168.0.1",
       56324, "192.168.0.11", 443},
      {"v2 LOCAL (health check) without addresses", ProxyV2(0x20, 0x00, ""), 2, false, true, "", 0, "", 0},
      {"v2 LOCAL ignores the family and its addresses", ProxyV2(0x20, 0x11, kTcp4Body), 2, false, true, "", 0, "", 0},
      {"v2 PROXY over UNSPEC", ProxyV2(0x21, 0x00, ""), 2, false, false, "", 0, "", 0},
      {"v2 PROXY UDP falls back to the real endpoints", ProxyV2(0x21, 0x12, kTcp4Body), 2, false, false, "", 0, "", 0},
      {"v2 PROXY Unix stream falls back", ProxyV2(0x21, 0x31, std::string(216, 'x')), 2, false, false, "", 0, "", 0},
  };
  for (const TDoneCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string trailer = "USER alice\r\n";
    // A POP3 command follows each header, so Consumed shows that the parser stops exactly at the
    // header's end.
    const TcorvProxyHeader h = ParseProxyHeader(c.Header + trailer);
    ASSERT_EQ(h.Status, TcorvProxyStatus::Done) << h.Error;
    EXPECT_EQ(h.Version, c.Version);
    EXPECT_EQ(h.Consumed, c.Header.size());  // the dialogue's bytes are left alone
    EXPECT_EQ(h.Relayed, c.Relayed);
    EXPECT_EQ(h.Local, c.Local);
    EXPECT_EQ(h.SourceIP, c.SourceIP);
    EXPECT_EQ(h.SourcePort, c.SourcePort);
    EXPECT_EQ(h.DestinationIP, c.DestinationIP);
    EXPECT_EQ(h.DestinationPort, c.DestinationPort);
    // Every shorter piece of a header asks for more, never for a verdict.
    for (std::size_t n = 0; n < c.Header.size(); ++n) {
      // Every prefix from 0 bytes up to one short of the whole must answer NeedMore. An empty
      // input is included, so no cut reads as Invalid or Done.
      const TcorvProxyHeader part = ParseProxyHeader(std::string_view(c.Header).substr(0, n));
      ASSERT_EQ(part.Status, TcorvProxyStatus::NeedMore) << "first " << n << " bytes: " << part.Error;
    }
  }
}

TEST(TcorvProxyHeaderTest, AnythingElseIsInvalid) {
  struct TCase {
    const char* Name;
    std::string Bytes;
  };
  // 14 bytes of "PROXY UNKNOWN ", 92 fill bytes and CR LF make 108, one past the 107-byte line
  // limit.
  const std::string longUnknown = "PROXY UNKNOWN " + std::string(92, 'f') + "\r\n";  // 108 bytes
  // Index 11 is the last of the 12 signature bytes, so only the signature's final byte differs.
  std::string badSig = ProxyV2(0x21, 0x11, kTcp4Body);
  badSig[11] = 'X';
  const std::vector<TCase> cases = {
      {"a POP3 command", "USER alice\r\n"},
      {"lower-case proxy", "proxy TCP4 1.2.3.4 5.6.7.8 1 2\r\n"},
      {"v1 line past 107 bytes", longUnknown},
      {"v1 107 bytes without CR LF", "PROXY UNKNOWN " + std::string(93, 'f')},
      {"v1 ended by a bare LF", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\n"},
      {"v1 with a bare CR", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\rX"},
      {"v1 with a NUL", std::string("PROXY TCP4 1.2.3.4\0", 19)},
      {"v1 unknown protocol", "PROXY UDP4 1.2.3.4 5.6.7.8 1 2\r\n"},
      {"v1 two spaces", "PROXY TCP4  1.2.3.4 5.6.7.8 1 2\r\n"},
      {"v1 missing port", "PROXY TCP4 1.2.3.4 5.6.7.8 1\r\n"},
      {"v1 extra field", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2 3\r\n"},
      {"v1 heading zero in address", "PROXY TCP4 01.2.3.4 5.6.7.8 1 2\r\n"},
      {"v1 octet past 255", "PROXY TCP4 1.2.3.256 5.6.7.8 1 2\r\n"},
      {"v1 three octets", "PROXY TCP4 1.2.3 5.6.7.8 1 2\r\n"},
      {"v1 heading zero in port", "PROXY TCP4 1.2.3.4 5.6.7.8 01 2\r\n"},
      {"v1 port past 65535", "PROXY TCP4 1.2.3.4 5.6.7.8 65536 2\r\n"},
      {"v1 signed port", "PROXY TCP4 1.2.3.4 5.6.7.8 +1 2\r\n"},
      {"v1 TCP4 with IPv6", "PROXY TCP4 ::1 ::1 1 2\r\n"},
      {"v1 TCP6 with IPv4", "PROXY TCP6 1.2.3.4 5.6.7.8 1 2\r\n"},
      {"v1 TCP6 with a zone", "PROXY TCP6 fe80::1%eth0 ::1 1 2\r\n"},
      {"v1 TCP6 with two double colons", "PROXY TCP6 1::2::3 ::1 1 2\r\n"},
      {"v1 TCP6 with a host name", "PROXY TCP6 localhost ::1 1 2\r\n"},
      {"v2 signature broken", badSig},
      {"v2 version 1", ProxyV2(0x11, 0x11, kTcp4Body)},
      {"v2 version 3", ProxyV2(0x31, 0x11, kTcp4Body)},
      {"v2 version only (13 bytes)", kProxyV2Sig + "\x31"},
      {"v2 command 2", ProxyV2(0x22, 0x11, kTcp4Body)},
      {"v2 family 4", ProxyV2(0x21, 0x41, kTcp4Body)},
      {"v2 protocol 3", ProxyV2(0x21, 0x13, kTcp4Body)},
      {"v2 TCP4 address block too short", ProxyV2(0x21, 0x11, kTcp4Body.substr(0, 11))},
      {"v2 TCP6 address block too short", ProxyV2(0x21, 0x21, kTcp4Body)},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // A rejected header consumes nothing and gives no address, but it always carries an error
    // text.
    const TcorvProxyHeader h = ParseProxyHeader(c.Bytes);
    EXPECT_EQ(h.Status, TcorvProxyStatus::Invalid);
    EXPECT_FALSE(h.Error.empty());
    EXPECT_EQ(h.Consumed, 0u);
    EXPECT_TRUE(h.SourceIP.empty());
  }
}

// The length field covers the 12-byte address block plus 1000 padding bytes. Until all of them are
// there, the parser waits.
TEST(TcorvProxyHeaderTest, AV2LengthBeyondTheBytesWaitsForThem) {
  const std::string whole = ProxyV2(0x21, 0x11, kTcp4Body + std::string(1000, '\0'));
  EXPECT_EQ(ParseProxyHeader(whole.substr(0, whole.size() - 1)).Status, TcorvProxyStatus::NeedMore);
  const TcorvProxyHeader h = ParseProxyHeader(whole);
  ASSERT_EQ(h.Status, TcorvProxyStatus::Done);
  // The 16-byte fixed part plus 12 + 1000 gives 1028 bytes consumed.
  EXPECT_EQ(h.Consumed, 16u + 12u + 1000u);
}

}  // namespace
}  // namespace corv
