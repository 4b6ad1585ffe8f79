#include "metrics/crvmMetricsEndpoint.h"

#include <httplib.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <utility>
#include <vector>

#include "common/crvmSync.h"
#include "metrics/crvmMetrics.h"

namespace corv {

namespace {

// The connections accepted and not yet closed: those being answered and those
// waiting for a thread. Shared by the accept loop and the endpoint's threads;
// it outlives every queue that httplib makes of it.
struct TConnectionQueue {
  TCriticalSection Lock;
  std::condition_variable_any Changed;  // a connection came or went, or the endpoint stops
  std::deque<std::function<void()>> Waiting GUARDED_BY(Lock);
  bool Stopping GUARDED_BY(Lock) = false;  // the endpoint stops: the accept loop never waits for room
  bool Ended GUARDED_BY(Lock) = false;     // the accept loop has ended: the threads finish what waits and end
};

// httplib's task queue for the endpoint: kEndpointThreads threads take the
// connections in turn. While kEndpointWaiting connections wait, the accept
// loop waits in enqueue for room, and new clients stay in the kernel's listen
// backlog: however many clients come, the endpoint holds at most
// kEndpointThreads + kEndpointWaiting + 1 connections (the last one accepted,
// waiting for room), so it never takes the descriptors the mail listeners
// need.
class TBoundedQueue : public httplib::TaskQueue {
 public:
  explicit TBoundedQueue(TConnectionQueue& Queue) : FQueue(Queue) {
    {
      TLockGuard guard(FQueue.Lock);
      FQueue.Ended = false;
    }
    for (std::size_t i = 0; i < kEndpointThreads; ++i) FThreads.emplace_back([this] { Serve(); });
  }
  ~TBoundedQueue() override { shutdown(); }
  TBoundedQueue(const TBoundedQueue&) = delete;
  TBoundedQueue& operator=(const TBoundedQueue&) = delete;

  void enqueue(std::function<void()> Task) override {
    TLockGuard guard(FQueue.Lock);
    while (FQueue.Waiting.size() >= kEndpointWaiting && !FQueue.Stopping) FQueue.Changed.wait(FQueue.Lock);
    FQueue.Waiting.push_back(std::move(Task));
    FQueue.Changed.notify_all();
  }

  void shutdown() override {
    {
      TLockGuard guard(FQueue.Lock);
      FQueue.Ended = true;
      FQueue.Changed.notify_all();
    }
    for (std::thread& thread : FThreads) {
      if (thread.joinable()) thread.join();
    }
    FThreads.clear();
  }

 private:
  void Serve() {
    for (;;) {
      std::function<void()> task;
      {
        TLockGuard guard(FQueue.Lock);
        while (FQueue.Waiting.empty() && !FQueue.Ended) FQueue.Changed.wait(FQueue.Lock);
        // What waits is still served (once the endpoint stops, that only
        // closes the connection).
        if (FQueue.Waiting.empty()) return;
        task = std::move(FQueue.Waiting.front());
        FQueue.Waiting.pop_front();
        FQueue.Changed.notify_all();  // room for the accept loop
      }
      task();
    }
  }

  TConnectionQueue& FQueue;
  std::vector<std::thread> FThreads;
};

}  // namespace

struct TcorvMetricsEndpoint::TImpl {
  TConnectionQueue Queue;  // before Server: httplib's queue refers to it
  httplib::Server Server;
  std::atomic<bool> Ended{false};  // the accept loop has returned
};

TcorvMetricsEndpoint::TcorvMetricsEndpoint(std::function<std::string()> Render) : FImpl(std::make_unique<TImpl>()) {
  httplib::Server& server = FImpl->Server;
  server.new_task_queue = [Queue = &FImpl->Queue] { return new TBoundedQueue(*Queue); };
  // httplib's default also sets SO_REUSEPORT, with which a second process
  // could bind the same port and take scrapes: only SO_REUSEADDR here, so
  // that a port in use fails the bind as the POP3 listeners' would.
  server.set_socket_options([](int Socket) {
    const int on = 1;
    (void)::setsockopt(Socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  });
  server.set_read_timeout(5, 0);
  server.set_write_timeout(5, 0);
  server.set_keep_alive_timeout(5);
  server.Get("/metrics", [Render = std::move(Render)](const httplib::Request&, httplib::Response& Response) {
    Response.set_content(Render(), kMetricsContentType);
  });
  // Every other path or method gets httplib's 404 (a 400 for a request it
  // cannot read).
}

TcorvMetricsEndpoint::~TcorvMetricsEndpoint() { Stop(); }

bool TcorvMetricsEndpoint::Open(const std::string& IP, int Port) {
  httplib::Server& server = FImpl->Server;
  errno = 0;
  const bool ok = Port == 0 ? (FBoundPort = server.bind_to_any_port(IP)) > 0 : server.bind_to_port(IP, Port);
  if (!ok) {
    const int code = errno;
    FErrorText = IP + ":" + std::to_string(Port) + ": bind: " + (code != 0 ? std::strerror(code) : "cannot listen");
    FBoundPort = 0;
    return false;
  }
  if (Port != 0) FBoundPort = Port;
  return true;
}

void TcorvMetricsEndpoint::Start() {
  FThread = std::thread([this] {
    (void)FImpl->Server.listen_after_bind();
    FImpl->Ended.store(true);
  });
  // httplib's stop() does nothing until the accept loop runs: a Stop right
  // after Start would wait for ever. Start returns once the loop runs (or
  // has ended already).
  while (!FImpl->Server.is_running() && !FImpl->Ended.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void TcorvMetricsEndpoint::Stop() {
  {
    // An accept loop that waits for room in the queue goes on at once.
    TLockGuard guard(FImpl->Queue.Lock);
    FImpl->Queue.Stopping = true;
    FImpl->Queue.Changed.notify_all();
  }
  // stop() closes the listening socket, which wakes the accept loop.
  FImpl->Server.stop();
  if (FThread.joinable()) FThread.join();
}

}  // namespace corv
