#include "platform/crvmServiceManager.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/crvmUtils.h"

extern char** environ;

namespace corv {

void NotifyServiceReady() { (void)sd_notify(0, "READY=1"); }  // nobody to tell when it fails

void NotifyServiceStopping() { (void)sd_notify(0, "STOPPING=1"); }

void NotifyServiceStatus(const std::string& Text) {
  std::string message = "STATUS=" + Text;
  for (char& c : message) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  (void)sd_notify(0, message.c_str());
}

std::chrono::microseconds ServiceWatchdogInterval() {
  std::uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0) return std::chrono::microseconds(0);
  return std::chrono::microseconds(usec);
}

void NotifyServiceWatchdog() { (void)sd_notify(0, "WATCHDOG=1"); }

bool RunByServiceManager() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  return socket != nullptr && *socket != '\0';
}

namespace {

constexpr const char* kDefaultUnitDirectory = "/etc/systemd/system/";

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

bool WriteWhole(int Fd, const std::string& Data) {
  std::size_t done = 0;
  while (done < Data.size()) {
    const ssize_t n = ::write(Fd, Data.data() + done, Data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Replaces Path by Content atomically: a temporary file in the same folder,
// flushed, renamed over Path, then the folder flushed.
bool ReplaceFile(const std::string& Path, const std::string& Content, std::string& Error) {
  std::string temp = Path + ".XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) {
    Error = "cannot write " + Path + ": " + SystemReason(errno);
    return false;
  }
  bool ok = ::fchmod(fd, 0644) == 0 && WriteWhole(fd, Content) && ::fsync(fd) == 0;
  int error = ok ? 0 : errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (ok && ::rename(temp.c_str(), Path.c_str()) != 0) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    Error = "cannot write " + Path + ": " + SystemReason(error);
    return false;
  }
  const std::string folder = FolderPart(Path);
  const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);  // the rename is done; a folder that cannot be flushed changes nothing
    ::close(dir);
  }
  return true;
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
  if (!Unit.User.empty()) Text += "User=" + UnitWord(Unit.User, false) + "\n";
  // The control socket's folder, made for the unit's user at each start.
  if (!Unit.RuntimeDirectory.empty()) Text += "RuntimeDirectory=" + UnitWord(Unit.RuntimeDirectory, false) + "\n";
  // Ports below 1024 are the one privilege the server needs.
  Text += "AmbientCapabilities=CAP_NET_BIND_SERVICE\n";
  Text += "CapabilityBoundingSet=CAP_NET_BIND_SERVICE\n";
  Text += "NoNewPrivileges=yes\n";
  // It writes only the mail root, its logs, the lock folder and the LMTP
  // socket's folder.
  Text += "ProtectSystem=strict\n";
  if (!writable.empty()) Text += "ReadWritePaths=" + writable + "\n";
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
  Text += "SystemCallErrorNumber=EPERM\n";
  Text += "SystemCallArchitectures=native\n";
  Text += "UMask=0027\n";
  Text += "LimitNOFILE=65536\n";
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

bool TcrvmServiceManager::SystemdRunsMachine() const { return !FOverridden && sd_booted() > 0; }

bool TcrvmServiceManager::RunSystemctl(const std::vector<std::string>& Arguments) {
  std::vector<std::string> words{"systemctl"};
  words.insert(words.end(), Arguments.begin(), Arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::string command;
  for (const std::string& word : words) command += (command.empty() ? "" : " ") + word;

  pid_t pid = 0;
  const int error = ::posix_spawnp(&pid, "systemctl", nullptr, nullptr, argv.data(), environ);
  if (error != 0) {
    FLastError = "cannot run \"" + command + "\": " + SystemReason(error);
    return false;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      FLastError = "cannot wait for \"" + command + "\": " + SystemReason(errno);
      return false;
    }
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    FLastError = "\"" + command + "\" failed" +
                 (WIFEXITED(status) ? " with exit status " + std::to_string(WEXITSTATUS(status)) : std::string());
    return false;
  }
  FOutcome.push_back("Ran \"" + command + "\".");
  return true;
}

bool TcrvmServiceManager::Install(const TServiceUnit& Unit) {
  FLastError.clear();
  FOutcome.clear();
  std::string text;
  if (!ServiceUnitText(Unit, text, FLastError)) return false;
  const std::string path = UnitPath(Unit.Name);
  struct stat st {};
  const bool existed = ::lstat(path.c_str(), &st) == 0;
  if (!ReplaceFile(path, text, FLastError)) return false;
  FOutcome.push_back(std::string(existed ? "Replaced" : "Wrote") + " the unit " + path + ".");
  if (!SystemdRunsMachine()) {
    if (!FOverridden) {
      FOutcome.push_back("systemd does not run this machine: enable the unit with \"systemctl enable " +
                         Unit.Name + "\" once it does.");
    }
    return true;
  }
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
  if (!systemd) return true;
  if (!RunSystemctl({"daemon-reload"})) return false;
  FOutcome.push_back("A running service keeps running until it is stopped (\"systemctl stop " + Name + "\").");
  return true;
}

}  // namespace corv
