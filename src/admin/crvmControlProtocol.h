// The control socket's line protocol, both sides.
//
// A request is one line ending in LF (a CR before it is dropped): a command
// word, any case, and for KICK one argument:
//   WHO           the sessions logged in now
//   KICK USER     ends every session of the account USER, without update
//   STATS         the counters, one "name{labels} value" per line
//   QUIT          closes the connection
// Every reply is a status line, "+OK" or "-ERR" with a text, then its data
// lines, then a line holding "." alone; a data line that starts with "."
// gets a second one in front (as in POP3). A WHO data line is
//   USER ADDRESS STATE SINCE BYTES
// separated by single blanks: SINCE is the login in UTC
// ("2026-12-18T01:02:03Z"), BYTES what the session has sent, and a byte of
// USER that is a blank, a control character or "%" is written as %XX.
// A line longer than kMaxControlLine ends the connection after its -ERR.
#pragma once

#include <cstddef>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sessions/crvmSessionRegistry.h"

namespace corv {

constexpr std::size_t kMaxControlLine = 512;

enum class TControlCommand { Who, Kick, Stats, Quit };

struct TControlRequest {
  TControlCommand Command = TControlCommand::Who;
  std::string User;  // KICK's argument
};

// One request line, without its line end. Nothing, with Error set to the
// text of the -ERR reply, when it is no valid request.
std::optional<TControlRequest> ParseControlRequest(std::string_view Line, std::string& Error);

// USER with every blank, control byte, DEL and "%" as %XX.
std::string ControlSafeName(std::string_view Name);
// The UTC time At as "YYYY-MM-DDTHH:MM:SSZ".
std::string ControlTimeStamp(std::time_t At);
// One data line of WHO.
std::string FormatWhoLine(const TcorvSessionInfo& Session);

// The server's side of one connection: bytes in, replies out. Stats
// renders the counters (the metrics' text form); Sessions outlives it.
// Not thread safe: one per connection, on the listener's thread.
class TcorvControlDialogue {
 public:
  TcorvControlDialogue(TcorvSessionRegistry& Sessions, std::function<std::string()> Stats)
      : FSessions(Sessions), FStats(std::move(Stats)) {}

  // Takes Bytes as they came and appends the replies to every whole
  // request line to Out. False once the connection is to be closed (QUIT,
  // or a line too long) after Out has been sent; bytes after that are
  // ignored.
  bool Feed(std::string_view Bytes, std::string& Out);

 private:
  void Answer(std::string_view Line, std::string& Out);

  TcorvSessionRegistry& FSessions;
  std::function<std::string()> FStats;
  std::string FPending;  // the start of a line not ended yet
  bool FClosing = false;
};

// The client's side: one reply read from its text. Complete is false while
// the terminating "." has not come yet.
struct TControlReply {
  bool Complete = false;
  bool Ok = false;
  std::string Status;              // the status line's text after "+OK " or "-ERR "
  std::vector<std::string> Lines;  // the data lines, dot-stuffing undone
};
// Parses the reply at the start of Text (as received so far).
TControlReply ParseControlReply(std::string_view Text);

}  // namespace corv
