#include "server/crvmPeerGuard.h"

#include <algorithm>
#include <utility>

#include "common/crvmNetworks.h"

namespace corv {

std::string PeerKey(std::string_view AddressText) {
  const std::optional<TcorvIpAddress> address = TcorvIpAddress::Parse(AddressText);
  if (!address) return std::string(AddressText);
  if (!address->V6) return address->ToString();
  return address->Masked(64).ToString() + "/64";
}

std::string PeerWideKey(std::string_view AddressText) {
  const std::optional<TcorvIpAddress> address = TcorvIpAddress::Parse(AddressText);
  if (!address || !address->V6) return std::string();
  return address->Masked(56).ToString() + "/56";
}

namespace {

// The wide key counted beside a per-address key: the /56 of a /64 key.
std::string WideKeyOf(const std::string& Key) {
  if (!Key.ends_with("/64")) return std::string();
  return PeerWideKey(std::string_view(Key).substr(0, Key.size() - 3));
}

}  // namespace

// ---- TcorvAdmissionTicket ----

TcorvAdmissionTicket& TcorvAdmissionTicket::operator=(TcorvAdmissionTicket&& Other) noexcept {
  if (this != &Other) {
    Release();
    FCaps = std::exchange(Other.FCaps, nullptr);
    FKey = std::move(Other.FKey);
    Other.FKey.clear();
  }
  return *this;
}

void TcorvAdmissionTicket::Release() {
  if (FCaps == nullptr) return;
  FCaps->Release(FKey);
  FCaps = nullptr;
  FKey.clear();
}

// ---- TcorvConnectionCaps ----

bool TcorvConnectionCaps::AddressFull(const std::string& Key) const {
  if (Key.empty() || FMaxPerAddress == 0) return false;
  for (const std::string& key : {Key, WideKeyOf(Key)}) {
    if (key.empty()) continue;
    const auto it = FOpenFrom.find(key);
    if (it != FOpenFrom.end() && it->second >= FMaxPerAddress) return true;
  }
  return false;
}

TcorvAdmission TcorvConnectionCaps::Admit(const std::string& Key, TcorvAdmissionTicket& Ticket) {
  Ticket.Release();
  TLockGuard guard(FLock);
  if (FMaxTotal != 0 && FOpen >= FMaxTotal) return TcorvAdmission::TooMany;
  if (AddressFull(Key)) return TcorvAdmission::TooManyFromAddress;
  AddFrom(Key);
  ++FOpen;
  Ticket.FCaps = this;
  Ticket.FKey = Key;
  return TcorvAdmission::Admitted;
}

TcorvAdmission TcorvConnectionCaps::Readmit(const std::string& Key, TcorvAdmissionTicket& Ticket) {
  if (Ticket.FCaps != this) return Admit(Key, Ticket);
  TLockGuard guard(FLock);
  if (Key == Ticket.FKey) return TcorvAdmission::Admitted;
  if (AddressFull(Key)) return TcorvAdmission::TooManyFromAddress;
  DropFrom(Ticket.FKey);
  AddFrom(Key);
  Ticket.FKey = Key;
  return TcorvAdmission::Admitted;
}

void TcorvConnectionCaps::Release(const std::string& Key) {
  TLockGuard guard(FLock);
  if (FOpen > 0) --FOpen;
  DropFrom(Key);
}

void TcorvConnectionCaps::AddFrom(const std::string& Key) {
  if (Key.empty()) return;
  ++FOpenFrom[Key];
  const std::string wide = WideKeyOf(Key);
  if (!wide.empty()) ++FOpenFrom[wide];
}

void TcorvConnectionCaps::DropFrom(const std::string& Key) {
  if (Key.empty()) return;
  for (const std::string& key : {Key, WideKeyOf(Key)}) {
    if (key.empty()) continue;
    const auto it = FOpenFrom.find(key);
    if (it != FOpenFrom.end() && --it->second == 0) FOpenFrom.erase(it);
  }
}

std::size_t TcorvConnectionCaps::Open() const {
  TLockGuard guard(FLock);
  return FOpen;
}

std::size_t TcorvConnectionCaps::OpenFrom(const std::string& Key) const {
  TLockGuard guard(FLock);
  const auto it = FOpenFrom.find(Key);
  return it == FOpenFrom.end() ? 0 : it->second;
}

// ---- TcorvLoginPenalty ----

std::chrono::milliseconds TcorvLoginPenalty::Failed(const std::string& Key, TClock::time_point Now) {
  if (FLimit.count() <= 0) return std::chrono::milliseconds(0);
  TLockGuard guard(FLock);
  auto found = FByKey.find(Key);
  if (found == FByKey.end()) {
    if (FEntries.size() >= kPenaltyAddresses) {
      FByKey.erase(FEntries.back().Key);
      FEntries.pop_back();
    }
    FEntries.push_front(TEntry{Key, 0, Now, Now});
    found = FByKey.emplace(Key, FEntries.begin()).first;
  } else {
    FEntries.splice(FEntries.begin(), FEntries, found->second);
  }
  TEntry& entry = *found->second;
  if (Now - entry.LastFailure >= kPenaltyMemory) entry.Failures = 0;
  entry.LastFailure = Now;
  entry.Failures = std::min(entry.Failures + 1, 30);
  // 2 s, 4 s, 8 s, ... : no shift past what the limit could ever need.
  const int doublings = std::min(entry.Failures - 1, 20);
  const std::chrono::milliseconds delay = std::min(FLimit, std::chrono::milliseconds(kFirstDelay.count() << doublings));
  entry.LastReply = std::max(Now, entry.LastReply) + delay;
  return std::chrono::ceil<std::chrono::milliseconds>(entry.LastReply - Now);
}

void TcorvLoginPenalty::Succeeded(const std::string& Key) {
  if (FLimit.count() <= 0) return;
  TLockGuard guard(FLock);
  const auto found = FByKey.find(Key);
  if (found == FByKey.end()) return;
  FEntries.erase(found->second);
  FByKey.erase(found);
}

std::size_t TcorvLoginPenalty::Size() const {
  TLockGuard guard(FLock);
  return FEntries.size();
}

}  // namespace corv
