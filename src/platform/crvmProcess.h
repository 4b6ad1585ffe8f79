// Facts about the running program: its own file and folder, its thread ids.
#pragma once

#include <cstdint>
#include <string>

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

}  // namespace corv
