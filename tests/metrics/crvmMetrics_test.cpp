// The exposition text of counters, gauges and histograms, and that bumps
// from many threads at once are all counted.
#include "metrics/crvmMetrics.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace corv {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Each case builds its own metric, renders it into a string and compares the whole text, so any
// change in spacing, sample order or number format fails the test.
TEST(TcorvMetricsTest, EachKindRendersHelpTypeAndItsSamples) {
  struct Case {
    const char* name;
    std::function<std::string()> render;
    std::string expected;
  };
  const Case cases[] = {
      {"counter without labels",
       [] {
         TcorvCounterFamily c("x_total", "Things.");
         // A bare Add and Add(0, 41) both land on the only sample of a family without labels,
         // giving 1 + 41 = 42.
         c.Add();
         c.Add(0, 41);
         std::string out;
         c.Render(out);
         return out;
       },
       "# HELP x_total Things.\n# TYPE x_total counter\nx_total 42\n"},
      {"counter with label sets, untouched ones at 0, a label set out of range ignored",
       [] {
         TcorvCounterFamily c("y_total", "Ys.", {R"(a="1")", R"(a="2")"});
         // Index 1 is the second label set, a="2", so it gets 3. Index 2 is past the two label
         // sets and its 100 appears nowhere.
         c.Add(1, 3);
         c.Add(2, 100);
         std::string out;
         c.Render(out);
         return out;
       },
       "# HELP y_total Ys.\n# TYPE y_total counter\ny_total{a=\"1\"} 0\ny_total{a=\"2\"} 3\n"},
      {"gauge up and down",
       [] {
         TcorvGauge g("open", "Open.");
         // Two increments and one decrement leave 1.
         g.Increment();
         g.Increment();
         g.Decrement();
         std::string out;
         g.Render(out);
         return out;
       },
       "# HELP open Open.\n# TYPE open gauge\nopen 1\n"},
      {"histogram: a value on a bound counts in that bucket, buckets are cumulative, +Inf takes the rest",
       [] {
         TcorvHistogram h("t_seconds", "T.", {0.0005, 0.01, 1});
         // 500 µs is exactly on 0.0005 and counts there, as does the negative duration taken as 0,
         // so the first bucket holds 2. Adding 3 ms gives 3 up to 0.01 and 1, 20 s reaches only
         // +Inf at 4, and the sum is 0.0005 + 0.003 + 20 = 20.0035.
         h.Observe(microseconds(500));
         h.Observe(milliseconds(3));
         h.Observe(seconds(20));
         h.Observe(std::chrono::nanoseconds(-5));  // a clock that went back counts as 0
         std::string out;
         h.Render(out);
         return out;
       },
       "# HELP t_seconds T.\n# TYPE t_seconds histogram\n"
       "t_seconds_bucket{le=\"0.0005\"} 2\nt_seconds_bucket{le=\"0.01\"} 3\nt_seconds_bucket{le=\"1\"} 3\n"
       "t_seconds_bucket{le=\"+Inf\"} 4\nt_seconds_sum 20.0035\nt_seconds_count 4\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.render(), c.expected);
  }
}

TEST(TcorvMetricsTest, CommandsAreCountedByNameInAnyCaseAndTheRestAsUnknown) {
  TcorvMetrics metrics;
  // RETR and retr both count as RETR (2) and Top as TOP. The empty string, XTND and RETRX count as
  // unknown (3), and USER, never sent, still shows as 0.
  for (const char* command : {"RETR", "retr", "Top", "QUIT", "", "XTND", "RETRX"}) metrics.CountPop3Command(command);
  const std::string text = metrics.Render();
  for (const char* line : {"corvmail_pop3_commands_total{command=\"RETR\"} 2\n",
                           "corvmail_pop3_commands_total{command=\"TOP\"} 1\n",
                           "corvmail_pop3_commands_total{command=\"QUIT\"} 1\n",
                           "corvmail_pop3_commands_total{command=\"USER\"} 0\n",
                           "corvmail_pop3_commands_total{command=\"unknown\"} 3\n"}) {
    SCOPED_TRACE(line);
    // Each expected line ends in a newline, so a count cannot match as the prefix of a larger
    // number.
    EXPECT_NE(text.find(line), std::string::npos) << text;
  }
}

// Every family of the whole text is introduced once by HELP and TYPE, every
// sample belongs to the family introduced last, and build information leads.
TEST(TcorvMetricsTest, WholeTextIsWellFormed) {
  const TcorvMetrics metrics;
  const std::string text = metrics.Render();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.rfind("# HELP corvmail_build_info ", 0), 0u);
  // CORV_VERSION must expand to a string literal, because it is joined to the surrounding literals
  // at compile time.
  EXPECT_NE(text.find("corvmail_build_info{version=\"" CORV_VERSION "\","), std::string::npos);
  std::istringstream lines(text);
  std::string line;
  std::string family;
  std::string type;
  std::set<std::string> families;
  while (std::getline(lines, line)) {
    SCOPED_TRACE(line);
    if (line.rfind("# HELP ", 0) == 0) {
      // The family name runs from after "# HELP " (7 characters) up to the next blank.
      family = line.substr(7, line.find(' ', 7) - 7);
      EXPECT_TRUE(families.insert(family).second) << "twice: " << family;
      continue;
    }
    if (line.rfind("# TYPE ", 0) == 0) {
      // The TYPE line must name the family that the HELP line just before it introduced.
      EXPECT_EQ(line.substr(7, family.size() + 1), family + " ");
      // Skipping "# TYPE ", the name and one blank leaves the type; for the family "open" that is
      // offset 12, leaving "gauge".
      type = line.substr(8 + family.size());
      continue;
    }
    // A sample's name ends at the first '{' or blank, whichever comes first, so samples with and
    // without labels are both handled.
    const std::string name = line.substr(0, line.find_first_of("{ "));
    if (type == "histogram") {
      EXPECT_TRUE(name == family + "_bucket" || name == family + "_sum" || name == family + "_count");
    } else {
      EXPECT_EQ(name, family);
    }
    if (type == "counter") {
      EXPECT_EQ(name.substr(name.size() - 6), "_total");
    }
  }
  for (const char* expected :
       {"corvmail_pop3_connections_accepted_total", "corvmail_pop3_connections_open",
        "corvmail_pop3_connections_refused_total", "corvmail_lmtp_connections_accepted_total",
        "corvmail_pop3_logins_total", "corvmail_pop3_commands_total", "corvmail_pop3_sent_bytes_total",
        "corvmail_pop3_quit_deleted_messages_total", "corvmail_pop3_quit_failures_total",
        "corvmail_tls_handshakes_total", "corvmail_lmtp_deliveries_total", "corvmail_pop3_login_seconds",
        "corvmail_index_load_seconds"}) {
    EXPECT_EQ(families.count(expected), 1u) << expected;
  }
}

// Bumps from many threads at once are all counted: no bump is lost.
TEST(TcorvMetricsTest, BumpsFromManyThreadsAreAllCounted) {
  // 8 threads of 20000 bumps each make 160000 updates per metric, which gives many chances for a
  // lost update to show.
  constexpr int kThreads = 8;
  constexpr int kBumps = 20000;
  TcorvCounterFamily counter("c_total", "C.", {R"(a="1")", R"(a="2")"});
  TcorvGauge gauge("g", "G.");
  TcorvHistogram histogram("h_seconds", "H.", {0.001});
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kBumps; ++i) {
        // Even threads bump label set 0 and odd threads set 1, so each set should reach 4 × 20000
        // = 80000.
        counter.Add(static_cast<std::size_t>(t % 2));
        gauge.Increment();
        // Even threads observe 1 µs, inside the 0.001 s bucket, and odd threads 2 ms, outside it,
        // so that bucket should hold 80000.
        histogram.Observe(microseconds(t % 2 == 0 ? 1 : 2000));
        // Every increment is paired with a decrement, so the gauge ends at 0 only if no update
        // from any thread is lost.
        gauge.Decrement();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(counter.Value(0) + counter.Value(1), std::uint64_t{kThreads} * kBumps);
  EXPECT_EQ(counter.Value(0), std::uint64_t{kThreads / 2} * kBumps);
  EXPECT_EQ(gauge.Value(), 0);
  EXPECT_EQ(histogram.Count(), std::uint64_t{kThreads} * kBumps);
  std::string out;
  histogram.Render(out);
  EXPECT_NE(out.find("h_seconds_bucket{le=\"0.001\"} " + std::to_string(kThreads / 2 * kBumps) + "\n"),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace corv
