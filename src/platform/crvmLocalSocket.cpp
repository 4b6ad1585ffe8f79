#include "platform/crvmLocalSocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace corv {

namespace {

bool MakeAddress(const std::string& Path, sockaddr_un& Address) {
  Address = sockaddr_un{};
  Address.sun_family = AF_UNIX;
  if (Path.empty() || Path.size() >= sizeof Address.sun_path || Path.find('\0') != std::string::npos) return false;
  std::memcpy(Address.sun_path, Path.data(), Path.size());
  return true;
}

std::string Reason(int Code) { return std::generic_category().message(Code); }

// True when a process accepts connections on the socket at Address.
bool Answers(const sockaddr_un& Address) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool answers = ::connect(fd, reinterpret_cast<const sockaddr*>(&Address), sizeof Address) == 0;
  ::close(fd);
  return answers;
}

}  // namespace

std::string RuntimeFolder(const std::string& Fallback) {
  const char* value = std::getenv("RUNTIME_DIRECTORY");
  std::string folder = value != nullptr ? std::string(value) : std::string();
  folder = folder.substr(0, folder.find(':'));  // systemd lists one per RuntimeDirectory= name
  if (folder.empty()) folder = Fallback;
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

int ListenLocal(const std::string& Path, unsigned Mode, uid_t Owner, gid_t Group, std::string& Error) {
  const std::string context = "unix:" + Path + ": ";
  sockaddr_un address{};
  if (!MakeAddress(Path, address)) {
    Error = context + "not a usable socket path";
    return -1;
  }
  struct stat old {};
  if (::lstat(Path.c_str(), &old) == 0) {
    if (!S_ISSOCK(old.st_mode)) {
      Error = context + "a file that is no socket is in the way";
      return -1;
    }
    if (Answers(address)) {
      Error = context + "bind: " + Reason(EADDRINUSE) + " (another server answers on it)";
      return -1;
    }
    (void)::unlink(Path.c_str());
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    Error = context + "socket: " + Reason(errno);
    return -1;
  }
  // Mode and owner are set before listen: until then no peer can connect.
  const char* step = "bind";
  bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  if (ok) {
    step = "chmod";
    ok = ::chmod(Path.c_str(), static_cast<mode_t>(Mode & 0777)) == 0;
  }
  // Only root can give a file away; any other process keeps it as its own.
  if (ok && ::geteuid() == 0 && (Owner != static_cast<uid_t>(-1) || Group != static_cast<gid_t>(-1))) {
    step = "chown";
    ok = ::lchown(Path.c_str(), Owner, Group) == 0;
  }
  if (ok) {
    step = "listen";
    ok = ::listen(fd, 16) == 0;
  }
  if (!ok) {
    const int code = errno;
    if (std::strcmp(step, "bind") != 0) (void)::unlink(Path.c_str());
    ::close(fd);
    Error = context + step + ": " + Reason(code);
    return -1;
  }
  return fd;
}

int ConnectLocal(const std::string& Path, int TimeoutMs, std::string& Error) {
  sockaddr_un address{};
  if (!MakeAddress(Path, address)) {
    Error = Path + ": not a usable socket path";
    return -1;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    Error = "socket: " + Reason(errno);
    return -1;
  }
  timeval limit{TimeoutMs / 1000, (TimeoutMs % 1000) * 1000};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    Error = Path + ": " + Reason(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

int AcceptLocal(int Handle) { return ::accept4(Handle, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC); }

bool LocalPeerUser(int Handle, uid_t& Uid) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(Handle, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof credentials) {
    return false;
  }
  Uid = credentials.uid;
  return true;
}

long ReceiveNow(int Handle, char* Buffer, std::size_t Size) {
  ssize_t got;
  do {
    got = ::recv(Handle, Buffer, Size, MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  return static_cast<long>(got);
}

long SendNow(int Handle, const char* Data, std::size_t Size) {
  ssize_t sent;
  do {
    sent = ::send(Handle, Data, Size, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return static_cast<long>(sent);
}

uid_t EffectiveUser() { return ::geteuid(); }

void CloseHandle(int Handle) {
  if (Handle >= 0) ::close(Handle);
}

int WaitForEvents(std::vector<TcorvPollItem>& Items, int Milliseconds) {
  std::vector<pollfd> fds(Items.size());
  for (std::size_t i = 0; i < Items.size(); ++i) {
    fds[i].fd = Items[i].Handle;
    fds[i].events = static_cast<short>((Items[i].WantRead ? POLLIN : 0) | (Items[i].WantWrite ? POLLOUT : 0));
  }
  const int result = ::poll(fds.data(), fds.size(), Milliseconds);
  if (result < 0) return -1;
  for (std::size_t i = 0; i < Items.size(); ++i) {
    Items[i].Readable = (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    Items[i].Writable = (fds[i].revents & POLLOUT) != 0;
    Items[i].Failed = (fds[i].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
  }
  return result;
}

}  // namespace corv
