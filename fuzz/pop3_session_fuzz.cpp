// The POP3 dialogue in process: any bytes a client could send, read by the
// server's own line reader and dialogue (DoExecute) from a stream in memory,
// on this thread, without a socket or a connection thread; the same mail
// root, server and checks as the dialogue over loopback (Pop3FuzzWorld.h).
//
// The first byte chooses the start: bit 0 logs in as anna first; bits 1 to 7
// choose how the bytes arrive: 0 all at once (a client that pipelines
// everything), otherwise in receives of 1 to 4 * n bytes, so that lines and
// their CR LF are split across reads as a network splits them.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "FuzzSupport.h"
#include "MemoryStream.h"
#include "Pop3FuzzWorld.h"

namespace {

// A descriptor that stands in for the connection's socket, which closes it
// at its end; the bytes themselves go through the stream in memory. Each
// dialogue gets a duplicate of one socket whose peer has closed, so that a
// dialogue makes no socket of its own.
int StandInSocket() {
  static const int kSocket = [] {
    int pair[2];
    FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
    ::close(pair[1]);
    return pair[0];
  }();
  const int fd = ::fcntl(kSocket, F_DUPFD_CLOEXEC, 0);
  FUZZ_CHECK(fd >= 0);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)corv::fuzz::TPop3FuzzWorld::Get();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  corv::fuzz::TPop3FuzzWorld& world = corv::fuzz::TPop3FuzzWorld::Get();
  // The client's bytes and the replies, in buffers kept from one input to
  // the next.
  static std::string input;
  static std::string replies;
  corv::fuzz::TPop3FuzzWorld::ClientBytes(Data, Size, input);
  replies.clear();
  const std::uint8_t chunking = Size > 0 ? static_cast<std::uint8_t>(Data[0] >> 1) : 0;

  corv::TcorvConnection peer;
  peer.RemoteIP = peer.RemoteHost = "127.0.0.1";
  peer.RemotePort = 40110;
  world.Server().ServeStream(std::make_unique<corv::fuzz::TMemoryStream>(input, chunking, replies),
                             StandInSocket(), peer);
  world.CheckAndReset(input, replies);
  return 0;
}
