// Small routines shared by the mail store, the user stores and the
// configuration: text, numbers, dates and addresses. What asks the system
// about files lives in platform (crvmDirectory, crvmFileIO).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/D7StringList.h"
#include "common/crvmDateTime.h"

namespace corv {

// Text unchanged when it is empty or already ends with Ch; otherwise Text + Ch.
std::string IncludeTrailingChar(const std::string& Text, char Ch);

// The folder part of Path: up to and including its last "/"; "" without one.
std::string FolderPart(std::string_view Path);
// The name part of Path: what follows its last "/"; all of Path without one.
std::string_view NamePart(std::string_view Path);
// Name cut before its last "."; all of Name without one.
std::string_view WithoutExtension(std::string_view Name);

// Wildcard match of Name against Mask ("*" any run, every other character
// itself), ignoring letter case: fnmatch(3) with FNM_CASEFOLD.
bool MatchesMask(std::string_view Name, std::string_view Mask);

// A mask prepared once for the names of a whole folder.
class TFileMask {
 public:
  explicit TFileMask(std::string_view Mask);
  // MatchesMask(Name, Mask).
  bool Matches(const char* Name) const;

 private:
  std::string FPattern;  // Mask for fnmatch: "?", "[" and "\\" escaped
};

// Reads an integer: leading spaces, an optional sign, decimal digits or
// hexadecimal digits after "$", "0x" or "0X", nothing after it. The value
// must fit in 64 bits. Empty when the text is no such number.
std::optional<std::int64_t> ParseInt64(std::string_view Text);
// The same, but the value must fit in 32 bits (decimal -2147483648 to
// 2147483647; hexadecimal up to FFFFFFFF, taken as the signed 32-bit value).
std::optional<std::int32_t> ParseInt32(std::string_view Text);

// The low 32 bits of ParseInt64 as an unsigned number, or Default.
std::uint32_t StrToUIntDef(std::string_view Text, std::uint32_t Default);
// ParseInt32, or Default.
std::int32_t StrToIntDef(std::string_view Text, std::int32_t Default);

// A decimal floating-point number with "." as separator, optional sign and
// exponent (leading and trailing blanks allowed), or Default.
double StrToFloatDef(std::string_view Text, double Default);

// (local day number mod 65536) * 65536 + hour * 1440 + minute * 60 + second.
std::uint32_t PackedDateStamp();
std::uint32_t PackedDateStamp(TDateTime At);

// The bare address of Text: the text after the first "<" (all of it without
// one), cut before the first ">", trimmed of codes 0 to 32 at both ends.
std::string BareAddress(std::string_view Text);

// The comma text of the bare addresses of the items of List.
std::string AddressListToCommaText(const TD7StringList& List);

// A command line cut at its first blank (" "): the word before it, and
// everything after it exactly as it came (empty without a blank). The one
// split of the line-based protocols; each trims its pieces as it needs.
struct TCommandWord {
  std::string_view Word;
  std::string_view Rest;
};
TCommandWord SplitCommandWord(std::string_view Line);

// Trims characters of code 0 to 32 from both ends.
std::string_view TrimControl(std::string_view Text);
std::string_view TrimLeftControl(std::string_view Text);
std::string_view TrimRightControl(std::string_view Text);

}  // namespace corv
