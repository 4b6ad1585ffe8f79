#include "server/crvmTcpServer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <system_error>

#include "metrics/crvmMetrics.h"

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
  const int on = 1;
  (void)::setsockopt(Handle, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

TcorvTcpThread::~TcorvTcpThread() = default;

bool TcorvTcpThread::Start(std::size_t StackSize) {
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return false;
  bool ok = ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0 &&
            ::pthread_attr_setstacksize(&attr, std::max<std::size_t>(StackSize, PTHREAD_STACK_MIN)) == 0;
  if (ok) {
    pthread_t id;
    ok = ::pthread_create(&id, &attr, &TcorvTcpThread::ThreadMain, this) == 0;
  }
  ::pthread_attr_destroy(&attr);
  return ok;
}

void* TcorvTcpThread::ThreadMain(void* Self) {
  std::unique_ptr<TcorvTcpThread> self(static_cast<TcorvTcpThread*>(Self));
  tCurrentThread = self.get();
  TcorvConnectionMetrics* const metrics = self->FListener.FServer.ConnectionMetrics();
  if (metrics != nullptr) metrics->Open.Increment();
  try {
    self->Execute();
  } catch (...) {
    // An error escaping the handler ends this connection only.
  }
  try {
    if (self->FSocket.HasHandle()) {
      self->Flush();
      self->FStream->Shutdown();
    }
  } catch (...) {
  }
  self->FSocket.CloseSocket();
  self->FStream.reset();
  if (metrics != nullptr) metrics->Open.Decrement();
  tCurrentThread = nullptr;
  TlsThreadEnd();
  // The listener frees this object under its lock; after this call neither
  // the object nor the listener may be touched.
  TcorvTcpListener& listener = self->FListener;
  listener.RemoveThread(std::move(self));
  return nullptr;
}

void TcorvTcpThread::Execute() {
  // A TLS listener's client gets nothing before its handshake is done.
  if (ImplicitTls() && !StartTls()) return;
  if (FHandler) FHandler(*this);
}

bool TcorvTcpThread::Pause(int Milliseconds) { return FListener.Pause(Milliseconds); }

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
  const bool shaken = tls && tls->Handshake(FListener.FServer.Timeout());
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

std::string TcorvTcpThread::ReadLine(int Timeout) {
  Flush();
  if (!FSocket.HasHandle()) {
    FConnected.store(false);
    FTimedOut.store(false);
    return std::string();
  }
  FConnected.store(true);
  FTimedOut.store(false);
  std::string line = FReader.RecvLine(*FStream, Timeout, FReadDeadline);
  if (!FSocket.HasHandle()) {
    // Disconnected by another thread while we waited.
    FConnected.store(false);
    FTimedOut.store(false);
    return std::string();
  }
  const int code = FReader.LastError();
  if (code == 0) return line;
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
  FOutput.append(Text);
  FOutput.append("\r\n", 2);
  FBytesWritten += Text.size() + 2;
  if (FOutput.size() >= kOutputBufferSize) Flush();
}

void TcorvTcpThread::Write(std::string_view Bytes) {
  if (!FSocket.HasHandle()) {
    FConnected.store(false);
    return;
  }
  FBytesWritten += Bytes.size();
  if (Bytes.size() >= kOutputBufferSize) {
    // A large block goes out as it is, after what is buffered: no copy.
    Flush();
    Send(Bytes);
    return;
  }
  FOutput.append(Bytes);
  if (FOutput.size() >= kOutputBufferSize) Flush();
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
    : FServer(Server), FIP(std::move(IP)), FPort(Port), FImplicitTls(Implicit) {
  FWakeHandle = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  FProbeHandle = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

TcorvTcpListener::TcorvTcpListener(TcorvTcpServer& Server, std::string SocketPath, unsigned Mode)
    : FServer(Server), FPort(0), FSocketPath(std::move(SocketPath)), FSocketMode(Mode) {
  FWakeHandle = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  FProbeHandle = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

TcorvTcpListener::~TcorvTcpListener() {
  Stop();
  if (FWakeHandle >= 0) ::close(FWakeHandle);
  if (FProbeHandle >= 0) ::close(FProbeHandle);
}

bool TcorvTcpListener::Open() {
  if (FWakeHandle < 0 || FProbeHandle < 0) {
    FErrorText = (FSocketPath.empty() ? FIP + ":" + std::to_string(FPort) : "unix:" + FSocketPath) +
                 ": eventfd: " + std::strerror(errno);
    return false;
  }
  if (!FSocketPath.empty()) {
    FSocketBound = FSocket.BindUnix(FSocketPath, FSocketMode);
    if (!FSocketBound || !FSocket.Listen()) {
      FErrorText = FSocket.LastErrorDesc();
      FSocket.CloseSocket();
      if (FSocketBound) (void)::unlink(FSocketPath.c_str());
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

void TcorvTcpListener::Start() { FThread = std::thread(&TcorvTcpListener::Execute, this); }

void TcorvTcpListener::Terminate() {
  FTerminated.store(true);
  if (FWakeHandle >= 0) {
    const std::uint64_t one = 1;
    (void)!::write(FWakeHandle, &one, sizeof one);  // cannot fail short of overflow
  }
}

void TcorvTcpListener::Stop() {
  Terminate();
  if (FThread.joinable()) FThread.join();
  if (FSocketBound) {
    // Peers find no stale socket that nobody answers.
    FSocket.CloseSocket();
    (void)::unlink(FSocketPath.c_str());
    FSocketBound = false;
  }
}

void TcorvTcpListener::Probe() {
  FProbesAsked.fetch_add(1);
  const std::uint64_t one = 1;
  (void)!::write(FProbeHandle, &one, sizeof one);  // cannot fail short of overflow
}

std::size_t TcorvTcpListener::ThreadCount() const {
  TLockGuard guard(FLock);
  return FThreads.size();
}

bool TcorvTcpListener::Pause(int Milliseconds) const {
  // The wake handle stays signalled once Terminate has written it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(Milliseconds);
  for (;;) {
    if (FTerminated.load()) return false;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    pollfd wake{FWakeHandle, POLLIN, 0};
    if (::poll(&wake, 1, static_cast<int>(left.count())) > 0) return false;
  }
}

void TcorvTcpListener::Execute() {
  try {
    pollfd fds[3] = {{FSocket.Handle(), POLLIN, 0}, {FWakeHandle, POLLIN, 0}, {FProbeHandle, POLLIN, 0}};
    while (!FTerminated.load()) {
      const int rc = ::poll(fds, 3, -1);
      if (rc < 0) {
        if (errno != EINTR) Pause(100);
        continue;
      }
      if (FTerminated.load()) break;
      if (fds[2].revents != 0) {
        // Every probe asked before the read is answered; a later one signals again.
        std::uint64_t count = 0;
        (void)!::read(FProbeHandle, &count, sizeof count);
        FProbesAnswered.store(FProbesAsked.load());
      }
      if (fds[0].revents != 0) AcceptPending();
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
    ::close(Handle);
    return;
  }
  TcorvTcpThread* const raw = thread.get();
  TcorvConnection& peer = raw->FConnection;
  peer.RemoteIP = raw->FSocket.PeerIP();
  peer.RemotePort = raw->FSocket.PeerPort();
  // No reverse look-up: nothing uses a name, and a slow resolver would delay
  // every greeting and pile up threads.
  peer.RemoteHost = peer.RemoteIP;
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
  if (Value == GetActive()) return;
  if (!Value) {
    Stop();
    return;
  }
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
  if (!FSocketPath.empty()) listeners.push_back(std::make_unique<TcorvTcpListener>(*this, FSocketPath, FSocketMode));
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

bool TcorvTcpServer::TrustedPeer(const TcorvTcpThread& AThread) const {
  const std::string& address = AThread.Connection().RemoteIP;
  return address.empty() || FTrustedNetworks.Contains(address);
}

std::string TcorvTcpServer::ClientKey(const TcorvTcpThread& AThread) { return PeerKey(AThread.Connection().RemoteIP); }

TcorvAdmission TcorvTcpServer::Admit(TcorvTcpThread& AThread) {
  if (FCaps.MaxTotal() == 0 && FCaps.MaxPerAddress() == 0) return TcorvAdmission::Admitted;
  const std::string key = TrustedPeer(AThread) ? std::string() : ClientKey(AThread);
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
