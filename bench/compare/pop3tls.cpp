// The TLS load client of the side-by-side benchmark (bench/compare/run.py):
// POP3 over TLS from the first byte against any server, checking the
// certificate against the CA given and every reply.
//
//   pop3tls logins --corpus DIR --port P --ca FILE --clients C --count N [--resume]
//       C threads log in N times in all over the corpus's 1,000 user accounts:
//       connect, handshake, greeting, USER, PASS, STAT, QUIT. With --resume
//       each thread offers the session of its previous connection.
//       RESULT value=<dialogues/s> resumed=<share of resumed handshakes>
//   pop3tls retr --corpus DIR --port P --ca FILE --repeat R
//       RETR of the 20 MB message of "huge", R times in one session; each
//       transfer is compared byte for byte with the message file.
//       RESULT value=<median MB/s> cipher=<negotiated>
//   pop3tls hold --corpus DIR --port P --ca FILE --clients N [--open-seconds S]
//       opens N logged-in TLS connections (or as many as S seconds allow),
//       prints "HELD n", waits for a line on standard input, then ends them
//       with QUIT. RESULT failed=<count>
//   pop3tls responder --corpus DIR --port P --cert FILE --key FILE
//       the ceiling: a trivial POP3 server over TLS with corvaneMail's texts
//       (greeting, USER, PASS, STAT, QUIT from memory), one epoll loop,
//       non-blocking OpenSSL, TLS 1.2 and later. Prints "READY" once it
//       listens and serves until it is killed.
//
// The client: plain blocking sockets, one thread per client: enough for
// these counts, and the client's own cost per handshake is the same for
// every server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct TAccount {
  std::string User;
  std::string Password;
  long Count = 0;
  long long Total = 0;
};

struct TOptions {
  std::string Corpus;
  std::string Ca;
  std::string Cert;
  std::string Key;
  int Port = 0;
  int Clients = 1;
  int Count = 1;
  int Repeat = 3;
  double OpenSeconds = 600;
  bool Resume = false;
};

[[noreturn]] void Die(const std::string& Text) {
  std::fprintf(stderr, "pop3tls: %s\n", Text.c_str());
  std::exit(1);
}

std::string ReadFile(const std::string& Path) {
  std::ifstream in(Path, std::ios::binary);
  if (!in) Die("cannot read " + Path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::map<std::string, TAccount> Accounts(const std::string& Corpus) {
  std::map<std::string, TAccount> accounts;
  std::istringstream in(ReadFile(Corpus + "/accounts.tsv"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    TAccount a;
    fields >> a.User >> a.Password >> a.Count >> a.Total;
    accounts[a.User] = a;
  }
  return accounts;
}

// One POP3 connection over TLS.
class TConn {
 public:
  TConn() = default;
  ~TConn() { Close(); }
  TConn(const TConn&) = delete;
  TConn& operator=(const TConn&) = delete;

  // Connects, makes the handshake (offering Session when given) and reads
  // the greeting. False with Error set on any failure.
  bool Open(SSL_CTX* Context, int Port, SSL_SESSION* Session) {
    FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(Port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int on = 1;
    (void)::setsockopt(FFd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (::connect(FFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      Error = std::string("connect: ") + std::strerror(errno);
      return false;
    }
    FSsl = SSL_new(Context);
    SSL_set_fd(FSsl, FFd);
    SSL_set_tlsext_host_name(FSsl, "localhost");
    SSL_set1_host(FSsl, "localhost");
    if (Session != nullptr) SSL_set_session(FSsl, Session);
    if (SSL_connect(FSsl) != 1) {
      char text[256];
      ERR_error_string_n(ERR_get_error(), text, sizeof text);
      Error = std::string("handshake: ") + text;
      return false;
    }
    const std::string greeting = Line();
    if (greeting.rfind("+OK", 0) != 0) {
      Error = "greeting: " + greeting;
      return false;
    }
    return true;
  }

  bool Resumed() const { return SSL_session_reused(FSsl) == 1; }
  // The session to offer next time (the caller frees it).
  SSL_SESSION* Session() const { return SSL_get1_session(FSsl); }
  std::string Cipher() const { return SSL_get_cipher_name(FSsl); }

  bool Send(const std::string& Text) {
    std::size_t written = 0;
    return SSL_write_ex(FSsl, Text.data(), Text.size(), &written) == 1 && written == Text.size();
  }

  // The next line without CR LF; "<closed>" when the connection ended.
  std::string Line() {
    for (;;) {
      const std::size_t end = FBuffer.find("\r\n", FPos);
      if (end != std::string::npos) {
        std::string line = FBuffer.substr(FPos, end - FPos);
        FPos = end + 2;
        if (FPos == FBuffer.size()) {
          FBuffer.clear();
          FPos = 0;
        }
        return line;
      }
      if (!Fill()) return "<closed>";
    }
  }

  // Sends Command and checks that the reply starts with "+OK".
  bool Ask(const std::string& Command) {
    if (!Send(Command + "\r\n")) {
      Error = Command + ": send failed";
      return false;
    }
    const std::string reply = Line();
    if (reply.rfind("+OK", 0) == 0) return true;
    Error = Command.substr(0, 4) + ": " + reply;
    return false;
  }

  bool Login(const TAccount& Account) { return Ask("USER " + Account.User) && Ask("PASS " + Account.Password); }

  // The body of a multi-line reply up to its terminating "." line, as sent
  // (dot-stuffed), into Body. Nothing may follow the reply.
  bool ReadMultiLine(std::string& Body) {
    Body.append(FBuffer, FPos);
    FBuffer.clear();
    FPos = 0;
    for (;;) {
      if (Body == ".\r\n" || (Body.size() >= 5 && Body.compare(Body.size() - 5, 5, "\r\n.\r\n") == 0)) {
        Body.resize(Body.size() - 3);
        return true;
      }
      char chunk[65536];
      std::size_t got = 0;
      if (SSL_read_ex(FSsl, chunk, sizeof chunk, &got) != 1) return false;
      Body.append(chunk, got);
    }
  }

  void Quit() {
    if (FSsl == nullptr) return;
    if (Send("QUIT\r\n")) (void)Line();
    (void)SSL_shutdown(FSsl);
  }

  void Close() {
    if (FSsl != nullptr) SSL_free(FSsl);
    if (FFd >= 0) ::close(FFd);
    FSsl = nullptr;
    FFd = -1;
  }

  std::string Error;

 private:
  bool Fill() {
    char chunk[65536];
    std::size_t got = 0;
    if (SSL_read_ex(FSsl, chunk, sizeof chunk, &got) != 1) return false;
    FBuffer.append(chunk, got);
    return true;
  }

  int FFd = -1;
  SSL* FSsl = nullptr;
  std::string FBuffer;
  std::size_t FPos = 0;
};

SSL_CTX* ClientContext(const std::string& Ca) {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  if (SSL_CTX_load_verify_locations(context, Ca.c_str(), nullptr) != 1) Die("cannot load the CA " + Ca);
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_CLIENT);
  // Whole records and what follows them in one read, as a client built for
  // throughput reads (two reads per record otherwise: header, then body).
  SSL_CTX_set_read_ahead(context, 1);
  SSL_CTX_set_default_read_buffer_len(context, 256 * 1024);
  return context;
}

std::string Unstuff(const std::string& Wire) {
  std::string out;
  out.reserve(Wire.size());
  std::size_t start = 0;
  while (start < Wire.size()) {
    std::size_t end = Wire.find("\r\n", start);
    end = end == std::string::npos ? Wire.size() : end + 2;
    const std::size_t from = Wire[start] == '.' ? start + 1 : start;
    out.append(Wire, from, end - from);
    start = end;
  }
  return out;
}

int Logins(const TOptions& O) {
  std::map<std::string, TAccount> all = Accounts(O.Corpus);
  std::vector<TAccount> users;
  for (const auto& [name, account] : all) {
    if (name.rfind("user", 0) == 0) users.push_back(account);
  }
  if (users.empty()) Die("no user accounts in the corpus");
  SSL_CTX* context = ClientContext(O.Ca);
  std::atomic<int> failed{0};
  std::atomic<int> resumed{0};
  std::atomic<int> offered{0};
  std::mutex errorLock;
  std::string firstError;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < O.Clients; ++t) {
    threads.emplace_back([&, t] {
      SSL_SESSION* session = nullptr;
      for (int i = t; i < O.Count; i += O.Clients) {
        TConn c;
        bool ok = c.Open(context, O.Port, O.Resume ? session : nullptr);
        if (ok && session != nullptr) {
          ++offered;
          if (c.Resumed()) ++resumed;
        }
        ok = ok && c.Login(users[static_cast<std::size_t>(i) % users.size()]) && c.Ask("STAT");
        if (ok && O.Resume) {
          if (session != nullptr) SSL_SESSION_free(session);
          session = c.Session();
        }
        if (ok) c.Quit();
        if (!ok) {
          ++failed;
          std::lock_guard<std::mutex> guard(errorLock);
          if (firstError.empty()) firstError = c.Error;
        }
      }
      if (session != nullptr) SSL_SESSION_free(session);
    });
  }
  for (auto& thread : threads) thread.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failed > 0) Die(std::to_string(failed.load()) + " dialogues failed, first: " + firstError);
  std::printf("RESULT value=%.1f resumed=%.3f\n", O.Count / seconds,
              offered > 0 ? static_cast<double>(resumed) / offered : 0.0);
  return 0;
}

int Retr(const TOptions& O) {
  const std::map<std::string, TAccount> all = Accounts(O.Corpus);
  const auto huge = all.find("huge");
  if (huge == all.end()) Die("no account huge in the corpus");
  const std::string message = ReadFile(O.Corpus + "/ours/mailroot/huge/Inbox/1.eml");
  SSL_CTX* context = ClientContext(O.Ca);
  TConn c;
  if (!c.Open(context, O.Port, nullptr) || !c.Login(huge->second)) Die(c.Error);
  std::vector<double> rates;
  for (int r = 0; r < O.Repeat; ++r) {
    std::string body;
    body.reserve(message.size() + message.size() / 16);
    const auto start = std::chrono::steady_clock::now();
    if (!c.Ask("RETR 1") || !c.ReadMultiLine(body)) Die("RETR: " + c.Error);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (Unstuff(body) != message) Die("RETR: the message differs from its file");
    rates.push_back(static_cast<double>(message.size()) / seconds / 1e6);
  }
  c.Quit();
  std::sort(rates.begin(), rates.end());
  std::printf("RESULT value=%.1f cipher=%s\n", rates[rates.size() / 2], c.Cipher().c_str());
  return 0;
}

int Hold(const TOptions& O) {
  std::map<std::string, TAccount> all = Accounts(O.Corpus);
  std::vector<TAccount> users;
  for (const auto& [name, account] : all) {
    if (name.rfind("user", 0) == 0) users.push_back(account);
  }
  SSL_CTX* context = ClientContext(O.Ca);
  std::vector<std::unique_ptr<TConn>> conns(static_cast<std::size_t>(O.Clients));
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  const int parallel = 16;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(O.OpenSeconds);
  for (int t = 0; t < parallel; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; i < O.Clients && std::chrono::steady_clock::now() < deadline; i += parallel) {
        auto c = std::make_unique<TConn>();
        if (c->Open(context, O.Port, nullptr) && c->Login(users[static_cast<std::size_t>(i) % users.size()])) {
          conns[static_cast<std::size_t>(i)] = std::move(c);
        } else {
          ++failed;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const auto held = std::count_if(conns.begin(), conns.end(), [](const auto& c) { return c != nullptr; });
  std::printf("HELD %ld\n", static_cast<long>(held));
  std::fflush(stdout);
  std::string line;
  std::getline(std::cin, line);
  for (auto& c : conns) {
    if (c) c->Quit();
  }
  std::printf("RESULT failed=%d\n", failed.load());
  return 0;
}

// ---------------------------------------------------------------------------
// The responder: what the login dialogue costs a server that does nothing
// else, with the same certificate and TLS versions as the servers compared.

class TResponder {
 public:
  explicit TResponder(const TOptions& O) : FAccounts(Accounts(O.Corpus)) {
    FContext = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(FContext, TLS1_2_VERSION);
    if (SSL_CTX_use_certificate_chain_file(FContext, O.Cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(FContext, O.Key.c_str(), SSL_FILETYPE_PEM) != 1) {
      Die("responder: cannot load " + O.Cert + " and " + O.Key);
    }
    SSL_CTX_set_mode(FContext, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // One ticket per connection, as the corvaneMail server sends.
    SSL_CTX_set_num_tickets(FContext, 1);
    FListener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    (void)::setsockopt(FListener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(O.Port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(FListener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(FListener, 4096) != 0) {
      Die(std::string("responder: bind/listen: ") + std::strerror(errno));
    }
    FEpoll = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = nullptr;
    (void)::epoll_ctl(FEpoll, EPOLL_CTL_ADD, FListener, &event);
  }

  [[noreturn]] void Run() {
    std::printf("READY\n");
    std::fflush(stdout);
    std::vector<epoll_event> events(256);
    for (;;) {
      const int n = ::epoll_wait(FEpoll, events.data(), static_cast<int>(events.size()), -1);
      for (int i = 0; i < n; ++i) {
        auto* c = static_cast<TClient*>(events[static_cast<std::size_t>(i)].data.ptr);
        if (c == nullptr) {
          Accept();
        } else {
          Drive(c);
        }
      }
    }
  }

 private:
  struct TClient {
    int Fd = -1;
    SSL* Ssl = nullptr;
    std::uint32_t Events = EPOLLIN;
    bool Established = false;
    bool Closing = false;
    bool LoggedIn = false;
    std::string User;
    std::string In;
    std::string Out;
  };

  void Accept() {
    for (;;) {
      const int fd = ::accept4(FListener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      const int on = 1;
      (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      auto* c = new TClient;
      c->Fd = fd;
      c->Ssl = SSL_new(FContext);
      SSL_set_fd(c->Ssl, fd);
      SSL_set_accept_state(c->Ssl);
      c->Out = "+OK corvaneMail POP3 server ready ;)\r\n";
      epoll_event event{};
      event.events = c->Events;
      event.data.ptr = c;
      (void)::epoll_ctl(FEpoll, EPOLL_CTL_ADD, fd, &event);
      Drive(c);
    }
  }

  void Close(TClient* C) {
    SSL_free(C->Ssl);
    ::close(C->Fd);
    delete C;
  }

  // Takes the connection as far as it goes without blocking: handshake,
  // pending replies, then commands.
  void Drive(TClient* C) {
    char buffer[16384];
    for (;;) {
      int r = 1;
      if (!C->Established) {
        r = SSL_do_handshake(C->Ssl);
        if (r != 1) return Wait(C, r);
        C->Established = true;
      }
      while (!C->Out.empty()) {
        std::size_t written = 0;
        r = SSL_write_ex(C->Ssl, C->Out.data(), C->Out.size(), &written);
        if (r != 1) return Wait(C, r);
        C->Out.erase(0, written);
      }
      if (C->Closing) {
        (void)SSL_shutdown(C->Ssl);
        return Close(C);
      }
      std::size_t got = 0;
      r = SSL_read_ex(C->Ssl, buffer, sizeof buffer, &got);
      if (r != 1) return Wait(C, r);
      C->In.append(buffer, got);
      std::size_t end;
      while (!C->Closing && (end = C->In.find("\r\n")) != std::string::npos) {
        const std::string line = C->In.substr(0, end);
        C->In.erase(0, end + 2);
        Answer(C, line);
      }
    }
  }

  // After an OpenSSL call that did not complete: waits for the socket, or
  // closes the connection on an error or the peer's close.
  void Wait(TClient* C, int Result) {
    const int error = SSL_get_error(C->Ssl, Result);
    std::uint32_t events;
    if (error == SSL_ERROR_WANT_READ) {
      events = EPOLLIN;
    } else if (error == SSL_ERROR_WANT_WRITE) {
      events = EPOLLIN | EPOLLOUT;
    } else {
      ERR_clear_error();
      return Close(C);
    }
    if (events != C->Events) {
      C->Events = events;
      epoll_event event{};
      event.events = events;
      event.data.ptr = C;
      (void)::epoll_ctl(FEpoll, EPOLL_CTL_MOD, C->Fd, &event);
    }
  }

  void Answer(TClient* C, const std::string& Line) {
    const std::size_t blank = Line.find(' ');
    const std::string word = Line.substr(0, blank);
    const std::string arg = blank == std::string::npos ? std::string() : Line.substr(blank + 1);
    const auto account = FAccounts.find(C->User);
    if (word == "USER") {
      C->User = arg;
      C->Out += "+OK \"" + arg + "\" is a valid mailbox\r\n";
    } else if (word == "PASS") {
      if (account == FAccounts.end() || account->second.Password != arg) {
        C->Out += "-ERR invalid User/Password\r\n";
        return;
      }
      C->LoggedIn = true;
      C->Out += "+OK \"" + C->User + "\" mailbox has " + std::to_string(account->second.Count) + " messages (" +
                std::to_string(account->second.Total) + " octets)\r\n";
    } else if (word == "STAT" && C->LoggedIn) {
      C->Out += "+OK " + std::to_string(account->second.Count) + " " + std::to_string(account->second.Total) + "\r\n";
    } else if (word == "QUIT") {
      C->Out += "+OK\r\n";
      C->Closing = true;
    } else {
      C->Out += "-ERR command unknown\r\n";
    }
  }

  std::map<std::string, TAccount> FAccounts;
  SSL_CTX* FContext = nullptr;
  int FListener = -1;
  int FEpoll = -1;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) Die("usage: pop3tls logins|retr|hold|responder --corpus DIR --port P [options]");
  const std::string mode = argv[1];
  TOptions o;
  for (int i = 2; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--resume") {
      o.Resume = true;
      continue;
    }
    if (i + 1 >= argc) Die(option + " needs a value");
    const std::string value = argv[++i];
    if (option == "--corpus") o.Corpus = value;
    else if (option == "--ca") o.Ca = value;
    else if (option == "--cert") o.Cert = value;
    else if (option == "--key") o.Key = value;
    else if (option == "--port") o.Port = std::atoi(value.c_str());
    else if (option == "--clients") o.Clients = std::atoi(value.c_str());
    else if (option == "--count") o.Count = std::atoi(value.c_str());
    else if (option == "--repeat") o.Repeat = std::atoi(value.c_str());
    else if (option == "--open-seconds") o.OpenSeconds = std::atof(value.c_str());
    else Die("unknown option " + option);
  }
  if (mode == "logins") return Logins(o);
  if (mode == "retr") return Retr(o);
  if (mode == "hold") return Hold(o);
  if (mode == "responder") {
    ::signal(SIGPIPE, SIG_IGN);
    TResponder(o).Run();
  }
  Die("unknown mode " + mode);
}
