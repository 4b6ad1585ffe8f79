#include "pop3/crvmPop3Texts.h"

namespace corv {

std::string FormatText(std::string_view Text, std::initializer_list<TFormatArg> Args) {
  std::string result;
  result.reserve(Text.size() + 16);
  const TFormatArg* next = Args.begin();
  for (std::size_t i = 0; i < Text.size(); ++i) {
    const char c = Text[i];
    if (c != '%' || i + 1 == Text.size()) {
      result += c;
      continue;
    }
    const char kind = Text[i + 1];
    if (kind == '%') {
      result += '%';
      ++i;
      continue;
    }
    if ((kind == 'd' || kind == 's') && next != Args.end()) {
      if (kind == 'd' && std::holds_alternative<std::int64_t>(*next)) {
        result += std::to_string(std::get<std::int64_t>(*next));
        ++next;
        ++i;
        continue;
      }
      if (kind == 's' && std::holds_alternative<std::string_view>(*next)) {
        result += std::get<std::string_view>(*next);
        ++next;
        ++i;
        continue;
      }
    }
    result += c;
  }
  return result;
}

}  // namespace corv
