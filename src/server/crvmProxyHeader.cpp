#include "server/crvmProxyHeader.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/crvmNetworks.h"

namespace corv {

namespace {

constexpr std::string_view kV1Prefix = "PROXY ";
constexpr std::string_view kV2Signature("\r\n\r\n\0\r\nQUIT\n", 12);

TcorvProxyHeader Invalid(std::string Why) {
  TcorvProxyHeader h;
  h.Status = TcorvProxyStatus::Invalid;
  h.Error = std::move(Why);
  return h;
}

// True when Bytes is a (possibly whole) beginning of Pattern.
bool BeginsPattern(std::string_view Bytes, std::string_view Pattern) {
  const std::size_t n = std::min(Bytes.size(), Pattern.size());
  return Bytes.substr(0, n) == Pattern.substr(0, n);
}

// A decimal number without heading zeroes, at most Max.
std::optional<int> ParseDecimal(std::string_view Text, int Max) {
  if (Text.empty() || Text.size() > 5 || (Text.size() > 1 && Text[0] == '0')) return std::nullopt;
  int value = 0;
  for (const char c : Text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > Max) return std::nullopt;
  return value;
}

// Four decimals 0..255 without heading zeroes, one dot between each.
bool IsCanonicalIPv4(std::string_view Text) {
  for (int part = 0; part < 4; ++part) {
    const std::size_t dot = part < 3 ? Text.find('.') : Text.size();
    if (dot == std::string_view::npos || !ParseDecimal(Text.substr(0, dot), 255)) return false;
    Text.remove_prefix(part < 3 ? dot + 1 : dot);
  }
  return Text.empty();
}

bool IsIPv6Text(std::string_view Text) {
  return !Text.empty() && std::all_of(Text.begin(), Text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
  });
}

// Splits Text at single spaces; empty fields (two spaces) are kept, and fail later.
std::vector<std::string_view> SplitSpaces(std::string_view Text) {
  std::vector<std::string_view> fields;
  for (;;) {
    const std::size_t space = Text.find(' ');
    fields.push_back(Text.substr(0, space));
    if (space == std::string_view::npos) return fields;
    Text.remove_prefix(space + 1);
  }
}

TcorvProxyHeader ParseV1(std::string_view Bytes) {
  // Nothing but printable US-ASCII before the CR LF: a stray byte ends the
  // wait at once instead of after 107 bytes or the time-out.
  const std::size_t limit = std::min(Bytes.size(), kProxyV1MaxLength);
  std::size_t end = std::string_view::npos;
  for (std::size_t i = 0; i < limit; ++i) {
    const char c = Bytes[i];
    if (c == '\r') {
      if (i + 1 == Bytes.size()) break;  // the LF may follow
      if (i + 1 >= kProxyV1MaxLength || Bytes[i + 1] != '\n') return Invalid("PROXY v1 line with a bare CR");
      end = i;
      break;
    }
    if (c < 0x20 || c > 0x7E) return Invalid("PROXY v1 line with a control or non-ASCII byte");
  }
  if (end == std::string_view::npos) {
    if (Bytes.size() >= kProxyV1MaxLength) return Invalid("PROXY v1 line without CR LF in 107 bytes");
    TcorvProxyHeader more;
    return more;
  }
  const std::string_view line = Bytes.substr(kV1Prefix.size(), end - kV1Prefix.size());
  TcorvProxyHeader h;
  h.Version = 1;
  h.Consumed = end + 2;
  if (line == "UNKNOWN" || line.substr(0, 8) == "UNKNOWN ") {
    // The rest of the line is to be ignored; the real endpoints stand.
    h.Status = TcorvProxyStatus::Done;
    return h;
  }
  const std::vector<std::string_view> f = SplitSpaces(line);
  if (f.size() != 5 || (f[0] != "TCP4" && f[0] != "TCP6")) return Invalid("PROXY v1 line not TCP4, TCP6 or UNKNOWN with 4 fields");
  const bool v6 = f[0] == "TCP6";
  std::optional<TcorvIpAddress> source, destination;
  if (v6 ? IsIPv6Text(f[1]) && IsIPv6Text(f[2]) : IsCanonicalIPv4(f[1]) && IsCanonicalIPv4(f[2])) {
    source = TcorvIpAddress::Parse(f[1]);
    destination = TcorvIpAddress::Parse(f[2]);
  }
  // TCP6 needs IPv6 text (an IPv4-mapped address is still IPv6 text).
  if (!source || !destination || (v6 && (f[1].find(':') == std::string_view::npos ||
                                         f[2].find(':') == std::string_view::npos))) {
    return Invalid("PROXY v1 address not in its family's canonical form");
  }
  const std::optional<int> sourcePort = ParseDecimal(f[3], 65535);
  const std::optional<int> destinationPort = ParseDecimal(f[4], 65535);
  if (!sourcePort || !destinationPort) return Invalid("PROXY v1 port not a decimal 0..65535");
  h.Status = TcorvProxyStatus::Done;
  h.Relayed = true;
  h.SourceIP = source->ToString();
  h.DestinationIP = destination->ToString();
  h.SourcePort = *sourcePort;
  h.DestinationPort = *destinationPort;
  return h;
}

// The canonical text of an address in network order; an IPv4-mapped IPv6
// address comes out as IPv4, as the v1 text and the network lists have it.
std::string AddressFrom(const unsigned char* P, bool V6) {
  TcorvIpAddress a;
  a.V6 = V6;
  std::copy(P, P + (V6 ? 16 : 4), a.Bytes.begin());
  const std::optional<TcorvIpAddress> folded = TcorvIpAddress::Parse(a.ToString());
  return (folded ? *folded : a).ToString();
}

int PortFrom(const unsigned char* P) { return (P[0] << 8) | P[1]; }

TcorvProxyHeader ParseV2(std::string_view Bytes) {
  if (Bytes.size() < kProxyV2FixedLength) {
    if (Bytes.size() > kV2Signature.size() && (static_cast<unsigned char>(Bytes[12]) >> 4) != 2) {
      return Invalid("PROXY v2 header of version other than 2");
    }
    return TcorvProxyHeader{};
  }
  const auto* p = reinterpret_cast<const unsigned char*>(Bytes.data());
  const unsigned version = p[12] >> 4;
  const unsigned command = p[12] & 0x0F;
  const unsigned family = p[13] >> 4;
  const unsigned protocol = p[13] & 0x0F;
  const std::size_t length = (static_cast<std::size_t>(p[14]) << 8) | p[15];
  if (version != 2) return Invalid("PROXY v2 header of version other than 2");
  if (command > 1) return Invalid("PROXY v2 header with an unassigned command");
  if (family > 3 || protocol > 2) return Invalid("PROXY v2 header with an unassigned family or protocol");
  const bool tcp4 = command == 1 && p[13] == 0x11;
  const bool tcp6 = command == 1 && p[13] == 0x21;
  const std::size_t addressLength = tcp4 ? 12 : tcp6 ? 36 : 0;
  if (length < addressLength) return Invalid("PROXY v2 address block shorter than its family needs");
  if (Bytes.size() < kProxyV2FixedLength + length) return TcorvProxyHeader{};
  TcorvProxyHeader h;
  h.Status = TcorvProxyStatus::Done;
  h.Version = 2;
  h.Consumed = kProxyV2FixedLength + length;  // TLVs after the addresses are skipped
  h.Local = command == 0;
  if (tcp4 || tcp6) {
    const unsigned char* a = p + kProxyV2FixedLength;
    const std::size_t size = tcp6 ? 16 : 4;
    h.Relayed = true;
    h.SourceIP = AddressFrom(a, tcp6);
    h.DestinationIP = AddressFrom(a + size, tcp6);
    h.SourcePort = PortFrom(a + 2 * size);
    h.DestinationPort = PortFrom(a + 2 * size + 2);
  }
  // LOCAL, UNSPEC, UDP and Unix sockets: the real endpoints stand.
  return h;
}

}  // namespace

TcorvProxyHeader ParseProxyHeader(std::string_view Bytes) {
  if (BeginsPattern(Bytes, kV2Signature)) {
    return Bytes.size() < kV2Signature.size() ? TcorvProxyHeader{} : ParseV2(Bytes);
  }
  if (BeginsPattern(Bytes, kV1Prefix)) {
    return Bytes.size() < kV1Prefix.size() ? TcorvProxyHeader{} : ParseV1(Bytes);
  }
  return Invalid("no PROXY header");
}

}  // namespace corv
