#include "store/crvmMessageHeader.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/crvmSync.h"
#include "common/crvmUtils.h"
#include "platform/crvmFileIO.h"

namespace corv {

namespace {

// GMime and the GLib parts it uses are set up once and then called by one
// thread at a time: their internal caches are not safe for concurrent use.
TCriticalSection& GMimeLock() {
  static TCriticalSection lock;
  return lock;
}

void EnsureGMime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

bool IsFoldingBlank(char c) { return c == ' ' || c == '\t'; }

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

bool StartsWithText(std::string_view Text, std::string_view Prefix) {
  if (Text.size() < Prefix.size()) return false;
  for (std::size_t i = 0; i < Prefix.size(); ++i) {
    if (LowerAscii(Text[i]) != LowerAscii(Prefix[i])) return false;
  }
  return true;
}

// CR, LF and NUL would split or cut an index line: each becomes a blank.
std::string OneLine(std::string Text) {
  for (char& c : Text) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return Text;
}

// The end (one past "?=") of the encoded word "=?charset?Q|B?text?=" that
// starts at Pos, or 0 when none starts there.
std::size_t EncodedWordEnd(std::string_view Text, std::size_t Pos) {
  auto isTokenChar = [](char c) { return c != '?' && static_cast<unsigned char>(c) > 32; };
  const std::size_t n = Text.size();
  if (Pos + 1 >= n || Text[Pos] != '=' || Text[Pos + 1] != '?') return 0;
  std::size_t p = Pos + 2;
  const std::size_t charsetStart = p;
  while (p < n && isTokenChar(Text[p])) ++p;
  if (p == charsetStart || p + 2 >= n || Text[p] != '?') return 0;
  const char encoding = LowerAscii(Text[p + 1]);
  if ((encoding != 'q' && encoding != 'b') || Text[p + 2] != '?') return 0;
  p += 3;
  while (p < n && isTokenChar(Text[p])) ++p;
  if (p + 1 >= n || Text[p] != '?' || Text[p + 1] != '=') return 0;
  return p + 2;
}

std::string DecodeWordRun(std::string_view Run) {
  const std::string run(Run);
  TLockGuard guard(GMimeLock());
  EnsureGMime();
  char* decoded = g_mime_utils_header_decode_text(nullptr, run.c_str());
  if (decoded == nullptr) return run;
  std::string result(decoded);
  g_free(decoded);
  return result;
}

// Splits a To or Cc value at commas outside double quotes (a backslash inside
// quotes escapes the next character); items trimmed, empty ones skipped.
void AddAddressItems(std::string_view Value, TD7StringList& List) {
  bool quoted = false;
  std::size_t start = 0;
  auto flush = [&](std::size_t end) {
    const std::string_view item = TrimControl(Value.substr(start, end - start));
    if (!item.empty()) List.Add(OneLine(DecodeEncodedWords(item)));
  };
  for (std::size_t i = 0; i < Value.size(); ++i) {
    const char c = Value[i];
    if (quoted && c == '\\') {
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      flush(i);
      start = i + 1;
    }
  }
  flush(Value.size());
}

enum class THeaderKind { Other, From, To, Cc, Bcc, Subject, Date, MessageId, ReplyTo };

THeaderKind KindOfHeader(std::string_view Name) {
  switch (Name.size()) {
    case 2:
      if (SameText(Name, "To")) return THeaderKind::To;
      if (SameText(Name, "Cc")) return THeaderKind::Cc;
      break;
    case 4:
      if (SameText(Name, "From")) return THeaderKind::From;
      if (SameText(Name, "Date")) return THeaderKind::Date;
      break;
    case 7:
      if (SameText(Name, "Subject")) return THeaderKind::Subject;
      break;
    case 8:
      if (SameText(Name, "Reply-To")) return THeaderKind::ReplyTo;
      break;
    case 10:
      if (SameText(Name, "Message-ID")) return THeaderKind::MessageId;
      break;
    default:
      break;
  }
  return StartsWithText(Name, "Bcc") ? THeaderKind::Bcc : THeaderKind::Other;
}

// The raw values collected from a header block, before decoding.
struct TRawHeaders {
  std::string From, Subject, Date, MessageId, ReplyTo, Bcc;
  bool HasBcc = false;
  std::vector<std::string> To, Cc;

  void Take(THeaderKind Kind, std::string&& Value) {
    switch (Kind) {
      case THeaderKind::From: From = std::move(Value); break;
      case THeaderKind::Subject: Subject = std::move(Value); break;
      case THeaderKind::Date: Date = std::move(Value); break;
      case THeaderKind::MessageId: MessageId = std::move(Value); break;
      case THeaderKind::ReplyTo: ReplyTo = std::move(Value); break;
      case THeaderKind::To: To.push_back(std::move(Value)); break;
      case THeaderKind::Cc: Cc.push_back(std::move(Value)); break;
      case THeaderKind::Bcc:
        if (!HasBcc) {
          Bcc = std::move(Value);
          HasBcc = true;
        }
        break;
      case THeaderKind::Other: break;
    }
  }
};

}  // namespace

std::size_t FindHeaderBlockEnd(std::string_view Data, bool AtEnd) {
  std::size_t lineStart = 0;
  const std::size_t n = Data.size();
  while (lineStart < n) {
    std::size_t i = lineStart;
    while (i < n && Data[i] != '\r' && Data[i] != '\n') ++i;
    if (i == n) break;  // an unfinished last line
    std::size_t endLength = 1;
    if (Data[i] == '\r') {
      if (i + 1 < n) {
        endLength = Data[i + 1] == '\n' ? 2 : 1;
      } else if (!AtEnd) {
        return std::string_view::npos;  // CR LF may be split between reads
      }
    }
    if (i == lineStart) return lineStart;
    lineStart = i + endLength;
  }
  return AtEnd ? n : std::string_view::npos;
}

TcrvmMessageHeader ParseMessageHeader(std::string_view HeaderBlock) {
  TRawHeaders raw;
  THeaderKind current = THeaderKind::Other;
  std::string value;
  bool inHeader = false;
  std::size_t p = 0;
  const std::size_t n = HeaderBlock.size();
  while (p < n) {
    std::size_t e = p;
    while (e < n && HeaderBlock[e] != '\r' && HeaderBlock[e] != '\n') ++e;
    const std::string_view line = HeaderBlock.substr(p, e - p);
    if (e < n) e += (HeaderBlock[e] == '\r' && e + 1 < n && HeaderBlock[e + 1] == '\n') ? 2 : 1;
    p = e;
    if (line.empty()) break;  // the block ends at the first empty line
    if (IsFoldingBlank(line[0])) {
      // A continuation line: unfolded by dropping the line break alone.
      if (inHeader && current != THeaderKind::Other) value.append(line);
      continue;
    }
    if (inHeader) raw.Take(current, std::move(value));
    inHeader = false;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    while (!name.empty() && IsFoldingBlank(name.back())) name.remove_suffix(1);
    current = KindOfHeader(name);
    inHeader = true;
    if (current != THeaderKind::Other) value.assign(line.substr(colon + 1));
  }
  if (inHeader) raw.Take(current, std::move(value));

  TcrvmMessageHeader header;
  header.From = BareAddress(OneLine(DecodeEncodedWords(TrimControl(raw.From))));
  header.Subject = OneLine(DecodeEncodedWords(TrimControl(raw.Subject)));
  header.ReplyTo = OneLine(DecodeEncodedWords(TrimControl(raw.ReplyTo)));
  header.MessageId = BareAddress(OneLine(raw.MessageId));
  header.Bcc = OneLine(std::string(TrimControl(raw.Bcc)));
  TD7StringList list;
  for (const std::string& to : raw.To) AddAddressItems(to, list);
  header.To = AddressListToCommaText(list);
  list.Clear();
  for (const std::string& cc : raw.Cc) AddAddressItems(cc, list);
  header.Cc = AddressListToCommaText(list);
  const std::string_view date = TrimControl(raw.Date);
  header.Date = date.empty() ? 0 : DecodeMessageDate(date);
  return header;
}

bool ReadHeaderBlock(const std::string& FileName, std::string& HeaderBlock, std::uint64_t& FileSize,
                     std::string& Error) {
  // Without blocking on a FIFO put where a message is expected, and never
  // through a symbolic link.
  const TcorvFd fd(OpenFileInFolder(FileName));
  if (fd.Get() < 0) {
    Error = "cannot open " + FileName + ": " + std::strerror(errno);
    return false;
  }
  if (!RegularFileSize(fd.Get(), FileSize)) {
    Error = FileName + " is not a readable regular file";
    return false;
  }
  std::string data;
  std::size_t chunk = 16 * 1024;
  std::size_t end = std::string_view::npos;
  while (end == std::string_view::npos) {
    const std::size_t have = data.size();
    // A small file is read whole at once (one byte more shows its end).
    const std::uint64_t rest = FileSize > have ? FileSize - have + 1 : 1;
    std::size_t want = std::min(chunk, kMaxHeaderBlock - have);
    if (rest < want) want = static_cast<std::size_t>(rest);
    data.resize(have + want);
    const ssize_t got = ReadSome(fd.Get(), data.data() + have, want);
    if (got < 0) {
      Error = "cannot read " + FileName + ": " + std::strerror(errno);
      return false;
    }
    data.resize(have + static_cast<std::size_t>(got));
    const bool atEnd = got == 0 || data.size() >= FileSize;
    // Each read doubles the buffer, so scanning it again from the start
    // costs at most twice the bytes read.
    end = FindHeaderBlockEnd(data, atEnd);
    if (end == std::string_view::npos && data.size() >= kMaxHeaderBlock) {
      // No empty line within the limit: the block ends after its last whole line.
      end = data.size();
      while (end > 0 && data[end - 1] != '\n' && data[end - 1] != '\r') --end;
    }
    chunk *= 2;
  }
  data.resize(end);
  HeaderBlock = std::move(data);
  return true;
}

std::string DecodeEncodedWords(std::string_view Text) {
  std::size_t start = Text.find("=?");
  if (start == std::string_view::npos) return std::string(Text);
  std::string result;
  result.reserve(Text.size());
  std::size_t copied = 0;
  while (start != std::string_view::npos) {
    const std::size_t wordEnd = EncodedWordEnd(Text, start);
    if (wordEnd == 0) {
      start = Text.find("=?", start + 1);
      continue;
    }
    // A run of encoded words with only blanks between them is decoded in one
    // call, so that a character split over two words comes out whole.
    std::size_t runEnd = wordEnd;
    for (;;) {
      std::size_t next = runEnd;
      while (next < Text.size() && IsFoldingBlank(Text[next])) ++next;
      const std::size_t nextEnd = EncodedWordEnd(Text, next);
      if (nextEnd == 0) break;
      runEnd = nextEnd;
    }
    result.append(Text.substr(copied, start - copied));
    result += DecodeWordRun(Text.substr(start, runEnd - start));
    copied = runEnd;
    start = Text.find("=?", runEnd);
  }
  result.append(Text.substr(copied));
  return result;
}

TDateTime DecodeMessageDate(std::string_view Text) {
  const std::string text(Text);
  std::int64_t unixTime = 0;
  {
    TLockGuard guard(GMimeLock());
    EnsureGMime();
    GDateTime* date = g_mime_utils_header_decode_date(text.c_str());
    if (date == nullptr) return 0;
    unixTime = g_date_time_to_unix(date);
    g_date_time_unref(date);
  }
  return DateTimeFromUnix(static_cast<std::time_t>(unixTime));
}

}  // namespace corv
