// Comma text: the reader on any text, and the writer's output read back.
//
// Reading what the writer wrote gives the same list back, except in the two
// cases the format cannot express: a NUL byte ends the text when reading, and
// an empty last item of a list of two or more is written as a trailing comma,
// which reads as nothing (so ["a", ""] comes back as ["a"], and a list of only
// empty items loses one).
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "common/D7StringList.h"

namespace {

using Items = std::vector<std::string>;

bool HasNul(const Items& List) {
  for (const std::string& item : List) {
    if (item.find('\0') != std::string::npos) return true;
  }
  return false;
}

// The list that reading the writer's text of List must give.
Items ExpectedBack(Items List) {
  if (List.size() >= 2 && List.back().empty()) List.pop_back();
  return List;
}

void CheckReaderAgrees(std::string_view Text, const Items& List) {
  corv::TCommaTextReader reader(Text);
  std::string item;
  std::size_t i = 0;
  while (reader.Next(item)) {
    FUZZ_CHECK(i < List.size() && item == List[i]);
    ++i;
  }
  FUZZ_CHECK(i == List.size());
}

void CheckRoundTrip(const Items& List) {
  const std::string text = corv::CommaTextFromItems(List);

  // The one-item writer builds the same text.
  if (!(List.size() == 1 && List[0].empty())) {
    std::string joined;
    for (std::size_t i = 0; i < List.size(); ++i) {
      if (i > 0) joined += ',';
      corv::AppendCommaTextItem(joined, List[i]);
    }
    FUZZ_CHECK(joined == text);
  }

  Items back;
  corv::ItemsFromCommaText(text, back);
  CheckReaderAgrees(text, back);
  for (const std::string& item : back) FUZZ_CHECK(item.find('\0') == std::string::npos);
  if (HasNul(List)) return;
  FUZZ_CHECK(back == ExpectedBack(List));
  // What came back is stable from here on: it writes the same text again
  // (or the text without its trailing comma).
  Items again;
  corv::ItemsFromCommaText(corv::CommaTextFromItems(back), again);
  FUZZ_CHECK(again == ExpectedBack(back));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  // The input as comma text.
  const std::string_view text = corv::fuzz::AsText(Data, Size);
  Items read;
  corv::ItemsFromCommaText(text, read);
  CheckReaderAgrees(text, read);
  CheckRoundTrip(read);

  // The input as a list of items.
  FuzzedDataProvider provider(Data, Size);
  Items list;
  while (provider.remaining_bytes() > 0 && list.size() < 64) {
    list.push_back(provider.ConsumeRandomLengthString(256));
  }
  CheckRoundTrip(list);
  return 0;
}
