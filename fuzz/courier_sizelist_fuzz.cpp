// Courier's courierpop3dsizelist reader: any bytes as the file.
//
// - A list that reads is of version 1 or 2, and each entry has a base name
//   that is not empty, holds no ":" and no blank.
// - Each entry's UIDL is its base name, or "UID<uid>-<validity>" for a
//   version 2 entry with a UID.
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "import/crvmImportFormats.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  const std::string_view text(reinterpret_cast<const char*>(Data), Size);
  corv::TcrvmSizeList list;
  std::string error;
  if (!corv::ParseCourierSizeList(text, list, error)) {
    FUZZ_CHECK(!error.empty());
    return 0;
  }
  FUZZ_CHECK(list.Version == 1 || list.Version == 2);
  for (const corv::TcrvmSizeListEntry& entry : list.Entries) {
    FUZZ_CHECK(!entry.BaseName.empty());
    FUZZ_CHECK(entry.BaseName.find_first_of(": \t\n") == std::string::npos);
    const std::string uidl = corv::CourierUidl(list, entry);
    if (list.Version == 2 && entry.Uid != 0) {
      FUZZ_CHECK(uidl == "UID" + std::to_string(entry.Uid) + "-" + std::to_string(entry.UidValidity));
    } else {
      FUZZ_CHECK(uidl == entry.BaseName);
    }
  }
  return 0;
}
