/*
 * Splits POP3 command lines into words, decodes SASL responses and the PLAIN message, and prepares
 * lines and names for logs. TrafficLogText keeps credentials out of the traffic log, and
 * LogSafeName escapes bytes as %XX. IsSafeUserName refuses "." and ".." and names holding '/' or
 * NUL.
 */
#include "pop3/crvmPop3Protocol.h"

#include "auth/crvmPasswordSchemes.h"
#include "common/D7StringList.h"
#include "common/crvmUtils.h"

namespace corv {

namespace {

// An empty or all-space Text gives an empty view.
std::string_view TrimSpaces(std::string_view Text) {
  const std::size_t first = Text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  const std::size_t last = Text.find_last_not_of(' ');
  return Text.substr(first, last - first + 1);
}

// Cuts one word from the front of Rest (see SplitCommandLine).
std::string NextWord(std::string_view& Rest) {
  const TCommandWord cut = SplitCommandWord(Rest);
  // Rest is moved past the cut word and trimmed, so the next call starts at the next word.
  Rest = TrimSpaces(cut.Rest);
  return std::string(TrimSpaces(cut.Word));
}

}  // namespace

TPop3CommandLine SplitCommandLine(std::string_view Line) {
  TPop3CommandLine result;
  // Rest comes from splitting the whole line once, without the trimming NextWord applies, so it
  // keeps the text after the command as sent.
  result.Rest = std::string(SplitCommandWord(Line).Rest);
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
  // PASS logs only the word; "PASS secret" becomes "PASS". Words are separated by bytes up to 32.
  if (SameText(word, "PASS")) return std::string(word);
  if (SameText(word, "AUTH")) {
    // The mechanism stays; an initial response after it carries credentials.
    std::size_t mechanism = end;
    while (mechanism < Line.size() && static_cast<unsigned char>(Line[mechanism]) <= 32) ++mechanism;
    std::size_t mechanismEnd = mechanism;
    while (mechanismEnd < Line.size() && static_cast<unsigned char>(Line[mechanismEnd]) > 32) ++mechanismEnd;
    // "AUTH PLAIN dGVzdA==" logs "AUTH PLAIN", while a bare "AUTH" logs "AUTH".
    if (mechanism == mechanismEnd) return std::string(word);
    return std::string(word) + " " + std::string(Line.substr(mechanism, mechanismEnd - mechanism));
  }
  return std::string(Line);
}

std::optional<std::string> DecodeSaslResponse(std::string_view Line) {
  if (Line == "=") return std::string();
  return DecodeBase64(Line);
}

std::optional<TSaslPlain> ParseSaslPlain(std::string_view Message) {
  const std::size_t first = Message.find('\0');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = Message.find('\0', first + 1);
  // Exactly two NULs are required, and a third one is refused. For example, "\0user\0pw" gives an
  // empty AuthzId, AuthcId "user" and Password "pw".
  if (second == std::string_view::npos || Message.find('\0', second + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  TSaslPlain result;
  result.AuthzId = std::string(Message.substr(0, first));
  result.AuthcId = std::string(Message.substr(first + 1, second - first - 1));
  result.Password = std::string(Message.substr(second + 1));
  // An empty authentication identity is refused; an empty password is accepted.
  if (result.AuthcId.empty()) return std::nullopt;
  return result;
}

std::string LogSafeName(std::string_view Name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string result;
  result.reserve(Name.size());
  for (const char c : Name) {
    const auto byte = static_cast<unsigned char>(c);
    // Only printable ASCII other than space, '%', '"', '\\' and '=' passes unchanged. Every other
    // byte becomes %XX, so a space gives "%20" and '=' gives "%3D".
    if (byte > 0x20 && byte < 0x7F && c != '%' && c != '"' && c != '\\' && c != '=') {
      result += c;
    } else {
      result += '%';
      result += kHex[byte >> 4];
      result += kHex[byte & 0x0F];
    }
  }
  return result;
}

bool IsSafeUserName(std::string_view Name) {
  if (Name == "." || Name == "..") return false;
  return Name.find('/') == std::string_view::npos && Name.find('\0') == std::string_view::npos;
}

}  // namespace corv
