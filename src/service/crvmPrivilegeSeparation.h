// The service split in two processes, when root starts it with [GENERAL]
// RUN AS USER: a small privileged part and the worker that serves clients.
//
// The privileged part is the process that was started (systemd's main
// process). It has read everything only root may read and opened every
// listener (PrepareStart) before it forks; it then stays single-threaded
// and does only what needs root: on SIGHUP it reads the TLS certificate and
// key files named in corvMail.ini again and hands their bytes to the worker,
// which cannot read them; it passes the worker's systemd notifications on
// (READY=1, STATUS=, WATCHDOG=1: a stopped part or a stopped worker stops the
// watchdog's pings); it tells the worker to stop at SIGTERM or SIGINT; and
// when the worker has ended it removes the LMTP socket and exits, with a
// failure when the worker ended other than by a stop.
//
// The worker is the forked child. It gives up root for good
// (CompleteStart: the user's groups and ids, no capability, no new
// privileges, not dumpable, no core file), then starts every thread on the
// listeners it inherited and serves until SIGTERM, SIGINT, the part's stop or
// the part's end.
#pragma once

#include <signal.h>

namespace corv {

class TcorvaneMailPOP3Server;
class TcrvmEventLog;

// Runs the service split in two after a good PrepareStart for which
// SeparatesPrivileges() holds. Signals holds SIGTERM, SIGINT and SIGHUP,
// blocked in the calling thread, the only one. Returns in each process: the
// exit status that process ends with.
int RunSeparated(TcorvaneMailPOP3Server& Service, TcrvmEventLog& EventLog, const sigset_t& Signals);

}  // namespace corv
