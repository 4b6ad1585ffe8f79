/*
 * Renders the process metrics in the Prometheus text format. Each family writes a HELP line, a
 * TYPE line and its samples through the Header and Sample helpers, and TcorvMetrics::Render calls
 * every family in a fixed order after a build-info gauge. Counters and gauges print their relaxed
 * atomic values as integers. Histograms keep nanoseconds and print seconds through Number.
 * Metrics() hands out the one instance that the servers bump.
 */
#include "metrics/crvmMetrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include "common/D7StringList.h"

namespace corv {

namespace {

// A number as Prometheus reads it: the shortest decimal text (no exponent)
// that reads back exactly.
std::string Number(double Value) {
  // Fixed notation of a double can run past 300 characters (about 309 digits for the largest, over
  // 320 places for the smallest subnormal), and 400 holds either with a sign.
  char buf[400];
  const auto result = std::to_chars(buf, buf + sizeof buf, Value, std::chars_format::fixed);
  return std::string(buf, result.ptr);
}

// Each family gets exactly one HELP and one TYPE line, and they must come before its samples.
void Header(std::string& Out, const std::string& Name, const std::string& Help, std::string_view Type) {
  Out.append("# HELP ").append(Name).append(" ").append(Help).append("\n");
  Out.append("# TYPE ").append(Name).append(" ").append(Type).append("\n");
}

// An empty Labels writes no braces, so a family without labels comes out as "name 3".
void Sample(std::string& Out, std::string_view Name, std::string_view Labels, std::string_view Value) {
  Out.append(Name);
  if (!Labels.empty()) Out.append("{").append(Labels).append("}");
  Out.append(" ").append(Value).append("\n");
}

// The order matches kPop3Commands, with "unknown" appended last, so its position is
// kPop3Commands.size() (13), the index that CountPop3Command falls back to.
std::vector<std::string> CommandLabels() {
  std::vector<std::string> labels;
  for (const std::string_view command : TcorvMetrics::kPop3Commands) {
    labels.push_back("command=\"" + std::string(command) + "\"");
  }
  labels.emplace_back("command=\"unknown\"");
  return labels;
}

// Seconds: from a tenth of a millisecond (a cached login) to ten seconds (a
// directory that hardly answers).
constexpr std::initializer_list<double> kDurationBounds = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01,
                                                           0.025,  0.05,    0.1,    0.25,  0.5,    1,     2.5,
                                                           5,      10};

}  // namespace

// ---- TcorvCounterFamily ----

TcorvCounterFamily::TcorvCounterFamily(std::string Name, std::string Help, std::vector<std::string> LabelSets)
    : FName(std::move(Name)), FHelp(std::move(Help)), FLabelSets(std::move(LabelSets)), FValues(FLabelSets.size()) {}

// Samples come out in the order the label sets were given at construction, so a label's position
// matches its enum value.
void TcorvCounterFamily::Render(std::string& Out) const {
  Header(Out, FName, FHelp, "counter");
  for (std::size_t i = 0; i < FLabelSets.size(); ++i) Sample(Out, FName, FLabelSets[i], std::to_string(Value(i)));
}

// ---- TcorvGauge ----

TcorvGauge::TcorvGauge(std::string Name, std::string Help, std::string Labels)
    : FName(std::move(Name)), FHelp(std::move(Help)), FLabels(std::move(Labels)) {}

// Value() reads the unsigned atomic as signed, so a gauge decremented once below zero prints -1
// rather than 18446744073709551615.
void TcorvGauge::Render(std::string& Out) const {
  Header(Out, FName, FHelp, "gauge");
  Sample(Out, FName, FLabels, std::to_string(Value()));
}

// ---- TcorvHistogram ----

TcorvHistogram::TcorvHistogram(std::string Name, std::string Help, std::initializer_list<double> Bounds)
    : FName(std::move(Name)), FHelp(std::move(Help)), FBounds(Bounds), FBuckets(Bounds.size() + 1) {
  // Rounding rather than truncating keeps a bound such as 0.00025 at exactly 250000 ns even when
  // the product lands a hair below it.
  for (const double bound : FBounds) FBoundsNs.push_back(std::llround(bound * 1e9));
}

// A negative duration is clamped to 0 and so counts in the first bucket.
void TcorvHistogram::Observe(std::chrono::nanoseconds Duration) {
  const std::int64_t ns = std::max<std::int64_t>(Duration.count(), 0);
  // The first bucket whose bound is not below the value ("le").
  const std::size_t bucket =
      static_cast<std::size_t>(std::lower_bound(FBoundsNs.begin(), FBoundsNs.end(), ns) - FBoundsNs.begin());
  // A value equal to a bound lands in that bound's bucket: 1 ms = 1000000 ns goes to index 3
  // (le="0.001"). Anything over the last bound makes lower_bound return end, which gives index
  // Bounds.size(), the extra +Inf bucket that the constructor allocated.
  FBuckets[bucket].Value.fetch_add(1, std::memory_order_relaxed);
  FSumNs.Value.fetch_add(static_cast<std::uint64_t>(ns), std::memory_order_relaxed);
  FCount.Value.fetch_add(1, std::memory_order_relaxed);
}

void TcorvHistogram::Render(std::string& Out) const {
  Header(Out, FName, FHelp, "histogram");
  // Buckets are read once each and summed here, so the cumulative counts
  // never fall; "+Inf" and "_count" are that same sum, whatever Observe did
  // between the reads.
  std::uint64_t cumulative = 0;
  // The bucket name is built once here, not once per bucket.
  const std::string bucketName = FName + "_bucket";
  for (std::size_t i = 0; i < FBuckets.size(); ++i) {
    cumulative += FBuckets[i].Value.load(std::memory_order_relaxed);
    // Bounds print as short decimals, for example 0.00025 as "0.00025", and the one bucket past
    // the bounds prints as "+Inf".
    const std::string le = i < FBounds.size() ? Number(FBounds[i]) : std::string("+Inf");
    Sample(Out, bucketName, "le=\"" + le + "\"", std::to_string(cumulative));
  }
  // The sum is kept in integer nanoseconds and turned into seconds only here: 1500000 ns prints as
  // "0.0015".
  const double sum = static_cast<double>(FSumNs.Value.load(std::memory_order_relaxed)) / 1e9;
  Sample(Out, FName + "_sum", "", Number(sum));
  Sample(Out, FName + "_count", "", std::to_string(cumulative));
}

// ---- TcorvConnectionMetrics ----

TcorvConnectionMetrics::TcorvConnectionMetrics(std::string_view Service)
    : Accepted("corvmail_" + std::string(Service) + "_connections_accepted_total",
               "Connections accepted by the " + std::string(Service) + " listeners."),
      Open("corvmail_" + std::string(Service) + "_connections_open",
           "Connections of the " + std::string(Service) + " server being served now."),
      RefusedByCaps("corvmail_" + std::string(Service) + "_connections_refused_total",
                    "Connections the " + std::string(Service) + " server closed at once because a cap was reached.") {}

// ---- TcorvMetrics ----

TcorvMetrics::TcorvMetrics()
    : Pop3Connections("pop3"),
      LmtpConnections("lmtp"),
      Pop3Logins("corvmail_pop3_logins_total", "POP3 logins by method and result.",
                 {R"(method="USER",result="ok")", R"(method="USER",result="wrong")",
                  R"(method="USER",result="unavailable")", R"(method="PLAIN",result="ok")",
                  R"(method="PLAIN",result="wrong")", R"(method="PLAIN",result="unavailable")",
                  R"(method="LOGIN",result="ok")", R"(method="LOGIN",result="wrong")",
                  R"(method="LOGIN",result="unavailable")"}),
      Pop3Commands("corvmail_pop3_commands_total", "POP3 command lines by command.", CommandLabels()),
      Pop3SentBytes("corvmail_pop3_sent_bytes_total", "Bytes of RETR and TOP replies handed to the connection.",
                    {R"(command="RETR")", R"(command="TOP")"}),
      Pop3QuitDeleted("corvmail_pop3_quit_deleted_messages_total", "Messages removed from the store at QUIT."),
      Pop3QuitFailures("corvmail_pop3_quit_failures_total",
                       "QUITs that could not remove every message marked deleted."),
      TlsHandshakes("corvmail_tls_handshakes_total", "TLS handshakes by result.",
                    {R"(result="ok")", R"(result="failed")"}),
      LmtpDeliveries("corvmail_lmtp_deliveries_total", "LMTP deliveries (one per recipient) by result.",
                     {R"(result="delivered",code="250")", R"(result="too_big",code="552")",
                      R"(result="store_failed",code="452")", R"(result="over_quota",code="452")",
                      R"(result="over_quota",code="552")"}),
      Pop3LoginSeconds("corvmail_pop3_login_seconds", "Time from PASS to its reply, the index load included.",
                       kDurationBounds),
      IndexLoadSeconds("corvmail_index_load_seconds", "Time to load a mailbox index at login.", kDurationBounds) {}

// The command is matched with SameText against each name in turn. No match, an empty command
// included, counts under the "unknown" label at index kPop3Commands.size().
void TcorvMetrics::CountPop3Command(std::string_view Command) {
  for (std::size_t i = 0; i < kPop3Commands.size(); ++i) {
    if (SameText(Command, kPop3Commands[i])) {
      Pop3Commands.Add(i);
      return;
    }
  }
  Pop3Commands.Add(kPop3Commands.size());
}

// All of Render's output goes into one string, and reserving space up front avoids most regrowth
// during a scrape.
std::string TcorvMetrics::Render() const {
  std::string out;
  out.reserve(8192);
  Header(out, "corvmail_build_info", "The version of the running program.", "gauge");
  // The version and compiler text are joined to the literals at compile time. The sample value is
  // always 1, so the labels carry the information.
  Sample(out, "corvmail_build_info", R"(version=")" CORV_VERSION R"(",compiler=")" __VERSION__ R"(")", "1");
  for (const TcorvConnectionMetrics* connections : {&Pop3Connections, &LmtpConnections}) {
    connections->Accepted.Render(out);
    connections->Open.Render(out);
    connections->RefusedByCaps.Render(out);
  }
  Pop3Logins.Render(out);
  Pop3Commands.Render(out);
  Pop3SentBytes.Render(out);
  Pop3QuitDeleted.Render(out);
  Pop3QuitFailures.Render(out);
  TlsHandshakes.Render(out);
  LmtpDeliveries.Render(out);
  Pop3LoginSeconds.Render(out);
  IndexLoadSeconds.Render(out);
  return out;
}

// A function-local static is built on first use, and C++ makes that first construction safe when
// threads race to it.
TcorvMetrics& Metrics() {
  static TcorvMetrics metrics;
  return metrics;
}

}  // namespace corv
