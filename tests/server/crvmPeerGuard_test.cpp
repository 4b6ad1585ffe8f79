/*
 * Tests three guards kept per client: PeerKey and PeerWideKey, which turn an address into the key
 * a client is counted under; TcorvConnectionCaps, which admits a connection against a total cap
 * and a per-key cap; and TcorvLoginPenalty, which turns failed logins into reply delays. An
 * admission puts its place in a TcorvAdmissionTicket, and the place stays taken until the ticket
 * is released, moved to another key by Readmit, or destroyed. The penalty is given its time point
 * by the caller, so these tests pass chosen times instead of sleeping.
 */
#include "server/crvmPeerGuard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace corv::test {
namespace {

using namespace std::chrono_literals;

// IPv4 stays whole, an IPv4-mapped IPv6 address folds to its IPv4 client, and other IPv6 addresses
// keep only their first 64 bits. For "::1" those bits are all zero, which gives "::/64". A string
// that is no address passes through unchanged.
TEST(PeerKeyTest, AddressesAreCountedByClient) {
  struct Case {
    const char* name;
    const char* address;
    const char* key;
  } cases[] = {
      {"IPv4 as it is", "192.0.2.7", "192.0.2.7"},
      {"IPv4 neighbours apart", "192.0.2.8", "192.0.2.8"},
      {"IPv4-mapped IPv6 is the IPv4 client", "::ffff:192.0.2.7", "192.0.2.7"},
      {"IPv6 by its /64", "2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"another host of the same /64", "2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"the next /64 apart", "2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"IPv6 loopback", "::1", "::/64"},
      {"no address is its own key", "unix", "unix"},
      {"empty stays empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PeerKey(c.address), c.key);
  }
}

// An IPv6 client is counted by its /64 and, with the same cap, by its /56:
// a subscriber with a /56 gets no more places by spreading over its /64s.
TEST(ConnectionCapsTest, IpV6ClientsAreCountedPerSlash56Too) {
  // A /56 keeps the top byte of the fourth group: 0x02ff becomes 0x0200, giving "…:200::/56". IPv4
  // clients, mapped ones included, have no wide key.
  EXPECT_EQ(PeerWideKey("2001:db8:1:2ff::1"), "2001:db8:1:200::/56");
  EXPECT_EQ(PeerWideKey("192.0.2.7"), "");
  EXPECT_EQ(PeerWideKey("::ffff:192.0.2.7"), "");
  TcorvConnectionCaps caps;
  // The first limit is the total and the second is the per-address cap, as the next test shows
  // with 4 and 2.
  caps.SetLimits(100, 2);
  std::vector<TcorvAdmissionTicket> held(4);
  EXPECT_EQ(caps.Admit(PeerKey("2001:db8:1:201::1"), held[0]), TcorvAdmission::Admitted);
  EXPECT_EQ(caps.Admit(PeerKey("2001:db8:1:202::1"), held[1]), TcorvAdmission::Admitted);
  EXPECT_EQ(caps.OpenFrom("2001:db8:1:200::/56"), 2u);
  EXPECT_EQ(caps.Admit(PeerKey("2001:db8:1:203::1"), held[2]), TcorvAdmission::TooManyFromAddress);
  // A refused Admit leaves the ticket empty, so held[2] can take this admission.
  EXPECT_EQ(caps.Admit(PeerKey("2001:db8:1:300::1"), held[2]), TcorvAdmission::Admitted);  // another /56
  held[0].Release();
  EXPECT_EQ(caps.OpenFrom("2001:db8:1:200::/56"), 1u);
  EXPECT_EQ(caps.Admit(PeerKey("2001:db8:1:203::1"), held[3]), TcorvAdmission::Admitted);
  // held[0] is released a second time here, and every count still ends at zero: a released ticket
  // gives nothing back twice.
  for (auto& t : held) t.Release();
  EXPECT_EQ(caps.OpenFrom("2001:db8:1:200::/56"), 0u);
  EXPECT_EQ(caps.Open(), 0u);
}

// With caps of 4 and 2: a is admitted twice and refused the third time, b makes 3 open, and the
// empty key is checked against the total only. That makes 4, so the next request is refused with
// TooMany.
TEST(ConnectionCapsTest, AdmitsUpToEachCapAndGivesPlacesBack) {
  TcorvConnectionCaps caps;
  caps.SetLimits(4, 2);
  std::vector<TcorvAdmissionTicket> held(5);
  struct Step {
    const char* name;
    std::string key;
    TcorvAdmission expected;
  } steps[] = {
      {"first from a", "a", TcorvAdmission::Admitted},
      {"second from a", "a", TcorvAdmission::Admitted},
      {"third from a is past the per-address cap", "a", TcorvAdmission::TooManyFromAddress},
      {"b is another address", "b", TcorvAdmission::Admitted},
      {"a trusted peer counts in the total only", "", TcorvAdmission::Admitted},
      {"the total is full for everyone", "", TcorvAdmission::TooMany},
  };
  std::size_t next = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    TcorvAdmissionTicket ticket;
    EXPECT_EQ(caps.Admit(step.key, ticket), step.expected);
    EXPECT_EQ(ticket.Held(), step.expected == TcorvAdmission::Admitted);
    if (ticket.Held()) held[next++] = std::move(ticket);
  }
  EXPECT_EQ(caps.Open(), 4u);
  EXPECT_EQ(caps.OpenFrom("a"), 2u);
  held[0].Release();  // one of a's
  EXPECT_EQ(caps.Open(), 3u);
  EXPECT_EQ(caps.OpenFrom("a"), 1u);
  TcorvAdmissionTicket again;
  EXPECT_EQ(caps.Admit("a", again), TcorvAdmission::Admitted);
  held.clear();  // destructors give every place back
  again.Release();
  EXPECT_EQ(caps.Open(), 0u);
  EXPECT_EQ(caps.OpenFrom("a"), 0u);
}

TEST(ConnectionCapsTest, ReadmitMovesThePlaceToTheRealClient) {
  TcorvConnectionCaps caps;
  // A total of 0 does not refuse admissions: two tickets are held below.
  caps.SetLimits(0, 1);
  TcorvAdmissionTicket proxy, other, full;
  ASSERT_EQ(caps.Admit("proxy", proxy), TcorvAdmission::Admitted);
  ASSERT_EQ(caps.Admit("c", full), TcorvAdmission::Admitted);
  // c is full: the ticket stays with the proxy's address.
  EXPECT_EQ(caps.Readmit("c", proxy), TcorvAdmission::TooManyFromAddress);
  EXPECT_EQ(caps.OpenFrom("proxy"), 1u);
  // The place moves from "proxy" to "d", so proxy's count falls to 0, d's rises to 1, and the
  // total stays 2.
  EXPECT_EQ(caps.Readmit("d", proxy), TcorvAdmission::Admitted);
  EXPECT_EQ(caps.OpenFrom("proxy"), 0u);
  EXPECT_EQ(caps.OpenFrom("d"), 1u);
  EXPECT_EQ(caps.Open(), 2u);  // moved, not counted twice
  EXPECT_EQ(caps.Admit("proxy", other), TcorvAdmission::Admitted);
}

TEST(ConnectionCapsTest, ManyThreadsLeaveTheCountsExact) {
  TcorvConnectionCaps caps;
  caps.SetLimits(0, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&caps, t] {
      const std::string keys[] = {"k0", "k1", "k2"};
      for (int i = 0; i < 2000; ++i) {
        // Each ticket is destroyed at the end of its iteration, so every admission is given back
        // at once. Any update lost between the four threads would leave a count above zero.
        TcorvAdmissionTicket ticket;
        (void)caps.Admit(keys[(t + i) % 3], ticket);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(caps.Open(), 0u);
  for (const char* key : {"k0", "k1", "k2"}) EXPECT_EQ(caps.OpenFrom(key), 0u);
}

// The delay is 2 s, doubled on each consecutive failure and capped at the limit. With a 15 s limit
// that gives 2, 4, 8, then 16 capped to 15. A 0 s limit gives no delay and records no address.
TEST(LoginPenaltyTest, EachFailureDoublesTheDelayUpToTheLimit) {
  struct Case {
    const char* name;
    std::chrono::seconds limit;
    std::vector<std::chrono::milliseconds> delays;  // of consecutive failures
  } cases[] = {
      {"default 15 s", 15s, {2000ms, 4000ms, 8000ms, 15000ms, 15000ms}},
      {"a limit below the first delay", 1s, {1000ms, 1000ms}},
      {"a power of two", 4s, {2000ms, 4000ms, 4000ms}},
      {"off", 0s, {0ms, 0ms, 0ms}},
  };
  const auto t0 = TcorvLoginPenalty::TClock::now();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TcorvLoginPenalty penalty;
    penalty.SetLimit(c.limit);
    for (std::size_t i = 0; i < c.delays.size(); ++i) {
      SCOPED_TRACE(i);
      // The failures are a minute apart, longer than any delay, so no reply waits on the one
      // before it.
      EXPECT_EQ(penalty.Failed("a", t0 + std::chrono::minutes(i)), c.delays[i]);
    }
    if (c.limit.count() == 0) {
      EXPECT_EQ(penalty.Size(), 0u);
    }
  }
}

// Failures on connections side by side: each reply waits for the one before.
TEST(LoginPenaltyTest, ParallelFailuresFromOneAddressAreAnsweredOneDelayApart) {
  TcorvLoginPenalty penalty;
  penalty.SetLimit(15s);
  const auto t0 = TcorvLoginPenalty::TClock::now();
  EXPECT_EQ(penalty.Failed("a", t0), 2000ms);
  // The first reply leaves at 2 s. This one waits for it and then adds its own 4 s: 6 s.
  EXPECT_EQ(penalty.Failed("a", t0), 6000ms);             // 2 s + its own 4 s
  // The queue ends at 6 s, and 8 s more puts this reply out at 14 s, which is 13 s after it
  // arrived at 1 s.
  EXPECT_EQ(penalty.Failed("a", t0 + 1s), 13000ms);       // out at 14 s
  EXPECT_EQ(penalty.Failed("b", t0 + 1s), 2000ms) << "another address does not queue";
  // By 20 s the queue has ended at 14 s, so only the fourth failure's own delay counts: 16 s,
  // capped to 15 s.
  EXPECT_EQ(penalty.Failed("a", t0 + 20s), 15000ms) << "the queue had run out";
}

TEST(LoginPenaltyTest, ASuccessOrAnHourWithoutFailureStartsOver) {
  TcorvLoginPenalty penalty;
  penalty.SetLimit(15s);
  const auto t0 = TcorvLoginPenalty::TClock::now();
  (void)penalty.Failed("a", t0);
  (void)penalty.Failed("b", t0);
  EXPECT_EQ(penalty.Failed("a", t0 + 1min), 4000ms);
  penalty.Succeeded("a");
  EXPECT_EQ(penalty.Failed("a", t0 + 2min), 2000ms) << "reset by the success";
  EXPECT_EQ(penalty.Failed("b", t0 + 3min), 4000ms) << "another address keeps its count";
  // The time is kPenaltyMemory after b's last failure, so its count is gone and it starts again at
  // 2 s.
  EXPECT_EQ(penalty.Failed("b", t0 + 3min + TcorvLoginPenalty::kPenaltyMemory), 2000ms) << "forgotten after an hour";
}

// Two entries plus kPenaltyAddresses − 1 new ones is one more than the table holds. The entry
// evicted is "kept", whose last failure is the oldest.
TEST(LoginPenaltyTest, AFloodOfAddressesForgetsTheOldestAndStaysBounded) {
  TcorvLoginPenalty penalty;
  penalty.SetLimit(15s);
  const auto t0 = TcorvLoginPenalty::TClock::now();
  (void)penalty.Failed("old", t0);
  (void)penalty.Failed("kept", t0);
  (void)penalty.Failed("old", t0);  // old failed last: kept is now the oldest
  // One more address than there is room for: only the oldest goes.
  for (std::size_t i = 0; i + 1 < TcorvLoginPenalty::kPenaltyAddresses; ++i) {
    (void)penalty.Failed(std::to_string(i), t0 + 1min);
  }
  EXPECT_EQ(penalty.Size(), TcorvLoginPenalty::kPenaltyAddresses);
  // This is old's third failure, so 2 s doubled twice gives 8 s.
  EXPECT_EQ(penalty.Failed("old", t0 + 2min), 8000ms) << "the latest to fail is kept";
  EXPECT_EQ(penalty.Failed("kept", t0 + 2min), 2000ms) << "the one that failed longest ago was forgotten";
  // Bringing "kept" back makes another entry give way, so the size stays at the bound.
  EXPECT_EQ(penalty.Size(), TcorvLoginPenalty::kPenaltyAddresses);
}

}  // namespace
}  // namespace corv::test
