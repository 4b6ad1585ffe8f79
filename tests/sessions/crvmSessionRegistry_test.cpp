#include "sessions/crvmSessionRegistry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace corv {
namespace {

// A session whose object is freed right after it leaves the registry, as a
// connection's is: a kick that came late would touch freed memory (ASan)
// or race with the end (TSan).
class TTestSession final : public TcorvLiveSession {
 public:
  std::uint64_t BytesSent() const override { return FBytes.load(); }
  std::string_view StateName() const override { return "transaction"; }
  void Kick() override { FKicked.store(true); }

  std::atomic<std::uint64_t> FBytes{0};
  std::atomic<bool> FKicked{false};
};

TEST(TcorvSessionRegistryTest, ListsSessionsInLoginOrderWithTheirLiveByteCounts) {
  TcorvSessionRegistry registry;
  TTestSession anna;
  TTestSession bert;
  TcorvSessionRegistration a = registry.Register(anna, "anna", "192.0.2.1", 100);
  TcorvSessionRegistration b = registry.Register(bert, "bert", "2001:db8::2", 200);
  anna.FBytes.store(4096);  // counted by the session alone, read when asked

  std::vector<TcorvSessionInfo> list = registry.List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].User, "anna");
  EXPECT_EQ(list[0].Address, "192.0.2.1");
  EXPECT_EQ(list[0].State, "transaction");
  EXPECT_EQ(list[0].Since, 100);
  EXPECT_EQ(list[0].BytesSent, 4096u);
  EXPECT_EQ(list[1].User, "bert");

  a.Reset();
  list = registry.List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].User, "bert");
  // A registration moved away leaves once, from its new place.
  TcorvSessionRegistration moved = std::move(b);
  EXPECT_FALSE(b.Registered());
  EXPECT_EQ(registry.Count(), 1u);
  moved.Reset();
  EXPECT_EQ(registry.Count(), 0u);
}

TEST(TcorvSessionRegistryTest, KickEndsEverySessionOfTheNameInAnyCaseAndNoOther) {
  TcorvSessionRegistry registry;
  TTestSession first;
  TTestSession second;
  TTestSession other;
  TcorvSessionRegistration r1 = registry.Register(first, "Anna", "192.0.2.1", 0);
  TcorvSessionRegistration r2 = registry.Register(second, "anna", "192.0.2.2", 0);
  TcorvSessionRegistration r3 = registry.Register(other, "annabel", "192.0.2.3", 0);

  EXPECT_EQ(registry.Kick("ANNA"), 2);
  EXPECT_TRUE(first.FKicked.load());
  EXPECT_TRUE(second.FKicked.load());
  EXPECT_FALSE(other.FKicked.load());
  EXPECT_EQ(registry.Kick("nobody"), 0);
}

// Sessions end while kicks, lists and new logins come from other threads.
TEST(TcorvSessionRegistryTest, KickAndListAreSafeAgainstSessionsEndingAtTheSameMoment) {
  TcorvSessionRegistry registry;
  std::atomic<bool> stop{false};
  std::vector<std::thread> sessions;
  for (int t = 0; t < 4; ++t) {
    sessions.emplace_back([&registry, &stop] {
      while (!stop.load()) {
        auto session = std::make_unique<TTestSession>();
        TcorvSessionRegistration registration = registry.Register(*session, "anna", "192.0.2.1", 0);
        session->FBytes.store(10);
        registration.Reset();
        session.reset();  // freed at once, as the connection's thread frees it
      }
    });
  }
  int kicked = 0;
  for (int i = 0; i < 20000; ++i) {
    kicked += registry.Kick("anna");
    for (const TcorvSessionInfo& info : registry.List()) EXPECT_EQ(info.User, "anna");
  }
  stop.store(true);
  for (std::thread& thread : sessions) thread.join();
  EXPECT_EQ(registry.Count(), 0u);
  EXPECT_GE(kicked, 0);
}

}  // namespace
}  // namespace corv
