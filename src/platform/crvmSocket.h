// A small blocking TCP socket over POSIX sockets (IPv4 and IPv6): listening,
// accepting, CR LF line input with a time-out, and sending.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/crvmSync.h"
#include "platform/crvmStream.h"

namespace corv {

// One TCP socket: a listening socket or one connection. It never throws: every
// operation reports through LastError (0 after success) and LastErrorDesc (a
// message with the address and the system's reason).
//
// Threads: one thread owns the object and does all its I/O. Any other thread
// may call Abort() and HasHandle(): Abort shuts the socket down, which wakes the
// owner's blocked read or send at once; the descriptor itself is closed only
// by the owner (CloseSocket or the destructor), so it is never closed under a
// thread that is blocked on it.
class TcorvBlockSocket {
 public:
  TcorvBlockSocket();
  // Adopts a connected descriptor (from Accept); the object owns it from
  // here on, even if construction of an enclosing object fails later.
  explicit TcorvBlockSocket(int Handle);
  ~TcorvBlockSocket();
  TcorvBlockSocket(const TcorvBlockSocket&) = delete;
  TcorvBlockSocket& operator=(const TcorvBlockSocket&) = delete;

  // Creates a socket of the address family of IP (numeric IPv4 or IPv6 text;
  // an empty text means "0.0.0.0"), with SO_REUSEADDR (and IPV6_V6ONLY for
  // IPv6), and binds it to IP and Port (0 to 65535; 0 picks a free port).
  bool Bind(const std::string& IP, int Port);
  // Creates a Unix stream socket and binds it to Path with the given mode,
  // giving its file to Owner and Group unless they are -1 (a failure of
  // either step removes the file again). A socket file left at Path by an
  // earlier run is removed first; any other kind of file there makes the
  // bind fail (EEXIST). Path must fit in sockaddr_un (ENAMETOOLONG otherwise).
  bool BindUnix(const std::string& Path, unsigned Mode, uid_t Owner = static_cast<uid_t>(-1),
                gid_t Group = static_cast<gid_t>(-1));
  // Listens with the system's maximum backlog; the socket becomes non-blocking
  // so that Accept can drain the queue.
  bool Listen();
  // The descriptor of one pending connection, or -1 with LastError set
  // (EAGAIN when none is pending). The caller owns the descriptor.
  int Accept();
  // The port the socket is bound to (useful after binding port 0), or 0.
  int LocalPort() const;

  // The peer's address as text and its port (empty and 0 when unknown). A
  // connection's peer never changes: an adopted descriptor is asked once.
  std::string PeerIP() const;
  int PeerPort() const;
  // The host name of IP by reverse lookup, or IP itself when none is found.
  static std::string ResolveIPToName(const std::string& IP);

  // The next line, without its CR LF. Only CR LF ends a line; a lone CR or LF
  // is data. Bytes after the line stay buffered for the next call. Timeout
  // (milliseconds, negative = no limit) applies to each wait for more data.
  // On failure the result is empty and LastError is kSocketTimedOut (the
  // unfinished line stays buffered), kSocketConnReset (peer closed or reset),
  // EMSGSIZE (more than kMaxLineLength bytes without CR LF: the connection
  // counts as broken) or another errno.
  std::string RecvLine(int Timeout);
  // Receives up to Size bytes, as TcorvStream::Receive does (ENOTCONN when
  // the socket is closed or aborted).
  std::size_t Receive(char* Buffer, std::size_t Size, int Timeout);
  // As Receive, but the bytes stay queued: the next Peek or Receive gets
  // them again. For a header of unknown length that must not take a byte
  // of what follows it.
  std::size_t Peek(char* Buffer, std::size_t Size, int Timeout);
  // Waits up to Timeout milliseconds (negative: no limit) until the socket
  // can be read (Write false) or written. 1 when it can, 0 when the wait ran
  // out, -1 on failure (LastError set). A signal does not end the wait.
  int WaitReady(bool Write, int Timeout);
  // Makes the descriptor non-blocking (for a TLS session, which waits with
  // poll on its own) or blocking again. False with LastError on failure.
  bool SetNonBlocking(bool Value);
  // The send time-out last set (0: none).
  int SendTimeout() const { return FSendTimeout; }
  // Sends every byte of Data or sets LastError (kSocketConnReset when the
  // peer has gone). Never raises SIGPIPE.
  bool SendString(std::string_view Data);
  // Sends what of Data the socket takes at once, never waiting. True when
  // all of it went.
  bool SendNow(std::string_view Data);
  // Sends up to Count bytes of the file open as Fd from Offset with
  // sendfile, as TcorvStream::SendFile describes (file errors end the
  // sending with true, connection errors with false and LastError as for
  // SendString). Never raises SIGPIPE.
  bool SendFile(int Fd, std::uint64_t Offset, std::size_t Count, std::size_t& Sent);
  // Limits each wait of a send for the peer to take data (milliseconds; 0 or
  // less: no limit). A send that waited in vain fails with kSocketTimedOut.
  // Sent data the peer leaves unacknowledged for as long (a peer that stops
  // reading keeps its window shut) ends the connection, and the send fails.
  void SetSendTimeout(int Milliseconds);

  // Owner only: shuts the sending side down, discards input already waiting
  // and closes the descriptor. Harmless when already closed.
  void CloseSocket();
  // Any thread: shuts the socket down in both directions so that a blocked
  // read or send of the owner returns at once; HasHandle() is false after it.
  void Abort();
  // False after CloseSocket or Abort, or when no socket exists.
  bool HasHandle() const { return !FClosed.load(std::memory_order_acquire); }

  int LastError() const { return FLastError; }
  const std::string& LastErrorDesc() const;
  // The descriptor (owner only), or -1.
  int Handle() const { return FHandle; }
  // Sends short segments at once instead of holding them back until the
  // previous one is acknowledged (TCP_NODELAY); best effort.
  void SetNoDelay();

 private:
  // Takes Handle, just bound, as this socket's own (Abort may then shut it down).
  void Adopt(int Handle);
  // LastError = Code; LastErrorDesc = FContext + ": " + What + ": " + Reason.
  void SetError(int Code, const char* What, const std::string& Reason);
  // SetError with the system's text for Code, made only when LastErrorDesc
  // asks for it: an accept loop meets EAGAIN at every turn.
  void SetErrno(int Code, const char* What);
  // Asks the system for the peer of an adopted descriptor.
  void ReadPeer();
  void ClearError();
  // Receive and Peek: Flags is added to recv's.
  std::size_t ReceiveWith(char* Buffer, std::size_t Size, int Timeout, int Flags);

  int FHandle = -1;  // owner only
  std::atomic<bool> FClosed{true};
  TCriticalSection FAbortLock;
  // The descriptor other threads may shut down; -1 once the owner closes it.
  int FAbortHandle GUARDED_BY(FAbortLock) = -1;
  int FLastError = 0;
  mutable std::string FLastErrorDesc;
  // Set by SetErrno until LastErrorDesc writes the text: the call and errno.
  mutable const char* FPendingWhat = nullptr;
  int FPendingErrno = 0;
  // The peer of the descriptor adopted at construction (getpeername once).
  bool FPeerKnown = false;
  std::string FPeerIP;
  int FPeerPort = 0;
  std::string FContext;  // "ip:port" bound or of the peer, for messages
  int FSendTimeout = 0;
  TcorvLineReader FReader;  // for RecvLine
};

// The plain stream of a connection: the socket's own bytes. The socket is
// borrowed and must outlive the stream; same threads as the socket.
class TcorvPlainStream : public TcorvStream {
 public:
  explicit TcorvPlainStream(TcorvBlockSocket& Socket) : FSocket(Socket) {}
  std::size_t Receive(char* Buffer, std::size_t Size, int Timeout) override;
  bool Send(std::string_view Data) override;
  bool SendFile(int Fd, std::uint64_t Offset, std::size_t Count, std::size_t& Sent) override;

 private:
  TcorvBlockSocket& FSocket;  // not owned
};

}  // namespace corv
