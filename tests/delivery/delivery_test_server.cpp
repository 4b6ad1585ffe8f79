// POP3 and LMTP over one mail root, for the delivery tests and load runs:
// accounts from the mail root's corvaneMail.db, both servers on 127.0.0.1
// and free ports (LMTP also on a Unix socket when asked). Prints
// "<pop3 port> <lmtp port>" on a line of its own, then runs until its
// standard input closes or it gets SIGTERM, SIGINT or SIGHUP. Store failures are
// written to standard error, one line each.
//
//   delivery_test_server MAILROOT [--socket PATH] [--max-size BYTES]
//                        [--timeout MS] [--domains a.example,b.example]
//                        [--max-connections N]

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "delivery/crvmLmtpServer.h"
#include "pop3/crvmPop3Server.h"
#include "support/StopSignals.h"
#include "users/crvmIniUsers.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: delivery_test_server MAILROOT [--socket PATH] [--max-size BYTES] [--timeout MS] "
               "[--domains LIST] [--max-connections N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string mailroot = argv[1];
  std::string socketPath;
  long long maxSize = corv::kDefaultMaxMessageSize;
  int timeout = 300000;
  std::string domains = "example.org";
  long long maxConnections = -1;  // the server's default
  for (int i = 2; i < argc; ++i) {
    const std::string option = argv[i];
    if (i + 1 >= argc) return Usage();
    const std::string value = argv[++i];
    if (option == "--socket") {
      socketPath = value;
    } else if (option == "--max-size") {
      maxSize = std::atoll(value.c_str());
    } else if (option == "--timeout") {
      timeout = std::atoi(value.c_str());
    } else if (option == "--domains") {
      domains = value;
    } else if (option == "--max-connections") {
      maxConnections = std::atoll(value.c_str());
    } else {
      return Usage();
    }
  }

  corv::test::TStopSignals stop;  // before any thread starts
  if (!stop.Valid()) return 1;

  try {
    corv::TcorvIniMailboxContainer users;
    corv::TcorvPop3Server pop3;
    pop3.SetMailroot(mailroot);
    users.FileName = pop3.Mailroot() + corv::kUsersDbFileName;
    pop3.SetUserContainer(&users);
    pop3.SetTimeout(timeout);
    pop3.SetBindToAll(false);
    pop3.Bindings().Add() = corv::TcorvBinding{0, "127.0.0.1"};

    corv::TcorvLmtpServer lmtp;
    lmtp.SetMailroot(pop3.Mailroot());
    lmtp.SetUserContainer(&users);
    lmtp.SetTimeout(timeout);
    lmtp.SetMaxMessageSize(maxSize);
    if (maxConnections >= 0) lmtp.SetMaxConnections(static_cast<std::size_t>(maxConnections));
    lmtp.LocalDomains().SetCommaText(domains);
    lmtp.Bindings().Add() = corv::TcorvBinding{0, "127.0.0.1"};
    if (!socketPath.empty()) lmtp.SetSocketPath(socketPath, 0660);
    lmtp.OnDeliveryError = [](const std::string& Text) { std::fprintf(stderr, "%s\n", Text.c_str()); };

    pop3.SetActive(true);
    lmtp.SetActive(true);
    std::printf("%d %d\n", pop3.ListeningPorts().at(0), lmtp.ListeningPorts().at(0));
    std::fflush(stdout);

    (void)stop.Wait();  // the end of the input or any of the signals
    lmtp.SetActive(false);
    pop3.SetActive(false);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "delivery_test_server: %s\n", e.what());
    return 1;
  }
  return 0;
}
