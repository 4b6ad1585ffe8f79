#include "pop3/crvmPop3Server.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "auth/crvmPasswordSchemes.h"
#include "common/crvmUtils.h"
#include "metrics/crvmMetrics.h"
#include "platform/crvmDirectory.h"
#include "platform/crvmFileIO.h"
#include "platform/crvmProcess.h"
#include "pop3/crvmPop3Protocol.h"
#include "pop3/crvmPop3Texts.h"
#include "server/crvmBaseServer.h"
#include "store/crvmMailStore.h"

namespace corv {

namespace {

// Bytes read from a message file at a time, and the size of the blocks in
// which a message goes out: a transfer holds one such buffer and about as
// much converted output, whatever the size of the message.
constexpr std::size_t kMessageChunk = 256 * 1024;

// Status, then each of Parts after a blank, in one allocation.
std::string StatusLine(std::string_view Status, std::initializer_list<std::string_view> Parts) {
  std::size_t size = Status.size();
  for (const std::string_view part : Parts) size += 1 + part.size();
  std::string line;
  line.reserve(size);
  line.append(Status);
  for (const std::string_view part : Parts) line.append(1, ' ').append(part);
  return line;
}

// "+OK", followed by Text after a blank when there is one.
std::string Ok(std::string_view Text) { return Text.empty() ? std::string("+OK") : StatusLine("+OK", {Text}); }
std::string Err(std::string_view Text) { return StatusLine("-ERR", {Text}); }
// The refusal that names the command it refuses: "-ERR USER wrong state".
std::string Err(std::string_view Command, std::string_view Text) { return StatusLine("-ERR", {Command, Text}); }
// Status and a blank, then Text filled in from Args (see FormatText), in one
// allocation.
std::string StatusFormat(std::string_view Status, std::string_view Text, std::initializer_list<TFormatArg> Args) {
  std::string line(Status);
  line += ' ';
  AppendFormatted(line, Text, Args);
  return line;
}
std::string OkFormat(std::string_view Text, std::initializer_list<TFormatArg> Args) {
  return StatusFormat("+OK", Text, Args);
}
std::string ErrFormat(std::string_view Text, std::initializer_list<TFormatArg> Args) {
  return StatusFormat("-ERR", Text, Args);
}

// The identifier UIDL reports: the file name without its folder and without
// its extension ("1094" for ".../Inbox/1094.eml").
std::string UniqueId(const std::string& FileName) { return std::string(WithoutExtension(NamePart(FileName))); }

// The prompts of the LOGIN mechanism: "Username:" and "Password:" in base64.
constexpr std::string_view kLoginUserPrompt = "+ VXNlcm5hbWU6";
constexpr std::string_view kLoginPasswordPrompt = "+ UGFzc3dvcmQ6";

const char* MethodName(TPop3LoginMethod Method) {
  switch (Method) {
    case TPop3LoginMethod::lmPlain:
      return "PLAIN";
    case TPop3LoginMethod::lmLogin:
      return "LOGIN";
    case TPop3LoginMethod::lmUser:
      break;
  }
  return "USER";
}

// The metrics label of a login's method and result.
TcorvLoginLabel LoginLabel(TPop3LoginMethod Method, TcorvLoginResult Result) {
  const std::size_t result = Result == TcorvLoginResult::Ok ? 0 : Result == TcorvLoginResult::Wrong ? 1 : 2;
  return static_cast<TcorvLoginLabel>(static_cast<std::size_t>(Method) * 3 + result);
}

// Adds the bytes a RETR or TOP reply handed to the connection to its
// counter, however the transfer ends.
class TSentBytesCounter {
 public:
  TSentBytesCounter(const TcorvTcpThread& AThread, TcorvSentLabel Label)
      : FThread(AThread), FLabel(Label), FBefore(AThread.BytesWritten()) {}
  ~TSentBytesCounter() { Metrics().Pop3SentBytes.Add(FLabel, FThread.BytesWritten() - FBefore); }
  TSentBytesCounter(const TSentBytesCounter&) = delete;
  TSentBytesCounter& operator=(const TSentBytesCounter&) = delete;

 private:
  const TcorvTcpThread& FThread;
  const TcorvSentLabel FLabel;
  const std::uint64_t FBefore;
};

}  // namespace

// A logged-in session as the registry sees it: read and kicked from the
// control socket's thread, while the session's own thread runs on.
class TPop3LiveSession final : public TcorvLiveSession {
 public:
  explicit TPop3LiveSession(TcorvTcpThread& AThread) : FThread(AThread) {}
  ~TPop3LiveSession() override { FRegistration.Reset(); }  // first: no call comes in once it is gone
  TPop3LiveSession(const TPop3LiveSession&) = delete;
  TPop3LiveSession& operator=(const TPop3LiveSession&) = delete;

  std::uint64_t BytesSent() const override { return FThread.BytesWritten(); }
  std::string_view StateName() const override { return FUpdating.load() ? "update" : "transaction"; }
  void Kick() override {
    FKicked.store(true);
    FThread.Disconnect();  // from another thread: shuts the socket down, wakes the read
  }

  bool Kicked() const { return FKicked.load(); }
  void SetUpdating() { FUpdating.store(true); }

  TcorvSessionRegistration FRegistration;

 private:
  TcorvTcpThread& FThread;  // not owned; outlives the session
  std::atomic<bool> FKicked{false};
  std::atomic<bool> FUpdating{false};
};

// ---- TPop3Session ----

TPop3Session::TPop3Session() { Reset(); }

TPop3Session::~TPop3Session() = default;

void TPop3Session::Reset() {
  FLive.reset();
  FTrace = TPop3SessionTrace();
  FMailboxLock.reset();
  FIndex.Clear();
  FState = TPop3State::psAuthorization;
  FUserName.clear();
  WipeSecret(FPassword);
}

bool TPop3Session::IsDeleted(int Position) const {
  if (Position < 0 || Position >= FIndex.Count()) return true;
  return (FIndex.Items(Position).Flags & mfDeleted) != 0;
}

void TPop3Session::SetDeleted(int Position, bool Value) {
  if (Position < 0 || Position >= FIndex.Count()) return;
  std::uint32_t& flags = FIndex.Items(Position).Flags;
  flags = Value ? (flags | mfDeleted) : (flags & ~mfDeleted);
}

void TPop3Session::ClearDeleteMarks() {
  for (int i = 0; i < FIndex.Count(); ++i) {
    if (IsDeleted(i)) SetDeleted(i, false);  // reads shared entries, copies only the marked
  }
}

std::int64_t TPop3Session::TotalOctets() const {
  std::int64_t total = 0;
  for (int i = 0; i < FIndex.Count(); ++i) total += static_cast<std::uint32_t>(FIndex.Items(i).Size);
  return total;
}

// ---- TcorvPop3Server ----

const TcorvPop3Server::TCommand TcorvPop3Server::kCommands[] = {
    {"STAT", &TcorvPop3Server::DoStat}, {"LIST", &TcorvPop3Server::DoList}, {"RETR", &TcorvPop3Server::DoRetr},
    {"DELE", &TcorvPop3Server::DoDele}, {"NOOP", &TcorvPop3Server::DoNoop}, {"RSET", &TcorvPop3Server::DoRset},
    {"QUIT", &TcorvPop3Server::DoQuit}, {"TOP", &TcorvPop3Server::DoTop},   {"UIDL", &TcorvPop3Server::DoUidl},
    {"USER", &TcorvPop3Server::DoUser}, {"PASS", &TcorvPop3Server::DoPass}, {"APOP", &TcorvPop3Server::DoApop},
    {"CAPA", &TcorvPop3Server::DoCapa}, {"STLS", &TcorvPop3Server::DoStls}, {"AUTH", &TcorvPop3Server::DoAuth},
};

TcorvPop3Server::TcorvPop3Server() : FMailroot(ProgramFolder()), FPostmaster("Postmaster") {
  SetDefaultPort(110);
  SetConnectionMetrics(&Metrics().Pop3Connections);
  SetConnectionCaps(10000, 50);
  SetCapTexts(Err(STooManyConnections), Err(STooManyFromAddress));
  FLoginPenalty.SetLimit(std::chrono::seconds(15));
  SetSetupTimeout(FLoginTimeout);
}

std::chrono::seconds TcorvPop3Server::LoginPenalty() const {
  return std::chrono::duration_cast<std::chrono::seconds>(FLoginPenalty.Limit());
}

void TcorvPop3Server::SetLoginPenalty(std::chrono::seconds Value) { FLoginPenalty.SetLimit(Value); }

TcorvPop3Server::~TcorvPop3Server() {
  // The dialogues run this object's handlers: end them while it is whole.
  try {
    SetActive(false);
  } catch (...) {
  }
}

void TcorvPop3Server::SetMailroot(const std::string& Value) {
  if (SameText(Value, FMailroot)) return;
  FMailroot = IncludeTrailingChar(Value, '/');
}

void TcorvPop3Server::OpenListeners() {
  if (GetActive()) return;
  if (FUserContainer == nullptr) throw TPop3Exception(std::string(SNoUserContainer));
  (void)FUserContainer->CheckStore();  // a store that cannot be read shows at each login
  FUserContainer->PrepareLogins();
  TrafficLog().SetFileName(Log().FileName);
  TcorvTcpServer::OpenListeners();
}

void TcorvPop3Server::SetActive(bool Value) {
  if (Value) {
    TcorvTcpServer::SetActive(true);
    return;
  }
  if (!GetActive()) return;
  // A dialogue waiting for the store's lock ends now, not when the lock
  // comes free; once every dialogue has ended, the store waits again.
  if (FUserContainer != nullptr) FUserContainer->InterruptWaits(true);
  TcorvTcpServer::SetActive(false);
  if (FUserContainer != nullptr) FUserContainer->InterruptWaits(false);
  TrafficLog().Reopen();  // closes the file; a new activation opens it again
  FAuthLog.Reopen();
}

void TcorvPop3Server::SendReply(TcorvTcpThread& AThread, std::string_view Text) {
  AThread.WriteLine(Text);
  if (Log().Active) TrafficLog().HoldLine(Text);
}

void TcorvPop3Server::DoExecute(TcorvTcpThread& AThread) {
  TPop3Session session;
  const char* reason = "disconnect";  // the peer went, or the session was ended from here
  try {
    if (AThread.TlsActive()) LogTlsStart(AThread);
    // However slowly it sends, a client not logged in by then is closed.
    if (FLoginTimeout.count() > 0 && !TrustedPeer(AThread)) {
      AThread.SetReadDeadline(AThread.AcceptedAt() + FLoginTimeout);
    }
    SendReply(AThread, Ok(SServerReady));
    while (!AThread.Terminated() && session.FState != TPop3State::psUpdate) {
      std::string line = AThread.ReadLine(Timeout());
      if (AThread.TimedOut()) reason = "timeout";
      if (AThread.TimedOut() || !AThread.Connected()) break;
      if (Log().Active) TrafficLog().WriteLine(TrafficLogText(line));
      TPop3CommandLine words = SplitCommandLine(line);
      Metrics().CountPop3Command(words.Command);
      if (words.Command.empty()) {
        SendReply(AThread, Err(SCommandIsNil));
        continue;
      }
      THandler handler = &TcorvPop3Server::DoUnknown;
      for (const TCommand& command : kCommands) {
        if (SameText(words.Command, command.Name)) {
          handler = command.Handler;
          break;
        }
      }
      // PASS takes the rest of the line: a password may hold blanks.
      const std::string& arg1 = handler == &TcorvPop3Server::DoPass ? words.Rest : words.Arg1;
      (this->*handler)(AThread, session, arg1, words.Arg2);
      // PASS and AUTH lines carry credentials: no copy of them stays.
      if (handler == &TcorvPop3Server::DoPass || handler == &TcorvPop3Server::DoAuth) {
        WipeSecret(line);
        WipeSecret(words.Arg1);
        WipeSecret(words.Arg2);
        WipeSecret(words.Rest);
      }
    }
  } catch (const std::exception&) {
    // The dialogue ends here without update; what was already answered
    // still reaches the client (a broken transfer without its ".").
    reason = "error";
    AThread.Flush();
  }
  // Out of the registry first: once the end line is written, no "who"
  // lists the session and no kick reaches it.
  session.FLive.reset();
  if (session.FTrace.LoggedIn) {
    try {
      WriteSessionEndLine(AThread, session, session.FTrace.Quit ? "quit" : reason);
    } catch (const std::exception&) {
      // Memory for the line: the session is over either way.
    }
  }
}

bool TcorvPop3Server::RefuseOutsideTransaction(TcorvTcpThread& AThread, const TPop3Session& ASession,
                                               const char* Command) {
  if (ASession.FState == TPop3State::psTransaction) return false;
  SendReply(AThread, Err(Command, SWrongState));
  return true;
}

bool TcorvPop3Server::CheckMessageNumber(TcorvTcpThread& AThread, const TPop3Session& ASession,
                                         const std::string& Arg, bool CheckFile, int& Number) {
  Number = ReadNumberArgument(Arg);
  const TcrvmMailboxIndex& index = ASession.FIndex;
  if (Number < 1 || Number > index.Count()) {
    SendReply(AThread, ErrFormat(SNoSuchMessage, {Number}));
    return false;
  }
  // A symbolic link in a message's place is no message file. A look that
  // fails otherwise says nothing of the file: reading it will tell.
  if (CheckFile && CheckFileNotLink(index.Items(Number - 1).FileName) == TcorvFileCheck::NoFile) {
    SendReply(AThread, ErrFormat(SFileDoesNotExist, {Number}));
    return false;
  }
  if (ASession.IsDeleted(Number - 1)) {
    SendReply(AThread, ErrFormat(SMessageAlreadyDeleted, {Number}));
    return false;
  }
  return true;
}

bool TcorvPop3Server::LoginNeedsTls(const TcorvTcpThread& AThread) const {
  if (!FRequireTls || AThread.TlsActive()) return false;
  return !TrustedPeer(AThread);
}

bool TcorvPop3Server::PenalizeFailure(TcorvTcpThread& AThread, TPop3Session& ASession) {
  if (TrustedPeer(AThread)) return false;
  const std::chrono::milliseconds delay = FLoginPenalty.Failed(ClientKey(AThread));
  // Only this connection waits; a stop of the server ends the wait at once.
  if (delay.count() > 0) (void)AThread.Pause(static_cast<int>(delay.count()));
  ++ASession.FBadLogins;
  return FMaxBadLogins > 0 && ASession.FBadLogins >= FMaxBadLogins;
}

void TcorvPop3Server::ClearPenalty(TcorvTcpThread& AThread) {
  AThread.SetReadDeadline(std::chrono::steady_clock::time_point::max());
  if (!TrustedPeer(AThread)) FLoginPenalty.Succeeded(ClientKey(AThread));
}

bool TcorvPop3Server::LockSessionMailbox(TcorvTcpThread& AThread, TPop3Session& ASession, TcrvmInbox& Inbox,
                                         const std::string& Account) {
  std::unique_ptr<TcorvFileLock> lock;
  for (bool again = !Inbox.OpenTried();;) {
    // The user's folder: the parent of its Inbox ("<root>/<user>/").
    const std::string& inbox = Inbox.Path;
    const std::string folder = inbox.substr(0, inbox.find_last_of('/', inbox.size() - 2) + 1);
    lock = std::make_unique<TcorvFileLock>(folder + kMailboxLockName);
    if (lock->Acquire(std::chrono::milliseconds(0))) {
      ASession.FMailboxLock = std::move(lock);
      return true;
    }
    if (lock->LastErrno() != ENOENT || !again || !NameInboxOfAnotherCase(Inbox, FMailroot, Account)) break;
    again = false;
  }
  // No folder yet: no message either, and nothing a second session could
  // take twice; delivery makes the folder, and the next login locks it.
  if (lock->LastErrno() == ENOENT) return true;
  if (Log().Active) TrafficLog().WriteLine(lock->LastError());
  RefuseLockedMailbox(AThread, lock->LastErrno() == ETIMEDOUT);
  return false;
}

bool TcorvPop3Server::RefuseEarlyLogin(TcorvTcpThread& AThread, const std::string& Account) {
  if (FLoginDelay.count() <= 0 || TrustedPeer(AThread)) return false;
  {
    TLockGuard guard(FLastLoginsLock);
    const auto last = FLastLogins.find(Account);
    if (last == FLastLogins.end() || std::chrono::steady_clock::now() - last->second >= FLoginDelay) return false;
  }
  if (Log().Active) TrafficLog().WriteLine("login too soon: user=" + LogSafeName(Account));
  SendReply(AThread, Err(WithCode("LOGIN-DELAY", FormatText(SLoginTooSoon, {FLoginDelay.count()}))));
  return true;
}

void TcorvPop3Server::NoteLogin(const TcorvTcpThread& AThread, const std::string& Account) {
  if (FLoginDelay.count() <= 0 || TrustedPeer(AThread)) return;
  const auto now = std::chrono::steady_clock::now();
  TLockGuard guard(FLastLoginsLock);
  FLastLogins.insert_or_assign(Account, now);
  if (FLastLogins.size() >= FLastLoginsSweep) {
    std::erase_if(FLastLogins, [&](const auto& Item) { return now - Item.second >= FLoginDelay; });
    FLastLoginsSweep = std::max<std::size_t>(1024, 2 * FLastLogins.size());
  }
}

void TcorvPop3Server::RefuseLockedMailbox(TcorvTcpThread& AThread, bool InUse) {
  SendReply(AThread, Err(InUse ? WithCode("IN-USE", SMailboxInUse) : WithCode("SYS/TEMP", SMailboxLockFailed)));
}

std::string TcorvPop3Server::WithCode(std::string_view Code, std::string_view Text) const {
  if (!Extensions()) return std::string(Text);
  std::string result;
  result.reserve(Code.size() + Text.size() + 3);
  result.append(1, '[').append(Code).append("] ").append(Text);
  return result;
}

void TcorvPop3Server::LogTlsStart(const TcorvTcpThread& AThread) {
  if (Log().Active) TrafficLog().WriteLine("TLS started: " + AThread.TlsProtocol() + " " + AThread.TlsCipher());
}

bool TcorvPop3Server::SendMessageFile(TcorvTcpThread& AThread, int Number, std::string_view FirstLine,
                                      const std::string& FileName, TMessageLineFilter Filter) {
  // Without O_NONBLOCK a FIFO put in place of a message would block this
  // thread, and with it the server's stop; only regular files are sent, and
  // never through a symbolic link, even one swapped in after the check.
  // Both happen before the status line: a client must never take a failure
  // for a message.
  TcorvFd file(OpenFileInFolder(FileName));
  std::uint64_t size = 0;
  if (file.Get() < 0 || !RegularFileSize(file.Get(), size)) {
    const int error = errno;
    if (Log().Active) TrafficLog().WriteLine("cannot open " + FileName + " as a regular file: " +
                                                     std::generic_category().message(error));
    // Gone (another session's QUIT took it) or a link swapped in after the
    // check: the refusal the check gives.
    if (error == ENOENT || error == ELOOP) {
      SendReply(AThread, ErrFormat(SFileDoesNotExist, {Number}));
    } else {
      SendReply(AThread, Err(WithCode("SYS/TEMP", FormatText(SMessageUnreadable, {Number}))));
    }
    return false;
  }
  SendReply(AThread, FirstLine);
  if (Log().Active) {
    Filter.SetLineHandler([this](std::string_view Line) { TrafficLog().HoldLine(Line); });
  }
  // A small message gets a buffer of about its own size, not one of a
  // chunk's size that it would never fill; the reads go on to the end of the
  // file either way.
  const std::size_t bufferSize = std::clamp<std::size_t>(static_cast<std::size_t>(size) + 1, 4096, kMessageChunk);
  struct TToClient : TMessageOutput {
    TcorvTcpThread& Thread;
    int Fd;
    TToClient(TcorvTcpThread& AThread, int AFd) : Thread(AThread), Fd(AFd) {}
    void Put(std::string_view Bytes) override { Thread.Write(Bytes); }
    void PutFileBytes(std::uint64_t Offset, std::string_view Bytes) override {
      Thread.WriteFileBlock(Fd, Offset, Bytes);
    }
    // A connection that ended (the peer stopped reading, or went away) is
    // not sent the rest of the file.
    bool Open() const override { return Thread.Connected(); }
  } toClient(AThread, file.Get());
  if (const int error = SendMessageBytes(file.Get(), bufferSize, Filter, toClient); error != 0) {
    // What went out stays sent, but no "." follows it: the client sees
    // the transfer break off instead of a message cut short.
    throw std::system_error(error, std::generic_category(), "cannot read " + FileName);
  }
  SendReply(AThread, ".");
  return true;
}

// ---- authorization-state commands ----

void TcorvPop3Server::DoUser(TcorvTcpThread& AThread, TPop3Session& ASession, const std::string& Arg1,
                             const std::string& Arg2) {
  if (LoginNeedsTls(AThread)) {
    SendReply(AThread, Err(STlsRequired));
    return;
  }
  if (ASession.FState != TPop3State::psAuthorization || !ASession.FUserName.empty()) {
    SendReply(AThread, Err("USER", SWrongState));
    return;
  }
  if (Arg1.empty()) {
    SendReply(AThread, ErrFormat(SNeverHeardOfMailbox, {""}));
    return;
  }
  ASession.FUserName = Arg1;
  SendReply(AThread, OkFormat(SValidMailbox, {Arg1}));
}

void TcorvPop3Server::DoPass(TcorvTcpThread& AThread, TPop3Session& ASession, const std::string& Arg1,
                             const std::string& Arg2) {
  if (ASession.FState != TPop3State::psAuthorization || ASession.FUserName.empty()) {
    SendReply(AThread, Err("PASS", SWrongState));
    return;
  }
  ASession.FPassword = Arg1;
  const std::string name = ASession.FUserName;
  TryLogin(AThread, ASession, name, TPop3LoginMethod::lmUser, false);
}

void TcorvPop3Server::TryLogin(TcorvTcpThread& AThread, TPop3Session& ASession, const std::string& Name,
                               TPop3LoginMethod Method, bool Refused) {
  TcorvHistogramTimer loginTime(Metrics().Pop3LoginSeconds);
  TcorvLoginResult result = TcorvLoginResult::Wrong;
  std::string accountName;  // the account's own name: its folder's
  // A name that could leave the mail root is refused before anything looks
  // it up; an account without a password never logs in.
  if (!Refused && !Name.empty() && IsSafeUserName(Name) && FUserContainer != nullptr) {
    result = FUserContainer->CheckLogin(Name, ASession.FPassword, accountName);
  }
  WipeSecret(ASession.FPassword);  // compared: nothing needs it any more
  if (result != TcorvLoginResult::Ok) {
    Metrics().Pop3Logins.Add(LoginLabel(Method, result));
    LoginFailed(AThread, ASession, Name, Method, result);
    return;
  }
  // The lock only after the password: a guesser learns nothing from it.
  // The lock and the index are those of one folder, opened once, by the
  // name the account is stored under: a leftover folder that matches only
  // what the client typed is no one's mailbox.
  if (accountName.empty() || !IsSafeUserName(accountName)) {
    Metrics().Pop3Logins.Add(LoginLabel(Method, TcorvLoginResult::Wrong));
    LoginFailed(AThread, ASession, Name, Method, TcorvLoginResult::Wrong);
    return;
  }
  if (RefuseEarlyLogin(AThread, accountName)) {
    ASession.FUserName.clear();
    return;
  }
  // A shared store reads the folder at every login, and opens it now; an
  // index that trusts the files' stamps usually needs no more than their
  // status, and opens the folder only when it reads it.
  TcrvmInbox inbox = OpenInbox(FMailroot, accountName, FSharedStore);
  if (FLockMailbox && !LockSessionMailbox(AThread, ASession, inbox, accountName)) {
    Metrics().Pop3Logins.Add(LoginLabel(Method, result));
    ASession.FUserName.clear();
    return;
  }
  LoginSucceeded(AThread, ASession, Name, accountName, inbox, Method);
}

bool TcorvPop3Server::LoadMailbox(TPop3Session& ASession, TcrvmInbox& Inbox, const std::string& Account,
                                  std::string& Reason) const {
  TcrvmMailboxIndex& index = ASession.FIndex;
  index.SetIndexFileName(Inbox.Path + "index.db");
  index.TrustStamps = !FSharedStore;
  index.WallClock = FIndexWallClock;
  const bool opened = Inbox.OpenTried();
  if (Inbox.Folder.Get() >= 0) index.SetFolder(std::move(Inbox.Folder));
  TcorvHistogramTimer loadTime(Metrics().IndexLoadSeconds);
  bool loaded = index.Load();
  if (!loaded && !opened && index.FolderMissing() && NameInboxOfAnotherCase(Inbox, FMailroot, Account)) {
    index.SetIndexFileName(Inbox.Path + "index.db");
    loaded = index.Load();
  }
  if (loaded) return true;
  if (!index.FolderMissing()) {
    Reason = index.LastErrorString;
    return false;
  }
  // No folder: a mailbox that never had mail, unless the mail root is gone
  // too (a network file system that is not mounted).
  if (!FMailroot.empty() && !DirectoryExists(FMailroot)) {
    Reason = "the mail root " + FMailroot + " does not exist";
    return false;
  }
  return true;
}

void TcorvPop3Server::LoginSucceeded(TcorvTcpThread& AThread, TPop3Session& ASession, const std::string& Name,
                                     const std::string& Account, TcrvmInbox& Inbox, TPop3LoginMethod Method) {
  std::string reason;
  if (!LoadMailbox(ASession, Inbox, Account, reason)) {
    // The password was right, so no penalty; but no transaction either, and
    // nothing is written back.
    Metrics().Pop3Logins.Add(LoginLabel(Method, TcorvLoginResult::Unreachable));
    if (OnMailboxError) OnMailboxError("Cannot read the mailbox of " + LogSafeName(Name) + ": " + reason);
    WriteLoginLine(AThread, Name, Method, TcorvLoginResult::Unreachable);
    ASession.FMailboxLock.reset();
    ASession.FIndex.Clear();
    ASession.FUserName.clear();
    SendReply(AThread, Err(WithCode("SYS/TEMP", SMailboxReadFailed)));
    return;
  }
  Metrics().Pop3Logins.Add(LoginLabel(Method, TcorvLoginResult::Ok));
  ClearPenalty(AThread);
  NoteLogin(AThread, Account);
  ASession.FState = TPop3State::psTransaction;
  ASession.FUserName = Name;
  WriteLoginLine(AThread, Name, Method, TcorvLoginResult::Ok);
  TPop3SessionTrace& trace = ASession.FTrace;
  trace.LoggedIn = true;
  trace.User = Name;
  trace.Method = Method;
  trace.Start = std::chrono::steady_clock::now();
  ASession.FLive = std::make_unique<TPop3LiveSession>(AThread);
  ASession.FLive->FRegistration =
      FSessions.Register(*ASession.FLive, Account, AThread.Connection().RemoteIP, std::time(nullptr));
  SendReply(AThread, OkFormat(SMailboxHas, {Name, ASession.FIndex.Count(), ASession.TotalOctets()}));
}

void TcorvPop3Server::LoginFailed(TcorvTcpThread& AThread, TPop3Session& ASession, const std::string& Name,
                                  TPop3LoginMethod Method, TcorvLoginResult Result) {
  WriteLoginLine(AThread, Name, Method, Result);
  // A store that cannot be read, or no check slot free, is no guess: it
  // costs the client nothing.
  const bool close = Result == TcorvLoginResult::Wrong && PenalizeFailure(AThread, ASession);
  const std::string_view code = Result == TcorvLoginResult::Wrong ? "AUTH" : "SYS/TEMP";
  SendReply(AThread, Err(WithCode(code, SInvalidUserPassword)));
  ASession.FUserName.clear();
  if (close) AThread.Disconnect();
}

void TcorvPop3Server::WriteLoginLine(const TcorvTcpThread& AThread, const std::string& Name,
                                     TPop3LoginMethod Method, TcorvLoginResult Result) {
  // Fields in a fixed order, the address first: a name (which holds no
  // blank once made safe) cannot move the address a filter reads.
  const char* outcome = Result == TcorvLoginResult::Ok      ? "login ok"
                        : Result == TcorvLoginResult::Wrong ? "login failed"
                                                            : "login unavailable";
  const TcorvConnection& peer = AThread.Connection();
  const std::string user = LogSafeName(Name);
  std::string line;
  line.reserve(96 + peer.RemoteIP.size() + user.size());
  line.append(outcome).append(": address=").append(peer.RemoteIP).append(" port=");
  line.append(std::to_string(peer.RemotePort)).append(" user=").append(user).append(" method=");
  line.append(MethodName(Method)).append(" tls=").append(AThread.TlsActive() ? "yes" : "no");
  FAuthLog.WriteLine(Result != TcorvLoginResult::Ok, line);
}

void TcorvPop3Server::WriteSessionEndLine(const TcorvTcpThread& AThread, const TPop3Session& ASession,
                                          const char* Reason) {
  const TPop3SessionTrace& trace = ASession.FTrace;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - trace.Start);
  const std::string user = LogSafeName(trace.User);
  const std::string& address = AThread.Connection().RemoteIP;
  std::string line;
  // The fixed words and eight numbers fit: one allocation for the line.
  line.reserve(224 + user.size() + address.size());
  line.append("session end: user=").append(user).append(" address=").append(address);
  line.append(" method=").append(MethodName(trace.Method)).append(" tls=").append(AThread.TlsActive() ? "yes" : "no");
  AppendFormatted(line, " retr=%d/%d top=%d dele=%d deleted=%d/%d size_after=%d duration=%d reason=",
                  {trace.Retr, trace.RetrOctets, trace.Top, trace.Dele, trace.Deleted, trace.DeletedOctets,
                   trace.Quit ? trace.SizeAfterQuit : ASession.TotalOctets(),
                   static_cast<std::int64_t>(seconds.count())});
  line.append(Reason);
  FAuthLog.WriteLine(false, line);
}

void TcorvPop3Server::DoApop(TcorvTcpThread& AThread, TPop3Session& ASession, const std::string& Arg1,
                             const std::string& Arg2) {
  SendReply(AThread, Err("APOP", SCommandNotSupported));
}

void TcorvPop3Server::DoCapa(TcorvTcpThread& AThread, TPop3Session& ASession, const std::string& Arg1,
                             const std::string& Arg2) {
  SendReply(AThread, Ok(SCapabilityList));
  SendReply(AThread, "TOP");
  const bool extensions = Extensions();
  const bool loginHere = !LoginNeedsTls(AThread);
  if (loginHere) SendReply(AThread, "USER");
  if (extensions && loginHere) SendReply(AThread, "SASL PLAIN LOGIN");
  // UIDL is optional in POP3 (RFC 1939): clients that leave mail on the
  // server trust it only where CAPA names it (RFC 2449).
  SendReply(AThread, "UIDL");
  if (extensions) {
    SendReply(AThread, "RESP-CODES");
    SendReply(AThread, "AUTH-RESP-CODE");
    SendReply(AThread, "PIPELINING");
  }
  if (extensions && FExpireDays >= 0) SendReply(AThread, "EXPIRE " + std::to_string(FExpireDays));
  if (FLoginDelay.count() > 0 && !TrustedPeer(AThread)) {
    SendReply(AThread, "LOGIN-DELAY " + std::to_string(FLoginDelay.count()));
  }
  SendReply(AThread, "IMPLEMENTATION " + FormatText(SImplementation, {Version}));
  // Offered only where STLS would be taken now.
  if (AThread.TlsAvailable() && ASession.FState == TPop3State::psAuthorization && ASession.FUserName.empty()) {
    SendReply(AThread, "STLS");
  }
  SendReply(AThread, ".");
}

void TcorvPop3Server::DoAuth(TcorvTcpThread& AThread, TPop3Session& ASession, const std::string& Arg1,
                             const std::string& Arg2) {
  if (!Extensions()) {
    DoUnknown(AThread, ASession, Arg1, Arg2);
    return;
  }
  if (LoginNeedsTls(AThread)) {
    SendReply(AThread, Err(STlsRequired));
    return;
  }
  if (ASession.FState != TPop3State::psAuthorization || !ASession.FUserName.empty()) {
    SendReply(AThread, Err("AUTH", SWrongState));
    return;
  }
  if (Arg1.empty()) {
    SendReply(AThread, Ok(""));
    SendReply(AThread, "PLAIN");
    SendReply(AThread, "LOGIN");
    SendReply(AThread, ".");
    return;
  }
  std::string name;
  bool refused = false;
  TPop3LoginMethod method;
  if (SameText(Arg1, "PLAIN")) {
    method = TPop3LoginMethod::lmPlain;
    std::optional<std::string> message = SaslResponse(AThread, Arg2, "+ ");
    if (!message) return;
    std::optional<TSaslPlain> plain = ParseSaslPlain(*message);
    WipeSecret(*message);
    if (!plain) {
      SendReply(AThread, Err(SBadSaslResponse));
      return;
    }
    name = std::move(plain->AuthcId);
    ASession.FPassword = plain->Password;
    WipeSecret(plain->Password);
    // Acting for another user is no right any account has here.
    refused = !plain->AuthzId.empty() && plain->AuthzId != name;
  } else if (SameText(Arg1, "LOGIN")) {
    method = TPop3LoginMethod::lmLogin;
    // Some clients send the name at once, as an initial response.
    std::optional<std::string> user = SaslResponse(AThread, Arg2, kLoginUserPrompt);
    if (!user) return;
    if (user->empty() || user->find('\0') != std::string::npos) {
      SendReply(AThread, Err(SBadSaslResponse));
      return;
    }
    name = std::move(*user);
    std::optional<std::string> password = SaslResponse(AThread, "", kLoginPasswordPrompt);
    if (!password) return;
    if (password->find('\0') != std::string::npos) {
      WipeSecret(*password);
      SendReply(AThread, Err(SBadSaslResponse));
      return;
    }
    ASession.FPassword = *password;
    WipeSecret(*password);
  } else {
    SendReply(AThread, Err(SUnknownMechanism));
    return;
  }
  TryLogin(AThread, ASession, name, method, refused);
}

std::optional<std::string> TcorvPop3Server::SaslResponse(TcorvTcpThread& AThread, const std::string& Initial,
                                                         std::string_view Prompt) {
  std::string line = Initial;
  if (line.empty()) {
    SendReply(AThread, Prompt);
    line = AThread.ReadLine(Timeout());
    if (AThread.TimedOut() || !AThread.Connected()) {
      AThread.Disconnect();  // the dialogue ends as at a time-out between commands
      return std::nullopt;
    }
    // The response carries credentials: the log shows only that one came.
    if (Log().Active) TrafficLog().WriteLine(line == "*" ? std::string("*") : std::string("(SASL response)"));
  }
  if (line == "*") {
    SendReply(AThread, Err(SAuthCancelled));
    return std::nullopt;
  }
  std::optional<std::string> decoded = DecodeSaslResponse(line);
  WipeSecret(line);  // the encoded credentials
  if (!decoded) SendReply(AThread, Err(SBadSaslResponse));
  return decoded;
}

void TcorvPop3Server::DoStls(TcorvTcpThread& AThread, TPop3Session& ASession, const std::string& Arg1,
                             const std::string& Arg2) {
  if (AThread.TlsActive()) {
    SendReply(AThread, Err(STlsAlreadyActive));
    return;
  }
  if (!AThread.TlsAvailable()) {
    DoUnknown(AThread, ASession, Arg1, Arg2);  // a server without a certificate knows no STLS
    return;
  }
  if (ASession.FState != TPop3State::psAuthorization || !ASession.FUserName.empty()) {
    SendReply(AThread, Err("STLS", SWrongState));
    return;
  }
  SendReply(AThread, Ok(SBeginTls));
  // A failed handshake has closed the connection; the dialogue loop ends.
  if (AThread.StartTls()) LogTlsStart(AThread);
}

// ---- transaction-state commands ----

void TcorvPop3Server::DoStat(TcorvTcpThread& AThread, TPop3Session& ASession, const std::string& Arg1,
                             const std::string& Arg2) {
  if (RefuseOutsideTransaction(AThread, ASession, "STAT")) return;
  int count = 0;
  std::int64_t octets = 0;  // past 2 GiB a 32-bit sum would turn negative
  for (int i = 0; i < ASession.FIndex.Count(); ++i) {
    if (ASession.IsDeleted(i)) continue;
    ++count;
    octets += static_cast<std::uint32_t>(std::as_const(ASession.FIndex).Items(i).Size);
  }
  SendReply(AThread, OkFormat("%d %d", {count, octets}));
}

void TcorvPop3Server::DoList(TcorvTcpThread& AThread, TPop3Session& ASession, const std::string& Arg1,
                             const std::string& Arg2) {
  if (RefuseOutsideTransaction(AThread, ASession, "LIST")) return;
  const TcrvmMailboxIndex& index = ASession.FIndex;
  if (TrimControl(Arg1).empty()) {
    SendReply(AThread, OkFormat(SMessagesOctets, {index.Count(), ASession.TotalOctets()}));
    for (int i = 0; i < index.Count(); ++i) {
      if (!ASession.IsDeleted(i)) SendReply(AThread, FormatText("%d %d", {i + 1, index.Items(i).Size}));
    }
    SendReply(AThread, ".");
    return;
  }
  int number = 0;
  if (!CheckMessageNumber(AThread, ASession, Arg1, false, number)) return;
  SendReply(AThread, OkFormat("%d %d", {number, index.Items(number - 1).Size}));
}

void TcorvPop3Server::DoRetr(TcorvTcpThread& AThread, TPop3Session& ASession, const std::string& Arg1,
                             const std::string& Arg2) {
  if (RefuseOutsideTransaction(AThread, ASession, "RETR")) return;
  int number = 0;
  if (!CheckMessageNumber(AThread, ASession, Arg1, true, number)) return;
  const TcrvmIndexFile& entry = std::as_const(ASession.FIndex).Items(number - 1);
  const TSentBytesCounter counted(AThread, slRetr);
  // The size the index records, as LIST reports it.
  if (SendMessageFile(AThread, number, OkFormat(SOctets, {entry.Size}), entry.FileName, TMessageLineFilter())) {
    ++ASession.FTrace.Retr;
    ASession.FTrace.RetrOctets += static_cast<std::uint32_t>(entry.Size);
    // EXPIRE counts from the first retrieval; QUIT saves it.
    if (FExpireDays >= 0 && (entry.Flags & mfRetrieved) == 0) {
      TcrvmIndexFile& retrieved = ASession.FIndex.Items(number - 1);
      retrieved.Flags |= mfRetrieved;
      retrieved.Retrieved = Now();
    }
  }
}

void TcorvPop3Server::DoTop(TcorvTcpThread& AThread, TPop3Session& ASession, const std::string& Arg1,
                            const std::string& Arg2) {
  if (RefuseOutsideTransaction(AThread, ASession, "TOP")) return;
  int number = 0;
  if (!CheckMessageNumber(AThread, ASession, Arg1, true, number)) return;
  const TSentBytesCounter counted(AThread, slTop);
  if (SendMessageFile(AThread, number, Ok(""), std::as_const(ASession.FIndex).Items(number - 1).FileName,
                      TMessageLineFilter::Top(ReadNumberArgument(Arg2)))) {
    ++ASession.FTrace.Top;
  }
}

void TcorvPop3Server::DoDele(TcorvTcpThread& AThread, TPop3Session& ASession, const std::string& Arg1,
                             const std::string& Arg2) {
  if (RefuseOutsideTransaction(AThread, ASession, "DELE")) return;
  int number = 0;
  if (!CheckMessageNumber(AThread, ASession, Arg1, false, number)) return;
  ASession.SetDeleted(number - 1, true);
  ++ASession.FTrace.Dele;
  SendReply(AThread, OkFormat(SMessageDeleted, {number}));
}

void TcorvPop3Server::DoRset(TcorvTcpThread& AThread, TPop3Session& ASession, const std::string& Arg1,
                             const std::string& Arg2) {
  if (RefuseOutsideTransaction(AThread, ASession, "RSET")) return;
  ASession.ClearDeleteMarks();
  SendReply(AThread, OkFormat(SMailboxHas, {ASession.FUserName, ASession.FIndex.Count(), ASession.TotalOctets()}));
}

void TcorvPop3Server::DoUidl(TcorvTcpThread& AThread, TPop3Session& ASession, const std::string& Arg1,
                             const std::string& Arg2) {
  if (RefuseOutsideTransaction(AThread, ASession, "UIDL")) return;
  const TcrvmMailboxIndex& index = ASession.FIndex;
  if (TrimControl(Arg1).empty()) {
    SendReply(AThread, Ok(SUniqueIdListing));
    for (int i = 0; i < index.Count(); ++i) {
      if (!ASession.IsDeleted(i)) SendReply(AThread, FormatText("%d %s", {i + 1, UniqueId(index.Items(i).FileName)}));
    }
    SendReply(AThread, ".");
    return;
  }
  int number = 0;
  if (!CheckMessageNumber(AThread, ASession, Arg1, false, number)) return;
  SendReply(AThread, OkFormat("%d %s", {number, UniqueId(index.Items(number - 1).FileName)}));
}

void TcorvPop3Server::DoNoop(TcorvTcpThread& AThread, TPop3Session& ASession, const std::string& Arg1,
                             const std::string& Arg2) {
  SendReply(AThread, Ok(""));
}

void TcorvPop3Server::DoQuit(TcorvTcpThread& AThread, TPop3Session& ASession, const std::string& Arg1,
                             const std::string& Arg2) {
  // A kicked session ends as a broken one would, even with its QUIT
  // already read: nothing it marked is removed.
  if (ASession.FLive && ASession.FLive->Kicked()) {
    AThread.Disconnect();
    return;
  }
  const bool update = ASession.FState == TPop3State::psTransaction;
  ASession.FState = TPop3State::psUpdate;
  if (ASession.FLive) ASession.FLive->SetUpdating();
  ASession.FTrace.Quit = update;
  bool allRemoved = true;
  if (update) {
    TcrvmMailboxIndex& index = ASession.FIndex;
    if (FExpireDays >= 0) (void)MarkExpiredMessages(index, FExpireDays, Now());
    const TcrvmRemoval removal = RemoveMarkedMessages(index);
    allRemoved = removal.AllRemoved;
    ASession.FTrace.Deleted += removal.Removed;
    ASession.FTrace.DeletedOctets += removal.Octets;
    if (removal.Removed > 0) Metrics().Pop3QuitDeleted.Add(0, static_cast<std::uint64_t>(removal.Removed));
    ASession.FTrace.SizeAfterQuit = ASession.TotalOctets();  // the save lets go of the entries
    (void)index.Save();  // not reported: the deletions are done and the next load reconciles
  }
  // The mailbox is free before the client hears +OK, so that it may log in
  // again at once, anywhere.
  ASession.FMailboxLock.reset();
  if (!allRemoved) Metrics().Pop3QuitFailures.Add();
  SendReply(AThread, allRemoved ? Ok("") : Err(SDeletedNotRemoved));
  AThread.Flush();
  AThread.Disconnect();
}

void TcorvPop3Server::DoUnknown(TcorvTcpThread& AThread, TPop3Session& ASession, const std::string& Arg1,
                                const std::string& Arg2) {
  SendReply(AThread, Err(SCommandUnknown));
}

}  // namespace corv
