// Load run of the defences against password guessing and floods, with the
// server in this process on 127.0.0.1 and a free port, over a mail root built
// in a temporary folder. The server trusts 127.0.0.1 alone where a scenario
// needs untrusted clients, which connect from 127.0.0.2 (the attacker) and
// 127.0.0.3 (legitimate clients).
//
//   logins      connect, USER, PASS (right), STAT, QUIT at C=8: dialogues/s with
//               the defences off, on for a trusted client, on for an untrusted one
//   flood       10,000 connections held from one untrusted address: how many were
//               refused, the server's threads and RSS before and during, and the
//               login time of clients from another address while the flood goes on
//   guessing    8 connections guessing passwords from one address as fast as the
//               server answers: checks per minute before (LOGIN PENALTY=0,
//               MAX BAD LOGINS=0) and after (the defaults)
//   enumeration PASS replies for a wrong password and for an unknown user,
//               median and p90, with {CRYPT} yescrypt passwords
//   ldap        the same over a private slapd, userPassword read and AUTH BIND
//   overcap     a wrong password against hashes past the cost caps: reply time
//               and the rise of the process's peak RSS
//
//   pop3_defences [--only logins,flood,guessing,enumeration,ldap,overcap] [--seconds S]
//                 [--guess-seconds S]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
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
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "auth/crvmPasswordSchemes.h"
#include "metrics/crvmMetrics.h"
#include "pop3/crvmPop3Server.h"
#include "support/Slapd.h"
#include "users/crvmIniUsers.h"
#include "users/crvmLdapUsers.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kAttacker = "127.0.0.2";
constexpr const char* kLegitimate = "127.0.0.3";
constexpr int kAccounts = 100;

double SecondsSince(Clock::time_point Start) { return std::chrono::duration<double>(Clock::now() - Start).count(); }
double MsSince(Clock::time_point Start) { return SecondsSince(Start) * 1000.0; }

void WriteFile(const std::string& Path, const std::string& Content) {
  std::filesystem::create_directories(std::filesystem::path(Path).parent_path());
  std::ofstream out(Path, std::ios::binary | std::ios::trunc);
  out.write(Content.data(), static_cast<std::streamsize>(Content.size()));
  if (!out) throw std::runtime_error("cannot write " + Path);
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// "Threads:" or "VmRSS:" (KiB) of /proc/self/status.
long StatusFigure(const std::string& Key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(Key, 0) == 0) return std::atol(line.c_str() + Key.size());
  }
  return -1;
}

double Percentile(std::vector<double> Values, double P) {
  if (Values.empty()) return 0;
  std::sort(Values.begin(), Values.end());
  return Values[std::min(Values.size() - 1, static_cast<std::size_t>(P * static_cast<double>(Values.size())))];
}

// A blocking client connection from an address of choice.
class TClient {
 public:
  TClient(int Port, const char* From) {
    FHandle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (FHandle < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, From, &local.sin_addr);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(Port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(FHandle, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(FHandle, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      const int error = errno;
      ::close(FHandle);
      throw std::runtime_error(std::string("connect: ") + std::strerror(error));
    }
    const int on = 1;
    (void)::setsockopt(FHandle, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  ~TClient() { ::close(FHandle); }
  TClient(const TClient&) = delete;
  TClient& operator=(const TClient&) = delete;

  bool Send(const std::string& Text) {
    return ::send(FHandle, Text.data(), Text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(Text.size());
  }
  // One reply line without CR LF; empty when the connection ended first.
  std::string Line() {
    for (;;) {
      const std::size_t end = FPending.find("\r\n");
      if (end != std::string::npos) {
        std::string line = FPending.substr(0, end);
        FPending.erase(0, end + 2);
        return line;
      }
      char buffer[4096];
      const ssize_t n = ::recv(FHandle, buffer, sizeof buffer, 0);
      if (n <= 0) return std::string();
      FPending.append(buffer, static_cast<std::size_t>(n));
    }
  }
  std::string Ask(const std::string& Command) { return Send(Command + "\r\n") ? Line() : std::string(); }

 private:
  int FHandle = -1;
  std::string FPending;
};

void Expect(const std::string& Got, const std::string& Prefix) {
  if (Got.compare(0, Prefix.size(), Prefix) != 0) throw std::runtime_error("unexpected reply: \"" + Got + "\"");
}

// One whole dialogue with the right password.
void LoginDialogue(int Port, const char* From, int Account) {
  TClient client(Port, From);
  Expect(client.Line(), "+OK");
  const std::string user = "user" + std::to_string(Account);
  Expect(client.Ask("USER " + user), "+OK");
  Expect(client.Ask("PASS pw" + std::to_string(Account)), "+OK");
  Expect(client.Ask("STAT"), "+OK");
  Expect(client.Ask("QUIT"), "+OK");
}

class TBench {
 public:
  TBench() {
    FRoot = std::filesystem::temp_directory_path() / ("pop3_defences." + std::to_string(::getpid()));
    std::string db;
    for (int i = 0; i < kAccounts; ++i) {
      db += "[user" + std::to_string(i) + "]\r\nUSER NAME=user" + std::to_string(i) + "\r\nPASSWORD=pw" +
            std::to_string(i) + "\r\n";
      WriteFile(FRoot + "/mail/user" + std::to_string(i) + "/Inbox/1.eml", "Subject: 1\r\n\r\nbody\r\n");
    }
    WriteFile(FRoot + "/mail/corvaneMail.db", db);
    std::filesystem::create_directories(FRoot + "/lock");
    ::setenv("CORVANE_LOCK_DIR", (FRoot + "/lock").c_str(), 1);
  }
  ~TBench() { std::filesystem::remove_all(FRoot); }

  // A server on a free port over the mail root; Untrusted: only 127.0.0.1 is
  // trusted. Store: the user store instead of the mail root's file (Db).
  std::unique_ptr<corv::TcorvPop3Server> Server(bool Defences, bool Untrusted, const std::string& Db = "",
                                                corv::TcorvMailboxContainer* Store = nullptr) {
    FUsers = std::make_unique<corv::TcorvIniMailboxContainer>();
    FUsers->FileName = FRoot + "/mail/" + (Db.empty() ? std::string("corvaneMail.db") : Db);
    FUsers->PasswordSchemes = true;
    auto server = std::make_unique<corv::TcorvPop3Server>();
    server->SetMailroot(FRoot + "/mail/");
    server->SetUserContainer(Store != nullptr ? Store : FUsers.get());
    if (!Defences) {
      server->SetLoginPenalty(0s);
      server->SetMaxBadLogins(0);
      server->SetLoginTimeout(0s);
      server->SetConnectionCaps(0, 0);
    }
    if (Untrusted) {
      corv::TcorvNetworkList trusted;
      std::string error;
      (void)trusted.Parse("127.0.0.1/32", error);
      server->SetTrustedNetworks(std::move(trusted));
    }
    server->SetBindToAll(false);
    corv::TcorvBinding& binding = server->Bindings().Add();
    binding.IP = "127.0.0.1";
    server->SetActive(true);
    FPort = server->ListeningPorts().front();
    return server;
  }

  void Logins(double Seconds) {
    // Each run connects from an address of its own (127.0.1.x trusted by the
    // default list, 127.0.2.x outside 127.0.0.1/32): thousands of closed
    // connections a second would otherwise use up one address's ports.
    struct Row {
      const char* name;
      bool defences;
      bool untrusted;
      const char* from;
    } rows[] = {
        {"defences off (the dialogue of before)", false, false, "127.0.1."},
        {"defences on, trusted client", true, false, "127.0.1."},
        {"defences on, untrusted client", true, true, "127.0.2."},
    };
    int run = 0;
    std::printf("logins C=8, %.0f s per round, 3 rounds, median (load %s)\n", Seconds, LoadAverage().c_str());
    std::vector<double> results[3];
    for (int round = 0; round < 3; ++round) {
      for (int r = 0; r < 3; ++r) {
        auto server = Server(rows[r].defences, rows[r].untrusted);
        const std::string from = rows[r].from + std::to_string(++run);
        std::atomic<long> done{0};
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        const auto start = Clock::now();
        for (int t = 0; t < 8; ++t) {
          threads.emplace_back([&, t] {
            for (int i = t; !stop.load(); i += 8) {
              LoginDialogue(FPort, from.c_str(), i % kAccounts);
              done.fetch_add(1);
            }
          });
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(Seconds));
        stop.store(true);
        for (std::thread& thread : threads) thread.join();
        results[r].push_back(static_cast<double>(done.load()) / SecondsSince(start));
      }
    }
    for (int r = 0; r < 3; ++r) {
      std::printf("  %-40s %8.0f logins/s  (rounds:", rows[r].name, Percentile(results[r], 0.5));
      for (double v : results[r]) std::printf(" %.0f", v);
      std::printf(")\n");
    }
  }

  void Flood() {
    std::printf("flood: 10,000 connections from %s (load %s)\n", kAttacker, LoadAverage().c_str());
    auto server = Server(true, true);
    std::vector<double> quiet = LegitimateLogins(200);
    const long threadsBefore = StatusFigure("Threads:");
    const long rssBefore = StatusFigure("VmRSS:");
    std::vector<std::unique_ptr<TClient>> held;
    held.reserve(10000);
    int greeted = 0, refused = 0, other = 0;
    const auto start = Clock::now();
    for (int i = 0; i < 10000; ++i) {
      held.push_back(std::make_unique<TClient>(FPort, kAttacker));
      const std::string line = held.back()->Line();
      if (line.rfind("+OK", 0) == 0) {
        ++greeted;
      } else if (line == "-ERR too many connections from your address") {
        ++refused;
      } else {
        ++other;
      }
    }
    const double openSeconds = SecondsSince(start);
    const long threadsHeld = StatusFigure("Threads:");
    const long rssHeld = StatusFigure("VmRSS:");
    // The attacker goes on: every refused connection is made again at once.
    std::atomic<bool> stop{false};
    std::atomic<long> again{0};
    std::thread attacker([&] {
      while (!stop.load()) {
        TClient client(FPort, kAttacker);
        (void)client.Line();
        again.fetch_add(1);
      }
    });
    const auto floodStart = Clock::now();
    std::vector<double> during = LegitimateLogins(200);
    const double floodSeconds = SecondsSince(floodStart);
    const long threadsFlood = StatusFigure("Threads:");
    const long rssFlood = StatusFigure("VmRSS:");
    stop.store(true);
    attacker.join();
    std::printf("  10,000 opened in %.1f s: %d greeted, %d refused, %d other\n", openSeconds, greeted, refused, other);
    std::printf("  process threads: %ld before, %ld holding them, %ld while refusing %.0f/s more\n", threadsBefore,
                threadsHeld, threadsFlood, static_cast<double>(again.load()) / floodSeconds);
    std::printf("  process RSS: %.1f MiB before, %.1f MiB holding them, %.1f MiB during the renewed flood\n",
                static_cast<double>(rssBefore) / 1024, static_cast<double>(rssHeld) / 1024,
                static_cast<double>(rssFlood) / 1024);
    std::printf("  login from %s: median %.2f ms, p99 %.2f ms quiet; median %.2f ms, p99 %.2f ms during the flood\n",
                kLegitimate, Percentile(quiet, 0.5), Percentile(quiet, 0.99), Percentile(during, 0.5),
                Percentile(during, 0.99));
  }

  // Login times (connect to QUIT's reply) of Count dialogues from kLegitimate.
  std::vector<double> LegitimateLogins(int Count) {
    std::vector<double> times;
    for (int i = 0; i < Count; ++i) {
      const auto start = Clock::now();
      LoginDialogue(FPort, kLegitimate, i % kAccounts);
      times.push_back(MsSince(start));
    }
    return times;
  }

  void Guessing(double Seconds) {
    std::printf("guessing: 8 connections from %s, each reconnecting when closed (load %s)\n", kAttacker,
                LoadAverage().c_str());
    for (const bool defences : {false, true}) {
      auto server = Server(defences, true);
      corv::TcorvCounterFamily& logins = corv::Metrics().Pop3Logins;
      const std::uint64_t before = logins.Value(corv::llUserWrong);
      std::atomic<bool> stop{false};
      std::vector<std::thread> threads;
      const auto start = Clock::now();
      for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
          while (!stop.load()) {
            TClient client(FPort, kAttacker);
            if (client.Line().rfind("+OK", 0) != 0) continue;
            while (!stop.load() && client.Ask("USER user1").rfind("+OK", 0) == 0 &&
                   client.Ask("PASS guess").rfind("-ERR", 0) == 0) {
            }
          }
        });
      }
      // Checks counted per ten seconds.
      std::vector<std::uint64_t> marks;
      const int steps = static_cast<int>(Seconds / 10);
      for (int i = 0; i < steps; ++i) {
        std::this_thread::sleep_until(start + std::chrono::seconds(10 * (i + 1)));
        marks.push_back(logins.Value(corv::llUserWrong) - before);
      }
      stop.store(true);
      server->SetActive(false);  // ends the penalties under way
      for (std::thread& thread : threads) thread.join();
      const std::uint64_t first = marks.empty() ? 0 : marks.front();
      const std::uint64_t total = marks.empty() ? 0 : marks.back();
      std::printf("  %s: %llu checks in %d s; first 10 s: %llu; afterwards %.1f per minute\n",
                  defences ? "after (defaults)" : "before (LOGIN PENALTY=0, MAX BAD LOGINS=0)",
                  static_cast<unsigned long long>(total), steps * 10, static_cast<unsigned long long>(first),
                  steps > 1 ? static_cast<double>(total - first) * 60.0 / (10.0 * (steps - 1)) : 0.0);
      if (steps > 3) {
        std::printf("    per 10 s:");
        std::uint64_t last = 0;
        for (std::uint64_t m : marks) {
          std::printf(" %llu", static_cast<unsigned long long>(m - last));
          last = m;
        }
        std::printf("\n");
      }
    }
  }

  void Enumeration(int Count) {
    std::string db;
    for (int i = 0; i < 3; ++i) {
      db += "[hashed" + std::to_string(i) + "]\r\nUSER NAME=hashed" + std::to_string(i) + "\r\nPASSWORD=" +
            corv::MakePasswordHash("pw" + std::to_string(i)) + "\r\n";
    }
    WriteFile(FRoot + "/mail/hashed.db", db);
    auto server = Server(false, false, "hashed.db");
    std::printf("enumeration: PASS reply time, %d each, yescrypt passwords (load %s)\n", Count, LoadAverage().c_str());
    ReplyTimes(Count);
  }

  // The same over a private slapd whose entries hold yescrypt userPassword
  // values, with the password read and with AUTH BIND.
  void EnumerationLdap(int Count) {
    const std::string serviceDN = std::string("cn=pop3,") + corv::test::TSlapd::kSuffix;
    corv::test::TSlapd slapd("access to attrs=userPassword by anonymous auth by dn.exact=\"" + serviceDN +
                             "\" read by * none\naccess to * by * read");
    slapd.Preload = "dn: " + serviceDN +
                    "\nobjectClass: organizationalRole\nobjectClass: simpleSecurityObject\ncn: pop3\n"
                    "userPassword: bench-pw\n\n";
    for (int i = 0; i < 3; ++i) {
      const std::string n = "hashed" + std::to_string(i);
      slapd.Preload += "dn: cn=" + n + "," + corv::test::TSlapd::kSuffix + "\nobjectClass: inetOrgPerson\ncn: " + n +
                       "\nsn: S\nuserPassword: " + corv::MakePasswordHash("pw" + std::to_string(i)) + "\n\n";
    }
    std::string error;
    if (!slapd.Start(error)) throw std::runtime_error("slapd: " + error);
    for (const bool authBind : {false, true}) {
      corv::TcorvLdapMailboxContainer store;
      store.Host = "127.0.0.1";
      store.Port = slapd.Port();
      store.UserDN = serviceDN;
      store.Password = "bench-pw";
      store.BaseDN = corv::test::TSlapd::kSuffix;
      store.AuthBind = authBind;
      auto server = Server(false, false, "", &store);
      std::printf("enumeration over LDAP%s: PASS reply time, %d each, yescrypt userPassword (load %s)\n",
                  authBind ? " (AUTH BIND)" : "", Count, LoadAverage().c_str());
      ReplyTimes(Count);
      server.reset();
    }
  }

  // A wrong password against stored values past the cost caps: a 1 GiB
  // argon2 hash (one login, then three at once) and sha512-crypt of
  // 20,000,000 rounds. The reply time and how far the process's peak RSS
  // rose.
  void OverCap() {
    const std::string db = "[argon]\r\nUSER NAME=argon\r\nPASSWORD={ARGON2ID}$argon2id$v=19$m=1048576,t=1,p=1$"
                           "c29tZXNhbHRzYWx0$AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\r\n"
                           "[rounds]\r\nUSER NAME=rounds\r\nPASSWORD={SHA512-CRYPT}$6$rounds=20000000$saltsalt$"
                           "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\r\n";
    WriteFile(FRoot + "/mail/overcap.db", db);
    auto server = Server(false, false, "overcap.db");
    std::printf("over-cap hashes: a wrong password (load %s)\n", LoadAverage().c_str());
    for (const auto& [user, parallel] : std::vector<std::pair<std::string, int>>{{"argon", 1}, {"argon", 3}, {"rounds", 1}}) {
      const long peakBefore = StatusFigure("VmHWM:");
      const auto start = Clock::now();
      std::vector<std::thread> clients;
      for (int i = 0; i < parallel; ++i) {
        clients.emplace_back([this, user = user] {
          TClient client(FPort, "127.0.0.1");
          Expect(client.Line(), "+OK");
          Expect(client.Ask("USER " + user), "+OK");
          Expect(client.Ask("PASS wrong"), "-ERR");
        });
      }
      for (auto& t : clients) t.join();
      std::printf("  %-6s x%d: %.1f ms, peak RSS +%ld MiB\n", user.c_str(), parallel, MsSince(start),
                  (StatusFigure("VmHWM:") - peakBefore) / 1024);
    }
  }

 private:
  // Count PASS replies each for a wrong password of hashed1 and for unknown
  // names, on one connection: their medians and p90s.
  void ReplyTimes(int Count) {
    std::vector<double> wrongPassword, unknownUser;
    TClient client(FPort, "127.0.0.1");
    Expect(client.Line(), "+OK");
    for (int i = 0; i < 2 * Count; ++i) {
      const bool unknown = i % 2 == 1;
      Expect(client.Ask(unknown ? "USER nobody" + std::to_string(i) : "USER hashed1"), "+OK");
      const auto start = Clock::now();
      Expect(client.Ask("PASS wrong"), "-ERR");
      (unknown ? unknownUser : wrongPassword).push_back(MsSince(start));
    }
    std::printf("  wrong password: median %.2f ms, p90 %.2f ms\n", Percentile(wrongPassword, 0.5),
                Percentile(wrongPassword, 0.9));
    std::printf("  unknown user:   median %.2f ms, p90 %.2f ms\n", Percentile(unknownUser, 0.5),
                Percentile(unknownUser, 0.9));
  }

  std::string FRoot;
  std::unique_ptr<corv::TcorvIniMailboxContainer> FUsers;
  int FPort = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::string only = "logins,flood,guessing,enumeration,ldap,overcap";
  double seconds = 5;
  double guessSeconds = 120;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--only") {
      only = argv[i + 1];
    } else if (option == "--seconds") {
      seconds = std::atof(argv[i + 1]);
    } else if (option == "--guess-seconds") {
      guessSeconds = std::atof(argv[i + 1]);
    } else {
      std::fprintf(stderr, "usage: pop3_defences [--only LIST] [--seconds S] [--guess-seconds S]\n");
      return 2;
    }
  }
  // Room for 10,000 client ends and as many server ends.
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 65536));
  setrlimit(RLIMIT_NOFILE, &files);
  try {
    TBench bench;
    if (only.find("logins") != std::string::npos) bench.Logins(seconds);
    if (only.find("flood") != std::string::npos) bench.Flood();
    if (only.find("guessing") != std::string::npos) bench.Guessing(guessSeconds);
    if (only.find("enumeration") != std::string::npos) bench.Enumeration(100);
    if (only.find("ldap") != std::string::npos) bench.EnumerationLdap(100);
    if (only.find("overcap") != std::string::npos) bench.OverCap();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pop3_defences: %s\n", e.what());
    return 1;
  }
  return 0;
}
