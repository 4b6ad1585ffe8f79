// Sending a message file: the reads of the file, the clean runs handed over
// as file bytes (to go out straight from the file) and the rest gathered
// must give exactly what the line filter gives the whole file at once, for
// any bytes, any read size and RETR or TOP; every file-byte run must be what
// the file holds at its offset.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "FuzzSupport.h"
#include "pop3/crvmPop3Message.h"

namespace {

struct TCheckedOutput : corv::TMessageOutput {
  explicit TCheckedOutput(int AFd) : Fd(AFd) {}
  void Put(std::string_view Bytes) override { Wire.append(Bytes); }
  void PutFileBytes(std::uint64_t Offset, std::string_view Bytes) override {
    FUZZ_CHECK(Bytes.size() >= corv::kMessageDirectRun);
    std::string inFile(Bytes.size(), '\0');
    FUZZ_CHECK(::pread(Fd, inFile.data(), inFile.size(), static_cast<off_t>(Offset)) ==
               static_cast<ssize_t>(inFile.size()));
    FUZZ_CHECK(inFile == Bytes);
    Wire.append(Bytes);
  }
  bool Open() const override { return true; }

  int Fd;
  std::string Wire;
};

int gFile = -1;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  FuzzedDataProvider input(Data, Size);
  const bool top = input.ConsumeBool();
  const int bodyLines = input.ConsumeIntegralInRange<int>(-1, 3000);
  const std::size_t readSize = input.ConsumeIntegralInRange<std::size_t>(4096, 300000);
  // Small inputs are stretched by repetition so that runs of the direct
  // size and several reads are reached.
  const int repeat = input.ConsumeIntegralInRange<int>(1, 4000);
  const std::string unit = input.ConsumeRemainingBytesAsString();
  std::string message;
  message.reserve(unit.size() * static_cast<std::size_t>(repeat));
  for (int i = 0; i < repeat; ++i) message += unit;

  if (gFile < 0) gFile = ::memfd_create("message", 0);
  FUZZ_CHECK(gFile >= 0);
  FUZZ_CHECK(::ftruncate(gFile, 0) == 0);
  FUZZ_CHECK(message.empty() || ::pwrite(gFile, message.data(), message.size(), 0) ==
                                    static_cast<ssize_t>(message.size()));
  FUZZ_CHECK(::lseek(gFile, 0, SEEK_SET) == 0);

  std::string expected;
  corv::TMessageLineFilter whole = top ? corv::TMessageLineFilter::Top(bodyLines) : corv::TMessageLineFilter();
  whole.Feed(message, expected);
  whole.Finish(expected);

  corv::TMessageLineFilter filter = top ? corv::TMessageLineFilter::Top(bodyLines) : corv::TMessageLineFilter();
  TCheckedOutput out(gFile);
  FUZZ_CHECK(corv::SendMessageBytes(gFile, readSize, filter, out) == 0);
  FUZZ_CHECK(out.Wire == expected);
  return 0;
}
