#include "server/crvmBaseServer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

// Writes every byte of Line to Fd; false when a write fails.
bool WriteWhole(int Fd, std::string_view Line) {
  const char* p = Line.data();
  std::size_t left = Line.size();
  while (left > 0) {
    const ssize_t n = ::write(Fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

int OpenLogFile(const std::string& FileName) {
  int fd;
  do {
    fd = ::open(FileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

std::string FormatLogLine(std::string_view Text) {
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
  return line;
}

void WriteLogLine(const std::string& Text, const std::string& FileName) {
  if (FileName.empty()) return;
  const std::string line = FormatLogLine(Text);
  const int fd = OpenLogFile(FileName);
  if (fd < 0) return;
  (void)WriteWhole(fd, line);  // failures are swallowed
  ::close(fd);
}

struct TcorvTrafficLog::TFile {
  explicit TFile(int Handle) : Fd(Handle) {}
  ~TFile() { ::close(Fd); }
  TFile(const TFile&) = delete;
  TFile& operator=(const TFile&) = delete;
  const int Fd;
};

TcorvTrafficLog::TcorvTrafficLog() = default;
TcorvTrafficLog::~TcorvTrafficLog() = default;

void TcorvTrafficLog::SetFileName(const std::string& FileName) {
  TLockGuard guard(FLock);
  if (FileName == FFileName) return;
  FFileName = FileName;
  FFile.reset();
  FFailed = false;
}

void TcorvTrafficLog::Reopen() {
  TLockGuard guard(FLock);
  FFile.reset();
  FFailed = false;
}

void TcorvTrafficLog::WriteLine(std::string_view Text) {
  std::shared_ptr<TFile> file;
  std::string error;
  {
    TLockGuard guard(FLock);
    if (!FFile && !FFailed && !FFileName.empty()) {
      const int fd = OpenLogFile(FFileName);
      if (fd >= 0) {
        try {
          FFile = std::make_shared<TFile>(fd);
        } catch (...) {
          ::close(fd);
          throw;
        }
      } else {
        FFailed = true;
        error = "Cannot open the log file " + FFileName + ": " + std::strerror(errno);
      }
    }
    file = FFile;
  }
  if (!error.empty() && OnError) OnError(error);
  if (file) (void)WriteWhole(file->Fd, FormatLogLine(Text));  // a full disk costs the line only
}

}  // namespace corv
