// The /metrics endpoint over real loopback HTTP, with cpp-httplib's client.
#include "metrics/crvmMetricsEndpoint.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "metrics/crvmMetrics.h"

namespace corv {
namespace {

TEST(TcorvMetricsEndpointTest, ServesMetricsAndNothingElse) {
  std::atomic<int> renders{0};
  TcorvMetricsEndpoint endpoint([&renders] { return "x_total " + std::to_string(++renders) + "\n"; });
  ASSERT_TRUE(endpoint.Open("127.0.0.1", 0)) << endpoint.ErrorText();
  ASSERT_GT(endpoint.BoundPort(), 0);
  endpoint.Start();

  httplib::Client client("127.0.0.1", endpoint.BoundPort());
  struct Case {
    const char* name;
    std::function<httplib::Result()> request;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"GET /metrics: rendered each time", [&] { return client.Get("/metrics"); }, 200, "x_total 1\n"},
      {"GET again", [&] { return client.Get("/metrics"); }, 200, "x_total 2\n"},
      {"another path", [&] { return client.Get("/"); }, 404, ""},
      {"a path beside it", [&] { return client.Get("/metrics/x"); }, 404, ""},
      {"another method", [&] { return client.Post("/metrics", "a=b", "text/plain"); }, 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const httplib::Result result = c.request();
    ASSERT_TRUE(result) << httplib::to_string(result.error());
    EXPECT_EQ(result->status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(result->body, c.body);
      EXPECT_EQ(result->get_header_value("Content-Type"), kMetricsContentType);
    }
  }
  endpoint.Stop();
  EXPECT_FALSE(client.Get("/metrics"));  // nothing listens any more
}

// Descriptors this process has open.
std::size_t OpenDescriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// Clients that connect to Port and send nothing, from a child process of
// their own, so that every descriptor this process gains is the endpoint's.
// Made before the endpoint starts any thread.
class TIdleClients {
 public:
  static constexpr int kCount = 100;

  explicit TIdleClients(int Port) {
    int go[2];
    if (::pipe(go) != 0) return;
    FPid = ::fork();
    if (FPid == 0) {
      ::close(go[1]);
      int sockets[kCount];
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<std::uint16_t>(Port));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      for (int& s : sockets) {
        s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        // As fast as the endpoint takes them, without waiting long for one
        // it does not take (the kernel goes on trying).
        if (::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
          pollfd wait{s, POLLOUT, 0};
          (void)::poll(&wait, 1, 20);
        }
      }
      char byte;
      while (::read(go[0], &byte, 1) < 0 && errno == EINTR) {
      }  // until the parent closes its end
      for (const int s : sockets) ::close(s);
      ::_exit(0);
    }
    ::close(go[0]);
    FGo = go[1];
  }
  ~TIdleClients() { Leave(); }

  bool Running() const { return FPid > 0; }
  // The clients close their connections and the child ends.
  void Leave() {
    if (FGo >= 0) ::close(FGo);
    FGo = -1;
    if (FPid > 0) (void)::waitpid(FPid, nullptr, 0);
    FPid = -1;
  }

 private:
  pid_t FPid = -1;
  int FGo = -1;
};

TEST(TcorvMetricsEndpointTest, IdleClientsTakeNoMoreThanTheQueueAndThenScrapesGoOn) {
  TcorvMetricsEndpoint endpoint([] { return std::string("x 1\n"); });
  ASSERT_TRUE(endpoint.Open("127.0.0.1", 0)) << endpoint.ErrorText();
  TIdleClients clients(endpoint.BoundPort());
  ASSERT_TRUE(clients.Running());
  const std::size_t before = OpenDescriptors();  // nothing accepted before the start
  endpoint.Start();

  // The endpoint takes connections until its queue is full, then no more,
  // however long the clients stay.
  const std::size_t most = kEndpointThreads + kEndpointWaiting + 1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (OpenDescriptors() < before + most && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(OpenDescriptors(), before + most);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // time to take more, were it to
  EXPECT_EQ(OpenDescriptors(), before + most);

  // Once they go, a scrape is answered again.
  clients.Leave();
  httplib::Client client("127.0.0.1", endpoint.BoundPort());
  client.set_read_timeout(60, 0);
  client.set_connection_timeout(60, 0);
  const httplib::Result result = client.Get("/metrics");
  ASSERT_TRUE(result) << httplib::to_string(result.error());
  EXPECT_EQ(result->status, 200);
  endpoint.Stop();
  EXPECT_LT(OpenDescriptors(), before);  // the listener is closed too
}

TEST(TcorvMetricsEndpointTest, StopReturnsWhileIdleClientsFillTheQueue) {
  TcorvMetricsEndpoint endpoint([] { return std::string(); });
  ASSERT_TRUE(endpoint.Open("127.0.0.1", 0)) << endpoint.ErrorText();
  TIdleClients clients(endpoint.BoundPort());
  ASSERT_TRUE(clients.Running());
  const std::size_t before = OpenDescriptors();  // nothing accepted before the start
  endpoint.Start();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (OpenDescriptors() < before + kEndpointThreads + kEndpointWaiting + 1 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The accept loop waits for room; the stop ends it and closes every
  // connection although the clients are still there.
  endpoint.Stop();
  EXPECT_LT(OpenDescriptors(), before);
}

TEST(TcorvMetricsEndpointTest, PortInUseFailsWithTheAddressAndReason) {
  TcorvMetricsEndpoint first([] { return std::string(); });
  ASSERT_TRUE(first.Open("127.0.0.1", 0));
  first.Start();
  TcorvMetricsEndpoint second([] { return std::string(); });
  EXPECT_FALSE(second.Open("127.0.0.1", first.BoundPort()));
  EXPECT_EQ(second.ErrorText(),
            "127.0.0.1:" + std::to_string(first.BoundPort()) + ": bind: Address already in use");
}

TEST(TcorvMetricsEndpointTest, StopRightAfterStartAndWithoutStartReturns) {
  for (int i = 0; i < 20; ++i) {
    TcorvMetricsEndpoint endpoint([] { return std::string(); });
    ASSERT_TRUE(endpoint.Open("127.0.0.1", 0));
    if (i % 2 == 0) endpoint.Start();
    endpoint.Stop();
  }
}

}  // namespace
}  // namespace corv
