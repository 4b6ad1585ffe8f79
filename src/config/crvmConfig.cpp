#include "config/crvmConfig.h"

#include <cerrno>
#include <exception>
#include <map>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "common/crvmUtils.h"
#include "platform/crvmFileIO.h"
#include "platform/crvmProcess.h"

namespace corv {

// Created in this order and destroyed in the opposite one.
TCriticalSection ConfigLock;
TcrvmConfig Config;

namespace {

// corvMail.ini as the sections' lines. Empty lines and lines beginning with
// ";" are dropped; "[name]" opens a section named exactly as written; lines
// before the first section are ignored; a section name seen before (ignoring
// case) opens nothing, so its lines are dropped and the first section wins.
class TIniText {
 public:
  explicit TIniText(std::string_view Text) {
    std::vector<std::string>* current = nullptr;
    for (std::string& line : SplitTextLines(Text)) {
      if (line.empty() || line[0] == ';') continue;
      if (line[0] == '[' && line.back() == ']' && line.size() >= 2) {
        std::string name = line.substr(1, line.size() - 2);
        auto [at, added] = FSections.try_emplace(FoldName(name));
        current = added ? &at->second : nullptr;
        continue;
      }
      if (current != nullptr) current->push_back(std::move(line));
    }
  }

  // The lines of the section Name (any letter case), or nullptr.
  const std::vector<std::string>* Section(std::string_view Name) const {
    const auto at = FSections.find(FoldName(Name));
    return at == FSections.end() ? nullptr : &at->second;
  }

  // The value of the first line of Section whose text before its first "="
  // is Key (any letter case); blanks count as part of the name.
  std::optional<std::string_view> Value(std::string_view Section, std::string_view Key) const {
    const std::vector<std::string>* lines = this->Section(Section);
    if (lines == nullptr) return std::nullopt;
    for (const std::string& line : *lines) {
      const std::size_t eq = line.find('=');
      if (eq != std::string::npos && SameText(std::string_view(line).substr(0, eq), Key)) {
        return std::string_view(line).substr(eq + 1);
      }
    }
    return std::nullopt;
  }

  void ReadText(std::string_view Section, std::string_view Key, std::string& Field) const {
    if (const auto value = Value(Section, Key)) Field.assign(*value);
  }

  void ReadInteger(std::string_view Section, std::string_view Key, std::int32_t& Field) const {
    if (const auto value = Value(Section, Key)) Field = StrToIntDef(*value, Field);
  }

  // An 8-bit field keeps the low 8 bits of the integer.
  void ReadInteger(std::string_view Section, std::string_view Key, std::uint8_t& Field) const {
    if (const auto value = Value(Section, Key)) Field = static_cast<std::uint8_t>(StrToIntDef(*value, Field));
  }

  // A 64-bit field takes only a positive number; anything else keeps it.
  void ReadInteger(std::string_view Section, std::string_view Key, std::int64_t& Field) const {
    if (const auto value = Value(Section, Key)) {
      if (const auto number = ParseInt64(*value); number && *number > 0) Field = *number;
    }
  }

  void ReadBool(std::string_view Section, std::string_view Key, bool& Field) const {
    if (const auto value = Value(Section, Key)) Field = StrToIntDef(*value, Field ? 1 : 0) != 0;
  }

  // A missing key keeps the list as it is, which is what refilling it from
  // its own comma text gives; the same holds for bindings.
  void ReadList(std::string_view Section, std::string_view Key, TD7StringList& List) const {
    if (const auto value = Value(Section, Key)) List.SetCommaText(*value);
  }

  void ReadBindings(std::string_view Section, std::string_view Key, TcorvBindings& Bindings) const {
    if (const auto value = Value(Section, Key)) TextToBindings(*value, Bindings);
  }

 private:
  static std::string FoldName(std::string_view Name) {
    std::string folded(Name);
    for (char& c : folded) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return folded;
  }

  std::map<std::string, std::vector<std::string>> FSections;  // by folded name
};

// The text after the line's first "=", or WholeWithoutEquals ? Line : "".
std::string_view LineValue(std::string_view Line, bool WholeWithoutEquals) {
  const std::size_t eq = Line.find('=');
  if (eq == std::string_view::npos) return WholeWithoutEquals ? Line : std::string_view();
  return Line.substr(eq + 1);
}

// Empties Table, then appends one record per line of Section, even for a line
// without items.
template <typename TRecord>
void ReadTable(const TIniText& Ini, std::string_view Section, std::vector<std::unique_ptr<TRecord>>& Table) {
  Table.clear();
  const std::vector<std::string>* lines = Ini.Section(Section);
  if (lines == nullptr) return;
  std::vector<std::string> items;
  for (const std::string& line : *lines) {
    ItemsFromCommaText(LineValue(line, false), items);
    auto record = std::make_unique<TRecord>();
    record->SetItems(items);
    Table.push_back(std::move(record));
  }
}

// Empties Accounts, then appends one account per line of POP3 IMPORT ACCOUNTS
// that holds at least one item; a line without "=" is read whole.
void ReadAccounts(const TIniText& Ini, TPop3Accounts& Accounts) {
  Accounts.clear();
  const std::vector<std::string>* lines = Ini.Section("POP3 IMPORT ACCOUNTS");
  if (lines == nullptr) return;
  std::vector<std::string> items;
  for (const std::string& line : *lines) {
    ItemsFromCommaText(LineValue(line, true), items);
    if (items.empty()) continue;
    auto account = std::make_unique<TPop3Account>();
    account->SetItems(items);
    Accounts.push_back(std::move(account));
  }
}

// Reads every key, in the order the suite's servers read them.
void ReadKeys(const TIniText& Ini, TcrvmConfig& C) {
  TConsole& console = C.Console;
  Ini.ReadInteger(console.SectionName, "LEFT", console.Left);
  Ini.ReadInteger(console.SectionName, "TOP", console.Top);
  Ini.ReadInteger(console.SectionName, "WIDTH", console.Width);
  Ini.ReadInteger(console.SectionName, "HEIGHT", console.Height);
  Ini.ReadInteger(console.SectionName, "SPLITTER", console.Splitter);
  Ini.ReadInteger(console.SectionName, "VIEW STYLE", console.ViewStyle);

  TGateway& gateway = C.Gateway;
  Ini.ReadInteger(gateway.SectionName, "THREAD COUNT", gateway.ThreadCount);
  Ini.ReadInteger(gateway.SectionName, "POLLING INTERVAL", gateway.PollingInterval);
  Ini.ReadList(gateway.SectionName, "RELAY PERMISSIONS", gateway.RelayPermissions);
  if (gateway.RelayPermissions.Empty()) gateway.RelayPermissions.Add("*=1");
  Ini.ReadBool(gateway.SectionName, "FORCE LOG", gateway.Log.Active);
  Ini.ReadText(gateway.SectionName, "LOG FILENAME", gateway.Log.FileName);
  ReadTable(Ini, "ROUTING TABLE", gateway.RoutingTable);

  TGeneralMail& general = C.General;
  Ini.ReadText(general.SectionName, "MAILROOT", general.Mailroot);
  Ini.ReadText(general.SectionName, "POSTMASTER", general.Postmaster);
  Ini.ReadInteger(general.SectionName, "STORE USERS IN", general.StoreUsersIn);
  Ini.ReadBool(general.SectionName, "PASSWORD SCHEMES", general.PasswordSchemes);
  Ini.ReadText(general.SectionName, "RUN AS USER", general.RunAsUser);
  Ini.ReadText(general.SectionName, "DEFAULT CONNECTION", general.DefaultConnection);
  Ini.ReadBool(general.SectionName, "SHARED STORE", general.SharedStore);
  Ini.ReadText(general.SectionName, "DEFAULT QUOTA", general.DefaultQuota);
  Ini.ReadText(general.SectionName, "DEFAULT QUOTA MESSAGES", general.DefaultQuotaMessages);

  TSmtp& smtp = C.Smtp;
  Ini.ReadList(smtp.SectionName, "SMTP LOCAL DOMAINS", smtp.LocalDomains);
  if (smtp.LocalDomains.Empty()) smtp.LocalDomains.Add(kDefaultLocalDomain);
  Ini.ReadInteger(smtp.SectionName, "MAXIMUM MAIL SIZE", smtp.MaximumMailSize);
  Ini.ReadInteger(smtp.SectionName, "MAXIMUM MAILBOX SIZE", smtp.MaximumMailboxSize);
  Ini.ReadBool(smtp.SectionName, "FORCE LOG", smtp.Log.Active);
  Ini.ReadText(smtp.SectionName, "LOG FILENAME", smtp.Log.FileName);
  Ini.ReadBindings(smtp.SectionName, "BINDINGS", smtp.Bindings);

  TSecurity& security = C.Security;
  Ini.ReadInteger(security.SectionName, "ANTISPAM LEVEL", security.AntispamLevel);
  Ini.ReadList(security.SectionName, "TRUSTED DOMAINS", security.TrustedDomains);
  Ini.ReadList(security.SectionName, "BANNED ATTACHMENTS", security.BannedAttachments);
  Ini.ReadBool(security.SectionName, "FILTER HTML BODY TEXT", security.FilterHtmlBodyText);
  Ini.ReadBool(security.SectionName, "SEND REPORT ON ATTACHMENT FILTERED", security.SendReportOnAttachmentFiltered);
  Ini.ReadBool(security.SectionName, "FORCE LOG", security.Log.Active);
  Ini.ReadText(security.SectionName, "LOG FILENAME", security.Log.FileName);
  ReadTable(Ini, "EMAIL RULES", security.EmailRules);

  TPop3& pop3 = C.Pop3;
  Ini.ReadBool(pop3.SectionName, "FORCE LOG", pop3.Log.Active);
  Ini.ReadText(pop3.SectionName, "LOG FILENAME", pop3.Log.FileName);
  Ini.ReadBindings(pop3.SectionName, "BINDINGS", pop3.Bindings);
  Ini.ReadText(pop3.SectionName, "TLS CERTIFICATE", pop3.TlsCertificate);
  Ini.ReadText(pop3.SectionName, "TLS KEY", pop3.TlsKey);
  Ini.ReadBindings(pop3.SectionName, "TLS BINDINGS", pop3.TlsBindings);
  Ini.ReadBool(pop3.SectionName, "REQUIRE TLS", pop3.RequireTls);
  Ini.ReadBool(pop3.SectionName, "EXTENSIONS", pop3.Extensions);
  Ini.ReadText(pop3.SectionName, "AUTH LOG FILENAME", pop3.AuthLogFileName);
  Ini.ReadText(pop3.SectionName, "TRUSTED NETWORKS", pop3.TrustedNetworks);
  Ini.ReadInteger(pop3.SectionName, "LOGIN PENALTY", pop3.LoginPenalty);
  Ini.ReadInteger(pop3.SectionName, "MAX BAD LOGINS", pop3.MaxBadLogins);
  Ini.ReadInteger(pop3.SectionName, "MAX CONNECTIONS", pop3.MaxConnections);
  Ini.ReadInteger(pop3.SectionName, "MAX CONNECTIONS PER IP", pop3.MaxConnectionsPerIp);
  Ini.ReadInteger(pop3.SectionName, "LOGIN TIMEOUT", pop3.LoginTimeout);
  Ini.ReadInteger(pop3.SectionName, "LOGIN DELAY", pop3.LoginDelay);
  Ini.ReadText(pop3.SectionName, "EXPIRE DAYS", pop3.ExpireDays);
  Ini.ReadBindings(pop3.SectionName, "METRICS BINDING", pop3.MetricsBindings);
  Ini.ReadText(pop3.SectionName, "PROXY FROM", pop3.ProxyFrom);
  Ini.ReadBool(pop3.SectionName, "LOCK MAILBOX", pop3.LockMailbox);

  TImap4& imap4 = C.Imap4;
  Ini.ReadBool(imap4.SectionName, "FORCE LOG", imap4.Log.Active);
  Ini.ReadText(imap4.SectionName, "LOG FILENAME", imap4.Log.FileName);
  Ini.ReadBindings(imap4.SectionName, "BINDINGS", imap4.Bindings);

  TLmtp& lmtp = C.Lmtp;
  Ini.ReadBindings(lmtp.SectionName, "BINDINGS", lmtp.Bindings);
  Ini.ReadText(lmtp.SectionName, "SOCKET", lmtp.Socket);
  Ini.ReadText(lmtp.SectionName, "SOCKET GROUP", lmtp.SocketGroup);
  Ini.ReadText(lmtp.SectionName, "SOCKET MODE", lmtp.SocketMode);
  Ini.ReadInteger(lmtp.SectionName, "MAX MESSAGE SIZE", lmtp.MaxMessageSize);
  Ini.ReadInteger(lmtp.SectionName, "MAX CONNECTIONS", lmtp.MaxConnections);

  TLdap& ldap = C.Ldap;
  Ini.ReadText(ldap.SectionName, "HOST", ldap.Host);
  Ini.ReadInteger(ldap.SectionName, "PORT", ldap.Port);
  Ini.ReadText(ldap.SectionName, "USER DN", ldap.UserDN);
  Ini.ReadText(ldap.SectionName, "PASSWORD", ldap.Password);
  Ini.ReadText(ldap.SectionName, "BASE DN", ldap.BaseDN);
  Ini.ReadBool(ldap.SectionName, "AUTH BIND", ldap.AuthBind);
  Ini.ReadInteger(ldap.SectionName, "TLS", ldap.Tls);
  Ini.ReadText(ldap.SectionName, "CA FILE", ldap.CaFile);
  Ini.ReadText(ldap.SectionName, "QUOTA ATTRIBUTE", ldap.QuotaAttribute);

  TImport& import = C.Import;
  ReadAccounts(Ini, import.Accounts);
  Ini.ReadInteger(import.SectionName, "IMPORT INTERVAL", import.ImportInterval);
  Ini.ReadBool(import.SectionName, "FORCE LOG", import.Log.Active);
  Ini.ReadText(import.SectionName, "LOG FILENAME", import.Log.FileName);
}

}  // namespace

void TGeneralMail::SetDefaults() {
  SectionName = "GENERAL";
  Mailroot = ProgramFolder() + "Mailroot/";
  Postmaster = "postmaster";
  DefaultConnection = "Direct connection";
  StoreUsersIn = 0;
  PasswordSchemes = false;
  RunAsUser.clear();
  SharedStore = false;
  DefaultQuota.clear();
  DefaultQuotaMessages.clear();
}

void TGateway::SetDefaults() {
  SectionName = "GATEWAY";
  ThreadCount = 5;
  PollingInterval = 10;
  RelayPermissions.Clear();
  Log.FileName = ProgramFolder() + "gateway.log";
  RoutingTable.clear();
}

void TConsole::SetDefaults() {
  SectionName = "GUI CONSOLE";
  Height = 200;
  Left = 100;
  Width = 400;
  Top = 100;
  Splitter = 150;
  ViewStyle = 0;
}

void TSmtp::SetDefaults() {
  SectionName = "SMTP";
  LocalDomains.Clear();
  MaximumMailSize = 1;
  MaximumMailboxSize = 20;
  Log.FileName = ProgramFolder() + "smtp.log";
  Bindings.Clear();
}

void TSecurity::SetDefaults() {
  SectionName = "SECURITY";
  AntispamLevel = 0;
  BannedAttachments.Clear();
  TrustedDomains.Clear();
  Log.FileName = ProgramFolder() + "security.log";
  EmailRules.clear();
  SendReportOnAttachmentFiltered = true;
  FilterHtmlBodyText = false;
}

void TPop3::SetDefaults() {
  SectionName = "POP3";
  Log.FileName = ProgramFolder() + "pop3.log";
  Bindings.Clear();
  TlsCertificate.clear();
  TlsKey.clear();
  TlsBindings.Clear();
  RequireTls = false;
  Extensions = false;
  AuthLogFileName.clear();
  TrustedNetworks = "127.0.0.0/8 ::1/128";
  LoginPenalty = 15;
  MaxBadLogins = 3;
  MaxConnections = 10000;
  MaxConnectionsPerIp = 50;
  LoginTimeout = 120;
  LoginDelay = 0;
  ExpireDays.clear();
  MetricsBindings.Clear();
  ProxyFrom.clear();
  LockMailbox = false;
}

void TImap4::SetDefaults() {
  SectionName = "IMAP4";
  Log.FileName = ProgramFolder() + "imap4.log";
  Bindings.Clear();
}

void TLmtp::SetDefaults() {
  SectionName = "LMTP";
  Bindings.Clear();
  Socket.clear();
  SocketGroup.clear();
  SocketMode = "0660";
  MaxMessageSize = 52428800;
  MaxConnections = 100;
}

void TLdap::SetDefaults() {
  Port = 389;
  AuthBind = false;
  Tls = 0;
  QuotaAttribute.clear();
  SectionName = "LDAP";
}

void TImport::SetDefaults() {
  SectionName = "POP3 IMPORT";
  Accounts.clear();
  ImportInterval = 30;
  Log.FileName = ProgramFolder() + "import.log";
}

TcrvmConfig::TcrvmConfig() : TcrvmConfig(kDefaultConfigFileName) {}

TcrvmConfig::TcrvmConfig(std::string FileName) : FFileName(std::move(FileName)) { SetDefaults(); }

TcrvmConfig::~TcrvmConfig() = default;

std::string TcrvmConfig::FileName() const {
  TLockGuard guard(ConfigLock);
  return FFileName;
}

void TcrvmConfig::SetFileName(std::string Value) {
  TLockGuard guard(ConfigLock);
  FFileName = std::move(Value);
}

std::string TcrvmConfig::LastError() const {
  TLockGuard guard(ConfigLock);
  return FLastError;
}

void TcrvmConfig::SetDefaults() {
  General.SetDefaults();
  Gateway.SetDefaults();
  Console.SetDefaults();
  Smtp.SetDefaults();
  Pop3.SetDefaults();
  Import.SetDefaults();
  Imap4.SetDefaults();
  Ldap.SetDefaults();
  Security.SetDefaults();
  Lmtp.SetDefaults();
}

bool TcrvmConfig::Load() {
  TLockGuard guard(ConfigLock);
  FLastError.clear();

  // The file is read once, whole, and not kept open. A missing file is no
  // error: every key then keeps its value.
  std::string content;
  std::string readError;
  switch (ReadWholeFile(FFileName, content, readError)) {
    case TcorvReadResult::Read:
    case TcorvReadResult::Same:
      break;
    case TcorvReadResult::Missing:
      content.clear();
      break;
    case TcorvReadResult::Failed: {
      const int error = errno;  // the system's reason, in the words this message always used
      FLastError = "Cannot read configuration file \"" + FFileName + "\": " +
                   std::generic_category().message(error);
      throw EConfigError(FLastError);
    }
  }

  try {
    const TIniText ini(content);
    ReadKeys(ini, *this);
  } catch (const std::exception& e) {
    // Messages never carry a value read from the file, so no secret leaks here.
    FLastError = e.what();
    return false;
  }
  return true;
}

bool ParseSocketMode(std::string_view Text, unsigned& Mode) {
  if (Text.empty() || Text.size() > 4) return false;
  unsigned value = 0;
  for (const char c : Text) {
    if (c < '0' || c > '7') return false;
    value = value * 8 + static_cast<unsigned>(c - '0');
  }
  if (value > 0777) return false;
  Mode = value;
  return true;
}

bool ParseExpireDays(std::string_view Text, int& Days) {
  if (Text.empty()) {
    Days = -1;
    return true;
  }
  if (Text.size() > 5) return false;
  int value = 0;
  for (const char c : Text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value > 36500) return false;
  Days = value;
  return true;
}

std::string BindingsToText(const TcorvBindings& Bindings) {
  std::vector<std::string> items;
  items.reserve(static_cast<std::size_t>(Bindings.Count()));
  for (int i = 0; i < Bindings.Count(); ++i) {
    const TcorvBinding& binding = Bindings.Items(i);
    items.push_back(binding.IP + "=" + std::to_string(binding.Port));
  }
  return CommaTextFromItems(items);
}

void TextToBindings(std::string_view Text, TcorvBindings& Bindings) {
  Bindings.Clear();
  std::vector<std::string> items;
  ItemsFromCommaText(Text, items);
  for (const std::string& item : items) {
    TcorvBinding& binding = Bindings.Add();
    const std::size_t eq = item.find('=');
    if (eq == std::string::npos) continue;  // empty IP, port 0
    binding.IP = item.substr(0, eq);
    binding.Port = StrToIntDef(std::string_view(item).substr(eq + 1), 0);
  }
}

bool LoadConfigFile(TcrvmConfig& Settings, std::string& Error) {
  try {
    if (Settings.Load()) return true;
    Error = "cannot read " + Settings.FileName() + ": " + Settings.LastError();
  } catch (const std::exception& e) {
    Error = e.what();
  }
  return false;
}

}  // namespace corv
