// The defences against floods and password guessing, driven from untrusted
// peers: the server trusts 127.0.0.1 alone, and the clients that are to meet
// the defences connect from 127.0.0.2 and 127.0.0.3.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "auth/crvmPasswordSchemes.h"
#include "metrics/crvmMetrics.h"
#include "pop3/Pop3Fixture.h"
#include "support/CheckSlotsTaken.h"
#include "tls/crvmTls.h"

namespace corv::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kGreeting = "+OK corvaneMail POP3 server ready ;)";
constexpr const char* kTrusted = "127.0.0.1";
constexpr const char* kGuesser = "127.0.0.2";
constexpr const char* kNeighbour = "127.0.0.3";

class Pop3DefencesTest : public Pop3Fixture {
 protected:
  void SetUp() override {
    Pop3Fixture::SetUp();
    TcorvNetworkList trusted;
    std::string error;
    ASSERT_TRUE(trusted.Parse("127.0.0.1/32", error)) << error;
    FServer->SetTrustedNetworks(std::move(trusted));
    // Each test turns on what it looks at.
    FServer->SetLoginPenalty(0s);
    FServer->SetMaxBadLogins(0);
    FServer->SetLoginTimeout(0s);
  }

  // A connection from From; Greeting false: nothing is read yet.
  std::unique_ptr<TLoopbackClient> ConnectFrom(const std::string& From, bool Greeting = true) {
    auto client = std::make_unique<TLoopbackClient>();
    EXPECT_TRUE(client->Connect(FPort, "127.0.0.1", From)) << From;
    if (Greeting) {
      EXPECT_EQ(client->ReadLine().value_or("<none>"), kGreeting);
    }
    return client;
  }

  // USER anna, then PASS with a wrong password; the PASS reply.
  static std::string FailLogin(TLoopbackClient& Client) {
    EXPECT_EQ(Ask(Client, "USER anna"), "+OK \"anna\" is a valid mailbox");
    return Ask(Client, "PASS wrong");
  }

  // Waits until the server counts Count connections from Key.
  bool WaitForOpenFrom(const std::string& Key, std::size_t Count) {
    for (int i = 0; i < 10000; ++i) {
      if (FServer->ConnectionCaps().OpenFrom(Key) == Count) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
};

// True when Client has bytes (or the end) to read now.
bool Readable(TLoopbackClient& Client) {
  if (!Client.Pending().empty()) return true;
  pollfd wait{Client.Handle(), POLLIN, 0};
  return ::poll(&wait, 1, 0) > 0;
}

TEST_F(Pop3DefencesTest, FailedLoginsCloseTheConnectionAfterTheLimit) {
  struct Case {
    const char* name;
    const char* from;
    int maxBadLogins;
    int failures;  // sent; the connection must be closed after the last one exactly when closed is set
    bool closed;
  } cases[] = {
      {"untrusted: closed after the third", kGuesser, 3, 3, true},
      {"untrusted: open after two of three", kGuesser, 3, 2, false},
      {"untrusted: one allowed", kGuesser, 1, 1, true},
      {"untrusted: 0 is no limit", kGuesser, 0, 5, false},
      {"trusted: never closed", kTrusted, 3, 5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FServer->SetActive(false);
    FServer->SetMaxBadLogins(c.maxBadLogins);
    ASSERT_NE(Start(), 0);
    auto client = ConnectFrom(c.from);
    for (int i = 0; i < c.failures; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(FailLogin(*client), "-ERR invalid User/Password");
    }
    if (c.closed) {
      EXPECT_TRUE(client->WaitClosed());
      EXPECT_EQ(client->Pending(), "");
    } else {
      // Still served, and a right password still logs in.
      EXPECT_EQ(Ask(*client, "USER anna"), "+OK \"anna\" is a valid mailbox");
      EXPECT_EQ(Ask(*client, "PASS secret").rfind("+OK \"anna\" mailbox has ", 0), 0u);
    }
  }
}

// The failure reply of an untrusted peer waits for the penalty, and only that
// connection waits: a trusted client and another address are answered while
// it does.
TEST_F(Pop3DefencesTest, PenaltyHoldsTheFailingConnectionOnly) {
  FServer->SetLoginPenalty(4s);  // the first failure waits 2 s
  ASSERT_NE(Start(), 0);
  auto guesser = ConnectFrom(kGuesser);
  auto trusted = ConnectFrom(kTrusted);
  auto neighbour = ConnectFrom(kNeighbour);
  ASSERT_EQ(Ask(*guesser, "USER anna"), "+OK \"anna\" is a valid mailbox");
  const long long sent = MonotonicMs();
  ASSERT_TRUE(guesser->SendLine("PASS wrong"));
  // Meanwhile: a trusted failure is answered at once, a success elsewhere too.
  EXPECT_EQ(FailLogin(*trusted), "-ERR invalid User/Password");
  EXPECT_EQ(Ask(*neighbour, "USER bert"), "+OK \"bert\" is a valid mailbox");
  EXPECT_EQ(Ask(*neighbour, "PASS Pa55").rfind("+OK \"bert\" mailbox has ", 0), 0u);
  EXPECT_FALSE(Readable(*guesser)) << "the guesser's reply came before the others'";
  EXPECT_EQ(guesser->ReadLine().value_or("<none>"), "-ERR invalid User/Password");
  EXPECT_GE(MonotonicMs() - sent, 2000);
}

// A stop of the server does not wait for a penalty to run out. Ten
// connections failing at once queue their replies 2 s, 4 s, ... 1024 s
// apart: were the stop to wait for them, it would hang for half an hour.
TEST_F(Pop3DefencesTest, StopEndsAPenaltyAtOnce) {
  FServer->SetLoginPenalty(std::chrono::seconds(3600));
  ASSERT_NE(Start(), 0);
  std::vector<std::unique_ptr<TLoopbackClient>> guessers;
  for (int i = 0; i < 10; ++i) {
    guessers.push_back(ConnectFrom(kGuesser));
    ASSERT_EQ(Ask(*guessers.back(), "USER anna"), "+OK \"anna\" is a valid mailbox");
  }
  const std::uint64_t wrongBefore = Metrics().Pop3Logins.Value(llUserWrong);
  for (auto& guesser : guessers) ASSERT_TRUE(guesser->SendLine("PASS wrong"));
  // Every password was checked: the connections now wait out their penalties.
  for (int i = 0; i < 10000 && Metrics().Pop3Logins.Value(llUserWrong) < wrongBefore + 10; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(Metrics().Pop3Logins.Value(llUserWrong), wrongBefore + 10);
  FServer->SetActive(false);
  EXPECT_FALSE(FServer->Active());
  for (auto& guesser : guessers) EXPECT_TRUE(guesser->WaitClosed());
}

// With every password check slot taken, a login is answered at once with a
// temporary failure, known name or not, and that is no failed guess: no
// penalty, no count towards MAX BAD LOGINS. Once a slot is free it logs in.
TEST_F(Pop3DefencesTest, LoginFindingNoCheckSlotFailsForNowWithoutPenalty) {
  FUsers->PasswordSchemes = true;
  WriteAccounts({{"anna", MakePasswordHash("secret")}});
  FServer->SetMaxBadLogins(1);
  FServer->SetLoginPenalty(std::chrono::seconds(3600));
  ASSERT_NE(Start(), 0);
  auto guesser = ConnectFrom(kGuesser);
  {
    test::TCheckSlotsTaken taken;
    ASSERT_TRUE(taken.Held());
    for (const bool extensions : {false, true}) {
      SCOPED_TRACE(extensions ? "extensions" : "plain");
      FServer->SetExtensions(extensions);
      const std::string busy = extensions ? "-ERR [SYS/TEMP] invalid User/Password" : "-ERR invalid User/Password";
      for (const char* user : {"anna", "nobody"}) {
        SCOPED_TRACE(user);
        EXPECT_EQ(Ask(*guesser, std::string("USER ") + user), "+OK \"" + std::string(user) + "\" is a valid mailbox");
        EXPECT_EQ(Ask(*guesser, "PASS secret"), busy);
      }
    }
    FServer->SetExtensions(false);
  }
  EXPECT_EQ(Ask(*guesser, "USER anna"), "+OK \"anna\" is a valid mailbox");
  EXPECT_EQ(Ask(*guesser, "PASS secret").rfind("+OK \"anna\" mailbox has ", 0), 0u);
}

// Everything a dialogue sent, for Input, on a connection whose peer is Peer
// (ServeStream over one end of a socket pair).
std::string ServeScript(TcorvPop3Server& Server, const TcorvConnection& Peer, const std::string& Input) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return "<socketpair failed>";
  TcorvBlockSocket reader(::dup(ends[0]));
  (void)!::write(ends[1], Input.data(), Input.size());
  ::shutdown(ends[1], SHUT_WR);
  Server.ServeStream(std::make_unique<TcorvPlainStream>(reader), ends[0], Peer);
  std::string output;
  char buffer[4096];
  for (ssize_t n; (n = ::read(ends[1], buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<std::size_t>(n));
  ::close(ends[1]);
  return output;
}

// A peer is trusted for its address in the trusted networks or for coming
// through the Unix socket, never for an address that could not be read.
TEST_F(Pop3DefencesTest, PeerWithoutAnAddressIsNotTrusted) {
  FServer->SetRequireTls(true);
  const std::string socketPath = FRoot / "pop3.sock";
  FServer->SetSocketPath(socketPath, 0600);
  FServer->Bindings().Clear();
  TcorvBinding& binding = FServer->Bindings().Add();
  binding.IP = "127.0.0.1";
  binding.Port = 0;
  FServer->SetActive(true);  // the TCP listener first: ServeStream's connections are its
  const std::string greeting = std::string(kGreeting) + "\r\n";
  const std::string refused = "-ERR TLS required first: use STLS or the TLS port\r\n";
  const std::string taken = "+OK \"anna\" is a valid mailbox\r\n";
  TcorvConnection unknown;  // no address: getpeername failed
  EXPECT_EQ(ServeScript(*FServer, unknown, "USER anna\r\n"), greeting + refused);
  TcorvConnection trusted;
  trusted.RemoteIP = trusted.RemoteHost = kTrusted;
  EXPECT_EQ(ServeScript(*FServer, trusted, "USER anna\r\n"), greeting + taken);
  // Through the Unix socket: trusted.
  const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  TLoopbackClient unix;
  unix.Adopt(client);
  EXPECT_EQ(unix.ReadLine().value_or("<none>"), kGreeting);
  EXPECT_EQ(Ask(unix, "USER anna"), "+OK \"anna\" is a valid mailbox");
}

// A client that goes away while its failure reply waits out the penalty
// frees its thread and its place under the caps at once, however it goes; a
// client that only shut its sending side is dropped without the reply it
// hoped to get sooner. A client that is still there keeps waiting.
TEST_F(Pop3DefencesTest, PenaltyWaitEndsWhenItsClientGoes) {
  struct TCase {
    const char* name;
    void (*leave)(TLoopbackClient&);
  };
  const TCase cases[] = {
      {"reset", [](TLoopbackClient& c) { c.Reset(); }},
      {"close", [](TLoopbackClient& c) { c.Close(); }},
      {"half-close", [](TLoopbackClient& c) { c.ShutdownWrite(); }},
  };
  FServer->SetLoginPenalty(std::chrono::seconds(3600));
  FServer->SetConnectionCaps(100, 5);
  ASSERT_NE(Start(), 0);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto stays = ConnectFrom(kNeighbour);
    auto goes = ConnectFrom(kGuesser);
    const std::uint64_t wrongBefore = Metrics().Pop3Logins.Value(llUserWrong);
    for (auto* client : {stays.get(), goes.get()}) {
      ASSERT_EQ(Ask(*client, "USER anna"), "+OK \"anna\" is a valid mailbox");
      ASSERT_TRUE(client->SendLine("PASS wrong"));
    }
    for (int i = 0; i < 10000 && Metrics().Pop3Logins.Value(llUserWrong) < wrongBefore + 2; ++i) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(FServer->ConnectionCaps().OpenFrom(kGuesser), 1u);
    c.leave(*goes);
    EXPECT_TRUE(WaitForOpenFrom(kGuesser, 0));
    if (goes->IsOpen()) {
      const std::optional<std::string> rest = goes->ReadUntilClosed();
      ASSERT_TRUE(rest.has_value());
      EXPECT_EQ(*rest, "") << "the failure reply reached a client that left its wait";
    }
    EXPECT_EQ(FServer->ConnectionCaps().OpenFrom(kNeighbour), 1u);
    EXPECT_FALSE(Readable(*stays));
    stays->Reset();
    EXPECT_TRUE(WaitForOpenFrom(kNeighbour, 0));
  }
}

TEST_F(Pop3DefencesTest, LoginTimeoutClosesATricklingClient) {
  FServer->SetLoginTimeout(2s);
  ASSERT_NE(Start(), 0);
  auto loggedIn = ConnectFrom(kNeighbour);
  ASSERT_EQ(Ask(*loggedIn, "USER anna"), "+OK \"anna\" is a valid mailbox");
  ASSERT_EQ(Ask(*loggedIn, "PASS secret").rfind("+OK", 0), 0u);
  auto trickler = ConnectFrom(kGuesser);
  auto trustedTrickler = ConnectFrom(kTrusted);
  const std::string command = "NOOP NOOP NOOP NOOP NOOP NOOP NOOP NOOP NOOP NOOP NOOP NOOP NOOP NOOP";
  std::size_t sent = 0;
  // One byte every 100 ms, never a whole line: each read sees fresh data.
  while (!trickler->PeerClosed() && sent < command.size()) {
    const std::string byte = command.substr(sent++, 1);
    (void)trickler->Send(byte);
    ASSERT_TRUE(trustedTrickler->Send(byte));
    if (trickler->WaitClosed(100)) break;
  }
  EXPECT_TRUE(trickler->PeerClosed()) << "still open after " << sent << " bytes";
  EXPECT_EQ(trickler->Pending(), "");
  // The trusted trickler and the client that logged in in time go on.
  EXPECT_EQ(Ask(*trustedTrickler, ""), "+OK");
  EXPECT_EQ(Ask(*loggedIn, "NOOP"), "+OK");
}

// LOGIN TIMEOUT bounds what comes before the dialogue too: a peer outside
// the trusted networks that never sends its ClientHello (on the TLS listener
// or after STLS) or its PROXY header is closed then, not at the read
// time-out; a trusted one that is as silent stays.
TEST_F(Pop3DefencesTest, LoginTimeoutBoundsTheHandshakeAndTheProxyHeader) {
  // As the program does: OpenSSL writes an alert to a peer that may be gone.
  ::signal(SIGPIPE, SIG_IGN);
  const std::string key = FRoot / "key.pem", cert = FRoot / "cert.pem";
  ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout '" + key +
                         "' -out '" + cert + "' -days 2 -subj /CN=localhost >/dev/null 2>&1")
                            .c_str()),
            0);
  auto tls = std::make_shared<TcorvTlsContext>();
  std::string error;
  ASSERT_TRUE(tls->Load(cert, key, error)) << error;
  FServer->SetTlsContext(tls);
  FServer->SetTimeout(300000);
  FServer->SetLoginTimeout(1s);
  ASSERT_TRUE(FServer->ProxyFrom().Parse("127.0.0.3", error)) << error;
  FServer->SetBindToAll(false);
  FServer->Bindings().Clear();
  TcorvBinding& plain = FServer->Bindings().Add();
  plain.IP = "127.0.0.1";
  plain.Port = 0;
  TcorvBinding& secure = FServer->TlsBindings().Add();
  secure.IP = "127.0.0.1";
  secure.Port = 0;
  FServer->SetActive(true);
  const std::vector<int> ports = FServer->ListeningPorts();
  ASSERT_EQ(ports.size(), 2u);
  auto connect = [](int Port, const char* From) {
    auto client = std::make_unique<TLoopbackClient>();
    EXPECT_TRUE(client->Connect(Port, "127.0.0.1", From));
    return client;
  };
  auto silentTls = connect(ports[1], kGuesser);
  auto trustedTls = connect(ports[1], kTrusted);
  auto silentProxy = connect(ports[0], kNeighbour);  // a proxy outside the trusted networks
  auto afterStls = connect(ports[0], kGuesser);
  EXPECT_EQ(afterStls->ReadLine().value_or("<none>"), kGreeting);
  EXPECT_EQ(Ask(*afterStls, "STLS"), "+OK Begin TLS negotiation");
  for (auto* client : {silentTls.get(), silentProxy.get(), afterStls.get()}) {
    EXPECT_TRUE(client->WaitClosed(30000));
    EXPECT_EQ(client->Pending(), "");
  }
  EXPECT_FALSE(trustedTls->PeerClosed());
  EXPECT_FALSE(Readable(*trustedTls));
}

TEST_F(Pop3DefencesTest, ConnectionCapsRefuseWithOneLine) {
  struct Case {
    const char* name;
    std::size_t maxTotal;
    std::size_t maxPerAddress;
    std::vector<const char*> held;  // connected first, each greeted
    const char* from;               // then this one is refused with
    std::string refusal;
    std::vector<const char*> stillAdmitted;  // while these still get in
  } cases[] = {
      {"per address", 0, 2, {kGuesser, kGuesser}, kGuesser, "-ERR too many connections from your address",
       {kNeighbour, kTrusted, kTrusted, kTrusted}},
      {"per address, trusted peers not counted", 0, 1, {kTrusted, kTrusted, kGuesser}, kGuesser,
       "-ERR too many connections from your address", {kNeighbour, kTrusted}},
      {"in all, whoever connects", 3, 0, {kTrusted, kGuesser, kNeighbour}, kTrusted, "-ERR too many connections", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FServer->SetActive(false);
    FServer->SetConnectionCaps(c.maxTotal, c.maxPerAddress);
    ASSERT_NE(Start(), 0);
    const std::uint64_t refusedBefore = Metrics().Pop3Connections.RefusedByCaps.Value();
    std::vector<std::unique_ptr<TLoopbackClient>> held;
    for (const char* from : c.held) held.push_back(ConnectFrom(from));
    auto refused = ConnectFrom(c.from, false);
    EXPECT_EQ(refused->ReadUntilClosed().value_or("<not closed>"), c.refusal + "\r\n");
    EXPECT_EQ(Metrics().Pop3Connections.RefusedByCaps.Value(), refusedBefore + 1);
    for (const char* from : c.stillAdmitted) held.push_back(ConnectFrom(from));
    // A place given back is taken again.
    held.front()->Close();
    const std::string key = c.held.front() == std::string(kTrusted) ? "" : c.held.front();
    if (!key.empty()) {
      ASSERT_TRUE(WaitForOpenFrom(key, c.maxPerAddress - 1));
    } else {
      for (int i = 0; i < 10000 && FServer->ConnectionCaps().Open() == held.size(); ++i) std::this_thread::sleep_for(1ms);
    }
    auto again = ConnectFrom(c.held.front());
    EXPECT_EQ(Ask(*again, "NOOP"), "+OK");
  }
}

// A mailbox that is there but cannot be read is no mailbox without mail: the
// login fails for now ("[SYS/TEMP]" with the extensions on), the event log
// hears the path and the reason, the client, whose password was right, is
// not taken for a guesser, and nothing is written. Once the mailbox reads
// again, the same connection logs in.
TEST_F(Pop3DefencesTest, MailboxThatCannotBeReadFailsTheLoginForNow) {
  AddThreeMessages();
  // The accounts outside the mail root, so that the mail root can go.
  WriteFile(FRoot / "users.db", ReadFile(FMailroot + "corvaneMail.db"));
  FUsers->FileName = FRoot / "users.db";
  std::mutex eventsLock;
  std::vector<std::string> events;
  FServer->OnMailboxError = [&](const std::string& Text) {
    std::lock_guard<std::mutex> guard(eventsLock);
    events.push_back(Text);
  };
  FServer->SetMaxBadLogins(1);  // a failure counted as a guess would close the connection
  const std::string index = Inbox("anna") + "index.db";
  const std::string away = FRoot / "away";
  struct Case {
    const char* name;
    bool extensions;
    std::function<void()> breakIt, mend;
    const char* reply;
    std::string named;  // in the event-log entry, with the reason
    const char* reason;
  } cases[] = {
      {"index.db is a folder", false, [&] { ASSERT_EQ(::mkdir(index.c_str(), 0700), 0); },
       [&] { ASSERT_EQ(::rmdir(index.c_str()), 0); }, "-ERR unable to read mailbox", index, "Is a directory"},
      {"index.db is a folder, extensions on", true, [&] { ASSERT_EQ(::mkdir(index.c_str(), 0700), 0); },
       [&] { ASSERT_EQ(::rmdir(index.c_str()), 0); }, "-ERR [SYS/TEMP] unable to read mailbox", index,
       "Is a directory"},
      {"the mail root is gone", true, [&] { ASSERT_EQ(::rename(FMailroot.c_str(), away.c_str()), 0); },
       [&] { ASSERT_EQ(::rename(away.c_str(), FMailroot.c_str()), 0); }, "-ERR [SYS/TEMP] unable to read mailbox",
       FMailroot, "does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FServer->SetActive(false);
    FServer->SetExtensions(c.extensions);
    ASSERT_NE(Start(), 0);
    (void)::unlink(index.c_str());
    const std::vector<std::string> before = FolderEntries(Inbox("anna"));
    {
      std::lock_guard<std::mutex> guard(eventsLock);
      events.clear();
    }
    c.breakIt();
    auto client = ConnectFrom(kGuesser);
    EXPECT_EQ(Ask(*client, "USER anna"), "+OK \"anna\" is a valid mailbox");
    EXPECT_EQ(Ask(*client, "PASS secret"), c.reply);
    EXPECT_EQ(Ask(*client, "STAT"), "-ERR STAT wrong state");
    c.mend();
    {
      std::lock_guard<std::mutex> guard(eventsLock);
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].rfind("Cannot read the mailbox of anna: ", 0), 0u) << events[0];
      EXPECT_NE(events[0].find(c.named), std::string::npos) << events[0];
      EXPECT_NE(events[0].find(c.reason), std::string::npos) << events[0];
    }
    EXPECT_EQ(FolderEntries(Inbox("anna")), before);  // nothing written
    EXPECT_EQ(Ask(*client, "USER anna"), "+OK \"anna\" is a valid mailbox");
    EXPECT_EQ(Ask(*client, "PASS secret").rfind("+OK \"anna\" mailbox has 3 messages", 0), 0u);
    EXPECT_EQ(Ask(*client, "QUIT"), "+OK");
  }
}

// LOGIN DELAY: CAPA names it to the peers it holds for, and only when set;
// with it unset the list is what it always was.
TEST_F(Pop3DefencesTest, CapaListsTheLoginDelayWhereItHolds) {
  const std::vector<std::string> plain = {"TOP", "USER", "UIDL", "IMPLEMENTATION Halvo POP3 Server "};
  const std::vector<std::string> delayed = {"TOP", "USER", "UIDL", "LOGIN-DELAY 300",
                                            "IMPLEMENTATION Halvo POP3 Server "};
  const std::vector<std::string> extended = {"TOP",        "USER",          "SASL PLAIN LOGIN", "UIDL",
                                             "RESP-CODES", "AUTH-RESP-CODE", "PIPELINING",
                                             "LOGIN-DELAY 300", "IMPLEMENTATION Halvo POP3 Server "};
  struct Case {
    const char* name;
    int delay;
    bool extensions;
    const char* from;
    const std::vector<std::string>& expected;
    const char* user;  // each case logs in a mailbox of its own: a second login would be too soon
    const char* password;
  } cases[] = {
      {"unset, untrusted", 0, false, kGuesser, plain, "anna", "secret"},
      {"set, untrusted", 300, false, kGuesser, delayed, "bert", "Pa55"},
      {"set, untrusted, extensions", 300, true, kGuesser, extended, "carl", "c4rl"},
      {"set, trusted", 300, false, kTrusted, plain, "dora", "d0ra"},
  };
  WriteAccounts({{"anna", "secret"}, {"bert", "Pa55"}, {"carl", "c4rl"}, {"dora", "d0ra"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FServer->SetActive(false);
    FServer->SetLoginDelay(std::chrono::seconds(c.delay));
    FServer->SetExtensions(c.extensions);
    ASSERT_NE(Start(), 0);
    auto client = ConnectFrom(c.from);
    EXPECT_EQ(Ask(*client, "CAPA"), "+OK Capability list follows");
    EXPECT_EQ(Lines(*client), c.expected);
    // The same once logged in.
    EXPECT_EQ(Ask(*client, std::string("USER ") + c.user), "+OK \"" + std::string(c.user) + "\" is a valid mailbox");
    EXPECT_EQ(Ask(*client, std::string("PASS ") + c.password).rfind("+OK", 0), 0u);
    EXPECT_EQ(Ask(*client, "CAPA"), "+OK Capability list follows");
    EXPECT_EQ(Lines(*client), c.expected);
    EXPECT_EQ(Ask(*client, "QUIT").rfind("+OK", 0), 0u);
  }
}

// A second login of a mailbox within LOGIN DELAY is refused, with the code
// when the extensions are on, and is no failed login: no penalty, and the
// connection may go on to another mailbox. Trusted peers neither wait nor
// count; other mailboxes are not held back; a wrong password is still a
// wrong password.
TEST_F(Pop3DefencesTest, LoginDelayRefusesAnEarlyLoginWithoutPenalty) {
  WriteAccounts({{"anna", "secret"}, {"bert", "Pa55"}, {"carl", "c4rl"}, {"dora", "d0ra"}});
  // The server remembers logins across listener restarts: each round has
  // mailboxes of its own.
  struct Round {
    bool extensions;
    std::string user, password, other, otherPassword;
  } rounds[] = {{false, "anna", "secret", "bert", "Pa55"}, {true, "carl", "c4rl", "dora", "d0ra"}};
  for (const Round& r : rounds) {
    SCOPED_TRACE(r.extensions ? "extensions" : "plain");
    FServer->SetActive(false);
    FServer->SetExtensions(r.extensions);
    FServer->SetLoginDelay(300s);
    FServer->SetLoginPenalty(15s);
    FServer->SetMaxBadLogins(1);
    ASSERT_NE(Start(), 0);
    const std::string code = r.extensions ? "[LOGIN-DELAY] " : "";
    const std::string tooSoon = "-ERR " + code + "login too soon: wait 300 seconds between logins";
    const std::string wrong = std::string("-ERR ") + (r.extensions ? "[AUTH] " : "") + "invalid User/Password";
    const auto logIn = [](TLoopbackClient& Client, const std::string& User, const std::string& Password) {
      EXPECT_EQ(Ask(Client, "USER " + User), "+OK \"" + User + "\" is a valid mailbox");
      return Ask(Client, "PASS " + Password);
    };
    const std::string ok = "+OK \"" + r.user + "\" mailbox has ";

    // A trusted login does not count as the mailbox's last.
    auto trusted = ConnectFrom(kTrusted);
    EXPECT_EQ(logIn(*trusted, r.user, r.password).rfind(ok, 0), 0u);
    EXPECT_EQ(Ask(*trusted, "QUIT").rfind("+OK", 0), 0u);

    auto first = ConnectFrom(kGuesser);
    EXPECT_EQ(logIn(*first, r.user, r.password).rfind(ok, 0), 0u);
    EXPECT_EQ(Ask(*first, "QUIT").rfind("+OK", 0), 0u);

    auto second = ConnectFrom(kGuesser);
    const long long sent = MonotonicMs();
    EXPECT_EQ(logIn(*second, r.user, r.password), tooSoon);
    EXPECT_LT(MonotonicMs() - sent, 2000) << "the refusal waited for a penalty";
    // MAX BAD LOGINS 1 would have closed it: the connection goes on, to
    // another mailbox, which logs in.
    EXPECT_EQ(logIn(*second, r.other, r.otherPassword).rfind("+OK \"" + r.other + "\" mailbox has ", 0), 0u);
    EXPECT_EQ(Ask(*second, "QUIT").rfind("+OK", 0), 0u);

    // The mailbox, not the address, is held back; a wrong password is still
    // a failed login, penalty and all.
    auto neighbour = ConnectFrom(kNeighbour);
    EXPECT_EQ(logIn(*neighbour, r.user, r.password), tooSoon);
    EXPECT_EQ(logIn(*neighbour, r.user, "wrong"), wrong);
    EXPECT_TRUE(neighbour->WaitClosed());

    // A trusted peer is never held back.
    auto again = ConnectFrom(kTrusted);
    EXPECT_EQ(logIn(*again, r.user, r.password).rfind(ok, 0), 0u);
  }
}

// Once the delay is over the mailbox logs in again.
TEST_F(Pop3DefencesTest, LoginDelayEnds) {
  FServer->SetLoginDelay(1s);
  ASSERT_NE(Start(), 0);
  auto first = ConnectFrom(kGuesser);
  EXPECT_EQ(Ask(*first, "USER anna"), "+OK \"anna\" is a valid mailbox");
  EXPECT_EQ(Ask(*first, "PASS secret").rfind("+OK", 0), 0u);
  auto second = ConnectFrom(kGuesser);
  EXPECT_EQ(Ask(*second, "USER anna"), "+OK \"anna\" is a valid mailbox");
  EXPECT_EQ(Ask(*second, "PASS secret"), "-ERR login too soon: wait 1 seconds between logins");
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(Ask(*second, "USER anna"), "+OK \"anna\" is a valid mailbox");
  EXPECT_EQ(Ask(*second, "PASS secret").rfind("+OK \"anna\" mailbox has ", 0), 0u);
}

}  // namespace
}  // namespace corv::test
