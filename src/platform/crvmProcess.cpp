/*
 * Reports facts about the running program and its host (its file path, thread and process ids,
 * host name, wall-clock time) and runs other programs to their end. CurrentThreadId caches the
 * kernel id per thread and clears the cache in a forked child.
 */
#include "platform/crvmProcess.h"

#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "common/crvmUtils.h"

extern char** environ;

namespace corv {

std::string ProgramPath() {
  char buf[PATH_MAX];
  // readlink adds no terminating zero, so the string takes exactly the n bytes returned; a failure
  // gives the empty string.
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::string();
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string ProgramFolder() {
  const std::string folder = FolderPart(ProgramPath());
  return folder.empty() ? std::string("./") : folder;
}

std::string ProgramPathWithExtension(const std::string& Extension) {
  const std::string path = ProgramPath();
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  // A dot counts only inside the last path part and not as its first character: "/opt/a.b/tool"
  // gets ".log" appended, "/usr/bin/x.bin" becomes "/usr/bin/x.log".
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1)) {
    return path.substr(0, dot) + Extension;
  }
  return path + Extension;
}

namespace {

// The calling thread's id, once asked; a forked child's one thread starts
// over (see CurrentThreadId).
thread_local std::uint32_t tThreadId = 0;

void ForgetThreadIdInChild() { tThreadId = 0; }

}  // namespace

std::uint32_t CurrentThreadId() {
  // Asked for every log line; a thread's id never changes, so the system is
  // asked once per thread. The thread that forks a child process goes on in
  // the child under a new id, which the child asks for afresh.
  static const int registered = ::pthread_atfork(nullptr, nullptr, &ForgetThreadIdInChild);
  (void)registered;
  if (tThreadId == 0) tThreadId = static_cast<std::uint32_t>(::syscall(SYS_gettid));
  return tThreadId;
}

std::string HostName() {
  char name[256] = "";
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

std::uint32_t CurrentProcessId() { return static_cast<std::uint32_t>(::getpid()); }

std::uint64_t WallClockMicroseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // 2 s and 500,000 ns give 2 * 1,000,000 + 500 = 2,000,500 microseconds.
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
}

std::string TcorvProcessEnd::Text() const {
  if (Exited) return "exit status " + std::to_string(Status);
  const char* name = ::sigdescr_np(Signal);
  return "signal " + std::to_string(Signal) + (name != nullptr ? " (" + std::string(name) + ")" : std::string());
}

bool RunProgram(const std::vector<std::string>& Words, TcorvProcessEnd& End, std::string& Error) {
  std::string command;
  for (const std::string& word : Words) command += (command.empty() ? "" : " ") + word;
  // A copy, because argv needs non-const char pointers; argv[0] is both the program looked up in
  // PATH and its first argument.
  std::vector<std::string> words = Words;
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp returns its error number rather than setting errno.
  const int error = ::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  if (error != 0) {
    Error = "cannot run \"" + command + "\": " + std::strerror(error);
    return false;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      Error = "cannot wait for \"" + command + "\": " + std::strerror(errno);
      return false;
    }
  }
  End.Exited = WIFEXITED(status);
  // Status stays 0 when the child did not exit; Signal is set only when a signal ended it.
  End.Status = End.Exited ? WEXITSTATUS(status) : 0;
  End.Signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return true;
}

}  // namespace corv
