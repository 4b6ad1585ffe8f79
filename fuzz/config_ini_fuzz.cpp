// The corvMail.ini reader: any bytes as the configuration file.
//
// - Load reads it without error (only an unreadable file is one).
// - A second Load of the same file changes nothing.
// - The bindings it read write back as comma text that reads as the same
//   bindings.
#include <cstdio>
#include <string>

#include "FuzzSupport.h"
#include "config/crvmConfig.h"

namespace {

std::string Snapshot(const corv::TcrvmConfig& C) {
  std::string s;
  auto add = [&s](const std::string& Text) { s += corv::CommaTextFromItems({Text}) + "\n"; };
  add(C.General.Mailroot);
  add(C.General.Postmaster);
  add(C.General.DefaultConnection);
  add(std::to_string(C.General.StoreUsersIn));
  add(C.Smtp.LocalDomains.CommaText());
  add(corv::BindingsToText(C.Smtp.Bindings));
  add(corv::BindingsToText(C.Pop3.Bindings));
  add(corv::BindingsToText(C.Imap4.Bindings));
  add(std::to_string(C.Pop3.Log.Active) + C.Pop3.Log.FileName);
  add(C.Ldap.Host + "|" + std::to_string(C.Ldap.Port) + "|" + C.Ldap.UserDN + "|" + C.Ldap.Password + "|" +
      C.Ldap.BaseDN);
  add(C.Gateway.RelayPermissions.CommaText());
  add(C.Security.TrustedDomains.CommaText() + "|" + C.Security.BannedAttachments.CommaText());
  add(std::to_string(C.Gateway.RoutingTable.size()) + "|" + std::to_string(C.Security.EmailRules.size()) + "|" +
      std::to_string(C.Import.Accounts.size()));
  add(std::to_string(C.Console.Left) + "|" + std::to_string(C.Console.ViewStyle) + "|" +
      std::to_string(C.Import.ImportInterval));
  add(C.Lmtp.Socket + "|" + C.Lmtp.SocketGroup + "|" + C.Lmtp.SocketMode);
  return s;
}

void CheckBindingsRoundTrip(const corv::TcorvBindings& Bindings) {
  corv::TcorvBindings back;
  corv::TextToBindings(corv::BindingsToText(Bindings), back);
  FUZZ_CHECK(back == Bindings);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  static const std::string path = corv::fuzz::ProcessTempDir() + "corvMail.ini";
  corv::fuzz::WriteFileOrDie(path, corv::fuzz::AsText(Data, Size));

  corv::TcrvmConfig config(path);
  FUZZ_CHECK(config.Load());
  FUZZ_CHECK(config.LastError().empty());
  const std::string first = Snapshot(config);
  FUZZ_CHECK(config.Load());
  FUZZ_CHECK(Snapshot(config) == first);

  CheckBindingsRoundTrip(config.Pop3.Bindings);
  CheckBindingsRoundTrip(config.Smtp.Bindings);
  CheckBindingsRoundTrip(config.Imap4.Bindings);
  FUZZ_CHECK(!config.Smtp.LocalDomains.Empty());
  // A socket mode that reads is a plain permission mode, and reads back the
  // same from its octal digits.
  unsigned mode = 01000;
  if (corv::ParseSocketMode(config.Lmtp.SocketMode, mode)) {
    FUZZ_CHECK(mode <= 0777);
    char octal[8];
    std::snprintf(octal, sizeof octal, "%o", mode);
    unsigned again = 01000;
    FUZZ_CHECK(corv::ParseSocketMode(octal, again) && again == mode);
  } else {
    FUZZ_CHECK(mode == 01000);
  }
  // EXPIRE DAYS: empty is never (-1), a number reads back from its digits.
  int days = -2;
  if (corv::ParseExpireDays(config.Pop3.ExpireDays, days)) {
    FUZZ_CHECK(days >= -1 && days <= 36500);
    FUZZ_CHECK((days == -1) == config.Pop3.ExpireDays.empty());
    int again = -2;
    if (days >= 0) FUZZ_CHECK(corv::ParseExpireDays(std::to_string(days), again) && again == days);
  } else {
    FUZZ_CHECK(days == -2);
  }
  return 0;
}
