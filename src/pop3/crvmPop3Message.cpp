#include "pop3/crvmPop3Message.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace corv {

namespace {

// The span the unchanged-copy path looks at in one go. Small enough that one
// line needing a change costs little, large enough to amortise the check.
constexpr std::size_t kCleanBlock = 4096;

// True when the Length bytes at Text (the last of them an LF) hold only
// CR LF line ends: every CR is followed by an LF and every LF follows a CR.
// Dots[k] is set to 1 where Text[k] is an LF followed by "." (a line that
// needs stuffing), else 0, for k < Length - 1.
bool ScanCrLfSpan(const char* Text, std::size_t Length, std::uint8_t* Dots) {
  if (Text[0] == '\n') return false;
  const auto* s = reinterpret_cast<const unsigned char*>(Text);
  // Branch-free so that the compiler can vectorise it.
  std::uint8_t bad = 0;
  for (std::size_t k = 0; k + 1 < Length; ++k) {
    const std::uint8_t a = s[k];
    const std::uint8_t b = s[k + 1];
    bad |= static_cast<std::uint8_t>((a == '\r') ^ (b == '\n'));
    Dots[k] = static_cast<std::uint8_t>((a == '\n') & (b == '.'));
  }
  return bad == 0;
}

// The first CR or LF in Text[From, To), or To.
std::size_t FindLineBreak(std::string_view Text, std::size_t From, std::size_t To) {
  const char* base = Text.data();
  const auto* lf = static_cast<const char*>(std::memchr(base + From, '\n', To - From));
  const std::size_t lfAt = lf ? static_cast<std::size_t>(lf - base) : To;
  const auto* cr = static_cast<const char*>(std::memchr(base + From, '\r', lfAt - From));
  return cr ? static_cast<std::size_t>(cr - base) : lfAt;
}

}  // namespace

TMessageLineFilter TMessageLineFilter::Top(int BodyLines) {
  TMessageLineFilter filter;
  filter.FTop = true;
  filter.FBodyLimit = BodyLines;
  filter.FDone = filter.FBodyCount >= BodyLines;
  return filter;
}

void TMessageLineFilter::Feed(std::string_view Data, const TSink& Sink) {
  // Output goes out in order: either converted bytes gathered in FConverted
  // or one run of unchanged input (span); never both at once.
  std::size_t spanFrom = 0;
  std::size_t spanTo = 0;
  auto passSpan = [&] {
    if (spanTo > spanFrom) Sink(Data.substr(spanFrom, spanTo - spanFrom));
    spanFrom = spanTo = 0;
  };
  std::size_t i = 0;
  const bool mayCopy = !FTop && !FLineHandler;
  while (i < Data.size() && !FDone) {
    if (FSkipLF) {
      FSkipLF = false;
      if (Data[i] == '\n') {
        ++i;
        continue;
      }
    }
    std::size_t slowEnd = std::min(Data.size(), i + kCleanBlock);
    if (mayCopy) {
      std::size_t stop = i;
      if (ScanBlock(Data, i, stop)) {
        // CR LF lines throughout: they go out as they are, with one more "."
        // in front of each line that begins with one.
        if (!FConverted.empty()) {
          Sink(FConverted);
          FConverted.clear();
        }
        std::size_t from = i;
        if (FLineLength == 0 && Data[i] == '.') {
          passSpan();
          Sink(".");
        }
        const std::uint8_t* dots = FDots.get();
        const std::size_t length = stop - i;
        for (std::size_t k = 0; k + 1 < length;) {
          const auto* hit = static_cast<const std::uint8_t*>(std::memchr(dots + k, 1, length - 1 - k));
          if (hit == nullptr) break;
          const std::size_t at = i + static_cast<std::size_t>(hit - dots) + 1;  // the "."
          if (spanTo != from) {
            passSpan();
            spanFrom = from;
          }
          spanTo = at;
          passSpan();
          Sink(".");
          from = at;
          k = at - i;
        }
        if (spanTo != from) {
          passSpan();
          spanFrom = from;
        }
        spanTo = stop;
        FLineLength = 0;
        i = stop;
        continue;
      }
      // Convert the block that cannot go out unchanged, up to its last line end.
      const auto* lf = static_cast<const char*>(::memrchr(Data.data() + i, '\n', slowEnd - i));
      if (lf != nullptr) slowEnd = static_cast<std::size_t>(lf - Data.data()) + 1;
    }
    passSpan();
    ConvertSlow(Data, i, slowEnd, FConverted);
    i = slowEnd;
  }
  passSpan();
  if (!FConverted.empty()) {
    Sink(FConverted);
    FConverted.clear();
  }
}

void TMessageLineFilter::Finish(const TSink& Sink) {
  if (!FDone && FLineLength > 0) EndLine(FConverted);
  FSkipLF = false;
  if (!FConverted.empty()) {
    Sink(FConverted);
    FConverted.clear();
  }
}

void TMessageLineFilter::Feed(std::string_view Data, std::string& Out) {
  Feed(Data, [&Out](std::string_view Piece) { Out.append(Piece); });
}

void TMessageLineFilter::Finish(std::string& Out) {
  Finish([&Out](std::string_view Piece) { Out.append(Piece); });
}

bool TMessageLineFilter::ScanBlock(std::string_view Data, std::size_t From, std::size_t& Stop) {
  const std::size_t end = std::min(Data.size(), From + kCleanBlock);
  const auto* lf = static_cast<const char*>(::memrchr(Data.data() + From, '\n', end - From));
  if (lf == nullptr) return false;
  Stop = static_cast<std::size_t>(lf - Data.data()) + 1;
  if (!FDots) FDots = std::make_unique<std::uint8_t[]>(kCleanBlock);
  return ScanCrLfSpan(Data.data() + From, Stop - From, FDots.get());
}

void TMessageLineFilter::ConvertSlow(std::string_view Data, std::size_t From, std::size_t To,
                                     std::string& Out) {
  std::size_t i = From;
  while (i < To && !FDone) {
    const char c = Data[i];
    if (FSkipLF) {
      FSkipLF = false;
      if (c == '\n') {
        ++i;
        continue;
      }
    }
    if (c == '\r' || c == '\n') {
      EndLine(Out);
      FSkipLF = c == '\r';
      ++i;
      continue;
    }
    if (FLineLength == 0 && c == '.') {
      Out += '.';
      if (FLineHandler) FLine += '.';
    }
    const std::size_t runEnd = FindLineBreak(Data, i, To);
    const std::string_view run = Data.substr(i, runEnd - i);
    Out.append(run);
    if (FLineHandler) FLine.append(run);
    FLineLength += run.size();
    i = runEnd;
  }
}

void TMessageLineFilter::EndLine(std::string& Out) {
  Out += "\r\n";
  if (FLineHandler) {
    FLineHandler(FLine);
    FLine.clear();
  }
  if (FTop) {
    if (FBodyCount == -1) {
      if (FLineLength == 0) FBodyCount = 0;
    } else {
      ++FBodyCount;
    }
    if (FBodyCount >= FBodyLimit) FDone = true;
  }
  FLineLength = 0;
}

}  // namespace corv
