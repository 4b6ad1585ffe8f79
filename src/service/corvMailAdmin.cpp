// Program entry of the administrator's command: asks the running service,
// over its control socket, who is logged in, ends a user's sessions, or
// shows the counters.
#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "admin/crvmControlProtocol.h"
#include "admin/crvmControlServer.h"
#include "config/crvmConfig.h"
#include "platform/crvmLocalSocket.h"

namespace corv {
namespace {

// Every message to stderr starts with this name, both from Fail and from Main's command line
// errors.
constexpr const char* kProgramName = "corvMailAdmin";

// These three codes are the ones kUsage lists at its end, so the text and the returns must change
// together.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // no answer from the service, a refusal, or no session to end
constexpr int kExitUsage = 2;

// The longest wait for the service's answer.
constexpr int kTimeoutMs = 10000;
// The most an answer may hold: far more than any session list.
constexpr std::size_t kMaxReply = 64 * 1024 * 1024;

constexpr const char* kUsage =
    "Usage: corvMailAdmin [--config FILE] [--socket PATH] who\n"
    "       corvMailAdmin [--config FILE] [--socket PATH] kick USER\n"
    "       corvMailAdmin [--config FILE] [--socket PATH] stats\n"
    "       corvMailAdmin --help\n"
    "\n"
    "Talks to the running POP3 service over its control socket, control.sock in\n"
    "$RUNTIME_DIRECTORY or else in /run/corvmail/. Only root and the service's\n"
    "user may use it.\n"
    "\n"
    "  who          the sessions logged in now: user, client address, state,\n"
    "               login time (UTC) and bytes sent\n"
    "  kick USER    ends every session of the account USER as a broken\n"
    "               connection would: messages it marked with DELE stay\n"
    "  stats        the service's counters, one per line\n"
    "\n"
    "  --config FILE  read FILE instead of /etc/corvMail.ini (only when given)\n"
    "  --socket PATH  the control socket to use\n"
    "Exit codes: 0 done, 1 the service could not be asked or refused, or kick\n"
    "found no session, 2 a wrong command line.\n";

// ParseCommandLine fills this: the options stay empty unless given, and Words holds the other
// arguments in order, the verb first.
struct TCommandLine {
  std::optional<std::string> ConfigFile;
  std::optional<std::string> Socket;
  std::vector<std::string> Words;
  bool Help = false;
};

// Only prints the line "corvMailAdmin: Text"; the caller still returns the exit code.
void Fail(const std::string& Text) { std::fprintf(stderr, "%s: %s\n", kProgramName, Text.c_str()); }

// Options and words may come in any order, and a repeated --config or --socket keeps the last
// value; false means a usage error, with Error set.
bool ParseCommandLine(int argc, char** argv, TCommandLine& Line, std::string& Error) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    std::optional<std::string>* value = nullptr;
    if (arg == "--config") value = &Line.ConfigFile;
    if (arg == "--socket") value = &Line.Socket;
    if (value != nullptr) {
      // An option at the very end has no value: "who --socket" fails with "--socket needs a
      // value".
      if (i + 1 >= argc) {
        Error = arg + " needs a value";
        return false;
      }
      *value = argv[++i];
    } else if (arg == "--help" || arg == "-h") {
      Line.Help = true;
    } else if (!arg.empty() && arg.front() == '-') {
      Error = "unknown option " + arg;
      return false;
    } else {
      Line.Words.push_back(arg);
    }
  }
  // With --help the words are not checked, so "kick --help" prints the usage; an unknown option
  // still fails first.
  if (Line.Help) return true;
  if (Line.Words.empty()) {
    Error = "no command given";
    return false;
  }
  const std::string& verb = Line.Words.front();
  // The count includes the verb: "kick alice" needs 2, who and stats need 1, and 0 marks a verb
  // that is not known.
  const std::size_t expected = verb == "kick" ? 2 : (verb == "who" || verb == "stats") ? 1 : 0;
  if (expected == 0) {
    Error = "unknown command " + verb;
    return false;
  }
  if (Line.Words.size() != expected) {
    Error = verb == "kick" ? "kick takes one user name" : verb + " takes no argument";
    return false;
  }
  // One word on the wire: a name with a blank or a control byte is no account's.
  if (verb == "kick") {
    for (const char c : Line.Words[1]) {
      // Byte values up to 0x20 take in the space and the control bytes, and 0x7F is DEL; bytes
      // from 0x80 up pass, so UTF-8 names are accepted.
      if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) {
        Error = "a user name holds no blank or control character";
        return false;
      }
    }
  }
  return true;
}

// Sends Request and reads the whole reply. Nothing, with Error set, when
// the service could not be asked.
std::optional<TControlReply> Ask(const std::string& Socket, const std::string& Request, std::string& Error) {
  // ConnectLocal's own message in Error is kept and prefixed.
  const int handle = ConnectLocal(Socket, kTimeoutMs, Error);
  if (handle < 0) {
    Error = "cannot reach the service at " + Error;
    return std::nullopt;
  }
  std::optional<TControlReply> result;
  const std::string text = Request + "\n";
  std::size_t sent = 0;
  // The first send that returns 0 or less stops sending; the reply loop below then reports it as a
  // timeout or a closed connection.
  while (sent < text.size()) {
    const long n = SendNow(handle, text.data() + sent, text.size() - sent);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string received;
  char buffer[8192];
  std::vector<TcorvPollItem> wait(1);
  wait[0].Handle = handle;
  // Each pass parses everything received from its start. Each wait may take up to kTimeoutMs, so
  // the whole exchange can take longer than that.
  while (received.size() < kMaxReply) {
    TControlReply reply = ParseControlReply(received);
    if (reply.Complete) {
      result = std::move(reply);
      break;
    }
    if (WaitForEvents(wait, kTimeoutMs) <= 0) {
      Error = "no answer from the service at " + Socket;
      break;
    }
    const long got = ReceiveNow(handle, buffer, sizeof buffer);
    if (got <= 0) {
      // A receive that would block or was interrupted goes back to waiting.
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      Error = "the service at " + Socket + " closed the connection";
      break;
    }
    received.append(buffer, static_cast<std::size_t>(got));
  }
  CloseHandle(handle);
  // Without a result, Error is still empty only when the reply reached kMaxReply.
  if (!result && Error.empty()) Error = "an answer too long from the service at " + Socket;
  return result;
}

// Columns take the width of their longest field plus two spaces, and the last one is not padded:
// with "USER" and "bob" as the widest, "bob" gets 1 + 2 = 3 spaces.
void PrintWho(const std::vector<std::string>& Lines) {
  std::vector<std::vector<std::string>> rows = {{"USER", "ADDRESS", "STATE", "SINCE", "BYTES-SENT"}};
  for (const std::string& line : Lines) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    // Splitting is on single spaces: two spaces in a row give an empty field, a trailing space
    // gives a final empty field, and an empty line gives one empty field.
    while (start <= line.size()) {
      const std::size_t end = line.find(' ', start);
      fields.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    rows.push_back(std::move(fields));
  }
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    if (widths.size() < row.size()) widths.resize(row.size(), 0);
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  for (const auto& row : rows) {
    std::string out;
    for (std::size_t i = 0; i < row.size(); ++i) {
      out += row[i];
      if (i + 1 < row.size()) out.append(widths[i] - row[i].size() + 2, ' ');
    }
    std::printf("%s\n", out.c_str());
  }
}

int Run(const TCommandLine& Line) {
  // A config file that fails to load ends the run with 1 before the service is asked.
  if (Line.ConfigFile) {
    TcrvmConfig config(*Line.ConfigFile);
    if (std::string error; !LoadConfigFile(config, error)) {
      Fail(error);
      return kExitFailed;
    }
  }
  // --socket, when given, wins over ControlSocketPath().
  const std::string socket = Line.Socket.value_or(ControlSocketPath());
  const std::string& verb = Line.Words.front();
  // The verb becomes the wire command: "kick alice" sends "KICK alice".
  std::string request = verb == "who" ? "WHO" : verb == "stats" ? "STATS" : "KICK " + Line.Words[1];
  std::string error;
  const std::optional<TControlReply> reply = Ask(socket, request, error);
  if (!reply) {
    Fail(error);
    return kExitFailed;
  }
  if (!reply->Ok) {
    Fail("the service refused: " + reply->Status);
    return kExitFailed;
  }
  if (verb == "who") {
    PrintWho(reply->Lines);
  } else if (verb == "stats") {
    for (const std::string& line : reply->Lines) std::printf("%s\n", line.c_str());
  } else {
    // The count comes from the status text; a status that does not start with digits reads as 0
    // and is reported as no open session.
    const int ended = std::atoi(reply->Status.c_str());
    if (ended == 0) {
      Fail("no session of " + Line.Words[1] + " is open");
      return kExitFailed;
    }
    std::printf("Ended %d session%s of %s.\n", ended, ended == 1 ? "" : "s", Line.Words[1].c_str());
  }
  return kExitOk;
}

int Main(int argc, char** argv) {
  // The locale comes from the environment.
  std::setlocale(LC_ALL, "");
  TCommandLine line;
  std::string error;
  if (!ParseCommandLine(argc, argv, line, error)) {
    std::fprintf(stderr, "%s: %s\nTry \"%s --help\".\n", kProgramName, error.c_str(), kProgramName);
    return kExitUsage;
  }
  if (line.Help) {
    std::fputs(kUsage, stdout);
    return kExitOk;
  }
  // Any exception from Run is printed and gives exit code 1.
  try {
    return Run(line);
  } catch (const std::exception& e) {
    Fail(e.what());
  } catch (...) {
    Fail("unknown error");
  }
  return kExitFailed;
}

}  // namespace
}  // namespace corv

// All the work happens in corv::Main, and its return value is the exit code.
int main(int argc, char** argv) { return corv::Main(argc, argv); }
