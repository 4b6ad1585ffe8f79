// The settings side of every server: log settings, the abstract server with
// its bindings and time-out, and the traffic-log writer.
#pragma once

#include <ctime>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/crvmSync.h"
#include "platform/crvmAppendLog.h"
#include "server/crvmClasses.h"

namespace corv {

// Log settings of one server or configuration section.
class TLog {
 public:
  TLog();  // Active false, FileName = the program's path with ".log" as extension

  bool Active = false;
  std::string FileName;

  void Assign(const TLog& Source) {
    Active = Source.Active;
    FileName = Source.FileName;
  }
};

// The traffic-log file of one server, kept open between lines (see
// TcorvAppendLog for how it is opened, shared and reopened).
//
// A connection's replies need not reach the file one write each: HoldLine
// keeps an entry in a buffer of the calling thread, and the held entries go
// out ahead of the next one written, or by Release. A connection releases
// them before it sends bytes to its client, so the file never lags behind
// what a client has been sent, and a command is in the file before it runs.
class TcorvTrafficLog : public TcorvAppendLog {
 public:
  // Appends Text as one entry, formatted as WriteLogLine does, after the
  // entries this thread holds for this log.
  void WriteLine(std::string_view Text);
  // Formats Text as WriteLine does, for the file at the next WriteLine or
  // Release on this thread (at once when much is held).
  void HoldLine(std::string_view Text);
  // Writes the entries this thread holds for this log, if any.
  void Release();
};

// An error raised by a server's activation (for example a bind that failed).
class EServerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Abstract server: bindings, log settings and the read time-out. Settings are
// written before activation and only read afterwards, so they take no lock.
class TcorvBaseServer {
 public:
  TcorvBaseServer();
  virtual ~TcorvBaseServer();
  TcorvBaseServer(const TcorvBaseServer&) = delete;
  TcorvBaseServer& operator=(const TcorvBaseServer&) = delete;

  bool Active() const { return GetActive(); }

  virtual bool GetActive() const = 0;
  // May throw EServerError (and, in derived servers, their own errors).
  virtual void SetActive(bool Value) = 0;

  TcorvBindings& Bindings() { return FBindings; }
  const TcorvBindings& Bindings() const { return FBindings; }
  bool BindToAll() const { return FBindToAll; }
  void SetBindToAll(bool Value) { FBindToAll = Value; }
  int DefaultPort() const { return FDefaultPort; }
  void SetDefaultPort(int Value) { FDefaultPort = Value; }
  TLog& Log() { return FLog; }
  const TLog& Log() const { return FLog; }
  // The writer of the traffic log (Log().FileName while active).
  TcorvTrafficLog& TrafficLog() { return FTrafficLog; }
  // Time-out of one line read from a client, in milliseconds.
  int Timeout() const { return FTimeout; }
  void SetTimeout(int Value) { FTimeout = Value; }

 private:
  int FTimeout = 300000;
  int FDefaultPort = 0;
  TcorvBindings FBindings;
  bool FBindToAll = true;
  TLog FLog;
  TcorvTrafficLog FTrafficLog;
};

// Appends "[" local date-time "] [" thread id "] " Text CR LF to FileName,
// creating the file when missing. A CR or LF inside Text is written as a
// blank, so one call is always one line. Thread safe: one write() to a file
// opened with O_APPEND keeps lines whole. Every failure is swallowed.
void WriteLogLine(const std::string& Text, const std::string& FileName);
// The line WriteLogLine writes for Text, CR LF included.
std::string FormatLogLine(std::string_view Text);

// The local date-time as the log writes it: the locale's short date ("%x"),
// then a blank and the long time ("%X") unless it is exactly midnight.
std::string FormatLogDateTime(std::time_t Seconds);

}  // namespace corv
