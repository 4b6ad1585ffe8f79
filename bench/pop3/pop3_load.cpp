// Load run of the POP3 server: logins per second with C parallel clients,
// sessions that delete a message and quit (each QUIT writes an index), RETR
// throughput of one large message and of a mailbox of many small ones, and,
// in the same run, the raw loopback TCP throughput of this machine for
// comparison. The server runs in this process on 127.0.0.1 and a free port,
// over a mail root built in a temporary folder.
//
//   pop3_load [--accounts N] [--seconds S] [--big-mb M] [--small N] [--rounds R] [--clients 1,8,64]
//             [--no-inbox]

#include <arpa/inet.h>
#include <sys/resource.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pop3/crvmPop3Server.h"
#include "users/crvmIniUsers.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point Start) {
  return std::chrono::duration<double>(Clock::now() - Start).count();
}

void WriteFile(const std::string& Path, const std::string& Content) {
  std::filesystem::create_directories(std::filesystem::path(Path).parent_path());
  std::ofstream out(Path, std::ios::binary | std::ios::trunc);
  out.write(Content.data(), static_cast<std::streamsize>(Content.size()));
  if (!out) throw std::runtime_error("cannot write " + Path);
}

// A message of about Size bytes: a header, then CR LF lines of 76 characters.
std::string MakeMessage(std::size_t Size, int Number) {
  std::string text = "From: load@example.org\r\nTo: user@example.org\r\nSubject: load message " +
                     std::to_string(Number) + "\r\n\r\n";
  std::string line(76, 'x');
  for (std::size_t i = 0; i < line.size(); ++i) line[i] = static_cast<char>('a' + (i * 7 + Number) % 26);
  while (text.size() + 78 <= Size) text += line + "\r\n";
  return text;
}

// A blocking client connection with a receive buffer.
class TClient {
 public:
  explicit TClient(int Port) {
    FHandle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(Port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (FHandle < 0 || ::connect(FHandle, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
    }
    const int on = 1;
    (void)::setsockopt(FHandle, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    FBuffer.resize(256 * 1024);
  }
  ~TClient() {
    if (FHandle >= 0) ::close(FHandle);
  }
  TClient(const TClient&) = delete;
  TClient& operator=(const TClient&) = delete;

  void Send(const std::string& Text) {
    std::size_t sent = 0;
    while (sent < Text.size()) {
      const ssize_t n = ::send(FHandle, Text.data() + sent, Text.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      sent += static_cast<std::size_t>(n);
    }
  }

  // One reply line (CR LF removed).
  std::string Line() {
    for (;;) {
      const std::size_t end = FPending.find("\r\n");
      if (end != std::string::npos) {
        std::string line = FPending.substr(0, end);
        FPending.erase(0, end + 2);
        return line;
      }
      Receive();
    }
  }

  // Reads the rest of a multi-line reply up to and including "\r\n.\r\n",
  // after its first line has been read; returns the bytes read. Works on the
  // stream without keeping it: a line "." alone cannot occur inside a reply.
  std::size_t SkipMultiLine() {
    std::size_t total = FPending.size();
    std::string tail = FPending;
    FPending.clear();
    // The first line's CR LF came before the content.
    if (tail.size() < 5) tail.insert(0, "\r\n");
    while (!(tail.size() >= 5 && tail.compare(tail.size() - 5, 5, "\r\n.\r\n") == 0)) {
      const ssize_t n = ::recv(FHandle, FBuffer.data(), FBuffer.size(), 0);
      if (n <= 0) throw std::runtime_error("connection ended inside a reply");
      total += static_cast<std::size_t>(n);
      tail.append(FBuffer.data(), static_cast<std::size_t>(n));
      if (tail.size() > 8) tail.erase(0, tail.size() - 8);
    }
    return total;
  }

  std::string Ask(const std::string& Command) {
    Send(Command + "\r\n");
    return Line();
  }

 private:
  void Receive() {
    const ssize_t n = ::recv(FHandle, FBuffer.data(), FBuffer.size(), 0);
    if (n <= 0) throw std::runtime_error("connection ended");
    FPending.append(FBuffer.data(), static_cast<std::size_t>(n));
  }

  int FHandle = -1;
  std::vector<char> FBuffer;
  std::string FPending;
};

void Expect(const std::string& Got, const std::string& Prefix) {
  if (Got.compare(0, Prefix.size(), Prefix) != 0) throw std::runtime_error("unexpected reply: " + Got);
}

// ---- raw loopback: a listener that sends Bytes (ending "\r\n.\r\n") per request line ----

class TRawSender {
 public:
  // Bytes are sent as 64 KiB blocks of 78-byte CR LF lines from one buffer,
  // then "\r\n.\r\n".
  explicit TRawSender(std::size_t Bytes) : FBlock(65536, 'x'), FBlocks(Bytes / 65536) {
    for (std::size_t i = 78; i <= FBlock.size(); i += 78) FBlock[i - 2] = '\r', FBlock[i - 1] = '\n';
    FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(FListen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(FListen, 16) != 0 ||
        ::getsockname(FListen, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("raw listener");
    }
    FPort = ntohs(address.sin_port);
    FThread = std::thread([this] { Serve(); });
  }
  ~TRawSender() {
    ::shutdown(FListen, SHUT_RDWR);
    FThread.join();
    ::close(FListen);
  }
  int Port() const { return FPort; }

 private:
  void Serve() {
    const int client = ::accept(FListen, nullptr, nullptr);
    if (client < 0) return;
    char request[64];
    // One payload per request line received, in 64 KiB sends, as the
    // server's output buffer goes out.
    while (::recv(client, request, sizeof request, 0) > 0) {
      for (std::size_t b = 0; b < FBlocks; ++b) {
        if (::send(client, FBlock.data(), FBlock.size(), MSG_NOSIGNAL) < 0) break;
      }
      (void)::send(client, "\r\n.\r\n", 5, MSG_NOSIGNAL);
    }
    ::close(client);
  }

  std::string FBlock;
  std::size_t FBlocks;
  int FListen = -1;
  int FPort = 0;
  std::thread FThread;
};

// A figure of /proc/self/status in MiB: "VmRSS:" (resident now) or "VmHWM:"
// (peak since start or since ResetPeakResident).
double ResidentMiB(const std::string& Key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(Key, 0) == 0) return std::atof(line.c_str() + Key.size()) / 1024.0;
  }
  return 0;
}

// CPU time (user + system) of the whole process so far, in seconds.
double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void ResetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

// One transfer of the payload over an open raw connection, in MB/s.
double RawRound(TClient& Client) {
  const auto start = Clock::now();
  Client.Send("GO\r\n");
  const std::size_t bytes = Client.SkipMultiLine();
  return static_cast<double>(bytes) / 1e6 / SecondsSince(start);
}

// ---- POP3 runs ----

std::unique_ptr<TClient> Login(int Port, const std::string& User, const std::string& Password) {
  auto client = std::make_unique<TClient>(Port);
  Expect(client->Line(), "+OK");
  Expect(client->Ask("USER " + User), "+OK");
  Expect(client->Ask("PASS " + Password), "+OK");
  return client;
}

// One RETR of the big message over a logged-in connection, in MB/s.
double RetrRound(TClient& Client) {
  const auto start = Clock::now();
  Expect(Client.Ask("RETR 1"), "+OK");
  const std::size_t bytes = Client.SkipMultiLine();
  return static_cast<double>(bytes) / 1e6 / SecondsSince(start);
}

double Median(std::vector<double> Values) {
  std::sort(Values.begin(), Values.end());
  return Values[Values.size() / 2];
}

double RetrSmallPerSecond(int Port, int Count, double& MBps) {
  {
    auto warm = Login(Port, "many", "many");  // indexes the folder once
    Expect(warm->Ask("QUIT"), "+OK");
  }
  auto client = Login(Port, "many", "many");
  const auto start = Clock::now();
  std::size_t total = 0;
  for (int i = 1; i <= Count; ++i) {
    Expect(client->Ask("RETR " + std::to_string(i)), "+OK");
    total += client->SkipMultiLine();
  }
  const double seconds = SecondsSince(start);
  Expect(client->Ask("QUIT"), "+OK");
  MBps = static_cast<double>(total) / 1e6 / seconds;
  return Count / seconds;
}

double LoginsPerSecond(int Port, int Clients, int Accounts, double Seconds, long& Failures) {
  std::atomic<long> done{0};
  std::atomic<long> failed{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int c = 0; c < Clients; ++c) {
    threads.emplace_back([&, c] {
      int account = c;
      while (!stop.load(std::memory_order_relaxed)) {
        try {
          const std::string user = "user" + std::to_string(account % Accounts);
          auto client = Login(Port, user, "pw-" + user);
          Expect(client->Ask("STAT"), "+OK");
          Expect(client->Ask("QUIT"), "+OK");
          done.fetch_add(1, std::memory_order_relaxed);
        } catch (const std::exception&) {
          failed.fetch_add(1, std::memory_order_relaxed);
        }
        account += Clients;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(Seconds));
  stop.store(true);
  for (auto& t : threads) t.join();
  Failures = failed.load();
  return static_cast<double>(done.load()) / SecondsSince(start);
}

// Sessions that change their mailbox: each client has a mailbox of its own
// ("del<c>", Messages messages of 4 KB); a cycle delivers one new message,
// logs in, deletes message 1 and quits, so that every QUIT removes a file and
// writes the index. Cycles per second over all clients.
double DeleteCyclesPerSecond(int Port, const std::string& Mailroot, int Clients, double Seconds, long& Failures) {
  std::atomic<long> done{0};
  std::atomic<long> failed{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int c = 0; c < Clients; ++c) {
    threads.emplace_back([&, c] {
      const std::string user = "del" + std::to_string(c);
      int next = 100000;
      while (!stop.load(std::memory_order_relaxed)) {
        try {
          ++next;
          WriteFile(Mailroot + user + "/Inbox/" + std::to_string(next) + ".eml", MakeMessage(4096, next));
          auto client = Login(Port, user, user);
          Expect(client->Ask("DELE 1"), "+OK");
          Expect(client->Ask("QUIT"), "+OK");
          done.fetch_add(1, std::memory_order_relaxed);
        } catch (const std::exception&) {
          failed.fetch_add(1, std::memory_order_relaxed);
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(Seconds));
  stop.store(true);
  for (auto& t : threads) t.join();
  Failures = failed.load();
  return static_cast<double>(done.load()) / SecondsSince(start);
}

}  // namespace

int main(int argc, char** argv) {
  int accounts = 1000;
  double seconds = 3;
  int bigMB = 20;
  int small = 1000;
  int rounds = 10;
  bool withInbox = true;
  std::vector<int> clients = {1, 8, 64};
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : "";
    if (option == "--accounts") accounts = std::atoi(value), ++i;
    else if (option == "--seconds") seconds = std::atof(value), ++i;
    else if (option == "--big-mb") bigMB = std::atoi(value), ++i;
    else if (option == "--small") small = std::atoi(value), ++i;
    else if (option == "--rounds") rounds = std::max(1, std::atoi(value)), ++i;
    else if (option == "--no-inbox") withInbox = false;
    else if (option == "--clients") {
      clients.clear();
      for (const char* p = value; *p;) {
        clients.push_back(std::atoi(p));
        while (*p && *p != ',') ++p;
        if (*p == ',') ++p;
      }
      ++i;
    } else {
      std::fprintf(stderr,
                   "usage: pop3_load [--accounts N] [--seconds S] [--big-mb M] [--small N] [--rounds R] [--clients 1,8,64] "
                   "[--no-inbox]\n");
      return 2;
    }
  }

  char pattern[] = "/tmp/corv-load-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::string root = std::string(pattern) + "/";
  const std::string mailroot = root + "mail/";
  ::setenv("CORVANE_LOCK_DIR", root.c_str(), 1);
  int result = 0;
  try {
    std::string db;
    for (int a = 0; a < accounts; ++a) {
      const std::string user = "user" + std::to_string(a);
      db += "[" + user + "]\r\nUSER NAME=" + user + "\r\nPASSWORD=pw-" + user + "\r\nFIRST NAME=First " +
            std::to_string(a) + "\r\nLAST NAME=Last\r\nEMAILS=" + user + "@example.org\r\n";
      if (withInbox) std::filesystem::create_directories(mailroot + user + "/Inbox");
    }
    db += "[big]\r\nPASSWORD=big\r\n[many]\r\nPASSWORD=many\r\n";
    const int deleters = clients.empty() ? 0 : *std::max_element(clients.begin(), clients.end());
    for (int c = 0; c < deleters; ++c) {
      const std::string user = "del" + std::to_string(c);
      db += "[" + user + "]\r\nPASSWORD=" + user + "\r\n";
      for (int m = 1; m <= 50; ++m) WriteFile(mailroot + user + "/Inbox/" + std::to_string(m) + ".eml", MakeMessage(4096, m));
    }
    WriteFile(mailroot + "corvaneMail.db", db);
    WriteFile(mailroot + "big/Inbox/1.eml", MakeMessage(static_cast<std::size_t>(bigMB) * 1024 * 1024, 1));
    for (int m = 1; m <= small; ++m) WriteFile(mailroot + "many/Inbox/" + std::to_string(m) + ".eml", MakeMessage(4096, m));

    corv::TcorvIniMailboxContainer users;
    users.FileName = mailroot + corv::kUsersDbFileName;
    corv::TcorvPop3Server server;
    server.SetMailroot(mailroot);
    server.SetUserContainer(&users);
    server.SetBindToAll(false);
    server.Bindings().Add().IP = "127.0.0.1";
    server.SetActive(true);
    const int port = server.ListeningPorts().at(0);

    std::printf("machine: %u cores; accounts %d%s; big message %d MB; %d messages of 4 KB\n",
                std::thread::hardware_concurrency(), accounts, withInbox ? " with inbox folders" : " without inbox folders",
                bigMB, small);
    // Raw transfers and RETRs alternate, so that both meet the same load
    // of the machine; the best and the median of each are reported.
    const std::size_t bigBytes = static_cast<std::size_t>(bigMB) * 1024 * 1024;
    TRawSender sender(bigBytes);
    TClient raw(sender.Port());
    auto pop = Login(port, "big", "big");
    (void)RawRound(raw);  // warm-up: page cache, buffers
    (void)RetrRound(*pop);
    std::vector<double> raws, retrs, ratios;
    ResetPeakResident();
    const double residentBefore = ResidentMiB("VmRSS:");
    double rawCpu = 0, retrCpu = 0;  // both sides of the connection, client included
    for (int round = 0; round < rounds; ++round) {
      double cpu = ProcessCpuSeconds();
      raws.push_back(RawRound(raw));
      rawCpu += ProcessCpuSeconds() - cpu;
      cpu = ProcessCpuSeconds();
      retrs.push_back(RetrRound(*pop));
      retrCpu += ProcessCpuSeconds() - cpu;
      ratios.push_back(retrs.back() / raws.back());
    }
    const double residentPeak = ResidentMiB("VmHWM:");
    Expect(pop->Ask("QUIT"), "+OK");
    const double rawBest = *std::max_element(raws.begin(), raws.end());
    const double retrBest = *std::max_element(retrs.begin(), retrs.end());
    std::printf("raw loopback TCP (64 KiB sends):  best %6.0f MB/s, median %6.0f MB/s\n", rawBest, Median(raws));
    std::printf("RETR of a %d MB message:          best %6.0f MB/s, median %6.0f MB/s\n", bigMB, retrBest,
                Median(retrs));
    std::printf("RETR / loopback: best/best %.0f%%, median of the %d paired rounds %.0f%%\n", 100.0 * retrBest / rawBest,
                rounds, 100.0 * Median(ratios));
    std::printf("CPU time per transfer, sender and receiver together: raw %.1f ms, RETR %.1f ms (%.2fx)\n",
                1000 * rawCpu / rounds, 1000 * retrCpu / rounds, retrCpu / rawCpu);
    std::printf("resident memory of the process: %.1f MiB before the RETR rounds, peak %.1f MiB during them\n",
                residentBefore, residentPeak);
    double smallMBps = 0;
    const double perSecond = RetrSmallPerSecond(port, small, smallMBps);
    std::printf("RETR of %d x 4 KB:       %8.0f messages/s (%.0f MB/s)\n", small, perSecond, smallMBps);
    for (int c : clients) {
      long failures = 0;
      const double rate = LoginsPerSecond(port, c, accounts, seconds, failures);
      std::printf("logins C=%-3d (connect, greeting, USER, PASS, STAT, QUIT): %8.0f /s  (%ld failed)\n", c, rate,
                  failures);
    }
    for (int c : clients) {
      long failures = 0;
      const double rate = DeleteCyclesPerSecond(port, mailroot, c, seconds, failures);
      std::printf("QUITs that delete C=%-3d (deliver, connect, USER, PASS, DELE 1, QUIT): %8.0f /s  (%ld failed)\n", c,
                  rate, failures);
    }
    server.SetActive(false);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pop3_load: %s\n", e.what());
    result = 1;
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return result;
}
