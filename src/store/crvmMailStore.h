// Where a user's mail lives under the mail root, and the one routine that
// puts a new message there. POP3 finds the inbox with InboxFolder; delivery
// (LMTP and the delivery command) stores with StoreMessage.
#pragma once

#include <string>
#include <string_view>

namespace corv {

// The folder of a user's folder that holds the messages, and the mode its
// folders are made with.
inline constexpr const char* kInboxFolderName = "Inbox";
inline constexpr unsigned kMailFolderMode = 0700;

// True when Name can stand as one folder name under the mail root: not
// empty, not "." or "..", and without "/", "..", NUL, CR or LF in it.
bool IsSafeMailboxName(std::string_view Name);

// Mailroot + User + "/Inbox/"; where a folder of that name is missing, the
// one entry of its parent that equals it ignoring case takes its place.
// Mailroot ends with "/". User must be safe (IsSafeMailboxName).
std::string InboxFolder(const std::string& Mailroot, const std::string& User);

// A file name for a new message: "<microseconds>.<host>.<pid>_<n>.eml",
// never handed out twice by this process, and not by another process or
// machine either as long as host names differ. Names of one process sort by
// arrival under the index's listing order (natural order: the time stamp is
// 16 digits wide and never goes back within the process). At most 70
// printable ASCII characters. Thread safe.
std::string NewMessageFileName();

// The temporary name under which Name is written: it starts with "." and
// does not end with ".eml", so no folder scan takes it for a message.
std::string TemporaryMessageFileName(std::string_view Name);

// Message with every line ended by CR LF (a lone CR or LF becomes CR LF; a
// last line without an ending gets one).
std::string WithCrLf(std::string_view Message);

// The outcome of StoreMessage.
struct TcrvmStoreResult {
  bool Stored = false;
  std::string FileName;  // full path of the new message file when Stored
  std::string Error;     // why not, for the log; never shown to a peer
  int SystemError = 0;   // the errno of a failed file operation; 0 for a refused input
};

// Stores one message for User (an account name, IsSafeMailboxName) under
// Mailroot: the user and Inbox folders are created when missing (mode 0700,
// owned like the mail root), then "Return-Path: <Sender>" and
// "Delivered-To: <Recipient>" followed by Message with CR LF line ends are
// written under a temporary name, flushed, renamed to a new
// NewMessageFileName() and the folder flushed. Only a true result means the
// message is on disk; after a false one nothing of it is left. The index is
// not touched: the next Load of the mailbox takes the file in. Sender and
// Recipient must hold no CR or LF. Inbox, when not empty, is the user's
// Inbox folder (ending with "/") as the caller found it, used instead of
// looking it up. Thread safe.
TcrvmStoreResult StoreMessage(const std::string& Mailroot, const std::string& User, std::string_view Sender,
                              std::string_view Recipient, std::string_view Message,
                              const std::string& Inbox = std::string());

}  // namespace corv
