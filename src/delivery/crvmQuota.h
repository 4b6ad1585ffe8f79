// Quotas at delivery: the limits of an account's mailbox, from the account
// itself or the defaults of corvMail.ini, and whether its mailbox has room.
// The message writer (src/store/crvmMailStore.h) keeps them when it stores.
//
// Threads: every routine here may be called from any number of threads at
// once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "store/crvmMailboxUsage.h"
#include "users/crvmUsers.h"

namespace corv {

// Reads [GENERAL] DEFAULT QUOTA and DEFAULT QUOTA MESSAGES as the file
// writes them: a size with K, M or G (ParseSizeValue); "" and "0" set no
// limit. False with Error naming the key ("[GENERAL] DEFAULT QUOTA: 5X is
// not a size") when one is neither; Defaults is then untouched.
bool ParseQuotaDefaults(std::string_view Bytes, std::string_view Messages, TcrvmQuota& Defaults, std::string& Error);

// The limits of Account's mailbox: each of its own QUOTA and QUOTA MESSAGES
// that is set ("0" for no limit), else the default. False with Error set
// when an own value is no size (the account's mail then waits: a limit that
// cannot be read is not taken for none).
bool AccountQuota(const TcorvMailbox& Account, const TcrvmQuota& Defaults, TcrvmQuota& Quota, std::string& Error);

// Whether the mailbox of User (a safe mailbox name) under Mailroot has room
// now for a message of Size bytes, asked before the message arrives: from
// the mailbox's usage journal when that is current (PeekMailboxUsage), else
// measured under its lock, and the count kept for the delivery that follows,
// which measures again under the lock. A mailbox without a folder yet is
// empty. False with Error set when it cannot be measured.
bool MailboxRoom(const std::string& Mailroot, const std::string& User, const TcrvmQuota& Quota, std::uint64_t Size,
                 TcrvmQuotaFit& Fit, std::string& Error);

}  // namespace corv
