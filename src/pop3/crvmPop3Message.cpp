#include "pop3/crvmPop3Message.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "platform/crvmFileIO.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace corv {

namespace {

// The span the unchanged-copy path looks at in one go. Small enough that one
// line needing a change costs little, large enough to amortise the check.
constexpr std::size_t kCleanBlock = 4096;

// Scanning for ScanCrLfSpan, 64 bytes at a time where the processor has
// AVX2 (the byte loop of ScanCrLfSpan does the rest, or all elsewhere).
// Bit j of the masks stands for Text[K + j]; the state carries bit 63 of the
// CR and LF masks of the block before (0 before the first).
struct TScanState {
  std::uint64_t PrevCr = 0;
  std::uint64_t PrevLf = 0;
};

// False at a CR not followed by an LF or an LF not following a CR; adds the
// positions of LFs followed by "." to Dots.
inline bool CheckBlock64(std::uint64_t Cr, std::uint64_t Lf, std::uint64_t Dot, std::size_t K, TScanState& State,
                         std::vector<std::uint32_t>& Dots) {
  if (((Cr << 1) | State.PrevCr) != Lf) return false;
  std::uint64_t dots = ((Lf << 1) | State.PrevLf) & Dot;
  State.PrevCr = Cr >> 63;
  State.PrevLf = Lf >> 63;
  while (dots != 0) {
    // The LF is the byte before the ".", which is never the first of the span.
    Dots.push_back(static_cast<std::uint32_t>(K + static_cast<std::size_t>(__builtin_ctzll(dots)) - 1));
    dots &= dots - 1;
  }
  return true;
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) bool ScanBlocksAvx2(const char* Text, std::size_t Length, std::size_t& K,
                                                     TScanState& State, std::vector<std::uint32_t>& Dots) {
  const __m256i cr = _mm256_set1_epi8('\r');
  const __m256i lf = _mm256_set1_epi8('\n');
  const __m256i dot = _mm256_set1_epi8('.');
  auto mask = [](__m256i Low, __m256i High, __m256i Char) __attribute__((target("avx2"))) {
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(Low, Char)))) |
           (static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(High, Char))))
            << 32);
  };
  for (; K + 64 <= Length; K += 64) {
    const auto* p = reinterpret_cast<const __m256i*>(Text + K);
    const __m256i low = _mm256_loadu_si256(p);
    const __m256i high = _mm256_loadu_si256(p + 1);
    if (!CheckBlock64(mask(low, high, cr), mask(low, high, lf), mask(low, high, dot), K, State, Dots)) return false;
  }
  return true;
}
#endif

#if defined(__x86_64__)
bool HaveAvx2() {
  static const bool have = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return have;
}
#endif

std::atomic<bool> gVectorAllowed{true};

// True when the Length bytes at Text (the last of them an LF) hold only
// CR LF line ends: every CR is followed by an LF and every LF follows a CR.
// Dots then holds, in order, every k < Length - 1 where Text[k] is an LF
// followed by "." (a line that needs stuffing).
bool ScanCrLfSpan(const char* Text, std::size_t Length, std::vector<std::uint32_t>& Dots) {
  Dots.clear();
  std::size_t k = 0;
  TScanState state;
#if defined(__x86_64__)
  if (HaveAvx2() && gVectorAllowed.load(std::memory_order_relaxed) && !ScanBlocksAvx2(Text, Length, k, state, Dots)) {
    return false;
  }
#endif
  bool prevCr = state.PrevCr != 0;
  bool prevLf = state.PrevLf != 0;
  for (; k < Length; ++k) {
    const char c = Text[k];
    if ((c == '\n') != prevCr) return false;
    if (c == '.' && prevLf) Dots.push_back(static_cast<std::uint32_t>(k - 1));
    prevCr = c == '\r';
    prevLf = c == '\n';
  }
  return true;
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

// The run of input that goes out unchanged next: Data[From, To) of the
// current Feed, empty when From == To. Output leaves in input order, so
// while the span holds bytes no converted output is waiting (FConverted is
// empty), and unchanged input that does not start at To is passed only after
// the span has gone out.
struct TMessageLineFilter::TUnchangedSpan {
  std::size_t From = 0;
  std::size_t To = 0;

  // Hands the span to Sink and empties it.
  void Pass(std::string_view Data, const TSink& Sink) {
    if (To > From) Sink(Data.substr(From, To - From));
    From = To = 0;
  }
  // Makes Data[Start, Until) go out unchanged: the span grows when Start is
  // where it ends; otherwise it goes out first and starts anew at Start.
  void Reach(std::string_view Data, std::size_t Start, std::size_t Until, const TSink& Sink) {
    if (To != Start) {
      Pass(Data, Sink);
      From = Start;
    }
    To = Until;
  }
};

void TMessageLineFilter::Feed(std::string_view Data, const TSink& Sink) {
  TUnchangedSpan span;
  std::size_t i = 0;
  const bool mayCopy = !FTop && !FLineHandler;
  while (i < Data.size() && !FDone) {
    if (TakeSkippedLF(Data[i])) {
      ++i;
      continue;
    }
    std::size_t stop = i;
    if (mayCopy && ScanBlock(Data, i, stop)) {
      PassCleanBlock(Data, i, stop, span, Sink);
      i = stop;
      continue;
    }
    const std::size_t end = mayCopy ? SlowBlockEnd(Data, i) : std::min(Data.size(), i + kCleanBlock);
    span.Pass(Data, Sink);
    ConvertSlow(Data, i, end, FConverted);
    i = end;
  }
  span.Pass(Data, Sink);
  PassConverted(Sink);
}

bool TMessageLineFilter::TakeSkippedLF(char C) {
  if (!FSkipLF) return false;
  FSkipLF = false;
  return C == '\n';
}

void TMessageLineFilter::PassCleanBlock(std::string_view Data, std::size_t From, std::size_t Stop,
                                        TUnchangedSpan& Span, const TSink& Sink) {
  // CR LF lines throughout: they go out as they are, with one more "." in
  // front of each line that begins with one.
  PassConverted(Sink);
  std::size_t from = From;
  if (FLineLength == 0 && Data[From] == '.') {
    Span.Pass(Data, Sink);
    Sink(".");
  }
  for (const std::uint32_t dotAt : FDots) {
    const std::size_t at = From + dotAt + 1;  // the "."
    Span.Reach(Data, from, at, Sink);
    Span.Pass(Data, Sink);
    Sink(".");
    from = at;
  }
  Span.Reach(Data, from, Stop, Sink);
  FLineLength = 0;
}

std::size_t TMessageLineFilter::SlowBlockEnd(std::string_view Data, std::size_t From) {
  // The block that cannot go out unchanged, up to its last line end, so that
  // the next block may.
  const std::size_t end = std::min(Data.size(), From + kCleanBlock);
  const auto* lf = static_cast<const char*>(::memrchr(Data.data() + From, '\n', end - From));
  return lf != nullptr ? static_cast<std::size_t>(lf - Data.data()) + 1 : end;
}

void TMessageLineFilter::PassConverted(const TSink& Sink) {
  if (FConverted.empty()) return;
  Sink(FConverted);
  FConverted.clear();
}

void TMessageLineFilter::Finish(const TSink& Sink) {
  if (!FDone && FLineLength > 0) EndLine(FConverted);
  FSkipLF = false;
  PassConverted(Sink);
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
  return ScanCrLfSpan(Data.data() + From, Stop - From, FDots);
}

void TMessageLineFilter::ConvertSlow(std::string_view Data, std::size_t From, std::size_t To,
                                     std::string& Out) {
  std::size_t i = From;
  while (i < To && !FDone) {
    const char c = Data[i];
    if (TakeSkippedLF(c)) {
      ++i;
      continue;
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

int SendMessageBytes(int Fd, std::size_t ReadSize, TMessageLineFilter& Filter, TMessageOutput& Output) {
  const auto buffer = std::make_unique_for_overwrite<char[]>(ReadSize);
  std::string block;
  block.reserve(std::min(ReadSize + ReadSize / 8, kMessageGather + kMessageGather / 8));
  std::uint64_t offset = 0;  // of buffer[0] in the file
  std::size_t got = 0;
  const auto passBlock = [&Output, &block] {
    if (block.empty()) return;
    Output.Put(block);
    block.clear();
  };
  const TMessageLineFilter::TSink sink = [&](std::string_view Piece) {
    const char* start = buffer.get();
    if (Piece.size() >= kMessageDirectRun && Piece.data() >= start && Piece.data() + Piece.size() <= start + got) {
      passBlock();
      Output.PutFileBytes(offset + static_cast<std::uint64_t>(Piece.data() - start), Piece);
      return;
    }
    block.append(Piece);
    if (block.size() >= kMessageGather) passBlock();
  };
  while (!Filter.Done() && Output.Open()) {
    const ssize_t read = ReadSome(Fd, buffer.get(), ReadSize);
    if (read < 0) {
      const int error = errno;
      passBlock();
      return error;
    }
    if (read == 0) break;
    offset += got;
    got = static_cast<std::size_t>(read);
    Filter.Feed(std::string_view(buffer.get(), got), sink);
  }
  Filter.Finish(sink);
  passBlock();
  return 0;
}

void SetMessageScanVector(bool Allowed) { gVectorAllowed.store(Allowed, std::memory_order_relaxed); }

bool MessageScanUsesVector() {
#if defined(__x86_64__)
  return HaveAvx2() && gVectorAllowed.load(std::memory_order_relaxed);
#else
  return false;
#endif
}

}  // namespace corv
