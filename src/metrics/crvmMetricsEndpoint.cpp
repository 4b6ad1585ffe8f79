#include "metrics/crvmMetricsEndpoint.h"

#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "metrics/crvmMetrics.h"

namespace corv {

namespace {
// Scrapes are rare and small: two threads answer them.
constexpr std::size_t kEndpointThreads = 2;
}  // namespace

// httplib's server, with a way to close a socket that was bound but never
// served: its stop() closes only a running one.
class TBoundServer : public httplib::Server {
 public:
  void CloseUnserved() {
    const socket_t socket = svr_sock_.exchange(INVALID_SOCKET);
    if (socket != INVALID_SOCKET) (void)::close(socket);
  }
};

struct TcorvMetricsEndpoint::TImpl {
  TBoundServer Server;
  std::atomic<bool> Ended{false};  // the accept loop has returned
};

TcorvMetricsEndpoint::TcorvMetricsEndpoint(std::function<std::string()> Render) : FImpl(std::make_unique<TImpl>()) {
  httplib::Server& server = FImpl->Server;
  server.new_task_queue = [] { return new httplib::ThreadPool(kEndpointThreads); };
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
  if (!FThread.joinable()) {
    // Opened, never started (a start that failed later): nothing listens on.
    FImpl->Server.CloseUnserved();
    return;
  }
  // stop() closes the listening socket, which wakes the accept loop.
  FImpl->Server.stop();
  FThread.join();
}

}  // namespace corv
