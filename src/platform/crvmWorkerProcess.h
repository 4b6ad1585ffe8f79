// A service split in two processes: the privileged part that forks, and the
// worker that serves clients without privileges. What passes between them
// goes over a socket pair as whole records; signals reach each as events it
// can wait for beside that pair.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/crvmProcess.h"

namespace corv {

// The kind of a record, its first byte.
enum class TcorvRecordKind : char {
  Notify = 'N',      // worker to part: one systemd notification ("READY=1", "STATUS=...")
  TlsPair = 'T',     // part to worker: the TLS certificate chain, a NUL byte, then the key (PEM)
  ReopenLogs = 'L',  // part to worker: close the log files, so that the next lines open them afresh
  Stop = 'S',        // part to worker: stop, as at SIGTERM
};

// The largest record either end sends or takes: room for a long certificate
// chain and its key.
inline constexpr std::size_t kMaxChannelRecord = 128 * 1024;

// Reads a received record: its kind and what follows the kind byte. False
// for an empty record or a kind byte that names no kind.
bool ParseChannelRecord(std::string_view Record, TcorvRecordKind& Kind, std::string_view& Payload);

// The payload of a TlsPair record: Certificate, a NUL byte, Key.
std::string TlsPairPayload(std::string_view Certificate, std::string_view Key);
// Splits a TlsPair payload at its first NUL byte (PEM text holds none).
// False when there is none, or either part is empty.
bool SplitTlsPair(std::string_view Payload, std::string_view& Certificate, std::string_view& Key);

// One end of the socket pair (AF_UNIX, SOCK_SEQPACKET: each record arrives
// whole or not at all, and records of several sending threads never mix).
// Owns its descriptor. Send may be called by any thread; Receive by one.
class TcorvChannel {
 public:
  TcorvChannel() = default;
  ~TcorvChannel();
  TcorvChannel(const TcorvChannel&) = delete;
  TcorvChannel& operator=(const TcorvChannel&) = delete;

  bool Valid() const { return FFd >= 0; }
  int Handle() const { return FFd; }
  // Takes Fd as this end (closing the one held before).
  void Adopt(int Fd);
  void Close();

  // Sends one record without ever waiting: a peer that does not read (a
  // stopped process) costs the record, not the sender. False with errno set
  // (EMSGSIZE for more than kMaxChannelRecord bytes, EAGAIN when the peer's
  // queue is full, EPIPE when the peer has gone).
  bool Send(TcorvRecordKind Kind, std::string_view Payload) const;

  enum class TReceived { Record, Closed, Failed };
  // Waits for the next record and puts its bytes in Buffer (Record).
  // Closed: the peer has gone. Failed, with errno set: the receive failed,
  // or the record was longer than kMaxChannelRecord (EMSGSIZE; it is
  // dropped, and the next Receive takes the record after it).
  TReceived Receive(std::string& Buffer);

 private:
  int FFd = -1;
};

// Forks the calling process, which must run one thread only, with a socket
// pair between parent and child. Returns in both: in the child with Pid 0,
// in the parent with the child's id; Channel is each one's own end. False
// in the calling process, with Error set, when the pair or the fork fails.
bool ForkWorker(pid_t& Pid, TcorvChannel& Channel, std::string& Error);

// Whether the child Pid has ended, without waiting unless Wait: true once
// it has (End says how, and the child is reaped); false while it runs, or
// when it cannot be waited for.
bool ChildEnded(pid_t Pid, TcorvProcessEnd& End, bool Wait = false);

// The signals of a set as readable events (signalfd). The signals must be
// blocked in every thread, so that none is delivered the ordinary way.
// Owns its descriptor; one thread reads it.
class TcorvSignalEvents {
 public:
  explicit TcorvSignalEvents(const sigset_t& Signals);
  ~TcorvSignalEvents();
  TcorvSignalEvents(const TcorvSignalEvents&) = delete;
  TcorvSignalEvents& operator=(const TcorvSignalEvents&) = delete;

  bool Valid() const { return FFd >= 0; }
  int Handle() const { return FFd; }
  // The next pending signal's number, or 0 when none is pending.
  int Next();

 private:
  int FFd = -1;
};

}  // namespace corv
