#include "admin/crvmControlServer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "admin/crvmControlProtocol.h"
#include "platform/crvmLocalSocket.h"
#include "support/RunAsNobody.h"
#include "support/TempDir.h"

namespace corv {
namespace {

// Sends Request on a new connection to Path and returns the whole reply
// ("" when the server could not be reached or said nothing whole).
std::string Ask(const std::string& Path, const std::string& Request) {
  std::string error;
  const int handle = ConnectLocal(Path, 10000, error);
  if (handle < 0) return "connect: " + error;
  if (!Request.empty()) (void)SendNow(handle, Request.data(), Request.size());
  std::string reply;
  std::vector<TcorvPollItem> wait(1);
  wait[0].Handle = handle;
  char buffer[4096];
  while (!ParseControlReply(reply).Complete && WaitForEvents(wait, 10000) > 0) {
    const long got = ReceiveNow(handle, buffer, sizeof buffer);
    if (got <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(got));
  }
  CloseHandle(handle);
  return reply;
}

class TOneSession final : public TcorvLiveSession {
 public:
  std::uint64_t BytesSent() const override { return 77; }
  std::string_view StateName() const override { return "transaction"; }
  void Kick() override {}
};

class ControlServerTest : public ::testing::Test {
 protected:
  ControlServerTest() : FServer(FRegistry, [] { return std::string("pop3_logins_total 5\n"); }) {
    std::string error;
    EXPECT_TRUE(FServer.Open(FPath, static_cast<uid_t>(-1), static_cast<gid_t>(-1), error)) << error;
    FServer.Start();
  }

  test::TempDir FDir;
  const std::string FPath = FDir / "control.sock";
  TcorvSessionRegistry FRegistry;
  TcorvControlServer FServer;
};

TEST_F(ControlServerTest, TheSocketIsTheOwnersAloneAndAnswersRoot) {
  struct stat info {};
  ASSERT_EQ(::stat(FPath.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_uid, ::geteuid());

  TOneSession session;
  TcorvSessionRegistration registration = FRegistry.Register(session, "anna", "192.0.2.1", 0);
  EXPECT_EQ(Ask(FPath, "WHO\n"), "+OK 1 session\nanna 192.0.2.1 transaction 1970-01-01T00:00:00Z 77\n.\n");
  EXPECT_EQ(Ask(FPath, "STATS\n"), "+OK counters\npop3_logins_total 5\n.\n");
}

// The file's mode keeps other users out; were it loosened, the peer's
// credentials still would.
TEST_F(ControlServerTest, APeerThatIsNeitherRootNorTheOwnerIsRefused) {
  ASSERT_EQ(::chmod(FDir.Path().c_str(), 0755), 0);  // the folder lets nobody through: the socket decides
  const std::string path = FPath;
  std::optional<std::string> reply = test::RunAsNobody([&path] { return Ask(path, "WHO\n"); });
  ASSERT_TRUE(reply.has_value());
  EXPECT_NE(reply->find("Permission denied"), std::string::npos) << *reply;

  ASSERT_EQ(::chmod(FPath.c_str(), 0666), 0);
  reply = test::RunAsNobody([&path] { return Ask(path, "WHO\n"); });
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, "-ERR not allowed: only root and the service's user may use this socket\n.\n");
}

// Clients that connect and say nothing hold their places until their time
// runs out, no more; the places are few, and one past them is told so.
TEST_F(ControlServerTest, SilentClientsTakeOnlyTheFewPlacesThereAre) {
  std::vector<int> silent;
  std::string error;
  for (std::size_t i = 0; i < TcorvControlServer::kMaxClients; ++i) {
    silent.push_back(ConnectLocal(FPath, 10000, error));
    ASSERT_GE(silent.back(), 0) << error;
  }
  EXPECT_EQ(Ask(FPath, "WHO\n"), "-ERR too many control connections, try again\n.\n");
  for (const int handle : silent) CloseHandle(handle);
  // The loop notices the closed ones and serves again.
  std::string reply;
  for (int i = 0; i < 200 && reply.rfind("+OK", 0) != 0; ++i) {
    reply = Ask(FPath, "WHO\n");
    if (reply.rfind("+OK", 0) != 0) ::usleep(20000);
  }
  EXPECT_EQ(reply, "+OK 0 sessions\n.\n");
}

TEST(ControlServerOpenTest, AnotherServersLiveSocketIsNotTakenOverButALeftOverOneIs) {
  test::TempDir dir;
  const std::string path = dir / "control.sock";
  TcorvSessionRegistry registry;
  std::string error;
  {
    TcorvControlServer first(registry, nullptr);
    ASSERT_TRUE(first.Open(path, static_cast<uid_t>(-1), static_cast<gid_t>(-1), error)) << error;
    first.Start();
    TcorvControlServer second(registry, nullptr);
    EXPECT_FALSE(second.Open(path, static_cast<uid_t>(-1), static_cast<gid_t>(-1), error));
    EXPECT_NE(error.find("another server answers on it"), std::string::npos) << error;
    EXPECT_EQ(Ask(path, "WHO\n"), "+OK 0 sessions\n.\n");  // still the first's
  }
  EXPECT_NE(::access(path.c_str(), F_OK), 0);  // removed at the end

  // A socket file nobody listens on any more (a crash) is replaced.
  const int stale = ListenLocal(path, 0600, static_cast<uid_t>(-1), static_cast<gid_t>(-1), error);
  ASSERT_GE(stale, 0) << error;
  CloseHandle(stale);
  TcorvControlServer third(registry, nullptr);
  EXPECT_TRUE(third.Open(path, static_cast<uid_t>(-1), static_cast<gid_t>(-1), error)) << error;
}

}  // namespace
}  // namespace corv
