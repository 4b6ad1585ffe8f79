// The message header summary: the header block of any bytes, its parse, and
// the encoded-word and date decoders on their own.
//
// - The header block ends where FindHeaderBlockEnd says, whether or not the
//   reader knows that more data follows.
// - No summary text holds CR, LF or NUL: each entry stays one index line.
#include <cmath>
#include <string>

#include "FuzzSupport.h"
#include "store/crvmMessageHeader.h"

namespace {

void CheckOneLine(const std::string& Text) {
  FUZZ_CHECK(Text.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  const std::string_view data = corv::fuzz::AsText(Data, Size);

  const std::size_t end = corv::FindHeaderBlockEnd(data, true);
  FUZZ_CHECK(end <= data.size());
  const std::size_t partial = corv::FindHeaderBlockEnd(data, false);
  FUZZ_CHECK(partial == std::string_view::npos || partial == end);

  const corv::TcrvmMessageHeader header = corv::ParseMessageHeader(data.substr(0, end));
  for (const std::string* text : {&header.From, &header.To, &header.Cc, &header.Bcc, &header.Subject,
                                  &header.MessageId, &header.ReplyTo}) {
    CheckOneLine(*text);
  }
  FUZZ_CHECK(!std::isnan(header.Date));

  // The decoders on the raw bytes (the first line only for the date, as a
  // header value would be).
  (void)corv::DecodeEncodedWords(data);
  const double date = corv::DecodeMessageDate(data.substr(0, data.find_first_of("\r\n")));
  FUZZ_CHECK(!std::isnan(date) && !std::isinf(date));
  return 0;
}
