#include "pop3/crvmPop3Server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "common/crvmUtils.h"
#include "metrics/crvmMetrics.h"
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

std::string Ok(std::string_view Text) { return "+OK " + std::string(Text); }
std::string Err(std::string_view Text) { return "-ERR " + std::string(Text); }

// The identifier UIDL reports: the file name without its folder and without
// its extension ("1094" for ".../Inbox/1094.eml").
std::string UniqueId(const std::string& FileName) {
  const std::size_t slash = FileName.rfind('/');
  std::string name = slash == std::string::npos ? FileName : FileName.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.erase(dot);
  return name;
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

// ---- TPop3Session ----

void TPop3Session::Reset() {
  FIndex.Clear();
  FState = TPop3State::psAuthorization;
  FUserName.clear();
  FPassword.clear();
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

std::int32_t TPop3Session::TotalOctets() const {
  std::uint32_t total = 0;  // wraps as the 32-bit sum does
  for (int i = 0; i < FIndex.Count(); ++i) total += static_cast<std::uint32_t>(FIndex.Items(i).Size);
  return static_cast<std::int32_t>(total);
}

// ---- TcorvPop3Server ----

const TcorvPop3Server::TCommand TcorvPop3Server::kCommands[] = {
    {"STAT", &TcorvPop3Server::DoStat}, {"LIST", &TcorvPop3Server::DoList}, {"RETR", &TcorvPop3Server::DoRetr},
    {"DELE", &TcorvPop3Server::DoDele}, {"NOOP", &TcorvPop3Server::DoNoop}, {"RSET", &TcorvPop3Server::DoRset},
    {"QUIT", &TcorvPop3Server::DoQuit}, {"TOP", &TcorvPop3Server::DoTop},   {"UIDL", &TcorvPop3Server::DoUidl},
    {"USER", &TcorvPop3Server::DoUser}, {"PASS", &TcorvPop3Server::DoPass}, {"APOP", &TcorvPop3Server::DoApop},
    {"CAPA", &TcorvPop3Server::DoCapa}, {"STLS", &TcorvPop3Server::DoStls},
};

TcorvPop3Server::TcorvPop3Server() : FMailroot(ProgramFolder()), FPostmaster("Postmaster") {
  SetDefaultPort(110);
  SetConnectionMetrics(&Metrics().Pop3Connections);
  SetConnectionCaps(10000, 50);
  SetCapTexts(Err(STooManyConnections), Err(STooManyFromAddress));
  FLoginPenalty.SetLimit(std::chrono::seconds(15));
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

void TcorvPop3Server::SetActive(bool Value) {
  if (Value) {
    if (FUserContainer == nullptr) throw TPop3Exception(std::string(SNoUserContainer));
    (void)FUserContainer->CheckStore();  // a store that cannot be read shows at each login
    TrafficLog().SetFileName(Log().FileName);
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
}

void TcorvPop3Server::SendReply(TcorvTcpThread& AThread, std::string_view Text) {
  AThread.WriteLine(Text);
  if (Log().Active) TrafficLog().WriteLine(Text);
}

void TcorvPop3Server::DoExecute(TcorvTcpThread& AThread) {
  TPop3Session session;
  try {
    if (AThread.TlsActive()) LogTlsStart(AThread);
    // However slowly it sends, a client not logged in by then is closed.
    if (FLoginTimeout.count() > 0 && !TrustedPeer(AThread)) {
      AThread.SetReadDeadline(AThread.AcceptedAt() + FLoginTimeout);
    }
    SendReply(AThread, Ok(SServerReady));
    while (!AThread.Terminated() && session.FState != TPop3State::psUpdate) {
      const std::string line = AThread.ReadLine(Timeout());
      if (AThread.TimedOut() || !AThread.Connected()) break;
      if (Log().Active) TrafficLog().WriteLine(TrafficLogText(line));
      const TPop3CommandLine words = SplitCommandLine(line);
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
      (this->*handler)(AThread, session, words.Arg1, words.Arg2);
    }
  } catch (const std::exception&) {
    // The dialogue ends here without update; what was already answered
    // (the "." of a broken transfer included) still reaches the client.
    AThread.Flush();
  }
}

bool TcorvPop3Server::RefuseOutsideTransaction(TcorvTcpThread& AThread, const TPop3Session& ASession,
                                               const char* Command) {
  if (ASession.FState == TPop3State::psTransaction) return false;
  SendReply(AThread, "-ERR " + std::string(Command) + " " + std::string(SWrongState));
  return true;
}

bool TcorvPop3Server::CheckMessageNumber(TcorvTcpThread& AThread, const TPop3Session& ASession,
                                         const std::string& Arg, bool CheckFile, int& Number) {
  Number = ReadNumberArgument(Arg);
  const TcrvmMailboxIndex& index = ASession.FIndex;
  if (Number < 1 || Number > index.Count()) {
    SendReply(AThread, Err(FormatText(SNoSuchMessage, {Number})));
    return false;
  }
  // A symbolic link in a message's place is no message file.
  if (CheckFile && (!FileExists(index.Items(Number - 1).FileName) || IsSymbolicLink(index.Items(Number - 1).FileName))) {
    SendReply(AThread, Err(FormatText(SFileDoesNotExist, {Number})));
    return false;
  }
  if (ASession.IsDeleted(Number - 1)) {
    SendReply(AThread, Err(FormatText(SMessageAlreadyDeleted, {Number})));
    return false;
  }
  return true;
}

bool TcorvPop3Server::LoginNeedsTls(const TcorvTcpThread& AThread) const {
  if (!FRequireTls || AThread.TlsActive()) return false;
  return !TrustedPeer(AThread);
}

bool TcorvPop3Server::LoginFailed(TcorvTcpThread& AThread, TPop3Session& ASession) {
  if (TrustedPeer(AThread)) return false;
  const std::chrono::milliseconds delay = FLoginPenalty.Failed(ClientKey(AThread));
  // Only this connection waits; a stop of the server ends the wait at once.
  if (delay.count() > 0) (void)AThread.Pause(static_cast<int>(delay.count()));
  ++ASession.FBadLogins;
  return FMaxBadLogins > 0 && ASession.FBadLogins >= FMaxBadLogins;
}

void TcorvPop3Server::LoginSucceeded(TcorvTcpThread& AThread, TPop3Session& ASession) {
  AThread.SetReadDeadline(std::chrono::steady_clock::time_point::max());
  if (!TrustedPeer(AThread)) FLoginPenalty.Succeeded(ClientKey(AThread));
}

void TcorvPop3Server::LogTlsStart(const TcorvTcpThread& AThread) {
  if (Log().Active) TrafficLog().WriteLine("TLS started: " + AThread.TlsProtocol() + " " + AThread.TlsCipher());
}

void TcorvPop3Server::SendMessageFile(TcorvTcpThread& AThread, std::string_view FirstLine,
                                      const std::string& FileName, TMessageLineFilter Filter) {
  // Without O_NONBLOCK a FIFO put in place of a message would block this
  // thread, and with it the server's stop; only regular files are sent, and
  // never through a symbolic link, even one swapped in after the check.
  TcorvFd file(OpenFileInFolder(FileName));
  int openError = file.Get() < 0 ? errno : 0;
  struct stat status {};
  if (openError == 0 && (::fstat(file.Get(), &status) != 0 || !S_ISREG(status.st_mode))) {
    openError = EINVAL;
    (void)file.Close();
  }
  SendReply(AThread, FirstLine);
  if (Log().Active) {
    Filter.SetLineHandler([this](std::string_view Line) { TrafficLog().WriteLine(Line); });
  }
  int readError = 0;
  if (file.Get() >= 0) {
    // The wire form is gathered into blocks of about kMessageChunk bytes,
    // each handed to the connection in one piece.
    std::string block;
    block.reserve(kMessageChunk + kMessageChunk / 8);
    const TMessageLineFilter::TSink toClient = [&AThread, &block](std::string_view Piece) {
      block.append(Piece);
      if (block.size() >= kMessageChunk) {
        AThread.Write(block);
        block.clear();
      }
    };
    const auto buffer = std::make_unique_for_overwrite<char[]>(kMessageChunk);
    // A connection that ended (the peer stopped reading, or went away) is
    // not sent the rest of the file.
    while (!Filter.Done() && AThread.Connected()) {
      const ssize_t got = ::read(file.Get(), buffer.get(), kMessageChunk);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) readError = errno;
      if (got <= 0) break;
      Filter.Feed(std::string_view(buffer.get(), static_cast<std::size_t>(got)), toClient);
    }
    Filter.Finish(toClient);
    AThread.Write(block);
  }
  SendReply(AThread, ".");
  if (openError != 0) {
    throw std::system_error(openError, std::generic_category(), "cannot open " + FileName + " as a regular file");
  }
  if (readError != 0) throw std::system_error(readError, std::generic_category(), "cannot read " + FileName);
}

// ---- authorization-state commands ----

void TcorvPop3Server::DoUser(TcorvTcpThread& AThread, TPop3Session& ASession, const std::string& Arg1,
                             const std::string& Arg2) {
  if (LoginNeedsTls(AThread)) {
    SendReply(AThread, Err(STlsRequired));
    return;
  }
  if (ASession.FState != TPop3State::psAuthorization || !ASession.FUserName.empty()) {
    SendReply(AThread, "-ERR USER " + std::string(SWrongState));
    return;
  }
  if (Arg1.empty()) {
    SendReply(AThread, Err(FormatText(SNeverHeardOfMailbox, {""})));
    return;
  }
  ASession.FUserName = Arg1;
  SendReply(AThread, Ok(FormatText(SValidMailbox, {Arg1})));
}

void TcorvPop3Server::DoPass(TcorvTcpThread& AThread, TPop3Session& ASession, const std::string& Arg1,
                             const std::string& Arg2) {
  if (ASession.FState != TPop3State::psAuthorization || ASession.FUserName.empty()) {
    SendReply(AThread, "-ERR PASS " + std::string(SWrongState));
    return;
  }
  TcorvHistogramTimer loginTime(Metrics().Pop3LoginSeconds);
  ASession.FPassword = Arg1;
  TcorvLoginResult result = TcorvLoginResult::Wrong;
  // A name that could leave the mail root is refused before anything looks
  // it up; an account without a password never logs in.
  if (IsSafeUserName(ASession.FUserName) && FUserContainer != nullptr) {
    result = FUserContainer->CheckLogin(ASession.FUserName, ASession.FPassword);
  }
  const bool valid = result == TcorvLoginResult::Ok;
  Metrics().Pop3Logins.Add(valid ? llUserOk : result == TcorvLoginResult::Wrong ? llUserWrong : llUserUnavailable);
  ASession.FPassword.clear();  // compared: nothing needs it any more
  if (valid) {
    LoginSucceeded(AThread, ASession);
    ASession.FState = TPop3State::psTransaction;
    ASession.FIndex.IndexFileName = InboxFolder(FMailroot, ASession.FUserName) + "index.db";
    {
      TcorvHistogramTimer loadTime(Metrics().IndexLoadSeconds);
      (void)ASession.FIndex.Load();  // a missing or unreadable mailbox is an empty one
    }
    SendReply(AThread, Ok(FormatText(SMailboxHas, {ASession.FUserName, ASession.FIndex.Count(),
                                                   ASession.TotalOctets()})));
  } else {
    // A store that cannot be read is no guess: it costs the client nothing.
    const bool close = result == TcorvLoginResult::Wrong && LoginFailed(AThread, ASession);
    SendReply(AThread, Err(SInvalidUserPassword));
    if (close) AThread.Disconnect();
  }
  if (ASession.FState != TPop3State::psTransaction) ASession.FUserName.clear();
}

void TcorvPop3Server::DoApop(TcorvTcpThread& AThread, TPop3Session& ASession, const std::string& Arg1,
                             const std::string& Arg2) {
  SendReply(AThread, "-ERR APOP " + std::string(SCommandNotSupported));
}

void TcorvPop3Server::DoCapa(TcorvTcpThread& AThread, TPop3Session& ASession, const std::string& Arg1,
                             const std::string& Arg2) {
  SendReply(AThread, Ok(SCapabilityList));
  SendReply(AThread, "TOP");
  if (!LoginNeedsTls(AThread)) SendReply(AThread, "USER");
  // UIDL is optional in POP3 (RFC 1939): clients that leave mail on the
  // server trust it only where CAPA names it (RFC 2449).
  SendReply(AThread, "UIDL");
  SendReply(AThread, "IMPLEMENTATION " + FormatText(SImplementation, {Version}));
  // Offered only where STLS would be taken now.
  if (AThread.TlsAvailable() && ASession.FState == TPop3State::psAuthorization && ASession.FUserName.empty()) {
    SendReply(AThread, "STLS");
  }
  SendReply(AThread, ".");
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
    SendReply(AThread, "-ERR STLS " + std::string(SWrongState));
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
  std::uint32_t octets = 0;
  for (int i = 0; i < ASession.FIndex.Count(); ++i) {
    if (ASession.IsDeleted(i)) continue;
    ++count;
    octets += static_cast<std::uint32_t>(std::as_const(ASession.FIndex).Items(i).Size);
  }
  SendReply(AThread, FormatText("+OK %d %d", {count, static_cast<std::int32_t>(octets)}));
}

void TcorvPop3Server::DoList(TcorvTcpThread& AThread, TPop3Session& ASession, const std::string& Arg1,
                             const std::string& Arg2) {
  if (RefuseOutsideTransaction(AThread, ASession, "LIST")) return;
  const TcrvmMailboxIndex& index = ASession.FIndex;
  if (TrimControl(Arg1).empty()) {
    SendReply(AThread, Ok(FormatText(SMessagesOctets, {index.Count(), ASession.TotalOctets()})));
    for (int i = 0; i < index.Count(); ++i) {
      if (!ASession.IsDeleted(i)) SendReply(AThread, FormatText("%d %d", {i + 1, index.Items(i).Size}));
    }
    SendReply(AThread, ".");
    return;
  }
  int number = 0;
  if (!CheckMessageNumber(AThread, ASession, Arg1, false, number)) return;
  SendReply(AThread, Ok(FormatText("%d %d", {number, index.Items(number - 1).Size})));
}

void TcorvPop3Server::DoRetr(TcorvTcpThread& AThread, TPop3Session& ASession, const std::string& Arg1,
                             const std::string& Arg2) {
  if (RefuseOutsideTransaction(AThread, ASession, "RETR")) return;
  int number = 0;
  if (!CheckMessageNumber(AThread, ASession, Arg1, true, number)) return;
  const TcrvmIndexFile& entry = std::as_const(ASession.FIndex).Items(number - 1);
  const TSentBytesCounter counted(AThread, slRetr);
  // The size the index records, as LIST reports it.
  SendMessageFile(AThread, Ok(FormatText(SOctets, {entry.Size})), entry.FileName, TMessageLineFilter());
}

void TcorvPop3Server::DoTop(TcorvTcpThread& AThread, TPop3Session& ASession, const std::string& Arg1,
                            const std::string& Arg2) {
  if (RefuseOutsideTransaction(AThread, ASession, "TOP")) return;
  int number = 0;
  if (!CheckMessageNumber(AThread, ASession, Arg1, true, number)) return;
  const TSentBytesCounter counted(AThread, slTop);
  SendMessageFile(AThread, "+OK", std::as_const(ASession.FIndex).Items(number - 1).FileName,
                  TMessageLineFilter::Top(ReadNumberArgument(Arg2)));
}

void TcorvPop3Server::DoDele(TcorvTcpThread& AThread, TPop3Session& ASession, const std::string& Arg1,
                             const std::string& Arg2) {
  if (RefuseOutsideTransaction(AThread, ASession, "DELE")) return;
  int number = 0;
  if (!CheckMessageNumber(AThread, ASession, Arg1, false, number)) return;
  ASession.SetDeleted(number - 1, true);
  SendReply(AThread, Ok(FormatText(SMessageDeleted, {number})));
}

void TcorvPop3Server::DoRset(TcorvTcpThread& AThread, TPop3Session& ASession, const std::string& Arg1,
                             const std::string& Arg2) {
  if (RefuseOutsideTransaction(AThread, ASession, "RSET")) return;
  ASession.ClearDeleteMarks();
  SendReply(AThread, Ok(FormatText(SMailboxHas, {ASession.FUserName, ASession.FIndex.Count(),
                                                 ASession.TotalOctets()})));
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
  SendReply(AThread, Ok(FormatText("%d %s", {number, UniqueId(index.Items(number - 1).FileName)})));
}

void TcorvPop3Server::DoNoop(TcorvTcpThread& AThread, TPop3Session& ASession, const std::string& Arg1,
                             const std::string& Arg2) {
  SendReply(AThread, "+OK");
}

void TcorvPop3Server::DoQuit(TcorvTcpThread& AThread, TPop3Session& ASession, const std::string& Arg1,
                             const std::string& Arg2) {
  const bool update = ASession.FState == TPop3State::psTransaction;
  ASession.FState = TPop3State::psUpdate;
  bool allRemoved = true;
  if (update) {
    TcrvmMailboxIndex& index = ASession.FIndex;
    for (int i = index.Count() - 1; i >= 0; --i) {
      // Entries shared with other sessions are read, not copied, until changed.
      if ((std::as_const(index).Items(i).Flags & mfDeleted) == 0) continue;
      TcrvmIndexFile& entry = index.Items(i);
      if (FileExists(entry.FileName) && ::unlink(entry.FileName.c_str()) != 0 && errno != ENOENT) {
        // Still there: keep the entry, unmarked and with its UID, so that the
        // client does not meet it again as a new message.
        entry.Flags &= ~mfDeleted;
        allRemoved = false;
        continue;
      }
      index.Delete(i);
      Metrics().Pop3QuitDeleted.Add();
    }
    (void)index.Save();  // not reported: the deletions are done and the next load reconciles
  }
  if (!allRemoved) Metrics().Pop3QuitFailures.Add();
  SendReply(AThread, allRemoved ? std::string("+OK") : Err(SDeletedNotRemoved));
  AThread.Flush();
  AThread.Disconnect();
}

void TcorvPop3Server::DoUnknown(TcorvTcpThread& AThread, TPop3Session& ASession, const std::string& Arg1,
                                const std::string& Arg2) {
  SendReply(AThread, Err(SCommandUnknown));
}

}  // namespace corv
