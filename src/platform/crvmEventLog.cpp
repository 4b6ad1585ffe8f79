/*
 * Sends every event entry to syslog and, when a file name is set, appends it as one stamped line
 * to that file. One lock guards the file name and an optionally held descriptor. Without a held
 * descriptor, each entry opens and closes the file.
 */
#include "platform/crvmEventLog.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/crvmDateTime.h"
#include "platform/crvmFileIO.h"

namespace corv {

const char* EventTypeWord(TEventType Type) {
  return Type == TEventType::Error ? "error" : "information";
}

std::string FormatEventLine(std::time_t At, TEventType Type, const std::string& Text) {
  std::string line = FormatLocalStamp(At);
  line += ' ';
  line += EventTypeWord(Type);
  line += ' ';
  // CR and LF each become a blank: "a\r\nb" yields "a  b" with two blanks.
  for (const char c : Text) line += (c == '\r' || c == '\n') ? ' ' : c;
  return line;
}

TcrvmEventLog::TcrvmEventLog(const char* Source) { openlog(Source, LOG_PID, LOG_DAEMON); }

TcrvmEventLog::~TcrvmEventLog() {
  closelog();
  TLockGuard guard(FLock);
  if (FHeldFile >= 0) ::close(FHeldFile);
}

void TcrvmEventLog::SetFileName(const std::string& Value) {
  TLockGuard guard(FLock);
  // A held descriptor refers to the old name, so it is closed; HoldFile must run again for the new
  // one.
  if (FHeldFile >= 0) ::close(FHeldFile);
  FHeldFile = -1;
  FFileName = Value;
}

std::string TcrvmEventLog::FileName() const {
  TLockGuard guard(FLock);
  return FFileName;
}

namespace {

int OpenForAppend(const std::string& FileName) {
  return ::open(FileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0640);
}

}  // namespace

bool TcrvmEventLog::CheckFile(std::string& Error) const {
  TLockGuard guard(FLock);
  if (FFileName.empty()) return true;
  const int fd = OpenForAppend(FFileName);
  if (fd < 0) {
    Error = "cannot write " + FFileName + ": " + std::strerror(errno);
    return false;
  }
  ::close(fd);
  return true;
}

void TcrvmEventLog::HoldFile() {
  TLockGuard guard(FLock);
  if (FFileName.empty() || FHeldFile >= 0) return;
  FHeldFile = OpenForAppend(FFileName);
}

void TcrvmEventLog::LogMessage(const std::string& Text, TEventType Type) {
  // "%s": the text is data, never a format.
  syslog(Type == TEventType::Error ? LOG_ERR : LOG_INFO, "%s", Text.c_str());

  // syslog is called before the lock is taken, so it never waits on the file.
  TLockGuard guard(FLock);
  if (FFileName.empty()) return;
  const int fd = FHeldFile >= 0 ? FHeldFile : OpenForAppend(FFileName);
  if (fd < 0) return;
  // One write per entry keeps lines whole even with other appenders.
  (void)WriteAll(fd, FormatEventLine(std::time(nullptr), Type, Text) + "\n");  // a lost line stops nothing
  // Only a descriptor opened for this entry is closed; a held one stays open.
  if (fd != FHeldFile) ::close(fd);
}

}  // namespace corv
