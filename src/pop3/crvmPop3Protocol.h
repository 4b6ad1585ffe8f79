// Reading POP3 command lines: the split into words, numeric arguments and the
// form in which a received line goes to the traffic log.
#pragma once

#include <string>
#include <string_view>

namespace corv {

// The words of one command line.
struct TPop3CommandLine {
  std::string Command;
  std::string Arg1;
  std::string Arg2;
};

// Takes three words from the front of Line, each time cutting at the first
// space and trimming spaces from the word and from what remains. Only the
// space separates words (a tab does not); what remains after the third word is
// ignored; a line that begins with a space has an empty command word.
TPop3CommandLine SplitCommandLine(std::string_view Line);

// A message number or line count as the commands read it: an integer in the
// forms StrToIntDef accepts (decimal with optional sign, "$" or "0x"
// hexadecimal), or -1 for an empty or unreadable argument.
int ReadNumberArgument(std::string_view Arg);

// The text under which a received line goes to the traffic log: the line
// itself, or, when its first word (after any leading blanks) is PASS in any
// case, that word alone. A word ends at any byte of code 0 to 32 here, so a
// password never reaches the log whatever separates it from the command.
std::string TrafficLogText(std::string_view Line);

// True when a user name can be part of a mailbox path: not "." or "..", and
// free of "/" and NUL bytes. An empty name is refused before this is asked.
bool IsSafeUserName(std::string_view Name);

// Password comparison whose time does not depend on where the two differ.
// Equal means the same length and the same bytes, letter case counting.
bool SamePassword(std::string_view Stored, std::string_view Given);

}  // namespace corv
