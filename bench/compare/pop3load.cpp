// pop3load: the load client of the side-by-side benchmark (bench/compare).
//
// It drives many POP3 dialogues at once from one epoll loop per thread and
// checks every byte it receives against the reply it must be: the message
// bytes come from the corpus files, whose SHA-256 is checked against the
// corpus manifest first, and the reply texts from the profile of the server
// under test. A reply that differs in one byte fails its dialogue.
//
// Commands (each prints one line "RESULT key=value ..." on success):
//   logins    --clients C --count N        USER, PASS, STAT, QUIT over the 1,000 accounts
//   retr      --user U --repeat R          RETR 1 (of "huge" unless U is given; "dots" is the
//                                          dot-dense one): MB/s of each transfer
//   loopback  --bytes B --repeat R         the same transfer from an in-process sender: the TCP limit
//   download  --user U                     LIST, RETR of every message, QUIT: messages/s
//   hold      --clients N [--parallel P]   N logged-in idle dialogues; "HELD n" once they are in
//             [--open-seconds S]           (or once S seconds of opening have passed, or the
//             [--min-available-mb M]       machine's available memory fell below M), then a
//                                          line on standard input ends them with QUIT
//   delete    --user U --folder DIR        DELE of every message, QUIT: time to +OK and until DIR
//                                          holds no message file; then a new login must see 0
//   logintime --user U --count N           PASS until +OK, one dialogue after the other
//   responder                              a trivial in-memory POP3 server with this client's
//                                          own texts: the ceiling of the client
// Common options: --corpus DIR --port P --kind ours|dovecot|responder [--threads T]
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Fractional seconds between two steady-clock points, the unit behind every rate and latency
// below; for example, points 250 ms apart give 0.25.
double Seconds(Clock::time_point From, Clock::time_point To) {
  return std::chrono::duration<double>(To - From).count();
}

// Exit status 2 is kept apart from the status 1 that scenarios return when a dialogue fails.
// Callers such as TCorpus::Account rely on this never returning.
[[noreturn]] void Fail(const std::string& Text) {
  std::fprintf(stderr, "pop3load: %s\n", Text.c_str());
  std::exit(2);
}

// ---------------------------------------------------------------------------
// SHA-256 (FIPS 180-4), for the corpus check.

class TSha256 {
 public:
  TSha256() { Reset(); }
  // Loads the standard's initial chaining state and empties the partial block. HexDigest pads in
  // place and does not call this, so one object gives one digest unless Reset is called again.
  void Reset() {
    static const std::uint32_t init[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                          0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::memcpy(FState, init, sizeof FState);
    FLength = 0;
    FUsed = 0;
  }
  // Buffers input into the 64-byte FBlock and compresses each block as it fills. For example, 100
  // bytes on an empty buffer compress one block and leave FUsed at 36. FLength counts every byte
  // passed in, padding included.
  void Update(const unsigned char* Data, std::size_t Size) {
    FLength += Size;
    while (Size > 0) {
      const std::size_t take = std::min<std::size_t>(64 - FUsed, Size);
      std::memcpy(FBlock + FUsed, Data, take);
      FUsed += take;
      Data += take;
      Size -= take;
      if (FUsed == 64) {
        Compress(FBlock);
        FUsed = 0;
      }
    }
  }
  std::string HexDigest() {
    // The bit length is taken before padding, because the padding Updates below also add to
    // FLength.
    const std::uint64_t bits = FLength * 8;
    const unsigned char pad = 0x80;
    // Padding is one 0x80 byte, zeros until the block holds 56 bytes, then the 64-bit length. For
    // a 3-byte message: FUsed goes 3, 4, then 56, and the length makes 64, which compresses. When
    // FUsed is above 55 after the 0x80 byte, the zeros run past 64, compress, and start a new
    // block.
    Update(&pad, 1);
    const unsigned char zero = 0;
    while (FUsed != 56) Update(&zero, 1);
    unsigned char length[8];
    // The length goes in big-endian order, most significant byte first.
    for (int i = 0; i < 8; ++i) length[i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
    Update(length, 8);
    char hex[65];
    // Each state word becomes 8 lowercase hex digits; the 65th char holds snprintf's terminating
    // NUL. The manifest hashes must also be lowercase to compare equal.
    for (int i = 0; i < 8; ++i) std::snprintf(hex + 8 * i, 9, "%08x", FState[i]);
    return std::string(hex, 64);
  }

 private:
  // Every call uses N between 2 and 25, so the left shift by 32 - N is never a shift by 32.
  static std::uint32_t Rotr(std::uint32_t X, int N) { return (X >> N) | (X << (32 - N)); }
  // Processes one 64-byte block: it reads 16 big-endian words, expands them to the 64-word
  // schedule, runs 64 rounds on copies of the state, then adds the result back into FState.
  void Compress(const unsigned char* Block) {
    static const std::uint32_t k[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
        0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
        0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
        0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
        0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
        0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
        0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
    std::uint32_t w[64];
    for (int i = 0; i < 16; ++i) {
      w[i] = (std::uint32_t(Block[4 * i]) << 24) | (std::uint32_t(Block[4 * i + 1]) << 16) |
             (std::uint32_t(Block[4 * i + 2]) << 8) | std::uint32_t(Block[4 * i + 3]);
    }
    // Each later schedule word mixes the four earlier words at distances 2, 7, 15 and 16.
    for (int i = 16; i < 64; ++i) {
      const std::uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const std::uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t a = FState[0], b = FState[1], c = FState[2], d = FState[3];
    std::uint32_t e = FState[4], f = FState[5], g = FState[6], h = FState[7];
    // The round shifts the eight working variables down by one; only e and a take new values from
    // t1 and t2.
    for (int i = 0; i < 64; ++i) {
      const std::uint32_t t1 = h + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
      const std::uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    FState[0] += a;
    FState[1] += b;
    FState[2] += c;
    FState[3] += d;
    FState[4] += e;
    FState[5] += f;
    FState[6] += g;
    FState[7] += h;
  }

  // The chaining value, updated by each Compress.
  std::uint32_t FState[8];
  std::uint64_t FLength;
  unsigned char FBlock[64];
  // Bytes waiting in FBlock, from 0 to 63 between calls.
  std::size_t FUsed;
};

// Reads the whole file in binary. A file that cannot be opened ends the process through Fail.
std::string ReadFile(const std::string& Path) {
  std::ifstream in(Path, std::ios::binary);
  if (!in) Fail("cannot read " + Path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// ---------------------------------------------------------------------------
// The corpus: accounts, and the messages of a mailbox checked against the
// manifest.

struct TMessage {
  // The file's size before byte-stuffing, as listed in the manifest.
  std::size_t Size = 0;
  // Lowercase hex, compared as a string against TSha256::HexDigest.
  std::string Sha256;
  std::string Path;  // relative to the corpus folder
};

// Count and Total come from accounts.tsv, Messages from manifest.tsv; the constructor does not
// compare the two.
struct TAccount {
  std::string User;
  std::string Password;
  int Count = 0;
  std::int64_t Total = 0;
  std::vector<TMessage> Messages;
};

class TCorpus {
 public:
  // Both files are parsed as whitespace-separated fields, one record per line. accounts.tsv gives
  // user, password, count, total; manifest.tsv gives user, number, size, hash, path. The accounts
  // are read first because each manifest line looks up its account and exits on an unknown user.
  explicit TCorpus(std::string Folder) : FFolder(std::move(Folder)) {
    std::istringstream accounts(ReadFile(FFolder + "/accounts.tsv"));
    std::string line;
    while (std::getline(accounts, line)) {
      std::istringstream fields(line);
      TAccount account;
      fields >> account.User >> account.Password >> account.Count >> account.Total;
      // With a duplicate user name, the index points to the later entry; the earlier one stays in
      // FAccounts but cannot be found by name.
      FIndex[account.User] = FAccounts.size();
      FAccounts.push_back(std::move(account));
    }
    std::istringstream manifest(ReadFile(FFolder + "/manifest.tsv"));
    while (std::getline(manifest, line)) {
      std::istringstream fields(line);
      std::string user;
      int number = 0;
      TMessage message;
      fields >> user >> number >> message.Size >> message.Sha256 >> message.Path;
      TAccount& account = Account(user);
      // Each account's lines must be numbered 1, 2, 3 and so on, in that order; lines numbered 1,
      // 2, 4 stop at the 4.
      if (number != static_cast<int>(account.Messages.size()) + 1) Fail("manifest out of order at " + line);
      account.Messages.push_back(std::move(message));
    }
    for (std::size_t i = 0; i < FAccounts.size(); ++i) {
      // rfind with position 0 is a prefix test: only accounts whose name starts with "user" become
      // small users.
      if (FAccounts[i].User.rfind("user", 0) == 0) FSmallUsers.push_back(i);
    }
  }

  // The returned reference stays valid, because FAccounts is never resized after the constructor.
  TAccount& Account(const std::string& User) {
    const auto it = FIndex.find(User);
    if (it == FIndex.end()) Fail("no account " + User + " in the corpus");
    return FAccounts[it->second];
  }
  const TAccount& SmallUser(std::size_t I) const { return FAccounts[FSmallUsers[I % FSmallUsers.size()]]; }
  std::size_t SmallUserCount() const { return FSmallUsers.size(); }

  // The bytes of message Number (1-based) of User, after their SHA-256 has
  // been checked against the manifest.
  std::string MessageBytes(const TAccount& Account, int Number) const {
    // A Number outside 1..Messages.size() makes at() throw out_of_range.
    const TMessage& message = Account.Messages.at(static_cast<std::size_t>(Number - 1));
    // Every call reads and hashes the file again, so scenarios build their replies before any
    // clock starts.
    std::string bytes = ReadFile(FFolder + "/" + message.Path);
    TSha256 sha;
    sha.Update(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    if (bytes.size() != message.Size || sha.HexDigest() != message.Sha256) {
      Fail("corpus file " + message.Path + " does not match the manifest");
    }
    return bytes;
  }

 private:
  std::string FFolder;
  std::vector<TAccount> FAccounts;
  std::map<std::string, std::size_t> FIndex;
  std::vector<std::size_t> FSmallUsers;
};

// A message as a POP3 multi-line body: byte-stuffed, then "." CR LF.
std::string MultiLineBody(std::string_view Message) {
  std::string out;
  // Only a capacity hint of one extra byte per 64 plus the terminator; the string still grows if a
  // message holds more dots.
  out.reserve(Message.size() + Message.size() / 64 + 8);
  bool lineStart = true;
  for (const char c : Message) {
    if (lineStart && c == '.') out.push_back('.');
    out.push_back(c);
    lineStart = c == '\n';
  }
  if (!lineStart) out.append("\r\n");
  out.append(".\r\n");
  return out;
}

// ---------------------------------------------------------------------------
// The reply texts of each server. "ours" and the responder answer as the
// corvaneMail server does; Dovecot with its own texts and the greeting the
// benchmark configures.

struct TProfile {
  bool Ours = true;

  std::string Greeting() const {
    return Ours ? "+OK corvaneMail POP3 server ready ;)\r\n" : "+OK Dovecot ready.\r\n";
  }
  std::string User(const TAccount& A) const {
    // The Ours text echoes the name from USER in quotes; the other reply is a bare +OK.
    return Ours ? "+OK \"" + A.User + "\" is a valid mailbox\r\n" : "+OK\r\n";
  }
  // Count and octets come from accounts.tsv, not from the manifest entries.
  std::string Pass(const TAccount& A) const {
    if (!Ours) return "+OK Logged in.\r\n";
    return "+OK \"" + A.User + "\" mailbox has " + std::to_string(A.Count) + " messages (" +
           std::to_string(A.Total) + " octets)\r\n";
  }
  std::string Stat(int Count, std::int64_t Total) const {
    return "+OK " + std::to_string(Count) + " " + std::to_string(Total) + "\r\n";
  }
  // After the header comes one "number size" line per manifest message, with the unstuffed sizes,
  // then the "." terminator.
  std::string List(const TAccount& A) const {
    std::string out = Ours ? "+OK " + std::to_string(A.Count) + " messages (" + std::to_string(A.Total) + " octets)\r\n"
                           : "+OK " + std::to_string(A.Count) + " messages:\r\n";
    for (std::size_t i = 0; i < A.Messages.size(); ++i) {
      out += std::to_string(i + 1) + " " + std::to_string(A.Messages[i].Size) + "\r\n";
    }
    return out + ".\r\n";
  }
  // The octet count is the unstuffed file size, not the length of the stuffed body that follows.
  std::string RetrHead(const TMessage& M) const { return "+OK " + std::to_string(M.Size) + " octets\r\n"; }
  std::string Dele(int Number) const {
    return Ours ? "+OK message " + std::to_string(Number) + " deleted\r\n" : "+OK Marked to be deleted.\r\n";
  }
  // Deleted changes the text only for the non-Ours profile.
  std::string Quit(bool Deleted) const {
    if (Ours) return "+OK\r\n";
    return Deleted ? "+OK Logging out, messages deleted.\r\n" : "+OK Logging out.\r\n";
  }
};

// ---------------------------------------------------------------------------
// The engine: dialogues as scripts of (command, expected reply) steps, run
// by one epoll loop.

struct TStep {
  std::string Command;        // sent without CR LF added; empty for the greeting
  std::string_view Expect;    // the exact reply; must outlive the run
  bool Park = false;          // after this step the dialogue waits for Resume()
};

// Steps run strictly in order: a step's command is sent only after the previous reply has matched
// in full.
struct TScript {
  std::vector<TStep> Steps;
  bool ExpectClose = true;  // the server closes after the last reply
};

// Ok is set only by the engine when the whole script matched and, if asked for, the close came.
struct TOutcome {
  bool Ok = false;
  std::string Error;
  // Times[0]: connect; Times[i + 1]: the reply of step i complete;
  // Sent[i]: step i's command written.
  std::vector<Clock::time_point> Times;
  // StartNext sizes both vectors to the script. The slots of steps never reached keep a default
  // time point.
  std::vector<Clock::time_point> Sent;
};

// Shows at most the first 80 bytes in error texts: CR and LF as escapes, other bytes outside
// 32..126 as '?'.
std::string Printable(std::string_view Bytes) {
  std::string out;
  for (const char c : Bytes.substr(0, 80)) {
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126) out += '?';
    else out += c;
  }
  return out;
}

// Runs dialogues on one thread with one epoll set. Each dialogue index comes from an atomic
// counter shared by every engine of a run, so threads split one sequence of indices. At most
// FConcurrency dialogues that are not parked are open at a time. Received bytes are checked
// against the expected reply as they arrive and are never stored.
class TEngine {
 public:
  // Source(I, Script) fills the script of dialogue I; false when there is none.
  using TSource = std::function<bool(std::size_t, TScript&)>;
  using TSink = std::function<void(std::size_t, TOutcome&)>;

  TEngine(int Port, std::size_t Concurrency, TSource Source, TSink Sink, std::atomic<std::size_t>* Next)
      : FPort(Port), FConcurrency(Concurrency), FSource(std::move(Source)), FSink(std::move(Sink)), FNext(Next) {
    // FBuffer is one receive buffer for all dialogues of the engine. Consume finishes with each
    // chunk before the next recv overwrites it.
    FEpoll = ::epoll_create1(EPOLL_CLOEXEC);
    FBuffer.resize(256 * 1024);
  }
  ~TEngine() { ::close(FEpoll); }

  // Runs until every dialogue has ended or parked (or Seconds passed: the
  // dialogues still open fail). Returns the number parked.
  std::size_t Run(double Seconds) {
    // The deadline is measured from this call, so each Run, as in Hold, gets the full Seconds.
    const Clock::time_point deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                          std::chrono::duration<double>(Seconds));
    std::vector<epoll_event> events(256);
    for (;;) {
      while (!FSourceDone && FLive.size() - FParked < FConcurrency && !FStopStarting) StartNext();
      // Stops when every live dialogue is parked, which includes having none live at all.
      if (FLive.size() == FParked) break;
      // The wait is the time left, clamped at 0 and capped at 1 s so the deadline check below runs
      // at least once a second.
      const int timeout = static_cast<int>(
          std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
      const int n = ::epoll_wait(FEpoll, events.data(), static_cast<int>(events.size()), std::min(timeout, 1000));
      // With EINTR, n is -1 and the loop below does nothing.
      if (n < 0 && errno != EINTR) Fail(std::string("epoll_wait: ") + std::strerror(errno));
      for (int i = 0; i < n; ++i) Handle(static_cast<TDialogue*>(events[static_cast<std::size_t>(i)].data.ptr),
                                         events[static_cast<std::size_t>(i)].events);
      if (Clock::now() >= deadline) {
        // The open dialogues are collected first, because Finish erases from FLive and would
        // invalidate the iteration.
        std::vector<TDialogue*> open;
        for (auto& [d, owned] : FLive) {
          if (!d->Parked) open.push_back(d);
        }
        for (TDialogue* d : open) Finish(d, "timed out at step " + std::to_string(d->Step));
        break;
      }
    }
    return FParked;
  }

  // Parked dialogues go on with their next step.
  void Resume() {
    // Sends the next command of every parked dialogue; Run must be called again to read the
    // replies.
    for (auto& [d, owned] : FLive) {
      if (!d->Parked) continue;
      d->Parked = false;
      --FParked;
      SendStep(d);
    }
  }

  // Parked dialogues no longer count against the concurrency: more may start.
  void StopStarting(bool Value) { FStopStarting = Value; }

 private:
  // Owned by FLive. Its address is the epoll data and the key that tells whether it is still live.
  struct TDialogue {
    std::size_t Index = 0;
    int Fd = -1;
    TScript Script;
    std::size_t Step = 0;      // the step whose reply is awaited
    std::size_t Offset = 0;    // bytes of that reply matched so far
    // True until the non-blocking connect completes; Handle then reads SO_ERROR.
    bool Connecting = true;
    // Set after the last reply when the script expects the server to close; only EOF may follow.
    bool AwaitClose = false;
    bool Parked = false;
    std::string Pending;       // command bytes not yet written
    TOutcome Outcome;
  };

  void StartNext() {
    // The index is taken even when Source declines, so the shared counter moves past the end.
    // Source's false return, for example for I >= Count, ends starting on every thread in turn.
    const std::size_t index = FNext->fetch_add(1);
    auto d = std::make_unique<TDialogue>();
    if (!FSource(index, d->Script)) {
      FSourceDone = true;
      return;
    }
    d->Index = index;
    d->Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (d->Fd < 0) Fail(std::string("socket: ") + std::strerror(errno));
    const int on = 1;
    (void)::setsockopt(d->Fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(FPort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Times[0] is the moment of connecting; it is set before connect, so the setup is counted.
    d->Outcome.Times.assign(d->Script.Steps.size() + 1, Clock::time_point());
    d->Outcome.Sent.assign(d->Script.Steps.size(), Clock::time_point());
    d->Outcome.Times[0] = Clock::now();
    TDialogue* raw = d.get();
    FLive.emplace(raw, std::move(d));
    epoll_event event{};
    event.data.ptr = raw;
    // On loopback, connect may succeed at once. The dialogue then goes straight to EPOLLIN and its
    // first step. Otherwise it waits for EPOLLOUT, which signals the end of the connect.
    if (::connect(raw->Fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      raw->Connecting = false;
      event.events = EPOLLIN;
    } else if (errno == EINPROGRESS) {
      event.events = EPOLLOUT;
    } else {
      // Finish closes the socket, which was never added to epoll.
      Finish(raw, std::string("connect: ") + std::strerror(errno));
      return;
    }
    if (::epoll_ctl(FEpoll, EPOLL_CTL_ADD, raw->Fd, &event) != 0) Fail("epoll_ctl add");
    // The greeting step has no command, so this only records its Sent time.
    if (!raw->Connecting) SendStep(raw);
  }

  // Replaces the whole interest set of the socket; errors are ignored.
  void Watch(TDialogue* D, std::uint32_t Events) {
    epoll_event event{};
    event.data.ptr = D;
    event.events = Events;
    (void)::epoll_ctl(FEpoll, EPOLL_CTL_MOD, D->Fd, &event);
  }

  // Writes the command of the current step (the greeting step has none).
  void SendStep(TDialogue* D) {
    const TStep& step = D->Script.Steps[D->Step];
    // Sent is recorded before any byte is written, so a transfer time includes the write of the
    // command.
    D->Outcome.Sent[D->Step] = Clock::now();
    if (step.Command.empty()) return;
    D->Pending = step.Command;
    Flush(D);
  }

  // Writes until all of Pending is gone or the socket would block. On EAGAIN it adds EPOLLOUT, and
  // Handle drops it again once Pending is empty. A send error calls Finish, so callers must check
  // FLive afterwards.
  void Flush(TDialogue* D) {
    while (!D->Pending.empty()) {
      const ssize_t n = ::send(D->Fd, D->Pending.data(), D->Pending.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        Watch(D, EPOLLIN | EPOLLOUT);
        return;
      }
      if (n < 0) {
        Finish(D, std::string("send: ") + std::strerror(errno));
        return;
      }
      D->Pending.erase(0, static_cast<std::size_t>(n));
    }
  }

  void Handle(TDialogue* D, std::uint32_t Events) {
    // Only the pointer value is looked up here, and it is not dereferenced before that. No
    // dialogue starts while a batch is handled, so a freed address cannot reappear as a live key
    // within the batch.
    if (FLive.find(D) == FLive.end()) return;  // ended earlier in this batch
    if (D->Connecting) {
      int error = 0;
      socklen_t length = sizeof error;
      (void)::getsockopt(D->Fd, SOL_SOCKET, SO_ERROR, &error, &length);
      if (error != 0) {
        Finish(D, std::string("connect: ") + std::strerror(error));
        return;
      }
      D->Connecting = false;
      Watch(D, EPOLLIN);
      SendStep(D);
      return;
    }
    if ((Events & EPOLLOUT) != 0) {
      Flush(D);
      if (FLive.find(D) == FLive.end()) return;
      // Without dropping EPOLLOUT, the level-triggered loop would wake at once on every pass while
      // the socket stays writable.
      if (D->Pending.empty()) Watch(D, EPOLLIN);
    }
    // HUP and ERR also go to recv, which reports the error or the EOF.
    if ((Events & (EPOLLIN | EPOLLHUP | EPOLLERR)) == 0) return;
    // One recv per event. epoll is level-triggered, so bytes left in the socket raise the event
    // again on the next wait.
    const ssize_t got = ::recv(D->Fd, FBuffer.data(), FBuffer.size(), 0);
    if (got < 0) {
      if (errno == EAGAIN || errno == EINTR) return;
      Finish(D, std::string("recv: ") + std::strerror(errno) + " at step " + std::to_string(D->Step));
      return;
    }
    if (got == 0) {
      // EOF means success only when every reply has matched and a close was expected; at any other
      // step it fails the dialogue.
      if (D->AwaitClose) {
        D->Outcome.Ok = true;
        Finish(D, "");
      } else {
        Finish(D, "closed by the server at step " + std::to_string(D->Step) + " after " +
                      std::to_string(D->Offset) + " bytes of the reply");
      }
      return;
    }
    Consume(D, std::string_view(FBuffer.data(), static_cast<std::size_t>(got)));
  }

  // Matches a received chunk against the awaited reply from Offset on, so one reply may span many
  // recvs. Bytes beyond a complete reply are matched against the next step, after its command has
  // been sent. Any byte after the last reply, or while parked, fails the dialogue.
  void Consume(TDialogue* D, std::string_view Bytes) {
    while (!Bytes.empty()) {
      if (D->AwaitClose || D->Parked || D->Step >= D->Script.Steps.size()) {
        Finish(D, "unexpected bytes \"" + Printable(Bytes) + "\" after the last reply");
        return;
      }
      const std::string_view expect = D->Script.Steps[D->Step].Expect;
      // take never passes the end of the awaited reply, so memcmp stays inside both buffers.
      const std::size_t take = std::min(Bytes.size(), expect.size() - D->Offset);
      if (std::memcmp(Bytes.data(), expect.data() + D->Offset, take) != 0) {
        std::size_t at = 0;
        while (Bytes[at] == expect[D->Offset + at]) ++at;
        // The error shows up to 20 bytes before the first differing byte. For example, Offset 100
        // and at 5 report byte 105, with expected text from byte 85.
        const std::size_t from = D->Offset + at >= 20 ? D->Offset + at - 20 : 0;
        Finish(D, "step " + std::to_string(D->Step) + " (" + Printable(D->Script.Steps[D->Step].Command) +
                      "): byte " + std::to_string(D->Offset + at) + " differs: expected \"" +
                      Printable(expect.substr(from, 60)) + "\", got \"" +
                      Printable(Bytes.substr(at >= 20 ? at - 20 : 0, 60)) + "\"");
        return;
      }
      D->Offset += take;
      Bytes.remove_prefix(take);
      if (D->Offset < expect.size()) continue;
      // The reply is complete.
      D->Outcome.Times[D->Step + 1] = Clock::now();
      const bool park = D->Script.Steps[D->Step].Park;
      ++D->Step;
      D->Offset = 0;
      // After the last step, the dialogue either waits for EOF or succeeds at once when no close
      // is expected.
      if (D->Step == D->Script.Steps.size()) {
        if (D->Script.ExpectClose) {
          D->AwaitClose = true;
        } else {
          D->Outcome.Ok = true;
          Finish(D, "");
          return;
        }
      } else if (park) {
        // A parked dialogue sends nothing until Resume; FParked counts it.
        D->Parked = true;
        ++FParked;
      } else {
        SendStep(D);
        // SendStep may have failed and ended the dialogue; D is then freed.
        if (FLive.find(D) == FLive.end()) return;
      }
    }
  }

  // Does nothing for a dialogue already finished. It takes ownership first, so D stays valid to
  // the end of the function and is freed on return. An empty Error keeps Ok as set by the caller;
  // a non-empty one forces Ok to false. Closing the socket also drops it from the epoll set.
  void Finish(TDialogue* D, std::string Error) {
    const auto it = FLive.find(D);
    if (it == FLive.end()) return;
    std::unique_ptr<TDialogue> owned = std::move(it->second);
    FLive.erase(it);
    if (D->Parked) --FParked;
    ::close(D->Fd);
    if (!Error.empty()) D->Outcome.Ok = false;
    D->Outcome.Error = std::move(Error);
    // The sink runs on this engine's thread.
    FSink(D->Index, D->Outcome);
  }

  int FPort;
  std::size_t FConcurrency;
  TSource FSource;
  TSink FSink;
  std::atomic<std::size_t>* FNext;
  int FEpoll;
  std::vector<char> FBuffer;
  // Ownership of every live dialogue, keyed by its raw address, which is also the liveness test.
  std::map<TDialogue*, std::unique_ptr<TDialogue>> FLive;
  // Parked dialogues still in FLive; Finish decrements it when one of them ends.
  std::size_t FParked = 0;
  bool FSourceDone = false;
  bool FStopStarting = false;
};

// Runs Source's dialogues on Threads loops with Concurrency dialogues in all.
struct TRunTotals {
  std::size_t Ok = 0;
  std::size_t Failed = 0;
  // The sink keeps only the first five errors.
  std::vector<std::string> Errors;  // the first few
};

// Source is called from every worker thread without the lock, while the sink and OnOk run under
// the mutex. A scenario's OnOk may therefore append to plain vectors, and its Source must only
// read shared data.
TRunTotals RunDialogues(int Port, std::size_t Threads, std::size_t Concurrency, const TEngine::TSource& Source,
                        const std::function<void(std::size_t, TOutcome&)>& OnOk, double Seconds) {
  std::atomic<std::size_t> next{0};
  std::mutex lock;
  TRunTotals totals;
  auto sink = [&](std::size_t Index, TOutcome& Outcome) {
    std::lock_guard<std::mutex> guard(lock);
    if (Outcome.Ok) {
      ++totals.Ok;
      if (OnOk) OnOk(Index, Outcome);
    } else {
      ++totals.Failed;
      if (totals.Errors.size() < 5) totals.Errors.push_back(Outcome.Error);
    }
  };
  // Threads is clamped to 1..Concurrency, so no thread gets a zero share unless Concurrency is 0;
  // then the single engine starts nothing.
  Threads = std::max<std::size_t>(1, std::min(Threads, Concurrency));
  std::vector<std::thread> workers;
  for (std::size_t t = 0; t < Threads; ++t) {
    // The remainder goes to the first threads. For example, 10 dialogues on 4 threads give shares
    // of 3, 3, 2 and 2.
    const std::size_t share = Concurrency / Threads + (t < Concurrency % Threads ? 1 : 0);
    workers.emplace_back([&, share] {
      TEngine engine(Port, share, Source, sink, &next);
      engine.Run(Seconds);
    });
  }
  for (auto& w : workers) w.join();
  return totals;
}

// ---------------------------------------------------------------------------
// Options.

struct TOptions {
  std::string Command;
  std::string Corpus = "build/bench-corpus";
  std::string Kind = "ours";
  std::string User;
  std::string Folder;
  int Port = 0;
  std::size_t Clients = 1;
  // Used by logins as the total number of dialogues and by logintime as the number of logins in
  // sequence.
  std::size_t Count = 1000;
  std::size_t Threads = 1;
  // Used by hold as the number of dialogues logging in at once.
  std::size_t Parallel = 64;
  std::size_t Repeat = 3;
  std::size_t Bytes = 20 * 1000 * 1000;
  std::size_t MinAvailableMb = 3072;
  // The time limit of each engine Run, in seconds.
  double Seconds = 300;
  double OpenSeconds = 1e9;
};

// Every option takes a value. The numeric ones use stoi, stoul and stod, which throw on text that
// is not a number, and ports are not range-checked.
TOptions ParseOptions(int argc, char** argv) {
  if (argc < 2) Fail("usage: pop3load COMMAND [options] (see the source's head comment)");
  TOptions o;
  o.Command = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string name = argv[i];
    if (i + 1 >= argc) Fail("option " + name + " needs a value");
    const std::string value = argv[++i];
    if (name == "--corpus") o.Corpus = value;
    else if (name == "--kind") o.Kind = value;
    else if (name == "--user") o.User = value;
    else if (name == "--folder") o.Folder = value;
    else if (name == "--port") o.Port = std::stoi(value);
    else if (name == "--clients") o.Clients = std::stoul(value);
    else if (name == "--count") o.Count = std::stoul(value);
    else if (name == "--threads") o.Threads = std::stoul(value);
    else if (name == "--parallel") o.Parallel = std::stoul(value);
    else if (name == "--repeat") o.Repeat = std::stoul(value);
    else if (name == "--bytes") o.Bytes = std::stoul(value);
    else if (name == "--min-available-mb") o.MinAvailableMb = std::stoul(value);
    else if (name == "--seconds") o.Seconds = std::stod(value);
    else if (name == "--open-seconds") o.OpenSeconds = std::stod(value);
    else Fail("unknown option " + name);
  }
  if (o.Kind != "ours" && o.Kind != "dovecot" && o.Kind != "responder") Fail("--kind: ours, dovecot or responder");
  return o;
}

// Raises the soft limit on open files to the hard limit, since hold keeps one socket per held
// dialogue; failures are ignored.
void RaiseFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Values is taken by copy, so sorting leaves the caller's vector alone. Interpolates linearly
// between ranks: for {1, 2, 3, 4} and P 0.5, rank is 1.5, giving 2 + 0.5 × (3 − 2) = 2.5. An empty
// input gives 0.
double Percentile(std::vector<double> Values, double P) {
  if (Values.empty()) return 0;
  std::sort(Values.begin(), Values.end());
  const double rank = P * static_cast<double>(Values.size() - 1);
  const std::size_t low = static_cast<std::size_t>(rank);
  const std::size_t high = std::min(low + 1, Values.size() - 1);
  return Values[low] + (Values[high] - Values[low]) * (rank - static_cast<double>(low));
}

void PrintErrors(const TRunTotals& Totals) {
  for (const std::string& e : Totals.Errors) std::fprintf(stderr, "pop3load: dialogue failed: %s\n", e.c_str());
}

// The login part of a script: greeting, USER, PASS.
void AddLogin(TScript& S, std::deque<std::string>& Texts, const TProfile& P, const TAccount& A) {
  Texts.push_back(P.Greeting());
  S.Steps.push_back({"", Texts.back()});
  Texts.push_back(P.User(A));
  S.Steps.push_back({"USER " + A.User + "\r\n", Texts.back()});
  Texts.push_back(P.Pass(A));
  S.Steps.push_back({"PASS " + A.Password + "\r\n", Texts.back()});
}

// ---------------------------------------------------------------------------
// Scenarios.

int Logins(const TOptions& O, TCorpus& Corpus, const TProfile& P) {
  // Every reply text is made before the clock starts.
  std::deque<std::string> texts;
  // One script per small user, each also asking STAT and QUIT.
  std::vector<TScript> scripts;
  for (std::size_t i = 0; i < Corpus.SmallUserCount(); ++i) {
    const TAccount& a = Corpus.SmallUser(i);
    TScript s;
    AddLogin(s, texts, P, a);
    texts.push_back(P.Stat(a.Count, a.Total));
    s.Steps.push_back({"STAT\r\n", texts.back()});
    texts.push_back(P.Quit(false));
    s.Steps.push_back({"QUIT\r\n", texts.back()});
    scripts.push_back(std::move(s));
  }
  auto source = [&](std::size_t I, TScript& S) {
    // Count dialogues in all, cycling through the scripts; with 1000 small users and Count 2000,
    // each account logs in twice.
    if (I >= O.Count) return false;
    S = scripts[I % scripts.size()];
    return true;
  };
  const Clock::time_point start = Clock::now();
  // Clients is the number of dialogues open at once across Threads loops.
  const TRunTotals totals = RunDialogues(O.Port, O.Threads, O.Clients, source, nullptr, O.Seconds);
  const double elapsed = Seconds(start, Clock::now());
  PrintErrors(totals);
  std::printf("RESULT scenario=logins clients=%zu ok=%zu failed=%zu seconds=%.4f value=%.1f unit=logins/s\n",
              O.Clients, totals.Ok, totals.Failed, elapsed, static_cast<double>(totals.Ok) / elapsed);
  return totals.Failed == 0 ? 0 : 1;
}

// RETR of message 1, Repeat dialogues one after the other; each transfer
// timed from the command to the last byte of the reply.
int Retr(const TOptions& O, TCorpus& Corpus, const TProfile& P) {
  // "huge" is the account used when --user is not given.
  const TAccount& a = Corpus.Account(O.User.empty() ? "huge" : O.User);
  // The message is read, hashed and stuffed before the run, so the timing covers only the
  // transfer.
  const std::string reply = P.RetrHead(a.Messages[0]) + MultiLineBody(Corpus.MessageBytes(a, 1));
  std::deque<std::string> texts;
  TScript script;
  AddLogin(script, texts, P, a);
  // This Expect views the local reply, which outlives the run.
  script.Steps.push_back({"RETR 1\r\n", reply});
  texts.push_back(P.Quit(false));
  script.Steps.push_back({"QUIT\r\n", texts.back()});
  std::vector<double> rates;
  auto source = [&](std::size_t I, TScript& S) {
    if (I >= O.Repeat) return false;
    S = script;
    return true;
  };
  auto onOk = [&](std::size_t, TOutcome& Out) {
    // The steps are greeting, USER, PASS, RETR and QUIT, so Sent[3] to Times[4] spans the RETR. It
    // is unstuffed size over that time; for example, 100,000,000 bytes in 0.5 s give 200 MB/s.
    rates.push_back(static_cast<double>(a.Messages[0].Size) / 1e6 / Seconds(Out.Sent[3], Out.Times[4]));
  };
  // One thread, one dialogue at a time, so the transfers never overlap.
  const TRunTotals totals = RunDialogues(O.Port, 1, 1, source, onOk, O.Seconds);
  PrintErrors(totals);
  std::printf("RESULT scenario=retr ok=%zu failed=%zu value=%.1f best=%.1f unit=MB/s\n", totals.Ok, totals.Failed,
              Percentile(rates, 0.5), rates.empty() ? 0.0 : *std::max_element(rates.begin(), rates.end()));
  return totals.Failed == 0 ? 0 : 1;
}

// The raw TCP limit: an in-process sender answers a one-byte request with
// the same bytes as the RETR reply of the big message, written in 1 MiB
// blocks; the receiver is the same loop that checks RETR.
int Loopback(const TOptions& O, TCorpus& Corpus, const TProfile& P) {
  const TAccount& a = Corpus.Account(O.User.empty() ? "huge" : O.User);
  const std::string blob = P.RetrHead(a.Messages[0]) + MultiLineBody(Corpus.MessageBytes(a, 1));
  // Binding to port 0 lets the system pick a free port, which getsockname reads back; --port is
  // not used.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 16) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    Fail(std::string("loopback listener: ") + std::strerror(errno));
  }
  std::thread sender([&] {
    for (std::size_t r = 0; r < O.Repeat; ++r) {
      // Accepts Repeat connections, one after another. It waits for any request bytes, then sends
      // the blob and closes, and that close is the EOF the script expects.
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      char request[8];
      if (::recv(fd, request, sizeof request, 0) > 0) {
        std::size_t sent = 0;
        while (sent < blob.size()) {
          const ssize_t n = ::send(fd, blob.data() + sent, std::min<std::size_t>(blob.size() - sent, 1 << 20),
                                   MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<std::size_t>(n);
        }
      }
      ::close(fd);
    }
  });
  TScript script;
  // A single step with no greeting: the one-byte command and the whole blob as its reply, so
  // Sent[0] to Times[1] is the transfer.
  script.Steps.push_back({"R", blob});
  std::vector<double> rates;
  auto source = [&](std::size_t I, TScript& S) {
    if (I >= O.Repeat) return false;
    S = script;
    return true;
  };
  auto onOk = [&](std::size_t, TOutcome& Out) {
    rates.push_back(static_cast<double>(a.Messages[0].Size) / 1e6 / Seconds(Out.Sent[0], Out.Times[1]));
  };
  const TRunTotals totals = RunDialogues(ntohs(address.sin_port), 1, 1, source, onOk, O.Seconds);
  sender.join();
  ::close(listener);
  PrintErrors(totals);
  std::printf("RESULT scenario=loopback ok=%zu failed=%zu value=%.1f best=%.1f unit=MB/s\n", totals.Ok,
              totals.Failed, Percentile(rates, 0.5), rates.empty() ? 0.0 : *std::max_element(rates.begin(), rates.end()));
  return totals.Failed == 0 ? 0 : 1;
}

// LIST, RETR of every message, QUIT: messages per second from LIST to the
// reply of QUIT.
int Download(const TOptions& O, TCorpus& Corpus, const TProfile& P) {
  // "big1000" is the account used when --user is not given.
  const TAccount& a = Corpus.Account(O.User.empty() ? "big1000" : O.User);
  std::deque<std::string> texts;
  TScript script;
  AddLogin(script, texts, P, a);
  texts.push_back(P.List(a));
  script.Steps.push_back({"LIST\r\n", texts.back()});
  // The index of the LIST step, which is 3 after the login steps; timing starts at its command.
  const std::size_t first = script.Steps.size() - 1;
  for (int n = 1; n <= a.Count; ++n) {
    // Every message reply is read, hashed and stuffed before the run and stays in memory for it.
    texts.push_back(P.RetrHead(a.Messages[static_cast<std::size_t>(n - 1)]) +
                    MultiLineBody(Corpus.MessageBytes(a, n)));
    script.Steps.push_back({"RETR " + std::to_string(n) + "\r\n", texts.back()});
  }
  texts.push_back(P.Quit(false));
  script.Steps.push_back({"QUIT\r\n", texts.back()});
  // For example, with 1000 messages, the RETR steps are indices 4..1003, QUIT is 1004 and its
  // reply is Times[1005].
  const std::size_t last = script.Steps.size() - 1;
  std::vector<double> rates;
  auto source = [&](std::size_t I, TScript& S) {
    if (I >= O.Repeat) return false;
    S = script;
    return true;
  };
  auto onOk = [&](std::size_t, TOutcome& Out) {
    // Messages per second: Count over the time from LIST sent to the QUIT reply complete.
    rates.push_back(a.Count / Seconds(Out.Sent[first], Out.Times[last + 1]));
  };
  const TRunTotals totals = RunDialogues(O.Port, 1, 1, source, onOk, O.Seconds);
  PrintErrors(totals);
  std::printf("RESULT scenario=download ok=%zu failed=%zu value=%.1f unit=messages/s\n", totals.Ok, totals.Failed,
              Percentile(rates, 0.5));
  return totals.Failed == 0 ? 0 : 1;
}

// Reads /proc/meminfo as key, value, unit triples and turns MemAvailable from kB into MiB. It
// returns 0 when the key is not found, which makes Hold stop opening.
std::size_t MemAvailableMb() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  std::size_t value = 0;
  std::string unit;
  while (in >> key >> value >> unit) {
    if (key == "MemAvailable:") return value / 1024;
  }
  return 0;
}

// Clients logged-in dialogues held open, Parallel logging in at a time; the
// opening stops early when the machine's available memory falls below
// MinAvailableMb (Dovecot's process per client). "HELD n failed" is printed
// when they are in; a line on standard input (or its end) lets them QUIT.
int Hold(const TOptions& O, TCorpus& Corpus, const TProfile& P) {
  // Each script is login, then QUIT, with the PASS step parked so that each dialogue waits logged
  // in.
  std::deque<std::string> texts;
  std::vector<TScript> scripts;
  for (std::size_t i = 0; i < Corpus.SmallUserCount(); ++i) {
    const TAccount& a = Corpus.SmallUser(i);
    TScript s;
    AddLogin(s, texts, P, a);
    s.Steps.back().Park = true;
    texts.push_back(P.Quit(false));
    s.Steps.push_back({"QUIT\r\n", texts.back()});
    scripts.push_back(std::move(s));
  }
  // This run has its own counter, because it drives one TEngine directly instead of RunDialogues.
  std::atomic<std::size_t> next{0};
  std::atomic<bool> lowMemory{false};
  std::size_t okCount = 0, failed = 0;
  std::vector<std::string> errors;
  const Clock::time_point start = Clock::now();
  std::atomic<bool> outOfTime{false};
  auto source = [&](std::size_t I, TScript& S) {
    if (I >= O.Clients) return false;
    if (I % 100 == 0 && MemAvailableMb() < O.MinAvailableMb) {
      lowMemory = true;
      return false;
    }
    // OpenSeconds counts from before the first dialogue opened.
    if (Seconds(start, Clock::now()) > O.OpenSeconds) {
      outOfTime = true;
      return false;
    }
    S = scripts[I % scripts.size()];
    return true;
  };
  // The sink needs no lock, because the single engine runs on this thread.
  auto sink = [&](std::size_t, TOutcome& Out) {
    if (Out.Ok) {
      ++okCount;
    } else {
      ++failed;
      if (errors.size() < 5) errors.push_back(Out.Error);
    }
  };
  // Parallel, not Clients, is the concurrency. Parked dialogues free their slot, so up to Parallel
  // log in at once while the held count grows toward Clients.
  TEngine engine(O.Port, O.Parallel, source, sink, &next);
  // Returns when every open dialogue is parked and no more may start, or at the deadline, when the
  // ones still logging in fail. held is the number parked.
  const std::size_t held = engine.Run(O.Seconds);
  for (const std::string& e : errors) std::fprintf(stderr, "pop3load: dialogue failed: %s\n", e.c_str());
  std::printf("HELD %zu failed=%zu seconds=%.2f low_memory=%d out_of_time=%d\n", held, failed,
              Seconds(start, Clock::now()), lowMemory ? 1 : 0, outOfTime ? 1 : 0);
  // Flushed so a driver reading the pipe sees the HELD line while the dialogues are still held.
  std::fflush(stdout);
  char line[64];
  (void)!std::fgets(line, sizeof line, stdin);
  engine.Resume();
  // A second Run with a fresh deadline reads the QUIT replies and the closes.
  engine.Run(O.Seconds);
  for (const std::string& e : errors) std::fprintf(stderr, "pop3load: dialogue failed: %s\n", e.c_str());
  // ok counts dialogues that finished QUIT. Any failure, during opening or at QUIT, makes the exit
  // status 1.
  std::printf("RESULT scenario=hold held=%zu ok=%zu failed=%zu low_memory=%d\n", held, okCount, failed,
              lowMemory ? 1 : 0);
  return failed == 0 ? 0 : 1;
}

// Looks in the folder itself and in its cur and new subfolders, skipping any that are missing. It
// counts entries whose name ends in ".eml" or contains ",S=", and skips directories reported by
// d_type.
std::size_t CountMessageFiles(const std::string& Folder) {
  std::size_t count = 0;
  for (const char* sub : {"", "/cur", "/new"}) {
    DIR* dir = ::opendir((Folder + sub).c_str());
    if (dir == nullptr) continue;
    while (const dirent* e = ::readdir(dir)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == ".." || e->d_type == DT_DIR) continue;
      const bool eml = name.size() > 4 && name.substr(name.size() - 4) == ".eml";
      const bool maildir = name.find(",S=") != std::string_view::npos;
      if (eml || maildir) ++count;
    }
    ::closedir(dir);
  }
  return count;
}

// DELE of every message, then QUIT: the time from QUIT to its reply, and to
// the moment Folder holds no message file; then a new login must find the
// mailbox empty.
int Delete(const TOptions& O, TCorpus& Corpus, const TProfile& P) {
  const TAccount& a = Corpus.Account(O.User.empty() ? "dele1000" : O.User);
  // The folder is checked before connecting: it must hold exactly Count message files, or the
  // process exits.
  if (O.Folder.empty()) Fail("delete needs --folder");
  if (CountMessageFiles(O.Folder) != static_cast<std::size_t>(a.Count)) {
    Fail("the mailbox folder " + O.Folder + " does not hold the " + std::to_string(a.Count) + " messages");
  }
  std::deque<std::string> texts;
  TScript script;
  AddLogin(script, texts, P, a);
  for (int n = 1; n <= a.Count; ++n) {
    texts.push_back(P.Dele(n));
    script.Steps.push_back({"DELE " + std::to_string(n) + "\r\n", texts.back()});
  }
  // Deleted is true, so the other profile expects its "messages deleted" QUIT text.
  texts.push_back(P.Quit(true));
  script.Steps.push_back({"QUIT\r\n", texts.back()});
  // The QUIT step's index: for example, with 1000 messages it is 3 + 1000 = 1003, and its reply is
  // Times[1004].
  const std::size_t quit = script.Steps.size() - 1;
  double quitSeconds = 0;
  Clock::time_point quitSent;
  auto source = [&](std::size_t I, TScript& S) {
    if (I >= 1) return false;
    S = script;
    return true;
  };
  auto onOk = [&](std::size_t, TOutcome& Out) {
    quitSent = Out.Sent[quit];
    quitSeconds = Seconds(Out.Sent[quit], Out.Times[quit + 1]);
  };
  // Not const, so the folder check and the new login below can add their failures.
  TRunTotals totals = RunDialogues(O.Port, 1, 1, source, onOk, O.Seconds);
  double emptySeconds = -1;
  if (totals.Failed == 0) {
    const Clock::time_point limit = Clock::now() + std::chrono::seconds(10);
    // Polls every 200 µs for up to 10 s. emptySeconds is measured from when QUIT was sent, not
    // from its reply.
    while (Clock::now() < limit) {
      if (CountMessageFiles(O.Folder) == 0) {
        emptySeconds = Seconds(quitSent, Clock::now());
        break;
      }
      ::usleep(200);
    }
    if (emptySeconds < 0) {
      ++totals.Failed;
      totals.Errors.push_back("the mailbox folder still holds messages 10 s after QUIT");
    }
    // A new login sees an empty mailbox.
    TAccount empty = a;
    empty.Count = 0;
    empty.Total = 0;
    empty.Messages.clear();
    TScript check;
    // The same texts deque is reused; pushing more keeps the earlier views valid.
    AddLogin(check, texts, P, empty);
    texts.push_back(P.Stat(0, 0));
    check.Steps.push_back({"STAT\r\n", texts.back()});
    texts.push_back(P.Quit(false));
    check.Steps.push_back({"QUIT\r\n", texts.back()});
    auto checkSource = [&](std::size_t I, TScript& S) {
      if (I >= 1) return false;
      S = check;
      return true;
    };
    const TRunTotals after = RunDialogues(O.Port, 1, 1, checkSource, nullptr, O.Seconds);
    // Only failures and errors of the check are added, so ok still reports the delete dialogue
    // alone.
    totals.Failed += after.Failed;
    totals.Errors.insert(totals.Errors.end(), after.Errors.begin(), after.Errors.end());
  }
  PrintErrors(totals);
  std::printf("RESULT scenario=delete ok=%zu failed=%zu value=%.2f empty_ms=%.2f unit=ms\n", totals.Ok,
              totals.Failed, quitSeconds * 1e3, emptySeconds * 1e3);
  return totals.Failed == 0 ? 0 : 1;
}

// Count logins to one mailbox, one after the other: PASS until its reply.
int LoginTime(const TOptions& O, TCorpus& Corpus, const TProfile& P) {
  // "big10k" is the account used when --user is not given.
  const TAccount& a = Corpus.Account(O.User.empty() ? "big10k" : O.User);
  std::deque<std::string> texts;
  TScript script;
  AddLogin(script, texts, P, a);
  texts.push_back(P.Quit(false));
  script.Steps.push_back({"QUIT\r\n", texts.back()});
  std::vector<double> times;
  auto source = [&](std::size_t I, TScript& S) {
    if (I >= O.Count) return false;
    S = script;
    return true;
  };
  // PASS is step 2, so Sent[2] to Times[3] is the login's own time, in milliseconds.
  auto onOk = [&](std::size_t, TOutcome& Out) { times.push_back(Seconds(Out.Sent[2], Out.Times[3]) * 1e3); };
  const TRunTotals totals = RunDialogues(O.Port, 1, 1, source, onOk, O.Seconds);
  PrintErrors(totals);
  std::printf("RESULT scenario=logintime ok=%zu failed=%zu value=%.3f p99=%.3f unit=ms\n", totals.Ok, totals.Failed,
              Percentile(times, 0.5), Percentile(times, 0.99));
  return totals.Failed == 0 ? 0 : 1;
}

// ---------------------------------------------------------------------------
// The responder: a trivial POP3 server that answers from memory with the
// corvaneMail texts, one epoll loop. It does only what the scenarios ask.

class TResponder {
 public:
  // Builds the RETR replies of three accounts up front; RETR for any other user answers -ERR. The
  // listener is non-blocking so that Accept can drain it. Its epoll data is nullptr, which Run
  // uses to tell it apart from connections.
  TResponder(TCorpus& Corpus, int Port) : FCorpus(Corpus) {
    for (const char* user : {"big1000", "huge", "dots"}) {
      TAccount& a = Corpus.Account(user);
      auto& replies = FRetr[user];
      for (int n = 1; n <= a.Count; ++n) {
        replies.push_back(FProfile.RetrHead(a.Messages[static_cast<std::size_t>(n - 1)]) +
                          MultiLineBody(Corpus.MessageBytes(a, n)));
      }
    }
    FListener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    (void)::setsockopt(FListener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(Port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(FListener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(FListener, 4096) != 0) {
      Fail(std::string("responder: bind/listen: ") + std::strerror(errno));
    }
    FEpoll = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = nullptr;
    (void)::epoll_ctl(FEpoll, EPOLL_CTL_ADD, FListener, &event);
  }

  // Never returns. READY is printed and flushed once the socket listens, so a driver can wait for
  // it. When EPOLLOUT is set, a write that closes the connection skips the read for that event.
  void Run() {
    std::printf("READY\n");
    std::fflush(stdout);
    std::vector<epoll_event> events(256);
    std::vector<char> buffer(64 * 1024);
    for (;;) {
      const int n = ::epoll_wait(FEpoll, events.data(), static_cast<int>(events.size()), -1);
      for (int i = 0; i < n; ++i) {
        auto* c = static_cast<TConnection*>(events[static_cast<std::size_t>(i)].data.ptr);
        if (c == nullptr) {
          Accept();
          continue;
        }
        if ((events[static_cast<std::size_t>(i)].events & EPOLLOUT) != 0 && !Write(c)) continue;
        if ((events[static_cast<std::size_t>(i)].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) Read(c, buffer);
      }
    }
  }

 private:
  // Out is always sent before Big. Big views a string in FRetr, which does not change after the
  // constructor. In holds bytes of a line not yet complete.
  struct TConnection {
    int Fd = -1;
    std::string In;
    std::string Out;             // small replies
    std::string_view Big;        // a RETR reply still being written
    const TAccount* Account = nullptr;
    std::string User;
    bool LoggedIn = false;
    bool Closing = false;
  };

  // Accepts until accept4 fails, so the whole backlog is taken on one event. Each new connection
  // gets its greeting at once.
  void Accept() {
    for (;;) {
      const int fd = ::accept4(FListener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      auto* c = new TConnection;
      c->Fd = fd;
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.ptr = c;
      (void)::epoll_ctl(FEpoll, EPOLL_CTL_ADD, fd, &event);
      c->Out = FProfile.Greeting();
      Write(c);
    }
  }

  // Frees the connection; the caller must not touch C afterwards.
  void Close(TConnection* C) {
    ::close(C->Fd);
    delete C;
  }

  // False when the connection was closed.
  bool Write(TConnection* C) {
    while (!C->Out.empty() || !C->Big.empty()) {
      std::string_view piece = !C->Out.empty() ? std::string_view(C->Out) : C->Big;
      const ssize_t n = ::send(C->Fd, piece.data(), piece.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EAGAIN) {
        epoll_event event{};
        event.events = EPOLLIN | EPOLLOUT;
        event.data.ptr = C;
        (void)::epoll_ctl(FEpoll, EPOLL_CTL_MOD, C->Fd, &event);
        return true;
      }
      if (n <= 0) {
        Close(C);
        return false;
      }
      if (!C->Out.empty()) {
        C->Out.erase(0, static_cast<std::size_t>(n));
      } else {
        C->Big.remove_prefix(static_cast<std::size_t>(n));
      }
    }
    if (C->Closing) {
      Close(C);
      return false;
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = C;
    (void)::epoll_ctl(FEpoll, EPOLL_CTL_MOD, C->Fd, &event);
    return true;
  }

  void Read(TConnection* C, std::vector<char>& Buffer) {
    const ssize_t n = ::recv(C->Fd, Buffer.data(), Buffer.size(), 0);
    // EAGAIN leaves the connection open; an error or EOF closes it.
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) {
      Close(C);
      return;
    }
    C->In.append(Buffer.data(), static_cast<std::size_t>(n));
    std::size_t end;
    // Answers each complete line, but not while a RETR reply is still unsent. Such lines stay in
    // In until the next read.
    while (C->Big.empty() && (end = C->In.find("\r\n")) != std::string::npos) {
      const std::string line = C->In.substr(0, end);
      C->In.erase(0, end + 2);
      Answer(C, line);
    }
    Write(C);
  }

  // Splits the line at the first space into command and argument. USER accepts any name. PASS
  // looks up that name in the corpus, so an unknown name or a PASS without USER ends the whole
  // process through Fail. Before login, only USER, PASS and QUIT are answered with +OK.
  void Answer(TConnection* C, const std::string& Line) {
    const std::size_t blank = Line.find(' ');
    const std::string word = Line.substr(0, blank);
    const std::string arg = blank == std::string::npos ? std::string() : Line.substr(blank + 1);
    if (word == "USER") {
      C->User = arg;
      TAccount probe;
      probe.User = arg;
      C->Out += FProfile.User(probe);
    } else if (word == "PASS") {
      C->Account = &FCorpus.Account(C->User);
      if (C->Account->Password != arg) {
        C->Out += "-ERR invalid User/Password\r\n";
        return;
      }
      C->LoggedIn = true;
      C->Out += FProfile.Pass(*C->Account);
    } else if (word == "STAT" && C->LoggedIn) {
      C->Out += FProfile.Stat(C->Account->Count, C->Account->Total);
    } else if (word == "LIST" && C->LoggedIn) {
      C->Out += FProfile.List(*C->Account);
    } else if (word == "RETR" && C->LoggedIn) {
      const auto it = FRetr.find(C->User);
      // atoi gives 0 for a non-number, which the range check below turns into -ERR.
      const int n = std::atoi(arg.c_str());
      if (it == FRetr.end() || n < 1 || n > static_cast<int>(it->second.size())) {
        C->Out += "-ERR no such message " + arg + "\r\n";
      } else {
        // Only the view is set; Write streams the prebuilt reply from FRetr.
        C->Big = it->second[static_cast<std::size_t>(n - 1)];
      }
    } else if (word == "QUIT") {
      C->Out += FProfile.Quit(false);
      // The QUIT reply is sent first, and Write closes the connection after it.
      C->Closing = true;
    } else {
      C->Out += "-ERR command unknown\r\n";
    }
  }

  TCorpus& FCorpus;
  TProfile FProfile;
  // The prebuilt RETR replies per user, message n at index n - 1.
  std::map<std::string, std::vector<std::string>> FRetr;
  int FListener = -1;
  int FEpoll = -1;
};

}  // namespace

// The corpus is loaded, and the account files parsed, before any command runs, so every command
// needs a corpus folder. Loopback and responder run before the --port check: loopback picks its
// own port.
int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  RaiseFileLimit();
  const TOptions o = ParseOptions(argc, argv);
  TCorpus corpus(o.Corpus);
  TProfile profile;
  // Both "ours" and "responder" use the Ours texts, since the responder answers with them.
  profile.Ours = o.Kind != "dovecot";
  if (o.Command == "responder") {
    TResponder responder(corpus, o.Port);
    responder.Run();
    return 0;
  }
  if (o.Command == "loopback") return Loopback(o, corpus, profile);
  if (o.Port <= 0) Fail("--port is needed");
  if (o.Command == "logins") return Logins(o, corpus, profile);
  if (o.Command == "retr") return Retr(o, corpus, profile);
  if (o.Command == "download") return Download(o, corpus, profile);
  if (o.Command == "hold") return Hold(o, corpus, profile);
  if (o.Command == "delete") return Delete(o, corpus, profile);
  if (o.Command == "logintime") return LoginTime(o, corpus, profile);
  Fail("unknown command " + o.Command);
}
