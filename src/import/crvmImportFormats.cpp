/*
 * Reads the files of other mail servers for an import: Dovecot uidlists, Courier size lists, mbox
 * files and passwd-style account lines, and derives POP3 UIDLs from them. Shared helpers split
 * text into lines without their CR or LF and into blank-separated words, parse unsigned decimals,
 * and take hex prefixes of SHA-256 digests through OpenSSL. The list parsers fail only over their
 * first line; each malformed later line is counted in BadLines and skipped. TcrvmMboxReader keeps
 * its position between calls to Next, so an mbox is read one message at a time.
 */
#include "import/crvmImportFormats.h"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <stdexcept>

namespace corv {

namespace {

// The lines of Text without their LF (and a CR before it), one at a time.
class TLines {
 public:
  explicit TLines(std::string_view Text) : FText(Text) {}
  // "a\r\nb" yields "a" then "b". A text ending in "\n" yields no extra empty line, because FPos
  // then reaches the end.
  bool Next(std::string_view& Line) {
    if (FPos >= FText.size()) return false;
    std::size_t end = FText.find('\n', FPos);
    if (end == std::string_view::npos) end = FText.size();
    Line = FText.substr(FPos, end - FPos);
    if (!Line.empty() && Line.back() == '\r') Line.remove_suffix(1);
    FPos = end + 1;
    return true;
  }

 private:
  std::string_view FText;
  std::size_t FPos = 0;
};

// The blank-separated words of Line.
std::vector<std::string_view> Words(std::string_view Line) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  while (pos < Line.size()) {
    while (pos < Line.size() && (Line[pos] == ' ' || Line[pos] == '\t')) ++pos;
    std::size_t end = pos;
    while (end < Line.size() && Line[end] != ' ' && Line[end] != '\t') ++end;
    if (end > pos) words.push_back(Line.substr(pos, end - pos));
    pos = end;
  }
  return words;
}

// Decimal digits only, no sign, within 32 (or 64) bits.
template <typename T>
bool ParseNumber(std::string_view Text, T& Value) {
  // The digit check comes before from_chars, so no sign gets through, and a value past T's range
  // fails. For a 32-bit T, "4294967296" is refused.
  if (Text.empty()) return false;
  for (const char c : Text) {
    if (c < '0' || c > '9') return false;
  }
  const auto [end, ec] = std::from_chars(Text.data(), Text.data() + Text.size(), Value);
  return ec == std::errc() && end == Text.data() + Text.size();
}

// Each digest byte gives two lowercase hex digits, cut to Digits, so 40 takes the first 20 bytes
// of the 32-byte SHA-256. Throws when OpenSSL fails.
std::string HexDigest(std::string_view Data, std::size_t Digits) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(Data.data(), Data.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length && hex.size() < Digits; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  hex.resize(std::min(hex.size(), Digits));
  return hex;
}

// Only ASCII letters are folded.
bool StartsWithIgnoringCase(std::string_view Text, std::string_view Prefix) {
  if (Text.size() < Prefix.size()) return false;
  for (std::size_t i = 0; i < Prefix.size(); ++i) {
    char a = Text[i], b = Prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

std::string_view TrimBlanks(std::string_view Text) {
  while (!Text.empty() && (Text.front() == ' ' || Text.front() == '\t')) Text.remove_prefix(1);
  while (!Text.empty() && (Text.back() == ' ' || Text.back() == '\t')) Text.remove_suffix(1);
  return Text;
}

}  // namespace

// Only printable ASCII from "!" to "~" is allowed, without "/", so "a b" fails on its blank.
bool IsStorableUidl(std::string_view Uidl) {
  if (Uidl.empty() || Uidl.size() > kMaxUidlLength || Uidl == "." || Uidl == "..") return false;
  for (const char c : Uidl) {
    if (c < '!' || c > '~' || c == '/') return false;
  }
  return true;
}

// The result is "x" followed by 40 hex digits of SHA-256 over the UIDL, a LF and the occurrence,
// so repeats of one UIDL get different names.
std::string StandInUidl(std::string_view Uidl, unsigned Occurrence) {
  std::string data(Uidl);
  data += '\n';
  data += std::to_string(Occurrence);
  std::string name("x");
  name += HexDigest(data, 40);
  return name;
}

// CR, LF and CRLF each become CRLF: "a\rb\nc\r\n" gives "a\r\nb\r\nc\r\n", and "\r\r\n" gives two
// line ends. A last line without an end is copied without one.
std::string WithCrLfLineEnds(std::string_view Message) {
  std::string out;
  out.reserve(Message.size() + Message.size() / 32 + 2);
  std::size_t pos = 0;
  while (pos < Message.size()) {
    // Runs without a line end are copied whole.
    std::size_t end = Message.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) {
      out.append(Message.substr(pos));
      break;
    }
    out.append(Message.substr(pos, end - pos)).append("\r\n");
    pos = end + (Message[end] == '\r' && end + 1 < Message.size() && Message[end + 1] == '\n' ? 2 : 1);
  }
  return out;
}

// Cuts the Maildir flags after ":", so "123.abc:2,S" gives "123.abc"; a name without ":" is
// returned whole.
std::string_view MaildirBaseName(std::string_view FileName) { return FileName.substr(0, FileName.find(':')); }

bool ParseDovecotUidlist(std::string_view Text, TcrvmUidlist& List, std::string& Error) {
  // The list is cleared first, so a failed parse leaves no entries from an earlier call.
  List = TcrvmUidlist();
  TLines lines(Text);
  std::string_view line;
  if (!lines.Next(line)) {
    Error = "the file is empty";
    return false;
  }
  const std::vector<std::string_view> header = Words(line);
  if (header.empty() || (header[0] != "1" && header[0] != "3")) {
    Error = "the first line names no version this import reads (1 or 3)";
    return false;
  }
  if (header[0] == "1") {
    List.Version = 1;
    if (header.size() < 3 || !ParseNumber(header[1], List.UidValidity) || !ParseNumber(header[2], List.NextUid)) {
      Error = "the version 1 header is not \"1 <validity> <next uid>\"";
      return false;
    }
  } else {
    List.Version = 3;
    bool haveValidity = false;
    for (std::size_t i = 1; i < header.size(); ++i) {
      const std::string_view field = header[i];
      // Words are never empty, so field[0] exists. If the header has several V fields, the last
      // one decides haveValidity.
      if (field[0] == 'V') haveValidity = ParseNumber(field.substr(1), List.UidValidity);
      if (field[0] == 'N') (void)ParseNumber(field.substr(1), List.NextUid);  // informative only
    }
    if (!haveValidity) {
      Error = "the version 3 header has no UID validity (V field)";
      return false;
    }
  }
  while (lines.Next(line)) {
    if (line.empty()) continue;
    TcrvmUidlistEntry entry;
    bool good = false;
    if (List.Version == 3) {
      const std::size_t colon = line.find(" :");
      if (colon != std::string_view::npos) {
        const std::vector<std::string_view> fields = Words(line.substr(0, colon));
        good = !fields.empty() && ParseNumber(fields[0], entry.Uid) && entry.Uid != 0;
        for (std::size_t i = 1; good && i < fields.size(); ++i) {
          if (fields[i][0] == 'P') entry.Pop3Uidl = std::string(fields[i].substr(1));
          if (fields[i][0] == 'G') entry.Guid = std::string(fields[i].substr(1));
        }
        entry.BaseName = std::string(MaildirBaseName(line.substr(colon + 2)));
      }
    } else {
      const std::vector<std::string_view> fields = Words(line);
      good = fields.size() == 2 && ParseNumber(fields[0], entry.Uid) && entry.Uid != 0;
      if (good) entry.BaseName = std::string(MaildirBaseName(fields[1]));
    }
    // A zero UID or an empty base name, such as a file part starting with ":", makes the line bad.
    if (good && entry.BaseName.empty()) good = false;
    if (good) {
      List.Entries.push_back(std::move(entry));
    } else {
      ++List.BadLines;
    }
  }
  return true;
}

namespace {

// One "%..." directive of a UIDL format.
struct TDirective {
  bool ZeroPad = false;
  unsigned Width = 0;
  bool Hex = false;
  char Variable = 0;
};

// Reads the directive after the "%" at Format[Pos]; Pos ends after it.
bool ReadDirective(std::string_view Format, std::size_t& Pos, TDirective& D) {
  ++Pos;
  // Only the first "0" sets padding; digits after it are the width.
  if (Pos < Format.size() && Format[Pos] == '0') {
    D.ZeroPad = true;
    ++Pos;
  }
  while (Pos < Format.size() && Format[Pos] >= '0' && Format[Pos] <= '9') {
    D.Width = D.Width * 10 + static_cast<unsigned>(Format[Pos] - '0');
    if (D.Width > kMaxUidlLength) return false;
    ++Pos;
  }
  if (Pos < Format.size() && Format[Pos] == 'X') {
    D.Hex = true;
    ++Pos;
  }
  if (Pos >= Format.size()) return false;
  D.Variable = Format[Pos++];
  return D.Variable == 'u' || D.Variable == 'v' || D.Variable == 'f' || D.Variable == 'g' ||
         (D.Variable == '%' && !D.Hex && D.Width == 0 && !D.ZeroPad);
}

}  // namespace

// The error quotes the directive up to where reading stopped, for example "%y".
bool ValidUidlFormat(std::string_view Format, std::string& Error) {
  if (Format.empty()) {
    Error = "the UIDL format is empty";
    return false;
  }
  for (std::size_t pos = 0; pos < Format.size();) {
    if (Format[pos] != '%') {
      ++pos;
      continue;
    }
    const std::size_t start = pos;
    TDirective d;
    if (!ReadDirective(Format, pos, d)) {
      Error = "the UIDL format has \"" + std::string(Format.substr(start, pos - start)) +
              "\": only %u, %v, %f, %g (with a width and X for hex) and %% are known";
      return false;
    }
  }
  return true;
}

// u and v become decimal or lowercase hex, f the base name, and g the GUID, or the base name when
// the GUID is empty. Values are padded on the left and never cut, so "%08Xu" with Uid 255 gives
// "000000ff".
std::string ExpandUidlFormat(std::string_view Format, std::uint32_t Uid, std::uint32_t UidValidity,
                             std::string_view BaseName, std::string_view Guid) {
  std::string out;
  for (std::size_t pos = 0; pos < Format.size();) {
    if (Format[pos] != '%') {
      out += Format[pos++];
      continue;
    }
    TDirective d;
    // An unreadable directive ends the expansion with what was built so far.
    if (!ReadDirective(Format, pos, d)) break;  // ValidUidlFormat turned such formats away
    std::string value;
    if (d.Variable == '%') {
      out += '%';
      continue;
    }
    if (d.Variable == 'u' || d.Variable == 'v') {
      const std::uint32_t number = d.Variable == 'u' ? Uid : UidValidity;
      // Sixteen bytes hold any 32-bit value, at most 10 decimal digits plus the terminator.
      char buffer[16];
      std::snprintf(buffer, sizeof buffer, d.Hex ? "%x" : "%u", static_cast<unsigned>(number));
      value = buffer;
    } else {
      value = std::string(d.Variable == 'f' || Guid.empty() ? BaseName : Guid);
    }
    if (value.size() < d.Width) value.insert(0, d.Width - value.size(), d.ZeroPad ? '0' : ' ');
    out += value;
  }
  return out;
}

bool ParseCourierSizeList(std::string_view Text, TcrvmSizeList& List, std::string& Error) {
  List = TcrvmSizeList();
  TLines lines(Text);
  std::string_view line;
  bool first = true;
  while (lines.Next(line)) {
    // Only the very first line can be the header; a later line starting with "/" is parsed as an
    // entry.
    if (first && !line.empty() && line[0] == '/') {
      first = false;
      const std::vector<std::string_view> header = Words(line);
      if (header.empty() || header[0] != "/2") {
        Error = "the first line names no version this import reads (/2)";
        return false;
      }
      List.Version = 2;
      continue;
    }
    first = false;
    if (line.empty()) continue;
    const std::vector<std::string_view> fields = Words(line);
    TcrvmSizeListEntry entry;
    bool good = (fields.size() == 2 || fields.size() == 3) && ParseNumber(fields[1], entry.Size);
    if (good && fields.size() == 3) {
      const std::size_t colon = fields[2].find(':');
      good = colon != std::string_view::npos && ParseNumber(fields[2].substr(0, colon), entry.Uid) &&
             ParseNumber(fields[2].substr(colon + 1), entry.UidValidity);
    }
    if (good) entry.BaseName = std::string(MaildirBaseName(fields[0]));
    if (good && !entry.BaseName.empty()) {
      List.Entries.push_back(std::move(entry));
    } else {
      ++List.BadLines;
    }
  }
  return true;
}

// Version 2 entries with a UID give, for example, "UID7-12345"; other entries use the Maildir base
// name.
std::string CourierUidl(const TcrvmSizeList& List, const TcrvmSizeListEntry& Entry) {
  if (List.Version == 2 && Entry.Uid != 0) {
    std::string uidl("UID");
    uidl.append(std::to_string(Entry.Uid)).append("-").append(std::to_string(Entry.UidValidity));
    return uidl;
  }
  return Entry.BaseName;
}

namespace {

// Headers that servers of mbox files keep for their own bookkeeping and
// leave out of what they send.
constexpr std::string_view kMboxOwnHeaders[] = {"Status:",    "X-Status:", "X-Keywords:",     "X-IMAP:",
                                                "X-IMAPbase:", "X-UID:",    "Content-Length:"};

bool IsMboxOwnHeader(std::string_view Line) {
  for (const std::string_view name : kMboxOwnHeaders) {
    if (StartsWithIgnoringCase(Line, name)) return true;
  }
  return false;
}

// Line without one ">" when it is a quoted "From " line.
std::string_view Unquoted(std::string_view Line, TcrvmMboxQuoting Quoting) {
  // O removes the ">" only when exactly one precedes "From "; the other quoting removes one of any
  // number, so ">>From x" becomes ">From x".
  if (Quoting == TcrvmMboxQuoting::None || Line.empty() || Line[0] != '>') return Line;
  std::size_t marks = 0;
  while (marks < Line.size() && Line[marks] == '>') ++marks;
  if (Quoting == TcrvmMboxQuoting::O && marks != 1) return Line;
  if (Line.substr(marks).starts_with("From ")) return Line.substr(1);
  return Line;
}

}  // namespace

// A message runs from the line after a "From " line up to the next line that starts with "From ".
// Text before the first such line is skipped once, since FStarted stays set for later calls.
bool TcrvmMboxReader::Next(TcrvmMboxMessage& Message) {
  Message = TcrvmMboxMessage();
  // Up to the first "From " line: nothing of a message.
  while (!FStarted) {
    if (FPos >= FText.size()) return false;
    if (FText.substr(FPos).starts_with("From ")) {
      FStarted = true;
      break;
    }
    const std::size_t end = FText.find('\n', FPos);
    FPos = end == std::string_view::npos ? FText.size() : end + 1;
  }
  if (FPos >= FText.size()) return false;
  // Skip the "From " line itself.
  std::size_t end = FText.find('\n', FPos);
  FPos = end == std::string_view::npos ? FText.size() : end + 1;

  std::vector<std::string_view> lines;
  while (FPos < FText.size()) {
    // "From " is tested only at a line start, and quoted lines begin with ">", so they stay inside
    // the message.
    if (FText.substr(FPos).starts_with("From ")) break;
    end = FText.find('\n', FPos);
    const std::size_t next = end == std::string_view::npos ? FText.size() : end + 1;
    std::string_view line = FText.substr(FPos, (end == std::string_view::npos ? FText.size() : end) - FPos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    FPos = next;
  }
  // The blank line before the next "From " (or the end) is the format's.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();

  bool inHeader = true;
  bool skippingHeader = false;  // inside a left-out header and its continuation lines
  std::size_t total = 0;
  // Every line is stored with CRLF, so this total is an upper bound; left-out header lines only
  // make it larger than needed.
  for (const std::string_view line : lines) total += line.size() + 2;
  Message.Content.reserve(total);
  bool haveUidl = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = Unquoted(lines[i], FQuoting);
    if (inHeader) {
      if (line.empty()) {
        inHeader = false;
      } else {
        const bool continuation = line[0] == ' ' || line[0] == '\t';
        // Continuation lines follow the decision made for the header line they continue.
        if (!continuation) skippingHeader = IsMboxOwnHeader(line);
        if (skippingHeader) continue;
        // Only the first X-UIDL header is taken, after its 7-character name. The header is still
        // kept in Content.
        if (!continuation && !haveUidl && StartsWithIgnoringCase(line, "X-UIDL:")) {
          Message.XUidl = std::string(TrimBlanks(line.substr(7)));
          haveUidl = true;
        }
      }
    }
    Message.Content.append(line).append("\r\n");
  }
  return true;
}

// The result is 32 hex digits; the second and later occurrences of the same content get "-2", "-3"
// and so on appended.
std::string DigestUidl(std::string_view Content, unsigned Occurrence) {
  std::string uidl = HexDigest(Content, 32);
  if (Occurrence >= 2) uidl.append("-").append(std::to_string(Occurrence));
  return uidl;
}

// A line reads "user:password[:...]", and fields after the second ":" are ignored. Blank lines and
// "#" lines return the default result. Parsing uses the untrimmed line, so a leading blank makes
// the user name bad.
TcrvmPasswdLine ParsePasswdFileLine(std::string_view Line) {
  TcrvmPasswdLine result;
  if (!Line.empty() && Line.back() == '\r') Line.remove_suffix(1);
  const std::string_view trimmed = TrimBlanks(Line);
  if (trimmed.empty() || trimmed[0] == '#') return result;
  // A bad line clears User and Password, so no half-read account is returned.
  const auto bad = [&result](std::string Why) {
    result.Kind = TcrvmPasswdLineKind::Bad;
    result.Error = std::move(Why);
    result.User.clear();
    result.Password.clear();
    return result;
  };
  const std::size_t colon = Line.find(':');
  if (colon == std::string_view::npos) return bad("no \":\" after the user name");
  const std::string_view user = Line.substr(0, colon);
  if (user.empty() || user == "." || user == "..") return bad("no usable user name");
  for (const char c : user) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == ' ' || c == '\t' || u < 32 || u == 127) {
      return bad("the user name holds a blank, \"/\" or a control character");
    }
  }
  std::string_view rest = Line.substr(colon + 1);
  const std::string_view password = rest.substr(0, rest.find(':'));
  for (const char c : password) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127) return bad("the password field holds a control character");
  }
  result.Kind = TcrvmPasswdLineKind::Account;
  result.User = std::string(user);
  // A password without "{" gets "{CRYPT}" put in front; an empty password stays empty.
  if (!password.empty() && password[0] != '{') {
    // Without a prefix the file's reader takes a crypt(3) string.
    result.Password.assign("{CRYPT}").append(password);
  } else {
    result.Password = std::string(password);
  }
  return result;
}

}  // namespace corv
