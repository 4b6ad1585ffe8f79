// The LMTP dialogue: any bytes sent by a client to a real LMTP server on
// loopback, over a temporary mail root with a real corvaneMail.db (the line
// reader, the command parsing, the recipient look-up, DATA with its
// dot-stuffing and size limit, and the store writer).
//
// The first byte chooses a start: odd values send LHLO, MAIL and RCPT for
// anna first, so that DATA is reached without the fuzzer having to find a
// valid address; with its second bit set, each "~" in the rest stands for
// 3,000 "x", so that short inputs reach lines past the line limit (which
// DATA drops to their end and answers for each recipient). The rest goes to
// the server as it is; then the client ends its sending side and reads until
// the server closes.
//
// After each dialogue:
// - every reply line is a three-digit code, a blank or "-", and text, ended
//   by CR LF;
// - the mail root holds only anna's and bert's folders besides the user
//   database, and their Inboxes only "*.eml" files: no temporary file is left
//   behind and no other folder is made, whatever the addresses said;
// - every stored message begins with Return-Path and Delivered-To lines and
//   has CR LF line ends only;
// - no more messages are stored than "250 2.0.0" replies were given after
//   DATA (a mailbox named twice gets one file; a refused message none);
// - the folders that path-like account names would reach are untouched.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "FuzzSupport.h"
#include "common/D7StringList.h"
#include "delivery/crvmLmtpServer.h"
#include "platform/crvmFileIO.h"
#include "users/crvmIniUsers.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStart =
    "LHLO fuzz.example\r\nMAIL FROM:<s@example.net>\r\nRCPT TO:<anna@example.org>\r\n";
const char* const kSentinelText = "From: sentinel\r\n\r\nnot to be touched\r\n";

struct TWorld {
  std::string Root;      // ProcessTempDir()
  std::string Mailroot;  // Root + "mail/"
  std::unique_ptr<corv::TcorvIniMailboxContainer> Users;
  std::unique_ptr<corv::TcorvLmtpServer> Server;
  int Port = 0;
};

TWorld* gWorld = nullptr;

std::vector<std::string> SentinelFolders(const TWorld& W) {
  return {W.Root + "Inbox/", W.Mailroot + "Inbox/"};
}

std::string ReadAll(const std::string& Path) {
  std::string content, error;
  if (corv::ReadWholeFile(Path, content, error) != corv::TcorvReadResult::Read) return "<unreadable>";
  return content;
}

TWorld& World() {
  if (gWorld != nullptr) return *gWorld;
  auto* w = new TWorld;
  w->Root = corv::fuzz::ProcessTempDir();
  w->Mailroot = w->Root + "mail/";
  corv::fuzz::MakeDirOrDie(w->Mailroot);
  corv::fuzz::MakeDirOrDie(w->Root + "lock");
  ::setenv("CORVANE_LOCK_DIR", (w->Root + "lock").c_str(), 1);
  for (const std::string& folder : SentinelFolders(*w)) {
    corv::fuzz::MakeDirOrDie(folder);
    corv::fuzz::WriteFileOrDie(folder + "1.eml", kSentinelText);
  }
  // Accounts whose names could not be folders are found by their EMAILS,
  // and must still never reach the file system.
  corv::fuzz::WriteFileOrDie(w->Mailroot + "corvaneMail.db",
                             "[anna]\r\nPASSWORD=a\r\nEMAILS=anna.b@example.org\r\n"
                             "[bert]\r\nPASSWORD=b\r\n"
                             "[dotdot]\r\nUSER NAME=..\r\nPASSWORD=x\r\nEMAILS=dd@example.org\r\n"
                             "[up]\r\nUSER NAME=x/../..\r\nPASSWORD=x\r\nEMAILS=up@example.org\r\n");
  w->Users = std::make_unique<corv::TcorvIniMailboxContainer>();
  w->Users->FileName = w->Mailroot + corv::kUsersDbFileName;
  w->Server = std::make_unique<corv::TcorvLmtpServer>();
  w->Server->SetMailroot(w->Mailroot);
  w->Server->SetUserContainer(w->Users.get());
  w->Server->LocalDomains().SetCommaText("example.org,EXAMPLE.net");
  w->Server->SetMaxMessageSize(4096);  // small, so that the limit is reached
  w->Server->SetTimeout(10000);
  w->Server->Bindings().Add() = corv::TcorvBinding{0, "127.0.0.1"};
  w->Server->SetActive(true);
  w->Port = w->Server->ListeningPorts().at(0);
  gWorld = w;
  return *w;
}

void CheckReplies(std::string_view Replies) {
  while (!Replies.empty()) {
    const std::size_t end = Replies.find("\r\n");
    FUZZ_CHECK(end != std::string_view::npos);
    const std::string_view line = Replies.substr(0, end);
    FUZZ_CHECK(line.size() >= 4);
    for (int i = 0; i < 3; ++i) FUZZ_CHECK(line[i] >= '0' && line[i] <= '9');
    FUZZ_CHECK(line[3] == ' ' || line[3] == '-');
    FUZZ_CHECK(line.find_first_of("\r\n") == std::string_view::npos);
    Replies.remove_prefix(end + 2);
  }
}

void CheckMessage(const std::string& Text) {
  FUZZ_CHECK(Text.rfind("Return-Path: <", 0) == 0);
  const std::size_t second = Text.find("\r\n") + 2;
  FUZZ_CHECK(Text.compare(second, 14, "Delivered-To: ") == 0);
  for (std::size_t i = 0; i < Text.size(); ++i) {
    if (Text[i] == '\r') FUZZ_CHECK(i + 1 < Text.size() && Text[i + 1] == '\n');
    if (Text[i] == '\n') FUZZ_CHECK(i > 0 && Text[i - 1] == '\r');
  }
  FUZZ_CHECK(Text.size() >= 2 && Text.compare(Text.size() - 2, 2, "\r\n") == 0);
}

// The "250 2.0.0" replies among Replies: one per recipient a message was
// stored for.
std::size_t DeliveredReplies(std::string_view Replies) {
  std::size_t count = 0;
  for (std::size_t at = Replies.find("250 2.0.0 <"); at != std::string_view::npos;
       at = Replies.find("250 2.0.0 <", at + 1)) {
    if (at == 0 || Replies[at - 1] == '\n') ++count;
  }
  return count;
}

// Checks the mail root and empties the Inboxes for the next input; Delivered
// is the most messages it may hold.
void CheckAndResetStore(const TWorld& W, std::size_t Delivered) {
  std::size_t stored = 0;
  for (const auto& entry : fs::directory_iterator(W.Mailroot)) {
    const std::string name = entry.path().filename().string();
    if (name == "corvaneMail.db" || name == "Inbox") continue;
    FUZZ_CHECK(name == "anna" || name == "bert");
    for (const auto& sub : fs::directory_iterator(entry.path())) FUZZ_CHECK(sub.path().filename() == "Inbox");
    const std::string inbox = W.Mailroot + name + "/Inbox/";
    if (!fs::exists(inbox)) continue;
    for (const auto& file : fs::directory_iterator(inbox)) {
      const std::string fileName = file.path().filename().string();
      FUZZ_CHECK(fileName.size() > 4 && fileName.compare(fileName.size() - 4, 4, ".eml") == 0);
      CheckMessage(ReadAll(inbox + fileName));
      ++stored;
    }
    corv::fuzz::RemoveFilesExcept(inbox, {});
  }
  for (const std::string& folder : SentinelFolders(W)) {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
      FUZZ_CHECK(entry.path().filename() == "1.eml");
      ++count;
    }
    FUZZ_CHECK(count == 1 && ReadAll(folder + "1.eml") == kSentinelText);
  }
  for (const auto& entry : fs::directory_iterator(W.Root)) {
    const std::string name = entry.path().filename().string();
    FUZZ_CHECK(name == "mail" || name == "lock" || name == "Inbox");
  }
  FUZZ_CHECK(stored <= Delivered);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)World();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  if (Size == 0) return 0;
  TWorld& w = World();
  std::string input;
  if ((Data[0] & 1) != 0) input = kStart;
  const std::string_view rest = corv::fuzz::AsText(Data + 1, Size - 1);
  if ((Data[0] & 2) != 0) {
    for (const char c : rest) {
      if (c == '~') {
        input.append(3000, 'x');
      } else {
        input += c;
      }
    }
  } else {
    input.append(rest);
  }
  const std::string replies = corv::fuzz::ConverseOnLoopback(w.Port, input);
  CheckReplies(replies);
  CheckAndResetStore(w, DeliveredReplies(replies));
  return 0;
}
