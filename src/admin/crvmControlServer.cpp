/*
 * Runs the control socket on its own thread. Open creates the listening local socket owned by the
 * given user, Start launches Execute, and Stop sets the stop flag and signals the wake-up
 * descriptor so the poll returns and the thread can be joined. Each round, Execute polls the wake
 * descriptor, the listener and every client, feeds received bytes to each client's dialogue, and
 * sends queued replies without blocking. It then removes clients that are finished or past their
 * deadline and accepts new connections only from root, the owner or the process's own user.
 */
#include "admin/crvmControlServer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <utility>
#include <vector>

#include "admin/crvmControlProtocol.h"
#include "metrics/crvmMetrics.h"
#include "platform/crvmLocalSocket.h"
#include "platform/crvmPrivileges.h"

namespace corv {

namespace {

using TClock = std::chrono::steady_clock;

constexpr const char kRefused[] = "-ERR not allowed: only root and the service's user may use this socket\n.\n";
constexpr const char kBusy[] = "-ERR too many control connections, try again\n.\n";

}  // namespace

// TClient closes its handle on destruction, so copying is deleted and clients are held by
// unique_ptr. The deadline is set once at connect time: a connection lasts at most
// kClientTimeoutMs in all, and traffic does not extend it.
struct TcorvControlServer::TClient {
  TClient(int AHandle, TcorvSessionRegistry& Sessions, const std::function<std::string()>& Stats)
      : Handle(AHandle), Dialogue(Sessions, Stats), Deadline(TClock::now() + std::chrono::milliseconds(kClientTimeoutMs)) {}
  ~TClient() { CloseHandle(Handle); }
  TClient(const TClient&) = delete;
  TClient& operator=(const TClient&) = delete;

  int Handle;
  TcorvControlDialogue Dialogue;
  TClock::time_point Deadline;
  std::string Output;
  std::size_t Sent = 0;
  bool Closing = false;  // close once Output is out
};

std::string ControlSocketPath() { return RuntimeFolder(kDefaultRuntimeFolder) + kControlSocketName; }

TcorvControlServer::TcorvControlServer(TcorvSessionRegistry& Sessions, std::function<std::string()> Stats)
    : FSessions(Sessions), FStats(std::move(Stats)) {}

// Stop runs first so the thread no longer polls FHandle when it is closed. The socket file is
// removed only if Open succeeded.
TcorvControlServer::~TcorvControlServer() {
  Stop();
  if (FHandle >= 0) {
    CloseHandle(FHandle);
    std::error_code code;
    (void)std::filesystem::remove(FPath, code);  // gone already: nothing to do
  }
}

bool TcorvControlServer::Open(const std::string& Path, uid_t Owner, gid_t Group, std::string& Error) {
  // Without a wake descriptor, Stop could not interrupt a poll that has no timeout.
  if (!FWake.Valid()) {
    Error = "unix:" + Path + ": no wake-up descriptor";
    return false;
  }
  FHandle = ListenLocal(Path, 0600, Owner, Group, Error);
  if (FHandle < 0) return false;
  FPath = Path;
  // A uid of -1 leaves the socket's owner unset, so the effective user counts as the owner for the
  // peer check.
  FOwner = Owner == static_cast<uid_t>(-1) ? EffectiveUser() : Owner;
  return true;
}

void TcorvControlServer::Start() {
  // Does nothing before a successful Open or while the thread already runs.
  if (FHandle < 0 || FThread.joinable()) return;
  FThread = std::thread([this] { Execute(); });
}

void TcorvControlServer::Stop() {
  FStopping.store(true);
  FWake.Signal();
  if (FThread.joinable()) FThread.join();
}

void TcorvControlServer::Execute() {
  std::vector<std::unique_ptr<TClient>> clients;
  std::vector<TcorvPollItem> items;
  char buffer[4096];
  while (!FStopping.load()) {
    // Slot 0 is the wake descriptor, slot 1 the listener, and client i sits in slot i + 2. Clients
    // are removed only after the loop that reads these slots, which keeps the mapping valid.
    items.assign(2, TcorvPollItem());
    items[0].Handle = FWake.Handle();
    items[1].Handle = FHandle;
    TClock::time_point next = TClock::time_point::max();
    for (const auto& client : clients) {
      TcorvPollItem item;
      item.Handle = client->Handle;
      item.WantRead = !client->Closing;
      item.WantWrite = client->Sent < client->Output.size();
      items.push_back(item);
      next = std::min(next, client->Deadline);
    }
    int wait = -1;
    if (next != TClock::time_point::max()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - TClock::now()).count();
      // One millisecond is added so the poll wakes after the nearest deadline, not just before it:
      // 250.4 ms left counts as 250 and waits 251. The wait is clamped to 0 through
      // kClientTimeoutMs. With no clients it stays -1 and waits for the wake descriptor or the
      // listener.
      wait = static_cast<int>(std::clamp<long long>(left + 1, 0, kClientTimeoutMs));
    }
    // An interrupted wait starts the round again, and any other error ends the thread.
    if (WaitForEvents(items, wait) < 0 && errno != EINTR) break;
    if (items[0].Readable) FWake.Drain();
    if (FStopping.load()) break;

    for (std::size_t i = 0; i < clients.size(); ++i) {
      TClient& client = *clients[i];
      const TcorvPollItem& item = items[i + 2];
      if (item.Readable && !client.Closing) {
        const long got = ReceiveNow(client.Handle, buffer, sizeof buffer);
        if (got > 0) {
          // After QUIT or a line that is too long, Feed returns false, but the final reply is
          // already in Output and is sent before the client is removed.
          client.Closing = !client.Dialogue.Feed(std::string_view(buffer, static_cast<std::size_t>(got)), client.Output);
        } else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
          client.Closing = true;  // the peer went: what it was owed goes nowhere
          client.Output.clear();
          client.Sent = 0;
        }
      }
      if (client.Sent < client.Output.size()) {
        const long sent = SendNow(client.Handle, client.Output.data() + client.Sent, client.Output.size() - client.Sent);
        if (sent > 0) {
          client.Sent += static_cast<std::size_t>(sent);
        } else if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
          client.Closing = true;
          client.Output.clear();
          client.Sent = 0;
        }
        // A fully sent buffer is emptied so Output does not keep growing over the connection's
        // life.
        if (client.Sent == client.Output.size()) {
          client.Output.clear();
          client.Sent = 0;
        }
      }
    }
    const TClock::time_point now = TClock::now();
    // A client goes when it is closing with nothing left to send, or when its deadline has passed
    // even with output pending. Destroying it closes its handle.
    std::erase_if(clients, [now](const std::unique_ptr<TClient>& Client) {
      return (Client->Closing && Client->Sent >= Client->Output.size()) || now >= Client->Deadline;
    });

    if (!items[1].Readable) continue;
    // At most 16 accepts per round, so a burst of connections cannot hold up the existing clients.
    for (int accepted = 0; accepted < 16; ++accepted) {
      const int handle = AcceptLocal(FHandle);
      if (handle < 0) break;
      uid_t peer = 0;
      // A peer whose credentials cannot be read is refused.
      const bool allowed =
          LocalPeerUser(handle, peer) && (peer == 0 || peer == FOwner || peer == EffectiveUser());
      if (!allowed || clients.size() >= kMaxClients) {
        const std::string_view text = allowed ? std::string_view(kBusy) : std::string_view(kRefused);
        (void)SendNow(handle, text.data(), text.size());  // a fresh socket takes this much at once
        CloseHandle(handle);
        continue;
      }
      clients.push_back(std::make_unique<TClient>(handle, FSessions, FStats));
    }
  }
}

std::unique_ptr<TcorvControlServer> OpenControlServer(TcorvSessionRegistry& Sessions, const TSystemUser* Owner,
                                                       std::string& Error) {
  const std::string path = ControlSocketPath();
  const std::string folder = path.substr(0, path.find_last_of('/') + 1);
  std::error_code code;
  if (!std::filesystem::exists(folder, code)) {
    std::filesystem::create_directories(folder, code);
    if (code) {
      Error = "cannot create " + folder + ": " + code.message();
      return nullptr;
    }
    // Ownership and mode are set only on a folder created here; an existing folder is left as it
    // is.
    if (Owner != nullptr && !GiveToUser(folder, *Owner, 0750, false, Error)) return nullptr;
  }
  // The callback renders the metrics again for every STATS request.
  auto server = std::make_unique<TcorvControlServer>(Sessions, [] { return Metrics().Render(); });
  const uid_t uid = Owner != nullptr ? Owner->Uid : static_cast<uid_t>(-1);
  const gid_t gid = Owner != nullptr ? Owner->Gid : static_cast<gid_t>(-1);
  if (!server->Open(path, uid, gid, Error)) return nullptr;
  return server;
}

}  // namespace corv
