#include "server/crvmThreadPool.h"

#include <new>

namespace corv {

// One pool thread. Owned by its thread while it runs, then by the pool until
// it has been joined. Every field but Thread is read and written under the
// pool's lock, except that Task and Argument are set before the thread starts.
struct TcorvThreadPool::TWorker {
  explicit TWorker(TcorvThreadPool& APool) : Pool(APool) {}

  TcorvThreadPool& Pool;
  TcorvJoinableThread Thread;  // joined when the worker is freed
  std::condition_variable_any Wake;
  TTask Task = nullptr;  // the next task, set by Run
  void* Argument = nullptr;
  // Thread holds the thread's id: from then on the thread may end.
  bool Published = false;
  // In the idle list.
  bool Idle = false;
  TWorker* Previous = nullptr;
  TWorker* Next = nullptr;
};

TcorvThreadPool::TcorvThreadPool(void (*ThreadEnd)()) : FThreadEnd(ThreadEnd) {}

TcorvThreadPool::~TcorvThreadPool() { Stop(); }

void TcorvThreadPool::SetIdleTime(std::chrono::milliseconds Value) {
  TLockGuard guard(FLock);
  FIdleTime = Value;
}

void TcorvThreadPool::SetReserve(std::size_t Value) {
  TLockGuard guard(FLock);
  FReserve = Value;
}

std::size_t TcorvThreadPool::Threads() const {
  TLockGuard guard(FLock);
  return FThreads;
}

std::size_t TcorvThreadPool::IdleThreads() const {
  TLockGuard guard(FLock);
  return FIdleCount;
}

std::uint64_t TcorvThreadPool::CreatedThreads() const {
  TLockGuard guard(FLock);
  return FCreated;
}

void TcorvThreadPool::PushIdle(TWorker& Worker) {
  Worker.Previous = nullptr;
  Worker.Next = FIdle;
  if (FIdle != nullptr) FIdle->Previous = &Worker;
  FIdle = &Worker;
  Worker.Idle = true;
  ++FIdleCount;
}

void TcorvThreadPool::Unlink(TWorker& Worker) {
  if (!Worker.Idle) return;
  if (Worker.Previous != nullptr) {
    Worker.Previous->Next = Worker.Next;
  } else {
    FIdle = Worker.Next;
  }
  if (Worker.Next != nullptr) Worker.Next->Previous = Worker.Previous;
  Worker.Previous = Worker.Next = nullptr;
  Worker.Idle = false;
  --FIdleCount;
}

bool TcorvThreadPool::Run(TTask Task, void* Argument, std::size_t StackSize) {
  {
    TLockGuard guard(FLock);
    if (FStopping) return false;
    if (TWorker* const idle = FIdle; idle != nullptr) {
      Unlink(*idle);
      idle->Task = Task;
      idle->Argument = Argument;
      // Under the lock: once it is released the worker may run the task,
      // become idle again and, much later, end.
      idle->Wake.notify_one();
      return true;
    }
    ++FThreads;  // from here Stop waits for this thread
  }
  std::unique_ptr<TWorker> worker(new (std::nothrow) TWorker(*this));
  if (worker) {
    worker->Task = Task;
    worker->Argument = Argument;
  }
  if (!worker || !worker->Thread.Start(&TcorvThreadPool::ThreadMain, worker.get(), StackSize)) {
    TLockGuard guard(FLock);
    --FThreads;
    FEnded.notify_all();
    return false;
  }
  TLockGuard guard(FLock);
  ++FCreated;
  worker->Published = true;
  (void)worker.release();  // its thread owns it now
  FEnded.notify_all();     // a thread that waits to end may go on
  return true;
}

void* TcorvThreadPool::ThreadMain(void* Worker) {
  TWorker& worker = *static_cast<TWorker*>(Worker);
  worker.Pool.Work(worker);
  return nullptr;
}

void TcorvThreadPool::Work(TWorker& Worker) {
  TTask task = Worker.Task;
  void* argument = Worker.Argument;
  for (;;) {
    try {
      task(argument);
    } catch (...) {
      // A task's error ends that task only.
    }
    ResetThreadState();
    TLockGuard guard(FLock);
    Worker.Task = nullptr;
    if (FStopping) break;
    PushIdle(Worker);
    const auto deadline = std::chrono::steady_clock::now() + FIdleTime;
    bool bounded = true;
    while (Worker.Task == nullptr && !FStopping) {
      if (!bounded) {
        Worker.Wake.wait(FLock);
      } else if (Worker.Wake.wait_until(FLock, deadline) == std::cv_status::timeout && Worker.Task == nullptr) {
        // Idle for the whole time: this thread ends unless the reserve needs it.
        if (FIdleCount > FReserve && Worker.Published) break;
        bounded = false;
      }
    }
    if (Worker.Task == nullptr) {
      Unlink(Worker);
      break;
    }
    task = Worker.Task;
    argument = Worker.Argument;
  }
  if (FThreadEnd != nullptr) FThreadEnd();
  std::unique_ptr<TWorker> previous;
  {
    TLockGuard guard(FLock);
    while (!Worker.Published) FEnded.wait(FLock);
    previous = Retire(Worker);
  }
  // Freeing it joins it: it has ended, or is about to.
  previous.reset();
}

std::unique_ptr<TcorvThreadPool::TWorker> TcorvThreadPool::Retire(TWorker& Worker) {
  std::unique_ptr<TWorker> previous = std::move(FLastEnded);
  FLastEnded.reset(&Worker);
  --FThreads;
  FEnded.notify_all();
  return previous;
}

void TcorvThreadPool::Stop() {
  std::unique_ptr<TWorker> last;
  {
    TLockGuard guard(FLock);
    FStopping = true;
    for (TWorker* worker = FIdle; worker != nullptr; worker = worker->Next) worker->Wake.notify_one();
    while (FThreads > 0) FEnded.wait(FLock);
    last = std::move(FLastEnded);
    FStopping = false;
  }
  // Each thread that ended joined the one that ended before it: joining the
  // last joins them all.
  last.reset();
}

}  // namespace corv
