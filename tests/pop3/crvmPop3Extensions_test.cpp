// The POP3 extensions (CAPA lines, AUTH PLAIN and LOGIN, response codes) and
// the login lines, against a real server on loopback.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/crvmFileIO.h"
#include "pop3/Pop3Fixture.h"
#include "pop3/crvmPop3Protocol.h"

namespace corv::test {
namespace {

// Standard base64 of Bytes (padding included), written out here so that the
// test does not share the server's decoder.
std::string Base64(const std::string& Bytes) {
  // The 64 characters of the standard base64 alphabet, indexed by a 6-bit value; the array's
  // trailing NUL is never reached, since every index is masked with 63.
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Each full group of three bytes becomes four characters. The loop stops when fewer than three
  // bytes remain, leaving i at the start of a tail of 0, 1 or 2 bytes; for "foob", one pass covers
  // "foo" and leaves i = 3 with one byte.
  for (; i + 2 < Bytes.size(); i += 3) {
    // Each byte goes through unsigned char so that bytes above 0x7F, such as 0xC3, are not
    // sign-extended into the upper bits of the 24-bit group.
    const unsigned v = (static_cast<unsigned char>(Bytes[i]) << 16) | (static_cast<unsigned char>(Bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(Bytes[i + 2]);
    // Shifts of 18, 12, 6 and 0 take the four 6-bit slices from the most significant end, which
    // gives the characters in output order.
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(v >> shift) & 63];
  }
  // One leftover byte supplies 8 bits: two characters, the second filled out with zero bits, then
  // two '=' signs. For example, "f" becomes "Zg==".
  if (i + 1 == Bytes.size()) {
    const unsigned v = static_cast<unsigned char>(Bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == Bytes.size()) {
    // Two leftover bytes supply 16 bits: three characters and one '='. For example, "fo" becomes
    // "Zm8=". With no tail nothing is appended, so "" encodes to "".
    const unsigned v = (static_cast<unsigned char>(Bytes[i]) << 16) | (static_cast<unsigned char>(Bytes[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Builds the PLAIN message as authzid, NUL, authcid, NUL, password, then encodes it. An empty
// AuthzId still leaves the leading NUL, so there are two separators unless a part carries a NUL of
// its own.
std::string Plain(const std::string& AuthzId, const std::string& AuthcId, const std::string& Password) {
  return Base64(AuthzId + std::string(1, '\0') + AuthcId + std::string(1, '\0') + Password);
}

// One line sent and the reply lines expected for it, in order.
struct TStep {
  // Written as one line through SendLine.
  std::string Send;
  // Read one line each and compared in order; an empty list reads nothing after Send.
  std::vector<std::string> Expect;
};

class Pop3ExtensionsTest : public Pop3Fixture {
 protected:
  // Every test starts with anna's three messages and the extensions on; a test that wants them off
  // must call SetExtensions(false) itself.
  void SetUp() override {
    Pop3Fixture::SetUp();
    AddThreeMessages();
    FServer->SetExtensions(true);
  }

  // Runs Steps on a fresh connection; every reply line must match.
  void Run(const std::vector<TStep>& Steps) {
    // Each Run opens its own connection, so a login or a pending USER from one call never carries
    // into the next.
    auto client = Connect();
    for (const TStep& step : Steps) {
      SCOPED_TRACE("sent: " + step.Send);
      ASSERT_TRUE(client->SendLine(step.Send));
      for (const std::string& expected : step.Expect) EXPECT_EQ(client->ReadLine().value_or("<none>"), expected);
    }
  }

  // The mailbox summary given after a login. For example, sizes of 100, 200 and 300 give "3
  // messages (600 octets)"; Stat gives the matching STAT reply.
  std::string Full() const { return "3 messages (" + std::to_string(Size(1) + Size(2) + Size(3)) + " octets)"; }
  std::string Stat() const { return "+OK 3 " + std::to_string(Size(1) + Size(2) + Size(3)); }
};

TEST(Pop3ExtensionsTextTest, Base64OfTheTestMatchesKnownValues) {
  // The encoder above against RFC 4648's vectors, so that its mistakes cannot hide the server's.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
  };
  for (const auto& [plain, encoded] : cases) EXPECT_EQ(Base64(plain), encoded) << plain;
}

TEST(Pop3ExtensionsTextTest, SaslResponsesAndPlainMessages) {
  // decodes says whether DecodeSaslResponse accepts the line, and parses whether ParseSaslPlain
  // accepts the decoded bytes. The three strings are checked only when both hold. Note that "="
  // and "YW5u" decode but do not parse.
  struct Case {
    const char* name;
    std::string line;
    bool decodes;
    bool parses;
    std::string authz, authc, password;
  } cases[] = {
      {"authcid and password", Plain("", "anna", "secret"), true, true, "", "anna", "secret"},
      {"one padding byte", Plain("", "bert", "Pa5"), true, true, "", "bert", "Pa5"},
      {"two padding bytes", Plain("", "bert", "Pa55"), true, true, "", "bert", "Pa55"},
      {"authzid kept", Plain("boss", "anna", "secret"), true, true, "boss", "anna", "secret"},
      {"empty password", Plain("", "anna", ""), true, true, "", "anna", ""},
      {"empty authcid", Plain("anna", "", "secret"), true, false, "", "", ""},
      {"a third NUL", Plain("", "anna", std::string("se\0cret", 7)), true, false, "", "", ""},
      {"one NUL only", Base64(std::string("anna\0secret", 11)), true, false, "", "", ""},
      {"no NUL", Base64("annasecret"), true, false, "", "", ""},
      {"the empty response", "=", true, false, "", "", ""},
      {"not base64", "not base64!", false, false, "", "", ""},
      {"length not a multiple of four", "YW5u", true, false, "", "", ""},
      {"missing padding", "YW5uYQ", false, false, "", "", ""},
      {"padding inside", "YW==YQ==", false, false, "", "", ""},
      {"line break inside", "YW5u\nYQ==", false, false, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string> decoded = DecodeSaslResponse(c.line);
    ASSERT_EQ(decoded.has_value(), c.decodes);
    // A line the decoder rejects stops here, so parsing is only tried on bytes the decoder
    // produced.
    if (!decoded) continue;
    const std::optional<TSaslPlain> plain = ParseSaslPlain(*decoded);
    ASSERT_EQ(plain.has_value(), c.parses);
    if (!plain) continue;
    EXPECT_EQ(plain->AuthzId, c.authz);
    EXPECT_EQ(plain->AuthcId, c.authc);
    EXPECT_EQ(plain->Password, c.password);
  }
}

TEST(Pop3ExtensionsTextTest, LogSafeNameLeavesNoBlankOrControl) {
  // Letters, digits, '@' and '.' stay as they are. Blank, '=', '%', '"', '\' and the control bytes
  // shown become %XX in uppercase hex, one per byte; the two UTF-8 bytes of a non-ASCII letter
  // give "%C3%A4".
  const std::pair<std::string, std::string> cases[] = {
      {"anna", "anna"},
      {"anna@example.org", "anna@example.org"},
      {"x address=192.0.2.7", "x%20address%3D192.0.2.7"},
      {"a\tb\r\nc", "a%09b%0D%0Ac"},
      {std::string("nul\0", 4), "nul%00"},
      {"100%\"\\", "100%25%22%5C"},
      {"\xc3\xa4", "%C3%A4"},
      {"", ""},
  };
  for (const auto& [name, logged] : cases) EXPECT_EQ(LogSafeName(name), logged) << name;
}

TEST(Pop3ExtensionsTextTest, TrafficLogTextHidesTheInitialResponse) {
  // Only the command and, for AUTH, the mechanism survive; any initial response is dropped. Runs
  // of blanks or tabs collapse to one space and the case is kept. PASS loses its argument while
  // USER keeps it.
  const std::pair<std::string, std::string> cases[] = {
      {"AUTH PLAIN " + Plain("", "anna", "secret"), "AUTH PLAIN"},
      {"auth  login YW5uYQ==", "auth login"},
      {"AUTH", "AUTH"},
      {"AUTH\tPLAIN\tAGFubmEAc2VjcmV0", "AUTH PLAIN"},
      {"PASS secret", "PASS"},
      {"USER anna", "USER anna"},
  };
  for (const auto& [line, logged] : cases) EXPECT_EQ(TrafficLogText(line), logged) << line;
}

TEST_F(Pop3ExtensionsTest, CapaListsTheExtensions) {
  ASSERT_NE(Start(), 0);
  const std::vector<std::string> expected = {"TOP",        "USER",           "SASL PLAIN LOGIN",
                                             "UIDL",       "RESP-CODES",     "AUTH-RESP-CODE",
                                             "PIPELINING", "IMPLEMENTATION Halvo POP3 Server "};
  auto client = Connect();
  EXPECT_EQ(Ask(*client, "CAPA"), "+OK Capability list follows");
  EXPECT_EQ(Lines(*client), expected);
  // The same list is expected after login, so CAPA does not depend on the session state.
  auto loggedIn = Login();
  EXPECT_EQ(Ask(*loggedIn, "CAPA"), "+OK Capability list follows");
  EXPECT_EQ(Lines(*loggedIn), expected);
}

TEST_F(Pop3ExtensionsTest, AuthDialogues) {
  ASSERT_NE(Start(), 0);
  // The greeting after anna's successful login; the failure reply carries [AUTH], while malformed
  // responses and cancellations do not.
  const std::string ok = "+OK \"anna\" mailbox has " + Full();
  const std::string failed = "-ERR [AUTH] invalid User/Password";
  const std::string bad = "-ERR invalid authentication response";
  const std::string cancelled = "-ERR authentication cancelled";
  // After any failure or cancel the session stays unauthenticated, as the following STAT with
  // "wrong state" shows. An authzid naming another user fails like a wrong password.
  struct Case {
    const char* name;
    std::vector<TStep> steps;
  } cases[] = {
      {"mechanisms listed", {{"AUTH", {"+OK", "PLAIN", "LOGIN", "."}}, {"STAT", {"-ERR STAT wrong state"}}}},
      {"PLAIN with initial response", {{"AUTH PLAIN " + Plain("", "anna", "secret"), {ok}}, {"STAT", {Stat()}}}},
      {"PLAIN mechanism in any case", {{"auth plain " + Plain("", "anna", "secret"), {ok}}}},
      {"PLAIN after a continuation",
       {{"AUTH PLAIN", {"+ "}}, {Plain("", "anna", "secret"), {ok}}, {"STAT", {Stat()}}}},
      {"PLAIN with padding", {{"AUTH PLAIN " + Plain("", "bert", "Pa55"), {"+OK \"bert\" mailbox has 0 messages (0 octets)"}}}},
      {"PLAIN, authzid the same user", {{"AUTH PLAIN " + Plain("anna", "anna", "secret"), {ok}}}},
      {"PLAIN, authzid another user",
       {{"AUTH PLAIN " + Plain("bert", "anna", "secret"), {failed}}, {"STAT", {"-ERR STAT wrong state"}}}},
      {"PLAIN, wrong password", {{"AUTH PLAIN " + Plain("", "anna", "Secret"), {failed}}}},
      {"PLAIN, no such user", {{"AUTH PLAIN " + Plain("", "nobody", "secret"), {failed}}}},
      {"PLAIN, account without password", {{"AUTH PLAIN " + Plain("", "nopass", ""), {failed}}}},
      {"PLAIN, name leaving the mail root", {{"AUTH PLAIN " + Plain("", "../anna", "secret"), {failed}}}},
      {"PLAIN cancelled", {{"AUTH PLAIN", {"+ "}}, {"*", {cancelled}}, {"STAT", {"-ERR STAT wrong state"}}}},
      {"PLAIN, bad base64", {{"AUTH PLAIN", {"+ "}}, {"%%%%", {bad}}}},
      {"PLAIN, no NUL", {{"AUTH PLAIN " + Base64("annasecret"), {bad}}}},
      {"PLAIN, empty response", {{"AUTH PLAIN =", {bad}}}},
      {"LOGIN exchange",
       {{"AUTH LOGIN", {"+ VXNlcm5hbWU6"}}, {Base64("anna"), {"+ UGFzc3dvcmQ6"}}, {Base64("secret"), {ok}},
        {"STAT", {Stat()}}}},
      {"LOGIN with the name at once", {{"AUTH LOGIN " + Base64("anna"), {"+ UGFzc3dvcmQ6"}}, {Base64("secret"), {ok}}}},
      {"LOGIN, wrong password",
       {{"AUTH LOGIN", {"+ VXNlcm5hbWU6"}}, {Base64("anna"), {"+ UGFzc3dvcmQ6"}}, {Base64("nope"), {failed}}}},
      {"LOGIN cancelled at the password",
       {{"AUTH LOGIN", {"+ VXNlcm5hbWU6"}}, {Base64("anna"), {"+ UGFzc3dvcmQ6"}}, {"*", {cancelled}}}},
      {"LOGIN, NUL in the name", {{"AUTH LOGIN", {"+ VXNlcm5hbWU6"}}, {Base64(std::string("an\0na", 5)), {bad}}}},
      {"LOGIN, empty name", {{"AUTH LOGIN", {"+ VXNlcm5hbWU6"}}, {"=", {bad}}}},
      {"unknown mechanism", {{"AUTH CRAM-MD5", {"-ERR unknown authentication mechanism"}}}},
      {"AUTH with a name pending",
       {{"USER anna", {"+OK \"anna\" is a valid mailbox"}},
        {"AUTH PLAIN " + Plain("", "anna", "secret"), {"-ERR AUTH wrong state"}},
        {"PASS secret", {ok}}}},
      {"AUTH after login",
       {{"AUTH PLAIN " + Plain("", "anna", "secret"), {ok}}, {"AUTH", {"-ERR AUTH wrong state"}}}},
      {"USER/PASS after a failed AUTH",
       {{"AUTH PLAIN " + Plain("", "anna", "wrong"), {failed}},
        {"USER anna", {"+OK \"anna\" is a valid mailbox"}},
        {"PASS secret", {ok}}}},
      {"USER/PASS failure carries the code",
       {{"USER anna", {"+OK \"anna\" is a valid mailbox"}}, {"PASS wrong", {failed}}}},
  };
  // Each case gets a fresh connection, so a login in one case cannot satisfy the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Run(c.steps);
  }
}

// Without the extensions nothing of them shows: AUTH is unknown and a failed
// login carries no code.
TEST_F(Pop3ExtensionsTest, OffByDefault) {
  // Called before Start, which overrides the setting SetUp made.
  FServer->SetExtensions(false);
  ASSERT_NE(Start(), 0);
  // CAPA lists neither SASL nor the response-code lines, and AUTH, with or without arguments, is
  // an unknown command.
  Run({{"CAPA", {"+OK Capability list follows", "TOP", "USER", "UIDL", "IMPLEMENTATION Halvo POP3 Server ", "."}},
       {"AUTH", {"-ERR command unknown"}},
       {"AUTH PLAIN " + Plain("", "anna", "secret"), {"-ERR command unknown"}},
       {"USER anna", {"+OK \"anna\" is a valid mailbox"}},
       {"PASS wrong", {"-ERR invalid User/Password"}}});
}

// A store that cannot be read is no wrong password: [SYS/TEMP] tells the
// client to try again later, with the extensions on only.
TEST_F(Pop3ExtensionsTest, StoreThatCannotBeReadGivesSysTemp) {
  ASSERT_NE(Start(), 0);
  auto loggedIn = Login();  // the store was readable at the start
  // The store file is replaced by a directory of the same name, so the path exists yet cannot be
  // read as a file.
  ASSERT_EQ(::unlink((FMailroot + "corvaneMail.db").c_str()), 0);
  ASSERT_EQ(::mkdir((FMailroot + "corvaneMail.db").c_str(), 0700), 0);
  // The setting changes on the running server without a new Start, and each Run sees it on its new
  // connection.
  for (const bool extensions : {true, false}) {
    SCOPED_TRACE(extensions ? "extensions on" : "extensions off");
    FServer->SetExtensions(extensions);
    const std::string text = std::string(extensions ? "-ERR [SYS/TEMP] " : "-ERR ") + "invalid User/Password";
    Run({{"USER anna", {"+OK \"anna\" is a valid mailbox"}}, {"PASS secret", {text}}});
    // AUTH is tried only with the extensions on, since without them it is an unknown command.
    if (extensions) Run({{"AUTH PLAIN " + Plain("", "anna", "secret"), {text}}});
  }
}

// The traffic log shows the AUTH command and that responses came, never
// what they carried.
TEST_F(Pop3ExtensionsTest, TrafficLogHoldsNoCredentials) {
  // Path join under the test root, converted to a string for the log settings.
  const std::string logFile = FRoot / "pop3.log";
  FServer->Log().Active = true;
  FServer->Log().FileName = logFile;
  ASSERT_NE(Start(), 0);
  // Credentials travel three ways across these dialogues: as an initial response, as a
  // continuation line, and as LOGIN's two answers.
  Run({{"AUTH PLAIN " + Plain("", "anna", "s3cr3tA"), {"-ERR [AUTH] invalid User/Password"}}, {"QUIT", {"+OK"}}});
  Run({{"AUTH PLAIN", {"+ "}}, {Plain("", "anna", "s3cr3tB"), {"-ERR [AUTH] invalid User/Password"}}});
  Run({{"AUTH LOGIN", {"+ VXNlcm5hbWU6"}}, {Base64("anna"), {"+ UGFzc3dvcmQ6"}}, {Base64("s3cr3tC"), {"-ERR [AUTH] invalid User/Password"}}});
  // The server is stopped before the file is read, so every session has ended first.
  FServer->SetActive(false);
  const std::string all = ReadFile(logFile);
  // The command appears without its argument, and every continuation line appears only as the
  // placeholder.
  EXPECT_NE(all.find("] AUTH PLAIN\r\n"), std::string::npos) << all;
  EXPECT_NE(all.find("] (SASL response)\r\n"), std::string::npos) << all;
  // "s3cr3t" is the common prefix of all three passwords. The base64 forms are searched as well,
  // since encoding would hide them from a plain-text match.
  for (const std::string& secret : {std::string("s3cr3t"), Base64("anna"), Plain("", "anna", "s3cr3tA"),
                                    Plain("", "anna", "s3cr3tB"), Base64("s3cr3tC")}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
  }
}

// The lines of the file after their "DATE TIME IDENT[PID]: " prefix: the
// login lines, or with SessionEnds the lines that close logged-in sessions.
std::vector<std::string> LoginLines(const std::string& FileName, bool SessionEnds = false) {
  std::vector<std::string> lines;
  for (const std::string& line : SplitTextLines(ReadFile(FileName))) {
    // The expected ident uses this process's own pid, so only lines written by a server in the
    // test process match.
    const std::string prefix = "corvaneMailPOP3Server[" + std::to_string(::getpid()) + "]: ";
    const std::size_t at = line.find(prefix);
    // "YYYY-MM-DD HH:MM:SS " before the ident.
    std::string text = at == 20 ? line.substr(at + prefix.size()) : "<malformed> " + line;
    // Lines starting "session end: " go only to the SessionEnds call, and all others to the
    // default call. A malformed line starts with its mark, so it always lands in the default list.
    if ((text.rfind("session end: ", 0) == 0) == SessionEnds) lines.push_back(std::move(text));
  }
  return lines;
}

// Every login, by any method and with or without the extensions, leaves one
// line with the address, port, safe name, method and TLS, and no password.
TEST_F(Pop3ExtensionsTest, LoginLinesInTheAuthLog) {
  const std::string logFile = FRoot / "auth.log";
  // Set before Start, so every login made in this test is recorded in this file.
  FServer->AuthLog().SetFileName(logFile);
  ASSERT_NE(Start(), 0);
  struct Case {
    const char* name;
    bool extensions;
    std::vector<TStep> steps;
    std::string line;  // %PORT% stands for the client's port
  } cases[] = {
      {"USER/PASS ok, extensions off", false,
       {{"USER anna", {"+OK \"anna\" is a valid mailbox"}}, {"PASS secret", {"+OK \"anna\" mailbox has " + Full()}}},
       "login ok: address=127.0.0.1 port=%PORT% user=anna method=USER tls=no"},
      {"USER/PASS failed", false,
       {{"USER anna", {"+OK \"anna\" is a valid mailbox"}}, {"PASS pw-one", {"-ERR invalid User/Password"}}},
       "login failed: address=127.0.0.1 port=%PORT% user=anna method=USER tls=no"},
      {"PLAIN ok", true, {{"AUTH PLAIN " + Plain("", "bert", "Pa55"), {"+OK \"bert\" mailbox has 0 messages (0 octets)"}}},
       "login ok: address=127.0.0.1 port=%PORT% user=bert method=PLAIN tls=no"},
      {"PLAIN, a name faking fields", true,
       {{"AUTH PLAIN " + Plain("", "x address=192.0.2.7 port=1", "pw-two"), {"-ERR [AUTH] invalid User/Password"}}},
       "login failed: address=127.0.0.1 port=%PORT% user=x%20address%3D192.0.2.7%20port%3D1 method=PLAIN tls=no"},
      {"PLAIN for another identity", true,
       {{"AUTH PLAIN " + Plain("bert", "anna", "secret"), {"-ERR [AUTH] invalid User/Password"}}},
       "login failed: address=127.0.0.1 port=%PORT% user=anna method=PLAIN tls=no"},
      {"LOGIN failed, control characters in the name", true,
       {{"AUTH LOGIN", {"+ VXNlcm5hbWU6"}}, {Base64("an\r\nna"), {"+ UGFzc3dvcmQ6"}},
        {Base64("pw-three"), {"-ERR [AUTH] invalid User/Password"}}},
       "login failed: address=127.0.0.1 port=%PORT% user=an%0D%0Ana method=LOGIN tls=no"},
      {"a cancelled AUTH is no login", true, {{"AUTH PLAIN", {"+ "}}, {"*", {"-ERR authentication cancelled"}}}, ""},
  };
  // Collects the expected lines in case order; a case with an empty line adds none.
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Switched per case on the running server; the next Connect picks it up.
    FServer->SetExtensions(c.extensions);
    auto client = Connect();
    for (const TStep& step : c.steps) {
      ASSERT_TRUE(client->SendLine(step.Send));
      for (const std::string& reply : step.Expect) EXPECT_EQ(client->ReadLine().value_or("<none>"), reply);
    }
    if (c.line.empty()) continue;
    std::string line = c.line;
    // Six characters replace the "%PORT%" marker. LocalPort is the client's end of the connection,
    // which is the port the server logs.
    line.replace(line.find("%PORT%"), 6, std::to_string(client->LocalPort()));
    expected.push_back(line);
  }
  // Stopping the server ends the sessions still open, which writes their session-end lines.
  FServer->SetActive(false);
  EXPECT_EQ(LoginLines(logFile), expected);
  // Each of the two sessions that logged in closed with its line (the stop ended them).
  const std::vector<std::string> ends = LoginLines(logFile, true);
  // Only two logins succeeded, anna by USER and bert by PLAIN; every other case failed or was
  // cancelled.
  ASSERT_EQ(ends.size(), 2u);
  // anna retrieved, read and deleted nothing, so every counter is zero; whatever follows
  // size_after= is left unchecked.
  EXPECT_EQ(ends[0].rfind("session end: user=anna address=127.0.0.1 method=USER tls=no retr=0/0 top=0 dele=0 "
                          "deleted=0/0 size_after=", 0), 0u) << ends[0];
  EXPECT_EQ(ends[1].rfind("session end: user=bert address=127.0.0.1 method=PLAIN tls=no ", 0), 0u) << ends[1];
  const std::string all = ReadFile(logFile);
  // No password from any case may appear anywhere in the file, neither in login lines nor in
  // session ends.
  for (const char* secret : {"secret", "Pa55", "pw-one", "pw-two", "pw-three"}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace corv::test
