#include "platform/crvmSocket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/LoopbackClient.h"

namespace corv {
namespace {

using test::MonotonicMs;
using test::TLoopbackClient;

// Waits for one pending connection on a listening socket and adopts it.
std::unique_ptr<TcorvBlockSocket> AcceptOne(TcorvBlockSocket& Listener) {
  pollfd p{Listener.Handle(), POLLIN, 0};
  if (::poll(&p, 1, 10000) != 1) return nullptr;
  const int fd = Listener.Accept();
  if (fd < 0) return nullptr;
  return std::make_unique<TcorvBlockSocket>(fd);
}

// A listening socket on loopback, one client and the server's end of it.
class TSocketPairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(FListener.Bind("127.0.0.1", 0)) << FListener.LastErrorDesc();
    ASSERT_TRUE(FListener.Listen()) << FListener.LastErrorDesc();
    FPort = FListener.LocalPort();
    ASSERT_NE(FPort, 0);
    ASSERT_TRUE(FClient.Connect(FPort));
    FServer = AcceptOne(FListener);
    ASSERT_NE(FServer, nullptr);
  }

  TcorvBlockSocket FListener;
  int FPort = 0;
  TLoopbackClient FClient;
  std::unique_ptr<TcorvBlockSocket> FServer;
};

TEST_F(TSocketPairTest, RecvLineSplitsWhatArrivesAtOnce) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> lines;
  };
  const std::string longest(kMaxLineLength, 'x');
  const Case cases[] = {
      {"two lines in one packet", "NOOP\r\nSTAT\r\n", {"NOOP", "STAT"}},
      {"lone LF is data", "A\nB\r\n", {"A\nB"}},
      {"lone CR is data", "A\rB\r\n", {"A\rB"}},
      {"CR before CR LF stays", "A\r\r\n", {"A\r"}},
      {"empty line", "\r\n", {""}},
      {"empty lines between", "A\r\n\r\nB\r\n", {"A", "", "B"}},
      {"binary bytes", std::string("\x00\x01\xff ", 4) + "\r\n", {std::string("\x00\x01\xff ", 4)}},
      {"longest line served", longest + "\r\nNEXT\r\n", {longest, "NEXT"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TLoopbackClient client(FPort);
    ASSERT_TRUE(client.IsOpen());
    std::unique_ptr<TcorvBlockSocket> server = AcceptOne(FListener);
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(client.Send(c.input));
    client.ShutdownWrite();
    for (const std::string& expected : c.lines) {
      EXPECT_EQ(server->RecvLine(10000), expected);
      EXPECT_EQ(server->LastError(), 0) << server->LastErrorDesc();
    }
    // After the last line the peer's end of input shows as a closed connection.
    EXPECT_EQ(server->RecvLine(10000), "");
    EXPECT_EQ(server->LastError(), kSocketConnReset);
  }
}

TEST_F(TSocketPairTest, TimeOutKeepsUnfinishedLineAndCrLfSplitAcrossReceivesEndsIt) {
  ASSERT_TRUE(FClient.Send("AB\r"));
  EXPECT_EQ(FServer->RecvLine(200), "");
  EXPECT_EQ(FServer->LastError(), kSocketTimedOut);
  EXPECT_TRUE(FServer->HasHandle());
  ASSERT_TRUE(FClient.Send("\nCD\n"));
  EXPECT_EQ(FServer->RecvLine(10000), "AB");
  EXPECT_EQ(FServer->LastError(), 0);
  // "CD\n" has no CR LF yet: the LF becomes part of the line.
  EXPECT_EQ(FServer->RecvLine(200), "");
  EXPECT_EQ(FServer->LastError(), kSocketTimedOut);
  ASSERT_TRUE(FClient.Send("\r\n"));
  EXPECT_EQ(FServer->RecvLine(10000), "CD\n");
}

TEST_F(TSocketPairTest, LineSentOneByteAtATimeIsWholeAndTimeOutRestartsWithEachByte) {
  // 27 bytes 60 ms apart take longer than the time-out of each single wait:
  // the read must not time out while data keeps coming.
  const std::string line = "USER somebody@example.org";
  std::thread sender([&] {
    for (char c : line + "\r\n") {
      (void)FClient.Send(std::string(1, c));
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
  });
  const std::string got = FServer->RecvLine(1000);
  const int code = FServer->LastError();
  sender.join();
  EXPECT_EQ(code, 0) << FServer->LastErrorDesc();
  EXPECT_EQ(got, line);
}

TEST_F(TSocketPairTest, OverlongLineEndsTheReadAsBrokenConnection) {
  struct Case {
    const char* name;
    std::string input;
  };
  const Case cases[] = {
      {"8193 bytes then CR LF", std::string(kMaxLineLength + 1, 'y') + "\r\n"},
      {"8193 bytes without a line end", std::string(kMaxLineLength + 1, 'y')},
      {"much more without a line end", std::string(100000, 'z')},
      {"a good line, then an overlong one", "OK\r\n" + std::string(kMaxLineLength + 2, 'y') + "\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TLoopbackClient client(FPort);
    std::unique_ptr<TcorvBlockSocket> server = AcceptOne(FListener);
    ASSERT_NE(server, nullptr);
    std::thread sender([&] { (void)client.Send(c.input); });
    std::string got = server->RecvLine(10000);
    if (got == "OK") got = server->RecvLine(10000);
    // The read fails at once instead of waiting for a time-out.
    EXPECT_EQ(got, "");
    EXPECT_EQ(server->LastError(), EMSGSIZE) << server->LastErrorDesc();
    server->CloseSocket();
    sender.join();
  }
}

TEST_F(TSocketPairTest, MessageLineReaderDropsAnOverlongLineAndGoesOn) {
  // Each case is sent in the pieces given, the reader waiting in between,
  // so that a line end split across receives is one too. Every result is a
  // line or "!" for a line dropped as too long.
  const std::string longest(kMaxLineLength, 'x');
  const std::string over(kMaxLineLength + 1, 'y');
  struct Case {
    const char* Name;
    std::vector<std::string> Pieces;
    std::vector<std::string> Expected;
  };
  const Case cases[] = {
      {"in one piece, between two lines", {"a\r\n" + over + "\r\nb\r\n"}, {"a", "!", "b"}},
      {"the longest line is served", {longest + "\r\n" + over + "\r\nc\r\n"}, {longest, "!", "c"}},
      {"many pieces without a line end", {over, over, over, "\r\nd\r\n"}, {"!", "d"}},
      {"its CR LF split after the CR", {over + "\r", "\ne\r\n"}, {"!", "e"}},
      {"a CR that ends no line", {over + "\r", "x\r\nf\r\n"}, {"!", "f"}},
      {"two in a row, then the end of a message", {over + "\r\n" + over + "\r\n.\r\n"}, {"!", "!", "."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TLoopbackClient client(FPort);
    std::unique_ptr<TcorvBlockSocket> server = AcceptOne(FListener);
    ASSERT_NE(server, nullptr);
    TcorvPlainStream stream(*server);
    TcorvLineReader reader;
    std::vector<std::string> got;
    for (const std::string& piece : c.Pieces) {
      ASSERT_TRUE(client.Send(piece));
      // Whatever is whole in what arrived so far, then a short wait that
      // ends in a time-out once the piece is used up.
      for (;;) {
        const std::string line = reader.RecvMessageLine(stream, 200);
        if (reader.LastError() == kSocketTimedOut) break;
        ASSERT_TRUE(reader.LastError() == 0 || reader.LastError() == EMSGSIZE) << reader.LastErrorDesc();
        got.push_back(reader.LastError() == EMSGSIZE ? "!" : line);
        EXPECT_TRUE(reader.LastError() != EMSGSIZE || line.empty());
      }
    }
    EXPECT_EQ(got, c.Expected);
  }

  // A peer that goes in the middle of a dropped line ends the reading as it
  // would any other.
  ASSERT_TRUE(FClient.Send(over));
  FClient.Close();
  TcorvPlainStream stream(*FServer);
  TcorvLineReader reader;
  EXPECT_EQ(reader.RecvMessageLine(stream, 10000), "");
  EXPECT_EQ(reader.LastError(), kSocketConnReset) << reader.LastErrorDesc();
}

TEST_F(TSocketPairTest, LongestLineWithItsCrLfSplitAfterTheCrIsServed) {
  ASSERT_TRUE(FClient.Send(std::string(kMaxLineLength, 'x') + "\r"));
  EXPECT_EQ(FServer->RecvLine(200), "");
  EXPECT_EQ(FServer->LastError(), kSocketTimedOut);
  ASSERT_TRUE(FClient.Send("\n"));
  EXPECT_EQ(FServer->RecvLine(10000), std::string(kMaxLineLength, 'x'));
  EXPECT_EQ(FServer->LastError(), 0);
}

TEST_F(TSocketPairTest, PeerClosingOrResettingGivesConnReset) {
  // An unfinished line is never returned when the peer goes.
  ASSERT_TRUE(FClient.Send("QUIT"));
  FClient.Close();
  EXPECT_EQ(FServer->RecvLine(10000), "");
  EXPECT_EQ(FServer->LastError(), kSocketConnReset);

  TLoopbackClient resetting(FPort);
  std::unique_ptr<TcorvBlockSocket> server = AcceptOne(FListener);
  ASSERT_NE(server, nullptr);
  ASSERT_TRUE(resetting.Send("PARTIAL"));
  resetting.Reset();
  EXPECT_EQ(server->RecvLine(10000), "");
  EXPECT_EQ(server->LastError(), kSocketConnReset) << server->LastErrorDesc();
}

TEST_F(TSocketPairTest, AbortFromAnotherThreadWakesABlockedReadAtOnce) {
  std::string got = "unset";
  int code = 0;
  long long waited = 0;
  std::thread reader([&] {
    const long long start = MonotonicMs();
    got = FServer->RecvLine(120000);
    code = FServer->LastError();
    waited = MonotonicMs() - start;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  FServer->Abort();
  reader.join();
  EXPECT_EQ(got, "");
  EXPECT_NE(code, 0);
  EXPECT_NE(code, kSocketTimedOut);
  EXPECT_FALSE(FServer->HasHandle());
  // Far below the time-out: the reader did not wait for it.
  EXPECT_LT(waited, 60000);
  // The client sees the end of the connection.
  EXPECT_TRUE(FClient.WaitClosed());
  // Reads and sends after the abort fail without touching the descriptor.
  EXPECT_EQ(FServer->RecvLine(10), "");
  EXPECT_FALSE(FServer->SendString("X"));
}

TEST_F(TSocketPairTest, SendStringDeliversEverythingInOrder) {
  std::string data;
  for (int i = 0; data.size() < 1000000; ++i) data += "line " + std::to_string(i) + "\r\n";
  bool sent = false;
  std::thread sender([&] {
    sent = FServer->SendString(data);
    FServer->CloseSocket();
  });
  const std::optional<std::string> got = FClient.ReadUntilClosed();
  sender.join();
  EXPECT_TRUE(sent);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(*got == data);
}

TEST_F(TSocketPairTest, SendToAPeerThatHasGoneFailsWithoutASignal) {
  FClient.Reset();
  bool failed = false;
  for (int i = 0; i < 100 && !failed; ++i) {
    failed = !FServer->SendString(std::string(65536, 'x'));
    if (!failed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(failed);
  EXPECT_EQ(FServer->LastError(), kSocketConnReset) << FServer->LastErrorDesc();
}

// A file of Size bytes that differ from one offset to the next.
int PatternFile(std::size_t Size, std::string& Content) {
  Content.clear();
  for (std::size_t i = 0; i < Size; ++i) Content += static_cast<char>('a' + (i * 7 + i / 251) % 26);
  const int fd = ::memfd_create("sendfile", 0);
  if (fd >= 0 && ::write(fd, Content.data(), Content.size()) != static_cast<ssize_t>(Content.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST_F(TSocketPairTest, SendFileSendsTheRangeAndStopsWhereTheFileEnds) {
  std::string content;
  const int fd = PatternFile(3000000, content);
  ASSERT_GE(fd, 0);
  struct TCase {
    std::uint64_t Offset;
    std::size_t Count;
    std::size_t Sent;  // what the file has of the range
  };
  const TCase cases[] = {{0, 3000000, 3000000}, {12345, 1000000, 1000000}, {2999000, 5000, 1000}, {3000000, 10, 0}};
  std::string expected;
  for (const TCase& c : cases) expected += content.substr(c.Offset, c.Sent);
  bool ok = true;
  std::vector<std::size_t> sent;
  std::thread sender([&] {
    for (const TCase& c : cases) {
      std::size_t n = 99;
      ok = FServer->SendFile(fd, c.Offset, c.Count, n) && ok;
      sent.push_back(n);
    }
    FServer->CloseSocket();
  });
  const std::optional<std::string> got = FClient.ReadUntilClosed();
  sender.join();
  ::close(fd);
  EXPECT_TRUE(ok) << FServer->LastErrorDesc();
  ASSERT_EQ(sent.size(), std::size(cases));
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i], cases[i].Sent) << "case " << i;
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(*got == expected);
}

TEST_F(TSocketPairTest, SendFileOfWhatCannotBeSentThatWaySendsNothingAndKeepsTheConnection) {
  // A pipe is no file sendfile reads from: the caller sends its own copy.
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  ASSERT_EQ(::write(pipeFds[1], "abc", 3), 3);
  std::size_t sent = 99;
  EXPECT_TRUE(FServer->SendFile(pipeFds[0], 0, 3, sent)) << FServer->LastErrorDesc();
  EXPECT_EQ(sent, 0u);
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
  EXPECT_TRUE(FServer->SendString("still here"));
  FServer->CloseSocket();
  EXPECT_EQ(FClient.ReadUntilClosed(), std::optional<std::string>("still here"));
}

TEST_F(TSocketPairTest, SendFileToAPeerThatHasGoneFailsWithoutASignal) {
  // SIGPIPE keeps its default action here: a signal would end the test.
  std::string content;
  const int fd = PatternFile(65536, content);
  ASSERT_GE(fd, 0);
  FClient.Reset();
  bool failed = false;
  for (int i = 0; i < 100 && !failed; ++i) {
    std::size_t sent = 0;
    failed = !FServer->SendFile(fd, 0, content.size(), sent);
    if (!failed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::close(fd);
  EXPECT_TRUE(failed);
  EXPECT_EQ(FServer->LastError(), kSocketConnReset) << FServer->LastErrorDesc();
  sigset_t pending;
  sigemptyset(&pending);
  ASSERT_EQ(sigpending(&pending), 0);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST_F(TSocketPairTest, CloseSocketWithUnreadInputStillDeliversWhatWasSent) {
  // Input the server never reads must not turn the close into a reset that
  // drops the reply's tail at the client.
  ASSERT_TRUE(FClient.Send("unread request\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::string reply(200000, 'r');
  std::thread sender([&] {
    (void)FServer->SendString(reply);
    FServer->CloseSocket();
  });
  const std::optional<std::string> got = FClient.ReadUntilClosed();
  sender.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), reply.size());
  EXPECT_FALSE(FServer->HasHandle());
  FServer->CloseSocket();  // twice is harmless
}

TEST_F(TSocketPairTest, PeerAddressIsTheClients) {
  EXPECT_EQ(FServer->PeerIP(), "127.0.0.1");
  EXPECT_EQ(FServer->PeerPort(), FClient.LocalPort());
  EXPECT_FALSE(TcorvBlockSocket::ResolveIPToName("127.0.0.1").empty());
  // What cannot be resolved comes back as given.
  EXPECT_EQ(TcorvBlockSocket::ResolveIPToName("not an address"), "not an address");
}

TEST(TcorvBlockSocketTest, BindFailuresNameAddressPortAndReason) {
  TcorvBlockSocket first;
  ASSERT_TRUE(first.Bind("127.0.0.1", 0));
  ASSERT_TRUE(first.Listen());
  const int port = first.LocalPort();
  const std::string where = "127.0.0.1:" + std::to_string(port);

  TcorvBlockSocket second;
  EXPECT_FALSE(second.Bind("127.0.0.1", port));
  EXPECT_EQ(second.LastError(), EADDRINUSE);
  EXPECT_NE(second.LastErrorDesc().find(where), std::string::npos) << second.LastErrorDesc();
  EXPECT_NE(second.LastErrorDesc().find(std::strerror(EADDRINUSE)), std::string::npos)
      << second.LastErrorDesc();
  EXPECT_FALSE(second.HasHandle());

  struct Case {
    const char* name;
    std::string ip;
    int port;
    std::string where;
  };
  const Case cases[] = {
      {"address not local", "192.0.2.1", 0, "192.0.2.1:0"},
      {"port out of range", "127.0.0.1", 65536, "127.0.0.1:65536"},
      {"negative port", "127.0.0.1", -1, "127.0.0.1:-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TcorvBlockSocket s;
    EXPECT_FALSE(s.Bind(c.ip, c.port));
    EXPECT_NE(s.LastError(), 0);
    EXPECT_EQ(s.LastErrorDesc().rfind(c.where + ": ", 0), 0u) << s.LastErrorDesc();
    EXPECT_FALSE(s.HasHandle());
  }
}

TEST(TcorvBlockSocketTest, RebindsAPortWhoseConnectionsAreStillClosing) {
  // The server closes first, so its side of the connection lingers in
  // TIME_WAIT; SO_REUSEADDR lets a restarted listener bind the port anyway.
  int port = 0;
  {
    TcorvBlockSocket listener;
    ASSERT_TRUE(listener.Bind("127.0.0.1", 0));
    ASSERT_TRUE(listener.Listen());
    port = listener.LocalPort();
    TLoopbackClient client(port);
    std::unique_ptr<TcorvBlockSocket> server = AcceptOne(listener);
    ASSERT_NE(server, nullptr);
    server->CloseSocket();
    EXPECT_TRUE(client.WaitClosed());
  }
  TcorvBlockSocket again;
  EXPECT_TRUE(again.Bind("127.0.0.1", port)) << again.LastErrorDesc();
  EXPECT_TRUE(again.Listen()) << again.LastErrorDesc();
}

TEST(TcorvBlockSocketTest, ServesIPv6Loopback) {
  TcorvBlockSocket listener;
  if (!listener.Bind("::1", 0)) GTEST_SKIP() << "no IPv6 loopback: " << listener.LastErrorDesc();
  ASSERT_TRUE(listener.Listen());
  TLoopbackClient client(listener.LocalPort(), "::1");
  ASSERT_TRUE(client.IsOpen());
  std::unique_ptr<TcorvBlockSocket> server = AcceptOne(listener);
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->PeerIP(), "::1");
  ASSERT_TRUE(client.Send("HELLO\r\n"));
  EXPECT_EQ(server->RecvLine(10000), "HELLO");
}

TEST(TcorvBlockSocketTest, OperationsWithoutASocketFailCleanly) {
  TcorvBlockSocket s;
  EXPECT_FALSE(s.HasHandle());
  EXPECT_FALSE(s.Listen());
  EXPECT_EQ(s.Accept(), -1);
  EXPECT_EQ(s.RecvLine(10), "");
  EXPECT_NE(s.LastError(), 0);
  EXPECT_FALSE(s.SendString("x"));
  EXPECT_EQ(s.PeerIP(), "");
  EXPECT_EQ(s.LocalPort(), 0);
  s.Abort();
  s.CloseSocket();
}

}  // namespace
}  // namespace corv
