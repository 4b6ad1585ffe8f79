// The login lines: one line per login success or failure, to syslog under
// facility mail and, when a file is set, appended to that file.
#pragma once

#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/crvmSync.h"

namespace corv {

// One entry of the file, with its line end: the local date-time
// "YYYY-MM-DD HH:MM:SS", a blank, Ident, "[" Pid "]: " and Text, so that the
// file reads like a syslog file and one fail2ban filter serves both.
std::string FormatAuthLogLine(std::time_t At, std::string_view Ident, long Pid, std::string_view Text);

// Writes login lines. syslog gets each line with facility mail (LOG_NOTICE
// for a failure, LOG_INFO otherwise) under the process's syslog ident, by a
// syslog() call per line: the ident and facility the event log opened stay
// the process's own. The file is opened (created when missing, mode 0640)
// at the first line after SetFileName or Reopen and kept open; each line
// goes out in one write() to the file opened with O_APPEND, so lines of many
// threads never mix. When the open fails, OnError is called once with the
// reason and file lines are dropped until the next Reopen.
//
// Threads: any thread may write, reopen or set the file; OnError and Ident
// are set before use.
class TcorvAuthLog {
 public:
  TcorvAuthLog();
  ~TcorvAuthLog();
  TcorvAuthLog(const TcorvAuthLog&) = delete;
  TcorvAuthLog& operator=(const TcorvAuthLog&) = delete;

  // The file of the next lines; empty for none. The open file (if another) is closed.
  void SetFileName(const std::string& FileName) EXCLUDES(FLock);
  std::string FileName() const EXCLUDES(FLock);
  // Closes the file; the next line opens it by its name again (after a log
  // rotation has moved it away), and a failure is reported again.
  void Reopen() EXCLUDES(FLock);
  // Writes Text (one line, without line end; the caller keeps CR and LF out)
  // to syslog and to the file.
  void WriteLine(bool Failure, std::string_view Text) EXCLUDES(FLock);

  // The name the file's lines carry; the service's syslog ident.
  std::string Ident = "corvaneMailPOP3Server";
  // Told "Cannot open the log file FILE: REASON"; called on the writing
  // thread, without a lock held.
  std::function<void(const std::string&)> OnError;

 private:
  struct TFile;
  mutable TCriticalSection FLock;
  std::string FFileName GUARDED_BY(FLock);
  // The open file, shared with the writers using it at the moment: a reopen
  // never closes a descriptor under a write.
  std::shared_ptr<TFile> FFile GUARDED_BY(FLock);
  bool FFailed GUARDED_BY(FLock) = false;
};

}  // namespace corv
