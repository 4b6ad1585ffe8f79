// The metrics room: counters and histograms that the servers bump on their
// hot paths and that the metrics endpoint renders in the Prometheus text
// format. Every value is a relaxed atomic: a bump is one locked add on the
// caller's own thread, never a lock, and a reader sees each value whole (the
// values of one scrape are not a snapshot of one instant).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace corv {

// A cache line of its own per value, so that threads bumping different
// counters do not contend for one line.
struct alignas(64) TcorvMetricValue {
  std::atomic<std::uint64_t> Value{0};
};

// A family of counters of one name, one value per label set. The label sets
// are fixed when the family is made (e.g. {R"(method="USER",result="ok")",
// ...}); a bump names its label set by position.
class TcorvCounterFamily {
 public:
  // A family without labels has the one label set "".
  TcorvCounterFamily(std::string Name, std::string Help, std::vector<std::string> LabelSets = {""});
  TcorvCounterFamily(const TcorvCounterFamily&) = delete;
  TcorvCounterFamily& operator=(const TcorvCounterFamily&) = delete;

  void Add(std::size_t LabelSet = 0, std::uint64_t Amount = 1) {
    if (LabelSet < FValues.size()) FValues[LabelSet].Value.fetch_add(Amount, std::memory_order_relaxed);
  }
  std::uint64_t Value(std::size_t LabelSet = 0) const {
    return LabelSet < FValues.size() ? FValues[LabelSet].Value.load(std::memory_order_relaxed) : 0;
  }
  // "# HELP", "# TYPE ... counter" and one sample line per label set.
  void Render(std::string& Out) const;

 private:
  const std::string FName;
  const std::string FHelp;
  const std::vector<std::string> FLabelSets;
  std::vector<TcorvMetricValue> FValues;  // sized once, never resized
};

// A gauge: a value that goes up and down (connections open).
class TcorvGauge {
 public:
  TcorvGauge(std::string Name, std::string Help, std::string Labels = "");
  TcorvGauge(const TcorvGauge&) = delete;
  TcorvGauge& operator=(const TcorvGauge&) = delete;

  void Increment() { FValue.Value.fetch_add(1, std::memory_order_relaxed); }
  void Decrement() { FValue.Value.fetch_sub(1, std::memory_order_relaxed); }
  std::int64_t Value() const { return static_cast<std::int64_t>(FValue.Value.load(std::memory_order_relaxed)); }
  void Render(std::string& Out) const;

 private:
  const std::string FName;
  const std::string FHelp;
  const std::string FLabels;
  TcorvMetricValue FValue;  // two's complement: a transient negative reads right
};

// A histogram of durations in seconds, with fixed upper bounds. Observe
// bumps one bucket, the count and the sum (kept in nanoseconds).
class TcorvHistogram {
 public:
  // Bounds in seconds, ascending; "+Inf" is implied.
  TcorvHistogram(std::string Name, std::string Help, std::initializer_list<double> Bounds);
  TcorvHistogram(const TcorvHistogram&) = delete;
  TcorvHistogram& operator=(const TcorvHistogram&) = delete;

  void Observe(std::chrono::nanoseconds Duration);
  std::uint64_t Count() const { return FCount.Value.load(std::memory_order_relaxed); }
  // "_bucket" lines with cumulative counts (le="+Inf" last), "_sum", "_count".
  void Render(std::string& Out) const;

 private:
  const std::string FName;
  const std::string FHelp;
  std::vector<double> FBounds;
  std::vector<std::int64_t> FBoundsNs;      // the bounds in nanoseconds, for Observe
  std::vector<TcorvMetricValue> FBuckets;   // per bucket (not cumulative); last is +Inf
  TcorvMetricValue FCount;
  TcorvMetricValue FSumNs;
};

// Times a scope into a histogram (on every way out of it).
class TcorvHistogramTimer {
 public:
  explicit TcorvHistogramTimer(TcorvHistogram& Histogram)
      : FHistogram(Histogram), FStart(std::chrono::steady_clock::now()) {}
  ~TcorvHistogramTimer() { FHistogram.Observe(std::chrono::steady_clock::now() - FStart); }
  TcorvHistogramTimer(const TcorvHistogramTimer&) = delete;
  TcorvHistogramTimer& operator=(const TcorvHistogramTimer&) = delete;

 private:
  TcorvHistogram& FHistogram;
  const std::chrono::steady_clock::time_point FStart;
};

// The connection counters of one listening server.
struct TcorvConnectionMetrics {
  explicit TcorvConnectionMetrics(std::string_view Service);
  TcorvCounterFamily Accepted;
  TcorvGauge Open;
  TcorvCounterFamily RefusedByCaps;  // stays 0 until connection caps exist
};

// Label positions of the families below.
// Per method (USER, then the AUTH mechanisms PLAIN and LOGIN) the results
// ok, wrong, unavailable.
enum TcorvLoginLabel : std::size_t {
  llUserOk = 0, llUserWrong, llUserUnavailable,
  llPlainOk, llPlainWrong, llPlainUnavailable,
  llLoginOk, llLoginWrong, llLoginUnavailable
};
enum TcorvTlsLabel : std::size_t { tlOk = 0, tlFailed };
enum TcorvDeliveryLabel : std::size_t { dlDelivered = 0, dlTooBig, dlStoreFailed, dlOverQuota, dlLargerThanQuota };
enum TcorvSentLabel : std::size_t { slRetr = 0, slTop };

// Every metric of the process. One instance, Metrics(), serves the program;
// tests may make their own.
class TcorvMetrics {
 public:
  TcorvMetrics();
  TcorvMetrics(const TcorvMetrics&) = delete;
  TcorvMetrics& operator=(const TcorvMetrics&) = delete;

  // The POP3 command names counted one by one; anything else counts as
  // "unknown" (an empty command line included).
  static constexpr std::array<std::string_view, 13> kPop3Commands = {
      "USER", "PASS", "APOP", "CAPA", "STAT", "LIST", "RETR", "TOP", "DELE", "RSET", "UIDL", "NOOP", "QUIT"};
  // Counts one command line whose command word is Command (any letter case).
  void CountPop3Command(std::string_view Command);

  TcorvConnectionMetrics Pop3Connections;
  TcorvConnectionMetrics LmtpConnections;
  TcorvCounterFamily Pop3Logins;     // TcorvLoginLabel
  TcorvCounterFamily Pop3Commands;   // kPop3Commands, then "unknown"
  TcorvCounterFamily Pop3SentBytes;  // TcorvSentLabel
  TcorvCounterFamily Pop3QuitDeleted;
  TcorvCounterFamily Pop3QuitFailures;
  TcorvCounterFamily TlsHandshakes;  // TcorvTlsLabel; bumped where a TLS handshake ends
  TcorvCounterFamily LmtpDeliveries; // TcorvDeliveryLabel, one per recipient of a message
  TcorvHistogram Pop3LoginSeconds;
  TcorvHistogram IndexLoadSeconds;

  // The whole exposition: every family in the Prometheus text format 0.0.4,
  // build information first.
  std::string Render() const;
};

// The process's metrics.
TcorvMetrics& Metrics();

// The content type of Render's text.
inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace corv
