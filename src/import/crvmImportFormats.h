// The formats an import reads: how other servers name messages for POP3
// (UIDLs), Dovecot's dovecot-uidlist, Courier's courierpop3dsizelist, the
// mbox mailbox file and the passwd-file account list. Pure functions over
// bytes: no file is opened here. Thread safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corv {

// The longest UIDL a POP3 server may report (RFC 1939).
constexpr std::size_t kMaxUidlLength = 70;

// True when "<Uidl>.eml" can hold the message so that our UIDL is Uidl: 1 to
// 70 characters from "!" to "~", no "/", not "." or "..".
bool IsStorableUidl(std::string_view Uidl);

// The UIDL a message gets when its own cannot be a file name: "x" and the
// first 40 hex digits of the SHA-256 of Uidl and Occurrence, so that another
// run over the same source names it alike. Occurrence 1 is the first message
// of a source with that UIDL, 2 the next, and so on.
std::string StandInUidl(std::string_view Uidl, unsigned Occurrence);

// Message with every line end made CR LF (a lone CR or LF becomes CR LF).
// A last line without an end stays without one, as the old server counted
// it: its LIST size did not include the CR LF that RETR puts before ".".
std::string WithCrLfLineEnds(std::string_view Message);

// ---- Dovecot's dovecot-uidlist ----

struct TcrvmUidlistEntry {
  std::uint32_t Uid = 0;
  std::string BaseName;   // the Maildir file name up to its ":" (flags are not part of it)
  std::string Pop3Uidl;   // the stored POP3 UIDL (a "P" field); empty when none
  std::string Guid;       // the "G" field; empty when none
};

struct TcrvmUidlist {
  int Version = 0;                // 1 or 3
  std::uint32_t UidValidity = 0;
  std::uint32_t NextUid = 0;
  std::vector<TcrvmUidlistEntry> Entries;
  std::size_t BadLines = 0;       // record lines that could not be read (skipped)
};

// Reads a dovecot-uidlist: version 3 ("3 V<validity> N<next> G<guid> ...",
// then "<uid> [<letter><value> ...] :<file name>") or version 1 ("1
// <validity> <next>", then "<uid> <file name>"). False with Error set when
// the header is not one of these; bad record lines are skipped and counted.
bool ParseDovecotUidlist(std::string_view Text, TcrvmUidlist& List, std::string& Error);

// A UIDL as Dovecot's pop3_uidl_format makes it: "%u" the UID, "%v" the UID
// validity, "%f" the file's base name, "%g" its GUID (the base name when the
// list holds none), "%%" a "%"; a number between "%" and the letter pads to
// that width (with zeros when it starts with "0"), and "X" before the letter
// writes the number in hex, lower case, as Dovecot 2.3 shows it. The default
// "%08Xu%08Xv" gives "000000016b245236".
std::string ExpandUidlFormat(std::string_view Format, std::uint32_t Uid, std::uint32_t UidValidity,
                             std::string_view BaseName, std::string_view Guid);
// True when Format uses only what ExpandUidlFormat knows; Error says what not.
bool ValidUidlFormat(std::string_view Format, std::string& Error);

// ---- Courier's courierpop3dsizelist ----

struct TcrvmSizeListEntry {
  std::string BaseName;  // the Maildir file name up to its ":"
  std::uint64_t Size = 0;
  std::uint32_t Uid = 0;          // 0 when the line holds none
  std::uint32_t UidValidity = 0;
};

struct TcrvmSizeList {
  int Version = 1;  // 2 when the file begins with "/2 <next uid> <validity>"
  std::vector<TcrvmSizeListEntry> Entries;
  std::size_t BadLines = 0;
};

// Reads a courierpop3dsizelist: an optional "/2 <next uid> <validity>" line,
// then "<file name> <size>[ <uid>:<validity>]" lines. False with Error set
// when the first line starts with "/" but is no version this reads.
bool ParseCourierSizeList(std::string_view Text, TcrvmSizeList& List, std::string& Error);

// The UIDL Courier's POP3 server reports: "UID<uid>-<validity>" for an entry
// of a version 2 list that has a UID, else the file's base name.
std::string CourierUidl(const TcrvmSizeList& List, const TcrvmSizeListEntry& Entry);

// The base name of a Maildir file name: the part before the first ":".
std::string_view MaildirBaseName(std::string_view FileName);

// ---- mbox ----

enum class TcrvmMboxQuoting : std::uint8_t {
  Rd,    // mboxrd: a line of ">" run(s) before "From " loses one ">"
  O,     // mboxo: only ">From " becomes "From "
  None,  // lines stay as the file holds them (what Dovecot sends from an mbox)
};

// One message of an mbox.
struct TcrvmMboxMessage {
  std::string Content;  // the message with CR LF line ends, unquoted,
                        // without its "From " line and the blank line before the next
  std::string XUidl;    // the value of its first X-UIDL header, blanks trimmed; empty when none
};

// Splits the bytes of an mbox into messages. Every line beginning with
// "From " starts a message (writers quote such lines inside a message); the
// one empty line before it belongs to the format. Text before the first
// "From " line is no message. The headers that servers of mbox files keep
// for themselves (Status, X-Status, X-Keywords, X-IMAP, X-IMAPbase, X-UID,
// Content-Length) are left out, as such a server leaves them out of what it
// sends. Text must outlive the reader. Not thread safe: one owner.
class TcrvmMboxReader {
 public:
  TcrvmMboxReader(std::string_view Text, TcrvmMboxQuoting Quoting) : FText(Text), FQuoting(Quoting) {}
  // The next message; false at the end.
  bool Next(TcrvmMboxMessage& Message);
  // Bytes of Text consumed so far (for progress).
  std::size_t Position() const { return FPos; }

 private:
  std::string_view FText;
  TcrvmMboxQuoting FQuoting;
  std::size_t FPos = 0;
  bool FStarted = false;
};

// The UIDL of an mbox message that has no X-UIDL: the first 32 hex digits
// of the SHA-256 of its content, with "-<n>" added for the n-th (n >= 2)
// identical message of the same source.
std::string DigestUidl(std::string_view Content, unsigned Occurrence);

// ---- passwd-file ----

enum class TcrvmPasswdLineKind : std::uint8_t {
  Account,  // User and Password hold the account
  Skip,     // an empty line or a comment ("#")
  Bad,      // Error says why
};

struct TcrvmPasswdLine {
  TcrvmPasswdLineKind Kind = TcrvmPasswdLineKind::Skip;
  std::string User;
  // The stored password with its scheme: "{SCHEME}..." as written, or, for a
  // crypt(3) string without a prefix (what such files hold by default),
  // "{CRYPT}" + it. Empty when the account has no password.
  std::string Password;
  std::string Error;
};

// Reads one line of a passwd-file ("user:password:uid:gid:gecos:home:shell:extra",
// every field after the password optional). The user name must be a
// possible account name: no blanks, "/", control characters, not "." or "..".
TcrvmPasswdLine ParsePasswdFileLine(std::string_view Line);

}  // namespace corv
