#include "platform/crvmProcess.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>

#include "common/crvmUtils.h"

namespace corv {

std::string ProgramPath() {
  char buf[PATH_MAX];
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
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1)) {
    return path.substr(0, dot) + Extension;
  }
  return path + Extension;
}

std::uint32_t CurrentThreadId() {
  // Asked for every log line; a thread's id never changes (and this process
  // never forks), so the system is asked once per thread.
  thread_local const auto id = static_cast<std::uint32_t>(::syscall(SYS_gettid));
  return id;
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
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
}

}  // namespace corv
