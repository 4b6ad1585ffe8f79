// Threads kept warm for one task after another: the connection threads of a
// server.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/crvmSync.h"
#include "platform/crvmThread.h"

namespace corv {

// A pool of threads, each running one task at a time to its end and then
// waiting for the next. A task goes to the thread that became idle last (its
// stack and caches are the warmest), or to a new thread when none is idle:
// there is no cap, the caller limits how many tasks run at once. A thread
// idle for IdleTime ends, unless it is one of the last Reserve idle threads.
// Owned by its user; no thread outlives it.
//
// Threads: every method may be called from any thread but a pool thread
// (Stop never from a task). Tasks run on the pool's threads, any number at
// once.
class TcorvThreadPool {
 public:
  using TTask = void (*)(void*);

  // How long a thread beyond the reserve waits for a task before it ends,
  // and how many idle threads wait for one however long it takes.
  static constexpr std::chrono::milliseconds kIdleTime{10000};
  static constexpr std::size_t kReserve = 4;

  // ThreadEnd (may be null) runs last on every pool thread before it ends.
  explicit TcorvThreadPool(void (*ThreadEnd)() = nullptr);
  // Stops first.
  ~TcorvThreadPool();
  TcorvThreadPool(const TcorvThreadPool&) = delete;
  TcorvThreadPool& operator=(const TcorvThreadPool&) = delete;

  // Applies to threads from their next idle wait on.
  void SetIdleTime(std::chrono::milliseconds Value) EXCLUDES(FLock);
  void SetReserve(std::size_t Value) EXCLUDES(FLock);

  // Runs Task(Argument) on an idle thread, or on a new one whose stack
  // holds StackSize bytes. False when no thread was idle and none could be
  // created (or the pool is stopping): Task never runs and Argument stays
  // the caller's.
  bool Run(TTask Task, void* Argument, std::size_t StackSize) EXCLUDES(FLock);
  // Waits until every task that runs has returned, then ends every thread
  // and waits until each has ended. Afterwards the pool holds no thread and
  // Run starts new ones.
  void Stop() EXCLUDES(FLock);

  // Threads that have not ended, idle or running a task.
  std::size_t Threads() const EXCLUDES(FLock);
  // Threads waiting for a task.
  std::size_t IdleThreads() const EXCLUDES(FLock);
  // Threads started since the pool was made.
  std::uint64_t CreatedThreads() const EXCLUDES(FLock);

 private:
  struct TWorker;

  static void* ThreadMain(void* Worker);
  void Work(TWorker& Worker) EXCLUDES(FLock);
  // After a task: waits on the idle list for the next one. Null when the
  // thread is to end (trimmed, or the pool stops).
  TTask NextTask(TWorker& Worker, void*& Argument) EXCLUDES(FLock);
  // Called last by a thread that ends: hands its own worker to whoever ends
  // or stops next (to be joined) and returns the one to join now.
  std::unique_ptr<TWorker> Retire(TWorker& Worker) REQUIRES(FLock);
  void PushIdle(TWorker& Worker) REQUIRES(FLock);
  void Unlink(TWorker& Worker) REQUIRES(FLock);

  void (*const FThreadEnd)();
  mutable TCriticalSection FLock;
  std::condition_variable_any FEnded;  // a thread ended or was published; signalled under FLock
  std::chrono::milliseconds FIdleTime GUARDED_BY(FLock) = kIdleTime;
  std::size_t FReserve GUARDED_BY(FLock) = kReserve;
  bool FStopping GUARDED_BY(FLock) = false;
  std::size_t FThreads GUARDED_BY(FLock) = 0;
  std::size_t FIdleCount GUARDED_BY(FLock) = 0;
  std::uint64_t FCreated GUARDED_BY(FLock) = 0;
  // The idle threads, the latest to become idle first (intrusive list).
  TWorker* FIdle GUARDED_BY(FLock) = nullptr;
  // The thread that ended last, not joined yet: the next one to end joins it.
  std::unique_ptr<TWorker> FLastEnded GUARDED_BY(FLock);
};

}  // namespace corv
