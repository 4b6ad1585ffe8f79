// Delivery into the mail store: who a recipient address is, and the outcome
// of storing one message for one recipient. Shared by the LMTP server and the
// delivery command; the message itself is written by StoreMessage
// (src/store/crvmMailStore.h).
//
// Threads: every routine here may be called from any number of threads at
// once; the user store is thread safe itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/D7StringList.h"
#include "users/crvmUsers.h"

namespace corv {

enum class TcrvmRecipientStatus : std::uint8_t {
  Found,         // Mailbox names the account's folder
  BadAddress,    // not an address that may name a local folder
  NotLocal,      // the domain is none of the local domains
  Unknown,       // no account answers to it
  StoreFailed,   // the user store could not be read, or its file is missing: try again later
  MailrootFailed,  // the mail root is missing or cannot be read: try again later
};

struct TcrvmRecipient {
  TcrvmRecipientStatus Status = TcrvmRecipientStatus::Unknown;
  std::string Address;  // the bare address as given
  std::string Mailbox;  // the account's user name, when Found
  std::string Error;    // why, for StoreFailed and MailrootFailed; for the log, never for a peer
};

// The bare address inside Text: the part between "<" and ">" when Text is
// enclosed in them, otherwise Text itself.
std::string_view UnbracketAddress(std::string_view Text);

// True when Address may be stored in a header line: no CR, LF, NUL or other
// control character, at most 512 bytes.
bool IsPlainAddress(std::string_view Address);

// Looks Address ("local@domain", or a bare user name) up: the domain must be
// one of LocalDomains (ignoring case); then the local part is matched to an
// account's user name, else the whole address to an account's EMAILS
// (both ignoring case). A local part with "/", "..", NUL, CR or LF, or an
// account name that could not be a folder, never names a mailbox.
//
// Before the look-up, Mailroot must be a folder this process can read and,
// with the file user store, hold that store's file: a mail root that is not
// mounted (an empty mount point) or cannot be read delays the mail
// (MailrootFailed, StoreFailed) instead of bouncing it for a recipient that
// seems unknown. Only a store that was read and lacks the name says Unknown.
TcrvmRecipient ResolveRecipient(TcorvMailboxContainer& Users, const TD7StringList& LocalDomains,
                                const std::string& Mailroot, std::string_view Address);

}  // namespace corv
