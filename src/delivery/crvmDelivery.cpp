#include "delivery/crvmDelivery.h"

#include "platform/crvmDirectory.h"
#include "store/crvmMailStore.h"
#include "users/crvmIniUsers.h"

namespace corv {

namespace {

constexpr std::size_t kMaxAddressLength = 512;

}  // namespace

std::string_view UnbracketAddress(std::string_view Text) {
  if (Text.size() >= 2 && Text.front() == '<' && Text.back() == '>') return Text.substr(1, Text.size() - 2);
  return Text;
}

bool IsPlainAddress(std::string_view Address) {
  if (Address.size() > kMaxAddressLength) return false;
  for (const char c : Address) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return false;
  }
  return true;
}

TcrvmRecipient ResolveRecipient(TcorvMailboxContainer& Users, const TD7StringList& LocalDomains,
                                const std::string& Mailroot, std::string_view Address) {
  TcrvmRecipient result;
  result.Address = std::string(Address);
  if (Address.empty() || !IsPlainAddress(Address)) {
    result.Status = TcrvmRecipientStatus::BadAddress;
    return result;
  }
  const std::size_t at = Address.rfind('@');
  const std::string_view local = at == std::string_view::npos ? Address : Address.substr(0, at);
  if (!IsSafeMailboxName(local)) {
    result.Status = TcrvmRecipientStatus::BadAddress;
    return result;
  }
  if (at != std::string_view::npos && LocalDomains.IndexOf(Address.substr(at + 1)) < 0) {
    result.Status = TcrvmRecipientStatus::NotLocal;
    return result;
  }
  if (!FolderReadable(Mailroot, result.Error)) {
    result.Status = TcrvmRecipientStatus::MailrootFailed;
    return result;
  }
  // A file user store that is not there (the file system that holds it not
  // mounted, say) reads as a store without accounts: for delivery it is one
  // that cannot be read.
  if (const auto* file = dynamic_cast<const TcorvIniMailboxContainer*>(&Users);
      file != nullptr && !PathExists(file->FileName)) {
    result.Status = TcrvmRecipientStatus::StoreFailed;
    result.Error = file->FileName + " is missing";
    return result;
  }
  TcorvMailboxPtr account;
  // A bare user name is looked up by name alone.
  const TcorvLookupResult found =
      Users.FindRecipient(std::string(local), at != std::string_view::npos ? result.Address : std::string(), account);
  if (found != TcorvLookupResult::Found) {
    // A store that cannot be read is told apart, so the sender retries
    // instead of bouncing the mail.
    result.Status =
        found == TcorvLookupResult::Unknown ? TcrvmRecipientStatus::Unknown : TcrvmRecipientStatus::StoreFailed;
    if (found != TcorvLookupResult::Unknown) result.Error = Users.LastErrorString();
    return result;
  }
  if (!IsSafeMailboxName(account->UserName)) {
    result.Status = TcrvmRecipientStatus::Unknown;
    return result;
  }
  result.Status = TcrvmRecipientStatus::Found;
  result.Mailbox = account->UserName;
  return result;
}

}  // namespace corv
