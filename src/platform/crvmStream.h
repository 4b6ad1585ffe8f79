// The byte stream of one connection, and the CR LF line reader over it. A
// connection reads and writes through one stream: the plain socket, or a TLS
// session over that socket (src/tls/). The line reader and everything above
// it never ask which one they have.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace corv {

// Last-error codes the line readers test; any other failure carries its errno.
constexpr int kSocketTimedOut = 10060;    // a receive waited in vain
constexpr int kSocketConnReset = 10054;   // the peer closed or reset the connection
// The longest line a line reader accepts, not counting its CR LF.
constexpr std::size_t kMaxLineLength = 8192;

// One connection's byte stream. It never throws: every operation reports
// through LastError (0 after success) and LastErrorDesc.
//
// Threads: one thread owns the stream and does all its I/O. Waking that
// thread from another one is the socket's business (TcorvBlockSocket::Abort),
// never the stream's.
class TcorvStream {
 public:
  TcorvStream() = default;
  virtual ~TcorvStream() = default;
  TcorvStream(const TcorvStream&) = delete;
  TcorvStream& operator=(const TcorvStream&) = delete;

  // Receives up to Size (> 0) bytes into Buffer, waiting at most Timeout
  // milliseconds (negative: no limit) for the first of them. The count of
  // bytes received, or 0 with LastError kSocketTimedOut (nothing arrived in
  // time; the stream stays usable), kSocketConnReset (the peer closed or
  // reset the connection) or another code.
  virtual std::size_t Receive(char* Buffer, std::size_t Size, int Timeout) = 0;
  // Sends every byte of Data or sets LastError (kSocketTimedOut when the peer
  // took nothing for the send time-out, kSocketConnReset when it has gone).
  virtual bool Send(std::string_view Data) = 0;
  // Sends up to Count bytes of the file open as Fd, from Offset, straight
  // from the file where the stream can (sendfile); Sent counts the bytes
  // sent. Fewer than Count (even none) when the file ends sooner, cannot be
  // sent that way, or the stream does not send files (the default, and TLS):
  // the caller sends the rest from its own copy. False, with LastError set as
  // for Send, when the connection failed.
  virtual bool SendFile(int Fd, std::uint64_t Offset, std::size_t Count, std::size_t& Sent) {
    (void)Fd;
    (void)Offset;
    (void)Count;
    ClearError();
    Sent = 0;
    return true;
  }
  // Ends the stream's own framing before the socket closes (a TLS
  // close_notify); best effort, nothing to do for a plain stream.
  virtual void Shutdown() {}

  // True when the bytes travel protected (TLS); then Protocol and Cipher name
  // what was negotiated ("TLSv1.3", "TLS_AES_128_GCM_SHA256"), else both are empty.
  virtual bool Secure() const { return false; }
  virtual std::string Protocol() const { return std::string(); }
  virtual std::string Cipher() const { return std::string(); }

  int LastError() const { return FLastError; }
  const std::string& LastErrorDesc() const { return FLastErrorDesc; }

 protected:
  void ClearError() {
    FLastError = 0;
    FLastErrorDesc.clear();
  }
  void SetError(int Code, std::string Desc) {
    FLastError = Code;
    FLastErrorDesc = std::move(Desc);
  }

 private:
  int FLastError = 0;
  std::string FLastErrorDesc;
};

// Cuts what a stream delivers into lines ended by CR LF. Owned by the thread
// that owns the stream; the stream is passed to each call, so the same
// reader goes on when the connection swaps its stream (at STLS).
class TcorvLineReader {
 public:
  TcorvLineReader() = default;
  // Wipes what is buffered (see RecvLine).
  ~TcorvLineReader() { Clear(); }
  TcorvLineReader(const TcorvLineReader&) = delete;
  TcorvLineReader& operator=(const TcorvLineReader&) = delete;

  // The next line, without its CR LF. Only CR LF ends a line; a lone CR or
  // LF is data. Bytes after the line stay buffered for the next call. Timeout
  // (milliseconds, negative = no limit) applies to each wait for more data.
  // On failure the result is empty and LastError is kSocketTimedOut (the
  // unfinished line stays buffered), EMSGSIZE (more than kMaxLineLength bytes
  // without CR LF: the connection counts as broken) or the stream's error. A
  // Deadline ends every wait at that moment however the data trickles in: a
  // line not complete by then fails with kSocketTimedOut. Bytes returned
  // or dropped are overwritten in the reader's buffers when the buffer next
  // empties or moves its rest forward (at the latest when the reader goes):
  // a line may carry a password, whose one copy is then the caller's.
  std::string RecvLine(TcorvStream& Stream, int Timeout,
                       std::chrono::steady_clock::time_point Deadline = std::chrono::steady_clock::time_point::max());
  // As RecvLine, for the lines of a message, whose sender is answered only
  // once it has sent them all: a line longer than kMaxLineLength is read to
  // its CR LF and dropped, the result is empty with LastError EMSGSIZE, and
  // the stream stays usable: the next call returns the line after it. A
  // time-out or a stream error on the way leaves the rest of that line to be
  // dropped by the next call.
  std::string RecvMessageLine(TcorvStream& Stream, int Timeout,
                              std::chrono::steady_clock::time_point Deadline =
                                  std::chrono::steady_clock::time_point::max());
  // Bytes received and not yet returned as a line.
  std::size_t Buffered() const { return FInput.size() - FInputPos; }
  // True when a whole line (ended by CR LF) is buffered: the next RecvLine
  // returns it without waiting for the stream.
  bool HasLine() const { return FInput.find("\r\n", FInputPos, 2) != std::string::npos; }
  // Drops every byte received and not yet returned.
  void Clear();

  int LastError() const { return FLastError; }
  const std::string& LastErrorDesc() const { return FLastErrorDesc; }

 private:
  std::string Receive(TcorvStream& Stream, int Timeout, std::chrono::steady_clock::time_point Deadline,
                      bool SkipOverLong);
  // The over-long line being dropped, which drops what arrives up to its CR LF.
  void EndOverLongLine(std::size_t LineEnd);

  int FLastError = 0;
  std::string FLastErrorDesc;
  bool FDropping = false;  // inside an over-long line that RecvMessageLine drops
  // Received bytes not yet returned: FInput[FInputPos..] are pending; no CR LF
  // starts before FScanPos.
  std::string FInput;
  std::size_t FInputPos = 0;
  std::size_t FScanPos = 0;
};

}  // namespace corv
