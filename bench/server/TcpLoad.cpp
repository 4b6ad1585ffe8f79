// Load client for the TCP server. It starts an echo server in a child
// process (this program with --serve), then measures:
//   1. connections per second with 1, 8 and 64 parallel clients, each
//      connection doing one echo, a QUIT and waiting for the server's close;
//   2. the server's resident memory holding --idle idle connections;
//   3. how many idle connections the server holds (up to --max) before it
//      refuses one.
// Usage: corv_tcp_load [--seconds S] [--idle N] [--max N]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "server/crvmTcpServer.h"

namespace {

using Clock = std::chrono::steady_clock;

void RaiseFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// The echo server: each line comes back; "QUIT" is answered and closed.
int Serve() {
  corv::TcorvTcpServer server;
  server.OnExecute = [](corv::TcorvTcpThread& T, const std::string& Line) {
    if (Line == "QUIT") {
      T.WriteLine("+OK bye");
      T.Disconnect();
    } else {
      T.WriteLine(Line);
    }
  };
  server.SetBindToAll(false);
  server.Bindings().Add() = {0, "127.0.0.1"};
  try {
    server.SetActive(true);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "serve: %s\n", e.what());
    return 1;
  }
  std::printf("%d\n", server.ListeningPorts()[0]);
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  server.SetActive(false);
  return 0;
}

int Connect(int Port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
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

// Sends Request and reads exactly the bytes of Expected, within 10 s.
bool Exchange(int Fd, const std::string& Request, const std::string& Expected) {
  if (::send(Fd, Request.data(), Request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(Request.size())) return false;
  std::string got;
  while (got.size() < Expected.size()) {
    pollfd p{Fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return false;
    char buf[256];
    const ssize_t n = ::recv(Fd, buf, std::min(sizeof buf, Expected.size() - got.size()), 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got == Expected;
}

bool WaitEof(int Fd) {
  pollfd p{Fd, POLLIN, 0};
  if (::poll(&p, 1, 10000) != 1) return false;
  char c;
  return ::recv(Fd, &c, 1, 0) == 0;
}

void MeasureConnectionRate(int Port, int Clients, double Seconds) {
  std::atomic<long long> done{0};
  std::atomic<long long> failed{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int i = 0; i < Clients; ++i) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        const int fd = Connect(Port);
        const bool ok = fd >= 0 && Exchange(fd, "HELLO\r\n", "HELLO\r\n") &&
                        Exchange(fd, "QUIT\r\n", "+OK bye\r\n") && WaitEof(fd);
        if (fd >= 0) ::close(fd);
        ++(ok ? done : failed);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(Seconds));
  stop.store(true);
  for (std::thread& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%3d parallel clients: %8.0f connections/s  (%lld in %.1f s, %lld failed)\n", Clients,
              static_cast<double>(done.load()) / elapsed, done.load(), elapsed, failed.load());
  std::fflush(stdout);
}

// A field of /proc/<pid>/status in kB (VmRSS) or as a count (Threads).
long StatusField(pid_t Pid, const std::string& Name) {
  std::ifstream in("/proc/" + std::to_string(Pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == Name + ":") {
      long value = 0;
      in >> value;
      return value;
    }
    in.ignore(1 << 20, '\n');
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  int idle = 1000;
  int max = 6000;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--serve") {
      RaiseFileLimit();
      return Serve();
    }
    if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (arg == "--idle" && i + 1 < argc) {
      idle = std::atoi(argv[++i]);
    } else if (arg == "--max" && i + 1 < argc) {
      max = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--seconds S] [--idle N] [--max N]\n", argv[0]);
      return 2;
    }
  }
  RaiseFileLimit();
  ::signal(SIGPIPE, SIG_IGN);

  int toChild[2];
  int fromChild[2];
  if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) return 1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(toChild[0], 0);
    ::dup2(fromChild[1], 1);
    ::close(toChild[1]);
    ::close(fromChild[0]);
    char serve[] = "--serve";
    char* args[] = {argv[0], serve, nullptr};
    ::execv("/proc/self/exe", args);
    _exit(127);
  }
  ::close(toChild[0]);
  ::close(fromChild[1]);
  char portText[32] = {};
  const ssize_t n = ::read(fromChild[0], portText, sizeof portText - 1);
  const int port = n > 0 ? std::atoi(portText) : 0;
  if (port <= 0) {
    std::fprintf(stderr, "the server did not start\n");
    return 1;
  }
  std::printf("echo server pid %d on 127.0.0.1:%d, %u cores\n", static_cast<int>(child), port,
              std::thread::hardware_concurrency());

  for (int clients : {1, 8, 64}) MeasureConnectionRate(port, clients, seconds);

  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long rss0 = StatusField(child, "VmRSS");
  std::printf("server before idle connections: RSS %ld KiB, %ld threads\n", rss0, StatusField(child, "Threads"));
  std::vector<int> held;
  int refusedAt = 0;
  const auto start = Clock::now();
  for (int i = 1; i <= max; ++i) {
    const int fd = Connect(port);
    if (fd < 0 || !Exchange(fd, "HELLO\r\n", "HELLO\r\n")) {
      if (fd >= 0) ::close(fd);
      refusedAt = i;
      break;
    }
    held.push_back(fd);
    if (i == idle || i == 5000 || i == max) {
      const long rss = StatusField(child, "VmRSS");
      std::printf("%5d idle connections: server RSS %ld KiB, %ld threads, %.1f KiB per connection\n", i, rss,
                  StatusField(child, "Threads"), static_cast<double>(rss - rss0) / i);
      std::fflush(stdout);
    }
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  if (refusedAt != 0) {
    std::printf("the server refused or dropped connection %d after holding %zu\n", refusedAt, held.size());
  } else {
    std::printf("held all %zu idle connections (the limit asked for), opened in %.1f s\n", held.size(), elapsed);
  }
  for (int fd : held) ::close(fd);
  ::close(toChild[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return 0;
}
