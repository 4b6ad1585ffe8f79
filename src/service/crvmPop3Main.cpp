#include "service/crvmPop3Main.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "admin/crvmControlServer.h"
#include "auth/crvmPasswordSchemes.h"
#include "common/crvmNetworks.h"
#include "common/crvmUtils.h"
#include "config/crvmConfig.h"
#include "delivery/crvmLmtpServer.h"
#include "metrics/crvmMetrics.h"
#include "metrics/crvmMetricsEndpoint.h"
#include "platform/crvmFileIO.h"
#include "platform/crvmMutex.h"
#include "platform/crvmPrivileges.h"
#include "platform/crvmProcess.h"
#include "pop3/crvmPop3Server.h"
#include "service/crvmServiceMonitor.h"
#include "service/crvmUserStore.h"
#include "tls/crvmTls.h"
#include "users/crvmIniUsers.h"
#include "users/crvmUsers.h"

namespace corv {

namespace {

// The folder of the system-wide users-database lock, which the service must
// be able to create and lock its file in.
constexpr const char* kLockFolder = "/run/lock/";

// The defences against floods and password guessing, as [POP3] sets them.
// A bad network block or a negative number stops the start, naming the key.
void ApplyDefences(TcorvPop3Server& Server, const TPop3& Settings) {
  TcorvNetworkList trusted;
  std::string error;
  if (!trusted.Parse(Settings.TrustedNetworks, error)) throw std::runtime_error("[POP3] TRUSTED NETWORKS: " + error);
  Server.SetTrustedNetworks(std::move(trusted));
  const std::pair<const char*, std::int32_t> numbers[] = {
      {"LOGIN PENALTY", Settings.LoginPenalty},   {"MAX BAD LOGINS", Settings.MaxBadLogins},
      {"MAX CONNECTIONS", Settings.MaxConnections}, {"MAX CONNECTIONS PER IP", Settings.MaxConnectionsPerIp},
      {"LOGIN TIMEOUT", Settings.LoginTimeout},     {"LOGIN DELAY", Settings.LoginDelay},
  };
  for (const auto& [key, value] : numbers) {
    if (value < 0) throw std::runtime_error("[POP3] " + std::string(key) + ": " + std::to_string(value) + " is not 0 or more");
  }
  Server.SetLoginPenalty(std::chrono::seconds(Settings.LoginPenalty));
  Server.SetMaxBadLogins(Settings.MaxBadLogins);
  Server.SetConnectionCaps(static_cast<std::size_t>(Settings.MaxConnections),
                           static_cast<std::size_t>(Settings.MaxConnectionsPerIp));
  Server.SetLoginTimeout(std::chrono::seconds(Settings.LoginTimeout));
  Server.SetLoginDelay(std::chrono::seconds(Settings.LoginDelay));
  int expireDays = -1;
  if (!ParseExpireDays(Settings.ExpireDays, expireDays)) {
    throw std::runtime_error("[POP3] EXPIRE DAYS: " + Settings.ExpireDays + " is not a number of days from 0 to 36500");
  }
  Server.SetExpireDays(expireDays);
}

}  // namespace

TcorvaneMailPOP3Server::TcorvaneMailPOP3Server(TcrvmEventLog& EventLog) : FEventLog(EventLog) {}

TcorvaneMailPOP3Server::~TcorvaneMailPOP3Server() {
  FMonitor.reset();
  if (Lmtp) {
    try {
      Lmtp->SetActive(false);
    } catch (...) {
    }
  }
  if (Server) {
    try {
      Server->SetActive(false);
    } catch (...) {
      // Going away regardless; the server's own destructor stops what is left.
    }
  }
  FreeServerAndContainer();
}

void TcorvaneMailPOP3Server::FreeServerAndContainer() {
  // The store goes first, as the server no longer uses it once inactive;
  // the server forgets it before, so it never holds a freed store.
  if (Server) Server->SetUserContainer(nullptr);
  if (Lmtp) Lmtp->SetActive(false);
  Lmtp.reset();
  MetricsEndpoints.clear();
  Control.reset();
  Container.reset();
  Server.reset();
}

bool TcorvaneMailPOP3Server::ServiceStart() { return PrepareStart() && CompleteStart(); }

bool TcorvaneMailPOP3Server::PrepareStart() {
  FStartError.clear();
  LogMessage(std::string(SStarting) + " " + QuotedName(), TEventType::Information);
  Server = std::make_unique<TcorvPop3Server>();
  return StartStep(&TcorvaneMailPOP3Server::ReadAsRoot) && StartStep(&TcorvaneMailPOP3Server::OpenListeners);
}

bool TcorvaneMailPOP3Server::CompleteStart() {
  if (!StartStep(&TcorvaneMailPOP3Server::DropToServiceUser) || !StartStep(&TcorvaneMailPOP3Server::StartThreads)) {
    return false;
  }
  if (Server->Active()) {
    LogMessage(QuotedName() + " " + std::string(SStarted), TEventType::Information);
    return true;
  }
  FStartError = QuotedName() + " " + std::string(SCannotStart);
  LogMessage(FStartError, TEventType::Error);
  return false;
}

bool TcorvaneMailPOP3Server::SeparatesPrivileges() const {
  return FRunAs && FRunAs->Uid != 0 && ::geteuid() == 0;
}

bool TcorvaneMailPOP3Server::StartStep(void (TcorvaneMailPOP3Server::*Step)()) {
  try {
    (this->*Step)();
    return true;
  } catch (const std::exception& e) {
    FStartError = std::string(SServiceError) + e.what();
  } catch (...) {
    FStartError = std::string(SServiceError) + "unknown error";
  }
  try {
    CloseListeners();
  } catch (...) {
    // Nothing listens that could still be closed; the entry says why.
  }
  LogMessage(FStartError, TEventType::Error);
  return false;
}

void TcorvaneMailPOP3Server::CloseListeners() {
  if (Lmtp) Lmtp->SetActive(false);
  MetricsEndpoints.clear();
  Control.reset();
  if (Server) Server->SetActive(false);
}

void TcorvaneMailPOP3Server::ReadAsRoot() {
  // The result is not examined: a key that could not be read keeps its
  // earlier value and the start goes on. A file that cannot be read throws.
  (void)Config.Load();
  // The user to run as is known before anything opens, so that a name
  // that is no user fails the start at once.
  FRunAs.reset();
  if (!Config.General.RunAsUser.empty()) {
    std::string error;
    TSystemUser user;
    if (!LookUpSystemUser(Config.General.RunAsUser, user, error)) {
      throw std::runtime_error("Cannot run as the user of [GENERAL] RUN AS USER: " + error);
    }
    FRunAs = user;
  }
  Server->Version = CORV_VERSION;
  Server->SetMailroot(Config.General.Mailroot);
  Server->SetPostmaster(Config.General.Postmaster);
  Server->LocalDomains().Assign(Config.Smtp.LocalDomains);
  Server->Bindings().Assign(Config.Pop3.Bindings);
  Server->SetBindToAll(Config.Pop3.Bindings.Count() == 0);
  Server->Log().Assign(Config.Pop3.Log);
  // A traffic log that cannot be opened costs its lines, not the service.
  Server->TrafficLog().OnError = [this](const std::string& Text) { LogMessage(Text, TEventType::Error); };
  // The key may be readable by root only: it is read here, at the start,
  // like every file the server needs.
  if (!Config.Pop3.TlsCertificate.empty()) {
    auto tls = std::make_shared<TcorvTlsContext>();
    std::string error;
    if (!tls->Load(Config.Pop3.TlsCertificate, Config.Pop3.TlsKey, error)) throw std::runtime_error(error);
    FTlsCertificate = Config.Pop3.TlsCertificate;
    FTlsKey = Config.Pop3.TlsKey;
    Server->SetTlsContext(std::move(tls));
  } else if (Config.Pop3.TlsBindings.Count() > 0) {
    throw std::runtime_error("TLS BINDINGS " + BindingsToText(Config.Pop3.TlsBindings) +
                             " need a TLS CERTIFICATE and a TLS KEY");
  }
  Server->TlsBindings().Assign(Config.Pop3.TlsBindings);
  Server->SetRequireTls(Config.Pop3.RequireTls);
  {
    std::string error;
    if (!Server->ProxyFrom().Parse(Config.Pop3.ProxyFrom, error)) {
      throw std::runtime_error("[POP3] PROXY FROM: " + error);
    }
  }
  Server->OnProxyError = [this](const std::string& Text) { LogMessage(Text, TEventType::Error); };
  Server->OnMailboxError = [this](const std::string& Text) { LogMessage(Text, TEventType::Error); };
  Server->SetLockMailbox(Config.Pop3.LockMailbox);
  Server->SetSharedStore(Config.General.SharedStore);
  Server->SetExtensions(Config.Pop3.Extensions);
  // Opened at the first login line, like the traffic log; a file that
  // cannot be opened costs its lines (syslog still has them).
  Server->AuthLog().SetFileName(Config.Pop3.AuthLogFileName);
  Server->AuthLog().OnError = [this](const std::string& Text) { LogMessage(Text, TEventType::Error); };
  ApplyDefences(*Server, Config.Pop3);
  if (Config.Lmtp.MaxConnections < 0) {
    throw std::runtime_error("[LMTP] MAX CONNECTIONS: " + std::to_string(Config.Lmtp.MaxConnections) +
                             " is not 0 or more");
  }
  FQuotaDefaults = TcrvmQuota();
  if (std::string error; !ReadQuotaSettings(Config, FQuotaDefaults, error)) throw std::runtime_error(error);

  // No store (STORE USERS IN names none): the activation below refuses to start.
  TcorvUserStore users = CreateUserStore(Config, Server->Mailroot());
  TcorvIniMailboxContainer* iniStore = users.File;
  Container = std::move(users.Store);
  Server->SetUserContainer(Container.get());
  // A store that cannot be loaded fails the start, as a bind does: the
  // activation itself would load it, not look at the result, and listen
  // with every login refused.
  if (Container && !Container->CheckStore()) {
    const std::string reason = Container->LastErrorString();
    throw std::runtime_error("Cannot load the user store " + users.Name + ": " +
                             (reason.empty() ? users.SilentFailure : reason));
  }
  // A stored hash past the cost caps never logs in: said once per account.
  if (Container) Container->OnPasswordProblem = [this](const std::string& Text) { LogMessage(Text, TEventType::Error); };
  if (iniStore != nullptr) {
    // A lock file that turns bad while serving refuses every login: said
    // once in the event log (at the start the error above says it).
    iniStore->OnLockError = [this](const std::string& Text) { LogMessage(Text, TEventType::Error); };
  }
}

void TcorvaneMailPOP3Server::OpenListeners() {
  // Every listener is bound before any thread starts: one that cannot listen
  // fails the start by its own name, with nothing else serving.
  for (int i = 0; i < Config.Pop3.MetricsBindings.Count(); ++i) {
    const TcorvBinding& binding = Config.Pop3.MetricsBindings.Items(i);
    auto endpoint = std::make_unique<TcorvMetricsEndpoint>([] { return Metrics().Render(); });
    if (!endpoint->Open(binding.IP, binding.Port)) throw std::runtime_error("Cannot listen on " + endpoint->ErrorText());
    MetricsEndpoints.push_back(std::move(endpoint));
  }
  // The control socket, made here while the runtime folder may still be
  // root's; one that cannot be made costs the administrator's view only.
  {
    std::string error;
    Control = OpenControlServer(Server->Sessions(), FRunAs ? &*FRunAs : nullptr, error);
    if (!Control) LogMessage("No control socket: " + error, TEventType::Error);
  }
  // Delivery shares the process, the store and the event log; it runs only
  // where a listener for it is configured.
  if (Config.Lmtp.Bindings.Count() > 0 || !Config.Lmtp.Socket.empty()) {
    unsigned mode = 0;
    if (!ParseSocketMode(Config.Lmtp.SocketMode, mode)) {
      throw std::runtime_error("[LMTP] SOCKET MODE: \"" + Config.Lmtp.SocketMode +
                               "\" is not an octal mode from 0 to 0777");
    }
    // The socket is the service user's, so that the worker may remove it,
    // and open to the group of the mail transfer agent that delivers.
    uid_t owner = static_cast<uid_t>(-1);
    gid_t group = static_cast<gid_t>(-1);
    if (SeparatesPrivileges()) {
      owner = FRunAs->Uid;
      group = FRunAs->Gid;
    }
    if (!Config.Lmtp.SocketGroup.empty()) {
      std::string error;
      if (!LookUpSystemGroup(Config.Lmtp.SocketGroup, group, error)) {
        throw std::runtime_error("[LMTP] SOCKET GROUP: " + error);
      }
    }
    Lmtp = std::make_unique<TcorvLmtpServer>();
    Lmtp->SetMailroot(Server->Mailroot());
    Lmtp->LocalDomains().Assign(Config.Smtp.LocalDomains);
    Lmtp->Bindings().Assign(Config.Lmtp.Bindings);
    Lmtp->SetSocketPath(Config.Lmtp.Socket, mode);
    Lmtp->SetSocketOwner(owner, group);
    Lmtp->SetMaxMessageSize(Config.Lmtp.MaxMessageSize);
    Lmtp->SetMaxConnections(static_cast<std::size_t>(Config.Lmtp.MaxConnections));
    Lmtp->SetUserContainer(Container.get());
    Lmtp->SetQuotaDefaults(FQuotaDefaults);
    Lmtp->OnDeliveryError = [this](const std::string& Text) { LogMessage(Text, TEventType::Error); };
    Lmtp->OpenListeners();
  }
  Server->OpenListeners();
}

void TcorvaneMailPOP3Server::DropToServiceUser() {
  // Every listener is open and everything only root may read (this file,
  // the TLS pair, the user store's first load) has been read by now: what
  // else must be read as root goes into ReadAsRoot. The service then drops
  // to its user for good, before any thread answers anyone.
  if (!FRunAs) return;
  std::string error;
  FEventLog.HoldFile();
  // The user-database lock that the first load made is root's; the
  // service's user locks it from now on, through its group, and root's
  // programs (corvMailUsers) still take it as theirs.
  if (!ShareRootFileWithGroup(LockFolder() + kUsersDbLockName, *FRunAs, error) || !DropPrivileges(*FRunAs, error)) {
    throw std::runtime_error("Cannot run as the user of [GENERAL] RUN AS USER: " + error);
  }
}

void TcorvaneMailPOP3Server::StartThreads() {
  for (const auto& endpoint : MetricsEndpoints) endpoint->Start();
  if (Control) Control->Start();
  if (Lmtp) Lmtp->StartListeners();
  Server->StartListeners();
}

void TcorvaneMailPOP3Server::ServiceStop() {
  LogMessage(std::string(SStopping) + " " + QuotedName(), TEventType::Information);
  FMonitor.reset();
  Control.reset();
  if (Lmtp) Lmtp->SetActive(false);
  if (Server) Server->SetActive(false);
  if (Server && Server->Active()) {
    LogMessage(QuotedName() + " " + std::string(SCannotStop), TEventType::Error);
  } else {
    LogMessage(QuotedName() + " " + std::string(SStopped), TEventType::Information);
  }
  FreeServerAndContainer();
}

void TcorvaneMailPOP3Server::ServiceReload() {
  ReopenLogs();
  try {
    ReloadTlsCertificate();
  } catch (const std::exception& e) {
    LogMessage(std::string(SServiceError) + e.what(), TEventType::Error);
  }
}

void TcorvaneMailPOP3Server::ReopenLogs() {
  if (Server) Server->TrafficLog().Reopen();
  if (Server) Server->AuthLog().Reopen();
}

bool TcorvaneMailPOP3Server::ReadTlsFiles(std::string& Certificate, std::string& Key) {
  if (!Server || !Server->TlsContext()) return false;
  const std::string& keyFile = FTlsKey.empty() ? FTlsCertificate : FTlsKey;
  const struct {
    const std::string& File;
    std::string& Bytes;
    const char* What;
  } files[] = {{FTlsCertificate, Certificate, "certificate"}, {keyFile, Key, "key"}};
  for (const auto& f : files) {
    std::string error;
    // The files as the start read them: through symbolic links (certbot's
    // live/ names point into its archive/).
    const TcorvReadResult read = ReadWholeFile(f.File, f.Bytes, error);
    if (read == TcorvReadResult::Read || read == TcorvReadResult::Same) continue;
    const std::string reason = read == TcorvReadResult::Missing ? std::strerror(ENOENT) : std::strerror(errno);
    WipeSecret(Key);
    LogMessage("Cannot load the TLS " + std::string(f.What) + " " + f.File + ": " + reason +
                   "; the certificate loaded before stays in use",
               TEventType::Error);
    return false;
  }
  return true;
}

void TcorvaneMailPOP3Server::TakeTlsPair(std::string_view Certificate, std::string_view Key) {
  if (!Server || !Server->TlsContext()) return;
  std::string error;
  const std::string& keyFile = FTlsKey.empty() ? FTlsCertificate : FTlsKey;
  if (Server->TlsContext()->LoadPem(Certificate, Key, FTlsCertificate, keyFile, error)) {
    LogMessage("TLS certificate reloaded from " + FTlsCertificate, TEventType::Information);
  } else {
    LogMessage(error + "; the certificate loaded before stays in use", TEventType::Error);
  }
}

void TcorvaneMailPOP3Server::ReloadTlsCertificate() {
  if (!Server || !Server->TlsContext()) return;
  std::string error;
  if (Server->TlsContext()->Load(FTlsCertificate, FTlsKey, error)) {
    LogMessage("TLS certificate reloaded from " + FTlsCertificate, TEventType::Information);
  } else {
    LogMessage(error + "; the certificate loaded before stays in use", TEventType::Error);
  }
}

void TcorvaneMailPOP3Server::StartMonitor(std::chrono::milliseconds StatusInterval) {
  if (!Server || !Server->Active() || FMonitor) return;
  std::vector<TcorvTcpListener*> listeners;
  for (const auto& listener : Server->Listeners()) listeners.push_back(listener.get());
  if (Lmtp) {
    for (const auto& listener : Lmtp->Listeners()) listeners.push_back(listener.get());
  }
  TcorvServiceMonitor::TSettings settings;
  settings.StatusInterval = StatusInterval;
  settings.Watchdog = ServiceWatchdogInterval();
  FMonitor = std::make_unique<TcorvServiceMonitor>(
      std::move(listeners), settings,
      [] { return Metrics().Pop3Connections.Open.Value() + Metrics().LmtpConnections.Open.Value(); },
      [] {
        return Metrics().Pop3Logins.Value(llUserOk) + Metrics().Pop3Logins.Value(llPlainOk) +
               Metrics().Pop3Logins.Value(llLoginOk);
      });
  FMonitor->Start();
}

TServiceUnit TcorvaneMailPOP3Server::ServiceUnit(const std::vector<std::string>& ProgramArguments,
                                                 const std::vector<std::string>& ExtraWritableFolders) {
  (void)Config.Load();  // as at a start: a file that cannot be read throws

  std::vector<std::string> folders;
  const auto add = [&folders](const std::string& Path) {
    if (Path.empty()) return;
    // systemd starts the service in "/": a relative path is relative to it.
    const std::string Folder = IncludeTrailingChar(Path.front() == '/' ? Path : "/" + Path, '/');
    if (std::find(folders.begin(), folders.end(), Folder) == folders.end()) folders.push_back(Folder);
  };
  add(Config.General.Mailroot);
  add(FolderPart(Config.Pop3.Log.FileName));
  add(FolderPart(Config.Pop3.AuthLogFileName));
  add(FolderPart(Config.Lmtp.Socket));
  for (const std::string& folder : ExtraWritableFolders) add(folder);
  add(kLockFolder);

  TServiceUnit unit;
  unit.Name = kServiceName;
  unit.Description = FDisplayName;
  unit.ExecStart = ProgramArguments;
  unit.ReadWritePaths = folders;
  // With RUN AS USER the program starts as root, reads what only root may
  // read and serves clients as that user from a process of its own; without
  // it, systemd starts it as the default user.
  unit.User = Config.General.RunAsUser.empty() ? std::string(kDefaultServiceUser) : std::string();
  unit.RuntimeDirectory = kRuntimeDirectoryName;
  // The users-database lock, made at every boot before anything takes it:
  // root's file, open to the service's group, as the package makes it.
  TSystemUser user;
  std::string unknown;
  const std::string group = LookUpSystemUser(ServiceUserName(Config), user, unknown) && user.Gid != 0
                                ? GroupName(user.Gid)
                                : std::string();
  if (!group.empty()) {
    unit.Tmpfiles = {std::string("f ") + kLockFolder + kUsersDbLockName + " 0660 root " + group + " -"};
  }
  return unit;
}

namespace {

// Folders the system shares between programs: never given to the service's user.
bool IsSharedFolder(const std::string& Folder) {
  static const char* const kShared[] = {"/",          "/etc/",       "/home/",     "/opt/",      "/root/",
                                        "/run/",      "/run/lock/",  "/srv/",      "/tmp/",      "/usr/",
                                        "/var/",      "/var/lib/",   "/var/log/",  "/var/mail/", "/var/spool/",
                                        "/var/tmp/",  "/usr/local/", "/var/local/"};
  for (const char* shared : kShared) {
    if (Folder == shared) return true;
  }
  return false;
}

}  // namespace

bool TcorvaneMailPOP3Server::PrepareServiceUser(bool CreateUser, std::vector<std::string>& Outcome,
                                                std::string& Error) {
  const std::string name = ServiceUserName(Config);
  TSystemUser user;
  std::string lookUpError;
  if (!LookUpSystemUser(name, user, lookUpError)) {
    if (!CreateUser) {
      Outcome.push_back("The user \"" + name + "\" does not exist: create it (adduser --system --group " + name +
                        ") and run -install again before the service starts.");
      return true;
    }
    if (!CreateSystemUser(name, Error) || !LookUpSystemUser(name, user, Error)) return false;
    Outcome.push_back("Created the system user \"" + name + "\".");
  }

  const auto absolute = [](const std::string& Path) { return !Path.empty() && Path.front() == '/' ? Path : "/" + Path; };
  const std::string mailroot = IncludeTrailingChar(absolute(Config.General.Mailroot), '/');
  if (IsSharedFolder(mailroot)) {
    Error = "the mail root " + mailroot + " is a folder the system shares: give the service a folder of its own";
    return false;
  }
  std::error_code code;
  std::filesystem::create_directories(mailroot, code);
  if (code) {
    Error = "cannot create the mail root " + mailroot + ": " + code.message();
    return false;
  }
  if (!GiveToUser(mailroot, user, 0750, true, Error) ||
      !GiveToUser(mailroot + "corvaneMail.db", user, 0600, false, Error)) {
    return false;
  }
  std::string given = "the mail root " + mailroot;
  // The traffic log is written only with FORCE LOG; its folder is given
  // alone (its other files stay as they are), and never a folder the system
  // shares or the program's own, where the log lies by default.
  if (Config.Pop3.Log.Active && !Config.Pop3.Log.FileName.empty()) {
    const std::string log = absolute(Config.Pop3.Log.FileName);
    const std::string folder = FolderPart(log);
    if (!IsSharedFolder(folder) && folder != ProgramFolder()) {
      std::filesystem::create_directories(folder, code);
      if (!GiveToUser(folder, user, 0750, false, Error)) return false;
      given += ", the log folder " + folder;
    }
    if (!GiveToUser(log, user, 0640, false, Error)) return false;
  }
  if (!ShareRootFileWithGroup(LockFolder() + kUsersDbLockName, user, Error)) return false;
  Outcome.push_back("Gave " + given + " to the user \"" + name + "\".");
  return true;
}

}  // namespace corv
