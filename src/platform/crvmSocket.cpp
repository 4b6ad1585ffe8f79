#include "platform/crvmSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace corv {

namespace {

// The numeric text and port of a socket address; empty text when unknown.
std::string AddressToText(const sockaddr_storage& Address, int* Port) {
  char text[INET6_ADDRSTRLEN] = "";
  *Port = 0;
  if (Address.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(Address);
    if (inet_ntop(AF_INET, &a.sin_addr, text, sizeof text) == nullptr) return std::string();
    *Port = ntohs(a.sin_port);
  } else if (Address.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(Address);
    if (inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text) == nullptr) return std::string();
    *Port = ntohs(a.sin6_port);
  }
  return text;
}

// "ip:port", with an IPv6 address in brackets.
std::string HostPortText(const std::string& IP, int Port) {
  if (IP.find(':') != std::string::npos) return "[" + IP + "]:" + std::to_string(Port);
  return IP + ":" + std::to_string(Port);
}

// Resolves IP (numeric text preferred, else a host name) for binding. Returns
// a getaddrinfo error code, 0 on success; *Result must be freed by the caller.
int ResolveForBind(const std::string& IP, addrinfo** Result) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
  int rc = ::getaddrinfo(IP.c_str(), nullptr, &hints, Result);
  if (rc == EAI_NONAME) {
    hints.ai_flags = AI_PASSIVE;
    rc = ::getaddrinfo(IP.c_str(), nullptr, &hints, Result);
  }
  return rc;
}

void SetPort(sockaddr* Address, int Port) {
  if (Address->sa_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(Address)->sin_port = htons(static_cast<std::uint16_t>(Port));
  } else if (Address->sa_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(Address)->sin6_port = htons(static_cast<std::uint16_t>(Port));
  }
}

std::string ErrnoText(int Code) {
  char buf[256];
  // GNU strerror_r returns the message, which may or may not be in buf.
  return ::strerror_r(Code, buf, sizeof buf);
}

}  // namespace

TcorvBlockSocket::TcorvBlockSocket() = default;

TcorvBlockSocket::TcorvBlockSocket(int Handle) : FHandle(Handle) {
  {
    TLockGuard guard(FAbortLock);
    FAbortHandle = Handle;
  }
  FClosed.store(Handle < 0, std::memory_order_release);
  try {
    ReadPeer();
    FContext = HostPortText(FPeerIP, FPeerPort);
  } catch (...) {
    // Only the context of error messages is lost; adopting never fails.
  }
}

void TcorvBlockSocket::ReadPeer() {
  FPeerKnown = false;
  FPeerIP.clear();
  FPeerPort = 0;
  if (FHandle < 0) return;
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  // A peer gone before this look has none, and later looks find none either.
  if (::getpeername(FHandle, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    FPeerIP = AddressToText(address, &FPeerPort);
  }
  FPeerKnown = true;
}

TcorvBlockSocket::~TcorvBlockSocket() { CloseSocket(); }

void TcorvBlockSocket::ClearError() {
  FLastError = 0;
  FLastErrorDesc.clear();
  FPendingWhat = nullptr;
}

void TcorvBlockSocket::SetError(int Code, const char* What, const std::string& Reason) {
  FLastError = Code;
  FPendingWhat = nullptr;
  FLastErrorDesc = FContext + ": " + What + ": " + Reason;
}

const std::string& TcorvBlockSocket::LastErrorDesc() const {
  if (FPendingWhat != nullptr) {
    FLastErrorDesc = FContext + ": " + FPendingWhat + ": " + ErrnoText(FPendingErrno);
    FPendingWhat = nullptr;
  }
  return FLastErrorDesc;
}

void TcorvBlockSocket::SetErrno(int Code, const char* What) {
  FLastError = (Code == ECONNRESET || Code == EPIPE) ? kSocketConnReset : Code;
  FLastErrorDesc.clear();
  FPendingWhat = What;
  FPendingErrno = Code;
}

bool TcorvBlockSocket::Bind(const std::string& IP, int Port) {
  CloseSocket();
  ClearError();
  const std::string ip = IP.empty() ? std::string("0.0.0.0") : IP;
  FContext = HostPortText(ip, Port);
  if (Port < 0 || Port > 65535) {
    SetError(EINVAL, "bind", "port out of range");
    return false;
  }
  addrinfo* list = nullptr;
  const int rc = ResolveForBind(ip, &list);
  if (rc != 0 || list == nullptr) {
    SetError(rc == EAI_SYSTEM ? errno : EADDRNOTAVAIL, "bind",
             rc == EAI_SYSTEM ? ErrnoText(errno) : ::gai_strerror(rc));
    if (list != nullptr) ::freeaddrinfo(list);
    return false;
  }
  sockaddr_storage address{};
  std::memcpy(&address, list->ai_addr, list->ai_addrlen);
  const socklen_t length = list->ai_addrlen;
  const int family = list->ai_family;
  ::freeaddrinfo(list);
  SetPort(reinterpret_cast<sockaddr*>(&address), Port);

  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    SetErrno(errno, "socket");
    return false;
  }
  const int on = 1;
  // So that a restart binds while connections of the last run are in TIME_WAIT.
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // "::" must not take the IPv4 port too: "0.0.0.0" may be bound beside it.
  if (family == AF_INET6) (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    const int code = errno;
    ::close(fd);
    SetErrno(code, "bind");
    return false;
  }
  Adopt(fd);
  return true;
}

void TcorvBlockSocket::SetNoDelay() {
  const int on = 1;
  (void)::setsockopt(FHandle, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void TcorvBlockSocket::Adopt(int Handle) {
  FHandle = Handle;
  FPeerKnown = false;  // a bound socket: PeerIP asks when it is asked
  {
    TLockGuard guard(FAbortLock);
    FAbortHandle = Handle;
  }
  FClosed.store(false, std::memory_order_release);
}

bool TcorvBlockSocket::BindUnix(const std::string& Path, unsigned Mode, uid_t Owner, gid_t Group) {
  CloseSocket();
  ClearError();
  FContext = "unix:" + Path;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (Path.empty() || Path.size() >= sizeof address.sun_path || Path.find('\0') != std::string::npos) {
    SetError(ENAMETOOLONG, "bind", "not a usable socket path");
    return false;
  }
  std::memcpy(address.sun_path, Path.data(), Path.size());
  // A socket file outlives the process that bound it: one left by an earlier
  // run goes, but nothing else is ever removed.
  struct stat old {};
  if (::lstat(Path.c_str(), &old) == 0) {
    if (!S_ISSOCK(old.st_mode)) {
      SetError(EEXIST, "bind", "a file that is no socket is in the way");
      return false;
    }
    (void)::unlink(Path.c_str());
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    SetErrno(errno, "socket");
    return false;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const int code = errno;
    ::close(fd);
    SetErrno(code, "bind");
    return false;
  }
  // Mode and owner are set before Listen: until then no peer can connect, so
  // the socket is never open to more peers than they allow. The mode goes
  // first, while the file is still this process's own (root may change the
  // mode of another's file only with CAP_FOWNER). Neither call follows a
  // link that someone may have put in the socket's place.
  const bool moded = ::fchmodat(AT_FDCWD, Path.c_str(), static_cast<mode_t>(Mode & 07777), AT_SYMLINK_NOFOLLOW) == 0;
  const int modeError = errno;
  if (!moded || ((Owner != static_cast<uid_t>(-1) || Group != static_cast<gid_t>(-1)) &&
                 ::fchownat(AT_FDCWD, Path.c_str(), Owner, Group, AT_SYMLINK_NOFOLLOW) != 0)) {
    const int code = moded ? errno : modeError;
    ::close(fd);
    (void)::unlink(Path.c_str());
    SetErrno(code, moded ? "chown" : "chmod");
    return false;
  }
  Adopt(fd);
  return true;
}

bool TcorvBlockSocket::Listen() {
  ClearError();
  if (FHandle < 0) {
    SetError(EBADF, "listen", "no socket");
    return false;
  }
  if (::listen(FHandle, SOMAXCONN) != 0) {
    SetErrno(errno, "listen");
    return false;
  }
  const int flags = ::fcntl(FHandle, F_GETFL);
  if (flags < 0 || ::fcntl(FHandle, F_SETFL, flags | O_NONBLOCK) != 0) {
    SetErrno(errno, "listen");
    return false;
  }
  return true;
}

int TcorvBlockSocket::Accept() {
  ClearError();
  if (FHandle < 0) {
    SetError(EBADF, "accept", "no socket");
    return -1;
  }
  const int fd = ::accept4(FHandle, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) SetErrno(errno, "accept");
  return fd;
}

int TcorvBlockSocket::LocalPort() const {
  if (FHandle < 0) return 0;
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(FHandle, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  int port = 0;
  (void)AddressToText(address, &port);
  return port;
}

std::string TcorvBlockSocket::PeerIP() const {
  if (FHandle < 0) return std::string();
  if (FPeerKnown) return FPeerIP;
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getpeername(FHandle, reinterpret_cast<sockaddr*>(&address), &length) != 0) return std::string();
  int port = 0;
  return AddressToText(address, &port);
}

int TcorvBlockSocket::PeerPort() const {
  if (FHandle < 0) return 0;
  if (FPeerKnown) return FPeerPort;
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getpeername(FHandle, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  int port = 0;
  (void)AddressToText(address, &port);
  return port;
}

std::string TcorvBlockSocket::ResolveIPToName(const std::string& IP) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* list = nullptr;
  if (::getaddrinfo(IP.c_str(), nullptr, &hints, &list) != 0 || list == nullptr) return IP;
  char host[NI_MAXHOST];
  const int rc = ::getnameinfo(list->ai_addr, list->ai_addrlen, host, sizeof host, nullptr, 0, NI_NAMEREQD);
  ::freeaddrinfo(list);
  return rc == 0 ? std::string(host) : IP;
}

std::string TcorvBlockSocket::RecvLine(int Timeout) {
  ClearError();
  TcorvPlainStream stream(*this);
  std::string line = FReader.RecvLine(stream, Timeout);
  if (FReader.LastError() == EMSGSIZE) {
    SetError(EMSGSIZE, "receive", "line longer than " + std::to_string(kMaxLineLength) + " bytes");
  } else if (FReader.LastError() != 0) {
    FLastError = FReader.LastError();
    FLastErrorDesc = FReader.LastErrorDesc();
    FPendingWhat = nullptr;
  }
  return line;
}

std::size_t TcorvBlockSocket::Receive(char* Buffer, std::size_t Size, int Timeout) {
  return ReceiveWith(Buffer, Size, Timeout, 0);
}

std::size_t TcorvBlockSocket::Peek(char* Buffer, std::size_t Size, int Timeout) {
  return ReceiveWith(Buffer, Size, Timeout, MSG_PEEK);
}

std::size_t TcorvBlockSocket::ReceiveWith(char* Buffer, std::size_t Size, int Timeout, int Flags) {
  ClearError();
  for (;;) {
    if (FHandle < 0 || !HasHandle()) {
      SetError(ENOTCONN, "receive", "socket closed");
      return 0;
    }
    // Wait for data; the time-out restarts whenever data arrives.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Timeout);
    int wait = Timeout;
    for (;;) {
      pollfd p{FHandle, POLLIN, 0};
      const int rc = ::poll(&p, 1, wait);
      if (rc > 0) break;
      if (rc == 0) {
        SetError(kSocketTimedOut, "receive", "timed out");
        return 0;
      }
      if (errno != EINTR) {
        SetErrno(errno, "receive");
        return 0;
      }
      if (Timeout >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
      }
    }
    const ssize_t n = ::recv(FHandle, Buffer, Size, MSG_DONTWAIT | Flags);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) {
      SetError(kSocketConnReset, "receive", "connection closed by peer");
      return 0;
    }
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      SetErrno(errno, "receive");
      return 0;
    }
  }
}

int TcorvBlockSocket::WaitReady(bool Write, int Timeout) {
  ClearError();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Timeout);
  int wait = Timeout;
  for (;;) {
    pollfd p{FHandle, static_cast<short>(Write ? POLLOUT : POLLIN), 0};
    const int rc = ::poll(&p, 1, wait);
    if (rc >= 0) return rc > 0 ? 1 : 0;
    if (errno != EINTR) {
      SetErrno(errno, "poll");
      return -1;
    }
    if (Timeout >= 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
  }
}

bool TcorvBlockSocket::SetNonBlocking(bool Value) {
  ClearError();
  const int flags = FHandle < 0 ? -1 : ::fcntl(FHandle, F_GETFL);
  if (flags < 0 || ::fcntl(FHandle, F_SETFL, Value ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) != 0) {
    SetErrno(FHandle < 0 ? EBADF : errno, "fcntl");
    return false;
  }
  return true;
}

bool TcorvBlockSocket::SendString(std::string_view Data) {
  ClearError();
  if (FHandle < 0 || !HasHandle()) {
    SetError(ENOTCONN, "send", "socket closed");
    return false;
  }
  const char* p = Data.data();
  std::size_t left = Data.size();
  while (left > 0) {
    const ssize_t n = ::send(FHandle, p, left, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        SetError(kSocketTimedOut, "send", "peer took no data in time");
        return false;
      }
      SetErrno(errno, "send");
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

bool TcorvBlockSocket::SendNow(std::string_view Data) {
  ClearError();
  if (FHandle < 0 || !HasHandle()) return false;
  ssize_t n;
  do {
    n = ::send(FHandle, Data.data(), Data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) SetErrno(errno, "send");
  return n == static_cast<ssize_t>(Data.size());
}

namespace {

// sendfile has no MSG_NOSIGNAL: SIGPIPE is blocked in this thread while it
// runs, and one it raised is taken off the pending set before the mask is
// restored (one that was pending before stays).
class TSendFileSigPipe {
 public:
  TSendFileSigPipe() {
    sigemptyset(&FPipe);
    sigaddset(&FPipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &FPipe, &FOld);
  }
  ~TSendFileSigPipe() {
    if (FRaised) {
      const timespec zero{0, 0};
      while (sigtimedwait(&FPipe, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &FOld, nullptr);
  }
  TSendFileSigPipe(const TSendFileSigPipe&) = delete;
  TSendFileSigPipe& operator=(const TSendFileSigPipe&) = delete;

  // After EPIPE: a SIGPIPE is pending now; drop it unless one already was.
  void Raised() {
    sigset_t pending;
    sigemptyset(&pending);
    FRaised = !sigismember(&FOld, SIGPIPE) && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  }

 private:
  sigset_t FPipe;
  sigset_t FOld;
  bool FRaised = false;
};

}  // namespace

bool TcorvBlockSocket::SendFile(int Fd, std::uint64_t Offset, std::size_t Count, std::size_t& Sent) {
  ClearError();
  Sent = 0;
  if (FHandle < 0 || !HasHandle()) {
    SetError(ENOTCONN, "send", "socket closed");
    return false;
  }
  TSendFileSigPipe guard;
  auto offset = static_cast<off_t>(Offset);
  while (Sent < Count) {
    const ssize_t n = ::sendfile(FHandle, Fd, &offset, Count - Sent);
    if (n > 0) {
      Sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return true;  // the file ended early
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      SetError(kSocketTimedOut, "send", "peer took no data in time");
      return false;
    }
    // What the file cannot give this way the caller sends from its copy;
    // the connection's own failures end the send.
    const int error = errno;
    if (error == EINVAL || error == ENOSYS || error == EIO || error == EOVERFLOW || error == ESPIPE) return true;
    if (error == EPIPE) guard.Raised();
    SetErrno(error, "send");
    return false;
  }
  return true;
}

void TcorvBlockSocket::SetSendTimeout(int Milliseconds) {
  if (FHandle < 0) return;
  FSendTimeout = Milliseconds > 0 ? Milliseconds : 0;
  timeval tv{};
  if (Milliseconds > 0) {
    tv.tv_sec = Milliseconds / 1000;
    tv.tv_usec = (Milliseconds % 1000) * 1000;
  }
  (void)::setsockopt(FHandle, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);  // best effort
  // The wait above restarts whenever the kernel makes a little room in the
  // send buffer, which it does now and then even while the peer's window
  // stays shut; this bounds the time the peer may take no data at all.
  const unsigned int userTimeout = Milliseconds > 0 ? static_cast<unsigned int>(Milliseconds) : 0;
  (void)::setsockopt(FHandle, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout);
}

void TcorvBlockSocket::CloseSocket() {
  if (FHandle < 0) return;
  {
    TLockGuard guard(FAbortLock);
    FAbortHandle = -1;
  }
  FClosed.store(true, std::memory_order_release);
  // Closing with unread input would make the kernel reset the connection and
  // drop what the peer has not read yet: end our side, discard what waits.
  ::shutdown(FHandle, SHUT_WR);
  char discard[4096];
  for (int i = 0; i < 16; ++i) {
    if (::recv(FHandle, discard, sizeof discard, MSG_DONTWAIT) <= 0) break;
  }
  ::close(FHandle);
  FHandle = -1;
  FReader.Clear();
}

void TcorvBlockSocket::Abort() {
  TLockGuard guard(FAbortLock);
  FClosed.store(true, std::memory_order_release);
  if (FAbortHandle >= 0) ::shutdown(FAbortHandle, SHUT_RDWR);
}

// ---------------------------------------------------------------------------
// TcorvPlainStream

std::size_t TcorvPlainStream::Receive(char* Buffer, std::size_t Size, int Timeout) {
  ClearError();
  const std::size_t n = FSocket.Receive(Buffer, Size, Timeout);
  if (n == 0) SetError(FSocket.LastError(), FSocket.LastErrorDesc());
  return n;
}

bool TcorvPlainStream::Send(std::string_view Data) {
  ClearError();
  if (FSocket.SendString(Data)) return true;
  SetError(FSocket.LastError(), FSocket.LastErrorDesc());
  return false;
}

bool TcorvPlainStream::SendFile(int Fd, std::uint64_t Offset, std::size_t Count, std::size_t& Sent) {
  ClearError();
  if (FSocket.SendFile(Fd, Offset, Count, Sent)) return true;
  SetError(FSocket.LastError(), FSocket.LastErrorDesc());
  return false;
}

}  // namespace corv

#if defined(CORV_TSAN)
// glibc's reverse lookup keeps process-wide resolver state behind a lock of
// its own that ThreadSanitizer cannot see, so concurrent lookups show as a
// race inside glibc. Linked in wherever sockets are used.
extern "C" const char* __tsan_default_suppressions() { return "race:__libc_dynarray_emplace_enlarge\n"; }
#endif
