// The service module: what starting and stopping the POP3 service builds and
// tears down, and what both write to the event log.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crvmEventLog.h"
#include "platform/crvmPrivileges.h"
#include "platform/crvmServiceManager.h"
#include "store/crvmMailboxUsage.h"

namespace corv {

class TcorvPop3Server;
class TcorvLmtpServer;
class TcorvMailboxContainer;
class TcorvMetricsEndpoint;
class TcorvControlServer;
struct TSystemUser;
class TcorvServiceMonitor;

// The service's identity: its name (also the syslog ident and the unit name)
// and its display name, which every event-log entry carries.
inline constexpr const char* kServiceName = "corvaneMailPOP3Server";
inline constexpr std::string_view kServiceDisplayName = "corvaneMail POP3 Server";

// The service's texts, which the event-log entries are made of: byte for byte.
inline constexpr std::string_view SStarting = "Starting";
inline constexpr std::string_view SStopping = "Stopping";
inline constexpr std::string_view SServiceError = "Service error: ";
inline constexpr std::string_view SStarted = "started.";
inline constexpr std::string_view SCannotStart = "cannot start.";
inline constexpr std::string_view SStopped = "stopped.";
inline constexpr std::string_view SCannotStop = "cannot stop.";

// The POP3 service: ServiceStart reads corvMail.ini into Config, builds the
// POP3 server and the user store the configuration chooses and activates the
// server; ServiceStop deactivates it and frees both. The module owns the
// server and the store; the event log is borrowed. Not thread safe: start and
// stop come from one thread, one after the other.
//
// A start runs in four steps, in this order: everything only root may read
// is read (corvMail.ini, the TLS pair, the user store's first load); every
// listener is opened; the process gives up root for [GENERAL] RUN AS USER;
// only then do threads start and clients get answers. PrepareStart does the
// first two, CompleteStart the last two, so that a process that keeps a
// privileged part can fork between them (SeparatesPrivileges).
class TcorvaneMailPOP3Server {
 public:
  explicit TcorvaneMailPOP3Server(TcrvmEventLog& EventLog);
  // Stops the server if it still runs (without entries), then frees it and the store.
  ~TcorvaneMailPOP3Server();
  TcorvaneMailPOP3Server(const TcorvaneMailPOP3Server&) = delete;
  TcorvaneMailPOP3Server& operator=(const TcorvaneMailPOP3Server&) = delete;

  const std::string& DisplayName() const { return FDisplayName; }

  // Never throws for a failed start: every failure becomes a "Service error: "
  // entry (or "cannot start.") and leaves the server inactive, with Server
  // and Container as far as they were built. True when the server listens on
  // every address; false with StartError() holding the error entry's text.
  // PrepareStart, then CompleteStart.
  bool ServiceStart();
  // Writes the start entry, reads what only root may read and opens every
  // listener; no thread runs afterwards. False as ServiceStart.
  bool PrepareStart();
  // After a good PrepareStart: gives up root for RUN AS USER when asked (in
  // this process), starts the threads of every listener and writes the
  // entry that the server started. False as ServiceStart.
  bool CompleteStart();
  // After a good PrepareStart: true when the start is to go on in a worker
  // process of its own (RUN AS USER names a user other than root, and this
  // process runs as root), while this process keeps what only root may do.
  bool SeparatesPrivileges() const;
  // The text of the error entry of the last failed start ("" after a good one).
  const std::string& StartError() const { return FStartError; }
  // Deactivation is not guarded: an error it raises escapes, and the stop
  // entries after it are not written.
  void ServiceStop();
  // SIGHUP: what the running service takes up again without a restart. The
  // POP3 traffic log is closed and opened again at its next line (after a
  // log rotation moved it), and the TLS certificate and key are read again
  // (ReloadTlsCertificate). Never throws; does nothing while stopped.
  void ServiceReload();
  // Reads the TLS certificate and key files named at the start again; new
  // handshakes use the new pair, connections keep theirs. A pair that does
  // not load leaves the old one in use and writes an error entry; a reload
  // writes an information entry. Nothing happens when the server runs
  // without TLS.
  void ReloadTlsCertificate();
  // The two halves of ReloadTlsCertificate for a service split in two. In
  // the privileged part: reads the bytes of both files (the key's are the
  // certificate's when no TLS KEY is set); false, after an error entry,
  // when one cannot be read, and false without one when the server runs
  // without TLS. In the worker: loads a pair so read, with the entries of
  // ReloadTlsCertificate.
  bool ReadTlsFiles(std::string& Certificate, std::string& Key);
  void TakeTlsPair(std::string_view Certificate, std::string_view Key);
  // Closes the POP3 traffic log and the login-line file, which their next
  // lines open again (the part of a reload the worker does alone).
  void ReopenLogs();

  // Under systemd (NOTIFY_SOCKET), after a good start: starts the thread
  // that sends STATUS= every StatusInterval and, when WATCHDOG_USEC asks for
  // it, WATCHDOG=1 while every listener accepts. ServiceStop ends it.
  void StartMonitor(std::chrono::milliseconds StatusInterval = std::chrono::seconds(5));

  // The systemd unit that runs this program (ExecStart = ProgramArguments):
  // Config is loaded, and the mail root, the folder of the POP3 log and
  // ExtraWritableFolders are left writable, with the system-wide lock's folder.
  // Throws when corvMail.ini cannot be read.
  // User= is [GENERAL] RUN AS USER, or kDefaultServiceUser when it is empty.
  TServiceUnit ServiceUnit(const std::vector<std::string>& ProgramArguments,
                           const std::vector<std::string>& ExtraWritableFolders);
  // What -install does for the unit's user (call after ServiceUnit, which
  // loads Config): creates it with useradd when it is missing and
  // CreateUser holds, then gives it the mail root (mode 0750, created when
  // missing, with everything in it), corvaneMail.db (0600), with FORCE LOG
  // the POP3 log file (0640) and its folder (0750, not what is in it; never a
  // folder the system shares, such as /var/log/, nor the program's folder)
  // and opens the users-database lock file to its group (root's file, 0660).
  // Outcome gets one sentence per step. False with Error set when a step
  // fails; a missing user that is not to be created is no failure.
  bool PrepareServiceUser(bool CreateUser, std::vector<std::string>& Outcome, std::string& Error);

  // Built by ServiceStart, freed by ServiceStop. Container is not owned by
  // the servers: it is freed after them. Lmtp exists only while [LMTP]
  // BINDINGS or SOCKET is set; its store failures go to the event log.
  std::unique_ptr<TcorvPop3Server> Server;
  std::unique_ptr<TcorvLmtpServer> Lmtp;
  std::unique_ptr<TcorvMailboxContainer> Container;
  // One per [POP3] METRICS BINDING; none without the key.
  std::vector<std::unique_ptr<TcorvMetricsEndpoint>> MetricsEndpoints;
  // The control socket of corvMailAdmin (ControlSocketPath); none when it
  // could not be opened, which the event log says and the service survives.
  std::unique_ptr<TcorvControlServer> Control;

 private:
  void LogMessage(const std::string& Text, TEventType Type) { FEventLog.LogMessage(Text, Type); }
  // The display name in double quotes.
  std::string QuotedName() const { return "\"" + FDisplayName + "\""; }
  void FreeServerAndContainer();
  // The four steps of a start (see the class comment); each throws what
  // stops the start.
  void ReadAsRoot();
  void OpenListeners();
  void DropToServiceUser();
  void StartThreads();
  // Runs Step; an exception it raises fails the start: every listener is
  // closed, the error entry written and false returned.
  bool StartStep(void (TcorvaneMailPOP3Server::*Step)());
  // Closes every listener and endpoint, opened or running.
  void CloseListeners();

  std::unique_ptr<TcorvServiceMonitor> FMonitor;
  TcrvmEventLog& FEventLog;  // not owned; outlives the module
  std::string FStartError;
  std::string FTlsCertificate;  // the files the TLS context was loaded from
  std::string FTlsKey;
  std::optional<TSystemUser> FRunAs;  // [GENERAL] RUN AS USER, once looked up
  TcrvmQuota FQuotaDefaults;          // [GENERAL] DEFAULT QUOTA and DEFAULT QUOTA MESSAGES
  std::string FDisplayName{kServiceDisplayName};
};

}  // namespace corv
