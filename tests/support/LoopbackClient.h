// A plain TCP client for wire tests: connects to a server on loopback, sends
// raw bytes and reads replies with a time-out. Written over bare POSIX calls,
// independent of the server's own socket class.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corv::test {

class TLoopbackClient {
 public:
  TLoopbackClient() = default;
  // Connects at once; check IsOpen().
  explicit TLoopbackClient(int Port, const std::string& IP = "127.0.0.1");
  ~TLoopbackClient();
  TLoopbackClient(const TLoopbackClient&) = delete;
  TLoopbackClient& operator=(const TLoopbackClient&) = delete;

  // Connects to IP (IPv4 or IPv6 text) and Port; closes an earlier connection.
  // From, when set, is the local address to connect from (a peer such as
  // 127.0.0.2 that a server may treat unlike 127.0.0.1).
  bool Connect(int Port, const std::string& IP = "127.0.0.1", const std::string& From = "");
  bool IsOpen() const { return FHandle >= 0; }
  int Handle() const { return FHandle; }
  // The local port of the connection (what the server sees as RemotePort).
  int LocalPort() const;

  // Sends all of Bytes (TCP_NODELAY is set, so small sends go out at once).
  bool Send(std::string_view Bytes);
  // Sends Line + CR LF.
  bool SendLine(std::string_view Line) { return Send(std::string(Line) + "\r\n"); }

  // The next line ended by CR LF, without it (a lone CR or LF is data).
  // Empty when TimeoutMs passes or the connection ends before a CR LF.
  std::optional<std::string> ReadLine(int TimeoutMs = 10000);
  // The lines of a multi-line reply up to the line "." (not included),
  // exactly as received (dot-stuffing not undone). Empty on time-out or end.
  std::optional<std::vector<std::string>> ReadMultiLine(int TimeoutMs = 10000);
  // Everything received until the server closes the connection (buffered
  // bytes included). Empty on time-out.
  std::optional<std::string> ReadUntilClosed(int TimeoutMs = 10000);
  // True when the server closed (or reset) the connection within TimeoutMs;
  // bytes that arrive meanwhile are kept in Pending().
  bool WaitClosed(int TimeoutMs = 10000);
  // Bytes received but not returned yet.
  const std::string& Pending() const { return FInput; }
  // True once the server's end of the connection was seen.
  bool PeerClosed() const { return FPeerClosed; }

  // Ends the sending side (the server reads end of input).
  void ShutdownWrite();
  // Closes at once with a reset (SO_LINGER 0) instead of a normal close.
  void Reset();
  void Close();
  // Takes over Handle, a connected stream socket of any family (a Unix
  // socket's, say); closes an earlier connection.
  void Adopt(int Handle) {
    Close();
    FHandle = Handle;
  }

 private:
  // Receives once into FInput, waiting up to the deadline. False on time-out
  // or when the connection has ended.
  bool Fill(long long DeadlineMs);

  int FHandle = -1;
  std::string FInput;
  bool FPeerClosed = false;
};

// Milliseconds on a monotonic clock.
long long MonotonicMs();

}  // namespace corv::test
