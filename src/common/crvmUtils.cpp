#include "common/crvmUtils.h"

#include <fnmatch.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

namespace corv {

std::string IncludeTrailingChar(const std::string& Text, char Ch) {
  if (Text.empty() || Text.back() == Ch) return Text;
  return Text + Ch;
}

std::string FolderPart(std::string_view Path) {
  const std::size_t slash = Path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(Path.substr(0, slash + 1));
}

std::string_view NamePart(std::string_view Path) {
  const std::size_t slash = Path.rfind('/');
  return slash == std::string_view::npos ? Path : Path.substr(slash + 1);
}

std::string_view WithoutExtension(std::string_view Name) {
  const std::size_t dot = Name.rfind('.');
  return dot == std::string_view::npos ? Name : Name.substr(0, dot);
}

TFileMask::TFileMask(std::string_view Mask) {
  // fnmatch reads "?", "[" and "\\" as special too; in a mask they stand for themselves.
  FPattern.reserve(Mask.size() + 4);
  for (const char c : Mask) {
    if (c == '?' || c == '[' || c == '\\') FPattern += '\\';
    FPattern += c;
  }
}

bool TFileMask::Matches(const char* Name) const { return ::fnmatch(FPattern.c_str(), Name, FNM_CASEFOLD) == 0; }

bool MatchesMask(std::string_view Name, std::string_view Mask) {
  return TFileMask(Mask).Matches(std::string(Name).c_str());
}

namespace {

// Parses the magnitude and sign; Hex tells whether the digits were hexadecimal.
bool ParseIntParts(std::string_view Text, bool& Negative, std::uint64_t& Magnitude, bool& Hex) {
  std::size_t p = 0;
  while (p < Text.size() && Text[p] == ' ') ++p;
  Negative = false;
  if (p < Text.size() && (Text[p] == '+' || Text[p] == '-')) {
    Negative = Text[p] == '-';
    ++p;
  }
  Hex = false;
  if (p < Text.size() && Text[p] == '$') {
    Hex = true;
    ++p;
  } else if (p + 1 < Text.size() && Text[p] == '0' && (Text[p + 1] == 'x' || Text[p + 1] == 'X')) {
    Hex = true;
    p += 2;
  }
  if (p >= Text.size()) return false;
  const char* first = Text.data() + p;
  const char* last = Text.data() + Text.size();
  auto [ptr, ec] = std::from_chars(first, last, Magnitude, Hex ? 16 : 10);
  return ec == std::errc() && ptr == last;
}

}  // namespace

std::optional<std::int64_t> ParseInt64(std::string_view Text) {
  bool negative = false, hex = false;
  std::uint64_t magnitude = 0;
  if (!ParseIntParts(Text, negative, magnitude, hex)) return std::nullopt;
  if (!hex) {
    const std::uint64_t limit = negative ? (std::uint64_t{1} << 63) : (std::uint64_t{1} << 63) - 1;
    if (magnitude > limit) return std::nullopt;
  }
  // Hexadecimal takes all 64 bits, as two's complement.
  const std::uint64_t bits = negative ? (~magnitude + 1) : magnitude;
  return static_cast<std::int64_t>(bits);
}

std::optional<std::int32_t> ParseInt32(std::string_view Text) {
  bool negative = false, hex = false;
  std::uint64_t magnitude = 0;
  if (!ParseIntParts(Text, negative, magnitude, hex)) return std::nullopt;
  if (hex) {
    if (magnitude > 0xFFFFFFFFu) return std::nullopt;
  } else {
    const std::uint64_t limit = negative ? 2147483648u : 2147483647u;
    if (magnitude > limit) return std::nullopt;
  }
  const std::uint32_t bits = static_cast<std::uint32_t>(negative ? (~magnitude + 1) : magnitude);
  return static_cast<std::int32_t>(bits);
}

std::uint32_t StrToUIntDef(std::string_view Text, std::uint32_t Default) {
  const auto value = ParseInt64(Text);
  return value ? static_cast<std::uint32_t>(static_cast<std::uint64_t>(*value)) : Default;
}

std::int32_t StrToIntDef(std::string_view Text, std::int32_t Default) {
  const auto value = ParseInt32(Text);
  return value ? *value : Default;
}

double StrToFloatDef(std::string_view Text, double Default) {
  std::string_view t = TrimControl(Text);
  if (t.empty()) return Default;
  // Only digits, one ".", signs and an exponent: no "inf", "nan" or hex floats.
  bool negative = false;
  if (t[0] == '+' || t[0] == '-') {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty() || t[0] == '+' || t[0] == '-') return Default;
  for (char c : t) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) return Default;
  }
  double value = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), value, std::chars_format::general);
  if (ec != std::errc() || ptr != t.data() + t.size() || !std::isfinite(value)) return Default;
  return negative ? -value : value;
}

std::uint32_t PackedDateStamp(TDateTime At) {
  const double day = std::floor(At);
  const auto dayNumber = static_cast<std::int64_t>(day);
  const long secondsOfDay = std::lround((At - day) * 86400.0);
  const long clamped = std::min(secondsOfDay, 86399L);
  const long hour = clamped / 3600, minute = (clamped / 60) % 60, second = clamped % 60;
  const std::uint32_t high = static_cast<std::uint32_t>(static_cast<std::uint64_t>(dayNumber) % 65536u);
  return high * 65536u + static_cast<std::uint32_t>(hour * 1440 + minute * 60 + second);
}

std::uint32_t PackedDateStamp() { return PackedDateStamp(Now()); }

std::string_view TrimLeftControl(std::string_view Text) {
  std::size_t b = 0;
  while (b < Text.size() && static_cast<unsigned char>(Text[b]) <= 32) ++b;
  return Text.substr(b);
}

std::string_view TrimRightControl(std::string_view Text) {
  std::size_t e = Text.size();
  while (e > 0 && static_cast<unsigned char>(Text[e - 1]) <= 32) --e;
  return Text.substr(0, e);
}

std::string_view TrimControl(std::string_view Text) { return TrimRightControl(TrimLeftControl(Text)); }

TCommandWord SplitCommandWord(std::string_view Line) {
  const std::size_t blank = Line.find(' ');
  if (blank == std::string_view::npos) return {Line, {}};
  return {Line.substr(0, blank), Line.substr(blank + 1)};
}

std::string BareAddress(std::string_view Text) {
  std::string_view t = Text;
  const std::size_t lt = t.find('<');
  if (lt != std::string_view::npos) t = t.substr(lt + 1);
  const std::size_t gt = t.find('>');
  if (gt != std::string_view::npos) t = t.substr(0, gt);
  return std::string(TrimControl(t));
}

std::string AddressListToCommaText(const TD7StringList& List) {
  std::vector<std::string> bare;
  bare.reserve(static_cast<std::size_t>(List.Count()));
  for (const std::string& item : List.Items()) bare.push_back(BareAddress(item));
  return CommaTextFromItems(bare);
}

}  // namespace corv
