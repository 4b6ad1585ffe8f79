// The service manager: telling systemd about the service's state, and
// installing or removing the service's systemd unit.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace corv {

// Tells systemd that the service has started (READY=1) or is stopping
// (STOPPING=1). Does nothing when the process was not started by systemd
// with Type=notify (no NOTIFY_SOCKET). Thread safe.
void NotifyServiceReady();
void NotifyServiceStopping();
// Tells systemd a line of status text (STATUS=Text; a line break in Text is
// sent as a blank). Does nothing without NOTIFY_SOCKET. Thread safe.
void NotifyServiceStatus(const std::string& Text);
// The watchdog interval systemd asks for (WatchdogSec=, passed as
// WATCHDOG_USEC, for this process when WATCHDOG_PID is set), or 0 when no
// watchdog is asked for.
std::chrono::microseconds ServiceWatchdogInterval();
// Tells systemd that the service is alive (WATCHDOG=1). Thread safe.
void NotifyServiceWatchdog();
// True when systemd started the process and waits for its notifications
// (NOTIFY_SOCKET is set and not empty).
bool RunByServiceManager();

// What a unit file says about one service.
struct TServiceUnit {
  std::string Name;                     // unit name without ".service"
  std::string Description;
  std::vector<std::string> ExecStart;   // absolute program path, then its arguments
  std::vector<std::string> ReadWritePaths;  // absolute folders left writable; missing ones are skipped
  std::string User;                     // the system user it runs as; "": root
  std::string RuntimeDirectory;         // the folder under /run systemd makes for it (RUNTIME_DIRECTORY); "": none
};

// The text of the unit file for Unit: Type=notify, Restart=on-failure with
// RestartSec=5, a watchdog, reload by SIGHUP, WantedBy=multi-user.target,
// run as User with CAP_NET_BIND_SERVICE as its only capability, and the
// hardening the server is built to run under (ProtectSystem=strict with
// ReadWritePaths, the kernel, clock, host name and control groups kept
// from it, only the IP and Unix socket families, the system calls of
// @system-service, no way back to more privileges, UMask=0027; see
// docs/service.md). Values are quoted and escaped so that no character of a
// path changes what systemd reads.
// Returns false with Error set when a value cannot be written into a unit
// (a relative path, a control character).
bool ServiceUnitText(const TServiceUnit& Unit, std::string& Text, std::string& Error);

// Writes and removes unit files in one unit directory and, where systemd runs
// the machine, has it reload and enable or disable the unit. Not thread safe.
class TcrvmServiceManager {
 public:
  // The unit directory: Directory when not empty, else the environment
  // variable CORVANE_UNIT_DIR when set and not empty, else
  // /etc/systemd/system/. Either override counts as "overridden": systemctl
  // is then never run, so tests never touch the machine's units.
  explicit TcrvmServiceManager(const std::string& Directory = std::string());
  TcrvmServiceManager(const TcrvmServiceManager&) = delete;
  TcrvmServiceManager& operator=(const TcrvmServiceManager&) = delete;

  const std::string& UnitDirectory() const { return FUnitDirectory; }
  bool UnitDirectoryOverridden() const { return FOverridden; }
  std::string UnitPath(const std::string& Name) const;

  // Writes the unit file (replacing an earlier one atomically), then runs
  // "systemctl daemon-reload" and "systemctl enable" when systemd runs the
  // machine (/run/systemd/system exists) and the directory is not overridden.
  bool Install(const TServiceUnit& Unit);
  // Runs "systemctl disable" (same condition), removes the unit file, then
  // "systemctl daemon-reload". A running service is not stopped. False when
  // no unit file of that name exists.
  bool Uninstall(const std::string& Name);

  // The reason of the last failure, with the path or command and the
  // system's reason.
  const std::string& LastError() const { return FLastError; }
  // What the last Install or Uninstall did, one sentence per item.
  const std::vector<std::string>& Outcome() const { return FOutcome; }

 private:
  bool SystemdRunsMachine() const;
  bool RunSystemctl(const std::vector<std::string>& Arguments);

  std::string FUnitDirectory;  // ends with "/"
  bool FOverridden = false;
  std::string FLastError;
  std::vector<std::string> FOutcome;
};

}  // namespace corv
