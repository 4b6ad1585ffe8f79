// Reading POP3 command lines: the split into words, numeric arguments and the
// form in which a received line goes to the traffic log.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corv {

// The words of one command line.
struct TPop3CommandLine {
  std::string Command;
  std::string Arg1;
  std::string Arg2;
  // Everything after the blank that ends the command word, blanks included
  // (PASS takes it whole: RFC 1939 lets a password hold blanks).
  std::string Rest;
};

// Takes three words from the front of Line, each time cutting at the first
// space and trimming spaces from the word and from what remains. Only the
// space separates words (a tab does not); what remains after the third word is
// ignored; a line that begins with a space has an empty command word. Rest is
// the line after its first space, untouched.
TPop3CommandLine SplitCommandLine(std::string_view Line);

// A message number or line count as the commands read it: an integer in the
// forms StrToIntDef accepts (decimal with optional sign, "$" or "0x"
// hexadecimal), or -1 for an empty or unreadable argument.
int ReadNumberArgument(std::string_view Arg);

// The text under which a received line goes to the traffic log: the line
// itself, or, when its first word (after any leading blanks) is PASS in any
// case, that word alone, or, when it is AUTH, that word and the next (the
// mechanism) without the initial response that may follow. A word ends at
// any byte of code 0 to 32 here, so a password never reaches the log
// whatever separates it from the command.
std::string TrafficLogText(std::string_view Line);

// The credentials of a SASL PLAIN message (RFC 4616): authzid NUL authcid
// NUL passwd.
struct TSaslPlain {
  std::string AuthzId;  // empty when the client named none
  std::string AuthcId;
  std::string Password;
};

// A client's SASL response line as bytes: "=" is the empty response
// (RFC 5034), anything else must be standard base64. Empty for text that is
// neither.
std::optional<std::string> DecodeSaslResponse(std::string_view Line);
// Splits a decoded PLAIN message. Empty unless it holds exactly two NULs
// and a non-empty authcid.
std::optional<TSaslPlain> ParseSaslPlain(std::string_view Message);

// A user name as a login line shows it: bytes 0x21 to 0x7E stay as they
// are, except "%", "\"", "\\" and "="; every other byte (blanks and control
// characters included) becomes "%" and two upper-case hex digits. The result
// holds no blank, so it cannot fake the fields of the line around it.
std::string LogSafeName(std::string_view Name);

// True when a user name can be part of a mailbox path: not "." or "..", and
// free of "/" and NUL bytes. An empty name is refused before this is asked.
bool IsSafeUserName(std::string_view Name);

}  // namespace corv
