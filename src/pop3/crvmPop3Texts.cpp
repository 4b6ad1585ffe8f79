#include "pop3/crvmPop3Texts.h"

#include <charconv>

namespace corv {

std::string FormatText(std::string_view Text, std::initializer_list<TFormatArg> Args) {
  std::string result;
  AppendFormatted(result, Text, Args);
  return result;
}

void AppendFormatted(std::string& Out, std::string_view Text, std::initializer_list<TFormatArg> Args) {
  // Room for the text and every value, so that a reply takes one allocation.
  std::size_t size = Out.size() + Text.size();
  for (const TFormatArg& arg : Args) {
    size += std::holds_alternative<std::string_view>(arg) ? std::get<std::string_view>(arg).size() : 20;
  }
  Out.reserve(size);
  const TFormatArg* next = Args.begin();
  std::size_t i = 0;
  while (i < Text.size()) {
    const std::size_t percent = Text.find('%', i);
    if (percent == std::string_view::npos || percent + 1 == Text.size()) {
      Out.append(Text.substr(i));
      break;
    }
    Out.append(Text.substr(i, percent - i));
    i = percent + 2;
    const char kind = Text[percent + 1];
    if (kind == '%') {
      Out += '%';
      continue;
    }
    if (next != Args.end()) {
      if (kind == 'd' && std::holds_alternative<std::int64_t>(*next)) {
        char digits[24];
        Out.append(digits, std::to_chars(digits, digits + sizeof digits, std::get<std::int64_t>(*next)).ptr);
        ++next;
        continue;
      }
      if (kind == 's' && std::holds_alternative<std::string_view>(*next)) {
        Out.append(std::get<std::string_view>(*next));
        ++next;
        continue;
      }
    }
    // Not a conversion with its value: the "%" stays, and what follows it is
    // read as text again.
    Out += '%';
    i = percent + 1;
  }
}

}  // namespace corv
