/*
 * Test support that starts the service binary as a child process, talks to it over sockets and
 * inspects what it leaves behind. TServiceProcess forks and execs the program with stdout and
 * stderr written to files in a temporary folder. The child can optionally get its own network
 * namespace, run as nobody, and use its own runtime folder. Running and Wait reap the child and
 * record its status, and the destructor kills a child that was never reaped and deletes the
 * folder. Connect and TServerNetwork reach the child's namespace from a short-lived thread,
 * TLineClient exchanges CRLF lines, and the free functions parse metrics, event logs and process
 * memory.
 */
#include "service/ServiceProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <thread>

#include "support/TempDir.h"

extern char** environ;

namespace corv::test {

namespace {

// Limit for each poll in ReadLine and WaitClosed: two minutes without data counts as no reply.
constexpr int kReadLimitMs = 120000;

// An entry without '=' yields the whole string, because substr with npos takes everything.
std::string EnvironmentName(const std::string& Entry) { return Entry.substr(0, Entry.find('=')); }

}  // namespace

// Uses CORV_TEST_BINARY_DIR only when it is set and non-empty; otherwise it falls back to the
// build-time CORV_BINARY_DIR.
std::string ServiceBinary() {
  const char* dir = std::getenv("CORV_TEST_BINARY_DIR");
  return std::string(dir != nullptr && *dir != '\0' ? dir : CORV_BINARY_DIR) + "/corvMailPop3";
}

// Condition is checked before the deadline, so it runs at least once even with a zero Limit; it is
// then rechecked every 5 ms.
bool WaitUntil(const std::function<bool()>& Condition, std::chrono::milliseconds Limit) {
  const auto end = std::chrono::steady_clock::now() + Limit;
  for (;;) {
    if (Condition()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Failures are reported with ADD_FAILURE rather than thrown. If mkdtemp fails, FOutputFolder stays
// empty, so the destructor deletes nothing.
TServiceProcess::TServiceProcess(const TProcessOptions& Options) : FOwnNetwork(Options.OwnNetwork) {
  // mkdtemp rewrites the XXXXXX in place, which is why a mutable string is passed through data().
  std::string folder = "/tmp/corv-process-XXXXXX";
  if (::mkdtemp(folder.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return;
  }
  FOutputFolder = folder + "/";

  std::string program = Options.Program.empty() ? ServiceBinary() : Options.Program;
  if (Options.AsNobody) {
    // The checkout may lie where nobody cannot enter (a folder of mode 0700,
    // such as root's home): nobody runs a copy, by the same name, from a
    // folder of its own that every user may enter.
    const std::string bin = FOutputFolder + "bin/";
    const std::string copy = bin + std::filesystem::path(program).filename().string();
    std::error_code ec;
    std::filesystem::create_directory(bin, ec);
    if (!ec) std::filesystem::copy_file(program, copy, ec);
    if (ec || ::chmod(FOutputFolder.c_str(), 0755) != 0 || ::chmod(bin.c_str(), 0755) != 0 ||
        ::chmod(copy.c_str(), 0755) != 0) {
      ADD_FAILURE() << "cannot copy " << program << " to " << copy << " for nobody: " << ec.message();
    }
    program = copy;
  }
  // argv[0] is also the path handed to execve, which does no PATH search, so Program must be a
  // path.
  std::vector<std::string> args{program};
  args.insert(args.end(), Options.Arguments.begin(), Options.Arguments.end());
  // A runtime folder of its own, as systemd gives each service: the control
  // sockets of tests that run at once never meet, and no test touches the
  // machine's /run/corvmail/. A test may name another.
  const std::string runtime = FOutputFolder + "run/";
  // The runtime folder is 0700, so under AsNobody it must belong to nobody or the service could
  // not enter it.
  const passwd* nobody = Options.AsNobody ? ::getpwnam("nobody") : nullptr;
  if (::mkdir(runtime.c_str(), 0700) != 0 ||
      (Options.AsNobody && (nobody == nullptr || ::chown(runtime.c_str(), nobody->pw_uid, nobody->pw_gid) != 0))) {
    ADD_FAILURE() << "cannot make " << runtime << ": " << std::strerror(errno);
  }
  // RUNTIME_DIRECTORY goes first so that erasing env.begin() below removes exactly this default.
  std::vector<std::string> env{"RUNTIME_DIRECTORY=" + runtime};
  // Copies the parent environment except for names that Options.Environment sets; those are
  // appended later. For example, with HOME=/root inherited and HOME=/tmp in the options, only
  // HOME=/tmp reaches the child.
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    bool replaced = false;
    for (const std::string& extra : Options.Environment) {
      replaced = replaced || EnvironmentName(extra) == EnvironmentName(entry);
    }
    if (!replaced) env.push_back(entry);
  }
  for (const std::string& extra : Options.Environment) {
    if (EnvironmentName(extra) == "RUNTIME_DIRECTORY") env.erase(env.begin());
  }
  env.insert(env.end(), Options.Environment.begin(), Options.Environment.end());
  // argv and envp point into the strings held by args and env, which stay alive until execve in
  // the child.
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // With O_CLOEXEC, only the dup2 copies on descriptors 0 to 2 survive exec, because dup2 clears
  // the flag on the new descriptor.
  const int out = ::open((FOutputFolder + "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err = ::open((FOutputFolder + "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int in = ::open(Options.StdinFile.empty() ? "/dev/null" : Options.StdinFile.c_str(), O_RDONLY | O_CLOEXEC);
  const char* cwd = Options.WorkingDirectory.empty() ? nullptr : Options.WorkingDirectory.c_str();

  // Exit codes 120 to 124 name the step that failed before exec, and 127 means execve itself
  // failed; Wait reports them as the status.
  FPid = ::fork();
  if (FPid == 0) {
    // Only async-signal-safe calls from here to exec.
    sigset_t none;
    sigemptyset(&none);
    // The signal mask survives fork and exec, so signals the test process blocks would otherwise
    // stay blocked in the service.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(120);
    // setsid gives the child a session of its own with no controlling terminal.
    if (Options.NoTerminal && ::setsid() < 0) ::_exit(123);
    if (Options.OwnNetwork) {
      if (::unshare(CLONE_NEWNET) != 0) ::_exit(121);
      const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      struct ifreq ifr {};
      // Three bytes copy "lo" together with its terminating zero.
      std::memcpy(ifr.ifr_name, "lo", 3);
      if (s < 0 || ::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) ::_exit(122);
      ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
      if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) ::_exit(122);
      ::close(s);
    }
    if (cwd != nullptr && ::chdir(cwd) != 0) ::_exit(123);
    if (Options.AsNobody) {
      // Supplementary groups and the gid must be dropped before setuid, because afterwards the
      // process lacks the privilege to change them.
      if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(124);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out);
  ::close(err);
  ::close(in);
  if (FPid < 0) ADD_FAILURE() << "fork: " << std::strerror(errno);
}

// Only a child whose status was never collected is killed. waitpid is retried on EINTR so that no
// zombie remains.
TServiceProcess::~TServiceProcess() {
  if (FPid > 0 && !FStatus) {
    ::kill(FPid, SIGKILL);
    int status = 0;
    while (::waitpid(FPid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (!FOutputFolder.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(FOutputFolder, ec);
  }
}

void TServiceProcess::Signal(int Number) const {
  if (FPid > 0) ::kill(FPid, Number);
}

// Once a status is recorded, later calls return false without calling waitpid. A waitpid result of
// 0 (still running) or -1 counts as running.
bool TServiceProcess::Running() {
  if (FPid <= 0 || FStatus) return false;
  int status = 0;
  const pid_t r = ::waitpid(FPid, &status, WNOHANG);
  if (r != FPid) return true;
  // A normal exit gives its exit code; death by a signal gives 128 plus the signal number, so
  // SIGKILL gives 137.
  FStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return false;
}

// Returns an empty optional if the child is still running when WaitUntil's limit runs out.
std::optional<int> TServiceProcess::Wait() {
  WaitUntil([this] { return !Running(); });
  return FStatus;
}

std::string TServiceProcess::Stdout() const { return ReadFile(FOutputFolder + "stdout"); }
std::string TServiceProcess::Stderr() const { return ReadFile(FOutputFolder + "stderr"); }

// Returns a connected descriptor that the caller must close, or -1.
int TServiceProcess::Connect(const std::string& Ip, int Port) const {
  int result = -1;
  // Entering the namespace changes only the calling thread; a socket keeps the
  // namespace it was made in, so it serves any thread afterwards.
  std::thread worker([&] {
    if (FOwnNetwork) {
      // Until the child has made its namespace it is still in ours: no connection then.
      struct stat own {}, child {};
      // The same namespace inode for this process and the child means the child has not unshared
      // yet, so this attempt yields -1 and a WaitUntil loop tries again.
      if (::stat("/proc/self/ns/net", &own) != 0 ||
          ::stat(("/proc/" + std::to_string(FPid) + "/ns/net").c_str(), &child) != 0 || own.st_ino == child.st_ino) {
        return;
      }
      const int ns = ::open(("/proc/" + std::to_string(FPid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
        ADD_FAILURE() << "cannot enter the network namespace of " << FPid << ": " << std::strerror(errno);
        if (ns >= 0) ::close(ns);
        return;
      }
      ::close(ns);
    }
    sockaddr_storage storage{};
    socklen_t length;
    // A colon in Ip selects IPv6; anything else is parsed as IPv4.
    if (Ip.find(':') != std::string::npos) {
      auto& addr = reinterpret_cast<sockaddr_in6&>(storage);
      addr.sin6_family = AF_INET6;
      addr.sin6_port = htons(static_cast<std::uint16_t>(Port));
      ::inet_pton(AF_INET6, Ip.c_str(), &addr.sin6_addr);
      length = sizeof addr;
    } else {
      auto& addr = reinterpret_cast<sockaddr_in&>(storage);
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<std::uint16_t>(Port));
      ::inet_pton(AF_INET, Ip.c_str(), &addr.sin_addr);
      length = sizeof addr;
    }
    const int s = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(s, reinterpret_cast<sockaddr*>(&storage), length) == 0) {
      result = s;
    } else {
      ::close(s);
    }
  });
  worker.join();
  return result;
}

// Scans only writable mappings by reading /proc/<pid>/mem, which needs permission to trace the
// process.
bool ProcessMemoryHolds(pid_t Pid, const std::string& Bytes) {
  const std::string maps = ReadFile("/proc/" + std::to_string(Pid) + "/maps");
  const int mem = ::open(("/proc/" + std::to_string(Pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (mem < 0) {
    ADD_FAILURE() << "cannot read the memory of " << Pid << ": " << std::strerror(errno);
    return false;
  }
  bool found = false;
  std::size_t start = 0;
  while (!found && start < maps.size()) {
    const std::size_t end = maps.find('\n', start);
    const std::string line = maps.substr(start, end == std::string::npos ? std::string::npos : end - start);
    start = end == std::string::npos ? maps.size() : end + 1;
    // "from-to perms offset dev inode [path]": the writable private mappings,
    // not a sanitizer's shadow (terabytes reserved, next to nothing used).
    unsigned long from = 0, to = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &from, &to, perms) != 3 || perms[1] != 'w') continue;
    if (line.find("[vvar]") != std::string::npos || line.find("[vsyscall]") != std::string::npos) continue;
    // Mappings larger than 4 GiB are skipped.
    if (to - from > (1ul << 32)) continue;
    // Read in chunks that overlap by the length of Bytes, so that nothing
    // between two chunks is missed.
    constexpr std::size_t kChunk = 1 << 20;
    std::string chunk;
    // With an 8-byte Bytes and 1 MiB chunks, the next read starts 8 bytes before the previous end,
    // so a match crossing the boundary falls entirely within the next chunk.
    for (unsigned long at = from; !found && at < to;) {
      chunk.resize(std::min<unsigned long>(kChunk, to - at));
      const ssize_t got = ::pread(mem, chunk.data(), chunk.size(), static_cast<off_t>(at));
      if (got <= 0) break;
      chunk.resize(static_cast<std::size_t>(got));
      found = chunk.find(Bytes) != std::string::npos;
      // A read no longer than Bytes would not move at forward, so the mapping is abandoned.
      if (static_cast<unsigned long>(got) <= Bytes.size()) break;
      at += static_cast<unsigned long>(got) - Bytes.size();
    }
  }
  ::close(mem);
  return found;
}

// A child that has not ended gives Status -1; the destructor of process then kills it.
TRunResult RunToEnd(const TProcessOptions& Options) {
  TServiceProcess process(Options);
  TRunResult result;
  const std::optional<int> status = process.Wait();
  EXPECT_TRUE(status.has_value()) << "the program did not end";
  result.Status = status.value_or(-1);
  result.Out = process.Stdout();
  result.Err = process.Stderr();
  return result;
}

std::vector<std::string> EventEntries(const std::string& FileName) {
  // Keeps the text from the level word onward, so a line of a timestamp followed by "error bad
  // login" yields "error bad login". Lines that do not match are kept with a "malformed: " prefix.
  static const std::regex entry("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d ((information|error) .*)");
  std::vector<std::string> result;
  const std::string content = ReadFile(FileName);
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    // A final line without its newline is left out.
    if (end == std::string::npos) break;  // a line still being written
    const std::string line = content.substr(start, end - start);
    std::smatch m;
    result.push_back(std::regex_match(line, m, entry) ? m[1].str() : "malformed: " + line);
    start = end + 1;
  }
  return result;
}

TLineClient::~TLineClient() {
  if (FSocket >= 0) ::close(FSocket);
}

// Appends CRLF and loops over partial sends. MSG_NOSIGNAL keeps a closed peer from raising
// SIGPIPE, and any other error silently abandons the rest.
void TLineClient::Send(const std::string& Line) {
  const std::string data = Line + "\r\n";
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(FSocket, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Returns one line without its CRLF; bytes after it stay in FPending for the next call. Returns
// nullopt when the peer closes, or on timeout (also recorded as a test failure).
std::optional<std::string> TLineClient::ReadLine() {
  for (;;) {
    const std::size_t end = FPending.find("\r\n");
    if (end != std::string::npos) {
      std::string line = FPending.substr(0, end);
      FPending.erase(0, end + 2);
      return line;
    }
    pollfd p{FSocket, POLLIN, 0};
    if (::poll(&p, 1, kReadLimitMs) <= 0) {
      ADD_FAILURE() << "no reply from the server";
      return std::nullopt;
    }
    char buf[4096];
    const ssize_t n = ::recv(FSocket, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    FPending.append(buf, static_cast<std::size_t>(n));
  }
}

// An empty string stands for no reply.
std::string TLineClient::Command(const std::string& Line) {
  Send(Line);
  return ReadLine().value_or("");
}

// Discards incoming data until the peer closes (end of file or reset gives true); a timeout or any
// other error gives false.
bool TLineClient::WaitClosed() {
  FPending.clear();
  for (;;) {
    pollfd p{FSocket, POLLIN, 0};
    if (::poll(&p, 1, kReadLimitMs) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::recv(FSocket, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n < 0) return false;
  }
}

TServerNetwork::TServerNetwork(const TServiceProcess& Server, int Port) {
  const bool listening = WaitUntil([&] {
    const int s = Server.Connect("127.0.0.1", Port);
    if (s >= 0) ::close(s);
    return s >= 0;
  });
  EXPECT_TRUE(listening) << "the server does not listen";
  if (listening) FHandle = ::open(("/proc/" + std::to_string(Server.Pid()) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
}

TServerNetwork::~TServerNetwork() {
  if (FHandle >= 0) ::close(FHandle);
}

// Connects to the loopback address inside the held namespace, or returns -1 when no handle was
// opened or setns fails.
int TServerNetwork::Connect(int Port) const {
  int result = -1;
  // setns changes the calling thread only: a thread of its own does it.
  std::thread worker([&] {
    if (FHandle < 0 || ::setns(FHandle, CLONE_NEWNET) != 0) return;
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(Port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      result = s;
    } else {
      ::close(s);
    }
  });
  worker.join();
  return result;
}

// Returns the status line and the body, or an empty pair if connecting or sending fails. Under
// HTTP/1.0 the server closes after replying, so reading runs until end of file or a poll timeout;
// a response without a header end is returned whole as the first value.
std::pair<std::string, std::string> ScrapeMetrics(const TServiceProcess& Process, const std::string& Ip, int Port) {
  const int socket = Process.Connect(Ip, Port);
  if (socket < 0) return {};
  const std::string request = "GET /metrics HTTP/1.0\r\nHost: " + Ip + "\r\n\r\n";
  if (::send(socket, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(socket);
    return {};
  }
  std::string response;
  char buf[8192];
  for (;;) {
    pollfd p{socket, POLLIN, 0};
    if (::poll(&p, 1, 120000) <= 0) break;
    const ssize_t n = ::recv(socket, buf, sizeof buf, 0);
    if (n <= 0) break;
    response.append(buf, static_cast<std::size_t>(n));
  }
  ::close(socket);
  const std::size_t head = response.find("\r\n\r\n");
  if (head == std::string::npos) return {response, ""};
  return {response.substr(0, response.find("\r\n")), response.substr(head + 4)};
}

// Finds a line of the form "Name value" and returns the value. With Text "\ncorv_x 3\n" and Name
// "corv_x", start is at + 8, past the newline, the name and the space, giving "3". The leading
// newline in the search means the first line of Text is never matched.
std::string Sample(const std::string& Text, const std::string& Name) {
  const std::size_t at = Text.find("\n" + Name + " ");
  if (at == std::string::npos) return "";
  const std::size_t start = at + Name.size() + 2;
  return Text.substr(start, Text.find('\n', start) - start);
}

}  // namespace corv::test
