// The POP3 server: the component the service activates, the state of one
// dialogue and the handler of every command.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/D7StringList.h"
#include "common/crvmSync.h"
#include "platform/crvmFileLock.h"
#include "platform/crvmAuthLog.h"
#include "pop3/crvmPop3Message.h"
#include "server/crvmTcpServer.h"
#include "sessions/crvmSessionRegistry.h"
#include "store/crvmMailStore.h"
#include "store/crvmMailboxIndex.h"
#include "users/crvmUsers.h"

namespace corv {

// Raised by TcorvPop3Server::SetActive only.
class TPop3Exception : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class TPop3State : std::uint8_t { psAuthorization = 0, psTransaction = 1, psUpdate = 2 };

// The command that carried a login attempt, as the login lines name it.
enum class TPop3LoginMethod : std::uint8_t { lmUser = 0, lmPlain = 1, lmLogin = 2 };

// What a logged-in session did, for the line that closes it.
struct TPop3SessionTrace {
  bool LoggedIn = false;
  std::string User;  // the name the login gave, as typed
  TPop3LoginMethod Method = TPop3LoginMethod::lmUser;
  std::chrono::steady_clock::time_point Start;  // the login
  int Retr = 0;                   // whole messages sent by RETR
  std::int64_t RetrOctets = 0;    // their sizes, as LIST gives them
  int Top = 0;                    // TOP replies sent whole
  int Dele = 0;                   // DELE commands taken (RSET may undo them)
  int Deleted = 0;                // messages removed at QUIT
  std::int64_t DeletedOctets = 0;
  bool Quit = false;              // QUIT ended the session
  std::int64_t SizeAfterQuit = 0; // the mailbox's size once QUIT's removals were done
};

class TPop3LiveSession;

// The state of one POP3 dialogue and its own copy of the user's inbox index.
// Owned by the connection thread that runs the dialogue; never shared.
// Message n on the wire is position n-1 of FIndex; numbers stay fixed for the
// whole dialogue, since marked messages keep their entries until QUIT.
class TPop3Session {
 public:
  TPop3Session();
  ~TPop3Session();
  TPop3Session(const TPop3Session&) = delete;
  TPop3Session& operator=(const TPop3Session&) = delete;

  // Back to the authorization state with an empty index and no name pending.
  void Reset();
  // True for a position outside the index, else the entry's deleted bit.
  bool IsDeleted(int Position) const;
  // Sets or clears the deleted bit; positions outside the index are ignored.
  void SetDeleted(int Position, bool Value);
  // Clears the deleted bit of every marked entry (RSET). Unmarked entries are
  // not touched, so those shared with other sessions stay shared.
  void ClearDeleteMarks();
  // The sum of Size over every entry, marked or not. Each Size is read as
  // the unsigned low 32 bits of its file's size, and the sum is 64 bits wide.
  std::int64_t TotalOctets() const;

  std::string FUserName;  // the name given with USER, as typed; empty while none is pending
  std::string FPassword;  // the argument of the last PASS, until it has been compared
  TPop3State FState = TPop3State::psAuthorization;
  int FBadLogins = 0;  // failed logins on this connection; not reset by Reset
  TcrvmMailboxIndex FIndex;
  // LOCK MAILBOX: held from the login to the end of the session; none otherwise.
  std::unique_ptr<TcorvFileLock> FMailboxLock;
  TPop3SessionTrace FTrace;
  // From the login to the end: the session's entry in the server's registry.
  std::unique_ptr<TPop3LiveSession> FLive;
};

// The lock file of LOCK MAILBOX, in the user's folder (beside Inbox/).
inline constexpr const char* kMailboxLockName = "pop3.lock";

// The POP3 server component. The host sets the properties and assigns the
// user store before activation; afterwards they are only read, by any number
// of connection threads at once, each running one dialogue in DoExecute.
class TcorvPop3Server : public TcorvTcpServer {
 public:
  // DefaultPort 110, Mailroot the program's folder, Postmaster "Postmaster".
  TcorvPop3Server();
  // Stops the server (and every dialogue) first.
  ~TcorvPop3Server() override;

  // The root of the mail store; ends with "/" unless empty.
  const std::string& Mailroot() const { return FMailroot; }
  // A value equal to the current one ignoring case changes nothing; any other
  // value is stored with "/" appended unless it is empty or ends with it.
  void SetMailroot(const std::string& Value);
  const std::string& Postmaster() const { return FPostmaster; }
  void SetPostmaster(const std::string& Value) { FPostmaster = Value; }
  // The suite's local mail domains; carried for the host, no command uses them.
  TD7StringList& LocalDomains() { return FLocalDomains; }
  TcorvMailboxContainer* UserContainer() const { return FUserContainer; }
  void SetUserContainer(TcorvMailboxContainer* Value) { FUserContainer = Value; }
  // True: no login on a connection without TLS, except from a trusted
  // address (TrustedNetworks). False by default.
  bool RequireTls() const { return FRequireTls; }
  void SetRequireTls(bool Value) { FRequireTls = Value; }
  // True: one session per mailbox at a time, across processes and machines
  // that share the mail root (a POSIX lock on kMailboxLockName, taken after
  // the password matched). False by default.
  bool LockMailbox() const { return FLockMailbox; }
  void SetLockMailbox(bool Value) { FLockMailbox = Value; }
  // True: the mail root lies on a network file system, whose attribute
  // cache can hide a change for a while: no index is taken from memory on
  // the strength of unchanged file stamps. False by default.
  bool SharedStore() const { return FSharedStore; }
  void SetSharedStore(bool Value) { FSharedStore = Value; }
  // The wall clock against which each session's index tells whether the
  // files' stamps have settled (TcrvmMailboxIndex::WallClock); nullptr, the
  // default, for the system's. Set before activation.
  using TWallClock = std::int64_t (*)();
  void SetIndexWallClock(TWallClock Value) { FIndexWallClock = Value; }
  // True: the POP3 extensions (RFC 2449, 3206, 5034): CAPA names
  // PIPELINING, RESP-CODES, AUTH-RESP-CODE and SASL PLAIN LOGIN, AUTH works
  // and error replies carry response codes. False by default: replies as
  // without them. May be changed while active: each command reads it anew.
  bool Extensions() const { return FExtensions.load(std::memory_order_relaxed); }
  void SetExtensions(bool Value) { FExtensions.store(Value, std::memory_order_relaxed); }
  // The login lines (every login success and failure): syslog, facility
  // mail, and the file set here (none by default). Reopen it on SIGHUP.
  TcorvAuthLog& AuthLog() { return FAuthLog; }
  // The sessions logged in now, each from its login to its end, for the
  // administrator's view (who, kick).
  TcorvSessionRegistry& Sessions() { return FSessions; }
  // Called on the connection's thread with the path and the reason when a
  // login's mailbox cannot be read (the login fails with a temporary
  // error). Set before activation.
  std::function<void(const std::string&)> OnMailboxError;

  // The defences against password guessing, for peers outside
  // TrustedNetworks (whose dialogue they leave untouched). Set before
  // activation.
  //
  // The longest delay of a failed login's reply per client address: each
  // failure doubles it from 2 s; a success resets it. 0 turns it off; 15 s
  // by default.
  std::chrono::seconds LoginPenalty() const;
  void SetLoginPenalty(std::chrono::seconds Value);
  // Failed logins on one connection before it is closed, after the failure
  // reply; 0: no limit. 3 by default.
  int MaxBadLogins() const { return FMaxBadLogins; }
  void SetMaxBadLogins(int Value) { FMaxBadLogins = Value; }
  // How long a connection may stay unauthenticated, counted from its accept,
  // its PROXY header and TLS handshake included; then it is closed. 0: no
  // limit. 120 s by default.
  std::chrono::seconds LoginTimeout() const { return FLoginTimeout; }
  void SetLoginTimeout(std::chrono::seconds Value) {
    FLoginTimeout = Value;
    SetSetupTimeout(Value);
  }

  // LOGIN-DELAY (RFC 2449): the least time between two logins of one
  // mailbox from peers outside TrustedNetworks. A login within it of the
  // last one from such a peer, right password and all, is refused with
  // "[LOGIN-DELAY]" (with the extensions on) and costs no penalty; CAPA
  // names "LOGIN-DELAY n" to the peers it holds for. The last login times
  // live in this object's memory: another server process (behind a balancer)
  // keeps its own. 0, the default: no delay. Set before activation.
  std::chrono::seconds LoginDelay() const { return FLoginDelay; }
  void SetLoginDelay(std::chrono::seconds Value) { FLoginDelay = Value; }

  // EXPIRE (RFC 2449): a message a session retrieved (RETR) and saved is
  // removed this many days after its first retrieval, at the QUIT of any
  // session of the mailbox (0: at the QUIT of the session that retrieved
  // it), as DELE'd messages are. CAPA names "EXPIRE n" with the extensions
  // on. -1, the default: never; RETR then changes nothing. Set before
  // activation.
  int ExpireDays() const { return FExpireDays; }
  void SetExpireDays(int Value) { FExpireDays = Value; }

  // True: throws TPop3Exception "No user container assigned!" without a user
  // store; otherwise loads the store once (result not looked at; an error it
  // raises leaves the same way) and starts listening (EServerError when a
  // bind fails). False: stops listening and ends every dialogue, a dialogue
  // that waits for the user store's lock included.
  void SetActive(bool Value) override;
  // The checks and the store's first load of SetActive(true), then the
  // listeners bound without a thread (see TcorvTcpServer::OpenListeners).
  void OpenListeners() override;

 protected:
  // One whole dialogue: greeting, then command lines until QUIT, a time-out
  // or a broken connection. Only QUIT in the transaction state changes the
  // mail store; an error in a handler ends this connection without update.
  void DoExecute(TcorvTcpThread& AThread) override;

  // Sends Text and CR LF (buffered), then logs Text when the log is on.
  void SendReply(TcorvTcpThread& AThread, std::string_view Text);

  void DoUser(TcorvTcpThread& AThread, TPop3Session& ASession, const std::string& Arg1, const std::string& Arg2);
  void DoPass(TcorvTcpThread& AThread, TPop3Session& ASession, const std::string& Arg1, const std::string& Arg2);
  void DoApop(TcorvTcpThread& AThread, TPop3Session& ASession, const std::string& Arg1, const std::string& Arg2);
  void DoCapa(TcorvTcpThread& AThread, TPop3Session& ASession, const std::string& Arg1, const std::string& Arg2);
  void DoAuth(TcorvTcpThread& AThread, TPop3Session& ASession, const std::string& Arg1, const std::string& Arg2);
  void DoStls(TcorvTcpThread& AThread, TPop3Session& ASession, const std::string& Arg1, const std::string& Arg2);
  void DoStat(TcorvTcpThread& AThread, TPop3Session& ASession, const std::string& Arg1, const std::string& Arg2);
  void DoList(TcorvTcpThread& AThread, TPop3Session& ASession, const std::string& Arg1, const std::string& Arg2);
  void DoRetr(TcorvTcpThread& AThread, TPop3Session& ASession, const std::string& Arg1, const std::string& Arg2);
  void DoTop(TcorvTcpThread& AThread, TPop3Session& ASession, const std::string& Arg1, const std::string& Arg2);
  void DoDele(TcorvTcpThread& AThread, TPop3Session& ASession, const std::string& Arg1, const std::string& Arg2);
  void DoRset(TcorvTcpThread& AThread, TPop3Session& ASession, const std::string& Arg1, const std::string& Arg2);
  void DoUidl(TcorvTcpThread& AThread, TPop3Session& ASession, const std::string& Arg1, const std::string& Arg2);
  void DoNoop(TcorvTcpThread& AThread, TPop3Session& ASession, const std::string& Arg1, const std::string& Arg2);
  void DoQuit(TcorvTcpThread& AThread, TPop3Session& ASession, const std::string& Arg1, const std::string& Arg2);
  void DoUnknown(TcorvTcpThread& AThread, TPop3Session& ASession, const std::string& Arg1, const std::string& Arg2);

 private:
  using THandler = void (TcorvPop3Server::*)(TcorvTcpThread&, TPop3Session&, const std::string&,
                                             const std::string&);
  struct TCommand {
    const char* Name;
    THandler Handler;
  };
  static const TCommand kCommands[];

  // Sends "-ERR " + Command + " " + SWrongState and returns true unless the
  // session is in the transaction state.
  bool RefuseOutsideTransaction(TcorvTcpThread& AThread, const TPop3Session& ASession, const char* Command);
  // The message number checks of DELE, LIST, RETR, TOP and UIDL, in order:
  // the number (Arg read as a number, -1 when it is none) lies in 1..Count,
  // the message file exists (only when CheckFile), the message is not
  // marked deleted. Sends the refusal and returns false when one fails;
  // Number receives the number as read.
  bool CheckMessageNumber(TcorvTcpThread& AThread, const TPop3Session& ASession, const std::string& Arg,
                          bool CheckFile, int& Number);
  // Opens FileName (a regular file, never through a link) and sends
  // FirstLine, its lines through Filter and the closing ".", reading the
  // file in blocks of bounded size (a small file in one). False, with a
  // "-ERR" for message Number sent instead, when the file cannot be opened;
  // the dialogue goes on. A read that fails once FirstLine is out throws
  // std::system_error without the "." (the dialogue ends).
  bool SendMessageFile(TcorvTcpThread& AThread, int Number, std::string_view FirstLine, const std::string& FileName,
                       TMessageLineFilter Filter);
  // True when RequireTls forbids a login on this connection: no TLS, and
  // the peer's address is not a trusted one.
  bool LoginNeedsTls(const TcorvTcpThread& AThread) const;
  // LOCK MAILBOX: takes the lock of the mailbox whose inbox folder is Inbox
  // (InboxFolder) for the session without waiting. An inbox not opened
  // (OpenInbox) whose user folder is missing as typed takes the folder of
  // another case, and Inbox names it from then on. False, with the refusal
  // sent (through RefuseLockedMailbox), when another session holds it or the
  // lock file cannot be used.
  bool LockSessionMailbox(TcorvTcpThread& AThread, TPop3Session& ASession, TcrvmInbox& Inbox,
                          const std::string& Account);
  // The one reply to a login whose mailbox another session holds (InUse,
  // "[IN-USE]" with the extensions on) or whose lock failed otherwise
  // ("[SYS/TEMP]").
  void RefuseLockedMailbox(TcorvTcpThread& AThread, bool InUse);
  // A login failed on this connection (a wrong name or password): holds the
  // failure reply back by the address's penalty and counts the failure.
  // True when the connection is to be closed once the reply is out.
  bool PenalizeFailure(TcorvTcpThread& AThread, TPop3Session& ASession);
  // A login succeeded: the address's penalty and the login deadline end.
  void ClearPenalty(TcorvTcpThread& AThread);
  // LoginDelay, for a peer outside TrustedNetworks: true, with the refusal
  // sent, when Account's last successful login from such a peer is less
  // than LoginDelay ago. Two logins at the same moment may both pass: LOCK
  // MAILBOX is what keeps sessions apart.
  bool RefuseEarlyLogin(TcorvTcpThread& AThread, const std::string& Account) EXCLUDES(FLastLoginsLock);
  // LoginDelay: a successful login of Account from a peer outside
  // TrustedNetworks is its last one from now on.
  void NoteLogin(const TcorvTcpThread& AThread, const std::string& Account) EXCLUDES(FLastLoginsLock);
  // Notes the start of TLS, with what was negotiated, in the traffic log.
  void LogTlsStart(const TcorvTcpThread& AThread);
  // Text with the response code Code ("AUTH", "SYS/TEMP", "IN-USE") in
  // brackets before it when the extensions are on (RFC 2449, 3206);
  // otherwise Text as it is.
  std::string WithCode(std::string_view Code, std::string_view Text) const;

  // One login attempt, by USER/PASS or AUTH: Name with the password in
  // ASession.FPassword (cleared once compared). Refused: the attempt fails
  // without a look at the password (an AUTH whose authorization identity
  // differs). The one place where logins are checked: success goes on in
  // LoginSucceeded, every failure in LoginFailed.
  void TryLogin(TcorvTcpThread& AThread, TPop3Session& ASession, const std::string& Name, TPop3LoginMethod Method,
                bool Refused);
  // The transaction state for Name: the index of its inbox folder Inbox
  // loaded, the "+OK" reply and the login line. A mailbox whose folder or
  // index cannot be read (or whose mail root is gone) is no mailbox with no
  // mail: the login fails with "[SYS/TEMP]" (with the extensions on), the
  // reason goes to OnMailboxError, and the client is not penalised.
  void LoginSucceeded(TcorvTcpThread& AThread, TPop3Session& ASession, const std::string& Name,
                      const std::string& Account, TcrvmInbox& Inbox, TPop3LoginMethod Method);
  // Loads the session's index from Inbox, the inbox of Account (opened or
  // not, see OpenInbox); false, with the reason in Reason, when the mailbox
  // cannot be read.
  bool LoadMailbox(TPop3Session& ASession, TcrvmInbox& Inbox, const std::string& Account, std::string& Reason) const;
  // The "-ERR" reply ([SYS/TEMP] when the store could not be asked, else
  // [AUTH], with the extensions on), the login line, and no name pending.
  void LoginFailed(TcorvTcpThread& AThread, TPop3Session& ASession, const std::string& Name,
                   TPop3LoginMethod Method, TcorvLoginResult Result);
  // One login line: outcome, the peer's address and port, the name (made
  // safe by LogSafeName), the method and whether TLS runs. Never a password.
  void WriteLoginLine(const TcorvTcpThread& AThread, const std::string& Name, TPop3LoginMethod Method,
                      TcorvLoginResult Result);
  // The line that closes a logged-in session: what it retrieved, marked and
  // removed, the mailbox's size after it, how long it lasted and why it
  // ended ("quit", "timeout", "disconnect", "error"). To the same places as
  // the login lines.
  void WriteSessionEndLine(const TcorvTcpThread& AThread, const TPop3Session& ASession, const char* Reason);
  // One client response of a SASL exchange, base64-decoded: Initial when
  // the client gave it with the command, else the line read after Prompt
  // (noted in the traffic log without its content). Nothing when the client
  // cancelled ("*") or sent no valid base64, with the refusal sent, or when
  // the connection ended or timed out (it is then closed).
  std::optional<std::string> SaslResponse(TcorvTcpThread& AThread, const std::string& Initial,
                                          std::string_view Prompt);

  std::string FMailroot;
  std::string FPostmaster;
  TD7StringList FLocalDomains;
  TcorvMailboxContainer* FUserContainer = nullptr;  // not owned: the host creates and frees it
  bool FRequireTls = false;
  bool FLockMailbox = false;
  bool FSharedStore = false;
  TWallClock FIndexWallClock = nullptr;
  std::atomic<bool> FExtensions{false};
  TcorvAuthLog FAuthLog;
  int FMaxBadLogins = 3;
  std::chrono::seconds FLoginTimeout{120};  // the setup's time too (set in the constructor)
  TcorvLoginPenalty FLoginPenalty;
  TcorvSessionRegistry FSessions;
  std::chrono::seconds FLoginDelay{0};
  int FExpireDays = -1;
  TCriticalSection FLastLoginsLock;
  // LoginDelay: each account's last login from an untrusted peer. Entries
  // older than the delay are dropped once the map has doubled.
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> FLastLogins GUARDED_BY(FLastLoginsLock);
  std::size_t FLastLoginsSweep GUARDED_BY(FLastLoginsLock) = 1024;
};

}  // namespace corv
