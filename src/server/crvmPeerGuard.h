// What a server keeps per client address to stand up to floods and password
// guessing: the caps on connections open at once and the login penalty.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/crvmSync.h"

namespace corv {

// The key under which a client address is counted: an IPv4 address itself
// (an IPv4-mapped IPv6 address is the IPv4 one), an IPv6 address by its /64,
// the share one subscriber usually gets. Text that is no address is its own
// key.
std::string PeerKey(std::string_view AddressText);
// The wider block an IPv6 client is counted in as well: its /56, what many
// providers hand one subscriber ("2001:db8:1:200::/56"); empty for anything
// else.
std::string PeerWideKey(std::string_view AddressText);

enum class TcorvAdmission { Admitted, TooMany, TooManyFromAddress };

class TcorvConnectionCaps;

// One connection's place under the caps; the destructor gives it back.
// Owned by the connection; moved, never copied.
class TcorvAdmissionTicket {
 public:
  TcorvAdmissionTicket() = default;
  ~TcorvAdmissionTicket() { Release(); }
  TcorvAdmissionTicket(TcorvAdmissionTicket&& Other) noexcept { *this = std::move(Other); }
  TcorvAdmissionTicket& operator=(TcorvAdmissionTicket&& Other) noexcept;
  TcorvAdmissionTicket(const TcorvAdmissionTicket&) = delete;
  TcorvAdmissionTicket& operator=(const TcorvAdmissionTicket&) = delete;

  bool Held() const { return FCaps != nullptr; }
  // The per-address key counted; empty when the connection counts only in
  // the total (a trusted peer).
  const std::string& Key() const { return FKey; }
  void Release();

 private:
  friend class TcorvConnectionCaps;
  TcorvConnectionCaps* FCaps = nullptr;  // not owned; outlives every ticket
  std::string FKey;
};

// Connections open at once, in all and per address key. Thread safe.
class TcorvConnectionCaps {
 public:
  // 0: no limit. Set before the first Admit.
  void SetLimits(std::size_t MaxTotal, std::size_t MaxPerAddress) {
    FMaxTotal = MaxTotal;
    FMaxPerAddress = MaxPerAddress;
  }
  std::size_t MaxTotal() const { return FMaxTotal; }
  std::size_t MaxPerAddress() const { return FMaxPerAddress; }

  // Takes a place for a new connection into Ticket: in the total, and unless
  // Key is empty under Key, and under Key's wide key (the IPv6 /56 of an
  // IPv6 /64 key) too, each capped at MaxPerAddress. Nothing is taken unless
  // Admitted.
  TcorvAdmission Admit(const std::string& Key, TcorvAdmissionTicket& Ticket) EXCLUDES(FLock);
  // Moves a held ticket's per-address place to Key (empty: none), as when the
  // connection turns out to come from another client than its peer (a proxy
  // named the client). TooManyFromAddress leaves the ticket as it was.
  TcorvAdmission Readmit(const std::string& Key, TcorvAdmissionTicket& Ticket) EXCLUDES(FLock);

  std::size_t Open() const EXCLUDES(FLock);
  std::size_t OpenFrom(const std::string& Key) const EXCLUDES(FLock);

 private:
  friend class TcorvAdmissionTicket;
  void Release(const std::string& Key) EXCLUDES(FLock);
  bool AddressFull(const std::string& Key) const REQUIRES(FLock);
  // One connection more or fewer from Key and its wide key (none for an
  // empty key); no zero entry stays.
  void AddFrom(const std::string& Key) REQUIRES(FLock);
  void DropFrom(const std::string& Key) REQUIRES(FLock);

  std::size_t FMaxTotal = 0;
  std::size_t FMaxPerAddress = 0;
  mutable TCriticalSection FLock;
  std::size_t FOpen GUARDED_BY(FLock) = 0;
  std::unordered_map<std::string, std::size_t> FOpenFrom GUARDED_BY(FLock);  // no zero entries
};

// The delay of failed logins per address key: each failure doubles the
// delay of the next one's reply, from 2 s up to the limit; a success resets
// it. The replies to one key's failures go out one delay apart, however
// many connections the client fails on at once, so guessing in parallel
// gains nothing. At most kPenaltyAddresses keys are kept, the one that
// failed longest ago forgotten first, and a key that has not failed for
// kPenaltyMemory starts over. Thread safe.
class TcorvLoginPenalty {
 public:
  using TClock = std::chrono::steady_clock;
  static constexpr std::size_t kPenaltyAddresses = 8192;
  static constexpr std::chrono::hours kPenaltyMemory{1};
  static constexpr std::chrono::milliseconds kFirstDelay{2000};

  // The longest delay; 0 turns the penalty off. Set before the first Failed.
  void SetLimit(std::chrono::milliseconds Value) { FLimit = Value; }
  std::chrono::milliseconds Limit() const { return FLimit; }

  // Counts a failure from Key at Now and returns how long its reply waits:
  // its delay after Now, or after the reply to the key's previous failure
  // when that one is still waiting.
  std::chrono::milliseconds Failed(const std::string& Key, TClock::time_point Now = TClock::now()) EXCLUDES(FLock);
  // A login from Key succeeded: its next failure waits kFirstDelay again.
  void Succeeded(const std::string& Key) EXCLUDES(FLock);
  // Keys kept now.
  std::size_t Size() const EXCLUDES(FLock);

 private:
  struct TEntry {
    std::string Key;
    int Failures = 0;
    TClock::time_point LastFailure;
    TClock::time_point LastReply;  // when the latest failure's reply goes out
  };
  std::chrono::milliseconds FLimit{0};
  mutable TCriticalSection FLock;
  std::list<TEntry> FEntries GUARDED_BY(FLock);  // the latest failure first
  std::unordered_map<std::string, std::list<TEntry>::iterator> FByKey GUARDED_BY(FLock);
};

}  // namespace corv
