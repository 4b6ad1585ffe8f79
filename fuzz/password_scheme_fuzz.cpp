// Stored password values: any bytes as "stored\ngiven".
//
// - ParseStoredPassword gives back the value it read: the payload alone when
//   there is no "{SCHEME}" prefix, "{" + name + "}" + payload otherwise.
// - A value without a prefix matches exactly itself (when not empty); a
//   {PLAIN} value exactly its payload; an unknown scheme nothing.
// - CheckPassword never fails on any pair. Crypt and argon2 values are only
//   parsed: their costs (yescrypt, argon2 memory) would make each run take
//   tens of milliseconds.
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "auth/crvmPasswordSchemes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  const std::string_view input(reinterpret_cast<const char*>(Data), Size);
  const std::size_t eol = input.find('\n');
  const std::string_view stored = input.substr(0, eol);
  const std::string_view given = eol == std::string_view::npos ? std::string_view() : input.substr(eol + 1);

  const corv::TcorvStoredPassword parsed = corv::ParseStoredPassword(stored);
  if (parsed.Scheme == corv::TcorvScheme::None) {
    FUZZ_CHECK(parsed.Payload == stored && parsed.Name.empty() && parsed.WellFormed);
  } else {
    FUZZ_CHECK("{" + parsed.Name + "}" + parsed.Payload == stored);
  }

  using corv::TcorvPasswordMatch;
  // A value over the cost caps is no well-formed one, and never computed.
  FUZZ_CHECK(!parsed.OverCostCap || !parsed.WellFormed);
  switch (parsed.Scheme) {
    case corv::TcorvScheme::Crypt:
    case corv::TcorvScheme::Argon2:
      if (parsed.OverCostCap) FUZZ_CHECK(corv::CheckPassword(stored, given) == TcorvPasswordMatch::OverCostCap);
      break;
    case corv::TcorvScheme::None:
      FUZZ_CHECK((corv::CheckPassword(stored, given) == TcorvPasswordMatch::Match) ==
                 (!stored.empty() && stored == given));
      FUZZ_CHECK((corv::CheckPassword(stored, stored) == TcorvPasswordMatch::Match) == !stored.empty());
      break;
    case corv::TcorvScheme::Plain:
      FUZZ_CHECK((corv::CheckPassword(stored, given) == TcorvPasswordMatch::Match) ==
                 (!parsed.Payload.empty() && parsed.Payload == given));
      break;
    case corv::TcorvScheme::Unknown:
      FUZZ_CHECK(corv::CheckPassword(stored, given) == TcorvPasswordMatch::Mismatch);
      FUZZ_CHECK(corv::CheckPassword(stored, stored) == TcorvPasswordMatch::Mismatch);
      break;
    default:
      (void)corv::CheckPassword(stored, given);
      if (!parsed.WellFormed) FUZZ_CHECK(corv::CheckPassword(stored, given) == TcorvPasswordMatch::Mismatch);
      break;
  }
  // Without schemes every value is a plain text.
  FUZZ_CHECK((corv::CheckPassword(stored, given, false) == TcorvPasswordMatch::Match) ==
             (!stored.empty() && stored == given));
  return 0;
}
