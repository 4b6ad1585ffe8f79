#include "import/crvmImportTarget.h"

#include <cerrno>
#include <vector>

#include "common/D7StringList.h"
#include "common/crvmUtils.h"
#include "import/crvmImportFormats.h"
#include "platform/crvmDirectory.h"
#include "platform/crvmFileIO.h"
#include "store/crvmMailStore.h"
#include "store/crvmMailboxIndex.h"

namespace corv {

namespace {

constexpr unsigned kFolderMode = 0700;
constexpr unsigned kMessageMode = 0600;
constexpr std::string_view kExtension = ".eml";
// Temporary names of an import: a leading "." and no ".eml" at the end keep
// every folder scan away from them; the prefix tells them from a delivery's.
constexpr std::string_view kTempPrefix = ".import-";
constexpr std::string_view kTempSuffix = ".tmp";
constexpr const char* kTempMask = ".import-*.tmp";
constexpr const char* kMessageMask = "*.eml";

std::string NoteOnIndex(const std::string& Reason) {
  std::string note("the index was not updated (");
  note.append(Reason).append("); the next login indexes the messages");
  return note;
}

}  // namespace

TcrvmImportCounts& TcrvmImportCounts::operator+=(const TcrvmImportCounts& Other) {
  Imported += Other.Imported;
  AlreadyThere += Other.AlreadyThere;
  Renamed += Other.Renamed;
  Failed += Other.Failed;
  Bytes += Other.Bytes;
  return *this;
}

TcrvmImportTarget::TcrvmImportTarget(std::string Mailroot, std::string User)
    : FMailroot(IncludeTrailingChar(Mailroot, '/')), FUser(std::move(User)) {}

TcrvmImportTarget::~TcrvmImportTarget() = default;

bool TcrvmImportTarget::Open(std::string& Error, bool& InUse) {
  InUse = false;
  if (!IsSafeMailboxName(FUser)) {
    Error = "\"" + FUser + "\" cannot name a mailbox folder";
    return false;
  }
  FInbox = InboxFolder(FMailroot, FUser);
  FUserFolder = FolderPart(FInbox.substr(0, FInbox.size() - 1));
  if (!DirectoryExists(FInbox) &&
      (!EnsureFolder(FUserFolder, kFolderMode, FMailroot, Error) || !EnsureFolder(FInbox, kFolderMode, FMailroot, Error))) {
    return false;
  }
  FLock = std::make_unique<TcorvFileLock>(FUserFolder + kImportMailboxLockName);
  if (!FLock->Acquire(std::chrono::milliseconds(0))) {
    InUse = FLock->LastErrno() == ETIMEDOUT;
    Error = InUse ? "the mailbox is in use (another import, or a POP3 session)" : FLock->LastError();
    return false;
  }
  if (!MatchOwnerOf(FLock->Path(), FUserFolder, Error)) return false;
  FBatch = std::make_unique<TcorvDurableBatch>(FInbox, kMessageMode);
  if (!FBatch->Open(Error)) return false;

  // What a run that was cut off left: its temporary files (never visible as
  // messages) go; its committed messages stay and count as there.
  TD7StringList files;
  if (!ListFiles(FInbox, kTempMask, files)) {
    Error = "Cannot list " + FInbox;
    return false;
  }
  for (int i = 0; i < files.Count(); ++i) (void)RemoveFile(files[i]);
  if (!ListFiles(FInbox, kMessageMask, files)) {
    Error = "Cannot list " + FInbox;
    return false;
  }
  for (int i = 0; i < files.Count(); ++i) {
    const std::string_view name = NamePart(files[i]);
    if (name.size() > kExtension.size()) FPresent.emplace(name.substr(0, name.size() - kExtension.size()));
  }
  return true;
}

std::string TcrvmImportTarget::StoredUidl(std::string_view Uidl) const {
  const auto seen = FSeen.find(std::string(Uidl));
  const unsigned occurrence = seen == FSeen.end() ? 1 : seen->second + 1;
  if (occurrence == 1 && IsStorableUidl(Uidl)) return std::string(Uidl);
  return StandInUidl(Uidl, occurrence);
}

bool TcrvmImportTarget::SkipIfPresent(std::string_view Uidl) {
  if (FPresent.count(StoredUidl(Uidl)) == 0) return false;
  ++FSeen[std::string(Uidl)];
  ++FCounts.AlreadyThere;
  return true;
}

TcrvmPutResult TcrvmImportTarget::Put(std::string_view Uidl, std::string_view Message, std::string& Error) {
  const std::string name = StoredUidl(Uidl);
  ++FSeen[std::string(Uidl)];
  if (FPresent.count(name) != 0) {
    ++FCounts.AlreadyThere;
    return TcrvmPutResult::AlreadyThere;
  }
  std::string file(name);
  file.append(kExtension);
  std::string temp(kTempPrefix);
  temp.append(file).append(kTempSuffix);
  if (FBatch->Add(temp, file, WithCrLfLineEnds(Message), Error) < 0) {
    ++FCounts.Failed;
    return TcrvmPutResult::Failed;
  }
  if (FRenamed.empty()) FFirstQueued = std::chrono::steady_clock::now();
  FRenamed.push_back(name != Uidl);
  if (name != Uidl && FFirstRename.empty()) FFirstRename.append(Uidl).append(" as ").append(name);
  FPresent.insert(name);
  if (FRenamed.size() >= FlushCount || FBatch->PendingBytes() >= FlushBytes ||
      std::chrono::steady_clock::now() - FFirstQueued >= FlushAfter) {
    // A failed commit is counted; the caller carries on with the next message.
    std::string flushError;
    if (!CommitBatch(flushError)) Error = flushError;
  }
  return TcrvmPutResult::Queued;
}

bool TcrvmImportTarget::Flush(std::string& Error) {
  if (FBatch == nullptr) return true;
  const bool committed = CommitBatch(Error);
  if (FIndex != nullptr) {
    SaveIndex();
  } else if (!FIndexSettled) {
    // Nothing new, but a run cut off between its renames and its index
    // update left messages the index does not list yet: Load takes them in.
    FIndexSettled = true;
    TcrvmMailboxIndex index;
    index.SetIndexFileName(FInbox + "index.db");
    if (!index.Load() || !index.Save()) FIndexNote = NoteOnIndex(index.LastErrorString);
    SettleIndexOwner();
  }
  return committed;
}

bool TcrvmImportTarget::CommitBatch(std::string& Error) {
  if (FRenamed.empty()) return true;
  if (FIndex == nullptr) {
    // The index is read before the new names appear, so that they are
    // numbered in the order they were put rather than in listing order.
    FIndexSettled = true;
    FIndex = std::make_unique<TcrvmMailboxIndex>();
    FIndex->SetIndexFileName(FInbox + "index.db");
    FIndexLoaded = FIndex->Load();
    if (!FIndexLoaded) FIndexNote = NoteOnIndex(FIndex->LastErrorString);
  }
  const bool committed = FBatch->Commit(Error);
  const auto& items = FBatch->Items();
  for (std::size_t i = 0; i < items.size(); ++i) {
    switch (items[i].Outcome) {
      case TcorvBatchOutcome::Written:
        ++FCounts.Imported;
        FCounts.Bytes += items[i].Size;
        if (i < FRenamed.size() && FRenamed[i]) ++FCounts.Renamed;
        // A file it cannot read now is taken in by the next Load.
        if (FIndexLoaded) (void)FIndex->AddMessageFile(FInbox + items[i].Name);
        ++FIndexAdded;
        break;
      case TcorvBatchOutcome::NameTaken:
        ++FCounts.AlreadyThere;
        break;
      case TcorvBatchOutcome::Failed:
      case TcorvBatchOutcome::Pending:
        ++FCounts.Failed;
        FPresent.erase(items[i].Name.substr(0, items[i].Name.size() - kExtension.size()));
        if (Error.empty()) Error = items[i].Error;
        break;
    }
  }
  FBatch->Clear();
  FRenamed.clear();
  if (FIndexAdded >= IndexRound) SaveIndex();
  return committed;
}

void TcrvmImportTarget::SaveIndex() {
  if (FIndex == nullptr) return;
  if (FIndexLoaded && FIndexAdded > 0 && !FIndex->Save()) FIndexNote = NoteOnIndex(FIndex->LastErrorString);
  FIndex.reset();
  FIndexLoaded = false;
  FIndexAdded = 0;
  SettleIndexOwner();
}

void TcrvmImportTarget::SettleIndexOwner() {
  // Files made by root belong to the Inbox's owner, as the server's own do;
  // best effort, as for a mail root of root's own nothing needs to change.
  std::string error;
  for (const char* name : {"index.db", "index.db.lock"}) (void)MatchOwnerOf(FInbox + name, FInbox, error);
}

}  // namespace corv
