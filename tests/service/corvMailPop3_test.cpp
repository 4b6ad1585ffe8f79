// The program corvMailPop3 run as a process: its event-log entries, what it
// listens on, the user store it reads, and its switches.
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>

#include "service/ServiceProcess.h"
#include "support/PasswordTools.h"
#include "support/Slapd.h"
#include "support/TempDir.h"

namespace corv::test {
namespace {

const std::string kStarting = "information Starting \"corvaneMail POP3 Server\"";
const std::string kStarted = "information \"corvaneMail POP3 Server\" started.";
const std::string kStopping = "information Stopping \"corvaneMail POP3 Server\"";
const std::string kStopped = "information \"corvaneMail POP3 Server\" stopped.";
const std::string kGreeting = "+OK corvaneMail POP3 server ready ;)";
const std::string kMessage = "From: sender@example.org\r\nSubject: hello\r\n\r\nThe body.\r\n";

using Entries = std::vector<std::string>;

// A datagram socket standing in for systemd's notification socket.
class TNotifySocket {
 public:
  explicit TNotifySocket(std::string Path) : FPath(std::move(Path)) {
    FSocket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, FPath.c_str(), sizeof addr.sun_path - 1);
    if (::bind(FSocket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ADD_FAILURE() << "bind " << FPath << ": " << std::strerror(errno);
    }
  }
  ~TNotifySocket() { ::close(FSocket); }
  // The next notification, or "" when none came.
  std::string Receive() {
    pollfd p{FSocket, POLLIN, 0};
    if (::poll(&p, 1, 120000) <= 0) return "";
    char buf[1024];
    const ssize_t n = ::recv(FSocket, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }
  // The next notification that does not start with Prefix (the running
  // service sends STATUS= lines every few seconds), or "" when none came.
  std::string ReceiveExcept(const std::string& Prefix) {
    for (;;) {
      std::string message = Receive();
      if (message.empty() || message.rfind(Prefix, 0) != 0) return message;
    }
  }
  const std::string& Path() const { return FPath; }

 private:
  std::string FPath;
  int FSocket = -1;
};

class ServiceTest : public ::testing::Test {
 protected:
  // The folder of the users-database lock (see Options).
  void SetUp() override { MakeDirs(Dir / "lock"); }

  std::string EventLog() const { return Dir / "events.log"; }
  std::string Ini() const { return Dir / "corvMail.ini"; }

  // A mail root (ending in "/") whose corvaneMail.db holds alice with the
  // password "secret" and whose alice/Inbox holds one message.
  static void MakeMailroot(const std::string& Root, const std::string& Database) {
    WriteFile(Database, "[alice]\r\nUSER NAME=alice\r\nPASSWORD=secret\r\n");
    WriteFile(Root + "alice/Inbox/1.eml", kMessage);
  }

  // Runs the program on Ini() with the event log in EventLog(), in a network
  // namespace of its own unless told otherwise.
  TProcessOptions Options(bool OwnNetwork = true) const {
    TProcessOptions options;
    options.Arguments = {"--config", Ini(), "--event-log", EventLog()};
    options.Environment = {"CORVANE_LOCK_DIR=" + Dir / "lock/"};
    options.OwnNetwork = OwnNetwork;
    return options;
  }

  // Waits until the event log holds at least Count entries; returns them.
  Entries WaitForEntries(std::size_t Count) const {
    Entries entries;
    WaitUntil([&] {
      entries = EventEntries(EventLog());
      return entries.size() >= Count;
    });
    return entries;
  }

  // SIGTERM, then the exit status; the stop entries must be there by then.
  static int Stop(TServiceProcess& Process) {
    Process.Signal(SIGTERM);
    return Process.Wait().value_or(-1);
  }

  // USER, PASS, QUIT as alice on Ip:Port: the replies, the greeting first.
  static Entries LogIn(const TServiceProcess& Process, const std::string& Ip, int Port,
                       const std::string& User = "alice", const std::string& Password = "secret") {
    TLineClient client(Process.Connect(Ip, Port));
    if (!client.Valid()) return {"connection refused"};
    Entries replies{client.ReadLine().value_or("")};
    replies.push_back(client.Command("USER " + User));
    replies.push_back(client.Command("PASS " + Password));
    replies.push_back(client.Command("QUIT"));
    return replies;
  }

  static Entries AliceLoggedIn() {
    return {kGreeting, "+OK \"alice\" is a valid mailbox",
            "+OK \"alice\" mailbox has 1 messages (" + std::to_string(kMessage.size()) + " octets)", "+OK"};
  }

  TempDir Dir;
};

TEST_F(ServiceTest, StartsServesAndStopsWithTheEntriesInOrder) {
  MakeMailroot(Dir / "mail/", Dir / "mail/corvaneMail.db");
  WriteFile(Ini(), "[GENERAL]\r\nMAILROOT=" + Dir / "mail/" + "\r\n[POP3]\r\nBINDINGS=127.0.0.1=110\r\n");
  TNotifySocket notify(Dir / "notify");
  TProcessOptions options = Options();
  options.Environment.push_back("NOTIFY_SOCKET=" + notify.Path());
  TServiceProcess process(options);

  EXPECT_EQ(notify.Receive(), "READY=1");
  EXPECT_EQ(WaitForEntries(2), (Entries{kStarting, kStarted}));
  EXPECT_EQ(LogIn(process, "127.0.0.1", 110), AliceLoggedIn());

  EXPECT_EQ(Stop(process), 0);
  EXPECT_EQ(notify.ReceiveExcept("STATUS="), "STOPPING=1");
  EXPECT_EQ(EventEntries(EventLog()), (Entries{kStarting, kStarted, kStopping, kStopped}));
  EXPECT_EQ(process.Stdout(), "");
  EXPECT_EQ(process.Stderr(), "");
}

TEST_F(ServiceTest, SigintStopsLikeSigterm) {
  MakeMailroot(Dir / "mail/", Dir / "mail/corvaneMail.db");
  WriteFile(Ini(), "[GENERAL]\r\nMAILROOT=" + Dir / "mail/" + "\r\n");
  TServiceProcess process(Options());
  ASSERT_EQ(WaitForEntries(2), (Entries{kStarting, kStarted}));
  process.Signal(SIGINT);
  EXPECT_EQ(process.Wait(), 0);
  EXPECT_EQ(EventEntries(EventLog()), (Entries{kStarting, kStarted, kStopping, kStopped}));
}

// The file beside syslog is a convenience: when it cannot be written the
// program says so once and serves all the same.
TEST_F(ServiceTest, EventLogFileThatCannotBeWrittenIsReportedAndServiceRuns) {
  MakeMailroot(Dir / "mail/", Dir / "mail/corvaneMail.db");
  WriteFile(Ini(), "[GENERAL]\r\nMAILROOT=" + Dir / "mail/" + "\r\n[POP3]\r\nBINDINGS=127.0.0.1=110\r\n");
  MakeDirs(EventLog());  // a folder where the file should be
  TServiceProcess process(Options());

  Entries replies;
  WaitUntil([&] {
    replies = LogIn(process, "127.0.0.1", 110);
    return replies != Entries{"connection refused"};
  });
  EXPECT_EQ(replies, AliceLoggedIn());
  EXPECT_EQ(Stop(process), 0);
  EXPECT_EQ(process.Stderr(), "corvMailPop3: event log: cannot write " + EventLog() + ": Is a directory\n");
}

// The first start on a fresh machine: no corvMail.ini, so the defaults hold:
// every IPv4 and every IPv6 address on port 110, the mail root "Mailroot/" beside the program,
// logging off.
TEST_F(ServiceTest, WithoutCorvMailIniServesTheDefaultsOnPort110) {
  const std::string program = Dir / "bin/corvMailPop3";
  MakeDirs(Dir / "bin");
  std::filesystem::copy_file(ServiceBinary(), program);
  MakeMailroot(Dir / "bin/Mailroot/", Dir / "bin/Mailroot/corvaneMail.db");
  TProcessOptions options = Options();
  options.Program = program;
  ASSERT_FALSE(std::filesystem::exists(Ini()));
  TServiceProcess process(options);

  EXPECT_EQ(WaitForEntries(2), (Entries{kStarting, kStarted}));
  EXPECT_EQ(LogIn(process, "127.0.0.1", 110), AliceLoggedIn());
  EXPECT_EQ(LogIn(process, "127.0.0.2", 110), AliceLoggedIn());  // 0.0.0.0
  EXPECT_EQ(LogIn(process, "::1", 110), AliceLoggedIn());        // "::"
  EXPECT_FALSE(std::filesystem::exists(Dir / "bin/pop3.log"));
  EXPECT_FALSE(std::filesystem::exists(Dir / "bin/corvMailPop3.log"));

  EXPECT_EQ(Stop(process), 0);
  EXPECT_EQ(EventEntries(EventLog()), (Entries{kStarting, kStarted, kStopping, kStopped}));
}

// Run by hand, a failed start leaves the process running without listening.
TEST_F(ServiceTest, StoreUsersInOtherThan0Or1RunsWithoutListening) {
  MakeMailroot(Dir / "mail/", Dir / "mail/corvaneMail.db");
  WriteFile(Ini(), "[GENERAL]\r\nMAILROOT=" + Dir / "mail/" + "\r\nSTORE USERS IN=2\r\n");
  TServiceProcess process(Options());

  EXPECT_EQ(WaitForEntries(2), (Entries{kStarting, "error Service error: No user container assigned!"}));
  EXPECT_EQ(process.Connect("127.0.0.1", 110), -1);
  EXPECT_TRUE(process.Running());

  EXPECT_EQ(Stop(process), 0);
  EXPECT_EQ(EventEntries(EventLog()),
            (Entries{kStarting, "error Service error: No user container assigned!", kStopping, kStopped}));
}

// Under systemd a failed start is never reported ready: systemd is told why,
// the stop entries follow and the exit status 1 lets Restart=on-failure try
// again.
TEST_F(ServiceTest, FailedStartUnderSystemdSendsStatusAndExits1) {
  struct Case {
    const char* name;
    std::string ini;
    std::string error;
  };
  const Case cases[] = {
      {"no user store", "[GENERAL]\r\nMAILROOT=" + Dir / "mail/" + "\r\nSTORE USERS IN=2\r\n",
       "Service error: No user container assigned!"},
      // The second binding is refused: READY=1 must not follow the first.
      {"one of two bindings cannot be listened on",
       "[GENERAL]\r\nMAILROOT=" + Dir / "mail/" + "\r\n[POP3]\r\nBINDINGS=127.0.0.1=110,192.0.2.1=110\r\n",
       "Service error: Cannot listen on 192.0.2.1:110: bind: Cannot assign requested address"},
      {"a bad block in PROXY FROM",
       "[GENERAL]\r\nMAILROOT=" + Dir / "mail/" + "\r\n[POP3]\r\nPROXY FROM=127.0.0.1/8, 10.0.0.0/33\r\n",
       "Service error: [POP3] PROXY FROM: 10.0.0.0/33: prefix length out of range"},
      {"a trusted network that is no network",
       "[GENERAL]\r\nMAILROOT=" + Dir / "mail/" + "\r\n[POP3]\r\nTRUSTED NETWORKS=127.0.0.0/8 10.0.0.0/33\r\n",
       "Service error: [POP3] TRUSTED NETWORKS: 10.0.0.0/33: prefix length out of range"},
      {"a negative cap",
       "[GENERAL]\r\nMAILROOT=" + Dir / "mail/" + "\r\n[POP3]\r\nMAX CONNECTIONS PER IP=-5\r\n",
       "Service error: [POP3] MAX CONNECTIONS PER IP: -5 is not 0 or more"},
      {"a negative login delay", "[GENERAL]\r\nMAILROOT=" + Dir / "mail/" + "\r\n[POP3]\r\nLOGIN DELAY=-1\r\n",
       "Service error: [POP3] LOGIN DELAY: -1 is not 0 or more"},
      {"expire days that are no number", "[GENERAL]\r\nMAILROOT=" + Dir / "mail/" + "\r\n[POP3]\r\nEXPIRE DAYS=7d\r\n",
       "Service error: [POP3] EXPIRE DAYS: 7d is not a number of days from 0 to 36500"},
      {"a negative LMTP cap",
       "[GENERAL]\r\nMAILROOT=" + Dir / "mail/" + "\r\n[LMTP]\r\nBINDINGS=127.0.0.1=24\r\nMAX CONNECTIONS=-1\r\n",
       "Service error: [LMTP] MAX CONNECTIONS: -1 is not 0 or more"},
  };
  MakeMailroot(Dir / "mail/", Dir / "mail/corvaneMail.db");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(Ini(), c.ini);
    std::filesystem::remove(EventLog());
    std::filesystem::remove(Dir / "notify");
    TNotifySocket notify(Dir / "notify");
    TProcessOptions options = Options();
    options.Environment.push_back("NOTIFY_SOCKET=" + notify.Path());
    TServiceProcess process(options);

    EXPECT_EQ(process.Wait(), 1);
    EXPECT_EQ(notify.Receive(), "STATUS=" + c.error);
    EXPECT_EQ(EventEntries(EventLog()), (Entries{kStarting, "error " + c.error, kStopping, kStopped}));
  }
}

// LOCK MAILBOX between two programs on one mail root, each in a network
// namespace of its own as on two machines: the second login of a mailbox is
// refused while the first session lives, and a holder killed outright frees it.
TEST_F(ServiceTest, LockMailboxHoldsBetweenTwoServersUntilTheHolderDies) {
  MakeMailroot(Dir / "mail/", Dir / "mail/corvaneMail.db");
  WriteFile(Ini(), "[GENERAL]\r\nMAILROOT=" + Dir / "mail/" + "\r\n[POP3]\r\nBINDINGS=127.0.0.1=110\r\nLOCK MAILBOX=1\r\n");
  TProcessOptions optionsA = Options();
  TProcessOptions optionsB = Options();
  optionsB.Arguments = {"--config", Ini(), "--event-log", Dir / "events-b.log"};
  TServiceProcess a(optionsA);
  TServiceProcess b(optionsB);
  ASSERT_EQ(WaitForEntries(2), (Entries{kStarting, kStarted}));
  ASSERT_TRUE(WaitUntil([&] { return EventEntries(Dir / "events-b.log").size() >= 2; }));

  TLineClient holder(a.Connect("127.0.0.1", 110));
  ASSERT_TRUE(holder.Valid());
  EXPECT_EQ(holder.ReadLine().value_or(""), kGreeting);
  EXPECT_EQ(holder.Command("USER alice"), "+OK \"alice\" is a valid mailbox");
  EXPECT_EQ(holder.Command("PASS secret"), AliceLoggedIn()[2]);

  EXPECT_EQ(LogIn(b, "127.0.0.1", 110),
            (Entries{kGreeting, "+OK \"alice\" is a valid mailbox", "-ERR mailbox in use", "+OK"}));
  EXPECT_EQ(LogIn(b, "127.0.0.1", 110, "alice", "wrong"),
            (Entries{kGreeting, "+OK \"alice\" is a valid mailbox", "-ERR invalid User/Password", "+OK"}));

  a.Signal(SIGKILL);
  EXPECT_EQ(a.Wait(), 128 + SIGKILL);
  EXPECT_EQ(LogIn(b, "127.0.0.1", 110), AliceLoggedIn());
  EXPECT_EQ(Stop(b), 0);
}

// A store that cannot be loaded at the start is an error of the start, so the
// service does not listen with every login refused.
TEST_F(ServiceTest, UserStoreThatCannotBeLoadedRunsWithoutListening) {
  struct Case {
    const char* name;
    std::string ini;
    std::string entry;
  };
  const Case cases[] = {
      {"file user database that cannot be read",
       "[GENERAL]\r\nMAILROOT=" + Dir / "mail/" + "\r\n",
       "error Service error: Cannot load the user store " + Dir / "mail/corvaneMail.db" + ": "},
      // Nothing listens on port 389 in the program's own network namespace.
      {"directory server that does not answer",
       "[GENERAL]\r\nSTORE USERS IN=1\r\n[LDAP]\r\nHOST=127.0.0.1\r\nBASE DN=dc=example,dc=org\r\n",
       "error Service error: Cannot load the user store ldap://127.0.0.1:389: the directory did not answer"},
  };
  MakeDirs(Dir / "mail/corvaneMail.db");  // a folder where the file should be
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(Ini(), c.ini);
    std::filesystem::remove(EventLog());
    TServiceProcess process(Options());
    const Entries entries = WaitForEntries(2);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0], kStarting);
    EXPECT_EQ(entries[1].rfind(c.entry, 0), 0u) << entries[1];
    EXPECT_EQ(process.Connect("0.0.0.0", 110), -1);
    EXPECT_EQ(Stop(process), 0);
    EXPECT_EQ(EventEntries(EventLog()), (Entries{kStarting, entries[1], kStopping, kStopped}));
  }
}

// A POP3 traffic log that cannot be opened costs its lines, not the service:
// one error entry says so, however many lines follow.
TEST_F(ServiceTest, TrafficLogThatCannotBeOpenedIsReportedOnce) {
  MakeMailroot(Dir / "mail/", Dir / "mail/corvaneMail.db");
  const std::string log = Dir / "missing/pop3.log";
  WriteFile(Ini(), "[GENERAL]\r\nMAILROOT=" + Dir / "mail/" + "\r\n[POP3]\r\nBINDINGS=127.0.0.1=110\r\n" +
                       "FORCE LOG=1\r\nLOG FILENAME=" + log + "\r\n");
  TServiceProcess process(Options());
  ASSERT_EQ(WaitForEntries(2), (Entries{kStarting, kStarted}));

  EXPECT_EQ(LogIn(process, "127.0.0.1", 110), AliceLoggedIn());
  EXPECT_EQ(LogIn(process, "127.0.0.1", 110), AliceLoggedIn());
  EXPECT_EQ(Stop(process), 0);
  EXPECT_EQ(EventEntries(EventLog()),
            (Entries{kStarting, kStarted, "error Cannot open the log file " + log + ": No such file or directory",
                     kStopping, kStopped}));
}

// SIGHUP (logrotate's postrotate) makes the service reopen its traffic log
// by name; it keeps serving, and the moved file keeps what was written before.
TEST_F(ServiceTest, SighupReopensTheTrafficLog) {
  MakeMailroot(Dir / "mail/", Dir / "mail/corvaneMail.db");
  const std::string log = Dir / "logs/pop3.log";
  MakeDirs(Dir / "logs");
  WriteFile(Ini(), "[GENERAL]\r\nMAILROOT=" + Dir / "mail/" + "\r\n[POP3]\r\nBINDINGS=127.0.0.1=110\r\n" +
                       "FORCE LOG=1\r\nLOG FILENAME=" + log + "\r\n");
  TServiceProcess process(Options());
  ASSERT_EQ(WaitForEntries(2), (Entries{kStarting, kStarted}));
  EXPECT_EQ(LogIn(process, "127.0.0.1", 110), AliceLoggedIn());
  ASSERT_EQ(std::rename(log.c_str(), (log + ".1").c_str()), 0);

  process.Signal(SIGHUP);
  // Dialogues before the signal is taken still go to the moved file.
  EXPECT_TRUE(WaitUntil([&] {
    return !process.Running() || (LogIn(process, "127.0.0.1", 110) == AliceLoggedIn() &&
                                  std::filesystem::exists(log) &&
                                  ReadFile(log).find("] " + kGreeting + "\r\n") != std::string::npos);
  }));
  ASSERT_TRUE(process.Running());
  const std::string moved = ReadFile(log + ".1");
  const std::string fresh = ReadFile(log);
  EXPECT_NE(moved.find("] USER alice\r\n"), std::string::npos) << moved;
  // The new file ends with a whole dialogue (one taken across the reopen may
  // have its first lines in the moved file).
  ASSERT_GE(fresh.size(), 7u);
  EXPECT_EQ(fresh.substr(fresh.size() - 7), "] +OK\r\n") << fresh;
  EXPECT_EQ(Stop(process), 0);
  EXPECT_EQ(EventEntries(EventLog()), (Entries{kStarting, kStarted, kStopping, kStopped}));
}

// The login lines reach [POP3] AUTH LOG FILENAME, with or without
// EXTENSIONS, and SIGHUP reopens the file by name like the traffic log.
TEST_F(ServiceTest, AuthLogFilenameGetsTheLoginLinesAndSighupReopensIt) {
  MakeMailroot(Dir / "mail/", Dir / "mail/corvaneMail.db");
  const std::string log = Dir / "logs/auth.log";
  MakeDirs(Dir / "logs");
  WriteFile(Ini(), "[GENERAL]\r\nMAILROOT=" + Dir / "mail/" + "\r\n[POP3]\r\nBINDINGS=127.0.0.1=110\r\n" +
                       "EXTENSIONS=1\r\nAUTH LOG FILENAME=" + log + "\r\n");
  TServiceProcess process(Options());
  ASSERT_EQ(WaitForEntries(2), (Entries{kStarting, kStarted}));
  EXPECT_EQ(LogIn(process, "127.0.0.1", 110), AliceLoggedIn());
  const std::string first = ReadFile(log);
  EXPECT_NE(first.find(" corvaneMailPOP3Server["), std::string::npos) << first;
  EXPECT_NE(first.find("]: login ok: address=127.0.0.1 port="), std::string::npos) << first;
  EXPECT_NE(first.find(" user=alice method=USER tls=no\n"), std::string::npos) << first;
  ASSERT_EQ(std::rename(log.c_str(), (log + ".1").c_str()), 0);

  process.Signal(SIGHUP);
  EXPECT_TRUE(WaitUntil([&] {
    return !process.Running() ||
           (LogIn(process, "127.0.0.1", 110) == AliceLoggedIn() && std::filesystem::exists(log) &&
            ReadFile(log).find("login ok: ") != std::string::npos);
  }));
  ASSERT_TRUE(process.Running());
  EXPECT_EQ(Stop(process), 0);
  EXPECT_EQ(EventEntries(EventLog()), (Entries{kStarting, kStarted, kStopping, kStopped}));
}

// One field of /proc/PID/status ("Uid", "CapEff", ...), blanks made single.
std::string ProcStatus(pid_t Pid, const std::string& Field) {
  std::istringstream lines(ReadFile("/proc/" + std::to_string(Pid) + "/status"));
  for (std::string line; std::getline(lines, line);) {
    if (line.compare(0, Field.size() + 1, Field + ":") != 0) continue;
    std::istringstream words(line.substr(Field.size() + 1));
    std::string value;
    for (std::string word; words >> word;) value += (value.empty() ? "" : " ") + word;
    return value;
  }
  return "";
}

// The one child process of Pid (the worker of a service split in two), or
// -1 when it has none or several.
pid_t OnlyChild(pid_t Pid) {
  std::istringstream children(ReadFile("/proc/" + std::to_string(Pid) + "/task/" + std::to_string(Pid) + "/children"));
  std::vector<pid_t> pids;
  for (pid_t child; children >> child;) pids.push_back(child);
  return pids.size() == 1 ? pids[0] : -1;
}

// The soft and hard limit of one line of /proc/PID/limits ("Max core file size").
std::string ProcLimit(pid_t Pid, const std::string& Name) {
  std::istringstream lines(ReadFile("/proc/" + std::to_string(Pid) + "/limits"));
  for (std::string line; std::getline(lines, line);) {
    if (line.compare(0, Name.size(), Name) != 0) continue;
    std::istringstream words(line.substr(Name.size()));
    std::string soft, hard;
    words >> soft >> hard;
    return soft + " " + hard;
  }
  return "";
}

// Started as root with RUN AS USER, the service reads an ini only root may
// read and binds port 110 as root; then a worker process serves as that
// user alone: ids, groups and every capability given up for good, no way
// to new privileges, no core file. The process started stays root, with
// nothing but the worker as its child. What the worker writes (the traffic
// log, reopened by SIGHUP to the process started, the index) it writes as
// that user.
TEST_F(ServiceTest, RunAsUserDropsRootAfterListeningAndServesAsThatUser) {
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const std::string uid = std::to_string(nobody->pw_uid);
  const std::string gid = std::to_string(nobody->pw_gid);
  ASSERT_EQ(::chmod(Dir.Path().c_str(), 0755), 0);
  MakeMailroot(Dir / "mail/", Dir / "mail/corvaneMail.db");
  MakeDirs(Dir / "logs");
  for (const std::string& path : {Dir / "mail/", Dir / "mail/alice/", Dir / "mail/alice/Inbox/",
                                  Dir / "mail/alice/Inbox/1.eml", Dir / "mail/corvaneMail.db", Dir / "logs/",
                                  Dir / "lock/"}) {
    ASSERT_EQ(::chown(path.c_str(), nobody->pw_uid, nobody->pw_gid), 0) << path;
  }
  const std::string log = Dir / "logs/pop3.log";
  WriteFile(Ini(), "[GENERAL]\r\nMAILROOT=" + Dir / "mail/" + "\r\nRUN AS USER=nobody\r\n[POP3]\r\n" +
                       "BINDINGS=127.0.0.1=110\r\nFORCE LOG=1\r\nLOG FILENAME=" + log + "\r\n");
  ASSERT_EQ(::chmod(Ini().c_str(), 0600), 0);
  TServiceProcess process(Options());
  ASSERT_EQ(WaitForEntries(2), (Entries{kStarting, kStarted}));
  const pid_t worker = OnlyChild(process.Pid());
  ASSERT_GT(worker, 0);

  const std::string none = "0000000000000000";
  const struct {
    const char* field;
    std::string expected;
  } fields[] = {
      {"Uid", uid + " " + uid + " " + uid + " " + uid},
      {"Gid", gid + " " + gid + " " + gid + " " + gid},
      {"Groups", gid},
      {"CapInh", none},
      {"CapPrm", none},
      {"CapEff", none},
      {"CapBnd", none},
      {"CapAmb", none},
      {"NoNewPrivs", "1"},
  };
  for (const auto& f : fields) {
    SCOPED_TRACE(f.field);
    EXPECT_EQ(ProcStatus(worker, f.field), f.expected);
  }
  EXPECT_EQ(ProcLimit(worker, "Max core file size"), "0 0");
  EXPECT_EQ(ProcStatus(process.Pid(), "Uid"), "0 0 0 0");
  EXPECT_EQ(LogIn(process, "127.0.0.1", 110), AliceLoggedIn());
  ASSERT_EQ(std::rename(log.c_str(), (log + ".1").c_str()), 0);
  process.Signal(SIGHUP);
  EXPECT_TRUE(WaitUntil([&] {
    return !process.Running() || (LogIn(process, "127.0.0.1", 110) == AliceLoggedIn() &&
                                  ReadFile(log).find("] " + kGreeting + "\r\n") != std::string::npos);
  }));
  for (const std::string& path : {log, Dir / "mail/alice/Inbox/index.db"}) {
    SCOPED_TRACE(path);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody->pw_uid);
  }
  // The lock the start made as root is shared with the user's group, so
  // that root's corvMailUsers still takes it too.
  struct stat lock {};
  ASSERT_EQ(::stat((Dir / "lock/CORVANE_MAIL_SERVER_USERS_DB").c_str(), &lock), 0);
  EXPECT_EQ(lock.st_uid, 0u);
  EXPECT_EQ(lock.st_gid, nobody->pw_gid);
  EXPECT_EQ(lock.st_mode & 07777, 0660u);
  EXPECT_EQ(Stop(process), 0);
  EXPECT_EQ(EventEntries(EventLog()), (Entries{kStarting, kStarted, kStopping, kStopped}));
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(worker))) << "the worker outlived the service";
}

// The control socket lies in the runtime folder systemd gives the service,
// made before the drop and given to the service's user, mode 0600;
// corvMailAdmin finds it there by itself. At the stop it goes.
TEST_F(ServiceTest, ControlSocketInTheRuntimeFolderBelongsToTheServiceUser) {
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  ASSERT_EQ(::chmod(Dir.Path().c_str(), 0755), 0);
  MakeMailroot(Dir / "mail/", Dir / "mail/corvaneMail.db");
  MakeDirs(Dir / "run");
  for (const std::string& path : {Dir / "mail/", Dir / "mail/alice/", Dir / "mail/alice/Inbox/",
                                  Dir / "mail/alice/Inbox/1.eml", Dir / "mail/corvaneMail.db", Dir / "lock/",
                                  Dir / "run/"}) {
    ASSERT_EQ(::chown(path.c_str(), nobody->pw_uid, nobody->pw_gid), 0) << path;
  }
  WriteFile(Ini(), "[GENERAL]\r\nMAILROOT=" + Dir / "mail/" + "\r\nRUN AS USER=nobody\r\n[POP3]\r\n" +
                       "BINDINGS=127.0.0.1=110\r\n");
  TProcessOptions options = Options();
  options.Environment.push_back("RUNTIME_DIRECTORY=" + Dir / "run");
  TServiceProcess process(options);
  ASSERT_EQ(WaitForEntries(2), (Entries{kStarting, kStarted}));

  const std::string socket = Dir / "run/control.sock";
  struct stat st {};
  ASSERT_EQ(::stat(socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, nobody->pw_uid);
  EXPECT_EQ(st.st_gid, nobody->pw_gid);

  TProcessOptions admin;
  admin.Program = std::filesystem::path(ServiceBinary()).parent_path() / "corvMailAdmin";
  admin.Arguments = {"--config", Ini(), "who"};
  admin.Environment = {"RUNTIME_DIRECTORY=" + Dir / "run"};
  const TRunResult who = RunToEnd(admin);
  EXPECT_EQ(who.Status, 0) << who.Err;
  EXPECT_EQ(who.Out, "USER  ADDRESS  STATE  SINCE  BYTES-SENT\n");

  EXPECT_EQ(Stop(process), 0);
  EXPECT_EQ(EventEntries(EventLog()), (Entries{kStarting, kStarted, kStopping, kStopped}));
  EXPECT_NE(::access(socket.c_str(), F_OK), 0);
}

// A RUN AS USER that names no user, or a drop that cannot be made, fails the
// start: nothing listens, and the entry says why.
TEST_F(ServiceTest, RunAsUserThatCannotBeTakenFailsTheStart) {
  const struct {
    const char* name;
    std::string user;
    bool asNobody;  // started as nobody, which cannot become another user
    std::string entry;
  } cases[] = {
      {"unknown user", "no-such-user-corv",  false,
       "error Service error: Cannot run as the user of [GENERAL] RUN AS USER: no such user: \"no-such-user-corv\""},
      {"not root", "root", true,
       "error Service error: Cannot run as the user of [GENERAL] RUN AS USER: cannot set the groups of the user "
       "\"root\": Operation not permitted"},
  };
  MakeMailroot(Dir / "mail/", Dir / "mail/corvaneMail.db");
  // Open to nobody: the event log and the lock are written there.
  ASSERT_EQ(::chmod(Dir.Path().c_str(), 01777), 0);
  ASSERT_EQ(::chmod((Dir / "lock").c_str(), 01777), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(EventLog());
    WriteFile(Ini(), "[GENERAL]\r\nMAILROOT=" + Dir / "mail/" + "\r\nRUN AS USER=" + c.user +
                         "\r\n[POP3]\r\nBINDINGS=127.0.0.1=1110\r\n");
    TProcessOptions options = Options();
    options.AsNobody = c.asNobody;
    TServiceProcess process(options);
    EXPECT_EQ(WaitForEntries(2), (Entries{kStarting, c.entry}));
    EXPECT_EQ(process.Connect("127.0.0.1", 1110), -1);
    EXPECT_EQ(Stop(process), 0);
  }
}

// A users-database lock file that another user planted in the lock folder is
// not used: the store cannot be read, which the start's error names.
TEST_F(ServiceTest, PlantedLockFileFailsTheStartNamingIt) {
  MakeMailroot(Dir / "mail/", Dir / "mail/corvaneMail.db");
  WriteFile(Ini(), "[GENERAL]\r\nMAILROOT=" + Dir / "mail/" + "\r\n[POP3]\r\nBINDINGS=127.0.0.1=110\r\n");
  const std::string lock = Dir / "lock/CORVANE_MAIL_SERVER_USERS_DB";
  ASSERT_EQ(::symlink((Dir / "elsewhere").c_str(), lock.c_str()), 0);
  TServiceProcess process(Options());

  const std::string error = "error Service error: Cannot load the user store " + Dir / "mail/corvaneMail.db" +
                            ": The lock file " + lock + " is a symbolic link";
  EXPECT_EQ(WaitForEntries(2), (Entries{kStarting, error}));
  EXPECT_EQ(process.Connect("127.0.0.1", 110), -1);
  EXPECT_EQ(Stop(process), 0);
  EXPECT_FALSE(std::filesystem::exists(Dir / "elsewhere"));
}

// A lock file that turns bad while the service runs refuses every login; the
// event log says so once, naming it, not at every login.
TEST_F(ServiceTest, LockFilePlantedWhileServingRefusesLoginsWithOneEntry) {
  MakeMailroot(Dir / "mail/", Dir / "mail/corvaneMail.db");
  WriteFile(Ini(), "[GENERAL]\r\nMAILROOT=" + Dir / "mail/" + "\r\n[POP3]\r\nBINDINGS=127.0.0.1=110\r\n");
  TServiceProcess process(Options());
  ASSERT_EQ(WaitForEntries(2), (Entries{kStarting, kStarted}));
  EXPECT_EQ(LogIn(process, "127.0.0.1", 110), AliceLoggedIn());

  const std::string lock = Dir / "lock/CORVANE_MAIL_SERVER_USERS_DB";
  std::filesystem::remove(lock);
  ASSERT_EQ(::symlink((Dir / "elsewhere").c_str(), lock.c_str()), 0);
  // A change, so that the look-ups read the file (under the lock).
  WriteFile(Dir / "mail/corvaneMail.db", "[alice]\r\nUSER NAME=alice\r\nPASSWORD=secret\r\n;changed\r\n");
  const Entries refused{kGreeting, "+OK \"alice\" is a valid mailbox", "-ERR invalid User/Password", "+OK"};
  EXPECT_EQ(LogIn(process, "127.0.0.1", 110), refused);
  EXPECT_EQ(LogIn(process, "127.0.0.1", 110), refused);

  EXPECT_EQ(Stop(process), 0);
  EXPECT_EQ(EventEntries(EventLog()),
            (Entries{kStarting, kStarted,
                     "error Cannot read the user store " + Dir / "mail/corvaneMail.db" + ": The lock file " + lock +
                         " is a symbolic link",
                     kStopping, kStopped}));
  EXPECT_FALSE(std::filesystem::exists(Dir / "elsewhere"));
}

// Mended: a binding that cannot be listened on is an error of the start.
TEST_F(ServiceTest, PortInUseWritesServiceErrorNamingAddressAndPort) {
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t length = sizeof addr;
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &length), 0);
  const int port = ntohs(addr.sin_port);

  MakeMailroot(Dir / "mail/", Dir / "mail/corvaneMail.db");
  WriteFile(Ini(), "[GENERAL]\r\nMAILROOT=" + Dir / "mail/" + "\r\n[POP3]\r\nBINDINGS=127.0.0.1=" +
                       std::to_string(port) + "\r\n");
  TServiceProcess process(Options(false));

  const Entries entries = WaitForEntries(2);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], kStarting);
  EXPECT_EQ(entries[1].rfind("error Service error: ", 0), 0u) << entries[1];
  EXPECT_NE(entries[1].find("127.0.0.1"), std::string::npos) << entries[1];
  EXPECT_NE(entries[1].find(std::to_string(port)), std::string::npos) << entries[1];
  EXPECT_TRUE(process.Running());

  EXPECT_EQ(Stop(process), 0);
  EXPECT_EQ(EventEntries(EventLog()), (Entries{kStarting, entries[1], kStopping, kStopped}));
  ::close(holder);
}

// Root reads any file, so the program runs as nobody here.
TEST_F(ServiceTest, UnreadableCorvMailIniRunsWithoutListening) {
  ASSERT_EQ(::chmod(Dir.Path().c_str(), 0777), 0);
  WriteFile(Ini(), "[POP3]\r\nBINDINGS=127.0.0.1=110\r\n");
  ASSERT_EQ(::chmod(Ini().c_str(), 0600), 0);
  TProcessOptions options = Options();
  options.AsNobody = true;
  TServiceProcess process(options);

  const Entries entries = WaitForEntries(2);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], kStarting);
  EXPECT_EQ(entries[1].rfind("error Service error: ", 0), 0u) << entries[1];
  EXPECT_NE(entries[1].find(Ini()), std::string::npos) << entries[1];
  EXPECT_EQ(process.Connect("127.0.0.1", 110), -1);
  EXPECT_TRUE(process.Running());

  EXPECT_EQ(Stop(process), 0);
  EXPECT_EQ(EventEntries(EventLog()), (Entries{kStarting, entries[1], kStopping, kStopped}));
}

// Clients in every state are cut off at a stop: the stop does not wait for
// their time-out, and "stopped." comes once their connections are gone.
TEST_F(ServiceTest, StopClosesConnectedClientsBeforeStopped) {
  MakeMailroot(Dir / "mail/", Dir / "mail/corvaneMail.db");
  WriteFile(Ini(), "[GENERAL]\r\nMAILROOT=" + Dir / "mail/" + "\r\n[POP3]\r\nBINDINGS=127.0.0.1=110\r\n");
  TServiceProcess process(Options());
  ASSERT_EQ(WaitForEntries(2), (Entries{kStarting, kStarted}));

  std::vector<std::unique_ptr<TLineClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<TLineClient>(process.Connect("127.0.0.1", 110)));
    ASSERT_TRUE(clients.back()->Valid());
    ASSERT_EQ(clients.back()->ReadLine(), kGreeting);
  }
  EXPECT_EQ(clients[1]->Command("USER alice"), "+OK \"alice\" is a valid mailbox");
  EXPECT_EQ(clients[2]->Command("USER alice"), "+OK \"alice\" is a valid mailbox");
  EXPECT_EQ(clients[2]->Command("PASS secret").rfind("+OK", 0), 0u);
  EXPECT_EQ(clients[2]->Command("DELE 1"), "+OK message 1 deleted");

  EXPECT_EQ(Stop(process), 0);
  for (auto& client : clients) EXPECT_TRUE(client->WaitClosed());
  EXPECT_EQ(EventEntries(EventLog()), (Entries{kStarting, kStarted, kStopping, kStopped}));
  // The mark of the cut-off dialogue was dropped, not carried out.
  EXPECT_TRUE(std::filesystem::exists(Dir / "mail/alice/Inbox/1.eml"));
}

TEST_F(ServiceTest, TwoBindingsGiveExactlyTwoListeners) {
  MakeMailroot(Dir / "mail/", Dir / "mail/corvaneMail.db");
  WriteFile(Ini(), "[GENERAL]\r\nMAILROOT=" + Dir / "mail/" +
                       "\r\n[POP3]\r\nBINDINGS=127.0.0.1=110,127.0.0.2=1110\r\n");
  TServiceProcess process(Options());
  ASSERT_EQ(WaitForEntries(2), (Entries{kStarting, kStarted}));

  EXPECT_EQ(LogIn(process, "127.0.0.1", 110), AliceLoggedIn());
  EXPECT_EQ(LogIn(process, "127.0.0.2", 1110), AliceLoggedIn());
  for (const auto& [ip, port] : std::vector<std::pair<std::string, int>>{
           {"127.0.0.1", 1110}, {"127.0.0.2", 110}, {"127.0.0.3", 110}}) {
    SCOPED_TRACE(ip + ":" + std::to_string(port));
    EXPECT_EQ(process.Connect(ip, port), -1);
  }
  EXPECT_EQ(Stop(process), 0);
}

// The file user database is corvaneMail.db directly in the mail root, with
// or without a trailing "/" in MAILROOT; an empty MAILROOT leaves the file
// name alone, in the working folder. A login shows which file was read.
TEST_F(ServiceTest, UserDatabaseFollowsMailroot) {
  struct Case {
    const char* name;
    std::string mailroot;    // MAILROOT as written
    std::string root;        // where the mailboxes are
    std::string database;    // where corvaneMail.db must be
  };
  const Case cases[] = {
      {"with trailing slash", Dir / "a/", Dir / "a/", Dir / "a/corvaneMail.db"},
      {"without trailing slash", Dir / "b", Dir / "b/", Dir / "b/corvaneMail.db"},
      {"empty", "", Dir / "cwd/", Dir / "cwd/corvaneMail.db"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeMailroot(c.root, c.database);
    WriteFile(Ini(), "[GENERAL]\r\nMAILROOT=" + c.mailroot + "\r\n[POP3]\r\nBINDINGS=127.0.0.1=110\r\n");
    std::filesystem::remove(EventLog());
    TProcessOptions options = Options();
    options.WorkingDirectory = Dir / "cwd";
    MakeDirs(options.WorkingDirectory);
    TServiceProcess process(options);
    ASSERT_EQ(WaitForEntries(2), (Entries{kStarting, kStarted}));
    EXPECT_EQ(LogIn(process, "127.0.0.1", 110), AliceLoggedIn());
    EXPECT_EQ(Stop(process), 0);
    std::filesystem::remove_all(c.root);
  }
}

TEST_F(ServiceTest, LdapStoreLogsInAgainstTheDirectory) {
  TSlapd slapd;
  std::string error;
  ASSERT_TRUE(slapd.Start(error)) << error;
  ASSERT_TRUE(slapd.Apply("dn: cn=alice,dc=example,dc=org\n"
                          "objectClass: inetOrgPerson\n"
                          "cn: alice\n"
                          "sn: Example\n"
                          "userPassword: secret\n",
                          error))
      << error;
  WriteFile(Dir / "mail/alice/Inbox/1.eml", kMessage);
  // The directory listens in this namespace, so the server does too, on a
  // port that was free a moment ago.
  const int port = FreeLoopbackPort();
  WriteFile(Ini(), "[GENERAL]\r\nMAILROOT=" + Dir / "mail/" + "\r\nSTORE USERS IN=1\r\n" +
                       "[POP3]\r\nBINDINGS=127.0.0.1=" + std::to_string(port) + "\r\n" +
                       "[LDAP]\r\nHOST=127.0.0.1\r\nPORT=" + std::to_string(slapd.Port()) +
                       "\r\nUSER DN=" + TSlapd::kRootDN + "\r\nPASSWORD=" + slapd.RootPassword() +
                       "\r\nBASE DN=" + TSlapd::kSuffix + "\r\n");
  TServiceProcess process(Options(false));

  ASSERT_EQ(WaitForEntries(2), (Entries{kStarting, kStarted}));
  EXPECT_EQ(LogIn(process, "127.0.0.1", port), AliceLoggedIn());
  EXPECT_EQ(LogIn(process, "127.0.0.1", port, "alice", "wrong")[2], "-ERR invalid User/Password");
  EXPECT_EQ(Stop(process), 0);
  EXPECT_EQ(EventEntries(EventLog()), (Entries{kStarting, kStarted, kStopping, kStopped}));
}

// A directory that gives its ordinary readers at most 3 entries per search,
// holding more accounts than that, alice's password hashed: the server binds
// as an ordinary DN, looks up each login's entry alone and checks the hash,
// by reading it or, with AUTH BIND, by binding as alice.
TEST_F(ServiceTest, LdapStoreLogsInPastTheSizeLimitWithHashedPasswords) {
  const std::string hash = ReferenceHash(kSlappasswdSsha, "secret");
  TSlapd slapd;
  slapd.GlobalConfig = "sizelimit 3";
  std::string people;
  for (const std::string name : {"bob", "carol", "dave", "erin", "alice", "frank"}) {
    people += "dn: cn=" + name + ",dc=example,dc=org\nobjectClass: inetOrgPerson\ncn: " + name + "\nsn: S\n" +
              "userPassword: " + (name == "alice" ? hash : "pw-" + name) + "\n\n";
  }
  slapd.Preload = "dn: cn=pop3,dc=example,dc=org\nobjectClass: organizationalRole\n"
                  "objectClass: simpleSecurityObject\ncn: pop3\nuserPassword: pop3-pw\n\n" + people;
  std::string error;
  ASSERT_TRUE(slapd.Start(error)) << error;
  WriteFile(Dir / "mail/alice/Inbox/1.eml", kMessage);
  for (const char* authBind : {"0", "1"}) {
    SCOPED_TRACE(std::string("AUTH BIND=") + authBind);
    const int port = FreeLoopbackPort();
    WriteFile(Ini(), "[GENERAL]\r\nMAILROOT=" + Dir / "mail/" + "\r\nSTORE USERS IN=1\r\n" +
                         "[POP3]\r\nBINDINGS=127.0.0.1=" + std::to_string(port) + "\r\n" +
                         "[LDAP]\r\nHOST=127.0.0.1\r\nPORT=" + std::to_string(slapd.Port()) +
                         "\r\nUSER DN=cn=pop3,dc=example,dc=org\r\nPASSWORD=pop3-pw\r\nBASE DN=" + TSlapd::kSuffix +
                         "\r\nAUTH BIND=" + authBind + "\r\n");
    std::filesystem::remove(EventLog());
    TServiceProcess process(Options(false));
    ASSERT_EQ(WaitForEntries(2), (Entries{kStarting, kStarted}));
    EXPECT_EQ(LogIn(process, "127.0.0.1", port), AliceLoggedIn());
    EXPECT_EQ(LogIn(process, "127.0.0.1", port, "alice", hash)[2], "-ERR invalid User/Password");
    EXPECT_EQ(LogIn(process, "127.0.0.1", port, "frank", "pw-frank")[2].substr(0, 3), "+OK");
    EXPECT_EQ(LogIn(process, "127.0.0.1", port, "frank", "pw-bob")[2], "-ERR invalid User/Password");
    EXPECT_EQ(Stop(process), 0);
  }
}

// corvaneMail.db holding a hash made by mkpasswd: a plain value, as the
// suite's other programs read it, unless PASSWORD SCHEMES is 1.
TEST_F(ServiceTest, FileStoreChecksHashesOnlyWithPasswordSchemes) {
  const std::string hash = "{CRYPT}" + ReferenceHash(kMkpasswdYescrypt, "secret");
  WriteFile(Dir / "mail/corvaneMail.db", "[alice]\r\nUSER NAME=alice\r\nPASSWORD=" + hash + "\r\n");
  WriteFile(Dir / "mail/alice/Inbox/1.eml", kMessage);
  const struct {
    const char* Schemes;
    bool PasswordLogsIn;
  } cases[] = {{"", false}, {"0", false}, {"1", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("PASSWORD SCHEMES=") + c.Schemes);
    std::string general = "[GENERAL]\r\nMAILROOT=" + Dir / "mail/" + "\r\n";
    if (*c.Schemes != '\0') general += std::string("PASSWORD SCHEMES=") + c.Schemes + "\r\n";
    WriteFile(Ini(), general + "[POP3]\r\nBINDINGS=127.0.0.1=110\r\n");
    std::filesystem::remove(EventLog());
    TServiceProcess process(Options());
    ASSERT_EQ(WaitForEntries(2), (Entries{kStarting, kStarted}));
    const std::string invalid = "-ERR invalid User/Password";
    EXPECT_EQ(LogIn(process, "127.0.0.1", 110)[2], c.PasswordLogsIn ? AliceLoggedIn()[2] : invalid);
    EXPECT_EQ(LogIn(process, "127.0.0.1", 110, "alice", hash)[2], c.PasswordLogsIn ? invalid : AliceLoggedIn()[2]);
    EXPECT_EQ(Stop(process), 0);
  }
}

// INSTALL and UNINSTALL against a unit folder of the test's own.
TEST_F(ServiceTest, InstallAndUninstallWriteAndRemoveTheUnit) {
  struct Case {
    const char* name;
    std::string install;
    std::string uninstall;
    bool byEnvironment;
  };
  const Case cases[] = {
      {"dash, lower case, option", "-install", "-uninstall", false},
      {"slash, upper case, environment", "/INSTALL", "/UNINSTALL", true},
      {"mixed case", "-InStAlL", "/unInstall", false},
  };
  WriteFile(Ini(), "[GENERAL]\r\nMAILROOT=" + Dir / "mail/" + "\r\nRUN AS USER=nobody\r\n[POP3]\r\nFORCE LOG=1\r\n" +
                       "LOG FILENAME=" + Dir / "logs/pop3.log" + "\r\n");
  WriteFile(Dir / "mail/corvaneMail.db", "");
  const std::string units = Dir / "units/";
  MakeDirs(units);
  const std::string unitFile = units + "corvaneMailPOP3Server.service";
  const std::string tmpfiles = units + "corvaneMailPOP3Server.conf";
  const std::string expected =
      "[Unit]\n"
      "Description=corvaneMail POP3 Server\n"
      "Wants=network-online.target\n"
      "After=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "ExecStart=" + ServiceBinary() + " --config " + Ini() + "\n"
      "ExecReload=/bin/kill -HUP $MAINPID\n"
      "Restart=on-failure\n"
      "RestartSec=5\n"
      "WatchdogSec=30\n"
      "RuntimeDirectory=corvmail\n"
      "CapabilityBoundingSet=CAP_NET_BIND_SERVICE CAP_SETUID CAP_SETGID CAP_SETPCAP CAP_CHOWN CAP_DAC_OVERRIDE "
      "CAP_DAC_READ_SEARCH\n"
      "NoNewPrivileges=yes\n"
      "ProtectSystem=strict\n"
      "ReadWritePaths=-" + Dir / "mail/" + " -" + Dir / "logs/" + " -/run/lock/\n"
      "PrivateMounts=yes\n"
      "ProtectHome=yes\n"
      "PrivateTmp=yes\n"
      "PrivateDevices=yes\n"
      "ProtectKernelTunables=yes\n"
      "ProtectKernelModules=yes\n"
      "ProtectKernelLogs=yes\n"
      "ProtectControlGroups=yes\n"
      "ProtectClock=yes\n"
      "ProtectHostname=yes\n"
      "ProtectProc=invisible\n"
      "ProcSubset=pid\n"
      "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX\n"
      "RestrictNamespaces=yes\n"
      "RestrictRealtime=yes\n"
      "RestrictSUIDSGID=yes\n"
      "LockPersonality=yes\n"
      "MemoryDenyWriteExecute=yes\n"
      "RemoveIPC=yes\n"
      "SystemCallFilter=@system-service\n"
      "SystemCallFilter=~@privileged @resources\n"
      "SystemCallFilter=@chown @setuid capset\n"
      "SystemCallErrorNumber=EPERM\n"
      "SystemCallArchitectures=native\n"
      "UMask=0027\n"
      "LimitNOFILE=65536\n"
      "LimitCORE=0\n"
      "TasksMax=16384\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TProcessOptions options;
    options.Arguments = {"--config", Ini()};
    if (c.byEnvironment) {
      options.Environment = {"CORVANE_UNIT_DIR=" + units};
    } else {
      options.Arguments.insert(options.Arguments.end(), {"--unit-dir", units});
    }
    options.Arguments.push_back(c.install);
    TRunResult result = RunToEnd(options);
    EXPECT_EQ(result.Status, 0) << result.Err;
    EXPECT_EQ(ReadFile(unitFile), expected);
    // The lock file as the package makes it at every boot: root's, open to
    // the group of the user the service runs as.
    EXPECT_EQ(ReadFile(tmpfiles),
              "f /run/lock/CORVANE_MAIL_SERVER_USERS_DB 0660 root " + std::string(::getgrgid(nobody->pw_gid)->gr_name) +
                  " -\n");
    EXPECT_EQ(result.Out,
              "Gave the mail root " + Dir / "mail/" + ", the log folder " + Dir / "logs/" + " to the user \"nobody\".\n"
              "Wrote the unit " + unitFile + ".\n"
              "Wrote " + tmpfiles + ".\n"
              "The service corvaneMailPOP3Server (\"corvaneMail POP3 Server\") is installed.\n");
    EXPECT_EQ(result.Err, "");
    const struct {
      std::string path;
      unsigned mode;
    } owned[] = {{Dir / "mail", 0750}, {Dir / "mail/corvaneMail.db", 0600}, {Dir / "logs", 0750}};
    for (const auto& o : owned) {
      SCOPED_TRACE(o.path);
      struct stat st {};
      ASSERT_EQ(::stat(o.path.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, nobody->pw_uid);
      EXPECT_EQ(st.st_gid, nobody->pw_gid);
      EXPECT_EQ(st.st_mode & 07777, o.mode);
    }

    options.Arguments.back() = c.uninstall;
    result = RunToEnd(options);
    EXPECT_EQ(result.Status, 0) << result.Err;
    EXPECT_FALSE(std::filesystem::exists(unitFile));
    EXPECT_FALSE(std::filesystem::exists(tmpfiles));
    EXPECT_EQ(result.Out,
              "Removed the unit " + unitFile + ".\n"
              "Removed " + tmpfiles + ".\n"
              "The service corvaneMailPOP3Server (\"corvaneMail POP3 Server\") is uninstalled.\n");
  }
  EXPECT_FALSE(std::filesystem::exists(EventLog()));
}

// With RUN AS USER the unit starts the program as root, which drops to that
// user itself; without it, systemd starts it as corvmail. Where the unit
// folder is the test's own, a missing user is not made but named.
TEST_F(ServiceTest, InstalledUnitStartsAsRootForRunAsUserElseAsCorvmail) {
  const struct {
    const char* name;
    std::string key;
    std::string userLine;
  } cases[] = {
      {"key empty", "", "User=corvmail\n"},
      {"key set", "RUN AS USER=nobody\r\n", "CapabilityBoundingSet=CAP_NET_BIND_SERVICE CAP_SETUID"},
  };
  const std::string units = Dir / "units/";
  MakeDirs(units);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(Ini(), "[GENERAL]\r\nMAILROOT=" + Dir / "mail/" + "\r\n" + c.key);
    TProcessOptions options;
    options.Arguments = {"--config", Ini(), "--unit-dir", units, "-install"};
    const TRunResult result = RunToEnd(options);
    EXPECT_EQ(result.Status, 0) << result.Err;
    const std::string unit = ReadFile(units + "corvaneMailPOP3Server.service");
    EXPECT_NE(unit.find("\n" + c.userLine), std::string::npos) << unit;
    EXPECT_EQ(unit.find("\nUser=") == std::string::npos, !c.key.empty()) << unit;
    if (c.key.empty() && ::getpwnam("corvmail") == nullptr) {
      EXPECT_NE(result.Out.find("The user \"corvmail\" does not exist"), std::string::npos) << result.Out;
    }
  }
}

// systemd-analyze rates the unit -install writes and the packaged one at
// most 3.0 ("OK"): both start as root, to read keys only root may read,
// with the capabilities of the privileged part; the figures are printed.
TEST_F(ServiceTest, UnitsRateAtMost3BySystemdAnalyzeSecurity) {
  if (::access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "systemd-analyze is missing";
  WriteFile(Ini(), "[GENERAL]\r\nMAILROOT=" + Dir / "mail/" + "\r\nRUN AS USER=nobody\r\n");
  const std::string units = Dir / "units/";
  MakeDirs(units);
  TProcessOptions install;
  install.Arguments = {"--config", Ini(), "--unit-dir", units, "-install", "-silent"};
  ASSERT_EQ(RunToEnd(install).Status, 0);
  const struct {
    const char* name;
    std::string unit;
  } cases[] = {
      {"-install", units + "corvaneMailPOP3Server.service"},
      {"packaged", std::string(CORV_SOURCE_DIR) + "/debian/corvanemail-pop3d.service"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TProcessOptions analyze;
    analyze.Program = "/usr/bin/systemd-analyze";
    analyze.Arguments = {"security", "--offline=true", "--no-pager", c.unit};
    const TRunResult result = RunToEnd(analyze);
    const std::string marker = "Overall exposure level for ";
    const std::size_t at = result.Out.find(marker);
    ASSERT_NE(at, std::string::npos) << result.Out << result.Err;
    const std::size_t colon = result.Out.find(": ", at);
    ASSERT_NE(colon, std::string::npos);
    const double level = std::strtod(result.Out.c_str() + colon + 2, nullptr);
    std::printf("systemd-analyze security --offline=true, %s unit: %.1f\n", c.name, level);
    EXPECT_LE(level, 3.0) << result.Out;
  }
}

TEST_F(ServiceTest, SilentInstallAndUninstallPrintNothingButFailuresStillShow) {
  WriteFile(Ini(), "[GENERAL]\r\nMAILROOT=" + Dir / "mail/" + "\r\n");
  const std::string units = Dir / "units/";
  MakeDirs(units);
  TProcessOptions options;
  options.Arguments = {"--config", Ini(), "--unit-dir", units, "-install", "-silent"};
  TRunResult result = RunToEnd(options);
  EXPECT_EQ(result.Status, 0) << result.Err;
  EXPECT_EQ(result.Out, "");
  EXPECT_EQ(result.Err, "");
  EXPECT_NE(ReadFile(units + "corvaneMailPOP3Server.service").find("ReadWritePaths=-" + Dir / "mail/" + " -"),
            std::string::npos);

  options.Arguments = {"--unit-dir", units, "/SILENT", "/UNINSTALL"};
  result = RunToEnd(options);
  EXPECT_EQ(result.Status, 0) << result.Err;
  EXPECT_EQ(result.Out, "");
  EXPECT_FALSE(std::filesystem::exists(units + "corvaneMailPOP3Server.service"));

  result = RunToEnd(options);  // nothing left to remove
  EXPECT_EQ(result.Status, 1);
  EXPECT_EQ(result.Out, "");
  EXPECT_NE(result.Err.find("not installed"), std::string::npos) << result.Err;
}

TEST_F(ServiceTest, CommandLineErrorsExitWithStatus2) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string message;
  };
  const Case cases[] = {
      {"unknown argument", {"--bogus"}, "unknown argument \"--bogus\""},
      {"unknown switch", {"-start"}, "unknown argument \"-start\""},
      {"stray word", {"install"}, "unknown argument \"install\""},
      {"option without its value", {"--config"}, "--config needs a value"},
      {"empty value", {"--event-log="}, "--event-log needs a value"},
      {"install and uninstall", {"-install", "-uninstall"}, "cannot be given together"},
      {"silent alone", {"-silent"}, "-silent goes with -install or -uninstall"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TProcessOptions options;
    options.Arguments = c.arguments;
    const TRunResult result = RunToEnd(options);
    EXPECT_EQ(result.Status, 2);
    EXPECT_EQ(result.Out, "");
    EXPECT_NE(result.Err.find(c.message), std::string::npos) << result.Err;
    EXPECT_NE(result.Err.find("--help"), std::string::npos) << result.Err;
  }
}

TEST_F(ServiceTest, HelpAndVersion) {
  TProcessOptions options;
  options.Arguments = {"--version"};
  TRunResult result = RunToEnd(options);
  EXPECT_EQ(result.Status, 0);
  EXPECT_EQ(result.Out, std::string("corvMailPop3 ") + CORV_VERSION + "\n");

  options.Arguments = {"--help"};
  result = RunToEnd(options);
  EXPECT_EQ(result.Status, 0);
  EXPECT_EQ(result.Out.rfind("Usage: corvMailPop3", 0), 0u) << result.Out;
  for (const char* word : {"--config", "--event-log", "-install", "-uninstall", "-silent", "--unit-dir"}) {
    EXPECT_NE(result.Out.find(word), std::string::npos) << word;
  }
  EXPECT_EQ(result.Err, "");
}

// Once logins have been checked, no password a client sent stays in the
// server's memory (the session, the line buffers, the SASL decoding): each
// buffer that held one is wiped. The accounts' values are hashes, so the
// clear passwords have no business anywhere in the process.
TEST_F(ServiceTest, PasswordsSentAreWipedFromTheServersMemory) {
  const std::string right = "Right-7f3c9a1e-long-enough-for-the-heap";
  const std::string wrong = "Wrong-52d08b77-long-enough-for-the-heap";
  const std::string plain = "Plain-c4e1a9d3-long-enough-for-the-heap";
  const std::string aliceHash = ReferenceHash(kSlappasswdSsha, right);
  WriteFile(Dir / "mail/corvaneMail.db", "[alice]\r\nUSER NAME=alice\r\nPASSWORD=" + aliceHash +
                                             "\r\n[bob]\r\nUSER NAME=bob\r\nPASSWORD=" +
                                             ReferenceHash(kSlappasswdSsha, plain) + "\r\n");
  WriteFile(Dir / "mail/alice/Inbox/1.eml", kMessage);
  WriteFile(Ini(), "[GENERAL]\r\nMAILROOT=" + Dir / "mail/" + "\r\nPASSWORD SCHEMES=1\r\n[POP3]\r\n"
                       "BINDINGS=127.0.0.1=110\r\nEXTENSIONS=1\r\n");
  TServiceProcess process(Options());
  ASSERT_EQ(WaitForEntries(2), (Entries{kStarting, kStarted}));
  EXPECT_EQ(LogIn(process, "127.0.0.1", 110, "alice", right)[2].substr(0, 3), "+OK");
  EXPECT_EQ(LogIn(process, "127.0.0.1", 110, "alice", wrong)[2], "-ERR [AUTH] invalid User/Password");
  const auto base64 = [](const std::string& Text) {
    static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < Text.size(); i += 3) {
      const std::uint32_t n = (static_cast<unsigned char>(Text[i]) << 16) |
                              (i + 1 < Text.size() ? static_cast<unsigned char>(Text[i + 1]) << 8 : 0) |
                              (i + 2 < Text.size() ? static_cast<unsigned char>(Text[i + 2]) : 0);
      out += kDigits[(n >> 18) & 63];
      out += kDigits[(n >> 12) & 63];
      out += i + 1 < Text.size() ? kDigits[(n >> 6) & 63] : '=';
      out += i + 2 < Text.size() ? kDigits[n & 63] : '=';
    }
    return out;
  };
  {
    TLineClient client(process.Connect("127.0.0.1", 110));
    ASSERT_TRUE(client.Valid());
    (void)client.ReadLine();
    EXPECT_EQ(client.Command("AUTH PLAIN " + base64(std::string("\0bob\0", 5) + plain)).substr(0, 3), "+OK");
    EXPECT_EQ(client.Command("QUIT"), "+OK");
  }
  {
    TLineClient client(process.Connect("127.0.0.1", 110));
    ASSERT_TRUE(client.Valid());
    (void)client.ReadLine();
    EXPECT_EQ(client.Command("AUTH LOGIN"), "+ VXNlcm5hbWU6");
    EXPECT_EQ(client.Command(base64("bob")), "+ UGFzc3dvcmQ6");
    EXPECT_EQ(client.Command(base64(plain)).substr(0, 3), "+OK");
    EXPECT_EQ(client.Command("QUIT"), "+OK");
  }
  // The tail of each: a freed block keeps all but its first bytes.
  for (const std::string& secret : {right, wrong, plain, base64(plain)}) {
    SCOPED_TRACE(secret);
    EXPECT_FALSE(ProcessMemoryHolds(process.Pid(), secret.substr(secret.size() - 20)));
  }
  // The accounts read stay cached, hashes and all: what the scan must see.
  EXPECT_TRUE(ProcessMemoryHolds(process.Pid(), aliceHash)) << "the scan reads nothing";
  EXPECT_EQ(Stop(process), 0);
}

// CAPA's IMPLEMENTATION line names the program's version; "-" as the event
// log is the standard output.
TEST_F(ServiceTest, CapaNamesTheVersionAndTheEventLogMayBeTheStandardOutput) {
  MakeMailroot(Dir / "mail/", Dir / "mail/corvaneMail.db");
  WriteFile(Ini(), "[GENERAL]\r\nMAILROOT=" + Dir / "mail/" + "\r\n[POP3]\r\nBINDINGS=127.0.0.1=110\r\n");
  TProcessOptions options = Options();
  options.Arguments = {"--config", Ini(), "--event-log", "-"};
  options.WorkingDirectory = Dir.Path();
  TServiceProcess process(options);
  ASSERT_TRUE(WaitUntil([&] { return process.Stdout().find(kStarted) != std::string::npos; })) << process.Stdout();
  TLineClient client(process.Connect("127.0.0.1", 110));
  ASSERT_TRUE(client.Valid());
  (void)client.ReadLine();
  EXPECT_EQ(client.Command("CAPA"), "+OK Capability list follows");
  std::vector<std::string> capabilities;
  for (std::optional<std::string> line = client.ReadLine(); line && *line != "."; line = client.ReadLine()) {
    capabilities.push_back(*line);
  }
  EXPECT_EQ(capabilities.back(), std::string("IMPLEMENTATION Halvo POP3 Server ") + CORV_VERSION);
  EXPECT_EQ(client.Command("QUIT"), "+OK");
  EXPECT_EQ(Stop(process), 0);
  EXPECT_NE(process.Stdout().find(kStopped), std::string::npos) << process.Stdout();
  EXPECT_FALSE(std::filesystem::exists(Dir / "-"));
}

// ---- metrics endpoint, STATUS= and the watchdog ----

TEST_F(ServiceTest, MetricsEndpointCountsTheSessionsRun) {
  MakeMailroot(Dir / "mail/", Dir / "mail/corvaneMail.db");
  WriteFile(Dir / "mail/alice/Inbox/2.eml", kMessage);
  WriteFile(Ini(), "[GENERAL]\r\nMAILROOT=" + Dir / "mail/" +
                       "\r\n[POP3]\r\nBINDINGS=127.0.0.1=110\r\nMETRICS BINDING=127.0.0.1=9110\r\n");
  TServiceProcess process(Options());
  ASSERT_EQ(WaitForEntries(2), (Entries{kStarting, kStarted}));

  for (int i = 0; i < 2; ++i) EXPECT_EQ(LogIn(process, "127.0.0.1", 110).at(2).rfind("+OK ", 0), 0u);
  EXPECT_EQ(LogIn(process, "127.0.0.1", 110, "alice", "wrong").at(2), "-ERR invalid User/Password");
  {
    TLineClient client(process.Connect("127.0.0.1", 110));
    ASSERT_TRUE(client.Valid());
    (void)client.ReadLine();
    EXPECT_EQ(client.Command("user alice"), "+OK \"alice\" is a valid mailbox");
    (void)client.Command("PASS secret");
    EXPECT_EQ(client.Command("RETR 1"), "+OK " + std::to_string(kMessage.size()) + " octets");
    while (client.ReadLine().value_or(".") != ".") {
    }
    (void)client.Command("DELE 2");
    (void)client.Command("XYZZY");
    EXPECT_EQ(client.Command("QUIT"), "+OK");
  }

  const auto [status, body] = ScrapeMetrics(process, "127.0.0.1", 9110);
  EXPECT_EQ(status, "HTTP/1.1 200 OK");
  struct Case {
    std::string sample;
    std::string value;
  };
  const Case cases[] = {
      {"corvmail_pop3_connections_accepted_total", "4"},
      {R"(corvmail_pop3_logins_total{method="USER",result="ok"})", "3"},
      {R"(corvmail_pop3_logins_total{method="USER",result="wrong"})", "1"},
      {R"(corvmail_pop3_commands_total{command="USER"})", "4"},
      {R"(corvmail_pop3_commands_total{command="RETR"})", "1"},
      {R"(corvmail_pop3_commands_total{command="unknown"})", "1"},
      {R"(corvmail_pop3_commands_total{command="QUIT"})", "4"},
      {"corvmail_pop3_quit_deleted_messages_total", "1"},
      {"corvmail_pop3_quit_failures_total", "0"},
      {"corvmail_pop3_login_seconds_count", "4"},
      {"corvmail_index_load_seconds_count", "3"},
      {"corvmail_lmtp_connections_accepted_total", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sample);
    EXPECT_EQ(Sample(body, c.sample), c.value);
  }
  // The RETR reply: its first line, the message in CR LF lines and ".".
  EXPECT_EQ(Sample(body, R"(corvmail_pop3_sent_bytes_total{command="RETR"})"),
            std::to_string(("+OK " + std::to_string(kMessage.size()) + " octets\r\n").size() + kMessage.size() + 3));

  // promtool, where the Prometheus package is installed, reads it as valid.
  if (std::filesystem::exists("/usr/bin/promtool")) {
    WriteFile(Dir / "metrics.txt", body);
    EXPECT_EQ(std::system(("/usr/bin/promtool check metrics < " + Dir / "metrics.txt").c_str()), 0);
  }
  EXPECT_EQ(Stop(process), 0);
  EXPECT_EQ(process.Connect("127.0.0.1", 9110), -1);
}

// A metrics endpoint that cannot listen fails the start as a POP3 bind does,
// and leaves nothing listening.
TEST_F(ServiceTest, MetricsBindingThatCannotListenIsAStartError) {
  MakeMailroot(Dir / "mail/", Dir / "mail/corvaneMail.db");
  struct Case {
    const char* name;
    std::string binding;
    std::string entry;
  };
  const Case cases[] = {
      {"the same port twice", "127.0.0.1=9110,127.0.0.1=9110",
       "error Service error: Cannot listen on 127.0.0.1:9110: bind: Address already in use"},
      {"an address the machine does not have", "192.0.2.1=9110",
       "error Service error: Cannot listen on 192.0.2.1:9110: bind: Cannot assign requested address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(Ini(), "[GENERAL]\r\nMAILROOT=" + Dir / "mail/" + "\r\n[POP3]\r\nBINDINGS=127.0.0.1=110\r\nMETRICS BINDING=" +
                         c.binding + "\r\n");
    std::filesystem::remove(EventLog());
    TServiceProcess process(Options());
    EXPECT_EQ(WaitForEntries(2), (Entries{kStarting, c.entry}));
    EXPECT_EQ(process.Connect("127.0.0.1", 110), -1);
    EXPECT_EQ(process.Connect("127.0.0.1", 9110), -1);
    EXPECT_EQ(Stop(process), 0);
  }
}

// Under systemd with a watchdog: STATUS= at once and WATCHDOG=1 pings while
// the listeners accept; neither without NOTIFY_SOCKET (the other tests).
TEST_F(ServiceTest, UnderSystemdSendsStatusAndWatchdogPings) {
  MakeMailroot(Dir / "mail/", Dir / "mail/corvaneMail.db");
  WriteFile(Ini(), "[GENERAL]\r\nMAILROOT=" + Dir / "mail/" + "\r\n[POP3]\r\nBINDINGS=127.0.0.1=110\r\n");
  TNotifySocket notify(Dir / "notify");
  TProcessOptions options = Options();
  options.Environment.push_back("NOTIFY_SOCKET=" + notify.Path());
  options.Environment.push_back("WATCHDOG_USEC=300000");
  TServiceProcess process(options);

  EXPECT_EQ(notify.Receive(), "READY=1");
  EXPECT_EQ(notify.Receive(), "STATUS=0 connections open, 0 logins per minute");
  int pings = 0;
  while (pings < 3) {
    const std::string message = notify.Receive();
    ASSERT_NE(message, "");
    if (message == "WATCHDOG=1") ++pings;
  }
  EXPECT_EQ(Stop(process), 0);
}

}  // namespace
}  // namespace corv::test
