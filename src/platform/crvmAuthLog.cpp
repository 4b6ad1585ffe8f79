#include "platform/crvmAuthLog.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace corv {

struct TcorvAuthLog::TFile {
  explicit TFile(int Handle) : Fd(Handle) {}
  ~TFile() { ::close(Fd); }
  TFile(const TFile&) = delete;
  TFile& operator=(const TFile&) = delete;
  const int Fd;
};

std::string FormatAuthLogLine(std::time_t At, std::string_view Ident, long Pid, std::string_view Text) {
  std::tm tm{};
  localtime_r(&At, &tm);
  char stamp[32];
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  std::string line(stamp, n);
  line += ' ';
  line += Ident;
  line += '[';
  line += std::to_string(Pid);
  line += "]: ";
  line += Text;
  line += '\n';
  return line;
}

TcorvAuthLog::TcorvAuthLog() = default;
TcorvAuthLog::~TcorvAuthLog() = default;

void TcorvAuthLog::SetFileName(const std::string& FileName) {
  TLockGuard guard(FLock);
  if (FileName == FFileName) return;
  FFileName = FileName;
  FFile.reset();
  FFailed = false;
}

std::string TcorvAuthLog::FileName() const {
  TLockGuard guard(FLock);
  return FFileName;
}

void TcorvAuthLog::Reopen() {
  TLockGuard guard(FLock);
  FFile.reset();
  FFailed = false;
}

void TcorvAuthLog::WriteLine(bool Failure, std::string_view Text) {
  ::syslog(LOG_MAIL | (Failure ? LOG_NOTICE : LOG_INFO), "%.*s", static_cast<int>(Text.size()), Text.data());
  std::shared_ptr<TFile> file;
  std::string error;
  {
    TLockGuard guard(FLock);
    if (!FFile && !FFailed && !FFileName.empty()) {
      int fd;
      do {
        fd = ::open(FFileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
      } while (fd < 0 && errno == EINTR);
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
  if (!file) return;
  const std::string line = FormatAuthLogLine(std::time(nullptr), Ident, static_cast<long>(::getpid()), Text);
  ssize_t written;
  do {
    written = ::write(file->Fd, line.data(), line.size());  // one write: lines of many threads never mix
  } while (written < 0 && errno == EINTR);
  // A full disk costs the line only.
}

}  // namespace corv
