#include "admin/crvmControlProtocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corv {
namespace {

TEST(ControlProtocolTest, ParsesEachRequestAndRefusesWhatIsNone) {
  struct TCase {
    const char* Line;
    bool Valid;
    TControlCommand Command;
    const char* User;
    const char* Error;
  };
  const TCase cases[] = {
      {"WHO", true, TControlCommand::Who, "", ""},
      {"who", true, TControlCommand::Who, "", ""},
      {"  Stats ", true, TControlCommand::Stats, "", ""},
      {"QUIT", true, TControlCommand::Quit, "", ""},
      {"KICK anna", true, TControlCommand::Kick, "anna", ""},
      {"kick  Anna.Berg ", true, TControlCommand::Kick, "Anna.Berg", ""},
      {"KICK", false, TControlCommand::Who, "", "KICK takes one user name"},
      {"KICK anna bert", false, TControlCommand::Who, "", "KICK takes one user name"},
      {"WHO anna", false, TControlCommand::Who, "", "no argument expected"},
      {"", false, TControlCommand::Who, "", "no command"},
      {"DELE 1", false, TControlCommand::Who, "", "unknown command"},
      {"KICK an\tna", false, TControlCommand::Who, "", "control characters in the request"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Line);
    std::string error;
    const std::optional<TControlRequest> request = ParseControlRequest(c.Line, error);
    ASSERT_EQ(request.has_value(), c.Valid);
    if (c.Valid) {
      EXPECT_EQ(request->Command, c.Command);
      EXPECT_EQ(request->User, c.User);
    } else {
      EXPECT_EQ(error, c.Error);
    }
  }
}

class TFakeSession final : public TcorvLiveSession {
 public:
  std::uint64_t BytesSent() const override { return 512; }
  std::string_view StateName() const override { return "transaction"; }
  void Kick() override { ++Kicks; }
  int Kicks = 0;
};

// The dialogue over a registry with two sessions; one name starts with a
// dot and one holds a blank, which the wire must carry unharmed.
class ControlDialogueTest : public ::testing::Test {
 protected:
  ControlDialogueTest()
      : FDotted(FRegistry.Register(FDot, ".dot", "192.0.2.7", 1766019723)),
        FBlanked(FRegistry.Register(FBlank, "a b%", "::1", 0)),
        FDialogue(FRegistry, [] { return std::string("# HELP c the counter\n# TYPE c counter\nc_total 3\n"); }) {}

  TcorvSessionRegistry FRegistry;
  TFakeSession FDot;
  TFakeSession FBlank;
  TcorvSessionRegistration FDotted;
  TcorvSessionRegistration FBlanked;
  TcorvControlDialogue FDialogue;
};

TEST_F(ControlDialogueTest, AnswersRequestsThatArriveInPiecesAndTogether) {
  std::string out;
  // One request split over two reads, two in one read, CR LF and LF alike.
  EXPECT_TRUE(FDialogue.Feed("WH", out));
  EXPECT_EQ(out, "");
  EXPECT_TRUE(FDialogue.Feed("O\r\nSTATS\nKICK A%20B%25\n", out));
  EXPECT_EQ(out,
            "+OK 2 sessions\n"
            "..dot 192.0.2.7 transaction 2025-12-18T01:02:03Z 512\n"
            "a%20b%25 ::1 transaction 1970-01-01T00:00:00Z 512\n"
            ".\n"
            "+OK counters\n"
            "c_total 3\n"
            ".\n"
            "+OK 0 sessions ended\n"
            ".\n");

  const TControlReply who = ParseControlReply(out);
  ASSERT_TRUE(who.Complete);
  EXPECT_TRUE(who.Ok);
  EXPECT_EQ(who.Status, "2 sessions");
  EXPECT_EQ(who.Lines, (std::vector<std::string>{".dot 192.0.2.7 transaction 2025-12-18T01:02:03Z 512",
                                                 "a%20b%25 ::1 transaction 1970-01-01T00:00:00Z 512"}));
}

TEST_F(ControlDialogueTest, KickEndsTheNamedSessionsOnly) {
  std::string out;
  EXPECT_TRUE(FDialogue.Feed("kick .DOT\n", out));
  EXPECT_EQ(out, "+OK 1 session ended\n.\n");
  EXPECT_EQ(FDot.Kicks, 1);
  EXPECT_EQ(FBlank.Kicks, 0);
}

TEST_F(ControlDialogueTest, AnErrorKeepsTheConnectionButQuitAndAnOverlongLineEndIt) {
  std::string out;
  EXPECT_TRUE(FDialogue.Feed("BOGUS\n", out));
  EXPECT_EQ(out, "-ERR unknown command\n.\n");
  out.clear();
  EXPECT_FALSE(FDialogue.Feed("QUIT\nWHO\n", out));
  EXPECT_EQ(out, "+OK bye\n.\n");  // nothing after QUIT is answered

  TcorvControlDialogue flood(FRegistry, nullptr);
  out.clear();
  // No line end in sight: the pending line never grows past the limit.
  EXPECT_TRUE(flood.Feed(std::string(kMaxControlLine, 'W'), out));
  EXPECT_FALSE(flood.Feed("W", out));
  EXPECT_EQ(out, "-ERR line too long\n.\n");
}

TEST(ControlReplyTest, AReplyIsCompleteOnlyWithItsDotLine) {
  EXPECT_FALSE(ParseControlReply("+OK 1 session\nanna").Complete);
  EXPECT_FALSE(ParseControlReply("+OK 1 session\nanna 1 2 3 4\n").Complete);
  const TControlReply refused = ParseControlReply("-ERR not allowed\n.\n");
  EXPECT_TRUE(refused.Complete);
  EXPECT_FALSE(refused.Ok);
  EXPECT_EQ(refused.Status, "not allowed");
  const TControlReply garbage = ParseControlReply("HTTP/1.1 400\n");
  EXPECT_TRUE(garbage.Complete);
  EXPECT_FALSE(garbage.Ok);
}

}  // namespace
}  // namespace corv
