// The passwd-file line reader: any bytes, cut into lines, as a passwd-file.
//
// - An account line gives a user name that could name a mailbox folder (not
//   empty, not "." or "..", no "/", ":", blank or control character) and a
//   password that is empty or carries a "{SCHEME}" prefix, without control
//   characters.
// - A bad line says why; a skipped line and a bad one give no account.
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "import/crvmImportFormats.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  std::string_view text(reinterpret_cast<const char*>(Data), Size);
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const corv::TcrvmPasswdLine parsed = corv::ParsePasswdFileLine(line);
    switch (parsed.Kind) {
      case corv::TcrvmPasswdLineKind::Account:
        FUZZ_CHECK(!parsed.User.empty() && parsed.User != "." && parsed.User != "..");
        for (const char c : parsed.User) {
          const auto u = static_cast<unsigned char>(c);
          FUZZ_CHECK(c != '/' && c != ':' && c != ' ' && u >= 32 && u != 127);
        }
        FUZZ_CHECK(parsed.Password.empty() || parsed.Password[0] == '{');
        for (const char c : parsed.Password) {
          const auto u = static_cast<unsigned char>(c);
          FUZZ_CHECK(u >= 32 && u != 127);
        }
        FUZZ_CHECK(parsed.Error.empty());
        break;
      case corv::TcrvmPasswdLineKind::Bad:
        FUZZ_CHECK(!parsed.Error.empty());
        FUZZ_CHECK(parsed.User.empty() && parsed.Password.empty());
        break;
      case corv::TcrvmPasswdLineKind::Skip:
        FUZZ_CHECK(parsed.User.empty() && parsed.Password.empty());
        break;
    }
  }
  return 0;
}
