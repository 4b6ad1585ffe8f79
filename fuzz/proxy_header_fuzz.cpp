// The PROXY header parser (v1 text and v2 binary).
//
// - Any bytes get a verdict without fault.
// - Done consumes at least the fixed part and never more than was given; a
//   relayed header names source and destination in canonical text.
// - A verdict does not depend on bytes after the header: Done over a prefix
//   stays Done with the same reading when more bytes follow, and every
//   shorter prefix of a whole header asks for more.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "FuzzSupport.h"
#include "common/crvmNetworks.h"
#include "server/crvmProxyHeader.h"

using corv::ParseProxyHeader;
using corv::TcorvProxyHeader;
using corv::TcorvProxyStatus;

namespace {

bool SameReading(const TcorvProxyHeader& A, const TcorvProxyHeader& B) {
  return A.Status == B.Status && A.Version == B.Version && A.Consumed == B.Consumed && A.Relayed == B.Relayed &&
         A.Local == B.Local && A.SourceIP == B.SourceIP && A.SourcePort == B.SourcePort &&
         A.DestinationIP == B.DestinationIP && A.DestinationPort == B.DestinationPort;
}

bool Canonical(const std::string& Text) {
  const auto address = corv::TcorvIpAddress::Parse(Text);
  return address && address->ToString() == Text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  const std::string_view bytes = corv::fuzz::AsText(Data, Size);
  const TcorvProxyHeader h = ParseProxyHeader(bytes);
  if (h.Status != TcorvProxyStatus::Done) {
    FUZZ_CHECK(h.Consumed == 0 && !h.Relayed);
    FUZZ_CHECK((h.Status == TcorvProxyStatus::Invalid) != h.Error.empty());
    return 0;
  }
  FUZZ_CHECK(h.Consumed >= 15 && h.Consumed <= Size);
  FUZZ_CHECK(h.Version == 2 || h.Consumed <= corv::kProxyV1MaxLength);
  FUZZ_CHECK(!h.Relayed || (Canonical(h.SourceIP) && Canonical(h.DestinationIP)));
  FUZZ_CHECK(h.SourcePort >= 0 && h.SourcePort <= 65535 && h.DestinationPort >= 0 && h.DestinationPort <= 65535);
  // The reading does not depend on bytes after the header.
  FUZZ_CHECK(SameReading(h, ParseProxyHeader(bytes.substr(0, h.Consumed))));
  for (std::size_t n = 0; n < h.Consumed; ++n) {
    FUZZ_CHECK(ParseProxyHeader(bytes.substr(0, n)).Status == TcorvProxyStatus::NeedMore);
  }
  return 0;
}
