#include "FuzzSupport.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace corv::fuzz {

namespace {

std::string* gTempDir = nullptr;

void RemoveTempDir() {
  if (gTempDir == nullptr) return;
  std::error_code ignored;
  std::filesystem::remove_all(*gTempDir, ignored);
}

[[noreturn]] void Die(const std::string& What) {
  std::perror(What.c_str());
  std::abort();
}

}  // namespace

void Fail(const char* Condition, const char* File, int Line) {
  std::fprintf(stderr, "%s:%d: property does not hold: %s\n", File, Line, Condition);
  std::abort();
}

const std::string& ProcessTempDir() {
  if (gTempDir != nullptr) return *gTempDir;
  // TMPDIR first (run_fuzzer.sh points it at a folder it removes), else
  // memory-backed /dev/shm, else /tmp.
  std::string base = "/tmp";
  struct stat st {};
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp != '\0') {
    base = tmp;
  } else if (stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode)) {
    base = "/dev/shm";
  }
  std::string pattern = base + "/corv-fuzz-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) Die("mkdtemp " + pattern);
  gTempDir = new std::string(pattern + "/");
  std::atexit(RemoveTempDir);
  return *gTempDir;
}

void WriteFileOrDie(const std::string& Path, std::string_view Content) {
  std::ofstream out(Path, std::ios::binary | std::ios::trunc);
  out.write(Content.data(), static_cast<std::streamsize>(Content.size()));
  out.close();
  if (!out) Die("write " + Path);
}

void MakeDirOrDie(const std::string& Path) {
  if (mkdir(Path.c_str(), 0700) != 0 && errno != EEXIST) Die("mkdir " + Path);
}

void RemoveFilesExcept(const std::string& Folder, std::initializer_list<std::string_view> Keep) {
  DIR* dir = opendir(Folder.c_str());
  if (dir == nullptr) Die("opendir " + Folder);
  while (const dirent* e = readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool keep = false;
    for (std::string_view k : Keep) keep = keep || k == name;
    if (!keep) (void)unlink((Folder + std::string(name)).c_str());  // a leftover only costs a little
  }
  closedir(dir);
}

int ConnectLoopback(int Port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(fd >= 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(Port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Hundreds of connections a second (and whatever else runs on the machine)
  // can use up the local ports for a moment: wait for one to come free.
  int connected = -1;
  for (int attempt = 0; attempt < 500; ++attempt) {
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    if (connected == 0 || (errno != EADDRNOTAVAIL && errno != EAGAIN && errno != EINTR)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (connected != 0) std::perror("connect");
  FUZZ_CHECK(connected == 0);
  return fd;
}

// Sends Input, ends the sending side and reads until the server closes.
// Reading and writing go on together so that neither side can block the
// other on full buffers.
std::string ConverseOnLoopback(int Port, std::string_view Input) {
  const int fd = ConnectLoopback(Port);
  FUZZ_CHECK(::fcntl(fd, F_SETFL, O_NONBLOCK) == 0);
  std::string received;
  std::size_t sent = 0;
  bool writing = true;
  if (Input.empty()) {
    ::shutdown(fd, SHUT_WR);
    writing = false;
  }
  for (;;) {
    pollfd p{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
    // The server never goes quiet on a client that has ended; the limit is
    // generous because a loaded machine can stall a run for many seconds.
    int ready;
    do {
      ready = ::poll(&p, 1, 120000);
    } while (ready < 0 && errno == EINTR);
    FUZZ_CHECK(ready == 1);
    if (writing && (p.revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      const ssize_t n = ::send(fd, Input.data() + sent, Input.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<std::size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EINTR) writing = false;  // the server closed first
      if (sent == Input.size()) writing = false;
      if (!writing) ::shutdown(fd, SHUT_WR);
    }
    if ((p.revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
      char buffer[65536];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        received.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        break;
      }
    }
  }
  ::close(fd);
  return received;
}

namespace {

// Where Mark first occurs in Text at or after At; nullptr when nowhere. On
// plain pointers and memchr, as it runs for every line of every log.
const char* FindMark(const char* At, const char* End, std::string_view Mark) {
  while ((At = static_cast<const char*>(std::memchr(At, Mark[0], static_cast<std::size_t>(End - At)))) != nullptr) {
    if (static_cast<std::size_t>(End - At) < Mark.size()) return nullptr;
    std::size_t i = 1;
    while (i < Mark.size() && At[i] == Mark[i]) ++i;
    if (i == Mark.size()) return At;
    ++At;
  }
  return nullptr;
}

}  // namespace

std::optional<std::string_view> LogEntryText(std::string_view Line) {
  const char* const end = Line.data() + Line.size();
  const char* const second = FindMark(Line.data(), end, "] [");
  const char* const textStart = second == nullptr ? nullptr : FindMark(second + 3, end, "] ");
  if (textStart == nullptr) return std::nullopt;
  return std::string_view(textStart + 2, static_cast<std::size_t>(end - textStart - 2));
}

namespace {

std::mutex gSyslogLock;
std::string* gSyslogLines = nullptr;  // guarded by gSyslogLock; made at the first line

}  // namespace

void TakeSyslogLines(std::string& Lines) {
  Lines.clear();
  std::lock_guard<std::mutex> guard(gSyslogLock);
  if (gSyslogLines != nullptr) Lines.swap(*gSyslogLines);
}

}  // namespace corv::fuzz

// The fuzzers' syslog(): the line is kept for TakeSyslogLines. Defined in the
// program, it takes the place of the C library's for all of its code.
extern "C" void syslog(int /*Priority*/, const char* Format, ...) {
  constexpr std::size_t kLimit = 1 << 20;
  std::lock_guard<std::mutex> guard(corv::fuzz::gSyslogLock);
  if (corv::fuzz::gSyslogLines == nullptr) corv::fuzz::gSyslogLines = new std::string;
  std::string& lines = *corv::fuzz::gSyslogLines;
  if (lines.size() >= kLimit) return;
  va_list values, again;
  va_start(values, Format);
  va_copy(again, values);
  const int length = std::vsnprintf(nullptr, 0, Format, values);
  if (length >= 0) {
    const std::size_t at = lines.size();
    lines.resize(at + static_cast<std::size_t>(length) + 1);  // room for vsnprintf's NUL, which the line end replaces
    (void)std::vsnprintf(lines.data() + at, static_cast<std::size_t>(length) + 1, Format, again);
    lines.back() = '\n';
  }
  va_end(again);
  va_end(values);
}
