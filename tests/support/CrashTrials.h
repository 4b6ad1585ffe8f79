// The number of crash trials a run makes and the start of their random
// numbers, shared by the crash-injection tests.
#pragma once

#include <cstdint>

namespace corv::test {

// CORV_CRASH_TRIALS when it holds a positive number, else 50.
int CrashTrials();

// CORV_CRASH_RANDOM_START when set, else a random value; printed with Test's
// name, so that a failed run can be repeated exactly.
std::uint32_t CrashRandomStart(const char* Test);

}  // namespace corv::test
