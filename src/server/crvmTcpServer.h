// The TCP machinery under every server: the server that turns its bindings
// into listeners, one listener per address, one thread per connection at a
// time (threads kept warm from one connection to the next).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/crvmNetworks.h"
#include "common/crvmSync.h"
#include "metrics/crvmMetrics.h"
#include "platform/crvmSocket.h"
#include "platform/crvmStream.h"
#include "platform/crvmThread.h"
#include "server/crvmBaseServer.h"
#include "server/crvmClasses.h"
#include "server/crvmPeerGuard.h"
#include "server/crvmThreadPool.h"
#include "tls/crvmTls.h"

namespace corv {

class TcorvTcpListener;
class TcorvTcpServer;

// Output is gathered and sent when it passes this size, before a read that
// has to wait for the client, and at Disconnect.
constexpr std::size_t kOutputBufferSize = 64 * 1024;
// What a connection's output buffer takes at its first line: a few replies.
constexpr std::size_t kFirstOutputCapacity = 256;

// The stack of a connection thread. Sanitizers make frames much larger.
#if defined(CORV_SANITIZED)
constexpr std::size_t kConnectionStackSize = 1024 * 1024;
#else
constexpr std::size_t kConnectionStackSize = 256 * 1024;
#endif

// One accepted client, served by one thread of its server's pool for the
// life of the connection. The thread owns this object and frees it when the
// handler has returned (and then waits for the next connection); a handler
// must not keep a reference to it afterwards.
//
// Threads: everything but Disconnect, Terminate and the flags is called only
// on the connection's own thread. Disconnect and Terminate may also come from
// the listener's thread (at a stop); the flags are atomic.
class TcorvTcpThread {
 public:
  ~TcorvTcpThread();
  TcorvTcpThread(const TcorvTcpThread&) = delete;
  TcorvTcpThread& operator=(const TcorvTcpThread&) = delete;

  // Sends buffered output first unless a whole line is already buffered
  // (commands that arrived together are answered together: RFC 2449
  // PIPELINING), then reads one CR LF line and returns it without the CR LF.
  // So the replies wait only while more input waits to be answered. Afterwards: a line (possibly empty) was read when
  // Connected() and !TimedOut(); TimedOut() when Timeout milliseconds passed
  // without data (the connection stays open); !Connected() when the peer
  // closed, the connection broke, a line passed kMaxLineLength bytes or the
  // connection was disconnected. The result is empty unless a line was read.
  std::string ReadLine(int Timeout);
  // As ReadLine, for the lines of a message: a line longer than
  // kMaxLineLength is read to its CR LF and dropped instead of ending the
  // connection; the result is then empty with Connected() true and
  // LineTooLong() true. Any other read sets LineTooLong() false.
  std::string ReadMessageLine(int Timeout);
  bool LineTooLong() const { return FLineTooLong; }
  // Buffers Text + CR LF. Nothing is sent (and Connected() turns false) once
  // the connection is closed. A send that fails (the peer took nothing for
  // the send time-out, or the connection broke) closes the connection: a
  // reply with a piece missing must never be followed by more of it.
  void WriteLine(std::string_view Text);
  // Buffers raw bytes (for streamed message blocks); a block of
  // kOutputBufferSize bytes or more is sent at once, after the buffer.
  void Write(std::string_view Bytes);
  // As Write, for Bytes just read from the file open as Fd at Offset: they
  // go out after the buffer, straight from the file where the connection
  // can (sendfile on a plain connection), else (TLS, a file that ended or
  // cannot be sent that way) from Bytes. Bytes are what is sent either way
  // as long as the file is not rewritten in place meanwhile.
  void WriteFileBlock(int Fd, std::uint64_t Offset, std::string_view Bytes);
  // Sends what is buffered.
  void Flush();
  // On the connection's own thread: sends buffered output, then closes the
  // connection gracefully. From another thread: shuts the connection down
  // (buffered output is dropped), which wakes a blocked ReadLine at once.
  // Both flags turn false. Harmless when repeated.
  void Disconnect();

  bool Connected() const { return FConnected.load(); }
  bool TimedOut() const { return FTimedOut.load(); }
  // TLS. The connection reads and writes through one stream: the plain
  // socket until TLS starts, a TLS session over it afterwards.
  //
  // True when TLS could start now: the server has a certificate loaded and
  // no TLS runs on this connection yet.
  bool TlsAvailable() const;
  // Connection's own thread: sends what is buffered, drops every byte
  // received and not yet read as a line (a client must not slip commands in
  // ahead of the handshake), then makes the server's handshake within the
  // server's time-out. True when TLS is up; false when it was not available
  // or the handshake failed, and then the connection is closed.
  bool StartTls();
  // True once TLS runs; then TlsProtocol and TlsCipher name what was
  // negotiated ("TLSv1.3", "TLS_AES_128_GCM_SHA256"), else they are empty.
  bool TlsActive() const { return FStream->Secure(); }
  std::string TlsProtocol() const { return FStream->Protocol(); }
  std::string TlsCipher() const { return FStream->Cipher(); }
  // True when the connection came to a listener that speaks TLS from the
  // first byte (its handshake is done before the handler runs).
  bool ImplicitTls() const;

  // Set when the server stops; a handler loop ends when it sees it.
  bool Terminated() const { return FTerminated.load(); }
  void Terminate() { FTerminated.store(true); }
  // Ends every later ReadLine's waits at Deadline, however the client
  // trickles its bytes: past it ReadLine reports TimedOut(). time_point::max()
  // (the default) sets no deadline.
  void SetReadDeadline(std::chrono::steady_clock::time_point Deadline) { FReadDeadline = Deadline; }
  // When the connection was accepted.
  std::chrono::steady_clock::time_point AcceptedAt() const { return FAcceptedAt; }
  // Waits Milliseconds on the connection's own thread, or less: a stop of
  // the server ends the wait at once, and so does the connection breaking
  // (reset by the peer; it is then closed). True when the wait ran its full
  // time.
  bool Pause(int Milliseconds);
  // Bytes handed to WriteLine and Write so far (sent or buffered). Any
  // thread may read it while the connection lives; only its own writes it.
  std::uint64_t BytesWritten() const { return FBytesWritten.load(std::memory_order_relaxed); }
  // The peer: filled before the handler runs.
  const TcorvConnection& Connection() const { return FConnection; }

 private:
  friend class TcorvTcpListener;
  friend class TcorvTcpServer;

  TcorvTcpThread(int Handle, TcorvTcpListener& Listener);
  // Hands the connection to an idle thread of the server's pool, or to a new
  // one with the given stack size; on success the thread owns this object
  // (the caller must not touch it again). False when no thread was idle and
  // none could be created: the object stays the caller's.
  bool Start(std::size_t StackSize);
  // The pool task: serves the connection Self and frees it.
  static void Serve(void* Self);
  void Execute();
  // After the handler: sends what is buffered, ends the stream's framing and
  // closes the socket; nothing escapes.
  void Finish();
  // Reads the PROXY header a peer of the server's ProxyFrom must open with,
  // within the server's time-out for the whole header, taking no byte after
  // it; a relayed client's address and port replace the peer's in
  // FConnection. False with Why set when the header is missing, bad or late.
  bool ReadProxyHeader(std::string& Why);
  // Sends Bytes whole or closes the connection.
  void Send(std::string_view Bytes);
  void CountWritten(std::size_t Size) {
    FBytesWritten.store(FBytesWritten.load(std::memory_order_relaxed) + Size, std::memory_order_relaxed);
  }
  std::string Read(int Timeout, bool MessageLine);
  // The read deadline of a peer outside the trusted networks while its
  // setup runs (the server's SetupTimeout from the accept); none otherwise.
  void SetSetupDeadline();
  // Milliseconds from now to the read deadline (0 once it has passed), at
  // most Timeout when that is positive; Timeout as it is when no deadline is
  // set.
  int TimeoutWithinDeadline(int Timeout) const;

  TcorvBlockSocket FSocket;
  std::unique_ptr<TcorvStream> FStream;  // over FSocket: plain, or TLS after StartTls
  TcorvLineReader FReader;
  const std::chrono::steady_clock::time_point FAcceptedAt = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point FReadDeadline = std::chrono::steady_clock::time_point::max();
  TcorvAdmissionTicket FAdmission;  // the connection's place under the server's caps
  bool FProxyPending = false;       // from a ProxyFrom peer, its PROXY header not read yet
  std::atomic<bool> FConnected{true};
  std::atomic<bool> FTimedOut{false};
  std::atomic<bool> FTerminated{false};
  TcorvConnection FConnection;
  std::function<void(TcorvTcpThread&)> FHandler;  // set before the start
  std::string FOutput;                            // buffered output
  std::atomic<std::uint64_t> FBytesWritten{0};  // one writer: a plain load and store, no locked add
  bool FLineTooLong = false;  // the last ReadMessageLine dropped an over-long line
  TcorvTcpListener& FListener;                    // not owned; outlives the thread
};

// One listening address with its accept thread. Owned by its server; it owns
// its listening socket and keeps a registry of the connection threads it
// started (not owned: each frees itself).
//
// Threads: Open, Start and Stop are called by the thread that activates the
// server; the registry is shared with the connection threads under FLock.
class TcorvTcpListener {
 public:
  // Implicit: every connection starts with the TLS handshake.
  TcorvTcpListener(TcorvTcpServer& Server, std::string IP, int Port, bool Implicit = false);
  // A listener on the Unix stream socket SocketPath (created with Mode, and
  // given to Owner and Group unless they are -1, at Open; removed at Stop);
  // IP() is then empty and Port() 0.
  TcorvTcpListener(TcorvTcpServer& Server, std::string SocketPath, unsigned Mode,
                   uid_t Owner = static_cast<uid_t>(-1), gid_t Group = static_cast<gid_t>(-1));
  // Stops first when still running.
  ~TcorvTcpListener();
  TcorvTcpListener(const TcorvTcpListener&) = delete;
  TcorvTcpListener& operator=(const TcorvTcpListener&) = delete;

  // Binds and listens. False with ErrorText() set ("127.0.0.1:110: bind:
  // Address already in use", "unix:/run/x.sock: bind: ...") when either fails.
  bool Open();
  // Starts the accept thread (after a successful Open); harmless when it runs.
  void Start();
  // Asks the accept thread to end without waiting; it wakes at once.
  void Terminate();
  // Terminates, waits for the accept thread, which disconnects every
  // connection it started and waits until their threads have ended.
  void Stop();

  const std::string& IP() const { return FIP; }
  int Port() const { return FPort; }
  bool ImplicitTls() const { return FImplicitTls; }
  // The Unix socket path; empty for a TCP listener.
  const std::string& SocketPath() const { return FSocketPath; }
  // The port actually bound (differs from Port() when that was 0).
  int BoundPort() const { return FBoundPort; }
  const std::string& ErrorText() const { return FErrorText; }
  // The errno of the failed Open (0 when none failed).
  int ErrorCode() const { return FErrorCode; }
  // Connection threads that have not ended yet.
  std::size_t ThreadCount() const EXCLUDES(FLock);
  // The watchdog's check that the accept loop still turns: Probe wakes the
  // loop, which answers at once unless it is stuck (in a handler's start,
  // say); ProbeAnswered is true once every probe asked so far was answered.
  // Any thread, while the listener runs.
  void Probe();
  bool ProbeAnswered() const { return FProbesAnswered.load() == FProbesAsked.load(); }

 private:
  friend class TcorvTcpThread;

  void Execute();
  void AcceptPending();
  void Serve(int Handle);
  void DoTerminate() EXCLUDES(FLock);
  // Called by an ending connection thread: takes it out of the registry and
  // frees it under the lock, so the stop never sees a freed thread.
  void RemoveThread(std::unique_ptr<TcorvTcpThread> AThread) EXCLUDES(FLock);
  // Waits up to Milliseconds or until Terminate; true when it was not ended
  // by Terminate. Any thread.
  bool Pause(int Milliseconds);

  TcorvTcpServer& FServer;  // not owned; outlives the listener
  const std::string FIP;
  const int FPort;
  const bool FImplicitTls = false;
  const std::string FSocketPath;
  const unsigned FSocketMode = 0;
  const uid_t FSocketOwner = static_cast<uid_t>(-1);
  const gid_t FSocketGroup = static_cast<gid_t>(-1);
  bool FSocketBound = false;  // the socket file at FSocketPath is ours to remove
  int FBoundPort = 0;
  std::string FErrorText;
  int FErrorCode = 0;
  TcorvBlockSocket FSocket;  // used by the accept thread only, once started
  TcorvWakeup FWake;         // Terminate signals it
  TcorvWakeup FProbe;        // Probe signals it
  std::atomic<std::uint64_t> FProbesAsked{0};
  std::atomic<std::uint64_t> FProbesAnswered{0};
  std::atomic<bool> FTerminated{false};
  std::thread FThread;

  mutable TCriticalSection FLock;
  std::condition_variable_any FThreadEnded;  // signalled under FLock
  std::vector<TcorvTcpThread*> FThreads GUARDED_BY(FLock);
};

// A server that listens: one listener per binding (or, when BindToAll is set
// or there are no bindings, one on "0.0.0.0" and DefaultPort and, where the
// machine has IPv6, one on "::" (IPv6 only) and the same port), then one
// implicit TLS listener per TLS binding; each client served by one thread
// running DoExecute. The threads are the server's pool: a thread that has
// served a connection waits for the next one, and ends after a while without
// one beyond a small reserve; none outlives the server's stop.
//
// Settings (those of TcorvBaseServer, OnExecute, Version) are set before
// activation and only read afterwards. SetActive, GetActive and the
// destructor are called by one thread at a time.
//
// A derived server whose DoExecute uses members of its own must stop in its
// own destructor (call SetActive(false) there, or Stop()): by the time this
// class's destructor runs, the derived members are gone while connection
// threads could still be using them.
class TcorvTcpServer : public TcorvBaseServer {
 public:
  TcorvTcpServer();
  ~TcorvTcpServer() override;

  // True while listeners are open (bound, whether or not their accept
  // threads run yet).
  bool GetActive() const override;
  // True: OpenListeners unless they are open, then StartListeners. False:
  // stops every listener and returns once every connection thread has
  // ended. Setting the current state again does nothing.
  void SetActive(bool Value) override;
  // The first half of an activation: binds every listening address and
  // starts no thread, so that a process can open its ports first and give
  // up its privileges before anything serves. When a bind or listen fails,
  // throws EServerError naming the address, the port and the system's
  // reason; no listener is left and the server stays inactive. TLS bindings
  // without a loaded TLS context throw the same way. Does nothing while
  // listeners are open.
  virtual void OpenListeners();
  // The second half: starts the accept thread of every open listener that
  // has none yet. Throws EServerError (and leaves the server inactive) when
  // a thread cannot be started.
  void StartListeners();

  // The running listeners, in binding order; empty while inactive.
  const std::vector<std::unique_ptr<TcorvTcpListener>>& Listeners() const { return FListeners; }
  // The ports bound, in listener order (what port 0 turned into).
  std::vector<int> ListeningPorts() const;
  // Connections served now, over all listeners.
  std::size_t ConnectionCount() const;
  // The connection threads, idle or serving. Tests shorten its idle time.
  TcorvThreadPool& ThreadPool() { return FPool; }
  const TcorvThreadPool& ThreadPool() const { return FPool; }

  // A Unix stream socket to listen on besides the TCP bindings, with the
  // mode of its file; empty (the default) for none. With a socket path and
  // no bindings, the server listens on the socket alone (unless BindToAll).
  const std::string& SocketPath() const { return FSocketPath; }
  unsigned SocketMode() const { return FSocketMode; }
  void SetSocketPath(std::string Path, unsigned Mode) {
    FSocketPath = std::move(Path);
    FSocketMode = Mode;
  }
  // The owner and group the socket's file is given when it is made (-1:
  // left as the system makes it, the default). Set before activation.
  void SetSocketOwner(uid_t Owner, gid_t Group) {
    FSocketOwner = Owner;
    FSocketGroup = Group;
  }

  // The counters of accepted and open connections; none (the default) counts
  // nothing. Set before activation.
  TcorvConnectionMetrics* ConnectionMetrics() const { return FConnectionMetrics; }
  void SetConnectionMetrics(TcorvConnectionMetrics* Value) { FConnectionMetrics = Value; }

  // Stack size of connection threads started from now on; may be changed
  // while active (a thread kept warm keeps the stack it was made with).
  std::size_t ThreadStackSize() const { return FThreadStackSize.load(); }
  void SetThreadStackSize(std::size_t Value) { FThreadStackSize.store(Value); }

  // The server's TLS certificate and key, shared by its connections (STLS
  // and the TLS listeners); none by default. Set before activation; the
  // context itself may reload its pair at any time.
  const std::shared_ptr<TcorvTlsContext>& TlsContext() const { return FTlsContext; }
  void SetTlsContext(std::shared_ptr<TcorvTlsContext> Value) { FTlsContext = std::move(Value); }
  // Listeners that speak TLS from the first byte ("0.0.0.0=995"); none by default.
  TcorvBindings& TlsBindings() { return FTlsBindings; }
  const TcorvBindings& TlsBindings() const { return FTlsBindings; }

  // A seam for the in-process dialogue fuzzer; no production path calls it.
  // Runs one connection's handler (DoExecute) on the calling thread, reading
  // from and writing to Stream instead of an accepted socket, with Peer as
  // its peer, and returns when the dialogue has ended. Handle stands in for
  // the socket: the connection takes it over and closes it at its end, and it
  // is "connected" until then (any descriptor will do, such as one end of a
  // socketpair). Only while active; the connection joins no listener's
  // registry and counts in no metrics.
  void ServeStream(std::unique_ptr<TcorvStream> Stream, int Handle, const TcorvConnection& Peer);
  // Peers that must open every connection with a PROXY header (HAProxy's
  // send-proxy or send-proxy-v2); the client it names is the connection's
  // peer from then on (Connection()). Empty (the default): no peer may, and
  // a PROXY line is just the first line of the dialogue. Set before activation.
  TcorvNetworkList& ProxyFrom() { return FProxyFrom; }
  const TcorvNetworkList& ProxyFrom() const { return FProxyFrom; }
  // Called on the connection's thread with the reason when a connection from
  // ProxyFrom is closed for a missing, bad or late header; the traffic log
  // gets the same line when it is on. Set before activation.
  std::function<void(const std::string&)> OnProxyError;
  // Peers treated by where they connect from. A trusted peer is exempt from
  // the per-address cap (and from what a derived server exempts it from);
  // loopback (127.0.0.0/8 ::1/128) by default. Set before activation.
  const TcorvNetworkList& TrustedNetworks() const { return FTrustedNetworks; }
  void SetTrustedNetworks(TcorvNetworkList Value) { FTrustedNetworks = std::move(Value); }
  // Every decision by the client's address reads it here: the peer's
  // address (Connection().RemoteIP). A peer of the Unix socket listener is
  // trusted; a TCP peer whose address is unknown is not.
  bool TrustedPeer(const TcorvTcpThread& AThread) const;
  // The key the client's address is counted under (PeerKey).
  static std::string ClientKey(const TcorvTcpThread& AThread);
  // How long a peer outside TrustedNetworks has, from its accept, for what
  // comes before the handler's dialogue: the PROXY header and the TLS
  // handshake (of the TLS listener, and of a STLS while the read deadline it
  // sets stands). 0 (the default): the time-out of each alone. Set before
  // activation.
  std::chrono::seconds SetupTimeout() const { return FSetupTimeout; }
  void SetSetupTimeout(std::chrono::seconds Value) { FSetupTimeout = Value; }

  // Connections open at once: in all, and per client address key from
  // untrusted peers; 0 (the default) is no limit. Past a cap a new
  // connection is sent the matching text (with CR LF, without blocking, on
  // the accept thread; nothing when empty) and closed; no thread is started
  // for it. Set before activation.
  void SetConnectionCaps(std::size_t MaxTotal, std::size_t MaxPerAddress) { FCaps.SetLimits(MaxTotal, MaxPerAddress); }
  const TcorvConnectionCaps& ConnectionCaps() const { return FCaps; }
  void SetCapTexts(std::string TooMany, std::string TooManyFromAddress) {
    FTooManyText = std::move(TooMany);
    FTooManyFromAddressText = std::move(TooManyFromAddress);
  }
  // Takes (or moves) the connection's place under the caps by its client
  // address now: the accept thread does it for every new connection; a
  // handler that learns the real client later (from a proxy) calls it again
  // and closes the connection when refused. Refusals are counted.
  TcorvAdmission Admit(TcorvTcpThread& AThread);
  // The line a refusal is answered with (empty: none).
  const std::string& CapText(TcorvAdmission Refusal) const {
    return Refusal == TcorvAdmission::TooMany ? FTooManyText : FTooManyFromAddressText;
  }

  // Called by the default DoExecute for every line read.
  std::function<void(TcorvTcpThread&, const std::string&)> OnExecute;
  std::string Version;

 protected:
  // The connection handler, run on the connection's own thread. The default
  // reads lines with Timeout() and passes each to OnExecute until the client
  // goes, the read times out or the server stops; nothing is sent on a
  // time-out.
  virtual void DoExecute(TcorvTcpThread& AThread);
  // A listener for IP and Port, neither opened nor started.
  std::unique_ptr<TcorvTcpListener> CreateListener(const std::string& IP, int Port, bool Implicit = false);
  // Binds the new connection to DoExecute and hands it to a connection
  // thread, on the accept thread. False when no thread could take it (the
  // caller then closes the connection).
  virtual bool DoAccept(TcorvTcpThread& AThread);
  // Stops the listeners, then ends and joins every connection thread
  // (SetActive(false) of this class, not of an override).
  void Stop();

 private:
  friend class TcorvTcpListener;

  std::vector<std::unique_ptr<TcorvTcpListener>> FListeners;
  std::atomic<std::size_t> FThreadStackSize{kConnectionStackSize};
  std::shared_ptr<TcorvTlsContext> FTlsContext;
  TcorvBindings FTlsBindings;
  std::string FSocketPath;
  unsigned FSocketMode = 0600;
  uid_t FSocketOwner = static_cast<uid_t>(-1);
  gid_t FSocketGroup = static_cast<gid_t>(-1);
  TcorvConnectionMetrics* FConnectionMetrics = nullptr;  // not owned
  TcorvNetworkList FProxyFrom;
  TcorvNetworkList FTrustedNetworks;
  std::chrono::seconds FSetupTimeout{0};
  TcorvConnectionCaps FCaps;
  std::string FTooManyText;
  std::string FTooManyFromAddressText;
  // Last: its threads end before anything else of the server goes.
  TcorvThreadPool FPool{&TlsThreadEnd};
};

}  // namespace corv
