// Client addresses and lists of networks (CIDR blocks), for the settings
// that treat peers by where they connect from.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corv {

// One IPv4 or IPv6 address. An IPv4-mapped IPv6 address (::ffff:a.b.c.d, as
// a dual-stack listener reports IPv4 peers) is the IPv4 address itself, so
// that one block matches a peer whichever listener it came through.
struct TcorvIpAddress {
  bool V6 = false;
  // Network order: the first 4 bytes for IPv4, all 16 for IPv6; the rest 0.
  std::array<std::uint8_t, 16> Bytes{};

  // "192.0.2.1", "2001:db8::1", "::ffff:192.0.2.1"; nothing for anything else
  // (no names, no zone, no brackets, no prefix).
  static std::optional<TcorvIpAddress> Parse(std::string_view Text);
  // The canonical text (inet_ntop's form).
  std::string ToString() const;
  // The number of address bits: 32 or 128.
  int Bits() const { return V6 ? 128 : 32; }
  // True when the first PrefixLength bits equal those of Other (same family).
  bool SharesPrefix(const TcorvIpAddress& Other, int PrefixLength) const;
  // The address with every bit past PrefixLength cleared.
  TcorvIpAddress Masked(int PrefixLength) const;

  friend bool operator==(const TcorvIpAddress&, const TcorvIpAddress&) = default;
};

// One network: an address and how many of its leading bits count.
struct TcorvNetwork {
  TcorvIpAddress Address;  // host bits cleared
  int PrefixLength = 0;

  bool Contains(const TcorvIpAddress& Address) const;
  // "192.0.2.0/24", "2001:db8::/32"
  std::string ToString() const;
};

// A list of networks as the settings write it: blocks separated by blanks or
// commas, each "address/length" or a bare address (all its bits). Empty text
// is an empty list, which contains no address.
class TcorvNetworkList {
 public:
  // Replaces the list. On a bad block the list is left as it was, false is
  // returned and Error names the block and why ("10.0.0.0/33: prefix length
  // out of range").
  bool Parse(std::string_view Text, std::string& Error);
  // True when some block contains the address; false for text that is no
  // address.
  bool Contains(const TcorvIpAddress& Address) const;
  bool Contains(std::string_view AddressText) const;
  bool Empty() const { return FNetworks.empty(); }
  const std::vector<TcorvNetwork>& Networks() const { return FNetworks; }
  // The blocks in canonical form, separated by single blanks.
  std::string ToString() const;

 private:
  std::vector<TcorvNetwork> FNetworks;
};

}  // namespace corv
