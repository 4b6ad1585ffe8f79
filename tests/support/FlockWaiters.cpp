#include "support/FlockWaiters.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/crvmMutex.h"

namespace corv::test {

int FlockWaiters(const std::string& Path) {
  struct stat st;
  if (::stat(Path.c_str(), &st) != 0) return -1;
  char id[64];
  std::snprintf(id, sizeof id, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  std::ifstream locks("/proc/locks");
  if (!locks) return -1;
  // "1: -> FLOCK  ADVISORY  WRITE 14319 fe:00:10952883 0 EOF" is a blocked request.
  int waiters = 0;
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream words(line);
    std::string number, arrow, kind;
    words >> number >> arrow;
    if (arrow != "->") continue;
    words >> kind;
    if (kind != "FLOCK") continue;
    std::string word;
    while (words >> word) {
      if (word == id) ++waiters;
    }
  }
  return waiters;
}

bool WaitForFlockWaiters(const std::string& Path, int Count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (FlockWaiters(Path) + TcorvMutex::WaitingThreads(Path) < Count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace corv::test
