#include "platform/crvmThread.h"

#include <locale.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

namespace corv {

bool TcorvJoinableThread::Start(void* (*Body)(void*), void* Argument, std::size_t StackSize) {
  if (FStarted) return false;
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return false;
  bool ok = ::pthread_attr_setstacksize(&attr, std::max<std::size_t>(StackSize, PTHREAD_STACK_MIN)) == 0;
  if (ok) ok = ::pthread_create(&FId, &attr, Body, Argument) == 0;
  ::pthread_attr_destroy(&attr);
  FStarted = ok;
  return ok;
}

void TcorvJoinableThread::Join() {
  if (!FStarted) return;
  (void)::pthread_join(FId, nullptr);  // fails only for a thread that is not ours to join
  FStarted = false;
}

TcorvSemaphore::TcorvSemaphore() { (void)::sem_init(&FSemaphore, 0, 0); }  // cannot fail for a count of 0

TcorvSemaphore::~TcorvSemaphore() { (void)::sem_destroy(&FSemaphore); }

void TcorvSemaphore::Post() { (void)::sem_post(&FSemaphore); }  // fails only past SEM_VALUE_MAX

bool TcorvSemaphore::Wait(int Milliseconds) {
  if (Milliseconds < 0) {
    while (::sem_wait(&FSemaphore) != 0) {
      if (errno != EINTR) return false;
    }
    return true;
  }
  // The deadline on the wall clock, the one sem_timedwait takes: a clock
  // step makes the wait longer or shorter, nothing else.
  timespec until{};
  ::clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += Milliseconds / 1000;
  until.tv_nsec += static_cast<long>(Milliseconds % 1000) * 1000000L;
  if (until.tv_nsec >= 1000000000L) {
    ++until.tv_sec;
    until.tv_nsec -= 1000000000L;
  }
  while (::sem_timedwait(&FSemaphore, &until) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

void ResetThreadState() {
  errno = 0;
  (void)::uselocale(LC_GLOBAL_LOCALE);
}

TcorvWakeup::TcorvWakeup() : FHandle(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (FHandle < 0) FError = errno;
}

TcorvWakeup::~TcorvWakeup() {
  if (FHandle >= 0) ::close(FHandle);
}

void TcorvWakeup::Signal() {
  if (FHandle < 0) return;
  const std::uint64_t one = 1;
  (void)!::write(FHandle, &one, sizeof one);  // cannot fail short of overflow
}

void TcorvWakeup::Drain() {
  if (FHandle < 0) return;
  std::uint64_t count = 0;
  (void)!::read(FHandle, &count, sizeof count);  // EAGAIN when nothing was signalled
}

void TcorvWakeup::Wait(int Milliseconds) {
  TcorvWaitItem item{FHandle};
  (void)WaitForReadable(&item, 1, Milliseconds);
}

int WaitForReadable(TcorvWaitItem* Items, std::size_t Count, int Milliseconds) {
  // A handful of descriptors at most: the small buffer keeps the accept loop
  // free of allocations.
  pollfd small[4];
  std::vector<pollfd> large;
  pollfd* fds = small;
  if (Count > std::size(small)) {
    large.resize(Count);
    fds = large.data();
  }
  // A peer that is gone: its side shut (POLLRDHUP); poll reports POLLHUP
  // and POLLERR whatever is asked.
  for (std::size_t i = 0; i < Count; ++i) {
    fds[i] = pollfd{Items[i].Handle, static_cast<short>(Items[i].PeerGoneOnly ? POLLRDHUP : POLLIN), 0};
  }
  const int rc = ::poll(fds, static_cast<nfds_t>(Count), Milliseconds);
  for (std::size_t i = 0; i < Count; ++i) Items[i].Ready = rc > 0 && fds[i].revents != 0;
  return rc;
}

}  // namespace corv
