#include "config/crvmConfig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "platform/crvmProcess.h"
#include "support/RunAsNobody.h"
#include "support/TempDir.h"

namespace corv {
namespace {

// Every field shown as text, so that tables of fields of any type can be walked.
std::string Str(const std::string& Value) { return Value; }
std::string Str(std::int32_t Value) { return std::to_string(Value); }
std::string Str(std::int64_t Value) { return std::to_string(Value); }
std::string Str(std::uint8_t Value) { return std::to_string(static_cast<int>(Value)); }
std::string Str(bool Value) { return Value ? "true" : "false"; }
std::string Str(const TD7StringList& List) {
  std::string result;
  for (const std::string& item : List.Items()) result += "<" + item + ">";
  return result;
}
std::string Str(const TcorvBindings& Bindings) {
  std::string result;
  for (int i = 0; i < Bindings.Count(); ++i) {
    result += "<" + Bindings.Items(i).IP + "|" + std::to_string(Bindings.Items(i).Port) + ">";
  }
  return result;
}

using TGetter = std::function<std::string(const TcrvmConfig&)>;
#define FIELD(expr) [](const TcrvmConfig& c) { return Str(c.expr); }

class TcrvmConfigTest : public ::testing::Test {
 protected:
  std::string Path() const { return FDir / "corvMail.ini"; }
  void Write(const std::string& Text) const { test::WriteFile(Path(), Text); }

  test::TempDir FDir;
};

TEST_F(TcrvmConfigTest, NoFileGivesEveryDefault) {
  TcrvmConfig c(Path());
  ASSERT_TRUE(c.Load());
  EXPECT_EQ(c.LastError(), "");

  const std::string pf = ProgramFolder();
  ASSERT_EQ(pf.back(), '/');
  ASSERT_NE(pf, "./");
  const struct {
    const char* name;
    std::string got;
    std::string expected;
  } fields[] = {
      {"General.SectionName", c.General.SectionName, "GENERAL"},
      {"General.Mailroot", c.General.Mailroot, pf + "Mailroot/"},
      {"General.Postmaster", c.General.Postmaster, "postmaster"},
      {"General.DefaultConnection", c.General.DefaultConnection, "Direct connection"},
      {"General.StoreUsersIn", Str(c.General.StoreUsersIn), "0"},
      {"General.PasswordSchemes", Str(c.General.PasswordSchemes), "false"},
      {"General.RunAsUser", c.General.RunAsUser, ""},
      {"General.DefaultQuota", c.General.DefaultQuota, ""},
      {"General.DefaultQuotaMessages", c.General.DefaultQuotaMessages, ""},
      {"Gateway.SectionName", c.Gateway.SectionName, "GATEWAY"},
      {"Gateway.ThreadCount", Str(c.Gateway.ThreadCount), "5"},
      {"Gateway.PollingInterval", Str(c.Gateway.PollingInterval), "10"},
      {"Gateway.RelayPermissions", Str(c.Gateway.RelayPermissions), "<*=1>"},
      {"Gateway.Log.Active", Str(c.Gateway.Log.Active), "false"},
      {"Gateway.Log.FileName", c.Gateway.Log.FileName, pf + "gateway.log"},
      {"Gateway.RoutingTable", Str(static_cast<std::int32_t>(c.Gateway.RoutingTable.size())), "0"},
      {"Console.SectionName", c.Console.SectionName, "GUI CONSOLE"},
      {"Console.Height", Str(c.Console.Height), "200"},
      {"Console.Left", Str(c.Console.Left), "100"},
      {"Console.Width", Str(c.Console.Width), "400"},
      {"Console.Top", Str(c.Console.Top), "100"},
      {"Console.Splitter", Str(c.Console.Splitter), "150"},
      {"Console.ViewStyle", Str(c.Console.ViewStyle), "0"},
      {"Smtp.SectionName", c.Smtp.SectionName, "SMTP"},
      {"Smtp.LocalDomains", Str(c.Smtp.LocalDomains), "<localhost>"},
      {"Smtp.MaximumMailSize", Str(c.Smtp.MaximumMailSize), "1"},
      {"Smtp.MaximumMailboxSize", Str(c.Smtp.MaximumMailboxSize), "20"},
      {"Smtp.Log.Active", Str(c.Smtp.Log.Active), "false"},
      {"Smtp.Log.FileName", c.Smtp.Log.FileName, pf + "smtp.log"},
      {"Smtp.Bindings", Str(c.Smtp.Bindings), ""},
      {"Security.SectionName", c.Security.SectionName, "SECURITY"},
      {"Security.AntispamLevel", Str(c.Security.AntispamLevel), "0"},
      {"Security.BannedAttachments", Str(c.Security.BannedAttachments), ""},
      {"Security.TrustedDomains", Str(c.Security.TrustedDomains), ""},
      {"Security.Log.Active", Str(c.Security.Log.Active), "false"},
      {"Security.Log.FileName", c.Security.Log.FileName, pf + "security.log"},
      {"Security.EmailRules", Str(static_cast<std::int32_t>(c.Security.EmailRules.size())), "0"},
      {"Security.SendReportOnAttachmentFiltered", Str(c.Security.SendReportOnAttachmentFiltered), "true"},
      {"Security.FilterHtmlBodyText", Str(c.Security.FilterHtmlBodyText), "false"},
      {"Pop3.SectionName", c.Pop3.SectionName, "POP3"},
      {"Pop3.Log.Active", Str(c.Pop3.Log.Active), "false"},
      {"Pop3.Log.FileName", c.Pop3.Log.FileName, pf + "pop3.log"},
      {"Pop3.Bindings", Str(c.Pop3.Bindings), ""},
      {"Pop3.TlsCertificate", c.Pop3.TlsCertificate, ""},
      {"Pop3.TlsKey", c.Pop3.TlsKey, ""},
      {"Pop3.TlsBindings", Str(c.Pop3.TlsBindings), ""},
      {"Pop3.RequireTls", Str(c.Pop3.RequireTls), "false"},
      {"Pop3.TrustedNetworks", c.Pop3.TrustedNetworks, "127.0.0.0/8 ::1/128"},
      {"Pop3.LoginPenalty", Str(c.Pop3.LoginPenalty), "15"},
      {"Pop3.MaxBadLogins", Str(c.Pop3.MaxBadLogins), "3"},
      {"Pop3.MaxConnections", Str(c.Pop3.MaxConnections), "10000"},
      {"Pop3.MaxConnectionsPerIp", Str(c.Pop3.MaxConnectionsPerIp), "50"},
      {"Pop3.LoginTimeout", Str(c.Pop3.LoginTimeout), "120"},
      {"Pop3.MetricsBindings", Str(c.Pop3.MetricsBindings), ""},
      {"Imap4.SectionName", c.Imap4.SectionName, "IMAP4"},
      {"Imap4.Log.Active", Str(c.Imap4.Log.Active), "false"},
      {"Imap4.Log.FileName", c.Imap4.Log.FileName, pf + "imap4.log"},
      {"Imap4.Bindings", Str(c.Imap4.Bindings), ""},
      {"Lmtp.SectionName", c.Lmtp.SectionName, "LMTP"},
      {"Lmtp.Bindings", Str(c.Lmtp.Bindings), ""},
      {"Lmtp.Socket", c.Lmtp.Socket, ""},
      {"Lmtp.MaxMessageSize", Str(c.Lmtp.MaxMessageSize), "52428800"},
      {"Lmtp.MaxConnections", Str(c.Lmtp.MaxConnections), "100"},
      {"Ldap.Port", Str(c.Ldap.Port), "389"},
      {"Ldap.SectionName", c.Ldap.SectionName, "LDAP"},
      {"Ldap.Password", c.Ldap.Password, ""},
      {"Ldap.Host", c.Ldap.Host, ""},
      {"Ldap.BaseDN", c.Ldap.BaseDN, ""},
      {"Ldap.UserDN", c.Ldap.UserDN, ""},
      {"Ldap.AuthBind", Str(c.Ldap.AuthBind), "false"},
      {"Ldap.Tls", Str(c.Ldap.Tls), "0"},
      {"Ldap.CaFile", c.Ldap.CaFile, ""},
      {"Ldap.QuotaAttribute", c.Ldap.QuotaAttribute, ""},
      {"Import.SectionName", c.Import.SectionName, "POP3 IMPORT"},
      {"Import.Accounts", Str(static_cast<std::int32_t>(c.Import.Accounts.size())), "0"},
      {"Import.ImportInterval", Str(c.Import.ImportInterval), "30"},
      {"Import.Log.Active", Str(c.Import.Log.Active), "false"},
      {"Import.Log.FileName", c.Import.Log.FileName, pf + "import.log"},
  };
  for (const auto& f : fields) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(f.got, f.expected);
  }
}

TEST(TcrvmConfigFileNameTest, DefaultIsEtcAndCanBePointedElsewhere) {
  TcrvmConfig c;
  EXPECT_EQ(c.FileName(), "/etc/corvMail.ini");
  c.SetFileName("/tmp/other.ini");
  EXPECT_EQ(c.FileName(), "/tmp/other.ini");
  EXPECT_EQ(TcrvmConfig("/x/y.ini").FileName(), "/x/y.ini");
  // The process-wide object exists from start-up with its defaults.
  EXPECT_EQ(Config.FileName(), "/etc/corvMail.ini");
  EXPECT_EQ(Config.Ldap.Port, 389);
}

// One key per row: the file written from the rows holds every key of the
// file with a value other than its default, and each must reach its field.
struct KeyRow {
  const char* section;
  const char* key;
  const char* value;
  TGetter get;
  std::string expected;
  bool keptBySetDefaults = false;  // Log.Active and the LDAP texts
};

std::vector<KeyRow> AllKeys() {
  return {
      {"GUI CONSOLE", "LEFT", "11", FIELD(Console.Left), "11"},
      {"GUI CONSOLE", "TOP", "12", FIELD(Console.Top), "12"},
      {"GUI CONSOLE", "WIDTH", "13", FIELD(Console.Width), "13"},
      {"GUI CONSOLE", "HEIGHT", "14", FIELD(Console.Height), "14"},
      {"GUI CONSOLE", "SPLITTER", "15", FIELD(Console.Splitter), "15"},
      {"GUI CONSOLE", "VIEW STYLE", "2", FIELD(Console.ViewStyle), "2"},
      {"GATEWAY", "THREAD COUNT", "7", FIELD(Gateway.ThreadCount), "7"},
      {"GATEWAY", "POLLING INTERVAL", "60", FIELD(Gateway.PollingInterval), "60"},
      {"GATEWAY", "RELAY PERMISSIONS", "10.0.0.0=1,192.168.0.0=0", FIELD(Gateway.RelayPermissions),
       "<10.0.0.0=1><192.168.0.0=0>"},
      {"GATEWAY", "FORCE LOG", "1", FIELD(Gateway.Log.Active), "true", true},
      {"GATEWAY", "LOG FILENAME", "/var/log/gw.log", FIELD(Gateway.Log.FileName), "/var/log/gw.log"},
      {"ROUTING TABLE", "R1", "a,b,c,3,d,e",
       [](const TcrvmConfig& c) {
         if (c.Gateway.RoutingTable.size() != 1) return std::string("count ") + std::to_string(c.Gateway.RoutingTable.size());
         const TcorvRoutingFilter& f = *c.Gateway.RoutingTable[0];
         return f.Item1 + f.Item2 + f.Item3 + Str(f.Item4) + f.Item5 + f.Item6;
       },
       "abc3de"},
      {"GENERAL", "MAILROOT", "/srv/mail/", FIELD(General.Mailroot), "/srv/mail/"},
      {"GENERAL", "POSTMASTER", "boss", FIELD(General.Postmaster), "boss"},
      {"GENERAL", "STORE USERS IN", "1", FIELD(General.StoreUsersIn), "1"},
      {"GENERAL", "PASSWORD SCHEMES", "1", FIELD(General.PasswordSchemes), "true"},
      {"GENERAL", "RUN AS USER", "corvmail", FIELD(General.RunAsUser), "corvmail"},
      {"GENERAL", "DEFAULT CONNECTION", "Dial-up", FIELD(General.DefaultConnection), "Dial-up"},
      {"GENERAL", "SHARED STORE", "1", FIELD(General.SharedStore), "true"},
      {"GENERAL", "DEFAULT QUOTA", "500M", FIELD(General.DefaultQuota), "500M"},
      {"GENERAL", "DEFAULT QUOTA MESSAGES", "10000", FIELD(General.DefaultQuotaMessages), "10000"},
      {"SMTP", "SMTP LOCAL DOMAINS", "example.org,example.net", FIELD(Smtp.LocalDomains),
       "<example.org><example.net>"},
      {"SMTP", "MAXIMUM MAIL SIZE", "5", FIELD(Smtp.MaximumMailSize), "5"},
      {"SMTP", "MAXIMUM MAILBOX SIZE", "100", FIELD(Smtp.MaximumMailboxSize), "100"},
      {"SMTP", "FORCE LOG", "1", FIELD(Smtp.Log.Active), "true", true},
      {"SMTP", "LOG FILENAME", "/var/log/smtp.log", FIELD(Smtp.Log.FileName), "/var/log/smtp.log"},
      {"SMTP", "BINDINGS", "0.0.0.0=25", FIELD(Smtp.Bindings), "<0.0.0.0|25>"},
      {"SECURITY", "ANTISPAM LEVEL", "3", FIELD(Security.AntispamLevel), "3"},
      {"SECURITY", "TRUSTED DOMAINS", "trusted.example", FIELD(Security.TrustedDomains), "<trusted.example>"},
      {"SECURITY", "BANNED ATTACHMENTS", "*.exe,*.scr", FIELD(Security.BannedAttachments), "<*.exe><*.scr>"},
      {"SECURITY", "FILTER HTML BODY TEXT", "1", FIELD(Security.FilterHtmlBodyText), "true"},
      {"SECURITY", "SEND REPORT ON ATTACHMENT FILTERED", "0", FIELD(Security.SendReportOnAttachmentFiltered),
       "false"},
      {"SECURITY", "FORCE LOG", "1", FIELD(Security.Log.Active), "true", true},
      {"SECURITY", "LOG FILENAME", "/var/log/sec.log", FIELD(Security.Log.FileName), "/var/log/sec.log"},
      {"EMAIL RULES", "E1", "a,b,c,4,d,e",
       [](const TcrvmConfig& c) {
         if (c.Security.EmailRules.size() != 1) return std::string("count ") + std::to_string(c.Security.EmailRules.size());
         const TcorvEmailRule& r = *c.Security.EmailRules[0];
         return r.Item1 + r.Item2 + r.Item3 + Str(r.Item4) + r.Item5;
       },
       "abc4d"},
      {"POP3", "FORCE LOG", "1", FIELD(Pop3.Log.Active), "true", true},
      {"POP3", "LOG FILENAME", "/var/log/pop3.log", FIELD(Pop3.Log.FileName), "/var/log/pop3.log"},
      {"POP3", "BINDINGS", "127.0.0.1=1110", FIELD(Pop3.Bindings), "<127.0.0.1|1110>"},
      {"POP3", "TLS CERTIFICATE", "/etc/ssl/full.pem", FIELD(Pop3.TlsCertificate), "/etc/ssl/full.pem"},
      {"POP3", "TLS KEY", "/etc/ssl/key.pem", FIELD(Pop3.TlsKey), "/etc/ssl/key.pem"},
      {"POP3", "TLS BINDINGS", "0.0.0.0=995,::=995", FIELD(Pop3.TlsBindings), "<0.0.0.0|995><::|995>"},
      {"POP3", "REQUIRE TLS", "1", FIELD(Pop3.RequireTls), "true"},
      {"POP3", "EXTENSIONS", "1", FIELD(Pop3.Extensions), "true"},
      {"POP3", "AUTH LOG FILENAME", "/var/log/corvmail-auth.log", FIELD(Pop3.AuthLogFileName),
       "/var/log/corvmail-auth.log"},
      {"POP3", "TRUSTED NETWORKS", "10.0.0.0/8, 2001:db8::/32", FIELD(Pop3.TrustedNetworks), "10.0.0.0/8, 2001:db8::/32"},
      {"POP3", "LOGIN PENALTY", "4", FIELD(Pop3.LoginPenalty), "4"},
      {"POP3", "MAX BAD LOGINS", "0", FIELD(Pop3.MaxBadLogins), "0"},
      {"POP3", "MAX CONNECTIONS", "20000", FIELD(Pop3.MaxConnections), "20000"},
      {"POP3", "MAX CONNECTIONS PER IP", "7", FIELD(Pop3.MaxConnectionsPerIp), "7"},
      {"POP3", "LOGIN TIMEOUT", "30", FIELD(Pop3.LoginTimeout), "30"},
      {"POP3", "LOGIN DELAY", "300", FIELD(Pop3.LoginDelay), "300"},
      {"POP3", "EXPIRE DAYS", "0", FIELD(Pop3.ExpireDays), "0"},
      {"POP3", "METRICS BINDING", "127.0.0.1=9110", FIELD(Pop3.MetricsBindings), "<127.0.0.1|9110>"},
      {"POP3", "PROXY FROM", "10.0.0.0/8, 2001:db8::/32", FIELD(Pop3.ProxyFrom), "10.0.0.0/8, 2001:db8::/32"},
      {"POP3", "LOCK MAILBOX", "1", FIELD(Pop3.LockMailbox), "true"},
      {"IMAP4", "FORCE LOG", "1", FIELD(Imap4.Log.Active), "true", true},
      {"IMAP4", "LOG FILENAME", "/var/log/imap4.log", FIELD(Imap4.Log.FileName), "/var/log/imap4.log"},
      {"IMAP4", "BINDINGS", "::1=143", FIELD(Imap4.Bindings), "<::1|143>"},
      {"LMTP", "BINDINGS", "127.0.0.1=24", FIELD(Lmtp.Bindings), "<127.0.0.1|24>"},
      {"LMTP", "SOCKET", "/run/corvaneMail/lmtp", FIELD(Lmtp.Socket), "/run/corvaneMail/lmtp"},
      {"LMTP", "MAX MESSAGE SIZE", "6000000000", FIELD(Lmtp.MaxMessageSize), "6000000000"},
      {"LMTP", "MAX CONNECTIONS", "0", FIELD(Lmtp.MaxConnections), "0"},
      {"LDAP", "HOST", "ldap.example", FIELD(Ldap.Host), "ldap.example", true},
      {"LDAP", "PORT", "636", FIELD(Ldap.Port), "636"},
      {"LDAP", "USER DN", "cn=admin,dc=example", FIELD(Ldap.UserDN), "cn=admin,dc=example", true},
      {"LDAP", "PASSWORD", "not-a-real-one", FIELD(Ldap.Password), "not-a-real-one", true},
      {"LDAP", "BASE DN", "dc=example", FIELD(Ldap.BaseDN), "dc=example", true},
      {"LDAP", "AUTH BIND", "1", FIELD(Ldap.AuthBind), "true"},
      {"LDAP", "TLS", "2", FIELD(Ldap.Tls), "2"},
      {"LDAP", "CA FILE", "/etc/ssl/ca.pem", FIELD(Ldap.CaFile), "/etc/ssl/ca.pem", true},
      {"LDAP", "QUOTA ATTRIBUTE", "mailQuota", FIELD(Ldap.QuotaAttribute), "mailQuota"},
      {"POP3 IMPORT ACCOUNTS", "A1", "h,u,p,7,0",
       [](const TcrvmConfig& c) {
         if (c.Import.Accounts.size() != 1) return std::string("count ") + std::to_string(c.Import.Accounts.size());
         const TPop3Account& a = *c.Import.Accounts[0];
         return a.Item1 + a.Item2 + a.Item3 + Str(a.Item4) + Str(a.Item5);
       },
       "hup7false"},
      {"POP3 IMPORT", "IMPORT INTERVAL", "45", FIELD(Import.ImportInterval), "45"},
      {"POP3 IMPORT", "FORCE LOG", "1", FIELD(Import.Log.Active), "true", true},
      {"POP3 IMPORT", "LOG FILENAME", "/var/log/import.log", FIELD(Import.Log.FileName), "/var/log/import.log"},
  };
}

TEST_F(TcrvmConfigTest, EveryKeyReachesItsField) {
  const std::vector<KeyRow> rows = AllKeys();
  ASSERT_EQ(rows.size(), 75u);
  std::string text;
  std::string section;
  for (const KeyRow& row : rows) {
    if (row.section != section) {
      section = row.section;
      text += "[" + section + "]\r\n";
    }
    text += std::string(row.key) + "=" + row.value + "\r\n";
  }
  Write(text);

  const TcrvmConfig defaults(Path());
  TcrvmConfig c(Path());
  ASSERT_TRUE(c.Load());
  EXPECT_EQ(c.LastError(), "");
  for (const KeyRow& row : rows) {
    SCOPED_TRACE(std::string(row.section) + " / " + row.key);
    EXPECT_NE(row.get(defaults), row.expected) << "the value must differ from the default to show it was read";
    EXPECT_EQ(row.get(c), row.expected);
  }

  // SetDefaults puts every field back, except Log.Active and the LDAP texts.
  c.SetDefaults();
  for (const KeyRow& row : rows) {
    SCOPED_TRACE(std::string("after SetDefaults: ") + row.section + " / " + row.key);
    EXPECT_EQ(row.get(c), row.keptBySetDefaults ? row.expected : row.get(defaults));
  }
}

// A file and the value one field takes from it. Before, when given, changes
// the field ahead of Load, to tell "left unchanged" from "set to the default".
struct SyntaxCase {
  const char* name;
  std::string text;
  TGetter get;
  std::string expected;
  std::function<void(TcrvmConfig&)> before = nullptr;
};

TEST_F(TcrvmConfigTest, FileSyntax) {
  const SyntaxCase cases[] = {
      {"lower-case section and key", "[general]\npostmaster=boss\n", FIELD(General.Postmaster), "boss"},
      {"mixed-case section and key", "[Pop3]\nForce Log=1\n", FIELD(Pop3.Log.Active), "true"},
      {"blank before = is part of the name", "[GENERAL]\nMAILROOT = /x/\n", FIELD(General.Mailroot),
       ProgramFolder() + "Mailroot/"},
      {"blank after = is part of the value", "[GENERAL]\nPOSTMASTER= boss\n", FIELD(General.Postmaster), " boss"},
      {"blanks at a value's end are kept", "[GENERAL]\nPOSTMASTER=boss  \n", FIELD(General.Postmaster), "boss  "},
      {"leading blank makes another key", "[GENERAL]\n POSTMASTER=boss\n", FIELD(General.Postmaster), "postmaster"},
      {"value holds later = signs", "[GENERAL]\nPOSTMASTER=a=b\n", FIELD(General.Postmaster), "a=b"},
      {"empty value is an empty text", "[GENERAL]\nPOSTMASTER=\n", FIELD(General.Postmaster), ""},
      {"first key wins", "[GENERAL]\nPOSTMASTER=first\npostmaster=second\n", FIELD(General.Postmaster), "first"},
      {"first section wins", "[POP3]\nFORCE LOG=1\n[IMAP4]\n[pop3]\nFORCE LOG=0\nLOG FILENAME=/x.log\n",
       FIELD(Pop3.Log.FileName), ProgramFolder() + "pop3.log"},
      {"first section's keys are read", "[POP3]\nFORCE LOG=1\n[POP3]\nFORCE LOG=0\n", FIELD(Pop3.Log.Active),
       "true"},
      {"lines before the first section are ignored", "POSTMASTER=boss\n[GENERAL]\n", FIELD(General.Postmaster),
       "postmaster"},
      {"comment line", "[GENERAL]\n;POSTMASTER=c\nPOSTMASTER=d\n", FIELD(General.Postmaster), "d"},
      {"a ; later in the line is data", "[GENERAL]\nPOSTMASTER=a;b\n", FIELD(General.Postmaster), "a;b"},
      {"section name is not trimmed", "[ GENERAL ]\nPOSTMASTER=boss\n", FIELD(General.Postmaster), "postmaster"},
      {"a [ line not ending in ] opens nothing", "[GENERAL]\n[POP3] \nPOSTMASTER=boss\n", FIELD(General.Postmaster),
       "boss"},
      {"CR line ends", "[GENERAL]\rPOSTMASTER=cr\r", FIELD(General.Postmaster), "cr"},
      {"CR LF line ends", "[GENERAL]\r\nPOSTMASTER=crlf\r\n", FIELD(General.Postmaster), "crlf"},
      {"last line without an end", "[GENERAL]\nPOSTMASTER=end", FIELD(General.Postmaster), "end"},
      {"empty lines between", "\n\n[GENERAL]\n\n\r\nPOSTMASTER=e\n\n", FIELD(General.Postmaster), "e"},
      {"unknown sections and keys", "[OTHER]\nPOSTMASTER=x\n[GENERAL]\nCOLOUR=red\n", FIELD(General.Postmaster),
       "postmaster"},
      // Numbers.
      {"integer", "[LDAP]\nPORT=390\n", FIELD(Ldap.Port), "390"},
      {"integer after leading spaces", "[LDAP]\nPORT=  390\n", FIELD(Ldap.Port), "390"},
      {"integer with a blank at its end is unchanged", "[LDAP]\nPORT=390 \n", FIELD(Ldap.Port), "7",
       [](TcrvmConfig& c) { c.Ldap.Port = 7; }},
      {"0x hexadecimal", "[LDAP]\nPORT=0x185\n", FIELD(Ldap.Port), "389", [](TcrvmConfig& c) { c.Ldap.Port = 7; }},
      {"0X hexadecimal", "[LDAP]\nPORT=0X186\n", FIELD(Ldap.Port), "390"},
      {"$ hexadecimal", "[LDAP]\nPORT=$186\n", FIELD(Ldap.Port), "390"},
      {"negative", "[LDAP]\nPORT=-5\n", FIELD(Ldap.Port), "-5"},
      {"beyond 32 bits is unchanged", "[LDAP]\nPORT=4294967296\n", FIELD(Ldap.Port), "389"},
      {"empty integer is unchanged", "[LDAP]\nPORT=\n", FIELD(Ldap.Port), "389"},
      {"8 bits keep the low 8 bits", "[GENERAL]\nSTORE USERS IN=257\n", FIELD(General.StoreUsersIn), "1"},
      {"8 bits of -1", "[GUI CONSOLE]\nVIEW STYLE=-1\n", FIELD(Console.ViewStyle), "255"},
      {"8 bits not a number is unchanged", "[GENERAL]\nSTORE USERS IN=ldap\n", FIELD(General.StoreUsersIn), "1",
       [](TcrvmConfig& c) { c.General.StoreUsersIn = 1; }},
      {"Boolean 2 is true", "[POP3]\nFORCE LOG=2\n", FIELD(Pop3.Log.Active), "true"},
      {"Boolean 0 is false", "[POP3]\nFORCE LOG=0\n", FIELD(Pop3.Log.Active), "false",
       [](TcrvmConfig& c) { c.Pop3.Log.Active = true; }},
      {"Boolean yes is unchanged (true)", "[POP3]\nFORCE LOG=yes\n", FIELD(Pop3.Log.Active), "true",
       [](TcrvmConfig& c) { c.Pop3.Log.Active = true; }},
      {"Boolean yes is unchanged (false)", "[POP3]\nFORCE LOG=yes\n", FIELD(Pop3.Log.Active), "false"},
      // Lists and bindings.
      {"two local domains", "[SMTP]\nSMTP LOCAL DOMAINS=a.example,b.example\n", FIELD(Smtp.LocalDomains),
       "<a.example><b.example>"},
      {"local domains present but empty", "[SMTP]\nSMTP LOCAL DOMAINS=\n", FIELD(Smtp.LocalDomains), "<localhost>"},
      {"quoted list item", "[SECURITY]\nBANNED ATTACHMENTS=\"my file.exe\",x\n", FIELD(Security.BannedAttachments),
       "<my file.exe><x>"},
      {"relay permissions present but empty", "[GATEWAY]\nRELAY PERMISSIONS=\n", FIELD(Gateway.RelayPermissions),
       "<*=1>"},
      {"two bindings in order", "[POP3]\nBINDINGS=0.0.0.0=110,127.0.0.2=995\n", FIELD(Pop3.Bindings),
       "<0.0.0.0|110><127.0.0.2|995>"},
      {"binding without =", "[POP3]\nBINDINGS=0.0.0.0=110,127.0.0.2\n", FIELD(Pop3.Bindings),
       "<0.0.0.0|110><|0>"},
      {"binding port not a number", "[POP3]\nBINDINGS=127.0.0.1=pop3\n", FIELD(Pop3.Bindings), "<127.0.0.1|0>"},
      {"message size not positive keeps it", "[LMTP]\nMAX MESSAGE SIZE=0\n", FIELD(Lmtp.MaxMessageSize), "52428800"},
      {"message size not a number keeps it", "[LMTP]\nMAX MESSAGE SIZE=50M\n", FIELD(Lmtp.MaxMessageSize), "52428800"},
      {"empty bindings value", "[POP3]\nBINDINGS=\n", FIELD(Pop3.Bindings), "",
       [](TcrvmConfig& c) { c.Pop3.Bindings.Add() = TcorvBinding{110, "0.0.0.0"}; }},
      {"missing bindings key keeps bindings", "[POP3]\n", FIELD(Pop3.Bindings), "<1.2.3.4|5>",
       [](TcrvmConfig& c) { c.Pop3.Bindings.Add() = TcorvBinding{5, "1.2.3.4"}; }},
      {"missing list key keeps list", "[SECURITY]\n", FIELD(Security.TrustedDomains), "<a b><>",
       [](TcrvmConfig& c) {
         c.Security.TrustedDomains.Add("a b");
         c.Security.TrustedDomains.Add("");
       }},
  };
  for (const SyntaxCase& t : cases) {
    SCOPED_TRACE(t.name);
    Write(t.text);
    TcrvmConfig c(Path());
    if (t.before) t.before(c);
    ASSERT_TRUE(c.Load());
    EXPECT_EQ(t.get(c), t.expected);
  }
}

TEST_F(TcrvmConfigTest, SecondLoadKeepsRemovedKeysAndRebuildsTables) {
  Write("[GENERAL]\nPOSTMASTER=boss\nMAILROOT=/srv/mail/\n[SMTP]\nSMTP LOCAL DOMAINS=a.example\n"
        "[ROUTING TABLE]\nR1=a\nR2=b\n[POP3 IMPORT ACCOUNTS]\nA=h,u,p\n");
  TcrvmConfig c(Path());
  ASSERT_TRUE(c.Load());
  ASSERT_EQ(c.Gateway.RoutingTable.size(), 2u);

  Write("[GENERAL]\nMAILROOT=/srv/other/\n[ROUTING TABLE]\nR3=c\n");
  ASSERT_TRUE(c.Load());
  EXPECT_EQ(c.General.Postmaster, "boss");
  EXPECT_EQ(c.General.Mailroot, "/srv/other/");
  EXPECT_EQ(Str(c.Smtp.LocalDomains), "<a.example>");
  ASSERT_EQ(c.Gateway.RoutingTable.size(), 1u);
  EXPECT_EQ(c.Gateway.RoutingTable[0]->Item1, "c");
  EXPECT_TRUE(c.Import.Accounts.empty());
}

TEST_F(TcrvmConfigTest, TableSectionsFillRecordsByPosition) {
  Write(
      "[ROUTING TABLE]\n"
      "R1=a,b,c,3,d,e\n"
      "R2\n"
      "R3=x,y,z,300,w,v,extra\n"
      "R4=p,q,r,four\n"
      "R5=\"a b\",,c\n"
      "[EMAIL RULES]\n"
      "E1=a,b,c,4,d,e\n"
      "E2=\n"
      "[POP3 IMPORT ACCOUNTS]\n"
      "acct=x,y,z,,0\n"
      "host,user,secret\n"
      "empty=\n"
      "a=h,u,p,7,1\n"
      "a=h,u,p,7,yes\n"
      "a=h,u,p,0x10,2\n");
  TcrvmConfig c(Path());
  ASSERT_TRUE(c.Load());

  auto filter = [](const TcorvRoutingFilter& f) {
    return f.Item1 + "|" + f.Item2 + "|" + f.Item3 + "|" + Str(f.Item4) + "|" + f.Item5 + "|" + f.Item6;
  };
  const std::vector<std::string> filters = {"a|b|c|3|d|e", "|||0||", "x|y|z|44|w|v", "p|q|r|0||", "a b||c|0||"};
  ASSERT_EQ(c.Gateway.RoutingTable.size(), filters.size());
  for (std::size_t i = 0; i < filters.size(); ++i) {
    SCOPED_TRACE("routing filter " + std::to_string(i + 1));
    EXPECT_EQ(filter(*c.Gateway.RoutingTable[i]), filters[i]);
  }

  auto rule = [](const TcorvEmailRule& r) {
    return r.Item1 + "|" + r.Item2 + "|" + r.Item3 + "|" + Str(r.Item4) + "|" + r.Item5;
  };
  const std::vector<std::string> rules = {"a|b|c|4|d", "|||0|"};
  ASSERT_EQ(c.Security.EmailRules.size(), rules.size());
  for (std::size_t i = 0; i < rules.size(); ++i) {
    SCOPED_TRACE("e-mail rule " + std::to_string(i + 1));
    EXPECT_EQ(rule(*c.Security.EmailRules[i]), rules[i]);
  }

  auto account = [](const TPop3Account& a) {
    return a.Item1 + "|" + a.Item2 + "|" + a.Item3 + "|" + Str(a.Item4) + "|" + Str(a.Item5);
  };
  const std::vector<std::string> accounts = {"x|y|z|50|false", "host|user|secret|50|true", "h|u|p|7|true",
                                             "h|u|p|7|true", "h|u|p|16|false"};
  ASSERT_EQ(c.Import.Accounts.size(), accounts.size());
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    SCOPED_TRACE("account " + std::to_string(i + 1));
    EXPECT_EQ(account(*c.Import.Accounts[i]), accounts[i]);
  }
}

// Load holds ConfigLock throughout, so loads from two threads into one object
// follow each other (the ThreadSanitizer build reports any overlap).
TEST_F(TcrvmConfigTest, LoadsFromTwoThreadsDoNotInterleave) {
  Write("[POP3]\nBINDINGS=0.0.0.0=110,::=110\n[ROUTING TABLE]\nR1=a\nR2=b\n[SMTP]\nSMTP LOCAL DOMAINS=x,y\n");
  TcrvmConfig c(Path());
  auto loads = [&c] {
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(c.Load());
  };
  std::thread first(loads);
  std::thread second(loads);
  first.join();
  second.join();
  EXPECT_EQ(Str(c.Pop3.Bindings), "<0.0.0.0|110><::|110>");
  EXPECT_EQ(c.Gateway.RoutingTable.size(), 2u);
  EXPECT_EQ(Str(c.Smtp.LocalDomains), "<x><y>");
}

TEST(BindingsTextTest, ReadsAndWritesIpPortItems) {
  const struct {
    const char* name;
    const char* text;
    std::string bindings;
    const char* written;
  } cases[] = {
      {"two items", "0.0.0.0=110,127.0.0.1=995", "<0.0.0.0|110><127.0.0.1|995>", "0.0.0.0=110,127.0.0.1=995"},
      {"blanks separate items", "1.2.3.4=1 5.6.7.8=2", "<1.2.3.4|1><5.6.7.8|2>", "1.2.3.4=1,5.6.7.8=2"},
      {"IPv6", "::1=110", "<::1|110>", "::1=110"},
      {"no =", "127.0.0.1", "<|0>", "=0"},
      {"empty IP", "=5", "<|5>", "=5"},
      {"second = belongs to the port", "a=5=6", "<a|0>", "a=0"},
      {"hexadecimal port", "a=0x6E", "<a|110>", "a=110"},
      {"quoted item with a blank", "\"a b=7\"", "<a b|7>", "\"a b=7\""},
      {"empty", "", "", ""},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    TcorvBindings bindings;
    bindings.Add() = TcorvBinding{9, "stale"};
    TextToBindings(t.text, bindings);
    EXPECT_EQ(Str(bindings), t.bindings);
    EXPECT_EQ(BindingsToText(bindings), t.written);
    TcorvBindings back;
    TextToBindings(BindingsToText(bindings), back);
    EXPECT_EQ(back, bindings) << "the written text reads back the same";
  }
}

TEST_F(TcrvmConfigTest, FolderInPlaceOfTheFileThrowsAndReleasesTheLock) {
  test::MakeDirs(Path());
  TcrvmConfig c(Path());
  c.General.Postmaster = "kept";
  try {
    (void)c.Load();
    FAIL() << "Load read a folder";
  } catch (const EConfigError& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find(Path()), std::string::npos) << message;
    EXPECT_NE(message.find("Is a directory"), std::string::npos) << message;
    EXPECT_EQ(c.LastError(), message);
  }
  EXPECT_EQ(c.General.Postmaster, "kept");
  EXPECT_TRUE(c.Gateway.RelayPermissions.Empty()) << "no key was read";

  // The lock was released: loading again works.
  std::filesystem::remove(Path());
  Write("[GENERAL]\nPOSTMASTER=boss\n");
  ASSERT_TRUE(c.Load());
  EXPECT_EQ(c.General.Postmaster, "boss");
  EXPECT_EQ(c.LastError(), "");
}

TEST_F(TcrvmConfigTest, FileWithoutReadPermissionThrowsWithReason) {
  ASSERT_EQ(::chmod(FDir.Path().c_str(), 0755), 0);
  Write("[LDAP]\nPASSWORD=hidden-bind-secret\n");
  ASSERT_EQ(::chmod(Path().c_str(), 0600), 0);
  const std::string path = Path();
  const auto result = test::RunAsNobody([path] {
    TcrvmConfig c(path);
    try {
      (void)c.Load();
      return std::string("loaded");
    } catch (const EConfigError& e) {
      // A second load in the same process must not wait on the lock.
      try {
        (void)c.Load();
      } catch (const EConfigError&) {
      }
      return std::string(e.what());
    }
  });
  ASSERT_TRUE(result.has_value()) << "the child did not run";
  EXPECT_NE(result->find(path), std::string::npos) << *result;
  EXPECT_NE(result->find("Permission denied"), std::string::npos) << *result;
  EXPECT_EQ(result->find("hidden-bind-secret"), std::string::npos);
}

}  // namespace
}  // namespace corv
