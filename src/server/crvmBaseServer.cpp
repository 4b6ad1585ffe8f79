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

// The start of this thread's entries in the current second, "[date time]
// [thread] "; made again only when the second changes, since a busy
// connection writes many lines a second.
const std::string& EntryStartNow() {
  struct TEntryStart {
    std::time_t Second = -1;
    std::string Text;
  };
  thread_local TEntryStart start;
  const std::time_t now = std::time(nullptr);
  if (now != start.Second) {
    start.Text.assign(1, '[').append(FormatLogDateTime(now)).append("] [");
    start.Text.append(std::to_string(CurrentThreadId())).append("] ");
    start.Second = now;
  }
  return start.Text;
}

// Appends the entry for Text to Line (see FormatLogLine).
void AppendLogLine(std::string& Line, std::string_view Text) {
  Line.append(EntryStartNow());
  const std::size_t textStart = Line.size();
  Line.append(Text);
  // A CR or LF inside Text (a client may put a lone one into a command line)
  // would end the entry early and let the peer's bytes pass for entries of
  // their own: each is written as a blank.
  for (const char breaking : {'\r', '\n'}) {
    char* at = Line.data() + textStart;
    char* const end = Line.data() + Line.size();
    while ((at = static_cast<char*>(std::memchr(at, breaking, static_cast<std::size_t>(end - at)))) != nullptr) {
      *at++ = ' ';
    }
  }
  Line.append("\r\n", 2);
}

// The entries this thread holds for one traffic log.
struct THeldLines {
  TcorvTrafficLog* Log = nullptr;
  std::string Lines;
};
thread_local THeldLines tHeld;

// Held entries beyond this size go to the file at once; a buffer grown
// beyond the kept size (by a long message) is given back after its write.
constexpr std::size_t kHeldLimit = 64 * 1024;
constexpr std::size_t kKeptCapacity = 4096;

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
  HoldLine(Text);
  Release();
}

void TcorvTrafficLog::HoldLine(std::string_view Text) {
  // Another log's entries (not met in practice: a thread serves one server)
  // keep their place ahead of this one's.
  if (tHeld.Log != this && tHeld.Log != nullptr) tHeld.Log->Release();
  tHeld.Log = this;
  AppendLogLine(tHeld.Lines, Text);
  if (tHeld.Lines.size() >= kHeldLimit) Release();
}

void TcorvTrafficLog::Release() {
  if (tHeld.Log != this) return;
  tHeld.Log = nullptr;
  if (tHeld.Lines.empty()) return;
  try {
    Append(tHeld.Lines);
  } catch (...) {
    tHeld.Lines.clear();
    throw;
  }
  tHeld.Lines.clear();
  if (tHeld.Lines.capacity() > kKeptCapacity) std::string().swap(tHeld.Lines);
}

}  // namespace corv
