#include "store/crvmMailStore.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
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

constexpr const char* kInbox = "Inbox";
constexpr unsigned kFolderMode = 0700;
constexpr unsigned kMessageMode = 0600;
// The host tag keeps names apart between machines sharing one mail root.
constexpr std::size_t kMaxHostTag = 20;
// A name taken by another writer is tried again with the next number.
constexpr int kNameAttempts = 8;

// The one entry of Folder that is a folder named Name ignoring letter case,
// or nothing when there is none or more than one.
std::optional<std::string> UniqueFolderIgnoringCase(const std::string& Folder, const std::string& Name) {
  DIR* dir = opendir(Folder.empty() ? "." : Folder.c_str());
  if (dir == nullptr) return std::nullopt;
  std::optional<std::string> found;
  bool ambiguous = false;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view entryName = entry->d_name;
    if (entryName == "." || entryName == ".." || !SameText(entryName, Name)) continue;
    if (!DirectoryExists(Folder + std::string(entryName))) continue;
    if (found) ambiguous = true;
    found = std::string(entryName);
  }
  closedir(dir);
  if (ambiguous) return std::nullopt;
  return found;
}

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

TcrvmInbox OpenInbox(const std::string& Mailroot, const std::string& User) {
  TcrvmInbox inbox;
  inbox.Path = Mailroot + User + "/" + kInbox + "/";
  inbox.Folder = TcorvFd(OpenFolder(inbox.Path));
  if (inbox.Folder.Get() >= 0) return inbox;
  inbox.Error = errno;
  if (inbox.Error != ENOENT && inbox.Error != ENOTDIR) return inbox;
  // Not as typed: the user's folder or its Inbox may differ in case.
  std::string other = InboxFolder(Mailroot, User);
  if (other == inbox.Path) return inbox;
  inbox.Path = std::move(other);
  inbox.Folder = TcorvFd(OpenFolder(inbox.Path));
  inbox.Error = inbox.Folder.Get() >= 0 ? 0 : errno;
  return inbox;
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

TcrvmStoreResult StoreMessage(const std::string& Mailroot, const std::string& User, std::string_view Sender,
                              std::string_view Recipient, std::string_view Message) {
  TcrvmStoreResult result;
  try {
    if (!IsSafeMailboxName(User)) {
      result.Error = "Refused a mailbox name that is no plain folder name";
      return result;
    }
    const auto hasLineBreak = [](std::string_view Text) { return Text.find_first_of("\r\n") != std::string_view::npos; };
    if (hasLineBreak(Sender) || hasLineBreak(Recipient)) {
      result.Error = "Refused an address with a line break in it";
      return result;
    }
    const std::string root = IncludeTrailingChar(Mailroot, '/');
    std::string inbox = InboxFolder(root, User);
    if (!DirectoryExists(inbox)) {
      // Neither the user folder nor its Inbox needs to exist before the
      // first message; both are made as the mail root's owner would have.
      const std::string userFolder = FolderPart(inbox.substr(0, inbox.size() - 1));
      if (!EnsureFolder(userFolder, kFolderMode, root, result.Error) ||
          !EnsureFolder(inbox, kFolderMode, root, result.Error)) {
        result.SystemError = errno;
        return result;
      }
    }
    std::string content;
    content.reserve(Message.size() + Sender.size() + Recipient.size() + Message.size() / 32 + 40);
    content.append("Return-Path: <").append(Sender).append(">\r\n");
    content.append("Delivered-To: ").append(Recipient).append("\r\n");
    content.append(WithCrLf(Message));
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
      const std::string name = NewMessageFileName();
      switch (WriteNewFileDurably(inbox, TemporaryMessageFileName(name), name, content, kMessageMode, result.Error)) {
        case TcorvNewFileResult::Written:
          result.Stored = true;
          result.FileName = inbox + name;
          result.Error.clear();
          SweepAfterDelivery(inbox);
          return result;
        case TcorvNewFileResult::NameTaken:
          continue;
        case TcorvNewFileResult::Failed:
          result.SystemError = errno;
          return result;
      }
    }
    result.Error = "Cannot find a free message file name in " + inbox;
    result.SystemError = EEXIST;
  } catch (const std::exception& e) {
    result.Stored = false;
    result.Error = e.what();
  }
  return result;
}

}  // namespace corv
