/*
 * Runs one LMTP dialogue per connection. DoExecute reads each command line, splits it into an
 * upper-cased word and its argument, and passes it to DoLhlo, DoMail, DoRcpt or DoData. These
 * share a TLmtpSession that lives on the connection thread and enforces the order LHLO, MAIL,
 * RCPT, DATA. RSET and every finished DATA clear the sender and recipients but keep the greeting.
 * DoData streams the message into one file as it arrives, copies that file for each other distinct
 * mailbox, and then answers once per accepted recipient. Store and user-store failures reach
 * OnDeliveryError through ReportError.
 */
#include "delivery/crvmLmtpServer.h"

#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/crvmUtils.h"
#include "metrics/crvmMetrics.h"
#include "platform/crvmProcess.h"
#include "store/crvmMailStore.h"

namespace corv {

namespace {

// The command word (upper case) and the rest of the line after one blank.
struct TLmtpCommandLine {
  std::string Command;
  std::string Arg;
};

// Only ASCII a to z are upper-cased, so "lhlo" dispatches as "LHLO", while a word holding other
// bytes matches no command and gets "Command not recognized".
TLmtpCommandLine SplitLmtpLine(const std::string& Line) {
  const TCommandWord cut = SplitCommandWord(Line);
  TLmtpCommandLine words;
  words.Command = std::string(cut.Word);
  for (char& c : words.Command) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  words.Arg = std::string(TrimControl(cut.Rest));
  return words;
}

// For "FROM:<a@b> SIZE=10" and Keyword "FROM:": the path "<a@b>" and the
// parameters "SIZE=10". False when the keyword or the path is missing.
bool SplitPathArgument(std::string_view Arg, std::string_view Keyword, std::string& Path, std::string& Params) {
  // The keyword must open the argument and is compared over exactly its own length, so
  // "FROM:<a@b>" and "FROM: <a@b>" both split, but "<a@b>" alone fails.
  if (Arg.size() < Keyword.size() || !SameText(Arg.substr(0, Keyword.size()), Keyword)) return false;
  std::string_view rest = TrimLeftControl(Arg.substr(Keyword.size()));
  if (rest.empty() || rest.front() != '<') return false;
  // The first ">" closes the path, so "<a>b> X" gives the path "<a>" and the parameters "b> X".
  const std::size_t close = rest.find('>');
  if (close == std::string_view::npos) return false;
  // The path keeps its brackets; callers strip them with UnbracketAddress.
  Path = std::string(rest.substr(0, close + 1));
  Params = std::string(TrimControl(rest.substr(close + 1)));
  return true;
}

}  // namespace

// The mail root starts as the program folder and the greeting name as the machine's host name. The
// port defaults to 24, the listener does not bind to all addresses, and connections are counted in
// the LmtpConnections metric.
TcorvLmtpServer::TcorvLmtpServer() : FMailroot(ProgramFolder()), FHostName(corv::HostName()) {
  SetDefaultPort(24);
  SetBindToAll(false);
  SetConnectionMetrics(&Metrics().LmtpConnections);
}

TcorvLmtpServer::~TcorvLmtpServer() {
  // The dialogues run this object's handlers: end them while it is whole.
  try {
    // SetActive may throw, and a destructor must not let an exception out, so it is swallowed
    // here.
    SetActive(false);
  } catch (...) {
  }
}

// For example, "/var/mail" is stored as "/var/mail/", so the store routines can append mailbox
// names directly.
void TcorvLmtpServer::SetMailroot(const std::string& Value) { FMailroot = IncludeTrailingChar(Value, '/'); }

void TcorvLmtpServer::SetActive(bool Value) {
  // Only activation needs the store; deactivating without one is allowed.
  if (Value && FUserContainer == nullptr) throw EServerError("LMTP: no user store assigned");
  // The cap and its reply are set only on the change from inactive to active, so a MaxConnections
  // set while running applies from the next activation.
  if (Value && !GetActive()) {
    // Past the cap, a connection gets this line from the accept thread and
    // no thread of its own; the MTA tries again later.
    SetConnectionCaps(FMaxConnections, 0);
    SetCapTexts("421 4.3.2 " + FHostName + " too many connections, try again later", std::string());
  }
  TcorvTcpServer::SetActive(Value);
}

// With no handler assigned, the text is dropped.
void TcorvLmtpServer::ReportError(const std::string& Text) const {
  if (OnDeliveryError) OnDeliveryError(Text);
}

// The loop ends on a time-out, a broken connection, thread termination, QUIT, or a DATA cut short.
// Any exception from a read or write ends only this dialogue and is reported.
void TcorvLmtpServer::DoExecute(TcorvTcpThread& AThread) {
  TLmtpSession session;
  try {
    AThread.WriteLine("220 " + FHostName + " LMTP corvaneMail ready");
    while (!AThread.Terminated()) {
      const std::string line = AThread.ReadLine(Timeout());
      // This is checked before parsing, so the leftovers of a dead or timed-out read are never
      // taken for a command.
      if (AThread.TimedOut() || !AThread.Connected()) break;
      const TLmtpCommandLine words = SplitLmtpLine(line);
      const std::string& command = words.Command;
      if (command == "LHLO") {
        DoLhlo(AThread, session, words.Arg);
      } else if (command == "MAIL") {
        DoMail(AThread, session, words.Arg);
      } else if (command == "RCPT") {
        DoRcpt(AThread, session, words.Arg);
      } else if (command == "DATA") {
        // False means the connection ended inside the message, so there is nothing left to read
        // from it.
        if (!DoData(AThread, session)) break;
      } else if (command == "RSET") {
        // Greeted survives RSET, so MAIL may follow at once without another LHLO.
        session.ResetTransaction();
        AThread.WriteLine("250 2.0.0 OK");
      } else if (command == "NOOP") {
        AThread.WriteLine("250 2.0.0 OK");
      } else if (command == "QUIT") {
        AThread.WriteLine("221 2.0.0 " + FHostName + " closing connection");
        AThread.Flush();
        AThread.Disconnect();
        break;
      } else if (command == "HELO" || command == "EHLO") {
        // SMTP greetings get their own reply so a misconfigured client sees why it was refused.
        AThread.WriteLine("500 5.5.1 This is an LMTP server: use LHLO");
      } else if (command.empty()) {
        AThread.WriteLine("500 5.5.2 Syntax error");
      } else {
        AThread.WriteLine("500 5.5.1 Command not recognized");
      }
    }
  } catch (const std::exception& e) {
    // This dialogue ends; nothing half done was confirmed.
    ReportError(std::string("LMTP: ") + e.what());
  }
}

// The greeting resets any open transaction. The last reply line uses "250 " instead of "250-" to
// end the multi-line answer, and SIZE advertises the current maximum.
void TcorvLmtpServer::DoLhlo(TcorvTcpThread& AThread, TLmtpSession& ASession, const std::string& Arg) {
  if (Arg.empty()) {
    AThread.WriteLine("501 5.5.4 LHLO needs a host name");
    return;
  }
  ASession.ResetTransaction();
  ASession.Greeted = true;
  AThread.WriteLine("250-" + FHostName);
  AThread.WriteLine("250-PIPELINING");
  AThread.WriteLine("250-ENHANCEDSTATUSCODES");
  AThread.WriteLine("250-8BITMIME");
  AThread.WriteLine("250 SIZE " + std::to_string(FMaxMessageSize));
}

void TcorvLmtpServer::DoMail(TcorvTcpThread& AThread, TLmtpSession& ASession, const std::string& Arg) {
  // LHLO must come before MAIL, and MAIL only once per transaction; RSET or a finished DATA allows
  // a new one.
  if (!ASession.Greeted) {
    AThread.WriteLine("503 5.5.1 LHLO first");
    return;
  }
  if (ASession.HasSender) {
    AThread.WriteLine("503 5.5.1 Sender already given");
    return;
  }
  std::string path, params;
  if (!SplitPathArgument(Arg, "FROM:", path, params)) {
    AThread.WriteLine("501 5.5.4 Syntax: MAIL FROM:<address>");
    return;
  }
  const std::string_view sender = UnbracketAddress(path);
  if (!IsPlainAddress(sender)) {
    AThread.WriteLine("501 5.1.7 Bad sender address syntax");
    return;
  }
  // Each blank-separated token is KEY or KEY=VALUE; "SIZE=10 BODY=8BITMIME" yields "SIZE"/"10",
  // then "BODY"/"8BITMIME". Any refused token rejects the whole MAIL command, and no sender is
  // recorded.
  std::string_view rest = params;
  while (!rest.empty()) {
    const std::size_t blank = rest.find(' ');
    const std::string_view param = rest.substr(0, blank);
    // With no blank left, this token is the last, and rest becomes empty to end the loop.
    rest = blank == std::string_view::npos ? std::string_view() : TrimLeftControl(rest.substr(blank + 1));
    const std::size_t eq = param.find('=');
    const std::string_view key = param.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : param.substr(eq + 1);
    if (SameText(key, "SIZE")) {
      const std::optional<std::int64_t> size = ParseInt64(value);
      // The first-character test also refuses signed values such as "+10" or "-0", and "SIZE"
      // without "=" has an empty value and is refused.
      if (!size || *size < 0 || value.empty() || value.front() < '0' || value.front() > '9') {
        AThread.WriteLine("501 5.5.4 Bad SIZE parameter");
        return;
      }
      // A SIZE equal to the maximum passes; one byte more is refused before any data is sent.
      if (*size > FMaxMessageSize) {
        AThread.WriteLine("552 5.3.4 Message size exceeds fixed maximum message size");
        return;
      }
    } else if (SameText(key, "BODY")) {
      if (!SameText(value, "7BIT") && !SameText(value, "8BITMIME")) {
        AThread.WriteLine("501 5.5.4 Bad BODY parameter");
        return;
      }
    } else {
      AThread.WriteLine("555 5.5.4 Unsupported parameter");
      return;
    }
  }
  // The sender is stored only after every parameter has passed.
  ASession.HasSender = true;
  ASession.Sender = std::string(sender);
  AThread.WriteLine("250 2.1.0 Sender OK");
}

// MAIL already required LHLO, so HasSender alone proves the whole order.
void TcorvLmtpServer::DoRcpt(TcorvTcpThread& AThread, TLmtpSession& ASession, const std::string& Arg) {
  if (!ASession.HasSender) {
    AThread.WriteLine("503 5.5.1 MAIL first");
    return;
  }
  std::string path, params;
  if (!SplitPathArgument(Arg, "TO:", path, params)) {
    AThread.WriteLine("501 5.5.4 Syntax: RCPT TO:<address>");
    return;
  }
  if (!params.empty()) {
    AThread.WriteLine("555 5.5.4 Unsupported parameter");
    return;
  }
  // The cap is checked before any lookup: the 1001st recipient gets the temporary 452, so the
  // sender can retry that recipient in a later transaction.
  if (static_cast<int>(ASession.Recipients.size()) >= kMaxRecipients) {
    AThread.WriteLine("452 4.5.3 Too many recipients");
    return;
  }
  // Only Found recipients are kept. The two store failures answer with a temporary 451 and are
  // reported, while address and user errors are permanent 5xx replies.
  TcrvmRecipient recipient = ResolveRecipient(*FUserContainer, FLocalDomains, FMailroot, UnbracketAddress(path));
  switch (recipient.Status) {
    case TcrvmRecipientStatus::Found:
      ASession.Recipients.push_back(std::move(recipient));
      AThread.WriteLine("250 2.1.5 Recipient OK");
      return;
    case TcrvmRecipientStatus::BadAddress:
      AThread.WriteLine("501 5.1.3 Bad recipient address syntax");
      return;
    case TcrvmRecipientStatus::NotLocal:
      AThread.WriteLine("550 5.1.2 Not a local domain");
      return;
    case TcrvmRecipientStatus::Unknown:
      AThread.WriteLine("550 5.1.1 No such user here");
      return;
    case TcrvmRecipientStatus::StoreFailed:
      ReportError("LMTP: cannot read the user store: " + recipient.Error);
      AThread.WriteLine("451 4.3.0 User store unavailable, try again later");
      return;
    case TcrvmRecipientStatus::MailrootFailed:
      ReportError("LMTP: cannot deliver into the mail root: " + recipient.Error);
      AThread.WriteLine("451 4.3.0 Mail store unavailable, try again later");
      return;
  }
}

// Duplicate mailboxes are collapsed before the 354 reply. The body is then streamed into the first
// mailbox that accepts a file, and afterwards copied to the remaining mailboxes.
bool TcorvLmtpServer::DoData(TcorvTcpThread& AThread, TLmtpSession& ASession) {
  if (!ASession.HasSender) {
    AThread.WriteLine("503 5.5.1 MAIL first");
    return true;
  }
  // With no recipient accepted, the body is never invited.
  if (ASession.Recipients.empty()) {
    AThread.WriteLine("554 5.5.1 No valid recipients");
    return true;
  }
  // One stored file per mailbox, however many recipients name it; its
  // Delivered-To is the first of them.
  struct TMailboxDelivery {
    const TcrvmRecipient* First;
    TcrvmStoreResult Result;
  };
  std::vector<TMailboxDelivery> mailboxes;
  std::vector<std::size_t> mailboxOf;
  {
    // The keys are views of the recipients' Mailbox strings, which stay in place because
    // Recipients does not change during DoData. For recipients a, b, c where a and c share mailbox
    // "x", mailboxes holds [x, b's] and mailboxOf is [0, 1, 0].
    std::unordered_map<std::string_view, std::size_t> seen;
    for (const TcrvmRecipient& recipient : ASession.Recipients) {
      const auto [it, added] = seen.emplace(recipient.Mailbox, mailboxes.size());
      // First points into ASession.Recipients and stays valid until ResetTransaction at the end.
      if (added) mailboxes.push_back({&recipient, {}});
      mailboxOf.push_back(it->second);
    }
  }
  AThread.WriteLine("354 Start mail input; end with <CRLF>.<CRLF>");

  // The message goes to the file of the first mailbox that can take it, as
  // it arrives; the other mailboxes get copies of that file once it is whole.
  TcrvmMessageWriter received;
  // Equal to mailboxes.size() when no mailbox could start a file. The message is still read to its
  // "." so the dialogue stays in step, and each mailbox that failed keeps its own Begin result.
  std::size_t receiver = mailboxes.size();
  // The loop stops at the first mailbox whose file begins.
  for (std::size_t i = 0; i < mailboxes.size() && receiver == mailboxes.size(); ++i) {
    if (received.Begin(FMailroot, mailboxes[i].First->Mailbox, ASession.Sender, mailboxes[i].First->Address)) {
      receiver = i;
    } else {
      mailboxes[i].Result = received.Result();
    }
  }
  std::int64_t size = 0;
  bool tooBig = false;
  bool lineTooLong = false;
  for (;;) {
    const std::string line = AThread.ReadMessageLine(Timeout());
    // A message that did not end with "." is incomplete: nothing is stored
    // (the writer removes what it wrote).
    if (AThread.TimedOut() || !AThread.Connected() || AThread.Terminated()) return false;
    // Once a line is over-long the message is refused, but the reading goes on until the lone ".".
    if (AThread.LineTooLong()) {
      lineTooLong = true;
      received.Abandon();
      continue;
    }
    // The end marker is tested before dot-unstuffing, so a line "..", sent for content ".", is not
    // taken as the end.
    if (line == ".") break;
    if (tooBig || lineTooLong) continue;  // read to the end so the dialogue stays in step
    // Dot-unstuffing drops one leading "." so that "..x" is stored as ".x".
    const std::string_view text = !line.empty() && line.front() == '.' ? std::string_view(line).substr(1) : line;
    // The size counts the stored bytes plus CRLF. With a maximum of 100, a 98-byte line reaches
    // exactly 100 and passes, and any further byte makes the message too big.
    size += static_cast<std::int64_t>(text.size()) + 2;
    if (size > FMaxMessageSize) {
      tooBig = true;
      received.Abandon();
      continue;
    }
    // A write that fails abandons the file; the reason waits in Result().
    if (received.Begun() && received.Append(text)) (void)received.Append("\r\n");
  }

  if (tooBig || lineTooLong) {
    received.Abandon();
    // Only over-long lines reach OnDeliveryError; too-big messages are counted in the metrics
    // instead.
    if (!tooBig) {
      ReportError("LMTP: refused a message from <" + ASession.Sender + "> for " +
                  std::to_string(ASession.Recipients.size()) + " recipient(s): a line is longer than " +
                  std::to_string(kMaxLineLength) + " bytes");
    }
    // LMTP answers DATA once per accepted recipient, even when all of them share one outcome.
    for (std::size_t k = 0; k < ASession.Recipients.size(); ++k) {
      if (tooBig) {
        AThread.WriteLine("552 5.3.4 Message size exceeds fixed maximum message size");
        Metrics().LmtpDeliveries.Add(dlTooBig);
      } else {
        AThread.WriteLine("500 5.5.6 Message line longer than " + std::to_string(kMaxLineLength) + " bytes");
      }
    }
    ASession.ResetTransaction();
    return true;
  }

  // The copies read the received file, which is stored last.
  for (std::size_t i = receiver + 1; i < mailboxes.size(); ++i) {
    // The copies are made before received.Finish, because AppendBodyOf reads the received file.
    // Mailboxes before the receiver already hold their Begin failures.
    TcrvmMessageWriter copy;
    // If the received file was abandoned after a failed write, every later mailbox takes that same
    // failure.
    if (!received.Begun()) {
      mailboxes[i].Result = received.Result();
    } else if (copy.Begin(FMailroot, mailboxes[i].First->Mailbox, ASession.Sender, mailboxes[i].First->Address) &&
               copy.AppendBodyOf(received)) {
      mailboxes[i].Result = copy.Finish();
    } else {
      mailboxes[i].Result = copy.Result();
    }
  }
  // If no file ever began, the loop above did not run, and every mailbox keeps its own Begin
  // failure.
  if (receiver < mailboxes.size()) mailboxes[receiver].Result = received.Finish();
  for (const TMailboxDelivery& mailbox : mailboxes) {
    if (!mailbox.Result.Stored) {
      ReportError("LMTP: cannot store a message for " + mailbox.First->Address + ": " + mailbox.Result.Error);
    }
  }
  // Replies go in RCPT order, and each reply takes its mailbox's result, so recipients that share
  // a mailbox get the same answer. A storage failure is a temporary 452 that the sender can retry.
  for (std::size_t k = 0; k < ASession.Recipients.size(); ++k) {
    const std::string& address = ASession.Recipients[k].Address;
    if (mailboxes[mailboxOf[k]].Result.Stored) {
      AThread.WriteLine("250 2.0.0 <" + address + "> delivered");
      Metrics().LmtpDeliveries.Add(dlDelivered);
    } else {
      AThread.WriteLine("452 4.3.1 <" + address + "> cannot store the message now");
      Metrics().LmtpDeliveries.Add(dlStoreFailed);
    }
  }
  // The greeting is kept, so the next MAIL may follow directly.
  ASession.ResetTransaction();
  return true;
}

}  // namespace corv
