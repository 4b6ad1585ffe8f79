// The records between the service's privileged part and its worker, as the
// part reads what the worker sends it (the side a compromised worker
// controls) and as the worker reads a TLS pair.
//
// - Any bytes get a verdict without fault.
// - Only READY=1, WATCHDOG=1, STOPPING=1 and a STATUS= line of printable
//   text are ever passed on to systemd.
// - A TLS pair splits into a certificate and a key without NUL bytes that
//   make the same payload again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "FuzzSupport.h"
#include "platform/crvmServiceManager.h"
#include "platform/crvmWorkerProcess.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  const std::string_view record = corv::fuzz::AsText(Data, Size);
  corv::TcorvRecordKind kind;
  std::string_view payload;
  if (!corv::ParseChannelRecord(record, kind, payload)) {
    FUZZ_CHECK(record.empty() || (record[0] != 'N' && record[0] != 'T' && record[0] != 'L' && record[0] != 'S'));
    return 0;
  }
  FUZZ_CHECK(payload.size() + 1 == record.size());
  if (kind == corv::TcorvRecordKind::Notify && corv::RelayableNotification(payload)) {
    const bool fixed = payload == "READY=1" || payload == "WATCHDOG=1" || payload == "STOPPING=1";
    FUZZ_CHECK(fixed || payload.substr(0, 7) == "STATUS=");
    FUZZ_CHECK(payload.size() <= 4096);
    for (const char c : payload) FUZZ_CHECK(static_cast<unsigned char>(c) >= 32 && c != 127);
  }
  std::string_view certificate, key;
  if (corv::SplitTlsPair(payload, certificate, key)) {
    FUZZ_CHECK(!certificate.empty() && !key.empty());
    FUZZ_CHECK(certificate.find('\0') == std::string_view::npos);
    FUZZ_CHECK(corv::TlsPairPayload(certificate, key) == payload);
  }
  return 0;
}
