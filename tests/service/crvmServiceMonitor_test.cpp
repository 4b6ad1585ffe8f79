// The service monitor in process, against a real TCP server whose accept
// loop a test can hold: WATCHDOG=1 pings only while every listener accepts,
// STATUS= lines say which one does not.
#include "service/crvmServiceMonitor.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "server/crvmTcpServer.h"
#include "support/LoopbackClient.h"
#include "support/TempDir.h"

namespace corv {
namespace {

using test::TempDir;

// A datagram socket standing in for systemd's notification socket, named by
// NOTIFY_SOCKET for as long as it lives.
class TFakeNotifySocket {
 public:
  explicit TFakeNotifySocket(const std::string& Path) {
    FSocket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, Path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(FSocket, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    ::setenv("NOTIFY_SOCKET", Path.c_str(), 1);
  }
  ~TFakeNotifySocket() {
    ::unsetenv("NOTIFY_SOCKET");
    ::close(FSocket);
  }
  // The next message; "" when none came in a (generous) while.
  std::string Receive() {
    pollfd p{FSocket, POLLIN, 0};
    if (::poll(&p, 1, 120000) <= 0) return "";
    char buf[1024];
    const ssize_t n = ::recv(FSocket, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }

 private:
  int FSocket = -1;
};

// A server whose accept loop stops in DoAccept while the gate is closed: a
// listener that no longer accepts.
class TGatedServer : public TcorvTcpServer {
 public:
  ~TGatedServer() override {
    Open();
    Stop();
  }
  void Close() {
    std::lock_guard<std::mutex> lock(FMutex);
    FClosed = true;
  }
  void Open() {
    {
      std::lock_guard<std::mutex> lock(FMutex);
      FClosed = false;
    }
    FChanged.notify_all();
  }

 protected:
  bool DoAccept(TcorvTcpThread& AThread) override {
    std::unique_lock<std::mutex> lock(FMutex);
    FChanged.wait(lock, [this] { return !FClosed; });
    lock.unlock();
    return TcorvTcpServer::DoAccept(AThread);
  }
  void DoExecute(TcorvTcpThread& AThread) override { AThread.Disconnect(); }

 private:
  std::mutex FMutex;
  std::condition_variable FChanged;
  bool FClosed = false;
};

TEST(TcorvServiceMonitorTest, WatchdogPingsOnlyWhileTheListenersAccept) {
  TempDir dir;
  TFakeNotifySocket notify(dir / "notify");
  TGatedServer server;
  server.Bindings().Add() = TcorvBinding{0, "127.0.0.1"};
  server.SetBindToAll(false);
  server.SetActive(true);
  const std::string address = "127.0.0.1:" + std::to_string(server.ListeningPorts().at(0));

  TcorvServiceMonitor::TSettings settings;
  settings.StatusInterval = std::chrono::milliseconds(60);
  settings.Watchdog = std::chrono::milliseconds(30);
  TcorvServiceMonitor monitor({server.Listeners().at(0).get()}, settings, [] { return std::int64_t{2}; },
                              [] { return std::uint64_t{7}; });
  monitor.Start();
  EXPECT_EQ(notify.Receive(), "STATUS=2 connections open, 0 logins per minute");
  // Pings while the listener accepts.
  for (std::string message = notify.Receive(); message != "WATCHDOG=1"; message = notify.Receive()) {
    ASSERT_NE(message, "");
  }

  // A client arrives and the accept loop stops in DoAccept.
  server.Close();
  test::TLoopbackClient client(server.ListeningPorts().at(0));
  ASSERT_TRUE(client.IsOpen());
  const std::string stuck = "STATUS=2 connections open, 0 logins per minute; not accepting on " + address;
  for (std::string message = notify.Receive(); message != stuck; message = notify.Receive()) {
    ASSERT_NE(message, "");
    ASSERT_TRUE(message == "WATCHDOG=1" || message.rfind("STATUS=", 0) == 0) << message;
  }
  // From the status that names it on, the monitor's own turns are the clock:
  // three more status lines pass without a ping.
  for (int statuses = 0; statuses < 3;) {
    const std::string message = notify.Receive();
    ASSERT_NE(message, "");
    ASSERT_NE(message, "WATCHDOG=1");
    if (message == stuck) ++statuses;
  }

  // Accepting again: the pings come back.
  server.Open();
  for (std::string message = notify.Receive(); message != "WATCHDOG=1"; message = notify.Receive()) {
    ASSERT_NE(message, "");
  }
  monitor.Stop();
}

TEST(TcorvServiceMonitorTest, StatusText) {
  struct Case {
    std::int64_t open;
    std::uint64_t logins;
    std::string notAccepting;
    std::string expected;
  };
  const Case cases[] = {
      {0, 0, "", "0 connections open, 0 logins per minute"},
      {1, 1, "", "1 connection open, 1 login per minute"},
      {12, 340, "127.0.0.1:110, unix:/run/l", "12 connections open, 340 logins per minute; not accepting on "
                                              "127.0.0.1:110, unix:/run/l"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(TcorvServiceMonitor::StatusText(c.open, c.logins, c.notAccepting), c.expected);
  }
}

}  // namespace
}  // namespace corv
