#include "server/crvmThreadPool.h"

#include <new>

namespace corv {

// One pool thread. Owned by its thread while it runs, then by the pool until
// it has been joined. Fields are read and written under the pool's lock, but
// Thread (its creator's, then its joiner's), and Task and Argument, which the
// thread reads after its start or after a post of Wake.
struct TcorvThreadPool::TWorker {
  explicit TWorker(TcorvThreadPool& APool) : Pool(APool) {}

  TcorvThreadPool& Pool;
  TcorvJoinableThread Thread;  // joined when the worker is freed
  // Posted once by whoever takes the worker off the idle list: Run with a
  // task, Stop without one.
  TcorvSemaphore Wake;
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
  TWorker* idle = nullptr;
  {
    TLockGuard guard(FLock);
    if (FStopping) return false;
    idle = FIdle;
    if (idle != nullptr) {
      Unlink(*idle);
      idle->Task = Task;
      idle->Argument = Argument;
    } else {
      ++FThreads;  // from here Stop waits for this thread
      // Counted before the thread runs: it may serve its connection and
      // go idle before Start returns here.
      ++FCreated;
    }
  }
  if (idle != nullptr) {
    // Off the idle list, the worker waits for this post whatever else
    // happens: it cannot have ended.
    idle->Wake.Post();
    return true;
  }
  std::unique_ptr<TWorker> worker(new (std::nothrow) TWorker(*this));
  if (worker) {
    worker->Task = Task;
    worker->Argument = Argument;
  }
  if (!worker || !worker->Thread.Start(&TcorvThreadPool::ThreadMain, worker.get(), StackSize)) {
    TLockGuard guard(FLock);
    --FThreads;
    --FCreated;
    FEnded.notify_all();
    return false;
  }
  TLockGuard guard(FLock);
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
  while (task != nullptr) {
    try {
      task(argument);
    } catch (...) {
      // A task's error ends that task only.
    }
    ResetThreadState();
    task = NextTask(Worker, argument);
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

TcorvThreadPool::TTask TcorvThreadPool::NextTask(TWorker& Worker, void*& Argument) {
  int idleTime = 0;
  {
    TLockGuard guard(FLock);
    if (FStopping) return nullptr;
    PushIdle(Worker);
    idleTime = static_cast<int>(FIdleTime.count());
  }
  if (!Worker.Wake.Wait(idleTime)) {
    {
      TLockGuard guard(FLock);
      // Idle for the whole time: this thread ends unless the reserve needs it.
      if (Worker.Idle && FIdleCount > FReserve && Worker.Published) {
        Unlink(Worker);
        return nullptr;
      }
    }
    // One of the reserve, or taken off the list meanwhile: the post comes.
    (void)Worker.Wake.Wait(-1);
  }
  // The post orders what Run or Stop wrote before it.
  Argument = Worker.Argument;
  return Worker.Task;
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
    while (FIdle != nullptr) {
      TWorker* const worker = FIdle;
      Unlink(*worker);
      worker->Task = nullptr;  // ends it
      worker->Wake.Post();
    }
    while (FThreads > 0) FEnded.wait(FLock);
    last = std::move(FLastEnded);
    FStopping = false;
  }
  // Each thread that ended joined the one that ended before it: joining the
  // last joins them all.
  last.reset();
}

}  // namespace corv
