/*
 * Blocks the stop signals and receives three of them through a signalfd, so Wait can poll that
 * descriptor beside standard input and return the signal's number, or 0 at end of input.
 */
#include "support/StopSignals.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>

namespace corv::test {

TStopSignals::TStopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  sigaddset(&signals, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // SIGPIPE stays blocked but is left out of the descriptor, so a broken pipe never stops the
  // program.
  sigdelset(&signals, SIGPIPE);
  FHandle = signalfd(-1, &signals, SFD_CLOEXEC);
  if (FHandle < 0) std::perror("signalfd");
}

TStopSignals::~TStopSignals() {
  if (FHandle >= 0) close(FHandle);
}

int TStopSignals::Wait() {
  pollfd waits[2] = {{STDIN_FILENO, POLLIN, 0}, {FHandle, POLLIN, 0}};
  for (;;) {
    if (poll(waits, 2, -1) < 0) continue;
    if (waits[1].revents != 0) {
      signalfd_siginfo info{};
      if (read(FHandle, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        return static_cast<int>(info.ssi_signo);
      }
      return SIGTERM;  // a signal came, though it could not be read
    }
    if (waits[0].revents != 0) {
      char buffer[256];
      // Input is read and dropped; only its end or a read error ends the wait.
      if (read(STDIN_FILENO, buffer, sizeof buffer) <= 0) return 0;
    }
  }
}

}  // namespace corv::test
