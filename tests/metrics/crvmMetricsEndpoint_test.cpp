// The /metrics endpoint over real loopback HTTP, with cpp-httplib's client.
#include "metrics/crvmMetricsEndpoint.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <string>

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
