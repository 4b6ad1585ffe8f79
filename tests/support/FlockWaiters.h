// What the kernel knows of flock() locks, so that tests can prove the order
// of events ("this thread is now waiting for that lock") without timing.
#pragma once

#include <string>

namespace corv::test {

// The number of flock() requests now blocked on the file Path (from
// /proc/locks); -1 when Path or /proc/locks cannot be read.
int FlockWaiters(const std::string& Path);

// Waits until at least Count requests are blocked on Path, counting the
// threads of this process that TcorvMutex has waiting for it (they try the
// lock without blocking, so the kernel does not list them). False if that has
// not happened after a generous deadline (a failed test, never a slow one).
bool WaitForFlockWaiters(const std::string& Path, int Count);

}  // namespace corv::test
