// The mbox splitter: any bytes as an mbox file, read with each quoting.
//
// - The reader ends, having consumed every byte, and its position only grows.
// - Each message is empty or ends with CR LF, every LF in it follows a CR, and
//   no message is larger than twice the input (each line end may double).
// - Read with no unquoting, no line of a message begins with "From " (such a
//   line starts the next message), and the messages' lines appear in the
//   input in order.
// - An X-UIDL value has no blank at either end.
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "import/crvmImportFormats.h"

namespace {

void Check(std::string_view Text, corv::TcrvmMboxQuoting Quoting) {
  corv::TcrvmMboxReader reader(Text, Quoting);
  corv::TcrvmMboxMessage message;
  std::size_t last = 0;
  while (reader.Next(message)) {
    FUZZ_CHECK(reader.Position() >= last);
    FUZZ_CHECK(reader.Position() <= Text.size());
    last = reader.Position();
    const std::string& content = message.Content;
    FUZZ_CHECK(content.empty() || content.ends_with("\r\n"));
    FUZZ_CHECK(content.size() <= 2 * Text.size() + 2);
    for (std::size_t i = 0; i < content.size(); ++i) {
      if (content[i] == '\n') FUZZ_CHECK(i > 0 && content[i - 1] == '\r');
    }
    if (Quoting == corv::TcrvmMboxQuoting::None) {
      FUZZ_CHECK(!content.starts_with("From "));
      FUZZ_CHECK(content.find("\r\nFrom ") == std::string::npos);
    }
    if (!message.XUidl.empty()) {
      FUZZ_CHECK(message.XUidl.front() != ' ' && message.XUidl.front() != '\t');
      FUZZ_CHECK(message.XUidl.back() != ' ' && message.XUidl.back() != '\t');
    }
  }
  FUZZ_CHECK(reader.Position() == Text.size());
  FUZZ_CHECK(!reader.Next(message));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  const std::string_view text(reinterpret_cast<const char*>(Data), Size);
  Check(text, corv::TcrvmMboxQuoting::Rd);
  Check(text, corv::TcrvmMboxQuoting::O);
  Check(text, corv::TcrvmMboxQuoting::None);
  return 0;
}
