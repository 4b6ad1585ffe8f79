#include "server/crvmTcpServer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <system_error>

#include "metrics/crvmMetrics.h"
#include "server/crvmProxyHeader.h"
#include "platform/crvmFileIO.h"
#include "platform/crvmThread.h"

namespace corv {

namespace {
// The connection thread running on the calling thread, if any.
thread_local TcorvTcpThread* tCurrentThread = nullptr;
}  // namespace

// ---------------------------------------------------------------------------
// TcorvTcpThread

TcorvTcpThread::TcorvTcpThread(int Handle, TcorvTcpListener& Listener)
    : FSocket(Handle), FStream(std::make_unique<TcorvPlainStream>(FSocket)), FListener(Listener) {
  // Output is gathered and sent in whole replies: holding back a short last
  // segment until the previous one is acknowledged would only add delay.
  FSocket.SetNoDelay();
}

TcorvTcpThread::~TcorvTcpThread() = default;

bool TcorvTcpThread::Start(std::size_t StackSize) {
  return FListener.FServer.ThreadPool().Run(&TcorvTcpThread::Serve, this, StackSize);
}

void TcorvTcpThread::Serve(void* Self) {
  std::unique_ptr<TcorvTcpThread> self(static_cast<TcorvTcpThread*>(Self));
  tCurrentThread = self.get();
  TcorvConnectionMetrics* const metrics = self->FListener.FServer.ConnectionMetrics();
  if (metrics != nullptr) metrics->Open.Increment();
  try {
    self->Execute();
  } catch (...) {
    // An error escaping the handler ends this connection only.
  }
  self->Finish();
  self->FStream.reset();
  if (metrics != nullptr) metrics->Open.Decrement();
  // Nothing of this connection stays on the thread for the next one (the
  // pool puts back errno and the locale).
  tCurrentThread = nullptr;
  TlsClearThreadErrors();
  // The listener frees this object under its lock; after this call neither
  // the object nor the listener may be touched.
  TcorvTcpListener& listener = self->FListener;
  listener.RemoveThread(std::move(self));
}

void TcorvTcpThread::SetSetupDeadline() {
  const TcorvTcpServer& server = FListener.FServer;
  FReadDeadline = server.SetupTimeout().count() > 0 && !server.TrustedPeer(*this)
                      ? FAcceptedAt + server.SetupTimeout()
                      : std::chrono::steady_clock::time_point::max();
}

int TcorvTcpThread::TimeoutWithinDeadline(int Timeout) const {
  if (FReadDeadline == std::chrono::steady_clock::time_point::max()) return Timeout;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(FReadDeadline - std::chrono::steady_clock::now());
  const long long bounded = std::max<long long>(0, left.count());
  // Timeout 0 or less sets no limit of its own.
  return Timeout <= 0 || bounded < Timeout ? static_cast<int>(std::min<long long>(bounded, INT_MAX)) : Timeout;
}

void TcorvTcpThread::Execute() {
  // A peer outside the trusted networks gets the setup's time and no more
  // for its PROXY header and handshake.
  SetSetupDeadline();
  // A load balancer's connection names its client first, ahead of the TLS
  // handshake and the greeting; the client then takes the connection's place
  // under the caps.
  if (FProxyPending) {
    TcorvTcpServer& server = FListener.FServer;
    const std::string peer = FConnection.RemoteIP + ":" + std::to_string(FConnection.RemotePort);
    std::string why;
    if (!ReadProxyHeader(why)) {
      const std::string text = "Connection from " + peer + " closed: " + why;
      if (server.Log().Active) server.TrafficLog().WriteLine(text);
      if (server.OnProxyError) server.OnProxyError(text);
      Disconnect();
      return;
    }
    FProxyPending = false;
    SetSetupDeadline();  // now by the client the header named
    if (FConnection.RemoteIP + ":" + std::to_string(FConnection.RemotePort) != peer) {
      if (server.Log().Active) {
        server.TrafficLog().WriteLine("Connection from " + FConnection.RemoteIP + ":" +
                                      std::to_string(FConnection.RemotePort) + " via " + peer);
      }
      const TcorvAdmission admission = server.Admit(*this);
      if (admission != TcorvAdmission::Admitted) {
        const std::string& text = server.CapText(admission);
        if (!text.empty()) WriteLine(text);
        Disconnect();
        return;
      }
    }
  }
  // A TLS listener's client gets nothing before its handshake is done.
  if (ImplicitTls() && !StartTls()) return;
  if (FHandler) FHandler(*this);
}

void TcorvTcpThread::Finish() {
  try {
    FListener.FServer.TrafficLog().Release();
    if (FSocket.HasHandle()) {
      Flush();
      FStream->Shutdown();
    }
  } catch (...) {
  }
  FSocket.CloseSocket();
}

bool TcorvTcpThread::ReadProxyHeader(std::string& Why) {
  const int timeout = TimeoutWithinDeadline(FListener.FServer.Timeout());
  if (timeout == 0 && FReadDeadline != std::chrono::steady_clock::time_point::max()) {
    Why = "no whole PROXY header within the time-out";
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
  std::string header;  // taken off the socket: every byte belongs to the header
  // Scratch for one round: a v1 line (107 bytes at most) or a v2 header with
  // the usual TLVs fits at once; a longer v2 header takes several rounds.
  char peeked[512];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (timeout > 0 && left.count() <= 0) {
      Why = "no whole PROXY header within the time-out";
      return false;
    }
    const std::size_t got = FSocket.Peek(peeked, sizeof peeked, timeout > 0 ? static_cast<int>(left.count()) : -1);
    if (got == 0) {
      Why = FSocket.LastError() == kSocketTimedOut ? "no whole PROXY header within the time-out"
                                                   : "connection ended before a whole PROXY header";
      return false;
    }
    std::string seen = header;
    seen.append(peeked, got);
    const TcorvProxyHeader h = ParseProxyHeader(seen);
    if (h.Status == TcorvProxyStatus::Invalid) {
      Why = h.Error;
      return false;
    }
    // Whole: only the header's own bytes are taken; the rest is the dialogue's
    // (or the TLS handshake's). Incomplete: every byte peeked is header.
    const std::size_t take = h.Status == TcorvProxyStatus::Done ? h.Consumed - header.size() : got;
    std::size_t taken = 0;
    while (taken < take) {
      const std::size_t n = FSocket.Receive(peeked + taken, take - taken, 0);
      if (n == 0) {
        Why = "connection ended before a whole PROXY header";
        return false;
      }
      taken += n;
    }
    header.append(peeked, take);
    if (h.Status == TcorvProxyStatus::Done) {
      if (h.Relayed) {
        FConnection.RemoteIP = h.SourceIP;
        FConnection.RemotePort = h.SourcePort;
        FConnection.RemoteHost = h.SourceIP;
      }
      return true;
    }
  }
}

bool TcorvTcpThread::Pause(int Milliseconds) {
  // A client that goes away ends the wait as a stop does: it holds no
  // thread and no place under the caps. The connection is then dropped
  // without a word: a guesser that shuts its sending side to cut the wait
  // short never hears what it waited for. Data does not end the wait.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(Milliseconds);
  for (;;) {
    if (FListener.FTerminated.load() || !FSocket.HasHandle()) return false;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    TcorvWaitItem items[2] = {{FListener.FWake.Handle()}, {FSocket.Handle(), false, true}};
    const int rc = WaitForReadable(items, 2, static_cast<int>(left.count()));
    if (rc > 0 && items[1].Ready) {
      FSocket.Abort();
      FConnected.store(false);
      return false;
    }
  }
}

bool TcorvTcpThread::ImplicitTls() const { return FListener.ImplicitTls(); }

bool TcorvTcpThread::TlsAvailable() const {
  const std::shared_ptr<TcorvTlsContext>& context = FListener.FServer.TlsContext();
  return !TlsActive() && context && context->Loaded();
}

bool TcorvTcpThread::StartTls() {
  Flush();
  FReader.Clear();
  std::unique_ptr<TcorvTlsStream> tls;
  if (FSocket.HasHandle() && TlsAvailable()) tls = FListener.FServer.TlsContext()->NewServerStream(FSocket);
  const bool shaken = tls && tls->Handshake(TimeoutWithinDeadline(FListener.FServer.Timeout()));
  if (tls) Metrics().TlsHandshakes.Add(shaken ? tlOk : tlFailed);
  if (!shaken) {
    // Whatever the client sent instead of a handshake is not read as a command.
    FConnected.store(false);
    FTimedOut.store(false);
    FSocket.CloseSocket();
    return false;
  }
  FStream = std::move(tls);
  return true;
}

std::string TcorvTcpThread::ReadLine(int Timeout) { return Read(Timeout, false); }

std::string TcorvTcpThread::ReadMessageLine(int Timeout) { return Read(Timeout, true); }

std::string TcorvTcpThread::Read(int Timeout, bool MessageLine) {
  FLineTooLong = false;
  // Replies to commands that came in one piece leave in one piece; once no
  // whole line is left, the client waits for them, so they go now.
  if (!FReader.HasLine()) Flush();
  if (!FSocket.HasHandle()) {
    FConnected.store(false);
    FTimedOut.store(false);
    return std::string();
  }
  FConnected.store(true);
  FTimedOut.store(false);
  std::string line = MessageLine ? FReader.RecvMessageLine(*FStream, Timeout, FReadDeadline)
                                 : FReader.RecvLine(*FStream, Timeout, FReadDeadline);
  if (!FSocket.HasHandle()) {
    // Disconnected by another thread while we waited.
    FConnected.store(false);
    FTimedOut.store(false);
    return std::string();
  }
  const int code = FReader.LastError();
  if (code == 0) return line;
  if (MessageLine && code == EMSGSIZE) {
    FLineTooLong = true;
    return line;
  }
  if (code == kSocketTimedOut) {
    FTimedOut.store(true);
  } else {
    FConnected.store(false);
  }
  return std::string();
}

void TcorvTcpThread::WriteLine(std::string_view Text) {
  if (!FSocket.HasHandle()) {
    FConnected.store(false);
    return;
  }
  // Room at once for a few replies instead of growing through every smaller
  // size; a small room, since an idle connection keeps it.
  if (FOutput.capacity() < kFirstOutputCapacity) FOutput.reserve(kFirstOutputCapacity);
  FOutput.append(Text);
  FOutput.append("\r\n", 2);
  CountWritten(Text.size() + 2);
  if (FOutput.size() >= kOutputBufferSize) Flush();
}

void TcorvTcpThread::Write(std::string_view Bytes) {
  if (!FSocket.HasHandle()) {
    FConnected.store(false);
    return;
  }
  CountWritten(Bytes.size());
  if (Bytes.size() >= kOutputBufferSize) {
    // A large block goes out as it is, after what is buffered: no copy.
    Flush();
    Send(Bytes);
    return;
  }
  FOutput.append(Bytes);
  if (FOutput.size() >= kOutputBufferSize) Flush();
}

void TcorvTcpThread::WriteFileBlock(int Fd, std::uint64_t Offset, std::string_view Bytes) {
  if (!FSocket.HasHandle()) {
    FConnected.store(false);
    return;
  }
  CountWritten(Bytes.size());
  Flush();
  if (!FSocket.HasHandle()) return;
  FListener.FServer.TrafficLog().Release();
  std::size_t sent = 0;
  if (!FStream->SendFile(Fd, Offset, Bytes.size(), sent)) {
    FSocket.Abort();
    FConnected.store(false);
    return;
  }
  if (sent < Bytes.size()) Send(Bytes.substr(sent));
}

void TcorvTcpThread::Flush() {
  if (FOutput.empty()) return;
  Send(FOutput);
  if (FOutput.capacity() > 2 * kOutputBufferSize) {
    std::string().swap(FOutput);  // an idle connection keeps no large buffer
  } else {
    FOutput.clear();
  }
}

void TcorvTcpThread::Send(std::string_view Bytes) {
  // What the log holds of these bytes is in the file before the client has them.
  FListener.FServer.TrafficLog().Release();
  // A peer that took nothing for a whole send time-out is gone, and after any
  // failed send part of a reply is missing: the dialogue cannot go on, so the
  // connection ends here rather than at the next read.
  if (FSocket.HasHandle() && !FStream->Send(Bytes)) FSocket.Abort();
  if (!FSocket.HasHandle()) FConnected.store(false);
}

void TcorvTcpThread::Disconnect() {
  FConnected.store(false);
  FTimedOut.store(false);
  if (tCurrentThread == this) {
    if (FSocket.HasHandle()) {
      Flush();
      FStream->Shutdown();
    }
    FOutput.clear();
    FReader.Clear();
    FSocket.CloseSocket();
  } else {
    // Last: once woken, the connection's thread may end and free this object.
    FSocket.Abort();
  }
}

// ---------------------------------------------------------------------------
// TcorvTcpListener

TcorvTcpListener::TcorvTcpListener(TcorvTcpServer& Server, std::string IP, int Port, bool Implicit)
    : FServer(Server), FIP(std::move(IP)), FPort(Port), FImplicitTls(Implicit) {}

TcorvTcpListener::TcorvTcpListener(TcorvTcpServer& Server, std::string SocketPath, unsigned Mode, uid_t Owner,
                                   gid_t Group)
    : FServer(Server),
      FPort(0),
      FSocketPath(std::move(SocketPath)),
      FSocketMode(Mode),
      FSocketOwner(Owner),
      FSocketGroup(Group) {}

TcorvTcpListener::~TcorvTcpListener() { Stop(); }

bool TcorvTcpListener::Open() {
  if (!FWake.Valid() || !FProbe.Valid()) {
    FErrorText = (FSocketPath.empty() ? FIP + ":" + std::to_string(FPort) : "unix:" + FSocketPath) +
                 ": eventfd: " + std::strerror(FWake.Valid() ? FProbe.Error() : FWake.Error());
    return false;
  }
  if (!FSocketPath.empty()) {
    FSocketBound = FSocket.BindUnix(FSocketPath, FSocketMode, FSocketOwner, FSocketGroup);
    if (!FSocketBound || !FSocket.Listen()) {
      FErrorText = FSocket.LastErrorDesc();
      FSocket.CloseSocket();
      if (FSocketBound) (void)RemoveFile(FSocketPath);
      FSocketBound = false;
      return false;
    }
    return true;
  }
  if (!FSocket.Bind(FIP, FPort) || !FSocket.Listen()) {
    FErrorCode = FSocket.LastError();
    FErrorText = FSocket.LastErrorDesc();
    FSocket.CloseSocket();
    return false;
  }
  FBoundPort = FSocket.LocalPort();
  return true;
}

void TcorvTcpListener::Start() {
  if (!FThread.joinable()) FThread = std::thread(&TcorvTcpListener::Execute, this);
}

void TcorvTcpListener::Terminate() {
  FTerminated.store(true);
  FWake.Signal();
}

void TcorvTcpListener::Stop() {
  Terminate();
  if (FThread.joinable()) FThread.join();
  if (FSocketBound) {
    // Peers find no stale socket that nobody answers.
    FSocket.CloseSocket();
    (void)RemoveFile(FSocketPath);
    FSocketBound = false;
  }
}

void TcorvTcpListener::Probe() {
  FProbesAsked.fetch_add(1);
  FProbe.Signal();
}

std::size_t TcorvTcpListener::ThreadCount() const {
  TLockGuard guard(FLock);
  return FThreads.size();
}

bool TcorvTcpListener::Pause(int Milliseconds) {
  // The wake-up stays signalled once Terminate has signalled it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(Milliseconds);
  for (;;) {
    if (FTerminated.load()) return false;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    FWake.Wait(static_cast<int>(left.count()));
  }
}

void TcorvTcpListener::Execute() {
  try {
    TcorvWaitItem items[3] = {{FSocket.Handle()}, {FWake.Handle()}, {FProbe.Handle()}};
    while (!FTerminated.load()) {
      const int rc = WaitForReadable(items, 3, -1);
      if (rc < 0) {
        if (errno != EINTR) Pause(100);
        continue;
      }
      if (FTerminated.load()) break;
      if (items[2].Ready) {
        // Every probe asked before the drain is answered; a later one signals again.
        FProbe.Drain();
        FProbesAnswered.store(FProbesAsked.load());
      }
      if (items[0].Ready) AcceptPending();
    }
  } catch (...) {
    // Nothing escapes the accept loop but a fault of the runtime; the
    // connections still get closed below.
  }
  DoTerminate();
}

void TcorvTcpListener::AcceptPending() {
  while (!FTerminated.load()) {
    const int fd = FSocket.Accept();
    if (fd >= 0) {
      if (FServer.FConnectionMetrics != nullptr) FServer.FConnectionMetrics->Accepted.Add();
      try {
        Serve(fd);
      } catch (...) {
        // Serve owns the descriptor from the start; only this client is lost.
      }
      continue;
    }
    switch (FSocket.LastError()) {
      case EAGAIN:
#if EWOULDBLOCK != EAGAIN
      case EWOULDBLOCK:
#endif
        return;
      case EINTR:
      case ECONNABORTED:
      case EPROTO:
      case EPERM:
        continue;  // that client is gone; the next one may be waiting
      default:
        // Out of descriptors or memory: the client stays queued, and polling
        // again at once would spin. Wait a little (or for a stop).
        Pause(100);
        return;
    }
  }
}

void TcorvTcpListener::Serve(int Handle) {
  std::unique_ptr<TcorvTcpThread> thread(new (std::nothrow) TcorvTcpThread(Handle, *this));
  if (!thread) {
    (void)TcorvFd(Handle).Close();
    return;
  }
  TcorvTcpThread* const raw = thread.get();
  TcorvConnection& peer = raw->FConnection;
  peer.RemoteIP = raw->FSocket.PeerIP();
  peer.RemotePort = raw->FSocket.PeerPort();
  // No reverse look-up: nothing uses a name, and a slow resolver would delay
  // every greeting and pile up threads.
  peer.RemoteHost = peer.RemoteIP;
  raw->FProxyPending = !FServer.ProxyFrom().Empty() && FServer.ProxyFrom().Contains(peer.RemoteIP);
  const TcorvAdmission admission = FServer.Admit(*raw);
  if (admission != TcorvAdmission::Admitted) {
    // One line at most, only as much as the socket takes now: the accept
    // thread never waits for a client it turns away.
    const std::string& text = FServer.CapText(admission);
    if (!text.empty()) (void)raw->FSocket.SendNow(text + "\r\n");
    return;  // closes the connection
  }
  try {
    TLockGuard guard(FLock);
    FThreads.push_back(raw);
  } catch (...) {
    return;  // out of memory: this connection is closed, the next may do
  }
  if (FServer.DoAccept(*raw)) {
    // The thread owns itself now and may already have ended.
    (void)thread.release();
    return;
  }
  // No thread for this client: only its connection is lost.
  TLockGuard guard(FLock);
  FThreads.erase(std::find(FThreads.begin(), FThreads.end(), raw));
  thread.reset();  // closes the connection
}

void TcorvTcpListener::RemoveThread(std::unique_ptr<TcorvTcpThread> AThread) {
  TLockGuard guard(FLock);
  const auto it = std::find(FThreads.begin(), FThreads.end(), AThread.get());
  if (it != FThreads.end()) FThreads.erase(it);
  AThread.reset();
  // Signalled under the lock: once it is released, the listener may be gone.
  FThreadEnded.notify_all();
}

void TcorvTcpListener::DoTerminate() {
  {
    TLockGuard guard(FLock);
    // Terminated first, so that a handler woken by the disconnect sees it.
    for (auto it = FThreads.rbegin(); it != FThreads.rend(); ++it) {
      (*it)->Terminate();
      (*it)->Disconnect();
    }
  }
  TLockGuard guard(FLock);
  while (!FThreads.empty()) FThreadEnded.wait(FLock);
}

// ---------------------------------------------------------------------------
// TcorvTcpServer

TcorvTcpServer::TcorvTcpServer() {
  std::string error;
  (void)FTrustedNetworks.Parse("127.0.0.0/8 ::1/128", error);
}

TcorvTcpServer::~TcorvTcpServer() { Stop(); }

bool TcorvTcpServer::GetActive() const { return !FListeners.empty(); }

void TcorvTcpServer::SetActive(bool Value) {
  if (!Value) {
    Stop();
    return;
  }
  OpenListeners();
  StartListeners();
}

void TcorvTcpServer::OpenListeners() {
  if (!FListeners.empty()) return;
  std::vector<std::unique_ptr<TcorvTcpListener>> listeners;
  const bool anyAddress = BindToAll() || (Bindings().Count() == 0 && FSocketPath.empty());
  if (anyAddress) {
    listeners.push_back(CreateListener("0.0.0.0", DefaultPort()));
  } else {
    for (int i = 0; i < Bindings().Count(); ++i) {
      listeners.push_back(CreateListener(Bindings().Items(i).IP, Bindings().Items(i).Port));
    }
  }
  if (FTlsBindings.Count() > 0 && !(FTlsContext && FTlsContext->Loaded())) {
    throw EServerError("Cannot listen with TLS: no TLS certificate and key loaded");
  }
  for (int i = 0; i < FTlsBindings.Count(); ++i) {
    listeners.push_back(CreateListener(FTlsBindings.Items(i).IP, FTlsBindings.Items(i).Port, true));
  }
  if (!FSocketPath.empty()) {
    listeners.push_back(std::make_unique<TcorvTcpListener>(*this, FSocketPath, FSocketMode, FSocketOwner, FSocketGroup));
  }
  // Every address is bound before any listener runs, so a failure leaves
  // nothing behind.
  for (auto& listener : listeners) {
    if (!listener->Open()) throw EServerError("Cannot listen on " + listener->ErrorText());
  }
  if (anyAddress) {
    // Every IPv6 address too, on a socket of its own (IPv6 only), on the
    // port the IPv4 one got; skipped where the machine has no IPv6.
    auto v6 = CreateListener("::", listeners.front()->BoundPort());
    if (v6->Open()) {
      listeners.push_back(std::move(v6));
    } else if (v6->ErrorCode() != EAFNOSUPPORT && v6->ErrorCode() != EADDRNOTAVAIL) {
      throw EServerError("Cannot listen on " + v6->ErrorText());
    }
  }
  FListeners = std::move(listeners);
}

void TcorvTcpServer::StartListeners() {
  try {
    for (auto& listener : FListeners) listener->Start();
  } catch (const std::system_error& e) {
    Stop();
    throw EServerError(std::string("Cannot start a listener thread: ") + e.what());
  }
}

void TcorvTcpServer::Stop() {
  // All listeners are told at once; each then closes and awaits its own
  // connections, and they are joined from the last to the first.
  for (auto& listener : FListeners) listener->Terminate();
  for (auto it = FListeners.rbegin(); it != FListeners.rend(); ++it) (*it)->Stop();
  FListeners.clear();
  // No connection is left: the threads kept warm end now.
  FPool.Stop();
}

std::vector<int> TcorvTcpServer::ListeningPorts() const {
  std::vector<int> ports;
  for (const auto& listener : FListeners) ports.push_back(listener->BoundPort());
  return ports;
}

std::size_t TcorvTcpServer::ConnectionCount() const {
  std::size_t count = 0;
  for (const auto& listener : FListeners) count += listener->ThreadCount();
  return count;
}

void TcorvTcpServer::ServeStream(std::unique_ptr<TcorvStream> Stream, int Handle, const TcorvConnection& Peer) {
  TcorvTcpThread thread(Handle, *FListeners.at(0));
  thread.FStream = std::move(Stream);
  thread.FConnection = Peer;
  TcorvTcpThread* const outer = tCurrentThread;
  tCurrentThread = &thread;
  try {
    DoExecute(thread);
  } catch (...) {
    // As on a connection thread: an error ends this connection only.
  }
  thread.Finish();
  tCurrentThread = outer;
}

bool TcorvTcpServer::TrustedPeer(const TcorvTcpThread& AThread) const {
  // A Unix socket's peer is a local process its file's mode let in. Any
  // other peer is trusted by its address alone: one that could not be read
  // (the peer was gone before it was asked) earns nothing.
  if (!AThread.FListener.SocketPath().empty()) return true;
  const std::string& address = AThread.Connection().RemoteIP;
  return !address.empty() && FTrustedNetworks.Contains(address);
}

std::string TcorvTcpServer::ClientKey(const TcorvTcpThread& AThread) { return PeerKey(AThread.Connection().RemoteIP); }

TcorvAdmission TcorvTcpServer::Admit(TcorvTcpThread& AThread) {
  if (FCaps.MaxTotal() == 0 && FCaps.MaxPerAddress() == 0) return TcorvAdmission::Admitted;
  // A load balancer's connection counts under its client once the PROXY
  // header has named it; until then only in the total.
  const std::string key = TrustedPeer(AThread) || AThread.FProxyPending ? std::string() : ClientKey(AThread);
  const TcorvAdmission result = FCaps.Readmit(key, AThread.FAdmission);
  if (result != TcorvAdmission::Admitted && FConnectionMetrics != nullptr) FConnectionMetrics->RefusedByCaps.Add();
  return result;
}

std::unique_ptr<TcorvTcpListener> TcorvTcpServer::CreateListener(const std::string& IP, int Port, bool Implicit) {
  return std::make_unique<TcorvTcpListener>(*this, IP, Port, Implicit);
}

bool TcorvTcpServer::DoAccept(TcorvTcpThread& AThread) {
  AThread.FSocket.SetSendTimeout(Timeout());
  AThread.FHandler = [this](TcorvTcpThread& Thread) { DoExecute(Thread); };
  return AThread.Start(ThreadStackSize());
}

void TcorvTcpServer::DoExecute(TcorvTcpThread& AThread) {
  while (!AThread.Terminated()) {
    const std::string line = AThread.ReadLine(Timeout());
    if (!AThread.Connected() || AThread.TimedOut()) break;
    if (OnExecute) OnExecute(AThread, line);
  }
}

}  // namespace corv
