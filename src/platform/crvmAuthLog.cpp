/*
 * Sends each login line to syslog under facility mail, then appends it in syslog-like form to the
 * file when one is set.
 */
#include "platform/crvmAuthLog.h"

#include <syslog.h>
#include <unistd.h>

#include "common/crvmDateTime.h"

namespace corv {

std::string FormatAuthLogLine(std::time_t At, std::string_view Ident, long Pid, std::string_view Text) {
  std::string line = FormatLocalStamp(At);
  line += ' ';
  line += Ident;
  line += '[';
  line += std::to_string(Pid);
  line += "]: ";
  line += Text;
  line += '\n';
  return line;
}

void TcorvAuthLog::WriteLine(bool Failure, std::string_view Text) {
  ::syslog(LOG_MAIL | (Failure ? LOG_NOTICE : LOG_INFO), "%.*s", static_cast<int>(Text.size()), Text.data());
  if (FileName().empty()) return;
  // Each file line is stamped with the current time and this process's id.
  Append(FormatAuthLogLine(std::time(nullptr), Ident, static_cast<long>(::getpid()), Text));
}

}  // namespace corv
