// Throughput of the RETR/TOP line filter over message text in memory, in the
// 64 KiB pieces the server reads, for the line-end styles found in stores.
#include <benchmark/benchmark.h>

#include <string>

#include "pop3/crvmPop3Message.h"

namespace {

// About 4 MiB of 76-character lines ended by Ending; every DotEvery-th line
// begins with "." (0: none).
std::string Text(const std::string& Ending, int DotEvery) {
  std::string text;
  std::string line(76, 'm');
  for (int n = 1; text.size() < 4 * 1024 * 1024; ++n) {
    if (DotEvery > 0 && n % DotEvery == 0) text += '.';
    text += line + Ending;
  }
  return text;
}

void Filter(benchmark::State& State, const std::string& Text) {
  std::string out;
  out.reserve(96 * 1024);
  for (auto _ : State) {
    corv::TMessageLineFilter filter;
    for (std::size_t at = 0; at < Text.size(); at += 65536) {
      filter.Feed(std::string_view(Text).substr(at, 65536), out);
      benchmark::DoNotOptimize(out.data());
      out.clear();
    }
    filter.Finish(out);
  }
  State.SetBytesProcessed(static_cast<std::int64_t>(State.iterations()) * static_cast<std::int64_t>(Text.size()));
}

void BM_FilterCrLf(benchmark::State& State) { Filter(State, Text("\r\n", 0)); }
void BM_FilterCrLfDotEvery1000(benchmark::State& State) { Filter(State, Text("\r\n", 1000)); }
void BM_FilterLfOnly(benchmark::State& State) { Filter(State, Text("\n", 0)); }
void BM_FilterLfOnlyWithLogLines(benchmark::State& State) {
  const std::string text = Text("\n", 0);
  std::string out;
  std::size_t lines = 0;
  for (auto _ : State) {
    corv::TMessageLineFilter filter;
    filter.SetLineHandler([&lines](std::string_view) { ++lines; });
    for (std::size_t at = 0; at < text.size(); at += 65536) {
      filter.Feed(std::string_view(text).substr(at, 65536), out);
      out.clear();
    }
    filter.Finish(out);
  }
  benchmark::DoNotOptimize(lines);
  State.SetBytesProcessed(static_cast<std::int64_t>(State.iterations()) * static_cast<std::int64_t>(text.size()));
}

// As RETR passes the pieces on: unchanged runs as views into the input,
// nothing copied; a "." line about every 800 bytes, as in real mail.
void BM_FilterCrLfDotEvery10Pieces(benchmark::State& State) {
  const std::string text = Text("\r\n", 10);
  std::size_t bytes = 0;
  const corv::TMessageLineFilter::TSink sink = [&bytes](std::string_view Piece) { bytes += Piece.size(); };
  for (auto _ : State) {
    corv::TMessageLineFilter filter;
    for (std::size_t at = 0; at < text.size(); at += 256 * 1024) {
      filter.Feed(std::string_view(text).substr(at, 256 * 1024), sink);
    }
    filter.Finish(sink);
  }
  benchmark::DoNotOptimize(bytes);
  State.SetBytesProcessed(static_cast<std::int64_t>(State.iterations()) * static_cast<std::int64_t>(text.size()));
}

BENCHMARK(BM_FilterCrLf);
BENCHMARK(BM_FilterCrLfDotEvery10Pieces);
BENCHMARK(BM_FilterCrLfDotEvery1000);
BENCHMARK(BM_FilterLfOnly);
BENCHMARK(BM_FilterLfOnlyWithLogLines);

}  // namespace

BENCHMARK_MAIN();
