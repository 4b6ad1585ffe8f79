// The service's monitor: a thread that tells systemd how the service does.
// Every few seconds a STATUS= line (connections open, logins per minute);
// with a watchdog asked for (WATCHDOG_USEC), WATCHDOG=1 at a third of its
// interval, but only while every listener's accept loop answers its probe:
// a server that no longer accepts stops pinging and systemd restarts it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/crvmSync.h"

namespace corv {

class TcorvTcpListener;

class TcorvServiceMonitor {
 public:
  struct TSettings {
    std::chrono::milliseconds StatusInterval{5000};
    std::chrono::microseconds Watchdog{0};  // 0: no watchdog
  };
  // Listeners: every listener the watchdog checks (not owned; they must run
  // until Stop). ConnectionsOpen and Logins are read at each status line.
  TcorvServiceMonitor(std::vector<TcorvTcpListener*> Listeners, TSettings Settings,
                      std::function<std::int64_t()> ConnectionsOpen, std::function<std::uint64_t()> Logins);
  // Stops first.
  ~TcorvServiceMonitor();
  TcorvServiceMonitor(const TcorvServiceMonitor&) = delete;
  TcorvServiceMonitor& operator=(const TcorvServiceMonitor&) = delete;

  // Start and Stop come from one thread; Stop returns once the thread ended.
  void Start();
  void Stop() EXCLUDES(FLock);

  // The status text for Open connections and LoginsPerMinute, and, when not
  // empty, the listeners that do not accept ("127.0.0.1:110").
  static std::string StatusText(std::int64_t Open, std::uint64_t LoginsPerMinute, const std::string& NotAccepting);

 private:
  void Execute() EXCLUDES(FLock);
  // The listeners that have not answered their last probe, by address; "" when all did.
  std::string NotAccepting() const;

  const std::vector<TcorvTcpListener*> FListeners;
  const TSettings FSettings;
  const std::function<std::int64_t()> FConnectionsOpen;
  const std::function<std::uint64_t()> FLogins;
  // Login totals of the last minute, oldest first (monitor thread only).
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> FLoginSamples;

  TCriticalSection FLock;
  std::condition_variable_any FWake;
  bool FStopping GUARDED_BY(FLock) = false;
  std::thread FThread;
};

}  // namespace corv
