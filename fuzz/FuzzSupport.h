// Helpers shared by the fuzz targets: a private temporary folder that lives
// as long as the fuzzer process, whole-file writing, and a client on loopback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace corv::fuzz {

// A folder of this process (under TMPDIR, else under /dev/shm when it exists,
// so that the file writes of each input stay in memory), created at the first
// call, ending with "/", removed with its content when the process exits
// normally (a crash leaves it to whoever owns TMPDIR).
const std::string& ProcessTempDir();

// Writes Content to Path, replacing the file; aborts when that fails (the
// fuzzer's own setup is broken then).
void WriteFileOrDie(const std::string& Path, std::string_view Content);

// Creates Path as a folder (its parent must exist); aborts on failure
// other than "already exists".
void MakeDirOrDie(const std::string& Path);

// Removes every entry of Folder (ending with "/") except those in Keep,
// without descending: the fuzz targets create plain files only.
void RemoveFilesExcept(const std::string& Folder, std::initializer_list<std::string_view> Keep);

// A socket connected to 127.0.0.1:Port (waiting a little for a local port
// when a busy run has used them up); aborts when it cannot connect.
int ConnectLoopback(int Port);

// Sends Input to 127.0.0.1:Port, ends the sending side and returns what the
// server sent until it closed. Reading and writing go on together, so that
// neither side blocks the other on full buffers.
std::string ConverseOnLoopback(int Port, std::string_view Input);

// The text of one traffic-log line ("[" date-time "] [" thread "] " text),
// without its date and thread; nothing for a piece of an entry that held a
// line break.
std::optional<std::string_view> LogEntryText(std::string_view Line);

// Lines becomes what the code under test gave syslog() since the last call,
// a line end after each line. In the fuzzers, syslog() keeps its lines in
// this process (up to 1 MiB; later lines are dropped until these are taken)
// instead of sending them to the machine's log, which a campaign would flood
// with thousands of login lines a second. The capacities of both buffers are
// kept.
void TakeSyslogLines(std::string& Lines);

// Reports a property that did not hold and aborts, so that libFuzzer keeps
// the input.
[[noreturn]] void Fail(const char* Condition, const char* File, int Line);

inline std::string_view AsText(const std::uint8_t* Data, std::size_t Size) {
  return {reinterpret_cast<const char*>(Data), Size};
}

}  // namespace corv::fuzz

#define FUZZ_CHECK(condition) \
  ((condition) ? (void)0 : ::corv::fuzz::Fail(#condition, __FILE__, __LINE__))
