/*
 * Keeps a map of live sessions under one lock. Register hands back a move-only registration whose
 * Reset unregisters its id. List and Kick call into sessions while holding the lock, so Unregister
 * blocks until they finish.
 */
#include "sessions/crvmSessionRegistry.h"

#include <utility>

#include "common/D7StringList.h"

namespace corv {

// The source's registry is nulled, so only one handle ever unregisters the id.
TcorvSessionRegistration::TcorvSessionRegistration(TcorvSessionRegistration&& Other) noexcept
    : FRegistry(std::exchange(Other.FRegistry, nullptr)), FId(Other.FId) {}

TcorvSessionRegistration& TcorvSessionRegistration::operator=(TcorvSessionRegistration&& Other) noexcept {
  if (this != &Other) {
    // The id this handle already held is released first, so assigning over a live registration
    // does not leak its entry.
    Reset();
    FRegistry = std::exchange(Other.FRegistry, nullptr);
    FId = Other.FId;
  }
  return *this;
}

void TcorvSessionRegistration::Reset() {
  if (FRegistry == nullptr) return;
  FRegistry->Unregister(FId);
  FRegistry = nullptr;
}

TcorvSessionRegistration TcorvSessionRegistry::Register(TcorvLiveSession& Session, std::string User,
                                                        std::string Address, std::time_t Since) {
  TLockGuard guard(FLock);
  // Each registration gets the next id, so a handle never removes another session's entry.
  const std::uint64_t id = FNextId++;
  FEntries.emplace(id, TEntry{&Session, std::move(User), std::move(Address), Since});
  return TcorvSessionRegistration(this, id);
}

void TcorvSessionRegistry::Unregister(std::uint64_t Id) {
  // Waits for a List or Kick that is calling the session: once this
  // returns, nothing here touches it again.
  TLockGuard guard(FLock);
  FEntries.erase(Id);
}

std::vector<TcorvSessionInfo> TcorvSessionRegistry::List() const {
  TLockGuard guard(FLock);
  std::vector<TcorvSessionInfo> result;
  result.reserve(FEntries.size());
  for (const auto& [id, entry] : FEntries) {
    result.push_back(TcorvSessionInfo{entry.User, entry.Address, std::string(entry.Session->StateName()),
                                      entry.Since, entry.Session->BytesSent()});
  }
  return result;
}

int TcorvSessionRegistry::Kick(std::string_view User) {
  TLockGuard guard(FLock);
  int kicked = 0;
  for (auto& [id, entry] : FEntries) {
    // Names are compared with SameText. Every matching session is kicked, and the count is
    // returned, 0 when none match.
    if (!SameText(entry.User, User)) continue;
    entry.Session->Kick();
    ++kicked;
  }
  return kicked;
}

std::size_t TcorvSessionRegistry::Count() const {
  TLockGuard guard(FLock);
  return FEntries.size();
}

}  // namespace corv
