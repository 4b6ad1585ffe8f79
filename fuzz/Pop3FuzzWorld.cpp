#include "Pop3FuzzWorld.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "FuzzSupport.h"
#include "platform/crvmFileIO.h"
#include "pop3/crvmPop3Texts.h"
#include "store/crvmMailboxIndex.h"
#include "users/crvmIniUsers.h"

namespace corv::fuzz {

namespace {

constexpr std::string_view kPassword = "s3cret-Anna";
constexpr std::string_view kLogin = "USER anna\r\nPASS s3cret-Anna\r\n";
constexpr std::string_view kSentinelText = "From: sentinel\r\n\r\nnot to be touched\r\n";

const std::map<std::string, std::string>& Messages() {
  static const auto* const messages = new std::map<std::string, std::string>{
      {"1.eml", "From: Bert <bert@example.org>\r\nSubject: one\r\n\r\nfirst line\r\n.\r\n..two dots\r\nlast"},
      {"2.eml", "Subject: bare line ends\n\nline\rline\n.\n"},
      {"10.eml", std::string("Subject: binary\r\n\r\n\x00\x1a\xff\r\n", 25)},
  };
  return *messages;
}

// What tells one version of a file or folder from another: a write changes
// the modification time, a new file the inode, a rename or a new link the
// change time.
struct TStamp {
  dev_t Device = 0;
  ino_t Inode = 0;
  off_t Size = -1;
  timespec Modified{};
  timespec Changed{};

  bool operator==(const TStamp& Other) const {
    return Device == Other.Device && Inode == Other.Inode && Size == Other.Size &&
           Modified.tv_sec == Other.Modified.tv_sec && Modified.tv_nsec == Other.Modified.tv_nsec &&
           Changed.tv_sec == Other.Changed.tv_sec && Changed.tv_nsec == Other.Changed.tv_nsec;
  }
};

// The stamp of Path, without following a symbolic link; a missing file has
// the empty stamp (Size -1).
TStamp StampOf(const std::string& Path) {
  struct stat st {};
  if (::lstat(Path.c_str(), &st) != 0) return TStamp{};
  return TStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

// A file or folder whose stamp is kept: as of the last reset.
struct TWatched {
  std::string Path;
  TStamp Stamp;

  void Remember() { Stamp = StampOf(Path); }
  bool Unchanged() const { return Stamp == StampOf(Path); }
};

std::vector<std::string> FolderEntries(const std::string& Folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(Folder.c_str());
  FUZZ_CHECK(dir != nullptr);
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

std::string ReadAll(const std::string& Path) {
  std::string content, error;
  if (ReadWholeFile(Path, content, error) != TcorvReadResult::Read) return "<unreadable>";
  return content;
}

// Calls Visit with each line of Text, cut at CR LF only (as the server cuts
// a client's lines), until Visit returns false. The checks walk every line
// of every dialogue's log: this keeps to plain pointers and memchr, since
// the string_view members may be the copies built with coverage counters.
template <typename TVisit>
void ForEachCrLfLine(std::string_view Text, TVisit Visit) {
  const char* at = Text.data();
  const char* const end = at + Text.size();
  while (at < end) {
    const char* cr = at;
    while ((cr = static_cast<const char*>(std::memchr(cr, '\r', static_cast<std::size_t>(end - cr)))) != nullptr &&
           (cr + 1 == end || cr[1] != '\n')) {
      ++cr;
    }
    if (cr == nullptr) {
      Visit(std::string_view(at, static_cast<std::size_t>(end - at)));
      return;
    }
    if (!Visit(std::string_view(at, static_cast<std::size_t>(cr - at)))) return;
    at = cr + 2;
  }
}

// The first word of Line: after any bytes 0 to 32, up to the next of them.
// The checks read lines with this routine of their own, not with the
// server's, so that a fault in the server's reading does not hide itself.
std::string_view FirstWord(std::string_view Line) {
  std::size_t start = 0;
  while (start < Line.size() && static_cast<unsigned char>(Line[start]) <= 32) ++start;
  std::size_t end = start;
  while (end < Line.size() && static_cast<unsigned char>(Line[end]) > 32) ++end;
  return std::string_view(Line.data() + start, end - start);
}

bool IsWord(std::string_view Word, std::string_view Upper) {
  if (Word.size() != Upper.size()) return false;
  for (std::size_t i = 0; i < Word.size(); ++i) {
    const char c = Word[i] >= 'a' && Word[i] <= 'z' ? static_cast<char>(Word[i] - 'a' + 'A') : Word[i];
    if (c != Upper[i]) return false;
  }
  return true;
}

// Input without the lines whose first word is PASS.
std::string WithoutPassLines(std::string_view Input) {
  std::string out;
  ForEachCrLfLine(Input, [&out](std::string_view Line) {
    if (!IsWord(FirstWord(Line), "PASS")) {
      out.append(Line);
      out += "\r\n";
    }
    return true;
  });
  return out;
}

bool QuitSent(std::string_view Input) {
  bool sent = false;
  ForEachCrLfLine(Input, [&sent](std::string_view Line) {
    sent = IsWord(FirstWord(Line), "QUIT");
    return !sent;
  });
  return sent;
}

}  // namespace

struct TPop3FuzzWorld::TState {
  std::string Root;      // ProcessTempDir()
  std::string Mailroot;  // Root + "mail/"
  std::string Inbox;     // anna's
  std::string IndexFile;  // Inbox + "index.db"
  std::string LogFile;
  int LogHandle = -1;  // LogFile, open for reading and emptying
  std::string LogText;  // what the last dialogue logged; kept for its capacity
  std::string SyslogText;  // what it gave syslog (its login lines); likewise
  std::unique_ptr<TcorvIniMailboxContainer> Users;
  std::unique_ptr<TcorvPop3Server> Server;
  int Port = 0;

  // anna's inbox as every dialogue must find it.
  std::string IndexText;  // index.db as the first login wrote it
  struct TMessage {
    int Number = 0;  // on the wire
    std::uint32_t UID = 0;
    std::int32_t Size = 0;
  };
  std::map<std::string, TMessage> Numbering;  // by file name
  std::vector<TWatched> MessageFiles;         // Inbox + each name of Messages(), in its order
  std::uint32_t UidValidity = 0;

  // The stamps of what is there now (after the last reset).
  TWatched InboxWatch, IndexWatch, RootWatch;

  // Folders outside any mailbox that a path-like user name would reach, and
  // the one message each holds.
  std::vector<TWatched> Sentinels;

  // An inotify queue on every stamped folder and file, for any change that
  // would show in a stamp (the top folder's own log excepted): while it
  // stays empty, no stamp can have changed, and none is taken.
  int Changes = -1;
  void WatchForChanges();
  // Whether anything was queued since the last call; empties the queue.
  bool TakeChanges();

  // Where MessageFiles holds the file Name of the inbox.
  std::size_t MessageIndex(std::string_view Name) const;

  void CheckLog(std::string_view Input);
  // The messages of the inbox that the dialogue removed; InboxChanged tells
  // whether a file came or went.
  std::vector<std::string> CheckInbox(bool InboxChanged) const;
  void CheckIndex(const std::vector<std::string>& Removed) const;
  // RootChanged: whether the top of the temporary folder changed.
  void CheckOutside(bool RootChanged) const;
  void Restore(const std::vector<std::string>& Removed, bool InboxChanged, bool IndexChanged, bool RootChanged);
  // Empties the traffic log for the next dialogue.
  void EmptyLog();
};

TPop3FuzzWorld& TPop3FuzzWorld::Get() {
  static TPop3FuzzWorld* world = nullptr;
  if (world != nullptr) return *world;
  auto* s = new TState;
  s->Root = ProcessTempDir();
  s->Mailroot = s->Root + "mail/";
  s->Inbox = s->Mailroot + "anna/Inbox/";
  s->IndexFile = s->Inbox + "index.db";
  s->LogFile = s->Root + "pop3.log";
  for (const std::string& dir : {s->Mailroot, s->Mailroot + "anna", s->Inbox, s->Root + "lock"}) MakeDirOrDie(dir);
  ::setenv("CORVANE_LOCK_DIR", (s->Root + "lock").c_str(), 1);
  for (const std::string& folder : {s->Root + "Inbox/", s->Mailroot + "Inbox/"}) {
    MakeDirOrDie(folder);
    WriteFileOrDie(folder + "1.eml", kSentinelText);
    s->Sentinels.push_back({folder, {}});
    s->Sentinels.push_back({folder + "1.eml", {}});
  }
  WriteFileOrDie(s->Mailroot + kUsersDbFileName,
                 "[anna]\r\nPASSWORD=" + std::string(kPassword) +
                     "\r\n[bert]\r\nPASSWORD=Pa55\r\n[nopass]\r\nPASSWORD=\r\n"
                     "[dotdot]\r\nUSER NAME=..\r\nPASSWORD=x\r\n[dot]\r\nUSER NAME=.\r\nPASSWORD=x\r\n"
                     "[up]\r\nUSER NAME=x/../..\r\nPASSWORD=x\r\n");
  for (const auto& [name, text] : Messages()) {
    s->MessageFiles.push_back({s->Inbox + name, {}});
    WriteFileOrDie(s->MessageFiles.back().Path, text);
  }
  {
    // Indexed once here, so that a login reads an index instead of parsing
    // every message's headers again.
    TcrvmMailboxIndex index;
    index.SetIndexFileName(s->IndexFile);
    FUZZ_CHECK(index.Load() && index.Count() == 3);
    s->UidValidity = index.UidValidity;
    for (int i = 0; i < index.Count(); ++i) {
      const TcrvmIndexFile& entry = std::as_const(index).Items(i);
      s->Numbering[entry.FileName.substr(s->Inbox.size())] = {i + 1, entry.UID, entry.Size};
    }
    FUZZ_CHECK(s->Numbering.size() == Messages().size() && index.Save());
    s->IndexText = ReadAll(index.IndexFileName());
  }
  WriteFileOrDie(s->LogFile, "");
  // The login lines must reach the checks, not the machine's log.
  ::syslog(LOG_INFO, "%s", "probe");
  TakeSyslogLines(s->SyslogText);
  FUZZ_CHECK(s->SyslogText == "probe\n");
  s->LogHandle = ::open(s->LogFile.c_str(), O_RDWR | O_CLOEXEC);
  FUZZ_CHECK(s->LogHandle >= 0);
  s->InboxWatch.Path = s->Inbox;
  s->IndexWatch.Path = s->IndexFile;
  s->RootWatch.Path = s->Root;
  for (TWatched* watched : {&s->InboxWatch, &s->IndexWatch, &s->RootWatch}) watched->Remember();
  for (TWatched& watched : s->MessageFiles) watched.Remember();
  for (TWatched& watched : s->Sentinels) watched.Remember();
  s->Changes = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  FUZZ_CHECK(s->Changes >= 0);
  s->WatchForChanges();

  s->Users = std::make_unique<TcorvIniMailboxContainer>();
  s->Users->FileName = s->Mailroot + kUsersDbFileName;
  s->Server = std::make_unique<TcorvPop3Server>();
  s->Server->SetMailroot(s->Mailroot);
  s->Server->SetUserContainer(s->Users.get());
  // Files the reset has just written count as settled, so that a login
  // takes the reading an earlier login made of the same files, as most
  // logins on a server in use do, and marks on those shared entries are put
  // to the test. That is sound here: a dialogue logs in once, before it has
  // changed anything, so every reading is of the files as the reset left
  // them; after a dialogue that changed them, their stamps differ and the
  // next login reads them anew.
  s->Server->SetIndexWallClock([] { return WallClockNow() + 3; });
  s->Server->SetTimeout(10000);
  s->Server->Log().Active = true;
  s->Server->Log().FileName = s->LogFile;
  s->Server->SetBindToAll(false);
  TcorvBinding& binding = s->Server->Bindings().Add();
  binding.IP = "127.0.0.1";
  binding.Port = 0;
  s->Server->SetActive(true);
  s->Port = s->Server->ListeningPorts().at(0);

  world = new TPop3FuzzWorld;
  world->FState = s;
  return *world;
}

void TPop3FuzzWorld::ClientBytes(const std::uint8_t* Data, std::size_t Size, std::string& Input) {
  Input.clear();
  if (Size > 0 && (Data[0] & 1) != 0) Input = kLogin;
  if (Size > 0) Input.append(AsText(Data + 1, Size - 1));
}

TcorvPop3Server& TPop3FuzzWorld::Server() { return *FState->Server; }

int TPop3FuzzWorld::Port() const { return FState->Port; }

std::size_t TPop3FuzzWorld::TState::MessageIndex(std::string_view Name) const {
  std::size_t i = 0;
  while (i < MessageFiles.size() && std::string_view(MessageFiles[i].Path).substr(Inbox.size()) != Name) ++i;
  FUZZ_CHECK(i < MessageFiles.size());  // callers ask only for names of Messages()
  return i;
}

void TPop3FuzzWorld::TState::WatchForChanges() {
  // What changes a stamp: an entry made, removed, renamed, written or given
  // other attributes (its link count included, which only a watch on the
  // file itself reports). The top folder's log is written by every
  // dialogue: there, only entries that come, go or change attributes count.
  constexpr std::uint32_t kAnyChange = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB |
                                       IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;
  constexpr std::uint32_t kEntries =
      IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
  FUZZ_CHECK(::inotify_add_watch(Changes, Root.c_str(), kEntries) >= 0);
  // A file written back anew is another inode, watched afresh.
  for (const TWatched* watched : {&InboxWatch, &IndexWatch}) {
    FUZZ_CHECK(::inotify_add_watch(Changes, watched->Path.c_str(), kAnyChange) >= 0);
  }
  for (const std::vector<TWatched>* group : {&MessageFiles, &Sentinels}) {
    for (const TWatched& watched : *group) FUZZ_CHECK(::inotify_add_watch(Changes, watched.Path.c_str(), kAnyChange) >= 0);
  }
}

bool TPop3FuzzWorld::TState::TakeChanges() {
  bool any = false;
  alignas(inotify_event) char events[4096];
  for (;;) {
    const ssize_t got = ::read(Changes, events, sizeof events);
    if (got > 0) {
      any = true;
      continue;
    }
    FUZZ_CHECK(got < 0 && errno == EAGAIN);
    return any;
  }
}

void TPop3FuzzWorld::CheckAndReset(std::string_view Input, std::string_view Replies) {
  FUZZ_CHECK(Replies.rfind("+OK ", 0) == 0);  // the greeting comes first, whatever follows
  if (!FState->TakeChanges()) {
    // Nothing stamped was touched: every check of the store would find it as
    // it was, and there is nothing to restore.
    FState->CheckLog(Input);
    FState->EmptyLog();
    return;
  }
  // Nothing writes now: each stamp is taken once, for the checks and the restore.
  const bool inboxChanged = !FState->InboxWatch.Unchanged();
  const bool indexChanged = !FState->IndexWatch.Unchanged();
  const bool rootChanged = !FState->RootWatch.Unchanged();
  FState->CheckLog(Input);
  const std::vector<std::string> removed = FState->CheckInbox(inboxChanged);
  if (!removed.empty()) {
    FUZZ_CHECK(QuitSent(Input));
    for (const std::string& name : removed) {
      const std::string deleted =
          "\r\n+OK " + FormatText(SMessageDeleted, {FState->Numbering.at(name).Number}) + "\r\n";
      FUZZ_CHECK(Replies.find(deleted) != std::string_view::npos);
    }
  }
  if (indexChanged) FState->CheckIndex(removed);
  FState->CheckOutside(rootChanged);
  FState->Restore(removed, inboxChanged, indexChanged, rootChanged);
  // The restore's own writes are no dialogue's.
  FState->WatchForChanges();
  (void)FState->TakeChanges();
}

void TPop3FuzzWorld::TState::CheckLog(std::string_view Input) {
  struct stat st {};
  FUZZ_CHECK(::fstat(LogHandle, &st) == 0);
  LogText.resize(static_cast<std::size_t>(st.st_size));
  FUZZ_CHECK(::pread(LogHandle, LogText.data(), LogText.size(), 0) == st.st_size);  // nothing writes now
  ForEachCrLfLine(LogText, [](std::string_view Line) {
    if (const auto logged = corv::fuzz::LogEntryText(Line)) {
      const std::string_view word = FirstWord(*logged);
      if (IsWord(word, "PASS")) FUZZ_CHECK(*logged == word);
    }
    return true;
  });
  // The password in the logs only when the client sent it outside a PASS line.
  TakeSyslogLines(SyslogText);
  if (LogText.find(kPassword) != std::string::npos || SyslogText.find(kPassword) != std::string::npos) {
    FUZZ_CHECK(WithoutPassLines(Input).find(kPassword) != std::string::npos);
  }
}

std::vector<std::string> TPop3FuzzWorld::TState::CheckInbox(bool InboxChanged) const {
  std::vector<std::string> removed;
  if (!InboxChanged) {
    // No file came or went: only a message written in place could differ.
    for (const TWatched& message : MessageFiles) FUZZ_CHECK(message.Unchanged());
    return removed;
  }
  std::map<std::string, bool> present;
  for (const std::string& name : FolderEntries(Inbox)) {
    if (name == "index.db" || name == "index.db.lock") continue;  // the index and its (empty) lock file
    FUZZ_CHECK(Messages().count(name) == 1);  // no temporary file, no new message
    FUZZ_CHECK(MessageFiles[MessageIndex(name)].Unchanged());  // the very file, as it was
    present[name] = true;
  }
  for (const auto& [name, text] : Messages()) {
    if (present.count(name) == 0) removed.push_back(name);
  }
  return removed;
}

void TPop3FuzzWorld::TState::CheckIndex(const std::vector<std::string>& Removed) const {
  // Rewritten (by a QUIT): it must list the messages left, as they were.
  TcrvmMailboxIndex index;
  index.SetIndexFileName(IndexFile);
  FUZZ_CHECK(index.Load());
  FUZZ_CHECK(index.UidValidity == UidValidity);
  FUZZ_CHECK(static_cast<std::size_t>(index.Count()) == Messages().size() - Removed.size());
  for (int i = 0; i < index.Count(); ++i) {
    const TcrvmIndexFile& entry = std::as_const(index).Items(i);
    FUZZ_CHECK(entry.FileName.rfind(Inbox, 0) == 0);
    const auto known = Numbering.find(entry.FileName.substr(Inbox.size()));
    FUZZ_CHECK(known != Numbering.end());
    FUZZ_CHECK(entry.UID == known->second.UID && entry.Size == known->second.Size);
  }
}

void TPop3FuzzWorld::TState::CheckOutside(bool RootChanged) const {
  for (const TWatched& sentinel : Sentinels) FUZZ_CHECK(sentinel.Unchanged());
  // Nothing new at the top of the temporary folder either ("x/../.." names it).
  if (!RootChanged) return;
  for (const std::string& name : FolderEntries(Root)) {
    FUZZ_CHECK(name == "mail" || name == "lock" || name == "Inbox" || name == "pop3.log");
  }
}

void TPop3FuzzWorld::TState::Restore(const std::vector<std::string>& Removed, bool InboxChanged, bool IndexChanged,
                                      bool RootChanged) {
  for (const std::string& name : Removed) {
    TWatched& message = MessageFiles[MessageIndex(name)];
    WriteFileOrDie(message.Path, Messages().at(name));
    message.Remember();
  }
  if (IndexChanged) {
    WriteFileOrDie(IndexFile, IndexText);
    IndexWatch.Remember();
  }
  // Files are written back in place or made anew; either way the folder is
  // stamped after them (a removed message made it change already).
  if (InboxChanged) InboxWatch.Remember();
  if (RootChanged) RootWatch.Remember();
  EmptyLog();
}

void TPop3FuzzWorld::TState::EmptyLog() {
  if (!LogText.empty()) FUZZ_CHECK(::ftruncate(LogHandle, 0) == 0);
}

}  // namespace corv::fuzz
