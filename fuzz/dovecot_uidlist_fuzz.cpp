// Dovecot's dovecot-uidlist reader and the UIDL formats: any bytes as the file.
//
// - A list that reads gives entries with a UID above 0 and a base name that
//   is not empty and holds no ":" (the Maildir flags are no part of it).
// - Every entry's UIDL in the default format is 16 lower-case hex digits, and
//   as the importer names files: storable, or a storable stand-in.
// - The bytes after a first line are also read as a UIDL format, which either
//   is refused or expands without fault.
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "import/crvmImportFormats.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  const std::string_view text(reinterpret_cast<const char*>(Data), Size);
  corv::TcrvmUidlist list;
  std::string error;
  if (corv::ParseDovecotUidlist(text, list, error)) {
    FUZZ_CHECK(list.Version == 1 || list.Version == 3);
    for (const corv::TcrvmUidlistEntry& entry : list.Entries) {
      FUZZ_CHECK(entry.Uid != 0);
      FUZZ_CHECK(!entry.BaseName.empty());
      FUZZ_CHECK(entry.BaseName.find(':') == std::string::npos);
      const std::string uidl = corv::ExpandUidlFormat("%08Xu%08Xv", entry.Uid, list.UidValidity, entry.BaseName, entry.Guid);
      FUZZ_CHECK(uidl.size() == 16);
      for (const char c : uidl) FUZZ_CHECK((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
      const std::string_view stored = entry.Pop3Uidl.empty() ? std::string_view(uidl) : std::string_view(entry.Pop3Uidl);
      FUZZ_CHECK(corv::IsStorableUidl(stored) || corv::IsStorableUidl(corv::StandInUidl(stored, 1)));
    }
  } else {
    FUZZ_CHECK(!error.empty());
  }
  const std::size_t newline = text.find('\n');
  if (newline != std::string_view::npos) {
    const std::string_view format = text.substr(newline + 1, 64);
    if (corv::ValidUidlFormat(format, error)) {
      (void)corv::ExpandUidlFormat(format, 4294967295u, 0, "base", "");
    }
  }
  return 0;
}
