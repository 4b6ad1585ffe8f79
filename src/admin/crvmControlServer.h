// The service's control socket: a Unix socket that root and the service's
// own user may talk the control protocol on (see crvmControlProtocol.h).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/crvmPrivileges.h"
#include "platform/crvmThread.h"
#include "sessions/crvmSessionRegistry.h"

namespace corv {

// The file name of the control socket in the runtime folder.
inline constexpr const char* kControlSocketName = "control.sock";
// The unit's RuntimeDirectory= (under /run), and where the service puts the
// socket without a RUNTIME_DIRECTORY.
inline constexpr const char* kRuntimeDirectoryName = "corvmail";
inline constexpr const char* kDefaultRuntimeFolder = "/run/corvmail/";

// The path the service listens on and corvMailAdmin connects to.
std::string ControlSocketPath();

// One thread runs a poll loop over the listening socket and at most
// kMaxClients connections, so a slow or hostile local client holds a
// place for kClientTimeoutMs at most and never anything of the servers.
// A peer that is neither root nor Owner nor the process's own user is told
// so and closed. The sessions and the counters are only read, and kicked.
//
// Threads: Open, Start, Stop and the destructor on one thread.
class TcorvControlServer {
 public:
  static constexpr std::size_t kMaxClients = 8;
  static constexpr int kClientTimeoutMs = 10000;

  // Sessions outlives the object; Stats renders the counters.
  TcorvControlServer(TcorvSessionRegistry& Sessions, std::function<std::string()> Stats);
  ~TcorvControlServer();  // stops, removes the socket file
  TcorvControlServer(const TcorvControlServer&) = delete;
  TcorvControlServer& operator=(const TcorvControlServer&) = delete;

  // Listens at Path with mode 0600, the file given to Owner and Group
  // (-1: the process's). False with Error set.
  bool Open(const std::string& Path, uid_t Owner, gid_t Group, std::string& Error);
  void Start();
  // Ends the loop and closes every connection; idempotent.
  void Stop();
  const std::string& Path() const { return FPath; }

 private:
  struct TClient;
  void Execute();

  TcorvSessionRegistry& FSessions;
  std::function<std::string()> FStats;
  std::string FPath;
  int FHandle = -1;
  uid_t FOwner = 0;
  TcorvWakeup FWake;
  std::atomic<bool> FStopping{false};
  std::thread FThread;
};

// The service's control socket at ControlSocketPath(), listening but not
// yet started (a process that drops its privileges opens it first): the
// runtime folder is made when missing (mode 0750, given to Owner), the
// socket file is given to Owner (nullptr: the process's user). Nothing,
// with Error set, when it cannot listen.
std::unique_ptr<TcorvControlServer> OpenControlServer(TcorvSessionRegistry& Sessions, const TSystemUser* Owner,
                                                       std::string& Error);

}  // namespace corv
