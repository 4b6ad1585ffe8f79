#include "server/crvmTcpServer.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/crvmProcess.h"
#include "platform/crvmSocket.h"
#include "support/LoopbackClient.h"
#include "support/LoopbackServer.h"
#include "support/TempDir.h"

namespace corv {
namespace {

using test::MonotonicMs;
using test::StartOnLoopback;
using test::TLoopbackClient;

// What one ReadLine returned, with the flags right after it.
struct TReadResult {
  std::string Line;
  bool Connected;
  bool TimedOut;
  bool operator==(const TReadResult&) const = default;
};

std::ostream& operator<<(std::ostream& Out, const TReadResult& R) {
  return Out << "{\"" << (R.Line.size() > 40 ? R.Line.substr(0, 40) + "..." : R.Line) << "\" ("
             << R.Line.size() << " bytes), Connected " << R.Connected << ", TimedOut " << R.TimedOut << "}";
}

// A server whose connection handler is set by the test (the default line loop
// when none is set). It records read results for the test to wait on, and
// stops in its own destructor, as every derived server must.
class TProbeServer : public TcorvTcpServer {
 public:
  ~TProbeServer() override { SetActive(false); }

  std::function<void(TProbeServer&, TcorvTcpThread&)> Body;

  void Record(TReadResult Result) {
    std::lock_guard<std::mutex> guard(FMutex);
    FResults.push_back(std::move(Result));
    FChanged.notify_all();
  }
  // Reads and records until the connection ends or times out.
  void ReadAndRecordAll(TcorvTcpThread& AThread) {
    for (;;) {
      // The flags are taken once: a stop may change them at any moment.
      TReadResult result{AThread.ReadLine(Timeout()), AThread.Connected(), AThread.TimedOut()};
      const bool more = result.Connected && !result.TimedOut;
      Record(std::move(result));
      if (!more) return;
    }
  }
  // The first Count results, waiting up to ten seconds for them.
  std::vector<TReadResult> WaitResults(std::size_t Count) {
    std::unique_lock<std::mutex> lock(FMutex);
    FChanged.wait_for(lock, std::chrono::seconds(10), [&] { return FResults.size() >= Count; });
    return FResults;
  }
  void ClearResults() {
    std::lock_guard<std::mutex> guard(FMutex);
    FResults.clear();
  }

 protected:
  void DoExecute(TcorvTcpThread& AThread) override {
    if (Body) {
      Body(*this, AThread);
    } else {
      TcorvTcpServer::DoExecute(AThread);
    }
  }

 private:
  std::mutex FMutex;
  std::condition_variable FChanged;
  std::vector<TReadResult> FResults;
};

// OnExecute that answers each line with "[" line "]".
void Bracket(TcorvTcpThread& AThread, const std::string& Line) { AThread.WriteLine("[" + Line + "]"); }

TEST(TcorvTcpServerTest, DefaultLoopHandsEveryLineToOnExecute) {
  TProbeServer server;
  server.OnExecute = Bracket;
  const int port = StartOnLoopback(server);
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> replies;
  };
  const std::string longest(kMaxLineLength, 'x');
  const Case cases[] = {
      {"two lines in one packet", "NOOP\r\nSTAT\r\n", {"[NOOP]", "[STAT]"}},
      {"LF alone does not end a line", "LIST 1\nRETR 2\r\n", {"[LIST 1\nRETR 2]"}},
      {"empty line", "\r\n", {"[]"}},
      {"line of exactly the longest length", longest + "\r\n", {"[" + longest + "]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TLoopbackClient client(port);
    ASSERT_TRUE(client.Send(c.input));
    for (const std::string& reply : c.replies) EXPECT_EQ(client.ReadLine(), reply);
    client.ShutdownWrite();
    // Nothing more: the loop ends when the client's input ends.
    EXPECT_EQ(client.ReadUntilClosed(), "");
  }
}

TEST(TcorvTcpServerTest, LineSentOneByteAtATimeArrivesWhole) {
  TProbeServer server;
  server.OnExecute = Bracket;
  const int port = StartOnLoopback(server);
  TLoopbackClient client(port);
  for (char c : std::string("USER anna\r\n")) {
    ASSERT_TRUE(client.Send(std::string(1, c)));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(client.ReadLine(), "[USER anna]");
}

TEST(TcorvTcpServerTest, ReadLineSetsTheFlagsForEachOutcome) {
  TProbeServer server;
  server.SetTimeout(1000);
  server.Body = [](TProbeServer& S, TcorvTcpThread& T) { S.ReadAndRecordAll(T); };
  const int port = StartOnLoopback(server);
  const std::string longest(kMaxLineLength, 'x');
  struct Case {
    const char* name;
    std::function<void(TLoopbackClient&)> act;
    std::vector<TReadResult> expected;
  };
  const Case cases[] = {
      {"silence times out, connection stays", [](TLoopbackClient&) {}, {{"", true, true}}},
      {"peer closes", [](TLoopbackClient& C) { C.Close(); }, {{"", false, false}}},
      {"QUIT without CR LF, then close",
       [](TLoopbackClient& C) {
         (void)C.Send("QUIT");
         C.Close();
       },
       {{"", false, false}}},
      {"peer resets",
       [](TLoopbackClient& C) {
         (void)C.Send("PARTIAL");
         C.Reset();
       },
       {{"", false, false}}},
      {"empty line, then close",
       [](TLoopbackClient& C) {
         (void)C.Send("\r\n");
         C.ShutdownWrite();
       },
       {{"", true, false}, {"", false, false}}},
      {"longest line is served",
       [&](TLoopbackClient& C) {
         (void)C.Send(longest + "\r\n");
         C.ShutdownWrite();
       },
       {{longest, true, false}, {"", false, false}}},
      {"one byte too long breaks the connection",
       [&](TLoopbackClient& C) { (void)C.Send(longest + "y\r\nNOOP\r\n"); },
       {{"", false, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.ClearResults();
    TLoopbackClient client(port);
    ASSERT_TRUE(client.IsOpen());
    c.act(client);
    EXPECT_EQ(server.WaitResults(c.expected.size()), c.expected);
    // The handler has returned: the connection is closed, nothing was sent.
    if (client.IsOpen()) {
      EXPECT_EQ(client.ReadUntilClosed(), "");
    }
  }
}

TEST(TcorvTcpServerTest, DisconnectFromAnotherThreadWakesABlockedReadLineAtOnce) {
  TProbeServer server;
  std::atomic<TcorvTcpThread*> published{nullptr};
  server.Body = [&](TProbeServer& S, TcorvTcpThread& T) {
    published.store(&T);
    std::string line = T.ReadLine(120000);
    S.Record({line, T.Connected(), T.TimedOut()});
  };
  const int port = StartOnLoopback(server);
  TLoopbackClient client(port);
  while (published.load() == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let it block in ReadLine
  const long long start = MonotonicMs();
  published.load()->Disconnect();  // the thread may end and free itself from here on
  const std::vector<TReadResult> results = server.WaitResults(1);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0], (TReadResult{"", false, false}));
  EXPECT_LT(MonotonicMs() - start, 60000);  // did not wait for the time-out
  EXPECT_TRUE(client.WaitClosed());
}

TEST(TcorvTcpServerTest, DisconnectOnItsOwnThreadSendsBufferedOutputFirstAndLaterWritesNothing) {
  TProbeServer server;
  server.Body = [](TProbeServer& S, TcorvTcpThread& T) {
    T.WriteLine("+OK bye");
    T.Disconnect();
    T.WriteLine("after");
    S.Record({"", T.Connected(), T.TimedOut()});
    std::string line = T.ReadLine(1000);
    S.Record({line, T.Connected(), T.TimedOut()});
    T.Disconnect();  // twice is harmless
  };
  const int port = StartOnLoopback(server);
  TLoopbackClient client(port);
  EXPECT_EQ(client.ReadUntilClosed(), "+OK bye\r\n");
  EXPECT_EQ(server.WaitResults(2), (std::vector<TReadResult>{{"", false, false}, {"", false, false}}));
}

TEST(TcorvTcpServerTest, OutputIsSentBeforeEachReadAndWhenTheHandlerReturns) {
  TProbeServer server;
  server.Body = [](TProbeServer&, TcorvTcpThread& T) {
    T.WriteLine("+OK ready");  // must reach the client before the server waits
    const std::string line = T.ReadLine(10000);
    T.WriteLine("got " + line);
    T.Write("raw ");
    T.Write("bytes\r\n");
    // Returns without Flush or Disconnect.
  };
  const int port = StartOnLoopback(server);
  TLoopbackClient client(port);
  EXPECT_EQ(client.ReadLine(), "+OK ready");
  ASSERT_TRUE(client.SendLine("HELLO"));
  EXPECT_EQ(client.ReadUntilClosed(), "got HELLO\r\nraw bytes\r\n");
}

TEST(TcorvTcpServerTest, LongBufferedRepliesArriveWholeAndInOrder) {
  TProbeServer server;
  server.OnExecute = [](TcorvTcpThread& T, const std::string& Line) {
    if (Line.rfind("MANY ", 0) == 0) {
      const int n = std::stoi(Line.substr(5));
      for (int i = 0; i < n; ++i) T.WriteLine("line " + std::to_string(i));
    } else if (Line == "BIG") {
      // About 1 MB of 78-byte lines.
      for (int i = 0; i < 13000; ++i) {
        std::string text = std::to_string(i);
        T.WriteLine(text + std::string(78 - text.size(), '.'));
      }
    } else if (Line == "RAW") {
      T.Write("par");
      T.Write(std::string(100000, 't'));
      T.Write("\r\n");
    }
    T.WriteLine(".");
  };
  const int port = StartOnLoopback(server);
  TLoopbackClient client(port);
  // Pipelined: all three requests in one packet.
  ASSERT_TRUE(client.Send("MANY 5000\r\nRAW\r\nBIG\r\n"));
  const auto many = client.ReadMultiLine();
  ASSERT_TRUE(many.has_value());
  ASSERT_EQ(many->size(), 5000u);
  for (int i = 0; i < 5000; ++i) ASSERT_EQ((*many)[static_cast<std::size_t>(i)], "line " + std::to_string(i));
  EXPECT_EQ(client.ReadMultiLine(), (std::vector<std::string>{"par" + std::string(100000, 't')}));
  const auto big = client.ReadMultiLine();
  ASSERT_TRUE(big.has_value());
  ASSERT_EQ(big->size(), 13000u);
  for (int i = 0; i < 13000; ++i) {
    const std::string text = std::to_string(i);
    ASSERT_EQ((*big)[static_cast<std::size_t>(i)], text + std::string(78 - text.size(), '.'));
  }
}

TEST(TcorvTcpServerTest, StopClosesEveryClientAndReturnsWhenAllHandlersHaveEnded) {
  TProbeServer server;
  std::atomic<int> ended{0};
  std::atomic<int> sawTerminated{0};
  server.Body = [&](TProbeServer& S, TcorvTcpThread& T) {
    S.ReadAndRecordAll(T);
    if (T.Terminated()) ++sawTerminated;
    // A handler that takes a while to finish after its read returned.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ++ended;
  };
  const int port = StartOnLoopback(server);
  constexpr int kClients = 8;
  std::vector<std::unique_ptr<TLoopbackClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<TLoopbackClient>(port));
    ASSERT_TRUE(clients.back()->SendLine("HELLO"));
  }
  ASSERT_EQ(server.WaitResults(kClients).size(), static_cast<std::size_t>(kClients));
  EXPECT_EQ(server.ConnectionCount(), static_cast<std::size_t>(kClients));

  server.SetActive(false);
  EXPECT_EQ(ended.load(), kClients);
  EXPECT_EQ(sawTerminated.load(), kClients);
  EXPECT_FALSE(server.Active());
  EXPECT_TRUE(server.Listeners().empty());
  for (auto& client : clients) EXPECT_TRUE(client->WaitClosed());
  // Every read the stop interrupted reports a closed connection.
  const std::vector<TReadResult> results = server.WaitResults(2 * kClients);
  ASSERT_EQ(results.size(), static_cast<std::size_t>(2 * kClients));
  for (std::size_t i = kClients; i < results.size(); ++i) EXPECT_FALSE(results[i].Connected);
  // The port is free again.
  TLoopbackClient late;
  EXPECT_FALSE(late.Connect(port));
}

TEST(TcorvTcpServerTest, PeerThatStopsReadingIsDroppedAfterTheTimeoutWithoutAGap) {
  // Far more than the socket buffers hold, in buffered lines and in large
  // blocks sent straight from the caller: a peer that reads nothing blocks
  // the sender until the time-out gives up on it. What the peer then finds
  // must be the start of the stream and the end of the connection, never
  // the stream going on after a piece that was dropped.
  struct TCase {
    const char* Name;
    std::size_t PieceSize;
    bool Lines;
  };
  const TCase cases[] = {{"lines through the buffer", 65536, true},
                         {"blocks sent without the buffer", 4 * kOutputBufferSize, false}};
  constexpr int kPieces = 256;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto piece = [&c](int I) {
      std::string text(c.PieceSize, static_cast<char>('a' + I % 26));
      text += std::to_string(I);
      return text;
    };
    std::string expected;
    for (int i = 0; i < kPieces; ++i) expected += piece(i) + (c.Lines ? "\r\n" : "");
    TProbeServer server;
    server.SetTimeout(300);
    std::atomic<bool> ended{false};
    std::atomic<bool> connectedAfter{true};
    server.Body = [&](TProbeServer&, TcorvTcpThread& T) {
      for (int i = 0; i < kPieces && T.Connected(); ++i) {
        if (c.Lines) {
          T.WriteLine(piece(i));
        } else {
          T.Write(piece(i));
        }
      }
      T.Flush();
      connectedAfter = T.Connected();
      ended = true;
    };
    const int port = StartOnLoopback(server);
    TLoopbackClient client(port);  // connects and reads nothing for now
    for (int i = 0; i < 1500 && !ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(ended.load()) << "the handler is still sending";
    EXPECT_FALSE(connectedAfter.load());

    std::string received;
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::recv(client.Handle(), buffer, sizeof buffer, 0);
      if (n <= 0) break;
      received.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_LT(received.size(), expected.size());
    EXPECT_TRUE(expected.compare(0, received.size(), received) == 0)
        << "after " << received.size() << " bytes the stream goes on past a gap";
  }
}

TEST(TcorvTcpServerTest, SettingTheCurrentStateAgainChangesNothing) {
  TProbeServer server;
  server.OnExecute = Bracket;
  server.SetActive(false);
  EXPECT_FALSE(server.Active());
  const int port = StartOnLoopback(server);
  TLoopbackClient before(port);
  ASSERT_TRUE(before.SendLine("A"));
  EXPECT_EQ(before.ReadLine(), "[A]");

  server.SetActive(true);
  EXPECT_TRUE(server.Active());
  EXPECT_EQ(server.ListeningPorts(), std::vector<int>{port});
  // The connection made before is untouched.
  ASSERT_TRUE(before.SendLine("B"));
  EXPECT_EQ(before.ReadLine(), "[B]");

  server.SetActive(false);
  server.SetActive(false);
  EXPECT_FALSE(server.Active());
  EXPECT_TRUE(before.WaitClosed());
}

// A port that was free a moment ago.
int FreePort() {
  TcorvBlockSocket s;
  if (!s.Bind("127.0.0.1", 0)) return 0;
  return s.LocalPort();
}

TEST(TcorvTcpServerTest, PortInUseFailsActivationNamingAddressPortAndReason) {
  TcorvBlockSocket occupant;
  ASSERT_TRUE(occupant.Bind("127.0.0.1", 0));
  ASSERT_TRUE(occupant.Listen());
  const int busy = occupant.LocalPort();
  const int free = FreePort();
  ASSERT_NE(free, 0);

  struct Case {
    const char* name;
    std::vector<TcorvBinding> bindings;
  };
  const Case cases[] = {
      {"the only binding is taken", {{busy, "127.0.0.1"}}},
      {"the second binding is taken", {{free, "127.0.0.1"}, {busy, "127.0.0.1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TProbeServer server;
    server.SetBindToAll(false);
    for (const TcorvBinding& b : c.bindings) server.Bindings().Add().Assign(b);
    try {
      server.SetActive(true);
      ADD_FAILURE() << "activation succeeded on a port in use";
    } catch (const EServerError& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find("127.0.0.1:" + std::to_string(busy)), std::string::npos) << message;
      EXPECT_NE(message.find(std::strerror(EADDRINUSE)), std::string::npos) << message;
    }
    EXPECT_FALSE(server.Active());
    EXPECT_TRUE(server.Listeners().empty());
    // No listener was left on the free port.
    TcorvBlockSocket probe;
    EXPECT_TRUE(probe.Bind("127.0.0.1", free)) << probe.LastErrorDesc();
  }

  // Once the port is free, the same server activates.
  occupant.CloseSocket();
  TProbeServer server;
  server.OnExecute = Bracket;
  server.SetBindToAll(false);
  server.Bindings().Add() = {busy, "127.0.0.1"};
  server.SetActive(true);
  TLoopbackClient client(busy);
  ASSERT_TRUE(client.SendLine("X"));
  EXPECT_EQ(client.ReadLine(), "[X]");
}

TEST(TcorvTcpServerTest, EachBindingGetsItsOwnListener) {
  TProbeServer server;
  server.OnExecute = Bracket;
  server.SetBindToAll(false);
  server.Bindings().Add() = {0, "127.0.0.1"};
  server.Bindings().Add() = {0, "127.0.0.1"};
  server.SetActive(true);
  ASSERT_EQ(server.Listeners().size(), 2u);
  const std::vector<int> ports = server.ListeningPorts();
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_NE(ports[0], ports[1]);
  for (const auto& listener : server.Listeners()) {
    EXPECT_EQ(listener->IP(), "127.0.0.1");
    EXPECT_EQ(listener->Port(), 0);
  }
  for (int port : ports) {
    SCOPED_TRACE(port);
    TLoopbackClient client(port);
    ASSERT_TRUE(client.SendLine("PING"));
    EXPECT_EQ(client.ReadLine(), "[PING]");
  }
}

enum class TNamespaceRun { Inner, Outer, Unavailable };

// Runs the calling test again in a network namespace of its own, where
// "0.0.0.0" reaches nothing but loopback and port 110 is free. Inner when the
// caller is that inner run and should do the work.
TNamespaceRun RunInOwnNetworkNamespace() {
  if (std::getenv("CORV_TEST_IN_NETNS") != nullptr) return TNamespaceRun::Inner;
  if (std::system("unshare -n true >/dev/null 2>&1") != 0) return TNamespaceRun::Unavailable;
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  test::TempDir dir;
  const std::string output = dir / "inner.txt";
  const std::string command =
      "unshare -n sh -c 'ip link set lo up && CORV_TEST_IN_NETNS=1 exec \"$0\" --gtest_filter=\"$1\"' '" +
      ProgramPath() + "' '" + info->test_suite_name() + "." + info->name() + "' >" + output + " 2>&1";
  const int status = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << test::ReadFile(output);
  return TNamespaceRun::Outer;
}

TEST(TcorvTcpServerTest, BindToAllIgnoresBindingsAndListensOnAnyAddressAtTheDefaultPort) {
  switch (RunInOwnNetworkNamespace()) {
    case TNamespaceRun::Unavailable:
      GTEST_SKIP() << "network namespaces are not available here";
    case TNamespaceRun::Outer:
      return;
    case TNamespaceRun::Inner:
      break;
  }
  struct Case {
    const char* name;
    bool bindToAll;
    int bindings;
  };
  const Case cases[] = {
      {"BindToAll with two bindings", true, 2},
      {"BindToAll without bindings", true, 0},
      {"no bindings", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TProbeServer server;
    server.OnExecute = Bracket;
    server.SetDefaultPort(110);
    server.SetBindToAll(c.bindToAll);
    for (int i = 0; i < c.bindings; ++i) server.Bindings().Add() = {2000 + i, "127.0.0.1"};
    server.SetActive(true);
    // Every IPv4 address and every IPv6 address (the namespace's loopback
    // has ::1), on two sockets.
    ASSERT_EQ(server.Listeners().size(), 2u);
    EXPECT_EQ(server.Listeners()[0]->IP(), "0.0.0.0");
    EXPECT_EQ(server.Listeners()[1]->IP(), "::");
    EXPECT_EQ(server.ListeningPorts(), (std::vector<int>{110, 110}));
    for (const char* ip : {"127.0.0.1", "::1"}) {
      SCOPED_TRACE(ip);
      TLoopbackClient client(110, ip);
      ASSERT_TRUE(client.SendLine("PING"));
      EXPECT_EQ(client.ReadLine(), "[PING]");
    }
    // The configured bindings are not listened on.
    TLoopbackClient other;
    EXPECT_FALSE(other.Connect(2000));
  }
}

// Port 0 on any address: the IPv6 socket takes the port the IPv4 one got, so
// the server has one port on every address.
TEST(TcorvTcpServerTest, AnyAddressListenersShareOnePickedPort) {
  {
    TcorvBlockSocket probe;
    if (!probe.Bind("::1", 0)) GTEST_SKIP() << "no IPv6 loopback";
  }
  TProbeServer server;
  server.OnExecute = Bracket;
  server.SetDefaultPort(0);
  server.SetActive(true);
  ASSERT_EQ(server.Listeners().size(), 2u);
  const int port = server.ListeningPorts()[0];
  EXPECT_NE(port, 0);
  EXPECT_EQ(server.ListeningPorts(), (std::vector<int>{port, port}));
  for (const char* ip : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(ip);
    TLoopbackClient client(port, ip);
    ASSERT_TRUE(client.SendLine("PING"));
    EXPECT_EQ(client.ReadLine(), "[PING]");
  }
}

TEST(TcorvTcpServerTest, ServesIPv6Loopback) {
  {
    TcorvBlockSocket probe;
    if (!probe.Bind("::1", 0)) GTEST_SKIP() << "no IPv6 loopback";
  }
  TProbeServer server;
  server.OnExecute = [](TcorvTcpThread& T, const std::string& Line) {
    T.WriteLine(Line + " from " + T.Connection().RemoteIP);
  };
  const int port = StartOnLoopback(server, "::1");
  TLoopbackClient client(port, "::1");
  ASSERT_TRUE(client.SendLine("PING"));
  EXPECT_EQ(client.ReadLine(), "PING from ::1");
}

// No reverse look-up is made before the handler runs (a slow resolver would
// delay every greeting): the host is the peer's address, even where the
// address has a name (127.0.0.1 is "localhost" in /etc/hosts).
TEST(TcorvTcpServerTest, ConnectionDescribesThePeer) {
  TProbeServer server;
  server.OnExecute = [](TcorvTcpThread& T, const std::string&) {
    const TcorvConnection& c = T.Connection();
    T.WriteLine(c.RemoteIP);
    T.WriteLine(std::to_string(c.RemotePort));
    T.WriteLine(c.RemoteHost);
  };
  const int port = StartOnLoopback(server);
  TLoopbackClient client(port);
  ASSERT_TRUE(client.SendLine("WHO"));
  EXPECT_EQ(client.ReadLine(), "127.0.0.1");
  EXPECT_EQ(client.ReadLine(), std::to_string(client.LocalPort()));
  EXPECT_EQ(client.ReadLine(), "127.0.0.1");
}

TEST(TcorvTcpServerTest, ThreadThatCannotBeCreatedCostsOnlyItsConnection) {
  TProbeServer server;
  server.OnExecute = Bracket;
  const int port = StartOnLoopback(server);
  TLoopbackClient earlier(port);
  ASSERT_TRUE(earlier.SendLine("A"));
  ASSERT_EQ(earlier.ReadLine(), "[A]");

  // A stack of 128 TiB is more than a process's whole address space (without
  // an explicit high hint): creating the thread fails whatever the overcommit
  // policy.
  server.SetThreadStackSize(std::size_t{1} << 47);
  TLoopbackClient refused(port);
  ASSERT_TRUE(refused.IsOpen());
  (void)refused.SendLine("B");
  EXPECT_EQ(refused.ReadUntilClosed(), "");
  EXPECT_EQ(server.ConnectionCount(), 1u);

  server.SetThreadStackSize(kConnectionStackSize);
  TLoopbackClient later(port);
  ASSERT_TRUE(later.SendLine("C"));
  EXPECT_EQ(later.ReadLine(), "[C]");
  ASSERT_TRUE(earlier.SendLine("D"));
  EXPECT_EQ(earlier.ReadLine(), "[D]");
}

TEST(TcorvTcpServerTest, ErrorEscapingAHandlerEndsOnlyThatConnection) {
  TProbeServer server;
  server.OnExecute = [](TcorvTcpThread& T, const std::string& Line) {
    if (Line == "BOOM") throw std::runtime_error("handler failed");
    Bracket(T, Line);
  };
  const int port = StartOnLoopback(server);
  TLoopbackClient other(port);
  ASSERT_TRUE(other.SendLine("A"));
  ASSERT_EQ(other.ReadLine(), "[A]");
  TLoopbackClient failing(port);
  ASSERT_TRUE(failing.SendLine("BOOM"));
  EXPECT_EQ(failing.ReadUntilClosed(), "");
  ASSERT_TRUE(other.SendLine("B"));
  EXPECT_EQ(other.ReadLine(), "[B]");
}

TEST(TcorvTcpServerTest, ManyClientsAtOnceAreEachServedInOrder) {
  TProbeServer server;
  server.OnExecute = Bracket;
  const int port = StartOnLoopback(server);
  constexpr int kClients = 32;
  constexpr int kRounds = 20;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      TLoopbackClient client(port);
      bool ok = client.IsOpen();
      for (int r = 0; ok && r < kRounds; ++r) {
        const std::string line = "client " + std::to_string(c) + " round " + std::to_string(r);
        ok = client.SendLine(line) && client.ReadLine() == "[" + line + "]";
      }
      if (ok) ++good;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(good.load(), kClients);
}

TEST(TcorvTcpServerTest, DestroyingAnActiveServerStopsIt) {
  TLoopbackClient client;
  {
    TcorvTcpServer server;
    server.OnExecute = Bracket;
    const int port = StartOnLoopback(server);
    ASSERT_TRUE(client.Connect(port));
    ASSERT_TRUE(client.SendLine("A"));
    ASSERT_EQ(client.ReadLine(), "[A]");
  }
  EXPECT_TRUE(client.WaitClosed());
}

// The threads of the process now (its tasks in /proc).
std::size_t ProcessThreads() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++count;
  }
  return count;
}

// The threads of the process before a server starts. A sanitizer's runtime
// may start a thread of its own at the process's first thread creation; one
// thread made and joined here first keeps that one out of what a test counts.
std::size_t ProcessThreadsBeforeServer() {
  std::thread([] {}).join();
  return ProcessThreads();
}

// Waits up to ten seconds for Done to hold; true when it did.
bool WaitUntil(const std::function<bool()>& Done) {
  for (int i = 0; i < 10000; ++i) {
    if (Done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return Done();
}

// Every thread of the server's pool waits for a connection.
bool PoolAtRest(const TcorvTcpServer& Server) {
  return WaitUntil([&] {
    return Server.ConnectionCount() == 0 && Server.ThreadPool().IdleThreads() == Server.ThreadPool().Threads();
  });
}

// Opens Count clients at once, each answered while all of them are open.
bool ServeAtOnce(int Port, int Count) {
  std::vector<std::unique_ptr<TLoopbackClient>> clients;
  std::vector<std::string> lines;
  for (int i = 0; i < Count; ++i) {
    lines.push_back(std::to_string(i));
    clients.push_back(std::make_unique<TLoopbackClient>(Port));
    if (!clients.back()->SendLine(lines.back())) return false;
  }
  for (std::size_t i = 0; i < clients.size(); ++i) {
    const std::optional<std::string> reply = clients[i]->ReadLine();
    if (!reply || reply->size() != lines[i].size() + 2 || reply->compare(1, lines[i].size(), lines[i]) != 0) {
      return false;
    }
  }
  return true;
}

TEST(TcorvTcpServerPoolTest, SequentialConnectionsAreServedByOneThread) {
  TProbeServer server;
  server.OnExecute = Bracket;
  const int port = StartOnLoopback(server);
  for (int i = 0; i < 200; ++i) {
    {
      TLoopbackClient client(port);
      const std::string line = "login " + std::to_string(i);
      ASSERT_TRUE(client.SendLine(line));
      ASSERT_EQ(client.ReadLine(), "[" + line + "]");
    }
    ASSERT_TRUE(PoolAtRest(server)) << "after connection " << i;
  }
  EXPECT_EQ(server.ThreadPool().CreatedThreads(), 1u);
  EXPECT_EQ(server.ThreadPool().Threads(), 1u);
}

TEST(TcorvTcpServerPoolTest, BurstsBeyondTheReserveAreServedAndTheirThreadsReused) {
  TProbeServer server;
  server.OnExecute = Bracket;
  server.ThreadPool().SetReserve(2);
  const int port = StartOnLoopback(server);
  constexpr int kBurst = 24;
  ASSERT_TRUE(ServeAtOnce(port, kBurst));
  ASSERT_TRUE(PoolAtRest(server));
  EXPECT_EQ(server.ThreadPool().CreatedThreads(), static_cast<std::uint64_t>(kBurst));
  // The idle threads take the next burst: none is made for it.
  ASSERT_TRUE(ServeAtOnce(port, kBurst));
  ASSERT_TRUE(PoolAtRest(server));
  EXPECT_EQ(server.ThreadPool().CreatedThreads(), static_cast<std::uint64_t>(kBurst));
  // A larger one gets threads for what the idle ones cannot take.
  ASSERT_TRUE(ServeAtOnce(port, kBurst + 8));
  ASSERT_TRUE(PoolAtRest(server));
  EXPECT_EQ(server.ThreadPool().CreatedThreads(), static_cast<std::uint64_t>(kBurst + 8));
}

TEST(TcorvTcpServerPoolTest, IdleThreadsEndDownToTheReserve) {
  const std::size_t before = ProcessThreadsBeforeServer();
  TProbeServer server;
  server.OnExecute = Bracket;
  server.ThreadPool().SetReserve(2);
  server.ThreadPool().SetIdleTime(std::chrono::milliseconds(50));
  const int port = StartOnLoopback(server);  // and its accept thread
  ASSERT_TRUE(ServeAtOnce(port, 8));
  // The ended threads are gone from the process, not just from the count.
  EXPECT_TRUE(WaitUntil([&] { return server.ThreadPool().Threads() == 2 && ProcessThreads() == before + 1 + 2; }))
      << server.ThreadPool().Threads() << " pool threads, " << ProcessThreads() << " in the process";
  EXPECT_EQ(server.ThreadPool().IdleThreads(), 2u);
  // The reserve serves on, and more than it takes gets new threads.
  ASSERT_TRUE(ServeAtOnce(port, 4));
  EXPECT_EQ(server.ThreadPool().CreatedThreads(), 10u);
  EXPECT_TRUE(WaitUntil([&] { return server.ThreadPool().Threads() == 2; }));
}

TEST(TcorvTcpServerPoolTest, StopEndsOpenConnectionsAndIdleThreadsAndTheServerStartsAgain) {
  const std::size_t before = ProcessThreadsBeforeServer();
  TProbeServer server;
  server.OnExecute = Bracket;
  int port = StartOnLoopback(server);
  ASSERT_TRUE(ServeAtOnce(port, 6));
  ASSERT_TRUE(PoolAtRest(server));
  // Two connections open, four threads idle.
  TLoopbackClient first(port);
  TLoopbackClient second(port);
  for (TLoopbackClient* client : {&first, &second}) {
    ASSERT_TRUE(client->SendLine("A"));
    ASSERT_EQ(client->ReadLine(), "[A]");
  }
  ASSERT_EQ(server.ThreadPool().IdleThreads(), 4u);
  server.SetActive(false);
  EXPECT_TRUE(first.WaitClosed());
  EXPECT_TRUE(second.WaitClosed());
  EXPECT_EQ(server.ThreadPool().Threads(), 0u);
  // Every thread was joined: the process holds none of them any more.
  EXPECT_EQ(ProcessThreads(), before);

  port = StartOnLoopback(server);
  TLoopbackClient again(port);
  ASSERT_TRUE(again.SendLine("B"));
  EXPECT_EQ(again.ReadLine(), "[B]");
}

TEST(TcorvTcpServerPoolTest, NothingAConnectionLeavesOnItsThreadReachesTheNext) {
  // The first connection leaves errno, an OpenSSL error, a locale of the
  // thread's own and a held traffic-log line behind; the next one on the
  // same thread finds none of them.
  test::TempDir dir;
  TProbeServer server;
  server.TrafficLog().SetFileName(dir / "traffic.log");
  server.Body = [](TProbeServer& S, TcorvTcpThread& T) {
    const std::string line = T.ReadLine(S.Timeout());
    if (line == "LEAVE") {
      errno = EIO;
      ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
      (void)::uselocale(::newlocale(LC_ALL_MASK, "C", nullptr));
      S.TrafficLog().HoldLine("held by the first connection");
      T.WriteLine("left " + std::to_string(CurrentThreadId()));
      return;
    }
    std::string found = std::to_string(CurrentThreadId());
    found += errno == 0 ? " errno 0" : " errno set";
    found += ::ERR_peek_error() == 0 ? ", no OpenSSL error" : ", an OpenSSL error";
    found += ::uselocale(nullptr) == LC_GLOBAL_LOCALE ? ", the process locale" : ", a thread locale";
    T.WriteLine(found);
  };
  const int port = StartOnLoopback(server);
  std::string thread;
  {
    TLoopbackClient client(port);
    ASSERT_TRUE(client.SendLine("LEAVE"));
    const std::optional<std::string> reply = client.ReadLine();
    ASSERT_TRUE(reply.has_value());
    ASSERT_EQ(reply->rfind("left ", 0), 0u);
    thread = reply->substr(5);
  }
  ASSERT_TRUE(PoolAtRest(server));
  TLoopbackClient client(port);
  ASSERT_TRUE(client.SendLine("CHECK"));
  EXPECT_EQ(client.ReadLine(), thread + " errno 0, no OpenSSL error, the process locale");
  ASSERT_TRUE(client.WaitClosed());
  // The held line went to the file at the end of its own connection.
  EXPECT_NE(test::ReadFile(dir / "traffic.log").find("held by the first connection"), std::string::npos);
}

}  // namespace
}  // namespace corv

namespace corv {
namespace {

// Connects to the Unix socket Path, sends Line + CR LF and returns the first
// reply line (without CR LF), or "connect failed".
std::string AskOverUnixSocket(const std::string& Path, const std::string& Line) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, Path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return "connect failed";
  }
  const std::string out = Line + "\r\n";
  (void)!::write(fd, out.data(), out.size());
  std::string reply;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') reply += c;
  ::close(fd);
  if (!reply.empty() && reply.back() == '\r') reply.pop_back();
  return reply;
}

TEST(TcorvTcpServerUnixSocketTest, ServesTheSocketAloneWithItsModeAndRemovesItAtStop) {
  test::TempDir dir;
  const std::string path = dir / "server.sock";
  // A socket file left by an earlier run is replaced.
  {
    TcorvBlockSocket stale;
    ASSERT_TRUE(stale.BindUnix(path, 0600));
  }
  TProbeServer server;
  server.OnExecute = Bracket;
  server.SetBindToAll(false);
  server.SetSocketPath(path, 0660);
  server.SetActive(true);
  ASSERT_EQ(server.Listeners().size(), 1u);  // no TCP listener beside it
  EXPECT_EQ(server.Listeners()[0]->SocketPath(), path);
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(AskOverUnixSocket(path, "NOOP"), "[NOOP]");
  server.SetActive(false);
  EXPECT_NE(::lstat(path.c_str(), &st), 0);
}

TEST(TcorvTcpServerUnixSocketTest, FileInTheWayFailsTheActivationAndStaysUntouched) {
  test::TempDir dir;
  const std::string path = dir / "server.sock";
  test::WriteFile(path, "not a socket");
  TProbeServer server;
  server.SetBindToAll(false);
  server.SetSocketPath(path, 0660);
  try {
    server.SetActive(true);
    FAIL() << "activation should fail";
  } catch (const EServerError& e) {
    EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
  }
  EXPECT_FALSE(server.Active());
  EXPECT_EQ(test::ReadFile(path), "not a socket");
}

}  // namespace
}  // namespace corv
