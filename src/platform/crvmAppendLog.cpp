/*
 * Keeps one shared descriptor for a log file. Append opens the file lazily under the lock, copies
 * the shared reference, and then writes outside the lock. SetFileName and Reopen drop the
 * reference so the next Append opens the file again, while writers still holding the old file
 * finish their writes on it.
 */
#include "platform/crvmAppendLog.h"

#include <cerrno>
#include <cstring>

#include "platform/crvmFileIO.h"

namespace corv {

namespace {
constexpr unsigned kLogFileMode = 0640;
} // namespace

struct TcorvAppendLog::TFile {
  explicit TFile(int Handle) : Fd(Handle) {}
  const TcorvFd Fd;
};

TcorvAppendLog::TcorvAppendLog() = default;
TcorvAppendLog::~TcorvAppendLog() = default;

void TcorvAppendLog::SetFileName(const std::string &FileName) {
  TLockGuard guard(FLock);
  if (FileName == FFileName)
    return;
  FFileName = FileName;
  FFile.reset();
  FFailed = false;
}

std::string TcorvAppendLog::FileName() const {
  TLockGuard guard(FLock);
  return FFileName;
}

void TcorvAppendLog::Reopen() {
  TLockGuard guard(FLock);
  FFile.reset();
  FFailed = false;
}

void TcorvAppendLog::Append(std::string_view Line) {
  std::shared_ptr<TFile> file;
  std::string error;
  {
    TLockGuard guard(FLock);
    // FFailed stops retries until Reopen or a new name clears it, so OnError hears each failure
    // once.
    if (!FFile && !FFailed && !FFileName.empty()) {
      const int fd = OpenForAppend(FFileName, kLogFileMode);
      if (fd >= 0) {
        // If allocating the holder throws, the new descriptor is closed before the exception
        // propagates.
        try {
          FFile = std::make_shared<TFile>(fd);
        } catch (...) {
          (void)TcorvFd(fd).Close();
          throw;
        }
      } else {
        FFailed = true;
        error = "Cannot open the log file " + FFileName + ": " +
                AppendFailureReason(errno);
      }
    }
    file = FFile;
  }
  // OnError runs after the lock is released.
  if (!error.empty() && OnError)
    OnError(error);
  if (file)
    (void)WriteAll(file->Fd.Get(), Line);
}

} // namespace corv
