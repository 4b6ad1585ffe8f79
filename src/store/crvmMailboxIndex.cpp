#include "store/crvmMailboxIndex.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <list>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "common/D7StringList.h"
#include "common/crvmUtils.h"
#include "platform/crvmDirectory.h"
#include "platform/crvmDurableBatch.h"
#include "platform/crvmFileIO.h"
#include "platform/crvmFileLock.h"
#include "store/crvmMailStore.h"
#include "store/crvmMessageHeader.h"

namespace corv {

TcrvmMailboxPooler MailboxPooler;

namespace {

constexpr std::string_view kVersionLine = "VERSION=1.00";
constexpr std::string_view kVersion = "1.00";
constexpr std::string_view kLastUidKey = "LAST UID=";
constexpr std::string_view kUidValidityKey = "UID VALIDITY=";
constexpr std::string_view kMessageMask = "*.eml";
constexpr std::size_t kFieldCount = 13;
// The lock file beside index.db that orders the writers of the index.
constexpr std::string_view kLockSuffix = ".lock";
// The longest wait for that lock: a save or a first indexing takes a few
// milliseconds, so a holder that keeps it longer is stuck.
constexpr std::chrono::milliseconds kLockWait{5000};
// A new index file is for the mailbox's owner alone.
constexpr unsigned kIndexFileMode = 0600;

// The text after the first "=" of Line, or "" when it has none.
std::string_view ValueOf(std::string_view Line) {
  const std::size_t eq = Line.find('=');
  return eq == std::string_view::npos ? std::string_view() : Line.substr(eq + 1);
}

// The lines of Text: CR LF, a lone CR and a lone LF each end one; a last line
// without an ending counts.
std::vector<std::string_view> LinesOf(std::string_view Text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  const std::size_t n = Text.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char c = Text[i];
    if (c != '\r' && c != '\n') continue;
    lines.push_back(Text.substr(start, i - start));
    if (c == '\r' && i + 1 < n && Text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < n) lines.push_back(Text.substr(start));
  return lines;
}

// Appends Value in decimal, a "-" before a negative one.
void AppendDecimal(std::string& Out, std::int64_t Value) {
  char buf[24];
  const std::to_chars_result written = std::to_chars(buf, buf + sizeof buf, Value);
  Out.append(buf, written.ptr);
}

// The current date-time, read from the clock once per Load and only when a
// date field needs it.
class TLazyNow {
 public:
  TDateTime Get() {
    if (!FValue) FValue = Now();
    return *FValue;
  }
  bool Used() const { return FValue.has_value(); }

 private:
  std::optional<TDateTime> FValue;
};

double DateFromText(const std::string& Text, TLazyNow& Clock) {
  const double value = StrToFloatDef(Text, std::numeric_limits<double>::quiet_NaN());
  return std::isnan(value) ? Clock.Get() : value;
}

// Fills Entry from the fields of one message line; fields missing at the end
// leave the entry's initial values. A fourteenth field is the retrieval time
// of an entry with mfRetrieved; fields after it are ignored.
// Name receives the file name field (empty when there is none). A UID that
// is no number takes LineNumber, and MadeUp is set: like a value from the
// clock, it is the file's only once a save has written it.
void EntryFromLine(std::string_view Line, std::uint32_t LineNumber, TLazyNow& Clock, TcrvmIndexFile& Entry,
                   std::string& Name, std::string& Scratch, bool& MadeUp) {
  TCommaTextReader reader(Line);
  Name.clear();
  for (std::size_t i = 0; i < kFieldCount; ++i) {
    std::string* target = &Scratch;
    switch (i) {
      case 1: target = &Name; break;
      case 3: target = &Entry.From; break;
      case 4: target = &Entry.To; break;
      case 5: target = &Entry.Cc; break;
      case 6: target = &Entry.Bcc; break;
      case 7: target = &Entry.ReplyTo; break;
      case 8: target = &Entry.Subject; break;
      case 11: target = &Entry.MessageId; break;
      default: break;
    }
    if (!reader.Next(*target)) return;
    switch (i) {
      case 0:
        if (const std::optional<std::int64_t> uid = ParseInt64(Scratch)) {
          Entry.UID = static_cast<std::uint32_t>(static_cast<std::uint64_t>(*uid));
        } else {
          Entry.UID = LineNumber;
          MadeUp = true;
        }
        break;
      case 2: Entry.Size = StrToIntDef(Scratch, 0); break;
      case 9: Entry.Date = DateFromText(Scratch, Clock); break;
      case 10: Entry.DateAdded = DateFromText(Scratch, Clock); break;
      case 12: Entry.Flags = FlagsFromText(Scratch); break;
      default: break;
    }
  }
  if ((Entry.Flags & mfRetrieved) != 0 && reader.Next(Scratch)) Entry.Retrieved = DateFromText(Scratch, Clock);
}

// A name that names a file of the index's own folder: not empty, no "/".
bool IsPlainName(std::string_view Name) {
  return !Name.empty() && Name.find('/') == std::string_view::npos;
}

// A text field of a message line. Indexing keeps CR, LF and NUL out of every
// value; a value set otherwise still never splits or cuts its line: each of
// them is written as a blank.
void AppendTextField(std::string& Out, std::string_view Text) {
  if (Text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos) {
    AppendCommaTextItem(Out, Text);
    return;
  }
  std::string clean(Text);
  for (char& c : clean) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  AppendCommaTextItem(Out, clean);
}

// One message line: the thirteen fields as comma text, then CR LF.
void AppendEntryLine(std::string& Out, const TcrvmIndexFile& Entry) {
  AppendDecimal(Out, Entry.UID);
  Out += ',';
  AppendTextField(Out, NamePart(Entry.FileName));
  Out += ',';
  AppendDecimal(Out, Entry.Size);
  for (const std::string* text : {&Entry.From, &Entry.To, &Entry.Cc, &Entry.Bcc, &Entry.ReplyTo, &Entry.Subject}) {
    Out += ',';
    AppendTextField(Out, *text);
  }
  Out += ',';
  Out += FloatToStr(Entry.Date);
  Out += ',';
  Out += FloatToStr(Entry.DateAdded);
  Out += ',';
  AppendTextField(Out, Entry.MessageId);
  Out += ',';
  AppendDecimal(Out, Entry.Flags);
  if ((Entry.Flags & mfRetrieved) != 0 && Entry.Retrieved != 0) {
    Out += ',';
    Out += FloatToStr(Entry.Retrieved);
  }
  Out += "\r\n";
}

// Lines 1 to 3 are there and of this version: the file holds a numbering.
bool IsCurrentIndex(const std::vector<std::string_view>& Lines) {
  return Lines.size() >= 3 && SameText(ValueOf(Lines[0]), kVersion);
}

// Takes Lock, an index file's lock. True when it is held, and also when the
// lock file cannot be created because the folder is not writable (nothing can
// write the index there either); false, with Error set, when the lock is
// unusable or another writer kept it too long.
bool LockIndex(TcorvFileLock& Lock, std::string& Error) {
  if (Lock.Acquire(kLockWait)) {
    // Made by a server run as root, the lock stays usable by the mailbox's
    // owner, whose deliveries take it to measure the mailbox; best effort.
    std::string error;
    (void)MatchOwnerOf(Lock.Path(), FolderPart(Lock.Path()), error);
    return true;
  }
  if (Lock.LastErrno() == EACCES || Lock.LastErrno() == EROFS) return true;
  Error = Lock.LastError();
  return false;
}

// The UIDs and file names that an index file on disk holds, for a save that
// must keep them.
struct TDiskNumbering {
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::uint32_t LastUID = 0;      // the larger of line 2 and every entry's UID
  std::uint32_t UidValidity = 0;
  std::vector<std::string_view> Lines;  // the message lines
  std::vector<std::string> Names;       // per message line; "" when it names no file here
  std::vector<std::uint32_t> Uids;      // per message line
  std::vector<std::size_t> NextSame;    // per message line: the next line of the same name, or kNone
  std::vector<bool> First;              // per message line: the first line of its name
  std::unordered_map<std::string_view, std::size_t> ByName;  // the first line of each name

  // Reads Content as Load reads it (a UID VALIDITY that is no number is
  // Validity). False when it holds no numbering (fewer than three lines,
  // another version).
  bool Parse(std::string_view Content, std::uint32_t Validity) {
    std::vector<std::string_view> lines = LinesOf(Content);
    if (!IsCurrentIndex(lines)) return false;
    LastUID = StrToUIntDef(ValueOf(lines[1]), 0);
    UidValidity = StrToUIntDef(ValueOf(lines[2]), Validity);
    Lines.assign(lines.begin() + 3, lines.end());
    Names.resize(Lines.size());
    Uids.resize(Lines.size());
    NextSame.assign(Lines.size(), kNone);
    std::string scratch;
    for (std::size_t i = 0; i < Lines.size(); ++i) {
      TCommaTextReader reader(Lines[i]);
      if (!reader.Next(scratch)) continue;
      Uids[i] = StrToUIntDef(scratch, static_cast<std::uint32_t>(i + 3));
      LastUID = std::max(LastUID, Uids[i]);
      if (!reader.Next(Names[i]) || !IsPlainName(Names[i])) Names[i].clear();
    }
    ByName.reserve(Lines.size());
    First.assign(Lines.size(), false);
    std::vector<std::size_t> lastSame(Lines.size(), kNone);  // per first line: the last of its name
    for (std::size_t i = 0; i < Lines.size(); ++i) {
      if (Names[i].empty()) continue;
      const auto [it, first] = ByName.try_emplace(Names[i], i);
      if (first) {
        First[i] = true;
        lastSame[i] = i;
      } else {
        NextSame[lastSame[it->second]] = i;
        lastSame[it->second] = i;
      }
    }
    return true;
  }
};

}  // namespace

struct TcrvmLoadedIndex {
  TcorvFileStamp Folder, Index;
  std::uint32_t LastUID = 0, UidValidity = 0;
  // When a temporary file the folder held turns stale, and the folder must
  // be listed again to remove it; 0 for none.
  std::int64_t SweepAt = 0;
  std::vector<TcrvmIndexFile> Entries;  // never changed once shared
};

namespace {

// The last up-to-date Load of each index file, shared by every index of the
// process. Bounded: the least recently used go first.
class TLoadedIndexCache {
 public:
  std::shared_ptr<const TcrvmLoadedIndex> Find(const std::string& Path, const TcorvFileStamp& Folder,
                                               const TcorvFileStamp& Index) EXCLUDES(FLock) {
    TLockGuard guard(FLock);
    const auto it = FItems.find(Path);
    if (it == FItems.end()) return nullptr;
    if (!(it->second.Loaded->Folder == Folder) || !(it->second.Loaded->Index == Index)) return nullptr;
    FOrder.splice(FOrder.begin(), FOrder, it->second.Place);
    return it->second.Loaded;
  }

  void Store(const std::string& Path, std::shared_ptr<const TcrvmLoadedIndex> Loaded) EXCLUDES(FLock) {
    const std::size_t size = Loaded->Entries.size();
    if (size > kEntryLimit / 4) return;  // one huge mailbox would push out all others
    TLockGuard guard(FLock);
    const auto [it, added] = FItems.try_emplace(Path);
    TItem& item = it->second;
    if (added) {
      FOrder.push_front(&it->first);
      item.Place = FOrder.begin();
    } else {
      FEntries -= item.Loaded->Entries.size();
      FOrder.splice(FOrder.begin(), FOrder, item.Place);
    }
    item.Loaded = std::move(Loaded);
    FEntries += size;
    while ((FEntries > kEntryLimit || FItems.size() > kMailboxLimit) && FItems.size() > 1) {
      const auto oldest = FItems.find(*FOrder.back());
      FEntries -= oldest->second.Loaded->Entries.size();
      FOrder.pop_back();
      FItems.erase(oldest);
    }
  }

 private:
  static constexpr std::size_t kEntryLimit = 400000;
  static constexpr std::size_t kMailboxLimit = 20000;
  struct TItem {
    std::shared_ptr<const TcrvmLoadedIndex> Loaded;
    std::list<const std::string*>::iterator Place;  // in FOrder
  };
  TCriticalSection FLock;
  std::unordered_map<std::string, TItem> FItems GUARDED_BY(FLock);
  // The keys of FItems, most recently used first (the keys of an
  // unordered_map stay where they are while their element exists).
  std::list<const std::string*> FOrder GUARDED_BY(FLock);
  std::size_t FEntries GUARDED_BY(FLock) = 0;
};

TLoadedIndexCache& LoadedIndexes() {
  static TLoadedIndexCache cache;
  return cache;
}

}  // namespace

TcrvmIndexFile& TcrvmMailboxIndex::Items(int Position) {
  TSlot& slot = FItems.at(static_cast<std::size_t>(Position));
  FUnchanged = false;
  if (!slot.Own) slot.Own = std::make_unique<TcrvmIndexFile>(*slot.Shared);
  return *slot.Own;
}

void TcrvmMailboxIndex::UseLoaded(std::shared_ptr<const TcrvmLoadedIndex> Earlier) {
  FItems.resize(Earlier->Entries.size());
  for (std::size_t i = 0; i < FItems.size(); ++i) FItems[i].Shared = &Earlier->Entries[i];
  FLastUID = Earlier->LastUID;
  UidValidity = Earlier->UidValidity;
  FLoaded = std::move(Earlier);
}

void TcrvmMailboxIndex::ShareLoaded(const TcrvmLoadedIndex& Before, const std::string& Folder) {
  TcorvFileStamp folder, index;
  if (!FileStampOf(Folder, folder) || !FileStampOf(FIndexFileName, index) || !(folder == Before.Folder) ||
      !(index == Before.Index)) {
    return;  // changed while it was read: the next Load reads again
  }
  auto loaded = std::make_shared<TcrvmLoadedIndex>();
  loaded->Folder = folder;
  loaded->Index = index;
  loaded->LastUID = FLastUID;
  loaded->UidValidity = UidValidity;
  loaded->SweepAt = Before.SweepAt;
  loaded->Entries.reserve(FItems.size());
  for (TSlot& slot : FItems) loaded->Entries.push_back(std::move(*slot.Own));
  for (std::size_t i = 0; i < FItems.size(); ++i) {
    FItems[i].Own.reset();
    FItems[i].Shared = &loaded->Entries[i];
  }
  FLoaded = loaded;
  LoadedIndexes().Store(FIndexFileName, std::move(loaded));
}

std::uint32_t FlagsFromText(std::string_view Text) {
  if (const auto value = ParseInt32(Text)) return static_cast<std::uint32_t>(*value);
  // Above 2147483647: what this writer writes for a set bit 31.
  if (const auto wide = ParseInt64(Text); wide && *wide > 2147483647 && *wide <= 4294967295) {
    return static_cast<std::uint32_t>(*wide);
  }
  return mfRecent;
}

void TcrvmMailboxIndex::Delete(int Position) {
  if (Position < 0 || Position >= Count()) throw std::out_of_range("TcrvmMailboxIndex::Delete");
  FItems.erase(FItems.begin() + Position);
  FUnchanged = false;
}

bool TcrvmMailboxIndex::Load() {
  TcorvFd given = std::move(FGivenFolder);
  Clear();
  FDiskLastUID = 0;
  FRenumbered = false;
  FFolderMissing = false;
  FSweepAt = 0;
  const std::string folder = FolderPart(FIndexFileName);
  // The files' state before anything is read; it vouches for them only when
  // it is settled.
  TcrvmLoadedIndex before;
  bool settled = false;
  if (TrustStamps && !folder.empty()) {
    TcorvFileStatus index;
    if (FileStatusOfPath(FIndexFileName, index) && index.Link) {
      // Never read, and so never written, through a link: whoever can put
      // one in a mailbox folder must not choose which file this process
      // replaces.
      return LoadFailed("cannot load " + FIndexFileName + ": it is a symbolic link");
    }
    settled = StampsSettled(folder, before, given.Get(), index);
    if (settled && TakeLoaded(before)) {
      FFolder = std::move(given);
      return LoadDone();
    }
  }
  if (folder.empty()) {
    FFolderMissing = true;
    return LoadFailed("mailbox folder (none) does not exist");
  }
  FFolder = given.Get() >= 0 ? std::move(given) : TcorvFd(OpenFolder(folder));
  if (FFolder.Get() < 0) {
    const int code = errno;
    if (code == ENOENT || code == ENOTDIR) {
      FFolderMissing = true;
      return LoadFailed("mailbox folder " + folder + " does not exist");
    }
    return LoadFailed("cannot open the mailbox folder " + folder + ": " + std::strerror(code));
  }
  FFolderListed = false;
  try {
    ReadIndexFile();
    std::vector<std::string_view> lines = LinesOf(FIndexText);
    if (!IsCurrentIndex(lines) && NumberAfresh(folder, lines)) return LoadDone();
    std::vector<std::string> listing;
    if (!ListFolder(folder, listing)) {
      // Without the listing every entry would look gone.
      const int code = errno;
      throw std::runtime_error("cannot list the mailbox folder " + folder + ": " + std::strerror(code));
    }
    FLastUID = StrToUIntDef(ValueOf(lines[1]), 0);
    // An unreadable UID VALIDITY takes the clock, as an unreadable date does.
    const bool validityRead = ParseInt64(ValueOf(lines[2])).has_value();
    UidValidity = validityRead ? StrToUIntDef(ValueOf(lines[2]), 0) : PackedDateStamp();
    const bool saysAll = TakeIndexLines(lines, folder, listing);
    // The index on disk says all there is, and a Save has nothing to add. A
    // value taken from the clock is written by the Save, so that every later
    // Load reads the same one.
    FUnchanged = saysAll && validityRead;
    before.SweepAt = FSweepAt;
    // And then the next Load of the same files gives these entries again.
    if (settled && FUnchanged) ShareLoaded(before, folder);
  } catch (const std::exception& e) {
    FUnchanged = false;
    return LoadFailed("cannot load " + FIndexFileName + ": " + e.what());
  }
  return LoadDone();
}

void TcrvmMailboxIndex::ReleaseFiles() {
  FRemovedNames.clear();
  FIndexText.clear();
  FIndexText.shrink_to_fit();
  (void)FIndexFile.Close();
  FIndexStatus = TcorvFileStatus();
  (void)FFolder.Close();
}

int TcrvmMailboxIndex::OpenedFolder() {
  if (FFolder.Get() < 0) {
    FFolder = TcorvFd(OpenFolder(FolderPart(FIndexFileName)));
    FFolderListed = false;
  }
  return FFolder.Get();
}

bool TcrvmMailboxIndex::ListFolder(const std::string& Folder, std::vector<std::string>& Messages) {
  std::vector<TcorvFolderEntry> entries;
  if (!ReadFolder(FFolder.Get(), entries, FFolderListed)) return false;
  FFolderListed = true;
  const TFileMask mask(kMessageMask);
  std::vector<std::string> names, temporary;
  for (TcorvFolderEntry& entry : entries) {
    // A symbolic link is no file of the folder, whatever it points to.
    if (entry.Type != TcorvEntryType::Regular) continue;
    if (mask.Matches(entry.Name.c_str())) {
      names.push_back(std::move(entry.Name));
    } else if (IsTemporaryFileName(entry.Name)) {
      temporary.push_back(std::move(entry.Name));
    }
  }
  SortNaturally(names);
  Messages.reserve(names.size());
  for (const std::string& name : names) Messages.push_back(Folder + name);
  // The listing a login makes anyway finds what killed writers left.
  FSweepAt = temporary.empty()
                 ? 0
                 : RemoveStaleTemporaryFiles(FFolder.Get(), temporary, WallClock != nullptr ? WallClock() : WallClockNow());
  return true;
}

bool TcrvmMailboxIndex::RemoveMessageFile(const TcrvmIndexFile& Entry) {
  const std::string name(NamePart(Entry.FileName));
  const bool ours = FolderPart(Entry.FileName) == FolderPart(FIndexFileName);
  const bool removed = FFolder.Get() >= 0 && ours ? RemoveFileAt(FFolder.Get(), name) : RemoveFile(Entry.FileName);
  const int code = errno;
  if (ours && (removed || code == ENOENT)) FRemovedNames.insert(name);
  errno = code;
  return removed;
}

bool TcrvmMailboxIndex::LoadDone() {
  FLoadFailed = false;
  FIsLoaded = true;
  return true;
}

bool TcrvmMailboxIndex::LoadFailed(const std::string& Reason) {
  LastErrorString = Reason;
  FLoadFailed = true;
  return false;
}

bool TcrvmMailboxIndex::StampsSettled(const std::string& Folder, TcrvmLoadedIndex& Before, int FolderFd,
                                       const TcorvFileStatus& Index) const {
  const std::int64_t started = WallClock != nullptr ? WallClock() : WallClockNow();
  if (!Index.Exists) return false;
  TcorvFileStatus folder;
  if (FolderFd >= 0 ? !FileStatusOf(FolderFd, folder) : !FileStampOf(Folder, folder.Stamp)) return false;
  Before.Folder = folder.Stamp;
  Before.Index = Index.Stamp;
  return StampSettled(Before.Folder, started) && StampSettled(Before.Index, started);
}

bool TcrvmMailboxIndex::TakeLoaded(const TcrvmLoadedIndex& Before) {
  auto loaded = LoadedIndexes().Find(FIndexFileName, Before.Folder, Before.Index);
  if (!loaded) return false;
  // A temporary file left in the folder is old enough now: a listing removes it.
  if (loaded->SweepAt != 0 && (WallClock != nullptr ? WallClock() : WallClockNow()) >= loaded->SweepAt) return false;
  UseLoaded(std::move(loaded));
  FDiskLastUID = FLastUID;
  FUnchanged = true;
  return true;
}

void TcrvmMailboxIndex::ReadIndexFile() {
  const std::string name(NamePart(FIndexFileName));
  (void)FIndexFile.Close();
  FIndexText.clear();
  FIndexStatus = TcorvFileStatus();
  for (int attempt = 0;; ++attempt) {
    FIndexFile = TcorvFd(OpenFileAt(FFolder.Get(), name));
    int code = 0;
    if (FIndexFile.Get() < 0) {
      code = errno;
      if (code == ENOENT) return;  // none yet: no numbering
      if (code == ELOOP) throw std::runtime_error("it is a symbolic link");
    } else if (!FileStatusOf(FIndexFile.Get(), FIndexStatus)) {
      code = errno;
    } else if (!FIndexStatus.Regular) {
      code = FIndexStatus.Folder ? EISDIR : EINVAL;
    } else if (ReadToEnd(FIndexFile.Get(), static_cast<std::size_t>(FIndexStatus.Stamp.Size), FIndexText)) {
      return;
    } else {
      code = errno;
    }
    (void)FIndexFile.Close();
    FIndexStatus = TcorvFileStatus();
    // The file just opened is gone: another writer (on another machine of
    // a network file system) replaced it between the open and the read. The
    // name holds the new one.
    if (attempt == 0 && (code == ENOENT || code == ESTALE)) continue;
    throw std::runtime_error("Cannot read " + FIndexFileName + ": " + std::strerror(code));
  }
}

bool TcrvmMailboxIndex::NumberAfresh(const std::string& Folder, std::vector<std::string_view>& Lines) {
  // No index, a short one or another version: UIDs are handed out afresh
  // and written at once, under the index's lock, so that logins at the same
  // moment all see one numbering: whoever comes second waits, then finds the
  // index written.
  TcorvFileLock lock(FIndexFileName + std::string(kLockSuffix), FFolder.Get());
  std::string error;
  if (!LockIndex(lock, error)) throw std::runtime_error(error);
  ReadIndexFile();
  Lines = LinesOf(FIndexText);
  if (IsCurrentIndex(Lines)) return false;
  // A folder that cannot be listed is no empty mailbox, and no numbering is
  // written for it. A folder where the index cannot be written still shows
  // its messages; QUIT tries again.
  std::vector<std::string> listing;
  if (!ListFolder(Folder, listing)) {
    const int code = errno;
    throw std::runtime_error("cannot list the mailbox folder " + Folder + ": " + std::strerror(code));
  }
  NumberListed(listing);
  const TcorvFileStatus old = FIndexStatus;
  if (lock.Held() && WriteFileAtomicallyAt(FFolder.Get(), Folder, std::string(NamePart(FIndexFileName)), IndexText(),
                                           error, kIndexFileMode, &old)) {
    FDiskLastUID = FLastUID;
    FUnchanged = true;
  }
  // What was read is no longer the file in place.
  (void)FIndexFile.Close();
  FIndexText.clear();
  return true;
}

bool TcrvmMailboxIndex::TakeIndexLines(const std::vector<std::string_view>& Lines, const std::string& Folder,
                                       const std::vector<std::string>& Paths) {
  std::vector<bool> listed(Paths.size(), false);
  // Index lines usually follow the listing's order: each file is looked for
  // next to the last one found, and through a table of every name (built at
  // the first miss) otherwise.
  std::unordered_map<std::string_view, std::size_t> position;
  auto find = [&](std::string_view Path, std::size_t Hint) -> std::size_t {
    if (Hint < Paths.size() && Paths[Hint] == Path) return Hint;
    if (position.empty()) {
      position.reserve(Paths.size());
      for (std::size_t i = 0; i < Paths.size(); ++i) position.emplace(Paths[i], i);
    }
    const auto found = position.find(Path);
    return found == position.end() ? Paths.size() : found->second;
  };

  FItems.reserve(Lines.size() - 3);
  bool upToDate = Lines.size() - 3 == Paths.size();
  std::uint32_t highestUid = FLastUID;
  std::string name, scratch;
  TLazyNow clock;
  bool madeUp = false;  // a UID taken from its line number
  std::size_t hint = 0;
  for (std::size_t lineNo = 3; lineNo < Lines.size(); ++lineNo) {
    auto entry = std::make_unique<TcrvmIndexFile>();
    EntryFromLine(Lines[lineNo], static_cast<std::uint32_t>(lineNo), clock, *entry, name, scratch, madeUp);
    highestUid = std::max(highestUid, entry->UID);
    if (!IsPlainName(name)) {
      upToDate = false;
      continue;  // no file of this folder
    }
    entry->FileName.reserve(Folder.size() + name.size());
    entry->FileName.append(Folder).append(name);
    // A file exists when the listing holds it: one listing, no file looked
    // at one by one. A second line for the same file gives a second entry.
    const std::size_t at = find(entry->FileName, hint);
    if (at == Paths.size() || listed[at]) upToDate = false;
    if (at == Paths.size()) continue;  // its file has gone
    listed[at] = true;
    hint = at + 1;
    FItems.push_back({nullptr, std::move(entry)});
  }
  // No UID that an entry carries is handed out again, whatever line 2 says.
  FLastUID = highestUid;
  FDiskLastUID = highestUid;
  for (std::size_t i = 0; i < Paths.size(); ++i) {
    if (!listed[i]) (void)AddMessageFile(Paths[i]);  // a failure is retried at the next Load
  }
  // Every line names a listed file, every listed file has its line, and no
  // value was made up here (from the clock or a line number).
  return upToDate && !clock.Used() && !madeUp;
}

std::string TcrvmMailboxIndex::IndexText() const {
  std::string content;
  content.reserve(64 + FItems.size() * 160);
  content += kVersionLine;
  content += "\r\n";
  content += kLastUidKey;
  AppendDecimal(content, FLastUID);
  content += "\r\n";
  content += kUidValidityKey;
  AppendDecimal(content, UidValidity);
  content += "\r\n";
  for (const TSlot& slot : FItems) AppendEntryLine(content, slot.Entry());
  return content;
}

std::string TcrvmMailboxIndex::MergedIndexText(const std::string& OnDisk) const {
  // Nothing numbered on disk to keep; or this index ran out of UIDs and
  // numbered its entries afresh, under a UID VALIDITY the file does not know.
  TDiskNumbering disk;
  if (FRenumbered || !disk.Parse(OnDisk, UidValidity)) return IndexText();
  const std::size_t count = FItems.size();
  std::vector<std::uint32_t> uids(count, 0);
  std::vector<bool> gone(count, false);
  std::unordered_set<std::uint32_t> used;
  used.reserve(count + disk.Lines.size());
  std::uint32_t highest = std::max(disk.LastUID, FLastUID);
  const std::string folder = FolderPart(FIndexFileName);
  auto isMessageFile = [this, &folder](std::string_view Name) {
    if (FFolder.Get() < 0) return IsRegularFileItself(folder + std::string(Name));
    TcorvFileStatus status;
    return FileStatusAt(FFolder.Get(), std::string(Name), status) && status.Regular;
  };
  // First the files the index on disk numbers: each keeps the UID the file
  // gave it (the n-th entry of a name the n-th line's).
  const std::size_t lineCount = disk.Lines.size();
  std::vector<std::size_t> nextLine(lineCount, TDiskNumbering::kNone);  // per first line of a name
  std::vector<bool> listed(lineCount, false);                            // per first line of a name
  std::vector<bool> onDisk(count, false), kept(count, false);
  for (std::size_t i = 0; i < count; ++i) {
    const auto found = disk.ByName.find(NamePart(FItems[i].Entry().FileName));
    if (found == disk.ByName.end()) continue;
    const std::size_t first = found->second;
    std::size_t& line = nextLine[first];
    if (!listed[first]) line = first;
    listed[first] = true;
    if (line == TDiskNumbering::kNone) continue;
    uids[i] = disk.Uids[line];
    line = disk.NextSame[line];
    onDisk[i] = true;
    used.insert(uids[i]);
  }
  // Then the others.
  const bool sameNumbering = disk.UidValidity == UidValidity;
  for (std::size_t i = 0; i < count; ++i) {
    if (onDisk[i]) continue;
    const TcrvmIndexFile& entry = FItems[i].Entry();
    if (!isMessageFile(NamePart(entry.FileName))) {
      // Deleted since by another session, which dropped its line: a line
      // for it now would only be dropped again at the next Load.
      gone[i] = true;
      continue;
    }
    // Read from the index at Load (so it was this file's), or handed out
    // here above every UID the index on disk knows, and no other file's.
    if (sameNumbering && (entry.UID <= FDiskLastUID || entry.UID > disk.LastUID) && used.insert(entry.UID).second) {
      uids[i] = entry.UID;
      kept[i] = true;
      highest = std::max(highest, entry.UID);
    }
  }
  // Entries on disk for files that another session indexed after this one's
  // Load, and that are still there, stay with their UIDs.
  std::vector<std::size_t> carried;
  for (std::size_t line = 0; line < lineCount; ++line) {
    if (!disk.First[line] || listed[line]) continue;
    if (FRemovedNames.contains(disk.Names[line]) || !isMessageFile(disk.Names[line]) ||
        !used.insert(disk.Uids[line]).second) {
      continue;
    }
    carried.push_back(line);
  }
  // The files that had no UID yet get new ones after every UID known.
  for (std::size_t i = 0; i < count; ++i) {
    if (onDisk[i] || kept[i] || gone[i]) continue;
    if (highest == std::numeric_limits<std::uint32_t>::max()) return IndexText();  // this index renumbered itself
    uids[i] = ++highest;
  }
  std::string content;
  content.reserve(64 + (count + carried.size()) * 160);
  content += kVersionLine;
  content += "\r\n";
  content += kLastUidKey;
  AppendDecimal(content, highest);
  content += "\r\n";
  content += kUidValidityKey;
  AppendDecimal(content, disk.UidValidity);
  content += "\r\n";
  TcrvmIndexFile copy;
  for (std::size_t i = 0; i < count; ++i) {
    if (gone[i]) continue;
    const TcrvmIndexFile& entry = FItems[i].Entry();
    if (entry.UID == uids[i]) {
      AppendEntryLine(content, entry);
    } else {
      copy = entry;
      copy.UID = uids[i];
      AppendEntryLine(content, copy);
    }
  }
  for (const std::size_t line : carried) {
    content.append(disk.Lines[line]);
    content += "\r\n";
  }
  return content;
}

bool TcrvmMailboxIndex::Save() {
  try {
    if (FLoadFailed) {
      LastErrorString = "not saved: the last load of " + FIndexFileName + " failed";
      return false;
    }
    if (FIndexFileName.empty()) {
      LastErrorString = "not saved: no index file name";
      return false;
    }
    // A session that changed nothing and found nothing new leaves the file
    // alone: what it would write is on disk already, or older than what is.
    if (!FUnchanged) {
      const std::string folder = FolderPart(FIndexFileName);
      const std::string name(NamePart(FIndexFileName));
      if (OpenedFolder() < 0) {
        const int code = errno;
        LastErrorString = "not saved: cannot open the folder " + folder + ": " + std::strerror(code);
        return false;
      }
      // The read of the file on disk and the rename of the new one are one
      // step for every writer that takes this lock.
      TcorvFileLock lock(FIndexFileName + std::string(kLockSuffix), FFolder.Get());
      std::string error;
      if (!LockIndex(lock, error)) {
        LastErrorString = "not saved: " + error;
        return false;
      }
      // What is on disk: the file the Load read while it is still the one in
      // place (it is held open, so no other file can have its inode), else
      // read again.
      TcorvFileStatus status;
      if (!FileStatusAt(FFolder.Get(), name, status) && errno != ENOENT) {
        const int code = errno;
        LastErrorString = "not saved: cannot examine " + FIndexFileName + ": " + std::strerror(code);
        return false;
      }
      std::string reread;
      const std::string* onDisk = &reread;
      if (status.Exists && FIndexFile.Get() >= 0 && SameFile(status.Stamp, FIndexStatus.Stamp)) {
        onDisk = &FIndexText;
      } else if (status.Exists) {
        const TcorvFd file(OpenFileAt(FFolder.Get(), name));
        const bool read = file.Get() >= 0 && FileStatusOf(file.Get(), status) && status.Regular &&
                          ReadToEnd(file.Get(), static_cast<std::size_t>(status.Stamp.Size), reread);
        if (!read) {
          // What cannot be read cannot be kept: UIDs on disk would be lost.
          const int code = file.Get() >= 0 && !status.Regular ? EINVAL : errno;
          LastErrorString = "not saved: Cannot read " + FIndexFileName + ": " + std::strerror(code);
          return false;
        }
      }
      const std::string content = MergedIndexText(*onDisk);
      if (content != *onDisk &&
          !WriteFileAtomicallyAt(FFolder.Get(), folder, name, content, error, kIndexFileMode, &status)) {
        LastErrorString = "not saved: " + error;
        return false;
      }
    }
  } catch (const std::exception& e) {
    LastErrorString = std::string("not saved: ") + e.what();
    return false;
  }
  FIsLoaded = false;
  Clear();
  return true;
}

bool TcrvmMailboxIndex::AddMessageFile(const std::string& FileName) {
  try {
    const std::string_view name = NamePart(FileName);
    if (name.find_first_of("\r\n") != std::string_view::npos) {
      LastErrorString = "not indexed: the name of " + FileName + " holds a line break";
      return false;
    }
    std::string block;
    std::uint64_t size = 0;
    std::string error;
    if (!ReadHeaderBlock(FileName, block, size, error)) {
      LastErrorString = "not indexed: " + error;
      return false;
    }
    TcrvmMessageHeader header = ParseMessageHeader(block);
    // UIDs would wrap to 0 and repeat those of other messages: a client that
    // keeps UIDs would take the new message for one it has. Number the
    // entries afresh under a new UidValidity instead.
    if (FLastUID == std::numeric_limits<std::uint32_t>::max()) RenumberEntries();
    auto entry = std::make_unique<TcrvmIndexFile>();
    entry->UID = FLastUID + 1;
    entry->FileName = FileName;
    entry->Size = static_cast<std::int32_t>(static_cast<std::uint32_t>(size));
    entry->From = std::move(header.From);
    entry->To = std::move(header.To);
    entry->Cc = std::move(header.Cc);
    entry->Bcc = std::move(header.Bcc);
    entry->Subject = std::move(header.Subject);
    entry->Date = header.Date;
    entry->DateAdded = Now();
    entry->MessageId = std::move(header.MessageId);
    entry->Flags = mfRecent;
    entry->ReplyTo = std::move(header.ReplyTo);
    FItems.push_back({nullptr, std::move(entry)});
    ++FLastUID;
    FUnchanged = false;
  } catch (const std::exception& e) {
    LastErrorString = "not indexed: " + FileName + ": " + e.what();
    return false;
  }
  if (!Observers.empty()) {
    std::string exists = "* ";
    AppendDecimal(exists, Count());
    exists += " EXISTS";
    std::string recent = "* ";
    AppendDecimal(recent, CountFlagged(mfRecent));
    recent += " RECENT";
    for (auto it = Observers.rbegin(); it != Observers.rend(); ++it) {
      (*it)->ExistsLine = exists;
      (*it)->RecentLine = recent;
    }
  }
  return true;
}

bool TcrvmMailboxIndex::ScanFolder(const std::string& Folder) {
  try {
    ClearEntries();
    TD7StringList listing;
    const bool listed = ListFiles(Folder, std::string(kMessageMask), listing);
    NumberListed(listing.Items());
    if (!listed) {
      LastErrorString = "cannot list the mailbox folder " + Folder;
      return false;
    }
  } catch (const std::exception& e) {
    LastErrorString = "cannot scan " + Folder + ": " + e.what();
    return false;
  }
  return true;
}

void TcrvmMailboxIndex::NumberListed(const std::vector<std::string>& Paths) {
  ClearEntries();
  FLastUID = 0;
  UidValidity = PackedDateStamp();
  FItems.reserve(Paths.size());
  for (const std::string& path : Paths) (void)AddMessageFile(path);  // failures retried later
}

void TcrvmMailboxIndex::RenumberEntries() {
  FRenumbered = true;
  std::uint32_t uid = 0;
  for (int i = 0; i < Count(); ++i) Items(i).UID = ++uid;
  FLastUID = uid;
  const std::uint32_t old = UidValidity;
  UidValidity = PackedDateStamp();
  if (UidValidity == old) ++UidValidity;
}

TcrvmRemoval RemoveMarkedMessages(TcrvmMailboxIndex& Index) {
  TcrvmRemoval result;
  for (int i = Index.Count() - 1; i >= 0; --i) {
    // Entries shared with other indexes are read, not copied, until changed.
    if ((std::as_const(Index).Items(i).Flags & mfDeleted) == 0) continue;
    TcrvmIndexFile& entry = Index.Items(i);
    if (!Index.RemoveMessageFile(entry) && errno != ENOENT && errno != EISDIR) {
      entry.Flags &= ~mfDeleted;
      result.AllRemoved = false;
      continue;
    }
    ++result.Removed;
    result.Octets += static_cast<std::uint32_t>(entry.Size);
    Index.Delete(i);
  }
  return result;
}

int MarkExpiredMessages(TcrvmMailboxIndex& Index, int Days, TDateTime At) {
  int marked = 0;
  for (int i = 0; i < Index.Count(); ++i) {
    const TcrvmIndexFile& seen = std::as_const(Index).Items(i);
    if ((seen.Flags & mfRetrieved) == 0 || (seen.Flags & mfDeleted) != 0) continue;
    if (seen.Retrieved != 0 && At - seen.Retrieved < Days) continue;
    TcrvmIndexFile& entry = Index.Items(i);
    if (entry.Retrieved == 0) entry.Retrieved = At;
    if (At - entry.Retrieved >= Days) {
      entry.Flags |= mfDeleted;
      ++marked;
    }
  }
  return marked;
}

int TcrvmMailboxIndex::CountFlagged(std::uint32_t Mask) const {
  int count = 0;
  for (int i = Count() - 1; i >= 0; --i) {
    if ((Items(i).Flags & Mask) == Mask) ++count;
  }
  return count;
}

bool ReadIndexedSizes(std::string_view Content, std::vector<TcrvmIndexedSize>& Sizes) {
  Sizes.clear();
  const std::vector<std::string_view> lines = LinesOf(Content);
  if (!IsCurrentIndex(lines)) return false;
  Sizes.reserve(lines.size() - 3);
  std::string uid, name, size;
  for (std::size_t i = 3; i < lines.size(); ++i) {
    TCommaTextReader reader(lines[i]);
    if (!reader.Next(uid) || !reader.Next(name) || !IsPlainName(name)) continue;
    if (!reader.Next(size)) size.clear();
    Sizes.push_back({name, static_cast<std::uint32_t>(StrToIntDef(size, 0))});
  }
  return true;
}

}  // namespace corv
