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

}  // namespace
}  // namespace corv::test
