#include "server/crvmBaseServer.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include "common/crvmSync.h"
#include "platform/crvmFileIO.h"
#include "platform/crvmProcess.h"

namespace corv {

namespace {
// Log files are read by the server's group as well.
constexpr unsigned kLogFileMode = 0640;
}  // namespace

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

// The date-time text of the current second; made again only when the second
// changes, since a busy connection writes many lines a second.
const std::string& LogDateTimeNow() {
  thread_local std::time_t second = -1;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != second) {
    text = FormatLogDateTime(now);
    second = now;
  }
  return text;
}

// Appends the entry for Text to Line (see FormatLogLine).
void AppendLogLine(std::string& Line, std::string_view Text) {
  Line += '[';
  Line += LogDateTimeNow();
  Line += "] [";
  Line += std::to_string(CurrentThreadId());
  Line += "] ";
  // A CR or LF inside Text (a client may put a lone one into a command line)
  // would end the entry early and let the peer's bytes pass for entries of
  // their own: each is written as a blank.
  const std::size_t textStart = Line.size();
  Line += Text;
  for (const char breaking : {'\r', '\n'}) {
    char* at = Line.data() + textStart;
    char* const end = Line.data() + Line.size();
    while ((at = static_cast<char*>(std::memchr(at, breaking, static_cast<std::size_t>(end - at)))) != nullptr) {
      *at++ = ' ';
    }
  }
  Line += "\r\n";
}

}  // namespace

std::string FormatLogLine(std::string_view Text) {
  std::string line;
  line.reserve(Text.size() + 64);
  AppendLogLine(line, Text);
  return line;
}

void WriteLogLine(const std::string& Text, const std::string& FileName) {
  if (FileName.empty()) return;
  const std::string line = FormatLogLine(Text);
  const TcorvFd fd(OpenForAppend(FileName, kLogFileMode));
  if (fd.Get() < 0) return;
  (void)WriteAll(fd.Get(), line);  // failures are swallowed
}

void TcorvTrafficLog::WriteLine(std::string_view Text) {
  // Every command and reply passes here: the line is built in a buffer the
  // thread keeps, unless an unusually long line made it large.
  constexpr std::size_t kKeptCapacity = 4096;
  thread_local std::string line;
  line.clear();
  AppendLogLine(line, Text);
  Append(line);
  if (line.capacity() > kKeptCapacity) std::string().swap(line);
}

}  // namespace corv
