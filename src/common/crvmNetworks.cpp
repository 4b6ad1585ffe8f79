#include "common/crvmNetworks.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace corv {

std::optional<TcorvIpAddress> TcorvIpAddress::Parse(std::string_view Text) {
  // inet_pton wants a terminated string and takes nothing but the address.
  if (Text.empty() || Text.size() >= INET6_ADDRSTRLEN || Text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string text(Text);
  TcorvIpAddress result;
  if (inet_pton(AF_INET, text.c_str(), result.Bytes.data()) == 1) return result;
  if (inet_pton(AF_INET6, text.c_str(), result.Bytes.data()) != 1) return std::nullopt;
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(result.Bytes.data(), kMapped, sizeof kMapped) == 0) {
    std::memmove(result.Bytes.data(), result.Bytes.data() + 12, 4);
    std::memset(result.Bytes.data() + 4, 0, 12);
    return result;
  }
  result.V6 = true;
  return result;
}

std::string TcorvIpAddress::ToString() const {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(V6 ? AF_INET6 : AF_INET, Bytes.data(), text, sizeof text);
  return text;
}

bool TcorvIpAddress::SharesPrefix(const TcorvIpAddress& Other, int PrefixLength) const {
  // The same bits as comparing Masked(PrefixLength) of both, without making
  // them: this runs for every check of a peer against a list of networks.
  if (V6 != Other.V6) return false;
  const int bits = std::clamp(PrefixLength, 0, 128);
  const auto whole = static_cast<std::size_t>(bits / 8);
  if (std::memcmp(Bytes.data(), Other.Bytes.data(), whole) != 0) return false;
  if (bits % 8 == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xFF00u >> (bits % 8));
  return ((Bytes[whole] ^ Other.Bytes[whole]) & mask) == 0;
}

TcorvIpAddress TcorvIpAddress::Masked(int PrefixLength) const {
  TcorvIpAddress result = *this;
  for (int bit = PrefixLength < 0 ? 0 : PrefixLength; bit < 128; ++bit) {
    result.Bytes[static_cast<std::size_t>(bit / 8)] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
  }
  return result;
}

bool TcorvNetwork::Contains(const TcorvIpAddress& Other) const {
  return Address.SharesPrefix(Other, PrefixLength);
}

std::string TcorvNetwork::ToString() const { return Address.ToString() + "/" + std::to_string(PrefixLength); }

namespace {

bool ParseNetwork(std::string_view Block, TcorvNetwork& Network, std::string& Why) {
  const auto slash = Block.find('/');
  const auto address = TcorvIpAddress::Parse(Block.substr(0, slash));
  if (!address) {
    Why = "not an IP address";
    return false;
  }
  int length = address->Bits();
  if (slash != std::string_view::npos) {
    const std::string_view digits = Block.substr(slash + 1);
    const char* end = digits.data() + digits.size();
    const auto [ptr, ec] = std::from_chars(digits.data(), end, length);
    if (digits.empty() || ec != std::errc() || ptr != end || digits.front() == '+') {
      Why = "prefix length is not a number";
      return false;
    }
    if (length < 0 || length > address->Bits()) {
      Why = "prefix length out of range";
      return false;
    }
  }
  Network.PrefixLength = length;
  Network.Address = address->Masked(length);
  return true;
}

}  // namespace

bool TcorvNetworkList::Parse(std::string_view Text, std::string& Error) {
  std::vector<TcorvNetwork> networks;
  std::size_t pos = 0;
  while (pos < Text.size()) {
    const std::size_t start = Text.find_first_not_of(" \t,", pos);
    if (start == std::string_view::npos) break;
    std::size_t end = Text.find_first_of(" \t,", start);
    if (end == std::string_view::npos) end = Text.size();
    const std::string_view block = Text.substr(start, end - start);
    TcorvNetwork network;
    std::string why;
    if (!ParseNetwork(block, network, why)) {
      Error = std::string(block) + ": " + why;
      return false;
    }
    networks.push_back(network);
    pos = end;
  }
  FNetworks = std::move(networks);
  return true;
}

bool TcorvNetworkList::Contains(const TcorvIpAddress& Address) const {
  for (const auto& network : FNetworks) {
    if (network.Contains(Address)) return true;
  }
  return false;
}

bool TcorvNetworkList::Contains(std::string_view AddressText) const {
  const auto address = TcorvIpAddress::Parse(AddressText);
  return address && Contains(*address);
}

std::string TcorvNetworkList::ToString() const {
  std::string text;
  for (const auto& network : FNetworks) {
    if (!text.empty()) text += ' ';
    text += network.ToString();
  }
  return text;
}

}  // namespace corv
