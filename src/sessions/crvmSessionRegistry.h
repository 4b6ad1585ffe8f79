// The registry of the sessions that are logged in now: what an
// administrator's "who" lists and what "kick" ends.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/crvmSync.h"

namespace corv {

// One logged-in session as the registry sees it. The session's own thread
// owns the object; while registered, the registry may call these from any
// thread, so they must be cheap and never block.
class TcorvLiveSession {
 public:
  virtual ~TcorvLiveSession() = default;
  // Bytes handed to the client so far.
  virtual std::uint64_t BytesSent() const = 0;
  // The dialogue's state in a word ("transaction", "update").
  virtual std::string_view StateName() const = 0;
  // Ends the session as a broken connection would: nothing it marked is
  // applied. Returns at once; the session's thread finds out and ends.
  virtual void Kick() = 0;
};

// What "who" shows of one session.
struct TcorvSessionInfo {
  std::string User;     // the account's name
  std::string Address;  // the client's address
  std::string State;
  std::time_t Since = 0;  // the login, wall clock
  std::uint64_t BytesSent = 0;
};

class TcorvSessionRegistry;

// A session's place in the registry, from its login to its end: the
// destructor takes it out, after which the registry never calls the
// session again. Movable, not copyable.
class TcorvSessionRegistration {
 public:
  TcorvSessionRegistration() = default;
  ~TcorvSessionRegistration() { Reset(); }
  TcorvSessionRegistration(TcorvSessionRegistration&& Other) noexcept;
  TcorvSessionRegistration& operator=(TcorvSessionRegistration&& Other) noexcept;
  TcorvSessionRegistration(const TcorvSessionRegistration&) = delete;
  TcorvSessionRegistration& operator=(const TcorvSessionRegistration&) = delete;

  // Leaves the registry now (nothing when not registered).
  void Reset();
  bool Registered() const { return FRegistry != nullptr; }

 private:
  friend class TcorvSessionRegistry;
  TcorvSessionRegistration(TcorvSessionRegistry* Registry, std::uint64_t Id) : FRegistry(Registry), FId(Id) {}

  TcorvSessionRegistry* FRegistry = nullptr;  // not owned; outlives every registration
  std::uint64_t FId = 0;
};

// The sessions logged in now, in the order they logged in. Registering and
// leaving take one short lock each; what a session counts while it runs
// (its bytes) it keeps itself, and the registry reads it only when asked.
// A kick and a session's end exclude each other: a session is kicked
// while registered or not at all.
//
// Threads: every member may be called from any thread.
class TcorvSessionRegistry {
 public:
  TcorvSessionRegistry() = default;
  TcorvSessionRegistry(const TcorvSessionRegistry&) = delete;
  TcorvSessionRegistry& operator=(const TcorvSessionRegistry&) = delete;

  // Session must stay alive until the registration returned is reset or
  // destroyed.
  [[nodiscard]] TcorvSessionRegistration Register(TcorvLiveSession& Session, std::string User, std::string Address,
                                                  std::time_t Since) EXCLUDES(FLock);
  std::vector<TcorvSessionInfo> List() const EXCLUDES(FLock);
  // Kicks every session of User (the account's name, any case); returns
  // how many.
  int Kick(std::string_view User) EXCLUDES(FLock);
  std::size_t Count() const EXCLUDES(FLock);

 private:
  friend class TcorvSessionRegistration;

  struct TEntry {
    TcorvLiveSession* Session;  // not owned; alive while its entry is here
    std::string User;
    std::string Address;
    std::time_t Since;
  };
  void Unregister(std::uint64_t Id) EXCLUDES(FLock);

  mutable TCriticalSection FLock;
  std::uint64_t FNextId GUARDED_BY(FLock) = 1;
  std::map<std::uint64_t, TEntry> FEntries GUARDED_BY(FLock);  // by id: the order of login
};

}  // namespace corv
