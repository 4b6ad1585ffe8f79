// Takes every password check slot of the process for the life of the object,
// with no wait allowed, so that the next costly check finds none free.
// Header only: include it from tests that link corv_auth.
#pragma once

#include <chrono>
#include <cstddef>

#include "auth/crvmPasswordSchemes.h"

namespace corv::test {

class TCheckSlotsTaken {
 public:
  TCheckSlotsTaken() : FLimit(CheckSlots().Limit()), FWait(CheckSlots().Wait()) {
    CheckSlots().SetLimit(1, std::chrono::milliseconds(0));
    FHeld = CheckSlots().Acquire();
  }
  ~TCheckSlotsTaken() { Free(); }
  TCheckSlotsTaken(const TCheckSlotsTaken&) = delete;
  TCheckSlotsTaken& operator=(const TCheckSlotsTaken&) = delete;

  bool Held() const { return FHeld; }
  // Gives the slot back and the limits as they were.
  void Free() {
    if (FHeld) CheckSlots().Release();
    FHeld = false;
    CheckSlots().SetLimit(FLimit, FWait);
  }

 private:
  const std::size_t FLimit;
  const std::chrono::milliseconds FWait;
  bool FHeld = false;
};

}  // namespace corv::test
