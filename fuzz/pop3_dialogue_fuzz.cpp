// The POP3 dialogue: any bytes sent by a client to a real server on loopback,
// over a temporary mail root with a real corvaneMail.db (the line reader, the
// splitting, the dispatch and every command handler, on a connection thread
// of its own). The world, the first byte's meaning and the checks after each
// dialogue are those of Pop3FuzzWorld.h: the rest goes to the server as it
// is; then the client ends its sending side and reads until the server
// closes. fuzz_pop3_session runs the same dialogue in process, much faster.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "FuzzSupport.h"
#include "Pop3FuzzWorld.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)corv::fuzz::TPop3FuzzWorld::Get();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  corv::fuzz::TPop3FuzzWorld& world = corv::fuzz::TPop3FuzzWorld::Get();
  std::string input;
  corv::fuzz::TPop3FuzzWorld::ClientBytes(Data, Size, input);
  const std::string replies = corv::fuzz::ConverseOnLoopback(world.Port(), input);
  // The connection thread has closed its end; wait until it has gone so that
  // nothing touches the mail root while the next input resets it.
  while (world.Server().ConnectionCount() != 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
  world.CheckAndReset(input, replies);
  return 0;
}
