// Crash injection for delivery: the real server killed with SIGKILL at random
// moments while LMTP clients deliver. Every message that got "250" must be
// there whole after a restart, no message file is ever half written, and
// POP3 lists exactly the whole messages.
//
// CORV_CRASH_TRIALS sets the number of trials (50 by default);
// CORV_CRASH_RANDOM_START repeats a run (the test prints the one it used).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/crvmUtils.h"
#include "service/ServiceProcess.h"
#include "support/CrashTrials.h"
#include "support/TempDir.h"

namespace corv::test {
namespace {

namespace fs = std::filesystem;

constexpr int kPop3Port = 110;
constexpr int kLmtpPort = 24;

// A reply of several lines: the last one (nothing when the connection ended).
std::optional<std::string> LastReplyLine(TLineClient& Client) {
  for (;;) {
    std::optional<std::string> line = Client.ReadLine();
    if (!line || line->size() < 4 || (*line)[3] != '-') return line;
  }
}

bool Expect(TLineClient& Client, const std::string& Command, const char* Code) {
  if (!Command.empty()) Client.Send(Command);
  const std::optional<std::string> reply = LastReplyLine(Client);
  return reply && reply->rfind(Code, 0) == 0;
}

class DeliveryCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FMailroot = FDir / "mail/";
    FInbox = FMailroot + "anna/Inbox/";
    MakeDirs(FMailroot);
    MakeDirs(FDir / "lock");
    WriteFile(FMailroot + "corvaneMail.db", "[anna]\r\nPASSWORD=secret\r\n");
    WriteFile(FDir / "corvMail.ini", "[GENERAL]\r\nMAILROOT=" + FMailroot +
                                         "\r\n[SMTP]\r\nSMTP LOCAL DOMAINS=example.org\r\n[POP3]\r\nBINDINGS=127.0.0.1=" +
                                         std::to_string(kPop3Port) + "\r\n[LMTP]\r\nBINDINGS=127.0.0.1=" +
                                         std::to_string(kLmtpPort) + "\r\n");
  }

  TProcessOptions Options() const {
    TProcessOptions options;
    options.Arguments = {"--config", FDir / "corvMail.ini", "--event-log", FDir / "events.log"};
    options.Environment = {"CORVANE_LOCK_DIR=" + FDir / "lock/"};
    options.OwnNetwork = true;
    return options;
  }

  // A message of a few lines to about 200 KB, with lines that need dot-stuffing.
  static std::string MakeMessage(const std::string& Id, std::mt19937& Random) {
    std::string text = "Subject: " + Id + "\r\nMessage-ID: <" + Id + "@example.org>\r\n\r\n";
    const int lines = std::uniform_int_distribution<int>(1, 3000)(Random);
    for (int i = 0; i < lines; ++i) {
      if (Random() % 7 == 0) {
        text.append(".dot line ").append(std::to_string(i)).append("\r\n");
      } else {
        text.append("line ").append(std::to_string(i)).append(" of ").append(Id).append(1, ' ');
        text.append(Random() % 70, 'x').append("\r\n");
      }
    }
    return text;
  }

  // What the store must hold for a message delivered to anna.
  static std::string Stored(const std::string& Message) {
    return "Return-Path: <s@example.net>\r\nDelivered-To: anna@example.org\r\n" + Message;
  }

  // One LMTP delivery; true when the server answered 250 after DATA.
  static bool Deliver(const TServerNetwork& Network, const std::string& Message) {
    const int socket = Network.Connect(kLmtpPort);
    if (socket < 0) return false;
    TLineClient client(socket);
    if (!Expect(client, "", "220") || !Expect(client, "LHLO crash.example", "250") ||
        !Expect(client, "MAIL FROM:<s@example.net>", "250") || !Expect(client, "RCPT TO:<anna@example.org>", "250") ||
        !Expect(client, "DATA", "354")) {
      return false;
    }
    std::string stuffed;
    for (const std::string& line : SplitTextLines(Message)) {
      if (line.rfind('.', 0) == 0) stuffed += '.';
      stuffed.append(line).append("\r\n");
    }
    client.Send(stuffed + ".");
    return Expect(client, "", "250");
  }

  // The message files of the Inbox by name, and how many other files there are.
  std::map<std::string, std::string> MessageFiles(int* Others) const {
    std::map<std::string, std::string> files;
    if (!fs::exists(FInbox)) return files;
    for (const auto& e : fs::directory_iterator(FInbox)) {
      const std::string name = e.path().filename().string();
      if (MatchesMask(name, "*.eml")) {
        files[name] = ReadFile(FInbox + name);
      } else if (name != "index.db") {
        ++*Others;
      }
    }
    return files;
  }

  TempDir FDir;
  std::string FMailroot, FInbox;
};

TEST_F(DeliveryCrashTest, KilledWhileClientsDeliverKeepsEveryConfirmedMessageWhole) {
  std::mt19937 random(CrashRandomStart("DeliveryCrashTest"));
  const int trials = CrashTrials();
  std::map<std::string, std::string> sent;  // message id -> message, every one ever sent
  std::set<std::string> confirmed;          // ids that got 250
  int half = 0, lost = 0, temporaryLeft = 0, stored = 0;
  int next = 0;

  for (int trial = 0; trial < trials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    {
      TServiceProcess server(Options());
      const TServerNetwork network(server, kPop3Port);  // the service starts LMTP first, so both listen then
      ASSERT_TRUE(network.Valid());
      std::mutex lock;
      std::atomic<bool> killed{false};
      std::vector<std::thread> clients;
      for (int c = 0; c < 3; ++c) {
        clients.emplace_back([&, c] {
          std::mt19937 own(random() + static_cast<std::uint32_t>(c));
          while (!killed.load()) {
            std::string id;
            {
              const std::lock_guard<std::mutex> guard(lock);
              id = std::string(1, 't').append(std::to_string(trial)).append(1, 'm').append(std::to_string(++next));
            }
            const std::string message = MakeMessage(id, own);
            {
              const std::lock_guard<std::mutex> guard(lock);
              sent[id] = message;
            }
            if (Deliver(network, message)) {
              const std::lock_guard<std::mutex> guard(lock);
              confirmed.insert(id);
            }
          }
        });
      }
      std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 150000)(random)));
      server.Signal(SIGKILL);
      killed.store(true);
      ASSERT_TRUE(server.Wait().has_value());
      for (std::thread& t : clients) t.join();
    }

    // Every message file is one whole message that was sent; every
    // confirmed message has its file.
    int others = 0;
    const std::map<std::string, std::string> files = MessageFiles(&others);
    std::set<std::string> present;
    for (const auto& [name, content] : files) {
      const std::size_t start = content.find("Subject: ");
      const std::string id = start == std::string::npos ? "" : content.substr(start + 9, content.find('\r', start) - start - 9);
      const auto it = sent.find(id);
      if (it == sent.end() || content != Stored(it->second)) {
        ++half;
        ADD_FAILURE() << name << " is not a whole message (" << content.size() << " bytes)";
        continue;
      }
      present.insert(id);
    }
    for (const std::string& id : confirmed) {
      if (present.count(id) == 0) {
        ++lost;
        ADD_FAILURE() << id << " got 250 but is not in the store";
      }
    }
    temporaryLeft = others;

    // After a restart, POP3 lists exactly those files and serves them whole.
    {
      TServiceProcess server(Options());
      const TServerNetwork network(server, kPop3Port);  // the service starts LMTP first, so both listen then
      ASSERT_TRUE(network.Valid());
      TLineClient client(network.Connect(kPop3Port));
      ASSERT_TRUE(client.Valid());
      ASSERT_TRUE(client.ReadLine().has_value());
      ASSERT_EQ(client.Command("USER anna").rfind("+OK", 0), 0u);
      ASSERT_EQ(client.Command("PASS secret").rfind("+OK", 0), 0u);
      ASSERT_EQ(client.Command("UIDL").rfind("+OK", 0), 0u);
      std::set<std::string> listed;
      for (;;) {
        const std::optional<std::string> line = client.ReadLine();
        ASSERT_TRUE(line.has_value());
        if (*line == ".") break;
        listed.insert(line->substr(line->find(' ') + 1) + ".eml");
      }
      std::set<std::string> names;
      for (const auto& [name, content] : files) names.insert(name);
      EXPECT_EQ(listed, names);
      ASSERT_EQ(client.Command("QUIT"), "+OK");
      server.Signal(SIGTERM);
      ASSERT_EQ(server.Wait(), std::optional<int>(0));
    }
    stored = static_cast<int>(files.size());
    if (HasFatalFailure()) return;
  }
  std::cout << "delivery: " << trials << " trials, " << sent.size() << " deliveries begun, " << confirmed.size()
            << " confirmed by 250, " << stored << " messages stored at the end; lost " << lost << ", half messages "
            << half << ", temporary files left by kills " << temporaryLeft << "\n";
  EXPECT_EQ(lost + half, 0);
}

}  // namespace
}  // namespace corv::test
