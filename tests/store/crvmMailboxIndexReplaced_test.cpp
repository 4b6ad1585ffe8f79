// An index.db replaced by another machine between its open and its read. On
// a network file system (GlusterFS with its default caching) the fstat or
// read of the file just opened then fails with ENOENT or ESTALE. This test
// program stands in for such a file system: it wraps fstat() and read() for
// the whole executable, and when armed, the first calls on the index file
// replace it with a new one and fail as the network file system would. It
// also wraps getdents64(), for a folder whose listing fails (EIO).
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "store/crvmMailboxIndex.h"
#include "support/TempDir.h"

namespace {

enum class TCall { Fstat, Read };

// What the stand-in does: on the first Failures calls of kind Call on a
// descriptor of Path, it renames Replacement over Path and fails with Error.
struct TStandIn {
  std::atomic<bool> Armed{false};
  TCall Call = TCall::Fstat;
  int Error = 0;
  std::atomic<int> Failures{0};
  std::string Path, Replacement;
};
TStandIn gStandIn;

// True when Fd is open on gStandIn.Path and the stand-in is to fail this call.
bool Strikes(int Fd, TCall Call) {
  if (!gStandIn.Armed.load() || gStandIn.Call != Call || gStandIn.Failures.load() <= 0) return false;
  char link[64], target[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", Fd);
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n <= 0 || std::string(target, static_cast<std::size_t>(n)) != gStandIn.Path) return false;
  gStandIn.Failures.fetch_sub(1);
  // Another writer's new file takes the name; the one open here is gone.
  if (::link(gStandIn.Replacement.c_str(), (gStandIn.Path + ".new").c_str()) != 0 ||
      ::rename((gStandIn.Path + ".new").c_str(), gStandIn.Path.c_str()) != 0) {
    std::abort();
  }
  errno = gStandIn.Error;
  return true;
}

}  // namespace

extern "C" int fstat(int Fd, struct stat* Status) {
  using TFstat = int (*)(int, struct stat*);
  static const TFstat next = reinterpret_cast<TFstat>(dlsym(RTLD_NEXT, "fstat"));
  if (Strikes(Fd, TCall::Fstat)) return -1;
  return next(Fd, Status);
}

extern "C" ssize_t read(int Fd, void* Buffer, size_t Size) {
  using TRead = ssize_t (*)(int, void*, size_t);
  static const TRead next = reinterpret_cast<TRead>(dlsym(RTLD_NEXT, "read"));
  if (Strikes(Fd, TCall::Read)) return -1;
  return next(Fd, Buffer, Size);
}

std::atomic<bool> gListingFails{false};

extern "C" ssize_t getdents64(int Fd, void* Buffer, size_t Size) {
  using TGetdents = ssize_t (*)(int, void*, size_t);
  static const TGetdents next = reinterpret_cast<TGetdents>(dlsym(RTLD_NEXT, "getdents64"));
  if (gListingFails.load()) {
    errno = EIO;
    return -1;
  }
  return next(Fd, Buffer, Size);
}

namespace corv::test {
namespace {

std::string IndexText(std::uint32_t FirstUid) {
  return "VERSION=1.00\r\nLAST UID=" + std::to_string(FirstUid + 1) + "\r\nUID VALIDITY=77\r\n" +
         std::to_string(FirstUid) + ",a.eml,10,,,,,,,0,0,,0\r\n" + std::to_string(FirstUid + 1) +
         ",b.eml,10,,,,,,,0,0,,0\r\n";
}

TEST(ReplacedIndexTest, ReplacedBetweenOpenAndReadIsOpenedOnceMore) {
  struct Case {
    const char* name;
    TCall call;
    int error;
    int failures;     // calls on the index file that find it replaced
    bool loads;       // the new file is read
  } cases[] = {
      {"fstat finds the file gone", TCall::Fstat, ENOENT, 1, true},
      {"read finds the file stale", TCall::Read, ESTALE, 1, true},
      {"read finds it gone", TCall::Read, ENOENT, 1, true},
      {"replaced again after the second open", TCall::Fstat, ENOENT, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir root;
    const std::string inbox = root / "anna/Inbox/";
    MakeDirs(inbox);
    WriteFile(inbox + "a.eml", "Subject: a\r\n\r\nx\r\n");
    WriteFile(inbox + "b.eml", "Subject: b\r\n\r\nx\r\n");
    WriteFile(inbox + "index.db", IndexText(1));
    WriteFile(root / "replacement", IndexText(7));
    gStandIn.Path = inbox + "index.db";
    gStandIn.Replacement = root / "replacement";
    gStandIn.Call = c.call;
    gStandIn.Error = c.error;
    gStandIn.Failures = c.failures;

    TcrvmMailboxIndex index;
    index.SetIndexFileName(inbox + "index.db");
    index.TrustStamps = false;  // as with SHARED STORE
    gStandIn.Armed = true;
    const bool loaded = index.Load();
    gStandIn.Armed = false;
    EXPECT_EQ(gStandIn.Failures.load(), 0);
    EXPECT_EQ(loaded, c.loads) << index.LastErrorString;
    if (loaded != c.loads) continue;
    if (c.loads) {
      // The file in place, never "no messages" and never a numbering of its own.
      ASSERT_EQ(index.Count(), 2);
      EXPECT_EQ(index.Items(0).UID, 7u);
      EXPECT_EQ(index.Items(1).UID, 8u);
      EXPECT_EQ(index.UidValidity, 77u);
      continue;
    }
    // Given up: a failure that names the file and the reason, not a mailbox
    // without messages, and nothing written.
    EXPECT_FALSE(index.FolderMissing());
    EXPECT_NE(index.LastErrorString.find(inbox + "index.db"), std::string::npos) << index.LastErrorString;
    EXPECT_NE(index.LastErrorString.find("No such file or directory"), std::string::npos) << index.LastErrorString;
    EXPECT_EQ(index.Count(), 0);
    EXPECT_FALSE(index.Save());
    EXPECT_EQ(ReadFile(inbox + "index.db"), IndexText(7));
  }
}

// A folder whose listing fails is no mailbox without messages, whether its
// index file numbers them or is yet to be written.
TEST(ReplacedIndexTest, FolderThatCannotBeListedFailsTheLoad) {
  for (const bool indexed : {true, false}) {
    SCOPED_TRACE(indexed ? "index.db there" : "no index.db yet");
    const TempDir root;
    const std::string inbox = root / "anna/Inbox/";
    MakeDirs(inbox);
    WriteFile(inbox + "a.eml", "Subject: a\r\n\r\nx\r\n");
    WriteFile(inbox + "b.eml", "Subject: b\r\n\r\nx\r\n");
    if (indexed) WriteFile(inbox + "index.db", IndexText(1));
    TcrvmMailboxIndex index;
    index.SetIndexFileName(inbox + "index.db");
    index.TrustStamps = false;
    gListingFails = true;
    const bool loaded = index.Load();
    gListingFails = false;
    EXPECT_FALSE(loaded);
    EXPECT_FALSE(index.FolderMissing());
    EXPECT_NE(index.LastErrorString.find("Input/output error"), std::string::npos) << index.LastErrorString;
    EXPECT_FALSE(index.Save());
    // Nothing written (the index's lock file aside, which stays empty).
    EXPECT_EQ(ReadFile(inbox + "index.db"), indexed ? IndexText(1) : "");
    for (const std::string& name : FolderEntries(inbox)) {
      EXPECT_TRUE(name == "a.eml" || name == "b.eml" || name == "index.db.lock" || (indexed && name == "index.db"))
          << name;
    }
    EXPECT_TRUE(index.Load());  // once it lists again
    EXPECT_EQ(index.Count(), 2);
  }
}

}  // namespace
}  // namespace corv::test
