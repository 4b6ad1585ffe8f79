/*
 * Carries records between the forking parent and its worker over one socket pair, and gives each
 * side its signals and the worker's exit as things to poll. A record is one kind byte followed by
 * a payload. ParseChannelRecord reads that form back, and a TLS pair travels as certificate, NUL,
 * key. ForkWorker must create the SOCK_SEQPACKET pair before fork, so that each process keeps one
 * end in a TcorvChannel. ChildEnded reaps the worker, and TcorvSignalEvents reads pending signals
 * from a non-blocking signalfd.
 */
#include "platform/crvmWorkerProcess.h"

#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace corv {

bool ParseChannelRecord(std::string_view Record, TcorvRecordKind& Kind, std::string_view& Payload) {
  if (Record.empty()) return false;
  // The first byte is accepted only when it equals one of the four enumerators; any other byte
  // falls through to false. For example, "NREADY=1" gives Notify with the payload "READY=1".
  switch (static_cast<TcorvRecordKind>(Record.front())) {
    case TcorvRecordKind::Notify:
    case TcorvRecordKind::TlsPair:
    case TcorvRecordKind::ReopenLogs:
    case TcorvRecordKind::Stop:
      Kind = static_cast<TcorvRecordKind>(Record.front());
      Payload = Record.substr(1);
      return true;
  }
  return false;
}

std::string TlsPairPayload(std::string_view Certificate, std::string_view Key) {
  std::string payload;
  payload.reserve(Certificate.size() + 1 + Key.size());
  payload.append(Certificate).append(1, '\0').append(Key);
  return payload;
}

bool SplitTlsPair(std::string_view Payload, std::string_view& Certificate, std::string_view& Key) {
  const std::size_t nul = Payload.find('\0');
  // The payload is split at the first NUL, so any later NULs stay in Key. For "C\0K", nul is 1,
  // giving Certificate "C" and Key "K". A NUL at position 0 or at the last position leaves a part
  // empty and is refused.
  if (nul == std::string_view::npos || nul == 0 || nul + 1 == Payload.size()) return false;
  Certificate = Payload.substr(0, nul);
  Key = Payload.substr(nul + 1);
  return true;
}

TcorvChannel::~TcorvChannel() { Close(); }

void TcorvChannel::Adopt(int Fd) {
  Close();
  FFd = Fd;
}

void TcorvChannel::Close() {
  if (FFd >= 0) (void)::close(FFd);
  FFd = -1;
}

bool TcorvChannel::Send(TcorvRecordKind Kind, std::string_view Payload) const {
  // The limit counts the kind byte too, so a payload of exactly kMaxChannelRecord bytes is
  // refused.
  if (Payload.size() + 1 > kMaxChannelRecord) {
    errno = EMSGSIZE;
    return false;
  }
  const char kind = static_cast<char>(Kind);
  // The kind byte and the payload are gathered into one record without joining them in a buffer.
  // MSG_DONTWAIT makes a full peer queue fail with EAGAIN instead of blocking, and MSG_NOSIGNAL
  // turns a gone peer into EPIPE rather than SIGPIPE.
  iovec parts[2] = {{const_cast<char*>(&kind), 1}, {const_cast<char*>(Payload.data()), Payload.size()}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = 2;
  ssize_t sent;
  do {
    sent = ::sendmsg(FFd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent == static_cast<ssize_t>(Payload.size() + 1);
}

TcorvChannel::TReceived TcorvChannel::Receive(std::string& Buffer) {
  Buffer.resize(kMaxChannelRecord);
  ssize_t got;
  do {
    // MSG_TRUNC makes recv report the record's full length even when that is more than the buffer
    // holds. This is what lets the check below detect an oversize record, whose excess bytes are
    // discarded.
    got = ::recv(FFd, Buffer.data(), Buffer.size(), MSG_TRUNC);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    Buffer.clear();
    return TReceived::Failed;
  }
  if (got == 0) {
    // SOCK_SEQPACKET sends no empty record of its own: 0 is the peer's end.
    Buffer.clear();
    return TReceived::Closed;
  }
  if (static_cast<std::size_t>(got) > kMaxChannelRecord) {
    Buffer.clear();
    errno = EMSGSIZE;
    return TReceived::Failed;
  }
  Buffer.resize(static_cast<std::size_t>(got));
  return TReceived::Record;
}

bool ForkWorker(pid_t& Pid, TcorvChannel& Channel, std::string& Error) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    Error = "cannot make the socket pair to the worker process: " + std::string(std::strerror(errno));
    return false;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    Error = "cannot start the worker process: " + std::string(std::strerror(errno));
    (void)::close(pair[0]);
    (void)::close(pair[1]);
    return false;
  }
  Pid = pid;
  (void)::close(pair[pid == 0 ? 0 : 1]);
  Channel.Adopt(pair[pid == 0 ? 1 : 0]);
  return true;
}

bool ChildEnded(pid_t Pid, TcorvProcessEnd& End, bool Wait) {
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(Pid, &status, Wait ? 0 : WNOHANG);
  } while (got < 0 && errno == EINTR);
  // Under WNOHANG, got is 0 while the child still runs, and -1 when it cannot be waited for; both
  // return false.
  if (got != Pid) return false;
  End.Exited = WIFEXITED(status);
  End.Status = End.Exited ? WEXITSTATUS(status) : 0;
  End.Signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return true;
}

TcorvSignalEvents::TcorvSignalEvents(const sigset_t& Signals)
    : FFd(::signalfd(-1, &Signals, SFD_CLOEXEC | SFD_NONBLOCK)) {}

TcorvSignalEvents::~TcorvSignalEvents() {
  if (FFd >= 0) (void)::close(FFd);
}

int TcorvSignalEvents::Next() {
  signalfd_siginfo info{};
  ssize_t got;
  do {
    got = ::read(FFd, &info, sizeof info);
  } while (got < 0 && errno == EINTR);
  // The descriptor is non-blocking, so with no signal pending the read fails with EAGAIN and the
  // result is 0.
  return got == static_cast<ssize_t>(sizeof info) ? static_cast<int>(info.ssi_signo) : 0;
}

}  // namespace corv
