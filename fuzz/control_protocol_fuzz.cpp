// The control socket's protocol: any bytes, fed in pieces of any size, to
// the dialogue over a registry holding a few sessions.
//
// What must hold: every reply is whole (a status line, data lines, ".") and
// reads back as one, a session is kicked only when its name came in a
// request, and bytes after the dialogue closed are not answered.
#include <fuzzer/FuzzedDataProvider.h>

#include <cctype>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "admin/crvmControlProtocol.h"
#include "sessions/crvmSessionRegistry.h"

namespace {

class TFakeSession final : public corv::TcorvLiveSession {
 public:
  std::uint64_t BytesSent() const override { return 1234; }
  std::string_view StateName() const override { return "transaction"; }
  void Kick() override { ++Kicks; }
  int Kicks = 0;
};

void Check(bool Condition) {
  if (!Condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  FuzzedDataProvider provider(Data, Size);
  corv::TcorvSessionRegistry registry;
  TFakeSession anna;
  TFakeSession dotted;
  TFakeSession odd;
  const char* const names[] = {"anna", ".dot", "b%c d"};
  TFakeSession* sessions[] = {&anna, &dotted, &odd};
  std::vector<corv::TcorvSessionRegistration> registrations;
  for (int i = 0; i < 3; ++i) registrations.push_back(registry.Register(*sessions[i], names[i], "192.0.2.1", 1700000000));

  corv::TcorvControlDialogue dialogue(registry, [] { return std::string("# HELP x\nx_total 1\n.dotted 2\n"); });
  std::string out;
  bool open = true;
  std::string fed;
  while (provider.remaining_bytes() > 0) {
    const std::string piece = provider.ConsumeRandomLengthString(64);
    const bool wasOpen = open;
    const std::size_t before = out.size();
    open = dialogue.Feed(piece, out) && open;
    if (!wasOpen) Check(out.size() == before);  // closed: nothing more is answered
    fed += piece;
  }

  // Every reply parses back whole, one after another, and is the last thing out.
  std::string_view rest = out;
  while (!rest.empty()) {
    const corv::TControlReply reply = corv::ParseControlReply(rest);
    Check(reply.Complete);
    Check(reply.Status.find("not a control reply") == std::string::npos);
    // Skip the reply: its status line, its lines (stuffed on the wire) and ".".
    const std::size_t end = rest.find("\n.\n");
    Check(end != std::string_view::npos);
    rest.remove_prefix(end + 3);
  }
  // A session was kicked only when a KICK of its name came.
  std::string lowered = fed;
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (int i = 0; i < 3; ++i) {
    if (sessions[i]->Kicks > 0) Check(lowered.find(names[i]) != std::string::npos);
  }
  return 0;
}
