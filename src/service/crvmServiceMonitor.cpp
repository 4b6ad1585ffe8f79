/*
 * Runs one thread that reports the service's state to systemd through a status line and,
 * optionally, watchdog pings. Start launches Execute; Stop sets FStopping under FLock, wakes the
 * waiting thread and joins it, and the destructor calls Stop. Each turn Execute reads the
 * listeners' last probe answers, pings only when every listener answered, then probes them all
 * again. Every StatusInterval it samples the login total from FLogins and derives logins per
 * minute from the oldest sample still within the last minute.
 */
#include "service/crvmServiceMonitor.h"

#include <algorithm>
#include <utility>

#include "platform/crvmServiceManager.h"
#include "server/crvmTcpServer.h"

namespace corv {

TcorvServiceMonitor::TcorvServiceMonitor(std::vector<TcorvTcpListener*> Listeners, TSettings Settings,
                                         std::function<std::int64_t()> ConnectionsOpen,
                                         std::function<std::uint64_t()> Logins)
    : FListeners(std::move(Listeners)),
      FSettings(Settings),
      FConnectionsOpen(std::move(ConnectionsOpen)),
      FLogins(std::move(Logins)) {}

TcorvServiceMonitor::~TcorvServiceMonitor() { Stop(); }

void TcorvServiceMonitor::Start() { FThread = std::thread(&TcorvServiceMonitor::Execute, this); }

// Setting the flag under the lock the wait holds means the thread cannot miss it between its check
// and its sleep. Because join happens only when the thread is joinable, Stop is harmless without
// Start or when called twice, as the destructor does.
void TcorvServiceMonitor::Stop() {
  {
    TLockGuard guard(FLock);
    FStopping = true;
  }
  FWake.notify_all();
  if (FThread.joinable()) FThread.join();
}

std::string TcorvServiceMonitor::StatusText(std::int64_t Open, std::uint64_t LoginsPerMinute,
                                            const std::string& NotAccepting) {
  // For example, Open=1 and LoginsPerMinute=3 give "1 connection open, 3 logins per minute".
  std::string text = std::to_string(Open) + (Open == 1 ? " connection" : " connections") + " open, " +
                     std::to_string(LoginsPerMinute) + (LoginsPerMinute == 1 ? " login" : " logins") +
                     " per minute";
  if (!NotAccepting.empty()) text += "; not accepting on " + NotAccepting;
  return text;
}

std::string TcorvServiceMonitor::NotAccepting() const {
  std::string names;
  for (const TcorvTcpListener* listener : FListeners) {
    // A listener that answered its last probe is left out. Others are named "unix:" plus the path
    // for a socket, or IP:port otherwise.
    if (listener->ProbeAnswered()) continue;
    if (!names.empty()) names += ", ";
    names += listener->SocketPath().empty() ? listener->IP() + ":" + std::to_string(listener->BoundPort())
                                            : "unix:" + listener->SocketPath();
  }
  return names;
}

void TcorvServiceMonitor::Execute() {
  using Clock = std::chrono::steady_clock;
  const bool watchdog = FSettings.Watchdog.count() > 0;
  // systemd wants a ping well within the interval; a probe is answered
  // within one turn, so a stuck listener misses the next ping.
  const auto turn = watchdog ? std::min<Clock::duration>(FSettings.Watchdog / 3, FSettings.StatusInterval)
                             : Clock::duration(FSettings.StatusInterval);
  auto nextStatus = Clock::now() + FSettings.StatusInterval;
  FLoginSamples.emplace_back(Clock::now(), FLogins());
  // No minute has passed yet, so the first line reports 0 logins.
  NotifyServiceStatus(StatusText(FConnectionsOpen(), 0, ""));  // the first at once
  if (watchdog) {
    // The first probes go out before the first wait, so the first turn's check has answers to
    // read.
    for (TcorvTcpListener* listener : FListeners) listener->Probe();
  }
  for (;;) {
    {
      TLockGuard guard(FLock);
      // The predicate is rechecked on every wake. A true result means Stop was called, which ends
      // the thread.
      const auto until = Clock::now() + turn;
      // The flag is read under the lock the wait holds.
      if (FWake.wait_until(FLock, until, [this]() NO_THREAD_SAFETY_ANALYSIS { return FStopping; })) return;
    }
    const Clock::time_point now = Clock::now();
    std::string notAccepting;
    if (watchdog) {
      notAccepting = NotAccepting();
      if (notAccepting.empty()) NotifyServiceWatchdog();
      for (TcorvTcpListener* listener : FListeners) listener->Probe();
    }
    // Watchdog turns can be shorter than StatusInterval, so most turns only ping.
    if (now < nextStatus) continue;
    nextStatus = now + FSettings.StatusInterval;
    const std::uint64_t logins = FLogins();
    FLoginSamples.emplace_back(now, logins);
    // Samples older than a minute are dropped, but at least one is always kept. The front is then
    // the baseline: a total of 100 at the front and 130 now gives 30 per minute.
    while (FLoginSamples.size() > 1 && now - FLoginSamples.front().first > std::chrono::minutes(1)) {
      FLoginSamples.pop_front();
    }
    NotifyServiceStatus(StatusText(FConnectionsOpen(), logins - FLoginSamples.front().second, notAccepting));
  }
}

}  // namespace corv
