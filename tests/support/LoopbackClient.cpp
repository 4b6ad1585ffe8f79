#include "support/LoopbackClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace corv::test {

long long MonotonicMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

TLoopbackClient::TLoopbackClient(int Port, const std::string& IP) { (void)Connect(Port, IP); }

TLoopbackClient::~TLoopbackClient() { Close(); }

bool TLoopbackClient::Connect(int Port, const std::string& IP, const std::string& From) {
  Close();
  sockaddr_storage address{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (inet_pton(AF_INET, IP.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(Port));
    length = sizeof *v4;
  } else if (inet_pton(AF_INET6, IP.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(Port));
    length = sizeof *v6;
  } else {
    return false;
  }
  const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (!From.empty()) {
    sockaddr_storage local{};
    auto* l4 = reinterpret_cast<sockaddr_in*>(&local);
    auto* l6 = reinterpret_cast<sockaddr_in6*>(&local);
    bool ok = false;
    if (address.ss_family == AF_INET && inet_pton(AF_INET, From.c_str(), &l4->sin_addr) == 1) {
      l4->sin_family = AF_INET;
      ok = ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof *l4) == 0;
    } else if (address.ss_family == AF_INET6 && inet_pton(AF_INET6, From.c_str(), &l6->sin6_addr) == 1) {
      l6->sin6_family = AF_INET6;
      ok = ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof *l6) == 0;
    }
    if (!ok) {
      ::close(fd);
      return false;
    }
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    ::close(fd);
    return false;
  }
  const int on = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  FHandle = fd;
  FInput.clear();
  FPeerClosed = false;
  return true;
}

int TLoopbackClient::LocalPort() const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (FHandle < 0 || ::getsockname(FHandle, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
}

bool TLoopbackClient::Send(std::string_view Bytes) {
  if (FHandle < 0) return false;
  while (!Bytes.empty()) {
    const ssize_t n = ::send(FHandle, Bytes.data(), Bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    Bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool TLoopbackClient::Fill(long long DeadlineMs) {
  if (FHandle < 0 || FPeerClosed) return false;
  for (;;) {
    const long long left = DeadlineMs - MonotonicMs();
    if (left <= 0) return false;
    pollfd p{FHandle, POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    char buf[65536];
    const ssize_t n = ::recv(FHandle, buf, sizeof buf, 0);
    if (n > 0) {
      FInput.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    FPeerClosed = true;  // end of input or reset
    return false;
  }
}

std::optional<std::string> TLoopbackClient::ReadLine(int TimeoutMs) {
  const long long deadline = MonotonicMs() + TimeoutMs;
  for (;;) {
    const std::size_t at = FInput.find("\r\n");
    if (at != std::string::npos) {
      std::string line = FInput.substr(0, at);
      FInput.erase(0, at + 2);
      return line;
    }
    if (!Fill(deadline)) return std::nullopt;
  }
}

std::optional<std::vector<std::string>> TLoopbackClient::ReadMultiLine(int TimeoutMs) {
  const long long deadline = MonotonicMs() + TimeoutMs;
  std::vector<std::string> lines;
  for (;;) {
    const long long left = deadline - MonotonicMs();
    std::optional<std::string> line = ReadLine(left > 0 ? static_cast<int>(left) : 0);
    if (!line) return std::nullopt;
    if (*line == ".") return lines;
    lines.push_back(std::move(*line));
  }
}

std::optional<std::string> TLoopbackClient::ReadUntilClosed(int TimeoutMs) {
  if (!WaitClosed(TimeoutMs)) return std::nullopt;
  std::string all;
  all.swap(FInput);
  return all;
}

bool TLoopbackClient::WaitClosed(int TimeoutMs) {
  const long long deadline = MonotonicMs() + TimeoutMs;
  while (Fill(deadline)) {
  }
  return FPeerClosed;
}

void TLoopbackClient::ShutdownWrite() {
  if (FHandle >= 0) ::shutdown(FHandle, SHUT_WR);
}

void TLoopbackClient::Reset() {
  if (FHandle < 0) return;
  linger l{1, 0};
  (void)::setsockopt(FHandle, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  Close();
}

void TLoopbackClient::Close() {
  if (FHandle >= 0) ::close(FHandle);
  FHandle = -1;
}

}  // namespace corv::test
