// Runs the real corvMailPop3 binary as a child process for a test, and talks
// to it from outside: signals, its event-log file, sockets in its network
// namespace, and a plain POP3 client.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corv::test {

// The binary under test: $CORV_TEST_BINARY_DIR/corvMailPop3, else the build
// tree this test was built in.
std::string ServiceBinary();

// Waits until Condition holds, checking it every few milliseconds, for at
// most Limit. The limit only keeps a broken run from hanging: generous, never
// a measure of speed. True when the condition held.
bool WaitUntil(const std::function<bool()>& Condition,
               std::chrono::milliseconds Limit = std::chrono::milliseconds(120000));

struct TProcessOptions {
  std::string Program;                    // empty: ServiceBinary()
  std::vector<std::string> Arguments;     // after the program name
  std::vector<std::string> Environment;   // "NAME=value", added to or replacing ours
  std::string WorkingDirectory;           // empty: ours
  bool OwnNetwork = false;  // a network namespace of its own, loopback up, so fixed ports are free
  bool AsNobody = false;    // runs as user and group nobody, where permissions count, from a
                            // copy of Program in a folder nobody can enter
  std::string StdinFile;    // standard input from this file; empty: /dev/null
  bool NoTerminal = false;  // a session of its own, without a controlling terminal
};

// A child process; killed (SIGKILL) and reaped by the destructor if still running.
class TServiceProcess {
 public:
  explicit TServiceProcess(const TProcessOptions& Options);
  ~TServiceProcess();
  TServiceProcess(const TServiceProcess&) = delete;
  TServiceProcess& operator=(const TServiceProcess&) = delete;

  pid_t Pid() const { return FPid; }
  void Signal(int Number) const;
  // Waits (bounded, see WaitUntil) for the process to end: its exit status,
  // 128 + the signal number when a signal ended it, or nothing when it still runs.
  std::optional<int> Wait();
  bool Running();
  std::string Stdout() const;
  std::string Stderr() const;

  // A TCP socket connected to Ip:Port (IPv4 or IPv6) from inside the process's network
  // namespace (or ours without OwnNetwork); -1 when the connection is refused
  // or the process has not made its namespace yet.
  int Connect(const std::string& Ip, int Port) const;

 private:
  pid_t FPid = -1;
  bool FOwnNetwork = false;
  std::optional<int> FStatus;
  std::string FOutputFolder;
};

// The writable memory of the process Pid (heap, stacks, anonymous and data
// mappings, read through /proc/PID/mem) holds Bytes somewhere. Root only.
bool ProcessMemoryHolds(pid_t Pid, const std::string& Bytes);

// Runs the binary to its end and returns its exit status, stdout and stderr.
struct TRunResult {
  int Status = -1;
  std::string Out;
  std::string Err;
};
TRunResult RunToEnd(const TProcessOptions& Options);

// The entries of an event-log file, each "information <text>" or "error <text>":
// the date-time in front is checked for its shape and dropped (an entry
// without it is returned whole, prefixed "malformed: ").
std::vector<std::string> EventEntries(const std::string& FileName);

// An HTTP GET of /metrics on Ip:Port inside the program's namespace: the
// status line and the body, or "" when nothing answered.
std::pair<std::string, std::string> ScrapeMetrics(const TServiceProcess& Process, const std::string& Ip, int Port);

// The value of the sample line Name (with its labels) in an exposition, or "" when absent.
std::string Sample(const std::string& Text, const std::string& Name);

// A line-oriented client on a connected socket. Reads wait (bounded) for data.
class TLineClient {
 public:
  explicit TLineClient(int Socket) : FSocket(Socket) {}
  ~TLineClient();
  TLineClient(const TLineClient&) = delete;
  TLineClient& operator=(const TLineClient&) = delete;

  bool Valid() const { return FSocket >= 0; }
  // Sends Line followed by CR LF.
  void Send(const std::string& Line);
  // The next line without its CR LF; nothing when the peer closed the connection.
  std::optional<std::string> ReadLine();
  // Sends Line and returns the one-line reply ("" when the connection ended).
  std::string Command(const std::string& Line);
  // True when the peer has closed (or reset) the connection: every byte still
  // pending is read and dropped, then end of stream is waited for.
  bool WaitClosed();

 private:
  int FSocket;
  std::string FPending;
};

// Connections into the network namespace of a server process through a
// descriptor of that namespace, taken once the server listens: connecting
// keeps working after the process has been killed (the attempt is refused),
// where going through /proc/<pid> would race with the process's end.
class TServerNetwork {
 public:
  // Waits until Server listens on 127.0.0.1:Port.
  TServerNetwork(const TServiceProcess& Server, int Port);
  ~TServerNetwork();
  TServerNetwork(const TServerNetwork&) = delete;
  TServerNetwork& operator=(const TServerNetwork&) = delete;

  bool Valid() const { return FHandle >= 0; }
  // A socket connected to 127.0.0.1:Port in that namespace, or -1.
  int Connect(int Port) const;

 private:
  int FHandle = -1;
};

}  // namespace corv::test
