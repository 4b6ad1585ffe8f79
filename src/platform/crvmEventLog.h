// The system event log of the service: syslog, and optionally a plain file.
#pragma once

#include <ctime>
#include <string>

#include "common/crvmSync.h"

namespace corv {

enum class TEventType { Information, Error };

// The word a file entry carries for Type: "information" or "error".
const char* EventTypeWord(TEventType Type);

// One entry of the file sink, without its line end: the local date-time
// "YYYY-MM-DD HH:MM:SS", a blank, the type word, a blank and Text with every
// CR and LF replaced by a blank, so that an entry is always one line.
std::string FormatEventLine(std::time_t At, TEventType Type, const std::string& Text);

// Writes event entries to syslog (facility daemon; information as LOG_INFO,
// error as LOG_ERR) under the source name given at construction, and appends
// each entry as one line to FileName when it is set. syslog drops entries
// silently where no syslog daemon listens; the file sink is what tests read.
// One object per process (syslog's ident is process-wide). Thread safe.
class TcrvmEventLog {
 public:
  // Source must outlive the object: syslog keeps the pointer.
  explicit TcrvmEventLog(const char* Source);
  ~TcrvmEventLog();  // closes a held file
  TcrvmEventLog(const TcrvmEventLog&) = delete;
  TcrvmEventLog& operator=(const TcrvmEventLog&) = delete;

  // The file every entry is also appended to; empty for none, "-" for the
  // standard output. The file is opened (created when missing, mode 0640)
  // for each entry, so it may be rotated; it must be a regular file, and a
  // symbolic link in its place is not followed (see OpenForAppend).
  void SetFileName(const std::string& Value) EXCLUDES(FLock);
  std::string FileName() const EXCLUDES(FLock);
  // Opens the file as an entry would (creating it when missing): false with
  // the path and the system's reason in Error when that fails. True without
  // a file.
  bool CheckFile(std::string& Error) const EXCLUDES(FLock);
  // Opens the file once and appends every later entry through that
  // descriptor, so that the entries still reach it after the process gave up
  // the rights to open it (a drop of root). A file that cannot be opened
  // keeps the entry-by-entry opening. Does nothing without a file.
  void HoldFile() EXCLUDES(FLock);

  // Writes one entry. Never fails: a file that cannot be written loses the
  // entry there, syslog still has it.
  void LogMessage(const std::string& Text, TEventType Type) EXCLUDES(FLock);

 private:
  mutable TCriticalSection FLock;
  std::string FFileName GUARDED_BY(FLock);
  int FHeldFile GUARDED_BY(FLock) = -1;  // HoldFile's descriptor of FFileName, or -1
};

}  // namespace corv
