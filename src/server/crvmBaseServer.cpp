#include "server/crvmBaseServer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

#include "common/crvmSync.h"
#include "platform/crvmProcess.h"

namespace corv {

TLog::TLog() : FileName(ProgramPathWithExtension(".log")) {}

TcorvBaseServer::TcorvBaseServer() = default;
TcorvBaseServer::~TcorvBaseServer() = default;

std::string FormatLogDateTime(std::time_t Seconds) {
  std::tm tm{};
  localtime_r(&Seconds, &tm);
  char buf[128];
  std::size_t n = std::strftime(buf, sizeof buf, "%x", &tm);
  std::string result(buf, n);
  if (tm.tm_hour != 0 || tm.tm_min != 0 || tm.tm_sec != 0) {
    n = std::strftime(buf, sizeof buf, "%X", &tm);
    result += ' ';
    result.append(buf, n);
  }
  return result;
}

namespace {
TCriticalSection& LogLock() {
  static TCriticalSection lock;
  return lock;
}
}  // namespace

void WriteLogLine(const std::string& Text, const std::string& FileName) {
  if (FileName.empty()) return;
  std::string line;
  line.reserve(Text.size() + 64);
  line += '[';
  line += FormatLogDateTime(std::time(nullptr));
  line += "] [";
  line += std::to_string(CurrentThreadId());
  line += "] ";
  // A CR or LF inside Text (a client may put a lone one into a command line)
  // would end the entry early and let the peer's bytes pass for entries of
  // their own: each is written as a blank.
  const std::size_t textStart = line.size();
  line += Text;
  for (std::size_t i = textStart; i < line.size(); ++i) {
    if (line[i] == '\r' || line[i] == '\n') line[i] = ' ';
  }
  line += "\r\n";

  TLockGuard guard(LogLock());
  const int fd = ::open(FileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return;
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace corv
