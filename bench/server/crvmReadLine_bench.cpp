// ReadLine throughput: 80-byte lines (78 bytes + CR LF) sent in bulk over a
// loopback TCP connection.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/crvmSocket.h"
#include "server/crvmTcpServer.h"

namespace corv {
namespace {

const std::string& Line80() {
  static const std::string line = std::string(78, 'L') + "\r\n";
  return line;
}

// A block of Count lines of 80 bytes.
std::string Block(int Count) {
  std::string block;
  block.reserve(static_cast<std::size_t>(Count) * 80);
  for (int i = 0; i < Count; ++i) block += Line80();
  return block;
}

int ConnectLoopback(int Port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(Port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int Fd, const std::string& Data) {
  std::size_t done = 0;
  while (done < Data.size()) {
    const ssize_t n = ::send(Fd, Data.data() + done, Data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The socket layer's line reader alone: a sender thread keeps the connection
// full while the benchmark reads one line per iteration.
void BM_SocketRecvLine(benchmark::State& State) {
  TcorvBlockSocket listener;
  if (!listener.Bind("127.0.0.1", 0) || !listener.Listen()) {
    State.SkipWithError(listener.LastErrorDesc().c_str());
    return;
  }
  const int client = ConnectLoopback(listener.LocalPort());
  pollfd p{listener.Handle(), POLLIN, 0};
  (void)::poll(&p, 1, 5000);
  TcorvBlockSocket server(listener.Accept());
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    const std::string block = Block(1000);
    while (!stop.load() && SendAll(client, block)) {
    }
  });
  std::int64_t lines = 0;
  for (auto _ : State) {
    std::string line = server.RecvLine(5000);
    benchmark::DoNotOptimize(line);
    if (server.LastError() != 0) {
      State.SkipWithError(server.LastErrorDesc().c_str());
      break;
    }
    ++lines;
  }
  stop.store(true);
  ::shutdown(client, SHUT_RDWR);
  sender.join();
  ::close(client);
  State.SetItemsProcessed(lines);
  State.SetBytesProcessed(lines * 80);
}
BENCHMARK(BM_SocketRecvLine)->UseRealTime();

// A server whose handler reads lines until "END", then reports how many.
class TCountingServer : public TcorvTcpServer {
 public:
  ~TCountingServer() override { SetActive(false); }
  std::int64_t WaitForEnd() {
    std::unique_lock<std::mutex> lock(FMutex);
    FChanged.wait(lock, [&] { return FEnded; });
    FEnded = false;
    return FCount;
  }

 protected:
  void DoExecute(TcorvTcpThread& AThread) override {
    std::int64_t count = 0;
    for (;;) {
      const std::string line = AThread.ReadLine(Timeout());
      if (!AThread.Connected() || AThread.TimedOut()) return;
      if (line == "END") {
        std::lock_guard<std::mutex> guard(FMutex);
        FCount = count;
        FEnded = true;
        FChanged.notify_all();
        count = 0;
      } else {
        ++count;
      }
    }
  }

 private:
  std::mutex FMutex;
  std::condition_variable FChanged;
  bool FEnded = false;
  std::int64_t FCount = 0;
};

// ReadLine of a connection thread, end to end: each iteration sends a block
// of 10,000 lines and "END", and waits until the server's handler has read
// them all.
void BM_TcpThreadReadLine(benchmark::State& State) {
  TCountingServer server;
  server.SetBindToAll(false);
  server.Bindings().Add() = {0, "127.0.0.1"};
  server.SetActive(true);
  const int client = ConnectLoopback(server.ListeningPorts()[0]);
  const std::string block = Block(10000) + "END\r\n";
  std::int64_t lines = 0;
  for (auto _ : State) {
    const auto start = std::chrono::steady_clock::now();
    if (!SendAll(client, block)) {
      State.SkipWithError("send failed");
      break;
    }
    lines += server.WaitForEnd();
    State.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  ::close(client);
  State.SetItemsProcessed(lines);
  State.SetBytesProcessed(lines * 80);
}
BENCHMARK(BM_TcpThreadReadLine)->UseManualTime();

}  // namespace
}  // namespace corv
