// The metrics endpoint: an HTTP listener that answers GET /metrics with the
// process's metrics in the Prometheus text format. HTTP is cpp-httplib's.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace corv {

// Threads that answer scrapes, which are rare and small.
constexpr std::size_t kEndpointThreads = 2;
// Connections accepted that may wait for one of those threads.
constexpr std::size_t kEndpointWaiting = 14;

// One listening address. Open binds (so a start can fail like any bind),
// Start serves on a thread of its own, Stop ends it. Only GET (and HEAD) of
// /metrics is answered; every other path or method is 404. At most
// kEndpointThreads connections are answered at once and kEndpointWaiting
// wait for their turn; past that the endpoint accepts no more until one
// goes, and later clients wait in the kernel's listen backlog (or are
// turned away by it), so that no number of clients takes more than those
// descriptors from the process.
// Not thread safe: Open, Start and Stop come from one thread, in that order.
class TcorvMetricsEndpoint {
 public:
  // Render makes the body of each answer (called on the endpoint's threads).
  explicit TcorvMetricsEndpoint(std::function<std::string()> Render);
  // Stops first.
  ~TcorvMetricsEndpoint();
  TcorvMetricsEndpoint(const TcorvMetricsEndpoint&) = delete;
  TcorvMetricsEndpoint& operator=(const TcorvMetricsEndpoint&) = delete;

  // Binds IP and Port (0: any free port) and listens. False with ErrorText()
  // ("127.0.0.1:9110: bind: Address already in use") when that fails.
  bool Open(const std::string& IP, int Port);
  void Start();
  void Stop();

  int BoundPort() const { return FBoundPort; }
  const std::string& ErrorText() const { return FErrorText; }

 private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
  std::thread FThread;
  int FBoundPort = 0;
  std::string FErrorText;
};

}  // namespace corv
