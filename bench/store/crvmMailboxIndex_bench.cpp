// Mailbox index: loading and saving a large folder, first indexing of new mail.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "store/crvmMailboxIndex.h"

namespace corv {
namespace {

namespace fs = std::filesystem;

// A temporary mailbox folder, removed with its files at the end.
class TBenchFolder {
 public:
  TBenchFolder() {
    std::string pattern = (fs::temp_directory_path() / "corv-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    FPath = pattern + "/";
  }
  ~TBenchFolder() {
    std::error_code ec;
    fs::remove_all(FPath, ec);
  }
  TBenchFolder(const TBenchFolder&) = delete;
  TBenchFolder& operator=(const TBenchFolder&) = delete;
  const std::string& Path() const { return FPath; }

 private:
  std::string FPath;
};

void WriteFile(const std::string& Path, const std::string& Content) {
  std::ofstream out(Path, std::ios::binary | std::ios::trunc);
  out.write(Content.data(), static_cast<std::streamsize>(Content.size()));
}

// A message of Size bytes with a header as mail usually has one: trace
// lines, addresses with display names, half of the subjects encoded.
std::string Message(int Number, std::size_t Size) {
  const std::string n = std::to_string(Number);
  std::string m =
      "Return-Path: <sender" + n + "@example.org>\r\n"
      "Received: from mail.example.org (mail.example.org [192.0.2.1])\r\n"
      "\tby mx.example.net with ESMTP id " + n + "\r\n"
      "\tfor <anna@example.net>; Tue, 1 Mar 2005 12:00:00 +0000\r\n"
      "From: \"Sender, Number " + n + "\" <sender" + n + "@example.org>\r\n"
      "To: Anna <anna@example.net>, bert@example.net\r\n"
      "Cc: \"Carl C.\" <carl@example.net>\r\n"
      "Subject: " + (Number % 2 ? "=?utf-8?q?Wochenbericht_Nr=2E_" + n + "_=E2=80=93_Gr=C3=BC=C3=9Fe?=" : "Weekly report " + n) + "\r\n"
      "Date: Tue, 1 Mar 2005 12:00:00 +0000\r\n"
      "Message-ID: <" + n + ".1109678400@example.org>\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "Content-Transfer-Encoding: 8bit\r\n"
      "\r\n";
  const std::string line = "The quick brown fox jumps over the lazy dog, again and again.\r\n";
  while (m.size() + line.size() <= Size) m += line;
  m.append(Size - m.size(), '.');
  return m;
}

void FillFolder(const std::string& Folder, int Count, std::size_t Size) {
  for (int i = 1; i <= Count; ++i) WriteFile(Folder + std::to_string(i) + ".eml", Message(i, Size));
}

constexpr int kLargeFolder = 10000;

// A folder of 10,000 messages with an index.db that lists every one of them.
const std::string& IndexedFolder() {
  static TBenchFolder folder;
  static bool filled = false;
  if (!filled) {
    FillFolder(folder.Path(), kLargeFolder, 4096);
    TcrvmMailboxIndex index;
    index.SetIndexFileName(folder.Path() + "index.db");
    if (!index.Load() || !index.Save()) throw std::runtime_error("cannot build the index");
    filled = true;
  }
  return folder.Path();
}

void BM_LoadUpToDateIndex(benchmark::State& State) {
  const std::string folder = IndexedFolder();
  for (auto _ : State) {
    TcrvmMailboxIndex index;
    index.SetIndexFileName(folder + "index.db");
    if (!index.Load() || index.Count() != kLargeFolder) State.SkipWithError("load failed");
    benchmark::DoNotOptimize(index.Count());
  }
  State.SetItemsProcessed(State.iterations() * kLargeFolder);
}
BENCHMARK(BM_LoadUpToDateIndex)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SaveIndex(benchmark::State& State) {
  const std::string folder = IndexedFolder();
  TcrvmMailboxIndex index;
  index.SetIndexFileName(folder + "index.db");
  for (auto _ : State) {
    State.PauseTiming();
    if (!index.Load()) State.SkipWithError("load failed");
    State.ResumeTiming();
    if (!index.Save()) State.SkipWithError("save failed");
  }
  State.SetItemsProcessed(State.iterations() * kLargeFolder);
}
BENCHMARK(BM_SaveIndex)->Unit(benchmark::kMillisecond)->UseRealTime();

// A QUIT that changed one flag: the index is written (read back, kept in
// step with the file on disk, replaced and flushed).
void BM_SaveChangedIndex(benchmark::State& State) {
  const std::string folder = IndexedFolder();
  TcrvmMailboxIndex index;
  index.SetIndexFileName(folder + "index.db");
  constexpr std::uint32_t kSomeFlag = 0x100;
  for (auto _ : State) {
    State.PauseTiming();
    if (!index.Load()) State.SkipWithError("load failed");
    index.Items(0).Flags ^= kSomeFlag;
    State.ResumeTiming();
    if (!index.Save()) State.SkipWithError("save failed");
  }
  State.SetItemsProcessed(State.iterations() * kLargeFolder);
}
BENCHMARK(BM_SaveChangedIndex)->Unit(benchmark::kMillisecond)->UseRealTime();

// First indexing: a folder of new messages and no index.db yet (written at
// once where the index is written at the first login).
void BM_FirstIndexing(benchmark::State& State) {
  const int count = static_cast<int>(State.range(0));
  const std::size_t size = static_cast<std::size_t>(State.range(1));
  TBenchFolder folder;
  FillFolder(folder.Path(), count, size);
  for (auto _ : State) {
    State.PauseTiming();
    (void)::unlink((folder.Path() + "index.db").c_str());  // the first indexing writes it
    State.ResumeTiming();
    TcrvmMailboxIndex index;
    index.SetIndexFileName(folder.Path() + "index.db");
    if (!index.Load() || index.Count() != count) State.SkipWithError("load failed");
    benchmark::DoNotOptimize(index.Count());
  }
  State.SetItemsProcessed(State.iterations() * count);
}
BENCHMARK(BM_FirstIndexing)->Args({1000, 4096})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FirstIndexing)->Args({1, 20 * 1024 * 1024})->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace corv

BENCHMARK_MAIN();
