#include "support/CrashTrials.h"

#include <cstdlib>
#include <iostream>
#include <random>

namespace corv::test {

int CrashTrials() {
  const char* text = std::getenv("CORV_CRASH_TRIALS");
  const int n = text != nullptr ? std::atoi(text) : 0;
  return n > 0 ? n : 50;
}

std::uint32_t CrashRandomStart(const char* Test) {
  std::uint32_t value = std::random_device{}();
  if (const char* text = std::getenv("CORV_CRASH_RANDOM_START"); text != nullptr && *text != '\0') {
    value = static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10));
  }
  std::cout << Test << ": CORV_CRASH_RANDOM_START=" << value << " repeats this run\n";
  return value;
}

}  // namespace corv::test
