// AUTH PLAIN and LOGIN with the extensions on: any bytes sent by a client to
// a real server on loopback, over a temporary mail root with a real
// corvaneMail.db, with the traffic log and the login-line file on.
//
// The first byte chooses a start: 1 mod 3 sends "AUTH PLAIN " before the
// rest (so the rest begins as an initial response), 2 mod 3 "AUTH LOGIN"
// CR LF (so the rest begins as the name's response), 0 nothing. The rest goes
// to the server as it is; then the client ends its sending side and reads
// until the server closes.
//
// After each dialogue:
// - every login line is well formed: "login ok|failed|unavailable", the
//   client's address and a port, a user name of bytes "!" to "~" only (no
//   blank, no control byte), method USER, PLAIN or LOGIN, tls=no;
// - there is one "login failed" line per "-ERR [AUTH]" reply, and one
//   "login ok" line exactly when a login succeeded;
// - no traffic-log line that begins with AUTH carries more than the command
//   and its mechanism.
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "FuzzSupport.h"
#include "common/D7StringList.h"
#include "common/crvmUtils.h"
#include "platform/crvmFileIO.h"
#include "pop3/crvmPop3Protocol.h"
#include "pop3/crvmPop3Server.h"
#include "users/crvmIniUsers.h"

namespace {

constexpr std::string_view kPassword = "s3cret-Anna";
constexpr std::string_view kFailed = "-ERR [AUTH] invalid User/Password\r\n";

struct TWorld {
  std::string Root;
  std::string LogFile;
  std::string AuthLogFile;
  std::unique_ptr<corv::TcorvIniMailboxContainer> Users;
  std::unique_ptr<corv::TcorvPop3Server> Server;
  int Port = 0;
};

TWorld* gWorld = nullptr;

TWorld& World() {
  if (gWorld != nullptr) return *gWorld;
  auto* w = new TWorld;
  w->Root = corv::fuzz::ProcessTempDir();
  const std::string mailroot = w->Root + "mail/";
  w->LogFile = w->Root + "pop3.log";
  w->AuthLogFile = w->Root + "auth.log";
  for (const std::string& dir : {mailroot, mailroot + "anna", mailroot + "anna/Inbox/", w->Root + "lock"}) {
    corv::fuzz::MakeDirOrDie(dir);
  }
  ::setenv("CORVANE_LOCK_DIR", (w->Root + "lock").c_str(), 1);
  corv::fuzz::WriteFileOrDie(mailroot + "corvaneMail.db",
                             "[anna]\r\nPASSWORD=" + std::string(kPassword) + "\r\n[bert]\r\nPASSWORD=Pa55\r\n");
  corv::fuzz::WriteFileOrDie(mailroot + "anna/Inbox/1.eml", "Subject: one\r\n\r\nbody\r\n");
  corv::fuzz::WriteFileOrDie(w->LogFile, "");
  corv::fuzz::WriteFileOrDie(w->AuthLogFile, "");

  w->Users = std::make_unique<corv::TcorvIniMailboxContainer>();
  w->Users->FileName = mailroot + corv::kUsersDbFileName;
  w->Server = std::make_unique<corv::TcorvPop3Server>();
  w->Server->SetMailroot(mailroot);
  w->Server->SetUserContainer(w->Users.get());
  w->Server->SetTimeout(10000);
  w->Server->SetExtensions(true);
  w->Server->Log().Active = true;
  w->Server->Log().FileName = w->LogFile;
  w->Server->AuthLog().SetFileName(w->AuthLogFile);
  w->Server->SetBindToAll(false);
  corv::TcorvBinding& binding = w->Server->Bindings().Add();
  binding.IP = "127.0.0.1";
  binding.Port = 0;
  w->Server->SetActive(true);
  w->Port = w->Server->ListeningPorts().at(0);
  gWorld = w;
  return *w;
}

std::string ReadAll(const std::string& Path) {
  std::string content, error;
  if (corv::ReadWholeFile(Path, content, error) != corv::TcorvReadResult::Read) return std::string();
  return content;
}

std::size_t Count(std::string_view Text, std::string_view What) {
  std::size_t n = 0;
  for (std::size_t at = Text.find(What); at != std::string_view::npos; at = Text.find(What, at + What.size())) ++n;
  return n;
}

void CheckAuthLog(const TWorld& W, const std::string& Replies) {
  static const std::regex kLine(
      R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d corvaneMailPOP3Server\[\d+\]: login (ok|failed|unavailable): )"
      R"(address=127\.0\.0\.1 port=\d+ user=[!-~]* method=(USER|PLAIN|LOGIN) tls=no$)");
  static const std::regex kSessionEnd(
      R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d corvaneMailPOP3Server\[\d+\]: session end: user=[!-~]* )"
      R"(address=127\.0\.0\.1 method=(USER|PLAIN|LOGIN) tls=no retr=\d+/\d+ top=\d+ dele=\d+ deleted=\d+/\d+ )"
      R"(size_after=\d+ duration=\d+ reason=(quit|timeout|disconnect|error)$)");
  const std::string log = ReadAll(W.AuthLogFile);
  std::size_t ok = 0, failed = 0, ended = 0;
  std::size_t start = 0;
  while (start < log.size()) {
    const std::size_t end = log.find('\n', start);
    FUZZ_CHECK(end != std::string::npos);  // every line whole
    const std::string line = log.substr(start, end - start);
    std::smatch match;
    if (std::regex_match(line, match, kSessionEnd)) {
      ++ended;
    } else {
      FUZZ_CHECK(std::regex_match(line, match, kLine));
      if (match[1] == "ok") ++ok;
      if (match[1] == "failed") ++failed;
    }
    start = end + 1;
  }
  FUZZ_CHECK(failed == Count(Replies, kFailed));
  // A session that logged in ends with one line, after its login line.
  FUZZ_CHECK(ended <= ok);
  // One login per connection at most; "mailbox has" before it is impossible.
  FUZZ_CHECK(ok == (Replies.find("\" mailbox has ") != std::string::npos ? 1u : 0u));
}

void CheckTrafficLog(const TWorld& W) {
  for (const std::string& line : corv::SplitTextLines(ReadAll(W.LogFile))) {
    const auto logged = corv::fuzz::LogEntryText(line);
    if (!logged) continue;  // a piece of an entry that held a line break
    const std::string text(*logged);
    if (corv::SameText(text.substr(0, 4), "AUTH")) FUZZ_CHECK(corv::TrafficLogText(text) == text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)World();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  TWorld& w = World();
  // Emptied in place: the server keeps both files open.
  FUZZ_CHECK(::truncate(w.LogFile.c_str(), 0) == 0 && ::truncate(w.AuthLogFile.c_str(), 0) == 0);
  std::string input;
  if (Size > 0 && Data[0] % 3 == 1) input = "AUTH PLAIN ";
  if (Size > 0 && Data[0] % 3 == 2) input = "AUTH LOGIN\r\n";
  if (Size > 0) input.append(corv::fuzz::AsText(Data + 1, Size - 1));

  const std::string replies = corv::fuzz::ConverseOnLoopback(w.Port, input);
  FUZZ_CHECK(replies.rfind("+OK ", 0) == 0);
  while (w.Server->ConnectionCount() != 0) std::this_thread::sleep_for(std::chrono::microseconds(50));

  CheckAuthLog(w, replies);
  CheckTrafficLog(w);
  return 0;
}
