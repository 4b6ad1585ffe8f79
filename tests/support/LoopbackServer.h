// Starts a server on 127.0.0.1 and a free port, and reads the port back.
// Header only: include it from tests that link corv_server.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "server/crvmTcpServer.h"

namespace corv::test {

// Replaces the server's bindings with IP:0, activates it (through the most
// derived SetActive) and returns the port it listens on, or 0 on failure.
inline int StartOnLoopback(TcorvTcpServer& Server, const std::string& IP = "127.0.0.1") {
  Server.SetBindToAll(false);
  Server.Bindings().Clear();
  TcorvBinding& binding = Server.Bindings().Add();
  binding.IP = IP;
  binding.Port = 0;
  Server.SetActive(true);
  const std::vector<int> ports = Server.ListeningPorts();
  if (ports.size() != 1 || ports[0] == 0) {
    ADD_FAILURE() << "server did not start on " << IP;
    return 0;
  }
  return ports[0];
}

}  // namespace corv::test
