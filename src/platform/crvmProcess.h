// Facts about the running program: its own file and folder, its thread ids.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace corv {

// Absolute path of the running program's file (from /proc/self/exe).
std::string ProgramPath();
// The folder of ProgramPath(), ending with "/".
std::string ProgramFolder();
// ProgramPath() with its extension (if any) replaced by Extension (".log").
std::string ProgramPathWithExtension(const std::string& Extension);
// The kernel thread id of the calling thread.
std::uint32_t CurrentThreadId();
// The machine's host name (gethostname); "localhost" when it has none.
std::string HostName();
// The process id.
std::uint32_t CurrentProcessId();
// Microseconds since the epoch by the wall clock.
std::uint64_t WallClockMicroseconds();

// How a child process ended: by exit (Status) or by a signal (Signal).
struct TcorvProcessEnd {
  bool Exited = false;
  int Status = 0;  // the exit status when Exited
  int Signal = 0;  // the signal that ended it otherwise
  // "exit status N" or "signal N (NAME)".
  std::string Text() const;
};

// Runs the program Words[0] (looked up in PATH) with Words as its argument
// vector and this process's environment, and waits for its end. False with
// Error set ("cannot run \"COMMAND\": REASON", COMMAND being Words joined by
// blanks) when it could not be started or waited for; true otherwise, with
// End saying how it ended. Words must not be empty.
bool RunProgram(const std::vector<std::string>& Words, TcorvProcessEnd& End, std::string& Error);

}  // namespace corv
