#include "store/crvmMailStore.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "common/crvmUtils.h"
#include "platform/crvmDirectory.h"
#include "platform/crvmFileIO.h"
#include "platform/crvmProcess.h"

namespace corv {

namespace {

constexpr const char* kInbox = kInboxFolderName;
constexpr unsigned kFolderMode = kMailFolderMode;
constexpr unsigned kMessageMode = 0600;
// The host tag keeps names apart between machines sharing one mail root.
constexpr std::size_t kMaxHostTag = 20;
// A name taken by another writer is tried again with the next number.
constexpr int kNameAttempts = 8;
// What a message writer holds before it writes: the memory a message costs.
constexpr std::size_t kWriteBufferSize = 64 * 1024;

// The host name cut to letters, digits and "-" (at most kMaxHostTag).
std::string HostTag() {
  std::string tag;
  for (const char c : HostName()) {
    if (c == '.') break;  // the first label names the machine
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (plain) tag += c;
    if (tag.size() == kMaxHostTag) break;
  }
  return tag.empty() ? std::string("host") : tag;
}

struct TNameState {
  std::mutex Lock;
  std::uint64_t LastStamp = 0;
  std::uint64_t Counter = 0;
  std::string Host = HostTag();
};

TNameState& NameState() {
  static TNameState state;
  return state;
}

// When this process may next look for leftovers in each folder it
// delivered to; forgotten wholesale when it names too many folders.
struct TSweepState {
  static constexpr std::size_t kFolderLimit = 4096;
  std::mutex Lock;
  std::unordered_map<std::string, std::int64_t> Next;
};

TSweepState& SweepState() {
  static TSweepState state;
  return state;
}

// Lists Folder and removes the stale temporary files in it.
void SweepFolder(const std::string& Folder) {
  const std::int64_t now = WallClockNow();
  TSweepState& state = SweepState();
  {
    std::lock_guard<std::mutex> guard(state.Lock);
    const auto it = state.Next.find(Folder);
    if (it != state.Next.end() && now < it->second) return;
    if (state.Next.size() >= TSweepState::kFolderLimit) state.Next.clear();
    state.Next[Folder] = now + kStaleTemporarySeconds;
  }
  const TcorvFd dir(OpenFolder(Folder));
  std::vector<TcorvFolderEntry> entries;
  if (dir.Get() < 0 || !ReadFolder(dir.Get(), entries)) return;  // tried again at the next sweep
  std::vector<std::string> names;
  for (TcorvFolderEntry& entry : entries) {
    if (entry.Type == TcorvEntryType::Regular && IsTemporaryFileName(entry.Name)) names.push_back(std::move(entry.Name));
  }
  if (!names.empty()) (void)RemoveStaleTemporaryFiles(dir.Get(), names, now);  // the rest waits an hour
}

// Removes the leftovers of killed writers from Folder after a delivery: a
// listing of the folder, at most once an hour per folder in this process,
// so that a long-running listener lists a busy folder rarely. Never raises:
// the message is stored whatever happens here.
void SweepAfterDelivery(const std::string& Folder) noexcept {
  try {
    SweepFolder(Folder);
  } catch (...) {
    // Left for the next delivery or login.
  }
}

}  // namespace

bool IsSafeMailboxName(std::string_view Name) {
  if (Name.empty() || Name == "." || Name == "..") return false;
  if (Name.find("..") != std::string_view::npos) return false;
  for (const char c : Name) {
    if (c == '/' || c == '\0' || c == '\r' || c == '\n') return false;
  }
  return true;
}

std::string InboxFolder(const std::string& Mailroot, const std::string& User) {
  // As typed first; on a file system that tells case apart, a folder that
  // differs only in case is taken when it is the only one.
  std::string userFolder = Mailroot + User;
  if (!DirectoryExists(userFolder)) {
    if (auto match = UniqueFolderIgnoringCase(Mailroot, User)) userFolder = Mailroot + *match;
  }
  userFolder += '/';
  std::string inbox = userFolder + kInbox;
  if (!DirectoryExists(inbox)) {
    if (auto match = UniqueFolderIgnoringCase(userFolder, kInbox)) inbox = userFolder + *match;
  }
  return inbox + '/';
}

TcrvmInbox OpenInbox(const std::string& Mailroot, const std::string& User, bool Open) {
  TcrvmInbox inbox;
  inbox.Path.reserve(Mailroot.size() + User.size() + std::char_traits<char>::length(kInbox) + 2);
  inbox.Path.append(Mailroot).append(User).append(1, '/').append(kInbox).append(1, '/');
  if (!Open) return inbox;
  inbox.Folder = TcorvFd(OpenFolder(inbox.Path));
  if (inbox.Folder.Get() >= 0) return inbox;
  inbox.Error = errno;
  if (inbox.Error != ENOENT && inbox.Error != ENOTDIR) return inbox;
  // Not as typed: the user's folder or its Inbox may differ in case.
  if (!NameInboxOfAnotherCase(inbox, Mailroot, User)) return inbox;
  inbox.Folder = TcorvFd(OpenFolder(inbox.Path));
  inbox.Error = inbox.Folder.Get() >= 0 ? 0 : errno;
  return inbox;
}

bool NameInboxOfAnotherCase(TcrvmInbox& Inbox, const std::string& Mailroot, const std::string& User) {
  std::string other = InboxFolder(Mailroot, User);
  if (other == Inbox.Path) return false;
  Inbox.Path = std::move(other);
  return true;
}

std::string NewMessageFileName() {
  TNameState& state = NameState();
  std::uint64_t stamp;
  std::uint64_t counter;
  {
    std::lock_guard<std::mutex> guard(state.Lock);
    // Never back, never the same twice: a clock that steps back or two
    // messages within one microsecond still get rising stamps.
    stamp = std::max(WallClockMicroseconds(), state.LastStamp + 1);
    state.LastStamp = stamp;
    counter = ++state.Counter;
  }
  char name[96];
  std::snprintf(name, sizeof name, "%016" PRIu64 ".%s.%" PRIu32 "_%" PRIu64 ".eml", stamp, state.Host.c_str(),
                CurrentProcessId(), counter);
  return name;
}

std::string TemporaryMessageFileName(std::string_view Name) {
  std::string temp;
  temp.reserve(Name.size() + 5);
  temp.append(1, '.').append(Name).append(".tmp");
  return temp;
}

bool IsTemporaryFileName(std::string_view Name) {
  constexpr std::string_view kDelivery = ".eml.tmp";
  if (Name.size() > kDelivery.size() + 1 && Name.front() == '.' && Name.ends_with(kDelivery)) return true;
  // What the atomic replace of index.db makes: the name, ".", six letters or digits.
  constexpr std::string_view kIndex = "index.db.";
  if (Name.size() != kIndex.size() + 6 || !Name.starts_with(kIndex)) return false;
  for (const char c : Name.substr(kIndex.size())) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!plain) return false;
  }
  return true;
}

std::int64_t RemoveStaleTemporaryFiles(int FolderFd, const std::vector<std::string>& Names, std::int64_t Now) {
  std::int64_t next = 0;
  for (const std::string& name : Names) {
    TcorvFileStatus status;
    if (!IsTemporaryFileName(name) || !FileStatusAt(FolderFd, name, status) || !status.Regular) continue;
    const std::int64_t staleFrom = status.Stamp.MtimeSec + kStaleTemporarySeconds + 1;
    if (Now >= staleFrom) {
      (void)RemoveFileAt(FolderFd, name);  // one that stays is tried again next time
      continue;
    }
    next = next == 0 ? staleFrom : std::min(next, staleFrom);
  }
  return next;
}

std::string WithCrLf(std::string_view Message) {
  std::string out;
  out.reserve(Message.size() + Message.size() / 32 + 2);
  for (std::size_t i = 0; i < Message.size(); ++i) {
    const char c = Message[i];
    if (c == '\r') {
      out += "\r\n";
      if (i + 1 < Message.size() && Message[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  if (!out.empty() && !out.ends_with("\r\n")) out += "\r\n";
  return out;
}

bool TcrvmMessageWriter::Begin(const std::string& Mailroot, const std::string& User, std::string_view Sender,
                               std::string_view Recipient, const std::string& Inbox) {
  Abandon();
  FResult = TcrvmStoreResult();
  try {
    if (!IsSafeMailboxName(User)) return Failed("Refused a mailbox name that is no plain folder name", 0);
    const auto hasLineBreak = [](std::string_view Text) { return Text.find_first_of("\r\n") != std::string_view::npos; };
    if (hasLineBreak(Sender) || hasLineBreak(Recipient)) return Failed("Refused an address with a line break in it", 0);
    const std::string root = IncludeTrailingChar(Mailroot, '/');
    FInbox = Inbox.empty() ? InboxFolder(root, User) : Inbox;
    if (!DirectoryExists(FInbox)) {
      // Neither the user folder nor its Inbox needs to exist before the
      // first message; both are made as the mail root's owner would have.
      const std::string userFolder = FolderPart(FInbox.substr(0, FInbox.size() - 1));
      std::string error;
      if (!EnsureFolder(userFolder, kFolderMode, root, error) || !EnsureFolder(FInbox, kFolderMode, root, error)) {
        return Failed(std::move(error), errno);
      }
    }
    std::string error;
    if (!FFile.Create(FInbox, TemporaryMessageFileName(NewMessageFileName()), kMessageMode, error)) {
      return Failed(std::move(error), errno);
    }
    FBuffer.reserve(kWriteBufferSize);
    FBuffer.append("Return-Path: <").append(Sender).append(">\r\n");
    FBuffer.append("Delivered-To: ").append(Recipient).append("\r\n");
    FBodyStart = FBuffer.size();
    return true;
  } catch (const std::exception& e) {
    return Failed(e.what(), 0);
  }
}

void TcrvmMessageWriter::Emit(std::string_view Bytes) {
  if (!Begun()) return;  // a write failed before
  FBodySize += Bytes.size();
  if (FBuffer.size() + Bytes.size() <= kWriteBufferSize) {
    FBuffer.append(Bytes);
    return;
  }
  // A long run goes out as it is, after what is buffered.
  if (!Flush()) return;
  if (Bytes.size() >= kWriteBufferSize) {
    std::string error;
    if (!FFile.Append(Bytes, error)) (void)Failed(std::move(error), errno);
    return;
  }
  FBuffer.append(Bytes);
}

bool TcrvmMessageWriter::Append(std::string_view Bytes) {
  if (!Begun()) return false;
  try {
    // Every line end becomes CR LF: CR LF, a lone CR and a lone LF alike.
    std::size_t at = 0;
    while (at < Bytes.size() && Begun()) {
      if (FPendingCr) {
        FPendingCr = false;
        Emit("\r\n");
        FAtLineStart = true;
        if (Bytes[at] == '\n') ++at;
        continue;
      }
      const std::size_t end = Bytes.find_first_of("\r\n", at);
      const std::size_t run = (end == std::string_view::npos ? Bytes.size() : end) - at;
      if (run > 0) {
        Emit(Bytes.substr(at, run));
        FAtLineStart = false;
      }
      if (end == std::string_view::npos) break;
      at = end + 1;
      if (Bytes[end] == '\r') {
        FPendingCr = true;  // a LF may follow, in this piece or the next
      } else {
        Emit("\r\n");
        FAtLineStart = true;
      }
    }
    return Begun();
  } catch (const std::exception& e) {
    return Failed(e.what(), 0);
  }
}

bool TcrvmMessageWriter::Flush() {
  if (!Begun()) return false;
  if (FBuffer.empty()) return true;
  std::string error;
  if (!FFile.Append(FBuffer, error)) return Failed(std::move(error), errno);
  FBuffer.clear();
  return true;
}

bool TcrvmMessageWriter::AppendBodyOf(TcrvmMessageWriter& Source) {
  if (!Begun()) return false;
  if (!Source.Begun()) return Failed("The message to copy was not received whole", EIO);
  try {
    if (!Source.Flush()) return Failed("Cannot copy the message: " + Source.Result().Error, Source.Result().SystemError);
    if (!Flush()) return false;
    // The buffer carries the copy: nothing else is in it now.
    FBuffer.resize(kWriteBufferSize);
    std::uint64_t at = Source.FBodyStart;
    const std::uint64_t end = Source.FFile.Size();
    while (at < end) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(end - at, kWriteBufferSize));
      const ssize_t got = Source.FFile.ReadAt(FBuffer.data(), want, at);
      if (got <= 0) {
        const int code = got < 0 ? errno : EIO;
        FBuffer.clear();
        return Failed("Cannot read back the message received: " + std::string(std::strerror(code)), code);
      }
      std::string error;
      if (!FFile.Append(std::string_view(FBuffer.data(), static_cast<std::size_t>(got)), error)) {
        return Failed(std::move(error), errno);
      }
      at += static_cast<std::uint64_t>(got);
    }
    FBuffer.clear();
    FBodySize += end - Source.FBodyStart;
    if (end > Source.FBodyStart) FAtLineStart = Source.FAtLineStart;
    FPendingCr = Source.FPendingCr;
    return true;
  } catch (const std::exception& e) {
    return Failed(e.what(), 0);
  }
}

TcrvmStoreResult TcrvmMessageWriter::Finish(const TcrvmQuota& Quota) {
  if (!Begun()) {
    if (FResult.Error.empty()) FResult.Error = "No message was begun";
    FResult.Stored = false;
    return FResult;
  }
  try {
    if (FPendingCr) {
      FPendingCr = false;
      Emit("\r\n");
      FAtLineStart = true;
    }
    // A last line without an ending gets one.
    if (FBodySize > 0 && !FAtLineStart) Emit("\r\n");
    if (!Flush()) return FResult;
    if (!Quota.Limited()) {
      ForgetMailboxUsage(FInbox);
      if (Publish()) SweepAfterDelivery(FInbox);
      return FResult;
    }
    // The message is on disk before the lock: the lock covers only the
    // measure, the record and the rename.
    std::string error;
    if (!FFile.Sync(error)) {
      (void)Failed(std::move(error), errno);
      return FResult;
    }
    const std::uint64_t size = FFile.Size();
    if (FitsQuota(Quota, TcrvmMailboxUsage(), size) == TcrvmQuotaFit::LargerThanQuota) {
      (void)Failed("The message of " + std::to_string(size) + " bytes is larger than the quota of " + FInbox, 0);
      FResult.Quota = TcrvmQuotaFit::LargerThanQuota;
      return FResult;
    }
    TcrvmUsageJournal journal(FInbox);
    TcrvmMailboxUsage usage;
    if (!journal.Lock(error) || !journal.Measure(usage, error)) {
      // A lock held too long or an index that cannot be read now: later.
      (void)Failed(std::move(error), EAGAIN);
      return FResult;
    }
    if (FitsQuota(Quota, usage, size) != TcrvmQuotaFit::Fits) {
      (void)Failed("The mailbox " + FInbox + " is full", 0);
      FResult.Quota = TcrvmQuotaFit::MailboxFull;
      return FResult;
    }
    if (!journal.Record(size, error)) {
      (void)Failed(std::move(error), errno);
      return FResult;
    }
    if (!Publish()) journal.Undo();
  } catch (const std::exception& e) {
    (void)Failed(e.what(), 0);
  }
  // Outside the index's lock: the folder may be listed.
  if (FResult.Stored) SweepAfterDelivery(FInbox);
  return FResult;
}

bool TcrvmMessageWriter::Publish() {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const std::string name = NewMessageFileName();
    std::string error;
    switch (FFile.Publish(name, error)) {
      case TcorvNewFileResult::Written:
        FResult.Stored = true;
        FResult.FileName = FInbox + name;
        FResult.Error.clear();
        FResult.SystemError = 0;
        FResult.Quota = TcrvmQuotaFit::Fits;
        return true;
      case TcorvNewFileResult::NameTaken:
        continue;
      case TcorvNewFileResult::Failed:
        return Failed(std::move(error), errno);
    }
  }
  return Failed("Cannot find a free message file name in " + FInbox, EEXIST);
}

void TcrvmMessageWriter::Abandon() {
  FFile.Discard();
  std::string().swap(FBuffer);  // an idle connection keeps no buffer
  FBodyStart = FBodySize = 0;
  FPendingCr = false;
  FAtLineStart = true;
}

bool TcrvmMessageWriter::Failed(std::string Error, int SystemError) {
  Abandon();
  FResult.Stored = false;
  FResult.Error = std::move(Error);
  FResult.SystemError = SystemError;
  return false;
}

TcrvmStoreResult StoreMessage(const std::string& Mailroot, const std::string& User, std::string_view Sender,
                              std::string_view Recipient, std::string_view Message, const TcrvmQuota& Quota,
                              const std::string& Inbox) {
  TcrvmMessageWriter writer;
  if (!writer.Begin(Mailroot, User, Sender, Recipient, Inbox) || !writer.Append(Message)) return writer.Result();
  return writer.Finish(Quota);
}

}  // namespace corv
