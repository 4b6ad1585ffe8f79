#include "pop3/crvmPop3Protocol.h"

#include "common/D7StringList.h"
#include "common/crvmUtils.h"

namespace corv {

namespace {

std::string_view TrimSpaces(std::string_view Text) {
  const std::size_t first = Text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  const std::size_t last = Text.find_last_not_of(' ');
  return Text.substr(first, last - first + 1);
}

// Cuts one word from the front of Rest (see SplitCommandLine).
std::string NextWord(std::string_view& Rest) {
  const std::size_t space = Rest.find(' ');
  std::string_view word = Rest;
  if (space == std::string_view::npos) {
    Rest = {};
  } else {
    word = Rest.substr(0, space);
    Rest = TrimSpaces(Rest.substr(space + 1));
  }
  return std::string(TrimSpaces(word));
}

}  // namespace

TPop3CommandLine SplitCommandLine(std::string_view Line) {
  TPop3CommandLine result;
  std::string_view rest = Line;
  result.Command = NextWord(rest);
  result.Arg1 = NextWord(rest);
  result.Arg2 = NextWord(rest);
  return result;
}

int ReadNumberArgument(std::string_view Arg) { return StrToIntDef(Arg, -1); }

std::string TrafficLogText(std::string_view Line) {
  std::size_t start = 0;
  while (start < Line.size() && static_cast<unsigned char>(Line[start]) <= 32) ++start;
  std::size_t end = start;
  while (end < Line.size() && static_cast<unsigned char>(Line[end]) > 32) ++end;
  const std::string_view word = Line.substr(start, end - start);
  if (SameText(word, "PASS")) return std::string(word);
  return std::string(Line);
}

bool IsSafeUserName(std::string_view Name) {
  if (Name == "." || Name == "..") return false;
  return Name.find('/') == std::string_view::npos && Name.find('\0') == std::string_view::npos;
}

bool SamePassword(std::string_view Stored, std::string_view Given) {
  // Walks the longer of the two whole, so the time tells at most the length.
  const std::size_t length = Stored.size() > Given.size() ? Stored.size() : Given.size();
  unsigned difference = Stored.size() == Given.size() ? 0u : 1u;
  for (std::size_t i = 0; i < length; ++i) {
    const unsigned char a = i < Stored.size() ? static_cast<unsigned char>(Stored[i]) : 0;
    const unsigned char b = i < Given.size() ? static_cast<unsigned char>(Given[i]) : 0;
    difference |= static_cast<unsigned>(a ^ b);
  }
  return difference == 0;
}

}  // namespace corv
