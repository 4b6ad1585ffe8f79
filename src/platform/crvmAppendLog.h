// A log file kept open between lines, shared by the logs that append to a
// file of their own (the traffic log, the login lines).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/crvmSync.h"

namespace corv {

// Each line goes out in one write() to a file opened with O_APPEND (created
// when missing, mode 0640), so lines of many threads never mix and no lock is
// held while writing. The file is opened at the first line after
// SetFileName or Reopen; when that fails, OnError is called once with the
// reason and lines are dropped until the next Reopen. Thread safe: any
// thread may append, reopen or set the file; OnError is set before use.
class TcorvAppendLog {
public:
  TcorvAppendLog();
  ~TcorvAppendLog();
  TcorvAppendLog(const TcorvAppendLog &) = delete;
  TcorvAppendLog &operator=(const TcorvAppendLog &) = delete;

  // The file of the next lines; empty for none. The open file (if another)
  // is closed.
  void SetFileName(const std::string &FileName) EXCLUDES(FLock);
  std::string FileName() const EXCLUDES(FLock);
  // Closes the file; the next line opens it by its name again (after a log
  // rotation has moved it away), and a failure is reported again.
  void Reopen() EXCLUDES(FLock);
  // Appends Line as it is (the caller formats it, line end included). A full
  // disk costs the line only.
  void Append(std::string_view Line) EXCLUDES(FLock);

  // Told the reason when the file cannot be opened: "Cannot open the log file
  // FILE: REASON". Called on the writing thread, without a lock held.
  std::function<void(const std::string &)> OnError;

private:
  struct TFile;
  mutable TCriticalSection FLock;
  std::string FFileName GUARDED_BY(FLock);
  // The open file, shared with the writers that use it at the moment: a
  // reopen never closes a descriptor under a write.
  std::shared_ptr<TFile> FFile GUARDED_BY(FLock);
  bool FFailed GUARDED_BY(FLock) =
      false; // the open failed; nothing is tried until Reopen
};

} // namespace corv
