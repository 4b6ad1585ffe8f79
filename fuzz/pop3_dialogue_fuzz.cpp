// The POP3 dialogue: any bytes sent by a client to a real server on loopback,
// over a temporary mail root with a real corvaneMail.db (the line reader, the
// splitting, the dispatch and every command handler).
//
// The first byte chooses a start: odd values log in as anna first, so that
// the transaction-state commands are reached without the fuzzer having to
// find the password. The rest goes to the server as it is; then the client
// ends its sending side and reads until the server closes.
//
// After each dialogue:
// - anna's inbox holds only message files it held before, unchanged, and
//   perhaps index.db and its lock file index.db.lock: no temporary file, no
//   message changed;
// - the folders that the account names ".", ".." and "x/../.." would name
//   if they reached the file system are untouched;
// - no traffic-log line carries more than the word PASS after it, and
//   anna's password is in the log only when the client sent it outside a
//   PASS line.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "FuzzSupport.h"
#include "common/D7StringList.h"
#include "pop3/crvmPop3Protocol.h"
#include "pop3/crvmPop3Server.h"
#include "store/crvmMailboxIndex.h"
#include "platform/crvmFileIO.h"
#include "users/crvmIniUsers.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPassword = "s3cret-Anna";
constexpr std::string_view kLogin = "USER anna\r\nPASS s3cret-Anna\r\n";

const std::map<std::string, std::string>& Messages() {
  static const std::map<std::string, std::string> messages = {
      {"1.eml", "From: Bert <bert@example.org>\r\nSubject: one\r\n\r\nfirst line\r\n.\r\n..two dots\r\nlast"},
      {"2.eml", "Subject: bare line ends\n\nline\rline\n.\n"},
      {"10.eml", std::string("Subject: binary\r\n\r\n\x00\x1a\xff\r\n", 25)},
  };
  return messages;
}

const char* const kSentinelText = "From: sentinel\r\n\r\nnot to be touched\r\n";

struct TWorld {
  std::string Root;      // ProcessTempDir()
  std::string Mailroot;  // Root + "mail/"
  std::string Inbox;     // anna's
  std::string LogFile;
  std::unique_ptr<corv::TcorvIniMailboxContainer> Users;
  std::unique_ptr<corv::TcorvPop3Server> Server;
  int Port = 0;
};

TWorld* gWorld = nullptr;

// Folders outside any mailbox that a path-like user name would reach.
std::vector<std::string> SentinelFolders(const TWorld& W) {
  return {W.Root + "Inbox/", W.Mailroot + "Inbox/"};
}

std::string ReadAll(const std::string& Path) {
  std::string content, error;
  if (corv::ReadWholeFile(Path, content, error) != corv::TcorvReadResult::Read) return "<unreadable>";
  return content;
}

// index.db as the first login wrote it; every dialogue starts from it, so a
// login reads an index instead of parsing every message's headers again.
std::string gIndex;

void ResetInbox(const TWorld& W) {
  corv::fuzz::RemoveFilesExcept(W.Inbox, {});
  for (const auto& [name, text] : Messages()) corv::fuzz::WriteFileOrDie(W.Inbox + name, text);
  if (!gIndex.empty()) corv::fuzz::WriteFileOrDie(W.Inbox + "index.db", gIndex);
  corv::fuzz::WriteFileOrDie(W.LogFile, "");
}

TWorld& World() {
  if (gWorld != nullptr) return *gWorld;
  auto* w = new TWorld;
  w->Root = corv::fuzz::ProcessTempDir();
  w->Mailroot = w->Root + "mail/";
  w->Inbox = w->Mailroot + "anna/Inbox/";
  w->LogFile = w->Root + "pop3.log";
  for (const std::string& dir : {w->Mailroot, w->Mailroot + "anna", w->Inbox, w->Root + "lock"}) {
    corv::fuzz::MakeDirOrDie(dir);
  }
  ::setenv("CORVANE_LOCK_DIR", (w->Root + "lock").c_str(), 1);
  for (const std::string& folder : SentinelFolders(*w)) {
    corv::fuzz::MakeDirOrDie(folder);
    corv::fuzz::WriteFileOrDie(folder + "1.eml", kSentinelText);
  }
  corv::fuzz::WriteFileOrDie(w->Mailroot + "corvaneMail.db",
                             "[anna]\r\nPASSWORD=" + std::string(kPassword) +
                                 "\r\n[bert]\r\nPASSWORD=Pa55\r\n[nopass]\r\nPASSWORD=\r\n"
                                 "[dotdot]\r\nUSER NAME=..\r\nPASSWORD=x\r\n[dot]\r\nUSER NAME=.\r\nPASSWORD=x\r\n"
                                 "[up]\r\nUSER NAME=x/../..\r\nPASSWORD=x\r\n");
  ResetInbox(*w);
  {
    corv::TcrvmMailboxIndex index;
    index.SetIndexFileName(w->Inbox + "index.db");
    FUZZ_CHECK(index.Load() && index.Count() == 3 && index.Save());
    gIndex = ReadAll(index.IndexFileName());
  }

  w->Users = std::make_unique<corv::TcorvIniMailboxContainer>();
  w->Users->FileName = w->Mailroot + corv::kUsersDbFileName;
  w->Server = std::make_unique<corv::TcorvPop3Server>();
  w->Server->SetMailroot(w->Mailroot);
  w->Server->SetUserContainer(w->Users.get());
  w->Server->SetTimeout(10000);
  w->Server->Log().Active = true;
  w->Server->Log().FileName = w->LogFile;
  w->Server->SetBindToAll(false);
  corv::TcorvBinding& binding = w->Server->Bindings().Add();
  binding.IP = "127.0.0.1";
  binding.Port = 0;
  w->Server->SetActive(true);
  w->Port = w->Server->ListeningPorts().at(0);
  gWorld = w;
  return *w;
}

// Input without the lines whose first word is PASS, as the server splits
// lines (at CR LF only).
std::string WithoutPassLines(std::string_view Input) {
  std::string out;
  while (!Input.empty()) {
    const std::size_t end = Input.find("\r\n");
    const std::string_view line = Input.substr(0, end);
    if (corv::TrafficLogText(line) == line || !corv::SameText(corv::TrafficLogText(line), "PASS")) {
      out.append(line);
      out += "\r\n";
    }
    if (end == std::string_view::npos) break;
    Input.remove_prefix(end + 2);
  }
  return out;
}

void CheckLog(const TWorld& W, std::string_view Input) {
  const std::string log = ReadAll(W.LogFile);
  for (const std::string& line : corv::SplitTextLines(log)) {
    // "[" date-time "] [" thread "] " text
    const std::size_t second = line.find("] [");
    const std::size_t textStart = second == std::string::npos ? std::string::npos : line.find("] ", second + 3);
    if (textStart == std::string::npos) continue;  // a piece of an entry that held a line break
    const std::string text = line.substr(textStart + 2);
    const std::string logged = corv::TrafficLogText(text);
    if (corv::SameText(logged, "PASS")) FUZZ_CHECK(text == logged);
  }
  if (WithoutPassLines(Input).find(kPassword) == std::string::npos) {
    FUZZ_CHECK(log.find(kPassword) == std::string::npos);
  }
}

void CheckStore(const TWorld& W) {
  for (const auto& entry : fs::directory_iterator(W.Inbox)) {
    const std::string name = entry.path().filename().string();
    if (name == "index.db" || name == "index.db.lock") continue;  // the index and its (empty) lock file
    const auto message = Messages().find(name);
    FUZZ_CHECK(message != Messages().end());
    FUZZ_CHECK(ReadAll(W.Inbox + name) == message->second);
  }
  for (const std::string& folder : SentinelFolders(W)) {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
      FUZZ_CHECK(entry.path().filename() == "1.eml");
      ++count;
    }
    FUZZ_CHECK(count == 1 && ReadAll(folder + "1.eml") == kSentinelText);
  }
  // Nothing new at the top of the temporary folder either ("x/../.." names it).
  for (const auto& entry : fs::directory_iterator(W.Root)) {
    const std::string name = entry.path().filename().string();
    FUZZ_CHECK(name == "mail" || name == "lock" || name == "Inbox" || name == "pop3.log");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)World();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  TWorld& w = World();
  ResetInbox(w);
  std::string input;
  if (Size > 0 && (Data[0] & 1) != 0) input = kLogin;
  if (Size > 0) input.append(corv::fuzz::AsText(Data + 1, Size - 1));

  const std::string replies = corv::fuzz::ConverseOnLoopback(w.Port, input);
  FUZZ_CHECK(replies.rfind("+OK ", 0) == 0);  // the greeting comes first, whatever follows
  // The connection thread has closed its end; wait until it has gone so that
  // nothing touches the mail root while the next input resets it.
  while (w.Server->ConnectionCount() != 0) std::this_thread::sleep_for(std::chrono::microseconds(50));

  CheckLog(w, input);
  CheckStore(w);
  return 0;
}
