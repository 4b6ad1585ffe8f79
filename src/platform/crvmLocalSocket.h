// Unix stream sockets for local control: a listener that only its owner's
// peers reach, the peer's user, and non-blocking reads and writes for a
// single-threaded loop over a few such connections.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace corv {

// The folder of the service's runtime files, ending in "/": the first of
// the folders in $RUNTIME_DIRECTORY (systemd's RuntimeDirectory=) when it is
// set, else Fallback.
std::string RuntimeFolder(const std::string& Fallback);

// A listening socket at Path with the file mode Mode, given to Owner and
// Group (before any peer can connect; -1 leaves them; only a process that
// runs as root gives it away, any other keeps it), non-blocking and
// closed on exec. A socket file left by an earlier run is replaced; one
// that a running process still answers on is not (EADDRINUSE), nor is any
// other kind of file. -1 with Error set ("unix:PATH: bind: ...") on failure.
int ListenLocal(const std::string& Path, unsigned Mode, uid_t Owner, gid_t Group, std::string& Error);
// Connects to the socket at Path; the descriptor stays blocking, with
// receive and send time-outs of TimeoutMs. -1 with Error set on failure.
int ConnectLocal(const std::string& Path, int TimeoutMs, std::string& Error);
// A pending connection of the listener Handle, non-blocking and closed on
// exec; -1 when none is pending or accept failed.
int AcceptLocal(int Handle);
// The user id of the process at the other end of the connected Unix socket
// Handle (SO_PEERCRED, as it was when it connected). False when unknown.
bool LocalPeerUser(int Handle, uid_t& Uid);
// Reads what is there, without waiting: the bytes read, 0 when the peer
// closed, -1 with errno set (EAGAIN: nothing yet).
long ReceiveNow(int Handle, char* Buffer, std::size_t Size);
// Writes what the socket takes now, never raising SIGPIPE: the bytes
// written, -1 with errno set (EAGAIN: full for now).
long SendNow(int Handle, const char* Data, std::size_t Size);
void CloseHandle(int Handle);
// The process's effective user id.
uid_t EffectiveUser();

// One descriptor of a WaitForEvents call: what to wait for, what came.
struct TcorvPollItem {
  int Handle = -1;
  bool WantRead = true;
  bool WantWrite = false;
  bool Readable = false;  // data, a closed peer, or an error: a read tells which
  bool Writable = false;
  bool Failed = false;    // hang-up or error
};

// Waits until one of Items is ready or Milliseconds pass (-1: no limit).
// The number ready, 0 when the time ran out, -1 with errno set.
int WaitForEvents(std::vector<TcorvPollItem>& Items, int Milliseconds);

}  // namespace corv
