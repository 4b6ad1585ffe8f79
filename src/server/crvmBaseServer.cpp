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

std::string FormatLogLine(std::string_view Text) {
  std::string line;
  line.reserve(Text.size() + 64);
  line += '[';
  line += FormatLogDateTime(std::time(nullptr));
  line += "] [";
  line += std::to_string(CurrentThreadId());
  line += "] ";
  // A CR or LF inside Text (a client may put a lone one into a command line)
  // would end the entry early and let the peer's bytes pass for entries of
  // their own: each is written as a blank.
  const std::size_t textStart = line.size();
  line += Text;
  for (std::size_t i = textStart; i < line.size(); ++i) {
    if (line[i] == '\r' || line[i] == '\n') line[i] = ' ';
  }
  line += "\r\n";
  return line;
}

void WriteLogLine(const std::string& Text, const std::string& FileName) {
  if (FileName.empty()) return;
  const std::string line = FormatLogLine(Text);
  const TcorvFd fd(OpenForAppend(FileName, kLogFileMode));
  if (fd.Get() < 0) return;
  (void)WriteAll(fd.Get(), line);  // failures are swallowed
}

void TcorvTrafficLog::WriteLine(std::string_view Text) { Append(FormatLogLine(Text)); }

}  // namespace corv
