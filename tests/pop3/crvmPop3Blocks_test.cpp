// Replies leave in blocks, not one system call per line: this test program
// counts the send() calls of the server's connection threads by wrapping
// send() for the whole executable (the server's socket layer calls it).
#include <dlfcn.h>
#include <pthread.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>

#include "pop3/Pop3Fixture.h"

namespace {

std::atomic<long> gServerSends{0};
pthread_t gTestThread = pthread_self();  // the thread that runs the tests (and the client)

}  // namespace

extern "C" ssize_t send(int Handle, const void* Buffer, size_t Length, int Flags) {
  using TSend = ssize_t (*)(int, const void*, size_t, int);
  static const TSend next = reinterpret_cast<TSend>(dlsym(RTLD_NEXT, "send"));
  if (!pthread_equal(pthread_self(), gTestThread)) gServerSends.fetch_add(1);
  return next(Handle, Buffer, Length, Flags);
}

namespace corv::test {
namespace {

class Pop3BlocksTest : public Pop3Fixture {};

TEST_F(Pop3BlocksTest, ListingAndMessageGoOutInBlocks) {
  // 2,000 messages listed by an index file, so that loading parses none of them.
  std::string index = "VERSION=1.00\r\nLAST UID=2000\r\nUID VALIDITY=7\r\n";
  for (int n = 1; n <= 2000; ++n) {
    AddMessage("bert", std::to_string(n) + ".eml", "x\r\n");
    index += std::to_string(n) + "," + std::to_string(n) + ".eml,3,,,,,,,0,0,,32\r\n";
  }
  WriteFile(Inbox("bert") + "index.db", index);
  std::string big = "Subject: big\r\n\r\n";
  while (big.size() < 2 * 1024 * 1024) big += std::string(68, 'b') + "\r\n";
  AddMessage("bert", "2001.eml", big);
  ASSERT_NE(Start(), 0);
  auto client = Login("bert", "Pa55");

  long before = gServerSends.load();
  EXPECT_EQ(Ask(*client, "LIST"), "+OK 2001 messages (" + std::to_string(6000 + big.size()) + " octets)");
  EXPECT_EQ(Lines(*client).size(), 2001u);
  const long listSends = gServerSends.load() - before;
  EXPECT_GE(listSends, 1);  // the count works
  EXPECT_LE(listSends, 2);  // about 20 KB: one block

  before = gServerSends.load();
  EXPECT_EQ(Ask(*client, "RETR 2001"), "+OK " + std::to_string(big.size()) + " octets");
  EXPECT_EQ(Lines(*client), WireLines(big));  // about 30,000 lines
  const long retrSends = gServerSends.load() - before;
  EXPECT_GE(retrSends, 1);
  EXPECT_LE(retrSends, static_cast<long>(big.size() / (64 * 1024)) + 3);
}

// PIPELINING: commands that arrive in one piece are answered in order, byte
// for byte as one at a time, and their replies leave in one piece; a command
// with nothing complete behind it is answered at once.
TEST_F(Pop3BlocksTest, CommandsSentTogetherAreAnsweredTogether) {
  AddThreeMessages();
  ASSERT_NE(Start(), 0);
  const std::string total = std::to_string(Size(1) + Size(2) + Size(3));
  std::string retr;
  for (const std::string& line : WireLines(Message(1))) retr += line + "\r\n";
  const std::string expected = "+OK \"anna\" is a valid mailbox\r\n+OK \"anna\" mailbox has 3 messages (" + total +
                               " octets)\r\n+OK 3 " + total + "\r\n+OK 3 messages (" + total + " octets)\r\n1 " +
                               std::to_string(Size(1)) + "\r\n2 " + std::to_string(Size(2)) + "\r\n3 " +
                               std::to_string(Size(3)) + "\r\n.\r\n+OK " + std::to_string(Size(1)) + " octets\r\n" + retr +
                               ".\r\n+OK unique-id listing follows\r\n1 1\r\n2 2\r\n3 3\r\n.\r\n+OK\r\n";

  auto client = Connect();
  long before = gServerSends.load();
  ASSERT_TRUE(client->Send("USER anna\r\nPASS secret\r\nSTAT\r\nLIST\r\nRETR 1\r\nUIDL\r\nQUIT\r\n"));
  EXPECT_EQ(client->ReadUntilClosed().value_or("<timed out>"), expected);
  EXPECT_EQ(gServerSends.load() - before, 1);

  // A command followed by part of the next is answered without waiting for the rest.
  client = Login();
  before = gServerSends.load();
  ASSERT_TRUE(client->Send("STAT\r\nNO"));
  EXPECT_EQ(client->ReadLine().value_or("<none>"), "+OK 3 " + total);
  ASSERT_TRUE(client->Send("OP\r\nNOOP\r\n"));
  EXPECT_EQ(client->ReadLine().value_or("<none>"), "+OK");
  EXPECT_EQ(client->ReadLine().value_or("<none>"), "+OK");
  EXPECT_EQ(Ask(*client, "QUIT"), "+OK");
  EXPECT_TRUE(client->WaitClosed());
  EXPECT_EQ(gServerSends.load() - before, 3);
}

}  // namespace
}  // namespace corv::test
