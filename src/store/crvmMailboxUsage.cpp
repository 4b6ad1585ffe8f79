#include "store/crvmMailboxUsage.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/D7StringList.h"
#include "common/crvmUtils.h"
#include "platform/crvmDirectory.h"
#include "platform/crvmDurableBatch.h"
#include "store/crvmMailboxIndex.h"

namespace corv {

namespace {

constexpr std::string_view kIndexName = "index.db";
constexpr std::string_view kLockSuffix = ".lock";
constexpr std::string_view kMessageMask = "*.eml";
constexpr std::string_view kVersionLine = "VERSION=1";
constexpr std::string_view kIndexKey = "INDEX=";
constexpr std::string_view kBytesKey = "BYTES=";
constexpr std::string_view kMessagesKey = "MESSAGES=";
constexpr std::string_view kNoIndex = "none";
constexpr std::string_view kRecount = "recount";
// The lock is the index writers': they hold it for a few milliseconds.
constexpr std::chrono::milliseconds kLockWait{5000};
// A journal longer than this is folded into its header at the next Measure,
// so that reading it stays cheap however long no one logs in.
constexpr std::size_t kFoldAfterEntries = 1000;
// Far more than a folded journal ever holds: a longer file is no journal.
constexpr std::uint64_t kMaxJournalSize = 1024 * 1024;
constexpr unsigned kJournalMode = 0600;

std::uint64_t SaturatingAdd(std::uint64_t A, std::uint64_t B) {
  return A > std::numeric_limits<std::uint64_t>::max() - B ? std::numeric_limits<std::uint64_t>::max() : A + B;
}

TcrvmMailboxUsage Sum(const TcrvmMailboxUsage& A, const TcrvmMailboxUsage& B) {
  return {SaturatingAdd(A.Bytes, B.Bytes), SaturatingAdd(A.Messages, B.Messages)};
}

// Plain decimal digits that fit in 64 bits.
bool ParseCount(std::string_view Text, std::uint64_t& Value) {
  if (Text.empty() || Text.size() > 20) return false;
  Value = 0;
  for (const char c : Text) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (Value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
    Value = Value * 10 + digit;
  }
  return true;
}

bool ParseSigned(std::string_view Text, std::int64_t& Value) {
  const bool negative = !Text.empty() && Text.front() == '-';
  std::uint64_t magnitude = 0;
  if (!ParseCount(negative ? Text.substr(1) : Text, magnitude)) return false;
  if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
  Value = negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
  return true;
}

// "dev,ino,size,mtime,mtime ns,ctime,ctime ns".
bool ParseStamp(std::string_view Text, TcorvFileStamp& Stamp) {
  std::string_view parts[7];
  for (std::size_t i = 0; i < 7; ++i) {
    const std::size_t comma = Text.find(',');
    if ((comma == std::string_view::npos) != (i == 6)) return false;
    parts[i] = Text.substr(0, comma);
    Text = comma == std::string_view::npos ? std::string_view() : Text.substr(comma + 1);
  }
  return ParseCount(parts[0], Stamp.Dev) && ParseCount(parts[1], Stamp.Ino) && ParseCount(parts[2], Stamp.Size) &&
         ParseSigned(parts[3], Stamp.MtimeSec) && ParseSigned(parts[4], Stamp.MtimeNsec) &&
         ParseSigned(parts[5], Stamp.CtimeSec) && ParseSigned(parts[6], Stamp.CtimeNsec);
}

std::string StampText(const TcorvFileStamp& Stamp) {
  std::string text = std::to_string(Stamp.Dev);
  for (const std::uint64_t value : {Stamp.Ino, Stamp.Size}) text.append(1, ',').append(std::to_string(value));
  for (const std::int64_t value : {Stamp.MtimeSec, Stamp.MtimeNsec, Stamp.CtimeSec, Stamp.CtimeNsec}) {
    text.append(1, ',').append(std::to_string(value));
  }
  return text;
}

// The value of Line after Key, when Line begins with it.
bool KeyValue(std::string_view Line, std::string_view Key, std::string_view& Value) {
  if (!Line.starts_with(Key)) return false;
  Value = Line.substr(Key.size());
  return true;
}

// Reads the journal at Path; false when there is none or it cannot be read
// or is no journal: every such case is counted afresh. With Keep, the
// journal is opened to be appended to as well, and its descriptor and
// length are left there for the entry that follows the read (Keep is empty
// when it could only be read).
struct TKeptJournal {
  std::optional<TcorvFd> File;
  std::uint64_t Size = 0;
};

bool ReadJournal(const std::string& Path, TcrvmUsageJournalText& Journal, TKeptJournal* Keep) {
  int raw = Keep != nullptr ? OpenExistingForUpdate(Path) : -1;
  const bool forUpdate = raw >= 0;
  if (raw < 0 && (Keep == nullptr || errno != ENOENT)) raw = OpenFileInFolder(Path);
  TcorvFd fd(raw);
  std::uint64_t size = 0;
  if (fd.Get() < 0 || !RegularFileSize(fd.Get(), size) || size > kMaxJournalSize) return false;
  std::string text(static_cast<std::size_t>(size) + 1, '\0');
  std::size_t got = 0;
  for (;;) {
    const std::size_t want = text.size() - got;
    const ssize_t n = ReadSome(fd.Get(), text.data() + got, want);
    if (n < 0) return false;
    got += static_cast<std::size_t>(n);
    if (got == text.size()) return false;  // grew past what fstat said: someone writes it without the lock
    // A read that stops short once the whole length is in is the end.
    if (n == 0 || (static_cast<std::size_t>(n) < want && got >= size)) break;
  }
  text.resize(got);
  if (!ParseUsageJournal(text, Journal)) return false;
  if (forUpdate) {
    Keep->File.emplace(std::move(fd));
    Keep->Size = got;
  }
  return true;
}

// The index file of Inbox, open, with its stamp; HasIndex false when there
// is none. False with Error set when it exists but cannot be used.
struct TIndexFile {
  std::optional<TcorvFd> File;
  bool HasIndex = false;
  TcorvFileStamp Stamp;
};

bool OpenIndex(const std::string& Inbox, TIndexFile& Index, std::string& Error) {
  const std::string path = Inbox + std::string(kIndexName);
  const int fd = OpenFileInFolder(path);
  if (fd < 0) {
    if (errno == ENOENT) return true;
    // A server run as root leaves an index that the mailbox's owner may not
    // read. Its stamp still tells when it changes; the sizes then come from
    // the message files, which hold what the index would give.
    if (errno == EACCES && FileStampOf(path, Index.Stamp)) {
      Index.HasIndex = true;
      return true;
    }
    Error = "Cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  Index.File.emplace(fd);
  std::uint64_t size = 0;
  if (!RegularFileSize(fd, size) || !FileStampOf(fd, Index.Stamp)) {
    Error = "Cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  Index.HasIndex = true;
  return true;
}

// Counts the folder afresh: every "*.eml" file it lists, at the size its
// index line gives (the size POP3 reports), a file the index does not list
// yet at its size on disk.
bool CountFolder(const std::string& Inbox, const TIndexFile& Index, TcrvmMailboxUsage& Usage, std::string& Error) {
  std::unordered_map<std::string, std::uint32_t> indexed;
  if (Index.File) {
    std::string content;
    char chunk[64 * 1024];
    for (;;) {
      const ssize_t n = ReadSome(Index.File->Get(), chunk, sizeof chunk);
      if (n < 0) {
        Error = "Cannot read " + Inbox + std::string(kIndexName) + ": " + std::strerror(errno);
        return false;
      }
      if (n == 0) break;
      content.append(chunk, static_cast<std::size_t>(n));
    }
    std::vector<TcrvmIndexedSize> sizes;
    // An index without a numbering gives no sizes: the files give them.
    if (ReadIndexedSizes(content, sizes)) {
      indexed.reserve(sizes.size());
      for (TcrvmIndexedSize& entry : sizes) indexed.try_emplace(std::move(entry.Name), entry.Size);
    }
  }
  TD7StringList listing;
  if (!ListFiles(Inbox, std::string(kMessageMask), listing)) {
    Error = "Cannot list the mailbox folder " + Inbox + ": " + std::strerror(errno);
    return false;
  }
  Usage = TcrvmMailboxUsage();
  for (const std::string& path : listing.Items()) {
    std::uint64_t size = 0;
    const auto found = indexed.find(std::string(NamePart(path)));
    if (found != indexed.end()) {
      size = found->second;
    } else {
      TcorvFileStamp stamp;
      if (!FileStampOf(path, stamp)) continue;  // gone since the listing
      size = stamp.Size;
    }
    Usage = Sum(Usage, {size, 1});
  }
  return true;
}

// Whether Journal counts the index file of Inbox as it is now, told by the
// index's entry alone (lstat, no open). False also for an index that is no
// regular file: the open then says what is wrong with it.
bool JournalIsCurrent(const std::string& Inbox, const TcrvmUsageJournalText& Journal) {
  if (!Journal.Trusted) return false;
  TcorvFileStatus index;
  if (!FileStatusOfPath(Inbox + std::string(kIndexName), index)) return errno == ENOENT && !Journal.HasIndex;
  return index.Regular && Journal.HasIndex && index.Stamp == Journal.Index;
}

// What the folder holds: from the journal when it counts the index file as
// it is now, else counted afresh. Journal and Fresh tell which; Reference is
// the time of Clock (the system's when null) taken before the index file's
// stamp.
bool Count(const std::string& Inbox, TcrvmUsageJournalText& Journal, bool& Fresh, TIndexFile& Index,
           std::int64_t (*Clock)(), std::int64_t& Reference, TcrvmMailboxUsage& Usage, std::string& Error,
           TKeptJournal* Keep = nullptr) {
  const bool haveJournal = ReadJournal(Inbox + kUsageFileName, Journal, Keep);
  Reference = Clock != nullptr ? Clock() : WallClockNow();
  if (haveJournal && JournalIsCurrent(Inbox, Journal)) {
    Fresh = false;
    Usage = Sum(Journal.Base, Journal.Added);
    return true;
  }
  if (!OpenIndex(Inbox, Index, Error)) return false;
  Fresh = true;
  return CountFolder(Inbox, Index, Usage, Error);
}

}  // namespace

TcrvmQuotaFit FitsQuota(const TcrvmQuota& Quota, const TcrvmMailboxUsage& Usage, std::uint64_t Size) {
  if (Quota.Bytes != 0 && Size > Quota.Bytes) return TcrvmQuotaFit::LargerThanQuota;
  if (Quota.Bytes != 0 && (Usage.Bytes > Quota.Bytes || Size > Quota.Bytes - Usage.Bytes)) {
    return TcrvmQuotaFit::MailboxFull;
  }
  if (Quota.Messages != 0 && Usage.Messages >= Quota.Messages) return TcrvmQuotaFit::MailboxFull;
  return TcrvmQuotaFit::Fits;
}

bool ParseUsageJournal(std::string_view Text, TcrvmUsageJournalText& Journal) {
  Journal = TcrvmUsageJournalText();
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t end = Text.find('\n'); end != std::string_view::npos; end = Text.find('\n', start)) {
    lines.push_back(Text.substr(start, end - start));
    start = end + 1;
  }
  // What follows the last line end is an append that was cut short.
  if (lines.size() < 4 || lines[0] != kVersionLine) return false;
  std::string_view index, bytes, messages;
  if (!KeyValue(lines[1], kIndexKey, index) || !KeyValue(lines[2], kBytesKey, bytes) ||
      !KeyValue(lines[3], kMessagesKey, messages)) {
    return false;
  }
  if (index == kRecount) {
    Journal.Trusted = false;
  } else if (index == kNoIndex) {
    Journal.Trusted = true;
  } else if (ParseStamp(index, Journal.Index)) {
    Journal.Trusted = true;
    Journal.HasIndex = true;
  } else {
    return false;
  }
  if (!ParseCount(bytes, Journal.Base.Bytes) || !ParseCount(messages, Journal.Base.Messages)) return false;
  for (std::size_t i = 4; i < lines.size(); ++i) {
    std::uint64_t size = 0;
    if (!lines[i].starts_with('+') || !ParseCount(lines[i].substr(1), size)) return false;
    Journal.Added = Sum(Journal.Added, {size, 1});
    ++Journal.Entries;
  }
  return true;
}

std::string UsageJournalHeader(const TcrvmUsageJournalText& Journal) {
  std::string text(kVersionLine);
  text += '\n';
  text += kIndexKey;
  text += !Journal.Trusted ? std::string(kRecount) : Journal.HasIndex ? StampText(Journal.Index) : std::string(kNoIndex);
  text += '\n';
  text += kBytesKey;
  text += std::to_string(Journal.Base.Bytes);
  text += '\n';
  text += kMessagesKey;
  text += std::to_string(Journal.Base.Messages);
  text += '\n';
  return text;
}

std::string UsageJournalEntry(std::uint64_t Size) {
  std::string line(1, '+');
  line.append(std::to_string(Size)).append(1, '\n');
  return line;
}

bool PeekMailboxUsage(const std::string& Inbox, TcrvmMailboxUsage& Usage) {
  TcrvmUsageJournalText journal;
  if (!ReadJournal(Inbox + kUsageFileName, journal, nullptr) || !JournalIsCurrent(Inbox, journal)) return false;
  Usage = Sum(journal.Base, journal.Added);
  return true;
}

bool ReadMailboxUsage(const std::string& Inbox, TcrvmMailboxUsage& Usage, std::string& Error) {
  Usage = TcrvmMailboxUsage();
  if (!DirectoryExists(Inbox)) return true;
  TcrvmUsageJournalText journal;
  TIndexFile index;
  bool fresh = false;
  std::int64_t reference = 0;
  return Count(Inbox, journal, fresh, index, nullptr, reference, Usage, Error);
}

TcrvmUsageJournal::TcrvmUsageJournal(std::string Inbox)
    : FInbox(std::move(Inbox)),
      FPath(FInbox + kUsageFileName),
      FLock(FInbox + std::string(kIndexName) + std::string(kLockSuffix)) {}

TcrvmUsageJournal::~TcrvmUsageJournal() { Release(); }

bool TcrvmUsageJournal::Lock(std::string& Error) {
  if (!FLock.Acquire(kLockWait)) {
    Error = FLock.LastError();
    return false;
  }
  // A lock file that a process run as root made stays usable by the
  // mailbox's owner; a failure here costs nothing now. One made before is
  // the index writers' to hand over, which they do at every lock.
  std::string error;
  if (FLock.Created()) (void)MatchOwnerOf(FLock.Path(), FInbox, error);
  return true;
}

bool TcrvmUsageJournal::Measure(TcrvmMailboxUsage& Usage, std::string& Error) {
  TcrvmUsageJournalText journal;
  TIndexFile index;
  bool fresh = false;
  std::int64_t reference = 0;
  TKeptJournal kept;
  FAppended.reset();
  FRecorded = false;
  if (!Count(FInbox, journal, fresh, index, WallClock, reference, Usage, Error, &kept)) return false;
  if (!fresh && journal.Entries <= kFoldAfterEntries) {
    // Record appends to the journal just read: no one else writes it while
    // the lock is held.
    FAppended = std::move(kept.File);
    FSizeBefore = kept.Size;
    return true;
  }
  // A new count, or a long journal folded into its header. A journal that
  // cannot be written is no loss: the next Measure counts the folder again.
  TcrvmUsageJournalText header = journal;
  if (fresh) {
    header.HasIndex = index.HasIndex;
    header.Index = index.Stamp;
    // A stamp within the file clock's granularity of now might stay the
    // same through a change: such a count is taken once, not kept.
    header.Trusted = !index.HasIndex || StampSettled(index.Stamp, reference);
  }
  header.Base = Usage;
  std::string error;
  if (WriteFileAtomically(FPath, UsageJournalHeader(header), error, kJournalMode)) (void)MatchOwnerOf(FPath, FInbox, error);
  return true;
}

bool TcrvmUsageJournal::Record(std::uint64_t Size, std::string& Error) {
  FRecorded = false;
  if (!FAppended) {
    // Measure rewrote the journal, or could only read it.
    const int fd = OpenExistingForUpdate(FPath);
    // No journal: the next Measure counts the folder, this message included.
    if (fd < 0 && errno == ENOENT) return true;
    if (fd >= 0) {
      FAppended.emplace(fd);
      if (!RegularFileSize(fd, FSizeBefore)) FAppended.reset();
    }
  }
  if (FAppended) {
    if (WriteAll(FAppended->Get(), UsageJournalEntry(Size))) {
      FRecorded = true;
      return true;
    }
    FAppended.reset();
  }
  // A journal that cannot take the message would count the mailbox short:
  // it goes, and the next Measure counts the folder.
  if (RemoveFile(FPath) || errno == ENOENT) return true;
  Error = "Cannot update or remove " + FPath + ": " + std::strerror(errno);
  return false;
}

void TcrvmUsageJournal::Undo() {
  if (!FRecorded) return;
  if (!TruncateFile(FAppended->Get(), FSizeBefore)) (void)RemoveFile(FPath);
  FAppended.reset();
  FRecorded = false;
}

void TcrvmUsageJournal::Release() {
  FAppended.reset();
  FRecorded = false;
  FLock.Release();
}

void ForgetMailboxUsage(const std::string& Inbox) { (void)RemoveFile(Inbox + kUsageFileName); }

}  // namespace corv
