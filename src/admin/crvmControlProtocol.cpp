/*
 * Implements both ends of the control line protocol. ParseControlRequest turns one line into a
 * command. TcorvControlDialogue gathers incoming bytes into lines and answers each with a status
 * line, data lines and a closing "." line. ParseControlReply reads such a reply back on the client
 * side. Between Feed calls the dialogue keeps the unfinished part of a line and a closing flag,
 * and once it is closing, later bytes are ignored.
 */
#include "admin/crvmControlProtocol.h"

#include <cstdio>

#include "common/D7StringList.h"

namespace corv {

namespace {

// Splits off the next word (up to a blank) from Rest.
std::string_view NextWord(std::string_view& Rest) {
  // Leading blanks are skipped, so "  WHO" yields "WHO". A Rest of only blanks yields an empty
  // word and empties Rest, which is how callers see that a word is absent.
  const std::size_t start = Rest.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    Rest = {};
    return {};
  }
  Rest.remove_prefix(start);
  // With no blank after the word, end is npos: substr takes the whole rest and Rest becomes empty.
  const std::size_t end = Rest.find(' ');
  const std::string_view word = Rest.substr(0, end);
  Rest.remove_prefix(end == std::string_view::npos ? Rest.size() : end);
  return word;
}

void AppendDataLine(std::string& Out, std::string_view Line) {
  // Dot-stuffing: a data line "." would otherwise read as the terminator, so it is sent as "..",
  // and ParseControlReply strips the extra dot.
  if (!Line.empty() && Line.front() == '.') Out += '.';
  Out.append(Line);
  Out += '\n';
}

void AppendStatus(std::string& Out, bool Ok, std::string_view Text) {
  Out.append(Ok ? "+OK" : "-ERR");
  // An empty Text gives the bare "+OK" or "-ERR" with no trailing blank.
  if (!Text.empty()) Out.append(1, ' ').append(Text);
  Out += '\n';
}

}  // namespace

std::optional<TControlRequest> ParseControlRequest(std::string_view Line, std::string& Error) {
  // Any byte below 0x20, or DEL, rejects the whole line before it is split. Feed has already
  // removed the final CR, so only embedded control bytes reach this check.
  for (const char c : Line) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      Error = "control characters in the request";
      return std::nullopt;
    }
  }
  std::string_view rest = Line;
  const std::string_view command = NextWord(rest);
  const std::string_view argument = NextWord(rest);
  // A third word is only checked by KICK. For the argument-free commands, a third word implies a
  // second, which they already reject.
  const bool extra = !NextWord(rest).empty();
  TControlRequest request;
  if (SameText(command, "WHO") || SameText(command, "STATS") || SameText(command, "QUIT")) {
    if (!argument.empty()) {
      Error = "no argument expected";
      return std::nullopt;
    }
    request.Command = SameText(command, "WHO")     ? TControlCommand::Who
                      : SameText(command, "STATS") ? TControlCommand::Stats
                                                   : TControlCommand::Quit;
    return request;
  }
  if (SameText(command, "KICK")) {
    if (argument.empty() || extra) {
      Error = "KICK takes one user name";
      return std::nullopt;
    }
    request.Command = TControlCommand::Kick;
    request.User = std::string(argument);
    return request;
  }
  // An empty or all-blank line gives "no command".
  Error = command.empty() ? "no command" : "unknown command";
  return std::nullopt;
}

std::string ControlSafeName(std::string_view Name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string safe;
  safe.reserve(Name.size());
  for (const char c : Name) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes 0x00 to 0x20, DEL and "%" become "%" plus two uppercase hex digits: a blank becomes
    // "%20" and "%" becomes "%25". Escaping "%" itself keeps the text decodable. Bytes from 0x80
    // up pass unchanged.
    if (byte <= 0x20 || byte == 0x7F || c == '%') {
      safe += '%';
      safe += kHex[byte >> 4];
      safe += kHex[byte & 0x0F];
    } else {
      safe += c;
    }
  }
  return safe;
}

std::string ControlTimeStamp(std::time_t At) {
  std::tm parts{};
  // When gmtime_r cannot convert At, "-" still fills the field, so the WHO line keeps its field
  // count.
  if (::gmtime_r(&At, &parts) == nullptr) return "-";
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  return text;
}

std::string FormatWhoLine(const TcorvSessionInfo& Session) {
  std::string line = ControlSafeName(Session.User);
  // An empty address becomes "-" so the line keeps five blank-separated fields. State is appended
  // without escaping.
  line.append(1, ' ').append(Session.Address.empty() ? "-" : ControlSafeName(Session.Address));
  line.append(1, ' ').append(Session.State);
  line.append(1, ' ').append(ControlTimeStamp(Session.Since));
  line.append(1, ' ').append(std::to_string(Session.BytesSent));
  return line;
}

bool TcorvControlDialogue::Feed(std::string_view Bytes, std::string& Out) {
  while (!FClosing && !Bytes.empty()) {
    const std::size_t end = Bytes.find('\n');
    const std::string_view piece = Bytes.substr(0, end);
    // The pending part and this piece are counted together, so a line split over several Feed
    // calls is still limited. A line whose bytes before the LF, CR included, exceed
    // kMaxControlLine gets -ERR and its terminator, and then FClosing makes every later Feed
    // return false.
    if (FPending.size() + piece.size() > kMaxControlLine) {
      AppendStatus(Out, false, "line too long");
      Out += ".\n";
      FClosing = true;
      break;
    }
    FPending.append(piece);
    // No LF is left in Bytes, so the piece waits in FPending for the next Feed.
    if (end == std::string_view::npos) break;
    Bytes.remove_prefix(end + 1);
    std::string_view line = FPending;
    // The CR is dropped only once the whole line is collected, so both CRLF and LF endings work.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    Answer(line, Out);
    FPending.clear();
  }
  return !FClosing;
}

void TcorvControlDialogue::Answer(std::string_view Line, std::string& Out) {
  std::string error;
  const std::optional<TControlRequest> request = ParseControlRequest(Line, error);
  if (!request) {
    AppendStatus(Out, false, error);
  } else {
    switch (request->Command) {
      case TControlCommand::Who: {
        // The list is taken once, so the count in the status line matches the data lines that
        // follow.
        const std::vector<TcorvSessionInfo> sessions = FSessions.List();
        AppendStatus(Out, true, std::to_string(sessions.size()) + (sessions.size() == 1 ? " session" : " sessions"));
        for (const TcorvSessionInfo& session : sessions) AppendDataLine(Out, FormatWhoLine(session));
        break;
      }
      case TControlCommand::Kick: {
        const int kicked = FSessions.Kick(request->User);
        AppendStatus(Out, true, std::to_string(kicked) + (kicked == 1 ? " session ended" : " sessions ended"));
        break;
      }
      case TControlCommand::Stats: {
        AppendStatus(Out, true, "counters");
        // Without a Stats callback the reply is "+OK counters" with no data lines. Empty lines and
        // lines starting with "#" are left out, and a last line without an LF is still sent.
        const std::string text = FStats ? FStats() : std::string();
        std::string_view rest = text;
        while (!rest.empty()) {
          const std::size_t end = rest.find('\n');
          const std::string_view line = rest.substr(0, end);
          rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
          if (!line.empty() && line.front() != '#') AppendDataLine(Out, line);
        }
        break;
      }
      case TControlCommand::Quit:
        AppendStatus(Out, true, "bye");
        // The closing flag stops Feed's loop after this line, but the terminator below is still
        // appended.
        FClosing = true;
        break;
    }
  }
  Out += ".\n";
}

TControlReply ParseControlReply(std::string_view Text) {
  TControlReply reply;
  bool first = true;
  while (true) {
    const std::size_t end = Text.find('\n');
    // The reply is parsed again from the start of Text on every call, so the caller passes
    // everything received so far. Until the "." line arrives, Complete stays false.
    if (end == std::string_view::npos) return reply;  // not whole yet
    std::string_view line = Text.substr(0, end);
    Text.remove_prefix(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      first = false;
      if (line.substr(0, 3) == "+OK") {
        reply.Ok = true;
        line.remove_prefix(3);
      } else if (line.substr(0, 4) == "-ERR") {
        line.remove_prefix(4);
      } else {
        // A first line that is neither "+OK" nor "-ERR" ends parsing at once, with Ok false and at
        // most 80 bytes of it quoted.
        reply.Status = "not a control reply: " + std::string(line.substr(0, 80));
        reply.Complete = true;
        return reply;
      }
      // Only the one blank that separates the status word from its text is removed.
      if (!line.empty() && line.front() == ' ') line.remove_prefix(1);
      reply.Status = std::string(line);
      continue;
    }
    if (line == ".") {
      reply.Complete = true;
      return reply;
    }
    // Undoes dot-stuffing: "..x" becomes ".x".
    if (!line.empty() && line.front() == '.') line.remove_prefix(1);
    reply.Lines.emplace_back(line);
  }
}

}  // namespace corv
