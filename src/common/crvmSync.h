// A mutex annotated for clang's -Wthread-safety analysis, and its scoped guard.
#pragma once

#include <mutex>

#if defined(__clang__)
#define CORV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define CORV_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) CORV_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY CORV_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) CORV_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) CORV_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) CORV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) CORV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) CORV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) CORV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) CORV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS CORV_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace corv {

// The critical section of the design: a process-local mutex.
class CAPABILITY("mutex") TCriticalSection {
 public:
  TCriticalSection() = default;
  TCriticalSection(const TCriticalSection&) = delete;
  TCriticalSection& operator=(const TCriticalSection&) = delete;

  void Enter() ACQUIRE() { FMutex.lock(); }
  void Leave() RELEASE() { FMutex.unlock(); }
  // For std::condition_variable_any and std::unique_lock.
  void lock() ACQUIRE() { FMutex.lock(); }
  void unlock() RELEASE() { FMutex.unlock(); }

 private:
  std::mutex FMutex;
};

// Holds a TCriticalSection for the lifetime of the guard.
class SCOPED_CAPABILITY TLockGuard {
 public:
  explicit TLockGuard(TCriticalSection& Section) ACQUIRE(Section) : FSection(Section) { FSection.Enter(); }
  ~TLockGuard() RELEASE() { FSection.Leave(); }
  TLockGuard(const TLockGuard&) = delete;
  TLockGuard& operator=(const TLockGuard&) = delete;

 private:
  TCriticalSection& FSection;
};

}  // namespace corv
