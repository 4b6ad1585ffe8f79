#include "delivery/crvmLmtpServer.h"

#include <optional>
#include <string_view>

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

TLmtpCommandLine SplitLmtpLine(const std::string& Line) {
  TLmtpCommandLine words;
  const std::size_t blank = Line.find(' ');
  words.Command = Line.substr(0, blank);
  for (char& c : words.Command) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (blank != std::string::npos) words.Arg = std::string(TrimControl(std::string_view(Line).substr(blank + 1)));
  return words;
}

// For "FROM:<a@b> SIZE=10" and Keyword "FROM:": the path "<a@b>" and the
// parameters "SIZE=10". False when the keyword or the path is missing.
bool SplitPathArgument(std::string_view Arg, std::string_view Keyword, std::string& Path, std::string& Params) {
  if (Arg.size() < Keyword.size() || !SameText(Arg.substr(0, Keyword.size()), Keyword)) return false;
  std::string_view rest = TrimLeftControl(Arg.substr(Keyword.size()));
  if (rest.empty() || rest.front() != '<') return false;
  const std::size_t close = rest.find('>');
  if (close == std::string_view::npos) return false;
  Path = std::string(rest.substr(0, close + 1));
  Params = std::string(TrimControl(rest.substr(close + 1)));
  return true;
}

}  // namespace

TcorvLmtpServer::TcorvLmtpServer() : FMailroot(ProgramFolder()), FHostName(corv::HostName()) {
  SetDefaultPort(24);
  SetBindToAll(false);
  SetConnectionMetrics(&Metrics().LmtpConnections);
}

TcorvLmtpServer::~TcorvLmtpServer() {
  // The dialogues run this object's handlers: end them while it is whole.
  try {
    SetActive(false);
  } catch (...) {
  }
}

void TcorvLmtpServer::SetMailroot(const std::string& Value) { FMailroot = IncludeTrailingChar(Value, '/'); }

void TcorvLmtpServer::SetActive(bool Value) {
  if (Value && FUserContainer == nullptr) throw EServerError("LMTP: no user store assigned");
  TcorvTcpServer::SetActive(Value);
}

void TcorvLmtpServer::OpenListeners() {
  if (FUserContainer == nullptr) throw EServerError("LMTP: no user store assigned");
  TcorvTcpServer::OpenListeners();
}

void TcorvLmtpServer::ReportError(const std::string& Text) const {
  if (OnDeliveryError) OnDeliveryError(Text);
}

void TcorvLmtpServer::DoExecute(TcorvTcpThread& AThread) {
  TLmtpSession session;
  try {
    AThread.WriteLine("220 " + FHostName + " LMTP corvaneMail ready");
    while (!AThread.Terminated()) {
      const std::string line = AThread.ReadLine(Timeout());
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
        if (!DoData(AThread, session)) break;
      } else if (command == "RSET") {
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
  std::string_view rest = params;
  while (!rest.empty()) {
    const std::size_t blank = rest.find(' ');
    const std::string_view param = rest.substr(0, blank);
    rest = blank == std::string_view::npos ? std::string_view() : TrimLeftControl(rest.substr(blank + 1));
    const std::size_t eq = param.find('=');
    const std::string_view key = param.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : param.substr(eq + 1);
    if (SameText(key, "SIZE")) {
      const std::optional<std::int64_t> size = ParseInt64(value);
      if (!size || *size < 0 || value.empty() || value.front() < '0' || value.front() > '9') {
        AThread.WriteLine("501 5.5.4 Bad SIZE parameter");
        return;
      }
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
  ASession.HasSender = true;
  ASession.Sender = std::string(sender);
  AThread.WriteLine("250 2.1.0 Sender OK");
}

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
  if (static_cast<int>(ASession.Recipients.size()) >= kMaxRecipients) {
    AThread.WriteLine("452 4.5.3 Too many recipients");
    return;
  }
  TcrvmRecipient recipient = ResolveRecipient(*FUserContainer, FLocalDomains, UnbracketAddress(path));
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
      ReportError("LMTP: cannot read the user store: " + FUserContainer->LastErrorString());
      AThread.WriteLine("451 4.3.0 User store unavailable, try again later");
      return;
  }
}

bool TcorvLmtpServer::DoData(TcorvTcpThread& AThread, TLmtpSession& ASession) {
  if (!ASession.HasSender) {
    AThread.WriteLine("503 5.5.1 MAIL first");
    return true;
  }
  if (ASession.Recipients.empty()) {
    AThread.WriteLine("554 5.5.1 No valid recipients");
    return true;
  }
  AThread.WriteLine("354 Start mail input; end with <CRLF>.<CRLF>");
  std::string message;
  bool tooBig = false;
  for (;;) {
    const std::string line = AThread.ReadLine(Timeout());
    // A message that did not end with "." is incomplete: nothing is stored.
    if (AThread.TimedOut() || !AThread.Connected() || AThread.Terminated()) return false;
    if (line == ".") break;
    if (tooBig) continue;  // read to the end so the dialogue stays in step
    const std::string_view text = !line.empty() && line.front() == '.' ? std::string_view(line).substr(1) : line;
    if (static_cast<std::int64_t>(message.size() + text.size() + 2) > FMaxMessageSize) {
      tooBig = true;
      std::string().swap(message);
      continue;
    }
    message.append(text).append("\r\n");
  }
  for (const TcrvmRecipient& recipient : ASession.Recipients) {
    if (tooBig) {
      AThread.WriteLine("552 5.3.4 Message size exceeds fixed maximum message size");
      Metrics().LmtpDeliveries.Add(dlTooBig);
      continue;
    }
    const TcrvmStoreResult stored =
        StoreMessage(FMailroot, recipient.Mailbox, ASession.Sender, recipient.Address, message);
    if (stored.Stored) {
      AThread.WriteLine("250 2.0.0 <" + recipient.Address + "> delivered");
      Metrics().LmtpDeliveries.Add(dlDelivered);
    } else {
      ReportError("LMTP: cannot store a message for " + recipient.Address + ": " + stored.Error);
      AThread.WriteLine("452 4.3.1 <" + recipient.Address + "> cannot store the message now");
      Metrics().LmtpDeliveries.Add(dlStoreFailed);
    }
  }
  ASession.ResetTransaction();
  return true;
}

}  // namespace corv
