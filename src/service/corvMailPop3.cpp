// Program entry of the POP3 service: runs the service in the foreground until
// SIGTERM or SIGINT, or installs or removes its systemd unit.
#include <pthread.h>
#include <signal.h>

#include <clocale>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/D7StringList.h"
#include "config/crvmConfig.h"
#include "platform/crvmEventLog.h"
#include "platform/crvmProcess.h"
#include "platform/crvmServiceManager.h"
#include "service/crvmPop3Main.h"
#include "service/crvmPrivilegeSeparation.h"

namespace corv {
namespace {

constexpr const char* kProgramName = "corvMailPop3";

constexpr const char* kUsage =
    "Usage: corvMailPop3 [--config FILE] [--event-log FILE]\n"
    "       corvMailPop3 -install [-silent] [--config FILE] [--event-log FILE] [--unit-dir DIR]\n"
    "       corvMailPop3 -uninstall [-silent] [--unit-dir DIR]\n"
    "       corvMailPop3 --help | --version\n"
    "\n"
    "Without a switch, runs the corvaneMail POP3 Server in the foreground until\n"
    "SIGTERM or SIGINT; SIGHUP reopens the POP3 log and reloads the TLS\n"
    "certificate and key. Start and stop are written to syslog (ident\n"
    "corvaneMailPOP3Server, facility daemon). Started as root with [GENERAL]\n"
    "RUN AS USER, a worker process serves clients as that user.\n"
    "\n"
    "  --config FILE     read FILE instead of /etc/corvMail.ini\n"
    "  --event-log FILE  also append every event-log entry to FILE, one line each\n"
    "                    (\"-\": the standard output)\n"
    "  -install          write the systemd unit corvaneMailPOP3Server.service and,\n"
    "                    where systemd runs the machine, enable it; the unit runs\n"
    "                    this program with the --config and --event-log given here\n"
    "  -uninstall        disable the unit and remove it\n"
    "  -silent           with -install or -uninstall: print nothing on success\n"
    "  --unit-dir DIR    the folder of the unit (default /etc/systemd/system, or\n"
    "                    $CORVANE_UNIT_DIR); systemctl is not run then\n"
    "  --help            show this text\n"
    "  --version         show the version\n"
    "\n"
    "The switches -install, -uninstall and -silent may also be written with \"/\"\n"
    "and in any letter case.\n";

struct TCommandLine {
  bool Install = false;
  bool Uninstall = false;
  bool Silent = false;
  bool Help = false;
  bool Version = false;
  std::optional<std::string> ConfigFile;
  std::optional<std::string> EventLogFile;
  std::optional<std::string> UnitDirectory;
};

// A switch of the service framework: "-" or "/" and the name, in any case.
bool IsSwitch(std::string_view Argument, std::string_view Name) {
  return Argument.size() == Name.size() + 1 && (Argument[0] == '-' || Argument[0] == '/') &&
         SameText(Argument.substr(1), Name);
}

// Reads Arguments into Line; false with Error set for anything it does not know.
bool ParseCommandLine(const std::vector<std::string>& Arguments, TCommandLine& Line, std::string& Error) {
  struct TValueOption {
    std::string_view Name;
    std::optional<std::string>* Target;
  };
  const TValueOption valueOptions[] = {
      {"--config", &Line.ConfigFile}, {"--event-log", &Line.EventLogFile}, {"--unit-dir", &Line.UnitDirectory}};

  for (std::size_t i = 0; i < Arguments.size(); ++i) {
    const std::string& arg = Arguments[i];
    bool known = false;
    for (const TValueOption& option : valueOptions) {
      std::optional<std::string> value;
      if (arg == option.Name) {
        if (i + 1 >= Arguments.size()) {
          Error = std::string(option.Name) + " needs a value";
          return false;
        }
        value = Arguments[++i];
      } else if (arg.size() > option.Name.size() && arg.compare(0, option.Name.size(), option.Name) == 0 &&
                 arg[option.Name.size()] == '=') {
        value = arg.substr(option.Name.size() + 1);
      } else {
        continue;
      }
      if (value->empty()) {
        Error = std::string(option.Name) + " needs a value";
        return false;
      }
      *option.Target = value;
      known = true;
      break;
    }
    if (known) continue;
    if (arg == "--help" || arg == "-h") {
      Line.Help = true;
    } else if (arg == "--version") {
      Line.Version = true;
    } else if (IsSwitch(arg, "install")) {
      Line.Install = true;
    } else if (IsSwitch(arg, "uninstall")) {
      Line.Uninstall = true;
    } else if (IsSwitch(arg, "silent")) {
      Line.Silent = true;
    } else {
      Error = "unknown argument \"" + arg + "\"";
      return false;
    }
  }
  if (Line.Install && Line.Uninstall) {
    Error = "-install and -uninstall cannot be given together";
    return false;
  }
  if (!Line.Install && !Line.Uninstall && (Line.Silent || Line.UnitDirectory)) {
    Error = std::string(Line.Silent ? "-silent" : "--unit-dir") + " goes with -install or -uninstall";
    return false;
  }
  return true;
}

std::string AbsolutePath(const std::string& Path) { return std::filesystem::absolute(Path).lexically_normal().string(); }

// INSTALL and UNINSTALL: the exit status of the program.
int InstallOrUninstall(const TCommandLine& Line, TcorvaneMailPOP3Server& Service) {
  TcrvmServiceManager manager(Line.UnitDirectory.value_or(std::string()));
  bool ok = false;
  std::string error;
  std::vector<std::string> prepared;  // what was done for the unit's user
  if (Line.Install) {
    std::vector<std::string> program{ProgramPath()};
    std::vector<std::string> extraFolders;
    if (Line.ConfigFile) program.insert(program.end(), {"--config", AbsolutePath(*Line.ConfigFile)});
    if (Line.EventLogFile) {
      const std::string file = AbsolutePath(*Line.EventLogFile);
      program.insert(program.end(), {"--event-log", file});
      extraFolders.push_back(std::filesystem::path(file).parent_path().string());
    }
    try {
      const TServiceUnit unit = Service.ServiceUnit(program, extraFolders);
      // The user is made only for the machine's own unit folder: a unit
      // written elsewhere (tests, packaging) leaves the system's users alone.
      ok = Service.PrepareServiceUser(!manager.UnitDirectoryOverridden(), prepared, error) && manager.Install(unit);
      if (error.empty()) error = manager.LastError();
    } catch (const std::exception& e) {
      error = e.what();
    }
  } else {
    ok = manager.Uninstall(kServiceName);
    error = manager.LastError();
  }

  if (!ok) {
    std::fprintf(stderr, "%s: cannot %s the service %s: %s\n", kProgramName, Line.Install ? "install" : "uninstall",
                 kServiceName, error.c_str());
    return 1;
  }
  if (!Line.Silent) {
    for (const std::string& line : prepared) std::printf("%s\n", line.c_str());
    for (const std::string& line : manager.Outcome()) std::printf("%s\n", line.c_str());
    std::printf("The service %s (\"%s\") is %s.\n", kServiceName, Service.DisplayName().c_str(),
                Line.Install ? "installed" : "uninstalled");
  }
  return 0;
}

int Main(int Argc, char** Argv) {
  // Dates in the traffic log follow the locale.
  std::setlocale(LC_ALL, "");
  // A client that goes away shows as a failed send, not as a signal.
  ::signal(SIGPIPE, SIG_IGN);

  TCommandLine line;
  std::string error;
  if (!ParseCommandLine(std::vector<std::string>(Argv + 1, Argv + Argc), line, error)) {
    std::fprintf(stderr, "%s: %s\nTry \"%s --help\".\n", kProgramName, error.c_str(), kProgramName);
    return 2;
  }
  if (line.Help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (line.Version) {
    std::printf("%s %s\n", kProgramName, CORV_VERSION);
    return 0;
  }

  // The stop and reload signals are blocked before any thread starts, so
  // every thread inherits the mask and only the main thread takes them, with
  // sigwait.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  TcrvmEventLog eventLog(kServiceName);
  if (line.EventLogFile) {
    eventLog.SetFileName(*line.EventLogFile);
    // Not fatal: syslog still gets every entry.
    if (!eventLog.CheckFile(error)) std::fprintf(stderr, "%s: event log: %s\n", kProgramName, error.c_str());
  }
  if (line.ConfigFile) Config.SetFileName(*line.ConfigFile);

  try {
    TcorvaneMailPOP3Server service(eventLog);
    if (line.Install || line.Uninstall) return InstallOrUninstall(line, service);

    const bool started = service.PrepareStart();
    // Started as root to run as another user: the rest of the start, and
    // the service, go on in a worker process of that user.
    if (started && service.SeparatesPrivileges()) return RunSeparated(service, eventLog, signals);
    if (started && service.CompleteStart()) {
      // Every listener is open by now.
      NotifyServiceReady();
      if (RunByServiceManager()) service.StartMonitor();
    } else if (RunByServiceManager()) {
      // systemd would show a server that listens nowhere as running: it is
      // told why, and the exit status lets Restart=on-failure try again.
      // Run by hand, the process stays, as the entries have said it all.
      NotifyServiceStatus(service.StartError());
      service.ServiceStop();
      return 1;
    }
    for (;;) {
      int signal = 0;
      if (sigwait(&signals, &signal) != 0) continue;
      if (signal != SIGHUP) break;
      // logrotate's "postrotate" and a renewed TLS certificate: take up the
      // moved log files and the new certificate.
      service.ServiceReload();
    }
    NotifyServiceStopping();
    service.ServiceStop();
    return 0;
  } catch (const std::exception& e) {
    eventLog.LogMessage(e.what(), TEventType::Error);
  } catch (...) {
    eventLog.LogMessage("unknown error", TEventType::Error);
  }
  return 1;
}

}  // namespace
}  // namespace corv

int main(int argc, char** argv) { return corv::Main(argc, argv); }
