// The usage journal (usage.db) reader, and the size values of the quota keys.
//
// - A text that reads as a journal gives the same journal back when its
//   header and entries are written out again and read.
// - A text that is read as a size is digits with one optional suffix, and
//   the plain digits of its value read back as that value.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "common/crvmUtils.h"
#include "store/crvmMailboxUsage.h"

namespace {

bool SameJournal(const corv::TcrvmUsageJournalText& A, const corv::TcrvmUsageJournalText& B) {
  return A.Trusted == B.Trusted && A.HasIndex == B.HasIndex && (!A.HasIndex || A.Index == B.Index) &&
         A.Base == B.Base && A.Added == B.Added && A.Entries == B.Entries;
}

void CheckJournal(std::string_view Text) {
  corv::TcrvmUsageJournalText journal;
  if (!corv::ParseUsageJournal(Text, journal)) return;
  FUZZ_CHECK(Text.starts_with("VERSION=1\n"));
  // The entries, each of the most a message can count for, written again:
  // the sums of entries saturate, so rebuild them only where they did not.
  if (journal.Added.Bytes == UINT64_MAX) return;
  std::string again = corv::UsageJournalHeader(journal);
  std::uint64_t bytes = journal.Added.Bytes;
  for (std::size_t i = 0; i < journal.Entries; ++i) {
    const std::uint64_t size = i + 1 == journal.Entries ? bytes : 0;
    again += corv::UsageJournalEntry(size);
    bytes -= size;
  }
  corv::TcrvmUsageJournalText back;
  FUZZ_CHECK(corv::ParseUsageJournal(again, back));
  FUZZ_CHECK(SameJournal(journal, back));
}

void CheckSize(std::string_view Text) {
  const std::optional<std::uint64_t> value = corv::ParseSizeValue(Text);
  if (!value) return;
  const std::string_view trimmed = corv::TrimControl(Text);
  FUZZ_CHECK(!trimmed.empty() && trimmed.front() >= '0' && trimmed.front() <= '9');
  FUZZ_CHECK(corv::ParseSizeValue(std::to_string(*value)) == value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  const std::string_view text(reinterpret_cast<const char*>(Data), Size);
  CheckJournal(text);
  CheckSize(text.substr(0, 64));
  return 0;
}
