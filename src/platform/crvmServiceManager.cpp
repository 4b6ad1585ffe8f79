#include "platform/crvmServiceManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/crvmUtils.h"
#include "platform/crvmFileIO.h"
#include "platform/crvmProcess.h"
#include "platform/crvmWorkerProcess.h"

namespace corv {

namespace {

// The worker's end of the socket pair to its privileged part, once
// RelayServiceNotifications set it, and what the part was asked for.
std::atomic<const TcorvChannel*> gRelay{nullptr};
std::atomic<std::int64_t> gRelayedWatchdog{0};

void Notify(const std::string& Message) {
  const TcorvChannel* relay = gRelay.load();
  if (relay != nullptr) {
    (void)relay->Send(TcorvRecordKind::Notify, Message);  // a part that does not read misses it, as systemd would
    return;
  }
  (void)sd_notify(0, Message.c_str());  // nobody to tell when it fails
}

constexpr std::size_t kMaxStatusText = 4096;

}  // namespace

void NotifyServiceReady() { Notify("READY=1"); }

void NotifyServiceStopping() { Notify("STOPPING=1"); }

void NotifyServiceStatus(const std::string& Text) {
  std::string message = "STATUS=" + Text;
  for (char& c : message) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  Notify(message);
}

std::chrono::microseconds ServiceWatchdogInterval() {
  if (gRelay.load() != nullptr) return std::chrono::microseconds(gRelayedWatchdog.load());
  std::uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0) return std::chrono::microseconds(0);
  return std::chrono::microseconds(usec);
}

void NotifyServiceWatchdog() { Notify("WATCHDOG=1"); }

bool RunByServiceManager() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  return socket != nullptr && *socket != '\0';
}

void RelayServiceNotifications(const TcorvChannel& Channel, std::chrono::microseconds Watchdog) {
  gRelayedWatchdog.store(Watchdog.count());
  gRelay.store(&Channel);
}

bool RelayableNotification(std::string_view Message) {
  if (Message == "READY=1" || Message == "WATCHDOG=1" || Message == "STOPPING=1") return true;
  if (!Message.starts_with("STATUS=") || Message.size() > kMaxStatusText) return false;
  for (const char c : Message) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127) return false;
  }
  return true;
}

bool RelayServiceNotification(std::string_view Message) {
  if (!RelayableNotification(Message)) return false;
  Notify(std::string(Message));
  return true;
}

namespace {

constexpr const char* kDefaultUnitDirectory = "/etc/systemd/system/";
constexpr const char* kDefaultTmpfilesDirectory = "/etc/tmpfiles.d/";

std::string SystemReason(int Error) { return std::strerror(Error); }

bool HasControlCharacter(const std::string& Text) {
  for (const char c : Text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127) return true;
  }
  return false;
}

// A character that needs no quoting in a unit file word.
bool IsPlainCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::strchr("/_.-+:@,=", c) != nullptr;
}

// One word of a unit file setting: "%" is doubled (specifiers), "$" too when
// the setting expands variables (ExecStart), and a word with anything beyond
// the plain characters is double-quoted with "\" and '"' escaped.
std::string UnitWord(const std::string& Text, bool ExpandsVariables) {
  bool plain = !Text.empty();
  for (const char c : Text) plain = plain && IsPlainCharacter(c);
  std::string word;
  if (!plain) word += '"';
  for (const char c : Text) {
    if (c == '%') {
      word += "%%";
    } else if (c == '$' && ExpandsVariables) {
      word += "$$";
    } else if (c == '\\' || c == '"') {
      word += '\\';
      word += c;
    } else {
      word += c;
    }
  }
  if (!plain) word += '"';
  return word;
}

std::string EscapeSpecifiers(const std::string& Text) {
  std::string result;
  for (const char c : Text) {
    if (c == '%') result += '%';
    result += c;
  }
  return result;
}

}  // namespace

bool ServiceUnitText(const TServiceUnit& Unit, std::string& Text, std::string& Error) {
  if (Unit.ExecStart.empty() || Unit.ExecStart.front().empty() || Unit.ExecStart.front().front() != '/') {
    Error = "the program path of a unit must be absolute";
    return false;
  }
  std::vector<std::string> values = Unit.ExecStart;
  values.insert(values.end(), Unit.ReadWritePaths.begin(), Unit.ReadWritePaths.end());
  values.push_back(Unit.Description);
  for (const std::string& value : values) {
    if (HasControlCharacter(value)) {
      Error = "a unit cannot hold a control character: " + UnitWord(value, false);
      return false;
    }
  }
  for (const std::string& path : Unit.ReadWritePaths) {
    if (path.empty() || path.front() != '/') {
      Error = "a writable path of a unit must be absolute: " + path;
      return false;
    }
  }

  std::string execStart;
  for (const std::string& word : Unit.ExecStart) {
    if (!execStart.empty()) execStart += ' ';
    execStart += UnitWord(word, true);
  }
  std::string writable;
  for (const std::string& path : Unit.ReadWritePaths) {
    if (!writable.empty()) writable += ' ';
    // "-": a folder that does not exist yet does not keep the service from starting.
    writable += UnitWord("-" + path, false);
  }

  // Home folders are hidden from the service unless one of its writable
  // folders lies in them: then they are only kept from being written.
  bool writesHome = false;
  for (const std::string& path : Unit.ReadWritePaths) {
    for (const char* home : {"/home/", "/root/", "/run/user/"}) {
      writesHome = writesHome || (path + "/").compare(0, std::strlen(home), home) == 0;
    }
  }

  Text = "[Unit]\n";
  Text += "Description=" + EscapeSpecifiers(Unit.Description) + "\n";
  Text += "Wants=network-online.target\n";
  Text += "After=network-online.target\n";
  Text += "\n[Service]\n";
  Text += "Type=notify\n";
  Text += "ExecStart=" + execStart + "\n";
  // SIGHUP reopens the traffic log (logrotate's "systemctl reload").
  Text += "ExecReload=/bin/kill -HUP $MAINPID\n";
  // A start that fails exits 1 under systemd: a directory or a mail root
  // that comes up late is tried again.
  Text += "Restart=on-failure\n";
  Text += "RestartSec=5\n";
  // The server tells systemd that it still accepts; a hung one is restarted.
  Text += "WatchdogSec=30\n";
  // The control socket's folder, made at each start.
  if (!Unit.RuntimeDirectory.empty()) Text += "RuntimeDirectory=" + UnitWord(Unit.RuntimeDirectory, false) + "\n";
  const bool root = Unit.User.empty();
  if (root) {
    // Started as root, the program keeps a small privileged part (ports,
    // files only root may read, the LMTP socket's owner) and serves clients
    // from a process of the user it drops to: what it needs for both, and
    // nothing else of root's.
    Text += "CapabilityBoundingSet=" + std::string(kPrivilegedPartCapabilities) + "\n";
  } else {
    Text += "User=" + UnitWord(Unit.User, false) + "\n";
    // Ports below 1024 are the one privilege the server needs.
    Text += "AmbientCapabilities=CAP_NET_BIND_SERVICE\n";
    Text += "CapabilityBoundingSet=CAP_NET_BIND_SERVICE\n";
  }
  Text += "NoNewPrivileges=yes\n";
  // It writes only the mail root, its logs, the lock folder and the LMTP
  // socket's folder.
  Text += "ProtectSystem=strict\n";
  if (!writable.empty()) Text += "ReadWritePaths=" + writable + "\n";
  if (root) Text += "PrivateMounts=yes\n";
  Text += std::string("ProtectHome=") + (writesHome ? "read-only" : "yes") + "\n";
  Text += "PrivateTmp=yes\n";
  Text += "PrivateDevices=yes\n";
  Text += "ProtectKernelTunables=yes\n";
  Text += "ProtectKernelModules=yes\n";
  Text += "ProtectKernelLogs=yes\n";
  Text += "ProtectControlGroups=yes\n";
  Text += "ProtectClock=yes\n";
  Text += "ProtectHostname=yes\n";
  Text += "ProtectProc=invisible\n";
  Text += "ProcSubset=pid\n";
  Text += "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX\n";
  Text += "RestrictNamespaces=yes\n";
  Text += "RestrictRealtime=yes\n";
  Text += "RestrictSUIDSGID=yes\n";
  Text += "LockPersonality=yes\n";
  Text += "MemoryDenyWriteExecute=yes\n";
  Text += "RemoveIPC=yes\n";
  Text += "SystemCallFilter=@system-service\n";
  Text += "SystemCallFilter=~@privileged @resources\n";
  // The calls that change the user, its groups and capabilities, and the
  // owner of the LMTP socket and the lock file.
  if (root) Text += "SystemCallFilter=@chown @setuid capset\n";
  Text += "SystemCallErrorNumber=EPERM\n";
  Text += "SystemCallArchitectures=native\n";
  Text += "UMask=0027\n";
  Text += "LimitNOFILE=65536\n";
  // No core file: it could hold a TLS key or a password.
  Text += "LimitCORE=0\n";
  // A thread per connection: room for as many connections as descriptors
  // allow, short of the whole machine.
  Text += "TasksMax=16384\n";
  Text += "\n[Install]\n";
  Text += "WantedBy=multi-user.target\n";
  return true;
}

TcrvmServiceManager::TcrvmServiceManager(const std::string& Directory) {
  const char* env = std::getenv("CORVANE_UNIT_DIR");
  if (!Directory.empty()) {
    FUnitDirectory = Directory;
    FOverridden = true;
  } else if (env != nullptr && *env != '\0') {
    FUnitDirectory = env;
    FOverridden = true;
  } else {
    FUnitDirectory = kDefaultUnitDirectory;
  }
  if (FUnitDirectory.back() != '/') FUnitDirectory += '/';
}

std::string TcrvmServiceManager::UnitPath(const std::string& Name) const {
  return FUnitDirectory + Name + ".service";
}

std::string TcrvmServiceManager::TmpfilesPath(const std::string& Name) const {
  return (FOverridden ? FUnitDirectory : std::string(kDefaultTmpfilesDirectory)) + Name + ".conf";
}

bool TcrvmServiceManager::SystemdRunsMachine() const { return !FOverridden && sd_booted() > 0; }

bool TcrvmServiceManager::RunProgramChecked(const std::vector<std::string>& Words) {
  std::string command;
  for (const std::string& word : Words) command += (command.empty() ? "" : " ") + word;
  TcorvProcessEnd end;
  if (!RunProgram(Words, end, FLastError)) return false;
  if (!end.Exited || end.Status != 0) {
    FLastError = "\"" + command + "\" failed" + (end.Exited ? " with exit status " + std::to_string(end.Status) : std::string());
    return false;
  }
  FOutcome.push_back("Ran \"" + command + "\".");
  return true;
}

bool TcrvmServiceManager::RunSystemctl(const std::vector<std::string>& Arguments) {
  std::vector<std::string> words{"systemctl"};
  words.insert(words.end(), Arguments.begin(), Arguments.end());
  return RunProgramChecked(words);
}

bool TcrvmServiceManager::Install(const TServiceUnit& Unit) {
  FLastError.clear();
  FOutcome.clear();
  std::string text;
  if (!ServiceUnitText(Unit, text, FLastError)) return false;
  const std::string path = UnitPath(Unit.Name);
  struct stat st {};
  const bool existed = ::lstat(path.c_str(), &st) == 0;
  if (!WriteFileAtomically(path, text, FLastError, 0644)) return false;
  FOutcome.push_back(std::string(existed ? "Replaced" : "Wrote") + " the unit " + path + ".");
  const std::string tmpfiles = TmpfilesPath(Unit.Name);
  if (!Unit.Tmpfiles.empty()) {
    std::string lines;
    for (const std::string& line : Unit.Tmpfiles) lines += line + "\n";
    if (!WriteFileAtomically(tmpfiles, lines, FLastError, 0644)) return false;
    FOutcome.push_back("Wrote " + tmpfiles + ".");
  }
  if (!SystemdRunsMachine()) {
    if (!FOverridden) {
      FOutcome.push_back("systemd does not run this machine: enable the unit with \"systemctl enable " +
                         Unit.Name + "\" once it does.");
    }
    return true;
  }
  // What tmpfiles.d makes at every boot is made now, too.
  if (!Unit.Tmpfiles.empty() && !RunProgramChecked({"systemd-tmpfiles", "--create", tmpfiles})) return false;
  return RunSystemctl({"daemon-reload"}) && RunSystemctl({"enable", Unit.Name + ".service"});
}

bool TcrvmServiceManager::Uninstall(const std::string& Name) {
  FLastError.clear();
  FOutcome.clear();
  const std::string path = UnitPath(Name);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    FLastError = errno == ENOENT ? "the service is not installed: there is no unit " + path
                                 : "cannot reach " + path + ": " + SystemReason(errno);
    return false;
  }
  const bool systemd = SystemdRunsMachine();
  if (systemd && !RunSystemctl({"disable", Name + ".service"})) return false;
  if (::unlink(path.c_str()) != 0) {
    FLastError = "cannot remove " + path + ": " + SystemReason(errno);
    return false;
  }
  FOutcome.push_back("Removed the unit " + path + ".");
  const std::string tmpfiles = TmpfilesPath(Name);
  if (::unlink(tmpfiles.c_str()) == 0) {
    FOutcome.push_back("Removed " + tmpfiles + ".");
  } else if (errno != ENOENT) {
    FLastError = "cannot remove " + tmpfiles + ": " + SystemReason(errno);
    return false;
  }
  if (!systemd) return true;
  if (!RunSystemctl({"daemon-reload"})) return false;
  FOutcome.push_back("A running service keeps running until it is stopped (\"systemctl stop " + Name + "\").");
  return true;
}

}  // namespace corv
