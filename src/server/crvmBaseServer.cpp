#include "server/crvmBaseServer.h"

#include <cerrno>
#include <charconv>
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

// Appends the entry for Text to Line (see FormatLogLine): sized once and
// copied in, since every command and reply passes here.
void AppendLogLine(std::string& Line, std::string_view Text) {
  const std::string& when = LogDateTimeNow();
  char id[16];
  const std::size_t idSize = static_cast<std::size_t>(std::to_chars(id, id + sizeof id, CurrentThreadId()).ptr - id);
  const std::size_t start = Line.size();
  Line.resize(start + when.size() + idSize + Text.size() + 8);
  char* out = Line.data() + start;
  const auto put = [&out](const char* Bytes, std::size_t Size) {
    std::memcpy(out, Bytes, Size);
    out += Size;
  };
  put("[", 1);
  put(when.data(), when.size());
  put("] [", 3);
  put(id, idSize);
  put("] ", 2);
  // A CR or LF inside Text (a client may put a lone one into a command line)
  // would end the entry early and let the peer's bytes pass for entries of
  // their own: each is written as a blank.
  char* const textStart = out;
  put(Text.data(), Text.size());
  for (const char breaking : {'\r', '\n'}) {
    char* at = textStart;
    while ((at = static_cast<char*>(std::memchr(at, breaking, static_cast<std::size_t>(out - at)))) != nullptr) {
      *at++ = ' ';
    }
  }
  put("\r\n", 2);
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
