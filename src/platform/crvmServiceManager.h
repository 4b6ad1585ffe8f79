// The service manager: telling systemd about the service's state, and
// installing or removing the service's systemd unit.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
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

class TcorvChannel;

// In the worker of a service split in two: from now on every notification
// above goes to the privileged part over Channel (which must outlive the
// process's notifications), never waiting, instead of to systemd, which
// takes notifications from the process it started only; and
// ServiceWatchdogInterval answers Watchdog, the interval systemd gave the
// privileged part. Call before any other thread starts.
void RelayServiceNotifications(const TcorvChannel& Channel, std::chrono::microseconds Watchdog);
// In the privileged part: whether Message, received from the worker, may be
// passed on to systemd. Only "READY=1", "WATCHDOG=1", "STOPPING=1" and a
// "STATUS=" line of printable text (at most 4096 bytes) may: never a
// setting that would change what systemd believes of the service itself
// (MAINPID=, FDSTORE=, WATCHDOG_USEC=, ...).
bool RelayableNotification(std::string_view Message);
// Passes Message on (NotifyService... in this process) when it is
// relayable; false when it is not, and nothing is sent.
bool RelayServiceNotification(std::string_view Message);

// What a unit file says about one service.
struct TServiceUnit {
  std::string Name;                     // unit name without ".service"
  std::string Description;
  std::vector<std::string> ExecStart;   // absolute program path, then its arguments
  std::vector<std::string> ReadWritePaths;  // absolute folders left writable; missing ones are skipped
  std::string User;                     // the system user it runs as; "": root
  std::string RuntimeDirectory;         // the folder under /run systemd makes for it (RUNTIME_DIRECTORY); "": none
  // Lines of the tmpfiles.d file installed with the unit (what must exist
  // at every boot); none: no such file.
  std::vector<std::string> Tmpfiles;
};

// What a unit started as root bounds its capabilities to: the ports below
// 1024, the change to the service's user (its groups and ids, and the
// capabilities it gives up), the owner of the LMTP socket and of the lock
// file, and files and folders of other users (the mail root, the socket's
// folder in a mail transfer agent's spool).
inline constexpr const char* kPrivilegedPartCapabilities =
    "CAP_NET_BIND_SERVICE CAP_SETUID CAP_SETGID CAP_SETPCAP CAP_CHOWN CAP_DAC_OVERRIDE CAP_DAC_READ_SEARCH";

// The text of the unit file for Unit: Type=notify, Restart=on-failure with
// RestartSec=5, a watchdog, reload by SIGHUP, WantedBy=multi-user.target,
// run as User with CAP_NET_BIND_SERVICE as its only capability (or, without
// a User, as root with the capabilities kPrivilegedPartCapabilities and
// the system calls they need), and the hardening the server is built to
// run under (ProtectSystem=strict with ReadWritePaths, the kernel, clock,
// host name and control groups kept from it, only the IP and Unix socket
// families, the system calls of @system-service, no way back to more
// privileges, no core file, UMask=0027; see docs/service.md). Values are quoted and escaped so that no character of a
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

  // The tmpfiles.d file of the unit Name: in /etc/tmpfiles.d/, or beside the
  // unit when the unit directory is overridden.
  std::string TmpfilesPath(const std::string& Name) const;

  // Writes the unit file and its tmpfiles.d file, when it has lines
  // (replacing earlier ones atomically), then runs "systemd-tmpfiles
  // --create" on that file, "systemctl daemon-reload" and "systemctl
  // enable" when systemd runs the machine (/run/systemd/system exists) and
  // the directory is not overridden.
  bool Install(const TServiceUnit& Unit);
  // Runs "systemctl disable" (same condition), removes the unit file and its
  // tmpfiles.d file, then "systemctl daemon-reload". A running service is
  // not stopped. False when no unit file of that name exists.
  bool Uninstall(const std::string& Name);

  // The reason of the last failure, with the path or command and the
  // system's reason.
  const std::string& LastError() const { return FLastError; }
  // What the last Install or Uninstall did, one sentence per item.
  const std::vector<std::string>& Outcome() const { return FOutcome; }

 private:
  bool SystemdRunsMachine() const;
  // Runs Words (RunProgram); false with LastError set unless it exited with 0.
  bool RunProgramChecked(const std::vector<std::string>& Words);
  bool RunSystemctl(const std::vector<std::string>& Arguments);

  std::string FUnitDirectory;  // ends with "/"
  bool FOverridden = false;
  std::string FLastError;
  std::vector<std::string> FOutcome;
};

}  // namespace corv
