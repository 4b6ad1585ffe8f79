// Threads with a chosen stack size, and waiting on descriptors: a wake-up
// another thread can signal, and a wait for the first of a few descriptors
// to become readable.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <cstddef>
#include <cstdint>

namespace corv {

// A thread with a chosen stack size that another thread waits for (joins).
// Not thread safe: one owner starts and joins it.
class TcorvJoinableThread {
 public:
  TcorvJoinableThread() = default;
  // Joins first when still joinable.
  ~TcorvJoinableThread() { Join(); }
  TcorvJoinableThread(const TcorvJoinableThread&) = delete;
  TcorvJoinableThread& operator=(const TcorvJoinableThread&) = delete;

  // Starts Body(Argument) on a new thread whose stack holds StackSize bytes
  // (at least the system's minimum). False when the thread could not be
  // created: Body never runs and Argument stays the caller's. Only when not
  // joinable.
  bool Start(void* (*Body)(void*), void* Argument, std::size_t StackSize);
  // Waits until the thread has ended; harmless when not joinable. Never on
  // the thread itself.
  void Join();
  bool Joinable() const { return FStarted; }

 private:
  pthread_t FId{};
  bool FStarted = false;
};

// A counting semaphore between the threads of the process: Post adds one,
// Wait takes one, waiting for it. A Post to a thread that waits costs one
// wake-up and nothing else. Thread safe.
class TcorvSemaphore {
 public:
  TcorvSemaphore();
  ~TcorvSemaphore();
  TcorvSemaphore(const TcorvSemaphore&) = delete;
  TcorvSemaphore& operator=(const TcorvSemaphore&) = delete;

  void Post();
  // Takes one, waiting up to Milliseconds for it (-1: no limit); false when
  // the time ran out first.
  bool Wait(int Milliseconds);

 private:
  sem_t FSemaphore;
};

// Puts back what a task may have changed on the calling thread and the next
// task on it must not inherit: errno, and a locale of the thread's own (the
// process's locale applies again).
void ResetThreadState();

// An event counter (eventfd) one thread signals and another waits on, in a
// WaitForReadable set or alone. Owns its descriptor. Signal and Drain are
// thread safe; the descriptor stays until the object goes.
class TcorvWakeup {
 public:
  TcorvWakeup();
  ~TcorvWakeup();
  TcorvWakeup(const TcorvWakeup&) = delete;
  TcorvWakeup& operator=(const TcorvWakeup&) = delete;

  // False when the descriptor could not be made; errno then held the reason
  // right after construction (see Error).
  bool Valid() const { return FHandle >= 0; }
  int Error() const { return FError; }
  int Handle() const { return FHandle; }
  // Makes the wake-up readable until the next Drain.
  void Signal();
  // Takes every signal given so far; a later Signal makes it readable again.
  void Drain();
  // Waits until signalled or Milliseconds pass (-1: no limit); takes no signal.
  void Wait(int Milliseconds);

 private:
  int FHandle = -1;
  int FError = 0;
};

// One descriptor to wait on; Ready tells after WaitForReadable whether it
// has something to read (or an error or hang-up to report).
struct TcorvWaitItem {
  int Handle = -1;
  bool Ready = false;
  // A connected socket: ready only when its peer went away (closed or shut
  // its sending side, or reset the connection), not for data to read.
  bool PeerGoneOnly = false;
};

// Waits until one of Items is ready or Milliseconds pass (-1: no limit).
// The number of ready items, 0 when the time ran out, or -1 with errno set
// (EINTR when a signal came first).
int WaitForReadable(TcorvWaitItem* Items, std::size_t Count, int Milliseconds);

}  // namespace corv
