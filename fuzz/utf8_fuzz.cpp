// UTF-8 <-> UTF-16 conversions of the LDAP store.
//
// - Any bytes decode without fault, and what the decoder gives encodes to
//   well-formed UTF-8.
// - Well-formed UTF-8 (RFC 3629: shortest forms, no surrogates, at most
//   U+10FFFF) survives the round trip unchanged.
// - UTF-16 without unpaired surrogates survives the round trip unchanged.
#include <string>

#include "FuzzSupport.h"
#include "users/utf8util.h"

namespace {

bool IsCont(unsigned char b) { return (b & 0xC0) == 0x80; }

// RFC 3629 well-formedness.
bool IsWellFormedUtf8(std::string_view S) {
  std::size_t i = 0;
  const std::size_t n = S.size();
  while (i < n) {
    const auto b = static_cast<unsigned char>(S[i]);
    std::size_t len = 0;
    std::uint32_t code = 0;
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
      code = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      code = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      code = b & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(S[i + k]);
      if (!IsCont(c)) return false;
      code = (code << 6) | (c & 0x3F);
    }
    if (len == 3 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) return false;
    if (len == 4 && (code < 0x10000 || code > 0x10FFFF)) return false;
    i += len;
  }
  return true;
}

bool HasUnpairedSurrogate(std::u16string_view S) {
  for (std::size_t i = 0; i < S.size(); ++i) {
    const char16_t u = S[i];
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < S.size() && S[i + 1] >= 0xDC00 && S[i + 1] <= 0xDFFF) {
        ++i;
        continue;
      }
      return true;
    }
    if (u >= 0xDC00 && u <= 0xDFFF) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  const std::string_view bytes = corv::fuzz::AsText(Data, Size);

  // The bytes as UTF-8.
  const std::u16string wide = corv::Utf8ToWide(bytes);
  FUZZ_CHECK(wide.size() <= 2 * bytes.size());
  const std::string encoded = corv::WideToUtf8(wide);
  FUZZ_CHECK(IsWellFormedUtf8(encoded));
  if (IsWellFormedUtf8(bytes)) {
    FUZZ_CHECK(encoded == bytes);
    FUZZ_CHECK(corv::WideToSystem(corv::SystemToWide(bytes)) == bytes);
  }

  // The bytes as UTF-16 code units, two bytes each, low byte first.
  std::u16string units;
  for (std::size_t i = 0; i + 1 < Size; i += 2) {
    units += static_cast<char16_t>(Data[i] | (Data[i + 1] << 8));
  }
  const std::string utf8 = corv::WideToUtf8(units);
  FUZZ_CHECK(IsWellFormedUtf8(utf8));
  if (!HasUnpairedSurrogate(units)) FUZZ_CHECK(corv::Utf8ToWide(utf8) == units);
  return 0;
}
