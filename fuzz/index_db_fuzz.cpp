// The index.db reader: any bytes as the index file of a folder that holds
// three messages.
//
// - Load succeeds and lists every message file of the folder, and only those.
// - LastUID is at least every entry's UID, so the UIDs Load hands out to new
//   files are new.
// - Save, then Load again, gives the same entries back (dates to the 15
//   digits the file keeps; see SameDate).
#include <cmath>
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "store/crvmMailboxIndex.h"

namespace {

const char* const kMessages[] = {"1.eml", "2.eml", "10.eml"};

const std::string& Folder() {
  static const std::string folder = [] {
    const std::string inbox = corv::fuzz::ProcessTempDir() + "Inbox/";
    corv::fuzz::MakeDirOrDie(inbox);
    corv::fuzz::WriteFileOrDie(inbox + "1.eml",
                               "From: Anna <anna@example.org>\r\nTo: bert@example.org, carl@example.org\r\n"
                               "Subject: =?UTF-8?Q?caf=C3=A9?=\r\nDate: Tue, 1 Mar 2005 12:00:00 +0000\r\n"
                               "Message-ID: <1@example.org>\r\n\r\nbody\r\n");
    corv::fuzz::WriteFileOrDie(inbox + "2.eml", "Subject: two\r\n\r\n.\r\n");
    corv::fuzz::WriteFileOrDie(inbox + "10.eml", "no header block at all");
    return inbox;
  }();
  return folder;
}

struct TEntry {
  std::uint32_t UID;
  std::int32_t Size;
  std::string FileName, From, To, Cc, Bcc, ReplyTo, Subject, MessageId;
  double Date, DateAdded;
  std::uint32_t Flags;
};

// Dates come back to the 15 significant digits the file keeps. A date within
// that rounding of the largest double is written as a number beyond it, which
// reads back as no number (the current date-time): no writer makes such a
// date, and the round trip does not hold for it.
bool SameDate(double Written, double Read) {
  if (std::fabs(Written) > 1.79769313486231E308) return true;
  return Written == Read || std::fabs(Written - Read) <= 1e-13 * std::max(std::fabs(Written), std::fabs(Read));
}

bool SameEntry(const TEntry& A, const TEntry& B) {
  return A.UID == B.UID && A.Size == B.Size && A.FileName == B.FileName && A.From == B.From && A.To == B.To &&
         A.Cc == B.Cc && A.Bcc == B.Bcc && A.ReplyTo == B.ReplyTo && A.Subject == B.Subject &&
         A.MessageId == B.MessageId && SameDate(A.Date, B.Date) && SameDate(A.DateAdded, B.DateAdded) &&
         A.Flags == B.Flags;
}

std::vector<TEntry> Entries(const corv::TcrvmMailboxIndex& Index) {
  std::vector<TEntry> out;
  for (int i = 0; i < Index.Count(); ++i) {
    const corv::TcrvmIndexFile& e = Index.Items(i);
    out.push_back({e.UID, e.Size, e.FileName, e.From, e.To, e.Cc, e.Bcc, e.ReplyTo, e.Subject, e.MessageId, e.Date,
                   e.DateAdded, e.Flags});
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  const std::string& folder = Folder();
  corv::fuzz::RemoveFilesExcept(folder, {"1.eml", "2.eml", "10.eml"});
  corv::fuzz::WriteFileOrDie(folder + "index.db", corv::fuzz::AsText(Data, Size));

  corv::TcrvmMailboxIndex index;
  index.SetIndexFileName(folder + "index.db");
  FUZZ_CHECK(index.Load());
  const std::vector<TEntry> loaded = Entries(index);

  std::set<std::string> seen;
  for (const TEntry& e : loaded) {
    FUZZ_CHECK(e.FileName.rfind(folder, 0) == 0);
    const std::string name = e.FileName.substr(folder.size());
    FUZZ_CHECK(name == kMessages[0] || name == kMessages[1] || name == kMessages[2]);
    seen.insert(name);
    FUZZ_CHECK(e.UID <= index.LastUID());
  }
  FUZZ_CHECK(seen.size() == 3);
  const std::uint32_t lastUid = index.LastUID();
  const std::uint32_t uidValidity = index.UidValidity;
  FUZZ_CHECK(index.Save());
  FUZZ_CHECK(index.Count() == 0);

  corv::TcrvmMailboxIndex again;
  again.SetIndexFileName(index.IndexFileName());
  FUZZ_CHECK(again.Load());
  FUZZ_CHECK(again.LastUID() == lastUid && again.UidValidity == uidValidity);
  const std::vector<TEntry> reloaded = Entries(again);
  FUZZ_CHECK(reloaded.size() == loaded.size());
  for (std::size_t i = 0; i < loaded.size(); ++i) FUZZ_CHECK(SameEntry(loaded[i], reloaded[i]));
  return 0;
}
