// The delivery command: stores one message, read on standard input, in the
// inbox of one local recipient, for an MTA's mailbox_command, fetchmail's
// mda or procmail. The exit code follows sysexits.h, so the caller knows
// whether to retry (75), bounce (65, 67, 73) or count it delivered (0);
// every failure also writes one line to standard error.
#include <sysexits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/crvmUtils.h"
#include "config/crvmConfig.h"
#include "delivery/crvmDelivery.h"
#include "delivery/crvmQuota.h"
#include "platform/crvmFolderWalk.h"
#include "service/crvmUserStore.h"
#include "store/crvmMailStore.h"

namespace corv {
namespace {

constexpr const char* kUsage =
    "Usage: corvMailDeliver [-f SENDER] [--config FILE] RECIPIENT\n"
    "       corvMailDeliver --help | --version\n"
    "\n"
    "Reads one message on standard input and stores it in the Inbox of\n"
    "RECIPIENT, an account of the user store: a user name, or an address of a\n"
    "local domain ([SMTP] SMTP LOCAL DOMAINS) whose local part is a user name or\n"
    "which is one of an account's EMAILS.\n"
    "\n"
    "  -f SENDER      the envelope sender, written as Return-Path (default empty)\n"
    "  --config FILE  read FILE instead of /etc/corvMail.ini\n"
    "\n"
    "Exit codes (sysexits.h): 0 stored; 64 wrong usage; 65 bad input (an\n"
    "address or a message that cannot be stored as given, or one larger than\n"
    "[LMTP] MAX MESSAGE SIZE); 67 no such local recipient; 73 the message\n"
    "file cannot be created, or the message alone is larger than the\n"
    "recipient's quota; 75 temporary failure (the user store, the mail root or\n"
    "the configuration cannot be read, the disk is full, the recipient's\n"
    "mailbox is full): try again later.\n";

struct TCommandLine {
  std::string Sender;
  std::string Recipient;
  std::optional<std::string> ConfigFile;
  bool Help = false;
  bool Version = false;
};

int Fail(int Code, const std::string& Text) {
  std::fprintf(stderr, "corvMailDeliver: %s\n", Text.c_str());
  return Code;
}

bool ParseCommandLine(const std::vector<std::string>& Arguments, TCommandLine& Line, std::string& Error) {
  bool haveRecipient = false;
  for (std::size_t i = 0; i < Arguments.size(); ++i) {
    const std::string& arg = Arguments[i];
    const auto value = [&](std::string_view Name, std::string& Target) {
      if (i + 1 >= Arguments.size()) {
        Error = std::string(Name) + " needs a value";
        return false;
      }
      Target = Arguments[++i];
      return true;
    };
    if (arg == "--help" || arg == "-h") {
      Line.Help = true;
    } else if (arg == "--version") {
      Line.Version = true;
    } else if (arg == "-f") {
      if (!value("-f", Line.Sender)) return false;
    } else if (arg.starts_with("-f") && arg.size() > 2 && arg[2] != '-') {
      Line.Sender = arg.substr(2);
    } else if (arg == "--config") {
      std::string file;
      if (!value("--config", file)) return false;
      Line.ConfigFile = file;
    } else if (arg.starts_with("--config=")) {
      Line.ConfigFile = arg.substr(9);
    } else if (arg == "--") {
      if (i + 1 < Arguments.size() && !haveRecipient) {
        Line.Recipient = Arguments[++i];
        haveRecipient = true;
      }
      if (i + 1 < Arguments.size()) {
        Error = "only one recipient may be given";
        return false;
      }
    } else if (!arg.empty() && arg[0] == '-') {
      Error = "unknown option \"" + arg + "\"";
      return false;
    } else if (haveRecipient) {
      Error = "only one recipient may be given";
      return false;
    } else {
      Line.Recipient = arg;
      haveRecipient = true;
    }
  }
  if (!Line.Help && !Line.Version && !haveRecipient) {
    Error = "a recipient is needed";
    return false;
  }
  if (Line.ConfigFile && Line.ConfigFile->empty()) {
    Error = "--config needs a value";
    return false;
  }
  return true;
}

// Reads standard input whole; false with Error set when it cannot be read
// or holds more than Limit bytes (TooBig then set).
bool ReadMessage(std::string& Message, std::int64_t Limit, bool& TooBig, std::string& Error) {
  TooBig = false;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      Error = std::string("cannot read standard input: ") + std::strerror(errno);
      return false;
    }
    if (got == 0) return true;
    if (static_cast<std::int64_t>(Message.size()) + got > Limit) {
      TooBig = true;
      Error = "the message is larger than " + std::to_string(Limit) + " bytes";
      return false;
    }
    Message.append(buffer, static_cast<std::size_t>(got));
  }
}

// A failed write that may work later (a full disk, a passing shortage, a
// network file system whose servers are away or that lets no one write
// while too few of them are there) is temporary; anything else means the
// file cannot be created.
int StoreFailureCode(int SystemError) {
  switch (SystemError) {
    case 0:
    case ENOSPC:
    case EDQUOT:
    case EIO:
    case EAGAIN:
    case EINTR:
    case ENOMEM:
    case EMFILE:
    case ENFILE:
    case ENOLCK:
    case ENOTCONN:
    case ESTALE:
    case EROFS:
    case ETIMEDOUT:
    case ECONNREFUSED:
    case ECONNRESET:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENETDOWN:
    case ENETUNREACH:
      return EX_TEMPFAIL;
    default:
      return EX_CANTCREAT;
  }
}

// A mailbox-format "From " line that an MTA may put before the headers is
// no part of the message.
std::string_view WithoutEnvelopeLine(std::string_view Message) {
  if (!Message.starts_with("From ")) return Message;
  const std::size_t end = Message.find('\n');
  return end == std::string_view::npos ? std::string_view() : Message.substr(end + 1);
}

// An MTA that runs this command (Postfix's local(8) does) may already have
// put Return-Path and Delivered-To before the headers. This command adds
// both itself, so from the leading run of such delivery lines a Return-Path
// goes, and a Delivered-To for this same recipient; everything else stays.
std::string WithoutDeliveryHeaders(std::string_view Message, std::string_view Recipient) {
  std::string out;
  std::size_t pos = 0;
  while (pos < Message.size()) {
    const std::size_t end = Message.find('\n', pos);
    const std::size_t next = end == std::string_view::npos ? Message.size() : end + 1;
    std::string_view line = Message.substr(pos, next - pos);
    const auto startsWith = [&line](std::string_view Name) {
      return line.size() >= Name.size() && SameText(line.substr(0, Name.size()), Name);
    };
    if (startsWith("Return-Path:")) {
      pos = next;
      continue;
    }
    if (startsWith("Delivered-To:")) {
      if (SameText(TrimControl(line.substr(13)), Recipient)) {
        pos = next;
        continue;
      }
    } else if (!startsWith("X-Original-To:")) {
      break;
    }
    out.append(line);
    pos = next;
  }
  out.append(Message.substr(pos));
  return out;
}

int Run(const std::vector<std::string>& Arguments) {
  TCommandLine line;
  std::string error;
  if (!ParseCommandLine(Arguments, line, error)) {
    std::fprintf(stderr, "corvMailDeliver: %s\n%s", error.c_str(), kUsage);
    return EX_USAGE;
  }
  if (line.Help) {
    std::fputs(kUsage, stdout);
    return EX_OK;
  }
  if (line.Version) {
    std::printf("corvMailDeliver %s\n", CORV_VERSION);
    return EX_OK;
  }
  line.Sender = std::string(UnbracketAddress(line.Sender));
  if (!IsPlainAddress(line.Sender)) return Fail(EX_DATAERR, "the sender holds control characters");

  if (line.ConfigFile) Config.SetFileName(*line.ConfigFile);
  try {
    if (!Config.Load()) return Fail(EX_TEMPFAIL, "cannot read the configuration: " + Config.LastError());
  } catch (const std::exception& e) {
    return Fail(EX_TEMPFAIL, e.what());
  }
  const std::string mailroot = IncludeTrailingChar(Config.General.Mailroot, '/');
  TcrvmQuota quotaDefaults;
  if (!ReadQuotaSettings(Config, quotaDefaults, error)) return Fail(EX_TEMPFAIL, error);

  std::string message;
  bool tooBig = false;
  if (!ReadMessage(message, Config.Lmtp.MaxMessageSize, tooBig, error)) {
    return Fail(tooBig ? EX_DATAERR : EX_TEMPFAIL, error);
  }

  const std::unique_ptr<TcorvMailboxContainer> users = CreateUserStore(Config, mailroot).Store;
  if (users == nullptr) return Fail(EX_TEMPFAIL, "no user store is configured ([GENERAL] STORE USERS IN)");
  const TcrvmRecipient recipient = ResolveRecipient(*users, Config.Smtp.LocalDomains, mailroot, line.Recipient);
  switch (recipient.Status) {
    case TcrvmRecipientStatus::Found:
      break;
    case TcrvmRecipientStatus::BadAddress:
      return Fail(EX_DATAERR, "not a usable recipient address: " + line.Recipient);
    case TcrvmRecipientStatus::NotLocal:
      return Fail(EX_NOUSER, "not a local domain: " + line.Recipient);
    case TcrvmRecipientStatus::Unknown:
      return Fail(EX_NOUSER, "no such user: " + line.Recipient);
    case TcrvmRecipientStatus::StoreFailed:
      return Fail(EX_TEMPFAIL,
                  "cannot read the user store" + (recipient.Error.empty() ? std::string() : ": " + recipient.Error));
    case TcrvmRecipientStatus::MailrootFailed:
      return Fail(EX_TEMPFAIL, "cannot deliver into the mail root: " + recipient.Error);
  }
  TcrvmQuota quota;
  if (!AccountQuota(*recipient.Account, quotaDefaults, quota, error)) return Fail(EX_TEMPFAIL, error);
  // Run as root (an MTA's mailbox_command, procmail), the command writes in
  // a tree that the service's user may change: the user's folder and its
  // Inbox are found (and made) one name at a time, never through a symbolic
  // link, and the message goes into exactly the folder found, through its
  // descriptor, not by its path again.
  std::string inbox;
  std::string resolved;
  int inboxFd = -1;
  if (::geteuid() == 0) {
    inboxFd = OpenFolderBeneath(mailroot, {recipient.Mailbox, kInboxFolderName}, true, kMailFolderMode, resolved, error);
    if (inboxFd < 0) return Fail(StoreFailureCode(errno), error);
    inbox = "/proc/self/fd/" + std::to_string(inboxFd) + "/";
  }
  TcrvmStoreResult stored =
      StoreMessage(mailroot, recipient.Mailbox, line.Sender, recipient.Address,
                   WithoutDeliveryHeaders(WithoutEnvelopeLine(message), recipient.Address), quota, inbox);
  if (inboxFd >= 0) (void)::close(inboxFd);
  switch (stored.Quota) {
    case TcrvmQuotaFit::Fits:
      break;
    case TcrvmQuotaFit::MailboxFull:
      return Fail(EX_TEMPFAIL, "the mailbox of " + recipient.Address + " is full");
    case TcrvmQuotaFit::LargerThanQuota:
      return Fail(EX_CANTCREAT, "the message is larger than the mailbox quota of " + recipient.Address);
  }
  if (!stored.Stored) {
    // A message names the folder, not the descriptor it was written through.
    for (std::size_t at; !inbox.empty() && (at = stored.Error.find(inbox)) != std::string::npos;) {
      stored.Error.replace(at, inbox.size(), resolved);
    }
    return Fail(StoreFailureCode(stored.SystemError), stored.Error);
  }
  return EX_OK;
}

}  // namespace
}  // namespace corv

int main(int argc, char** argv) {
  try {
    return corv::Run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    return corv::Fail(EX_TEMPFAIL, e.what());
  } catch (...) {
    return corv::Fail(EX_TEMPFAIL, "unknown error");
  }
}
