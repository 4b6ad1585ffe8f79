#include "service/crvmPrivilegeSeparation.h"

#include <linux/capability.h>
#include <pthread.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>

#include "auth/crvmPasswordSchemes.h"
#include "platform/crvmEventLog.h"
#include "platform/crvmPrivileges.h"
#include "platform/crvmServiceManager.h"
#include "platform/crvmThread.h"
#include "platform/crvmWorkerProcess.h"
#include "service/crvmPop3Main.h"

namespace corv {

namespace {

// The worker: drops, starts the threads, then waits for a signal or a record
// of the part. Its exit status is 0 after a stop, 1 after a failed start.
int RunWorker(TcorvaneMailPOP3Server& Service, TcorvChannel& Channel, std::chrono::microseconds Watchdog,
              const sigset_t& Signals) {
  // What systemd is told goes through the part, the process it started.
  RelayServiceNotifications(Channel, Watchdog);
  if (!Service.CompleteStart()) {
    NotifyServiceStatus(Service.StartError());
    Service.ServiceStop();
    return 1;
  }
  NotifyServiceReady();
  if (RunByServiceManager()) Service.StartMonitor();

  TcorvSignalEvents events(Signals);
  std::string record;
  bool running = events.Valid();
  while (running) {
    TcorvWaitItem items[2] = {{events.Handle()}, {Channel.Handle()}};
    if (WaitForReadable(items, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (items[0].Ready) {
      for (int signal = events.Next(); signal != 0; signal = events.Next()) {
        // SIGHUP sent to every process of the service: the logs are the
        // worker's to reopen; the TLS pair comes from the part's own SIGHUP.
        if (signal == SIGHUP) {
          Service.ReopenLogs();
        } else {
          running = false;
        }
      }
    }
    if (!running || !items[1].Ready) continue;
    // The worker's end of the pair is blocking: it was readable, so this
    // takes one record, or the part's end.
    switch (Channel.Receive(record)) {
      case TcorvChannel::TReceived::Closed:
        running = false;  // the part has gone: nobody would pass the watchdog's pings on
        continue;
      case TcorvChannel::TReceived::Failed:
        if (errno != EMSGSIZE && errno != EAGAIN) running = false;
        continue;
      case TcorvChannel::TReceived::Record:
        break;
    }
    TcorvRecordKind kind;
    std::string_view payload;
    if (!ParseChannelRecord(record, kind, payload)) continue;
    switch (kind) {
      case TcorvRecordKind::TlsPair: {
        std::string_view certificate, key;
        if (SplitTlsPair(payload, certificate, key)) Service.TakeTlsPair(certificate, key);
        break;
      }
      case TcorvRecordKind::ReopenLogs:
        Service.ReopenLogs();
        break;
      case TcorvRecordKind::Stop:
        running = false;
        break;
      case TcorvRecordKind::Notify:
        break;  // the part's to send, never the worker's to take
    }
    WipeSecret(record);  // it may have held the key
  }
  NotifyServiceStopping();
  Service.ServiceStop();
  return 0;
}

// The privileged part: relays, reloads and forwards until the worker ends.
int RunPrivilegedPart(TcorvaneMailPOP3Server& Service, TcrvmEventLog& EventLog, TcorvChannel& Channel, pid_t Worker,
                      const sigset_t& Signals) {
  // Ports are open and the worker has its user: from now on the part only
  // reads files of others (the TLS pair, the event log in the service's
  // folder) and removes the LMTP socket from a folder of another user.
  std::string error;
  if (!KeepOnlyCapabilities({CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}, error)) {
    EventLog.LogMessage("The privileged part keeps its other capabilities: " + error, TEventType::Error);
  }
  TcorvSignalEvents events(Signals);
  std::string record;
  TcorvProcessEnd end;
  bool ended = false;
  bool served = false;  // the worker said it was ready
  while (!ended) {
    TcorvWaitItem items[2] = {{events.Handle()}, {Channel.Handle()}};
    const std::size_t count = Channel.Valid() ? 2 : 1;
    if (WaitForReadable(items, count, -1) < 0 && errno != EINTR) {
      // Nothing to wait with: take the worker's end the plain way.
      ended = ChildEnded(Worker, end, true);
      break;
    }
    if (items[0].Ready) {
      for (int signal = events.Next(); signal != 0; signal = events.Next()) {
        if (signal == SIGCHLD) {
          ended = ChildEnded(Worker, end);
        } else if (signal == SIGHUP) {
          // A renewed certificate: the worker cannot read the files, so
          // their bytes go to it; it reopens its logs as well.
          std::string certificate, key;
          if (Service.ReadTlsFiles(certificate, key)) {
            std::string payload = TlsPairPayload(certificate, key);
            if (!Channel.Send(TcorvRecordKind::TlsPair, payload)) {
              EventLog.LogMessage("Cannot hand the TLS pair to the worker process: " + std::string(std::strerror(errno)) +
                                      "; the certificate loaded before stays in use",
                                  TEventType::Error);
            }
            WipeSecret(payload);
            WipeSecret(key);
          }
          (void)Channel.Send(TcorvRecordKind::ReopenLogs, {});  // a worker gone shows as its end
        } else {
          // SIGTERM or SIGINT. Under systemd the worker has it too; run any
          // other way, it learns it from here.
          (void)Channel.Send(TcorvRecordKind::Stop, {});
        }
      }
    }
    if (!ended && count == 2 && items[1].Ready) {
      switch (Channel.Receive(record)) {
        case TcorvChannel::TReceived::Record: {
          TcorvRecordKind kind;
          std::string_view payload;
          if (ParseChannelRecord(record, kind, payload) && kind == TcorvRecordKind::Notify &&
              RelayServiceNotification(payload)) {  // anything else the worker sends is dropped
            served = served || payload == "READY=1";
          }
          break;
        }
        case TcorvChannel::TReceived::Closed:
          Channel.Close();  // the worker is ending: SIGCHLD follows
          break;
        case TcorvChannel::TReceived::Failed:
          break;
      }
    }
  }
  if (!ended) (void)ChildEnded(Worker, end, true);
  // A worker ends with 0 only after a stop (SIGTERM, SIGINT, the part's
  // request); anything else is a failure, which systemd restarts.
  if (end.Exited && end.Status == 0) return 0;
  const std::string text =
      std::string(SServiceError) + "the worker process " + std::to_string(Worker) + " ended: " + end.Text();
  EventLog.LogMessage(text, TEventType::Error);
  // A worker whose start failed has told systemd why; that status stays.
  if (served || !end.Exited) NotifyServiceStatus(text);
  return 1;
}

}  // namespace

int RunSeparated(TcorvaneMailPOP3Server& Service, TcrvmEventLog& EventLog, const sigset_t& Signals) {
  // The part learns of the worker's end by SIGCHLD, blocked before the fork
  // so that it is never missed.
  sigset_t partSignals = Signals;
  sigaddset(&partSignals, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &partSignals, nullptr);
  // What systemd asked of this process, for the worker's monitor.
  const std::chrono::microseconds watchdog = ServiceWatchdogInterval();
  pid_t worker = 0;
  TcorvChannel channel;
  std::string error;
  if (!ForkWorker(worker, channel, error)) {
    const std::string text = std::string(SServiceError) + error;
    EventLog.LogMessage(text, TEventType::Error);
    NotifyServiceStatus(text);
    return 1;
  }
  if (worker == 0) {
    sigset_t childSignal;
    sigemptyset(&childSignal);
    sigaddset(&childSignal, SIGCHLD);
    pthread_sigmask(SIG_UNBLOCK, &childSignal, nullptr);
    return RunWorker(Service, channel, watchdog, Signals);
  }
  return RunPrivilegedPart(Service, EventLog, channel, worker, partSignals);
}

}  // namespace corv
