// The login lines: one line per login success or failure, to syslog under
// facility mail and, when a file is set, appended to that file.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "platform/crvmAppendLog.h"

namespace corv {

// One entry of the file, with its line end: the local date-time
// "YYYY-MM-DD HH:MM:SS", a blank, Ident, "[" Pid "]: " and Text, so that the
// file reads like a syslog file and one fail2ban filter serves both.
std::string FormatAuthLogLine(std::time_t At, std::string_view Ident, long Pid, std::string_view Text);

// Writes login lines. syslog gets each line with facility mail (LOG_NOTICE
// for a failure, LOG_INFO otherwise) under the process's syslog ident, by a
// syslog() call per line: the ident and facility the event log opened stay
// the process's own. The file, when set, gets each line as
// FormatAuthLogLine writes it (see TcorvAppendLog for how it is opened,
// shared and reopened).
//
// Threads: any thread may write, reopen or set the file; OnError and Ident
// are set before use.
class TcorvAuthLog : public TcorvAppendLog {
 public:
  // Writes Text (one line, without line end; the caller keeps CR and LF out)
  // to syslog and to the file.
  void WriteLine(bool Failure, std::string_view Text);

  // The name the file's lines carry; the service's syslog ident.
  std::string Ident = "corvaneMailPOP3Server";
};

}  // namespace corv
