/*
 * Works out the limits of an account's mailbox and whether it has room for a message.
 * ParseQuotaDefaults turns the ini values into default limits, and AccountQuota lays an account's
 * own values over them. MailboxRoom first tests the size against an empty mailbox, and reads the
 * real usage, from the journal or by measuring under its lock, only when that test passes.
 */
#include "delivery/crvmQuota.h"

#include <optional>

#include "common/crvmUtils.h"
#include "platform/crvmDirectory.h"
#include "store/crvmMailStore.h"

namespace corv {

namespace {

// Value as a limit: "" keeps Limit, anything else must be a size.
bool ReadLimit(std::string_view Value, std::uint64_t& Limit) {
  // A blank value keeps the limit already in place, so an account without its own value inherits
  // the default.
  if (TrimControl(Value).empty()) return true;
  const std::optional<std::uint64_t> parsed = ParseSizeValue(Value);
  if (!parsed) return false;
  Limit = *parsed;
  return true;
}

}  // namespace

bool ParseQuotaDefaults(std::string_view Bytes, std::string_view Messages, TcrvmQuota& Defaults, std::string& Error) {
  // The values are parsed into a local copy, so Defaults changes only when both values parse.
  TcrvmQuota parsed;
  if (!ReadLimit(Bytes, parsed.Bytes)) {
    Error = "[GENERAL] DEFAULT QUOTA: " + std::string(Bytes) + " is not a size";
    return false;
  }
  if (!ReadLimit(Messages, parsed.Messages)) {
    Error = "[GENERAL] DEFAULT QUOTA MESSAGES: " + std::string(Messages) + " is not a number";
    return false;
  }
  Defaults = parsed;
  return true;
}

bool AccountQuota(const TcorvMailbox& Account, const TcrvmQuota& Defaults, TcrvmQuota& Quota, std::string& Error) {
  // Starting from the defaults lets blank own values inherit them; after a failure Quota may be
  // only partly overlaid.
  Quota = Defaults;
  if (!ReadLimit(Account.Quota, Quota.Bytes)) {
    Error = "the quota of " + Account.UserName + " is not a size: " + Account.Quota;
    return false;
  }
  if (!ReadLimit(Account.QuotaMessages, Quota.Messages)) {
    Error = "the message quota of " + Account.UserName + " is not a number: " + Account.QuotaMessages;
    return false;
  }
  return true;
}

bool MailboxRoom(const std::string& Mailroot, const std::string& User, const TcrvmQuota& Quota, std::uint64_t Size,
                 TcrvmQuotaFit& Fit, std::string& Error) {
  // If the message would not fit even an empty mailbox, that answer is final and the disk is never
  // read.
  Fit = FitsQuota(Quota, TcrvmMailboxUsage(), Size);
  if (Fit != TcrvmQuotaFit::Fits) return true;
  const std::string inbox = InboxFolder(IncludeTrailingChar(Mailroot, '/'), User);
  TcrvmMailboxUsage usage;
  // Mostly the journal tells; the delivery measures again under the lock.
  if (!PeekMailboxUsage(inbox, usage)) {
    // With no inbox folder, Fit keeps the answer for an empty mailbox, which passed above.
    if (!DirectoryExists(inbox)) return true;  // nothing delivered yet
    TcrvmUsageJournal journal(inbox);
    // A failure to lock or to measure returns false with Error set by the journal, and Fit is left
    // from the empty-mailbox test.
    if (!journal.Lock(Error) || !journal.Measure(usage, Error)) return false;
  }
  Fit = FitsQuota(Quota, usage, Size);
  return true;
}

}  // namespace corv
