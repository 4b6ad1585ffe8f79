// A POP3 server for tests and load runs: serves the mail root given on the
// command line (accounts from its corvaneMail.db) on 127.0.0.1 (or --bind)
// and a free port, prints the port on a line of its own, and runs until its
// standard input closes or it gets SIGTERM or SIGINT. With --tls-cert the
// plain listener offers STLS and a second listener on --tls-port speaks TLS
// from the first byte: its port is printed on a second line. SIGHUP reloads
// the certificate and key and reopens the login-line file.
//
//   pop3_test_server MAILROOT [--port N] [--log FILE] [--timeout MS] [--bind IP]
//                    [--tls-cert FILE --tls-key FILE [--tls-port N]] [--require-tls 0|1]
//                    [--proxy-from CIDRS] [--extensions 0|1] [--auth-log FILE]
//                    [--control-socket PATH]
//
// With --control-socket, the service's control socket listens at PATH too
// (corvMailAdmin --socket PATH reaches it).

#include <signal.h>
#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include <memory>

#include "admin/crvmControlServer.h"
#include "metrics/crvmMetrics.h"
#include "pop3/crvmPop3Server.h"
#include "support/StopSignals.h"
#include "tls/crvmTls.h"
#include "users/crvmIniUsers.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: pop3_test_server MAILROOT [--port N] [--log FILE] [--timeout MS] [--bind IP]\n"
               "         [--tls-cert FILE --tls-key FILE [--tls-port N]] [--require-tls 0|1]\n"
               "         [--proxy-from CIDRS] [--extensions 0|1] [--auth-log FILE]\n"
               "         [--control-socket PATH]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string mailroot = argv[1];
  int port = 0;
  std::string logFile;
  int timeout = 300000;
  std::string bind = "127.0.0.1";
  std::string tlsCert;
  std::string tlsKey;
  int tlsPort = 0;
  bool requireTls = false;
  std::string proxyFrom;
  bool extensions = false;
  std::string authLog;
  std::string controlSocket;
  for (int i = 2; i < argc; ++i) {
    const std::string option = argv[i];
    if (i + 1 >= argc) return Usage();
    const std::string value = argv[++i];
    if (option == "--port") {
      port = std::atoi(value.c_str());
    } else if (option == "--log") {
      logFile = value;
    } else if (option == "--timeout") {
      timeout = std::atoi(value.c_str());
    } else if (option == "--bind") {
      bind = value;
    } else if (option == "--tls-cert") {
      tlsCert = value;
    } else if (option == "--tls-key") {
      tlsKey = value;
    } else if (option == "--tls-port") {
      tlsPort = std::atoi(value.c_str());
    } else if (option == "--require-tls") {
      requireTls = value == "1";
    } else if (option == "--proxy-from") {
      proxyFrom = value;
    } else if (option == "--extensions") {
      extensions = value == "1";
    } else if (option == "--auth-log") {
      authLog = value;
    } else if (option == "--control-socket") {
      controlSocket = value;
    } else {
      return Usage();
    }
  }

  // Signals are taken through a descriptor; block them before any thread
  // starts so that every thread inherits the mask.
  corv::test::TStopSignals stop;
  if (!stop.Valid()) return 1;

  // syslog as the service opens it (its event log: ident and facility
  // daemon), so that the login lines show they choose facility mail themselves.
  openlog("corvaneMailPOP3Server", LOG_PID, LOG_DAEMON);

  try {
    corv::TcorvIniMailboxContainer users;
    corv::TcorvPop3Server server;
    server.SetMailroot(mailroot);
    users.FileName = server.Mailroot() + corv::kUsersDbFileName;
    server.SetUserContainer(&users);
    server.SetTimeout(timeout);
    if (!logFile.empty()) {
      server.Log().Active = true;
      server.Log().FileName = logFile;
    }
    server.SetBindToAll(false);
    corv::TcorvBinding& binding = server.Bindings().Add();
    binding.IP = bind;
    binding.Port = port;
    server.SetRequireTls(requireTls);
    std::string proxyError;
    if (!server.ProxyFrom().Parse(proxyFrom, proxyError)) {
      std::fprintf(stderr, "pop3_test_server: --proxy-from: %s\n", proxyError.c_str());
      return 2;
    }
    server.SetExtensions(extensions);
    server.AuthLog().SetFileName(authLog);
    std::shared_ptr<corv::TcorvTlsContext> tls;
    if (!tlsCert.empty()) {
      tls = std::make_shared<corv::TcorvTlsContext>();
      std::string error;
      if (!tls->Load(tlsCert, tlsKey, error)) {
        std::fprintf(stderr, "pop3_test_server: %s\n", error.c_str());
        return 1;
      }
      server.SetTlsContext(tls);
      corv::TcorvBinding& tlsBinding = server.TlsBindings().Add();
      tlsBinding.IP = bind;
      tlsBinding.Port = tlsPort;
    }
    server.SetActive(true);
    std::unique_ptr<corv::TcorvControlServer> control;
    if (!controlSocket.empty()) {
      control = std::make_unique<corv::TcorvControlServer>(server.Sessions(),
                                                           [] { return corv::Metrics().Render(); });
      std::string error;
      if (!control->Open(controlSocket, static_cast<uid_t>(-1), static_cast<gid_t>(-1), error)) {
        std::fprintf(stderr, "pop3_test_server: %s\n", error.c_str());
        return 1;
      }
      control->Start();
    }
    for (const int listening : server.ListeningPorts()) std::printf("%d\n", listening);
    std::fflush(stdout);

    while (stop.Wait() == SIGHUP) {
      server.AuthLog().Reopen();
      std::string error;
      if (tls && !tls->Load(tlsCert, tlsKey, error)) std::fprintf(stderr, "pop3_test_server: %s\n", error.c_str());
    }
    if (control) control->Stop();
    server.SetActive(false);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pop3_test_server: %s\n", e.what());
    return 1;
  }
  return 0;
}
