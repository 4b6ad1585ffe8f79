// Turning the bytes of a message file into the lines of a RETR or TOP reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace corv {

// Converts message file bytes, fed in pieces of any size, into reply lines:
// a line ends at CR LF, at a lone CR or at a lone LF (0x1A is data) and goes
// out ended by CR LF; a line that begins with "." gets one more "." in front
// (RFC 1939 byte-stuffing). The terminating "." line is not written here.
// In TOP mode only the header lines, the empty line after them and the given
// number of body lines go out. One object serves one transfer; not thread safe.
class TMessageLineFilter {
 public:
  // RETR: every line of the message.
  TMessageLineFilter() = default;
  // TOP: header lines up to and including the first empty line, then
  // BodyLines body lines. A message without an empty line goes out whole;
  // a negative BodyLines gives nothing at all.
  static TMessageLineFilter Top(int BodyLines);

  // Receives the wire form in order, in pieces. A piece may point into the
  // Data of the Feed call that produced it and is valid during the call only.
  using TSink = std::function<void(std::string_view)>;

  // Passes the wire form of Data to Sink. Once Done, input is ignored.
  // Lines that need no change go to Sink as views of Data, uncopied.
  void Feed(std::string_view Data, const TSink& Sink);
  // End of the file: ends an unfinished last line with CR LF.
  void Finish(const TSink& Sink);
  // The same, appending to Out.
  void Feed(std::string_view Data, std::string& Out);
  void Finish(std::string& Out);
  // True when TOP has sent all it will send; further input changes nothing.
  bool Done() const { return FDone; }

  // Called with every line as it goes out (stuffed, without CR LF), for the
  // traffic log. Lines are then gathered whole in memory, so only set it
  // when the log is on.
  void SetLineHandler(std::function<void(std::string_view)> Handler) { FLineHandler = std::move(Handler); }

 private:
  struct TUnchangedSpan;

  // The steps of Feed. True, once, for the LF of a CR LF whose CR ended a
  // line (the LF is then skipped).
  bool TakeSkippedLF(char C);
  // Sends Data[From, Stop), a block ScanBlock found clean, through Span,
  // with the "." of each line that begins with one doubled.
  void PassCleanBlock(std::string_view Data, std::size_t From, std::size_t Stop, TUnchangedSpan& Span,
                      const TSink& Sink);
  // Where the byte-wise conversion of a block starting at From ends.
  static std::size_t SlowBlockEnd(std::string_view Data, std::size_t From);
  // Hands FConverted to Sink and empties it.
  void PassConverted(const TSink& Sink);
  // True when the span from Data[From] to the last line end within one block
  // (Stop, just after that LF) has CR LF line ends only; FDots then holds the
  // offsets from From of its LFs that are followed by ".".
  bool ScanBlock(std::string_view Data, std::size_t From, std::size_t& Stop);
  // Converts Data[From, To) byte-wise; handles every case.
  void ConvertSlow(std::string_view Data, std::size_t From, std::size_t To, std::string& Out);
  void EndLine(std::string& Out);

  bool FTop = false;
  int FBodyLimit = 0;
  int FBodyCount = -1;           // TOP: -1 in the header, then body lines sent
  bool FDone = false;
  bool FSkipLF = false;          // the last byte was a CR that ended a line
  std::size_t FLineLength = 0;   // bytes of the current line read so far
  std::function<void(std::string_view)> FLineHandler;
  std::string FLine;             // the current line as sent, for FLineHandler
  std::string FConverted;        // converted output not yet passed on
  std::vector<std::uint32_t> FDots;  // ScanBlock's result
};

// Where SendMessageBytes puts the wire form of a message.
class TMessageOutput {
 public:
  virtual ~TMessageOutput() = default;
  // Bytes of the wire form, valid during the call only.
  virtual void Put(std::string_view Bytes) = 0;
  // Bytes of the wire form that are the file's own, unchanged: Bytes were
  // read from the file at Offset just before. Valid during the call only.
  virtual void PutFileBytes(std::uint64_t Offset, std::string_view Bytes) = 0;
  // False once nothing more can go out (the connection ended): the rest of
  // the file is not read.
  virtual bool Open() const = 0;
};

// Reads the file open as Fd, from its start (a descriptor just opened) to
// its end, ReadSize bytes at a time, and puts its wire form through Filter
// into Output, Filter.Finish included. Runs of at least kMessageDirectRun
// bytes that go out unchanged reach Output as file bytes, uncopied; all
// else is gathered into blocks of about kMessageGather bytes first. 0, or
// the errno of a read that failed (what was read before it has gone out;
// Finish has not run).
constexpr std::size_t kMessageDirectRun = 64 * 1024;
constexpr std::size_t kMessageGather = 256 * 1024;
int SendMessageBytes(int Fd, std::size_t ReadSize, TMessageLineFilter& Filter, TMessageOutput& Output);

// Whether the scan of lines that need no change may use the processor's
// vector instructions (AVX2) where it has them; true unless switched off.
// Switching it off makes every filter take the portable byte loop, so that
// tests and fuzzers cover that path on any machine. Thread safe; a filter in
// the middle of a transfer may see the change at its next block.
void SetMessageScanVector(bool Allowed);
// True when the scan uses vector instructions now (allowed, and available).
bool MessageScanUsesVector();

}  // namespace corv
