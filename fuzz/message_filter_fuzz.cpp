// The RETR and TOP line filter: any bytes, cut into pieces of any sizes, give
// exactly what a plain byte-by-byte conversion of the whole message gives.
//
// The filter takes fast paths (whole blocks of CR LF lines passed through
// uncopied, a vector scan for lines that begin with ".", or its portable
// byte loop: each input goes through both) that must never differ from the
// slow one; the cuts put piece and block boundaries anywhere.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "pop3/crvmPop3Message.h"

namespace {

// The lines of a message file: a line ends at CR LF, a lone CR or a lone LF;
// an unfinished last line counts as a line.
std::vector<std::string> SplitLines(std::string_view Data) {
  std::vector<std::string> lines;
  std::string line;
  bool open = false;
  for (std::size_t i = 0; i < Data.size(); ++i) {
    const char c = Data[i];
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < Data.size() && Data[i + 1] == '\n') ++i;
      lines.push_back(line);
      line.clear();
      open = false;
    } else {
      line += c;
      open = true;
    }
  }
  if (open) lines.push_back(line);
  return lines;
}

std::string WireForm(const std::vector<std::string>& Lines, std::size_t Count) {
  std::string out;
  for (std::size_t i = 0; i < Count && i < Lines.size(); ++i) {
    if (!Lines[i].empty() && Lines[i][0] == '.') out += '.';
    out += Lines[i];
    out += "\r\n";
  }
  return out;
}

std::string Expected(std::string_view Data, bool Top, int BodyLines) {
  const std::vector<std::string> lines = SplitLines(Data);
  if (!Top) return WireForm(lines, lines.size());
  if (BodyLines < 0) return std::string();
  std::size_t header = 0;
  while (header < lines.size() && !lines[header].empty()) ++header;
  if (header == lines.size()) return WireForm(lines, lines.size());
  return WireForm(lines, header + 1 + static_cast<std::size_t>(BodyLines));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  FuzzedDataProvider input(Data, Size);
  const bool top = input.ConsumeBool();
  const int bodyLines = input.ConsumeIntegralInRange<int>(-1, 8);
  std::vector<std::size_t> cuts;
  for (int i = input.ConsumeIntegralInRange<int>(0, 6); i > 0; --i) {
    cuts.push_back(input.ConsumeIntegralInRange<std::size_t>(0, 70000));
  }
  // Small inputs are stretched by repetition so that the 4 KiB blocks and
  // the 64-byte scan steps are reached; a byte picks how often.
  const int repeat = input.ConsumeIntegralInRange<int>(1, 200);
  const std::string unit = input.ConsumeRemainingBytesAsString();
  std::string message;
  for (int i = 0; i < repeat; ++i) message += unit;

  const std::string expected = Expected(message, top, bodyLines);
  // Both scans: the vector one (where the processor has it) and the portable
  // byte loop, which a machine with AVX2 would otherwise never take.
  for (const bool vector : {true, false}) {
    corv::SetMessageScanVector(vector);
    corv::TMessageLineFilter filter = top ? corv::TMessageLineFilter::Top(bodyLines) : corv::TMessageLineFilter();
    std::string out;
    std::string logged;
    filter.SetLineHandler([&logged](std::string_view Line) {
      logged.append(Line);
      logged += "\r\n";
    });
    const corv::TMessageLineFilter::TSink sink = [&out](std::string_view Piece) { out.append(Piece); };
    std::size_t from = 0;
    for (const std::size_t cut : cuts) {
      const std::size_t to = std::min(message.size(), from + cut);
      filter.Feed(std::string_view(message).substr(from, to - from), sink);
      from = to;
    }
    filter.Feed(std::string_view(message).substr(from), sink);
    filter.Finish(sink);

    FUZZ_CHECK(out == expected);
    // The traffic log sees the same lines as the client.
    FUZZ_CHECK(logged == expected);
  }
  return 0;
}
