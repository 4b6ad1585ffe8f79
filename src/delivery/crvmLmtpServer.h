// The LMTP server (RFC 2033): the local mail transfer agent hands messages to
// it over TCP or a Unix socket, and it stores each one for every accepted
// recipient, answering for each recipient separately.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/D7StringList.h"
#include "delivery/crvmDelivery.h"
#include "server/crvmTcpServer.h"
#include "users/crvmUsers.h"

namespace corv {

// The default of [LMTP] MAX MESSAGE SIZE, in bytes.
constexpr std::int64_t kDefaultMaxMessageSize = 52428800;
// Recipients one transaction may name; more get 452 4.5.3.
constexpr int kMaxRecipients = 1000;
// The default of [LMTP] MAX CONNECTIONS.
constexpr std::size_t kDefaultLmtpMaxConnections = 100;

// The state of one LMTP dialogue. Owned by the connection thread; never shared.
struct TLmtpSession {
  bool Greeted = false;       // LHLO was accepted
  bool HasSender = false;     // MAIL was accepted
  std::string Sender;         // the reverse path, without "<" ">"
  std::vector<TcrvmRecipient> Recipients;  // accepted by RCPT, in order

  // Forgets the transaction (sender and recipients); LHLO stays.
  void ResetTransaction() {
    HasSender = false;
    Sender.clear();
    Recipients.clear();
  }
};

// The LMTP server component. The host sets the properties and assigns the
// user store before activation; afterwards they are only read, by any number
// of connection threads at once, each running one dialogue in DoExecute.
// Lines are read with Timeout() and at most kMaxLineLength bytes; a longer
// command line, a time-out or a broken connection ends the dialogue, and a
// message whose DATA did not end with "." is never stored. A message is
// written to its file as it arrives (a connection holds a buffer, not the
// message), once per mailbox however many of its recipients name it; a
// message line longer than kMaxLineLength refuses the message, not the
// connection.
class TcorvLmtpServer : public TcorvTcpServer {
 public:
  // No listener unless bindings or a socket path are set; DefaultPort 24.
  TcorvLmtpServer();
  // Stops the server (and every dialogue) first.
  ~TcorvLmtpServer() override;

  const std::string& Mailroot() const { return FMailroot; }
  // Stored with "/" appended unless empty or ending with it.
  void SetMailroot(const std::string& Value);
  // The domains whose addresses are local ([SMTP] SMTP LOCAL DOMAINS).
  TD7StringList& LocalDomains() { return FLocalDomains; }
  TcorvMailboxContainer* UserContainer() const { return FUserContainer; }
  void SetUserContainer(TcorvMailboxContainer* Value) { FUserContainer = Value; }
  std::int64_t MaxMessageSize() const { return FMaxMessageSize; }
  void SetMaxMessageSize(std::int64_t Value) { FMaxMessageSize = Value; }
  // The name in the greeting and the LHLO reply (the host name by default).
  const std::string& HostName() const { return FHostName; }
  void SetHostName(const std::string& Value) { FHostName = Value; }
  // Connections open at once ([LMTP] MAX CONNECTIONS, kDefaultLmtpMaxConnections
  // by default; 0 no limit): one more is answered "421 4.3.2" and closed.
  std::size_t MaxConnections() const { return FMaxConnections; }
  void SetMaxConnections(std::size_t Value) { FMaxConnections = Value; }

  // Called, from connection threads, with the reason of every store
  // failure (a write that failed, a user store or mail root that could not
  // be read) and of every message refused for a line too long. Set before
  // activation.
  std::function<void(const std::string&)> OnDeliveryError;

  // True: throws EServerError without a user store; otherwise starts
  // listening (EServerError when a bind fails). False: stops listening and
  // ends every dialogue.
  void SetActive(bool Value) override;

 protected:
  void DoExecute(TcorvTcpThread& AThread) override;

 private:
  void DoLhlo(TcorvTcpThread& AThread, TLmtpSession& ASession, const std::string& Arg);
  void DoMail(TcorvTcpThread& AThread, TLmtpSession& ASession, const std::string& Arg);
  void DoRcpt(TcorvTcpThread& AThread, TLmtpSession& ASession, const std::string& Arg);
  // Reads the message up to the lone "." and answers once per recipient.
  // False when the connection ended before the message did.
  bool DoData(TcorvTcpThread& AThread, TLmtpSession& ASession);
  void ReportError(const std::string& Text) const;

  std::string FMailroot;
  TD7StringList FLocalDomains;
  TcorvMailboxContainer* FUserContainer = nullptr;  // not owned: the host creates and frees it
  std::int64_t FMaxMessageSize = kDefaultMaxMessageSize;
  std::string FHostName;
  std::size_t FMaxConnections = kDefaultLmtpMaxConnections;
};

}  // namespace corv
