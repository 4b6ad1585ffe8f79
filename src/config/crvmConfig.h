// The settings model of corvMail.ini, the configuration file that the suite's
// servers share, and its reader. docs/corvMail-ini.md describes the file.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/D7StringList.h"
#include "common/crvmSync.h"
#include "config/crvmConfigRecords.h"
#include "server/crvmBaseServer.h"
#include "server/crvmClasses.h"

namespace corv {

// Where the file is read from unless the service is pointed elsewhere.
inline constexpr const char* kDefaultConfigFileName = "/etc/corvMail.ini";
// What an empty "SMTP LOCAL DOMAINS" stands for.
inline constexpr const char* kDefaultLocalDomain = "localhost";

// Raised by TcrvmConfig::Load when the file exists but cannot be read; the
// message names the file and the system's reason.
class EConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Serialises every TcrvmConfig::Load of the process. Created before Config and
// destroyed after it.
extern TCriticalSection ConfigLock;

// Each section object below holds the keys of one section of the file.
// SetDefaults puts the fields back to their built-in values and empties the
// lists, bindings and tables; it leaves Log.Active (and, in TLdap, the five
// texts) as they are. Paths under the program folder end in "/".

// Section GENERAL.
struct TGeneralMail {
  std::string SectionName = "GENERAL";
  std::string Mailroot;           // ProgramFolder() + "Mailroot/"
  std::string Postmaster;         // "postmaster"
  std::string DefaultConnection;  // "Direct connection"
  std::uint8_t StoreUsersIn = 0;  // 0 the file user database, 1 the LDAP directory
  bool PasswordSchemes = false;   // corvaneMail.db may hold "{SCHEME}" hashes
  std::string RunAsUser;          // "": the service keeps the user it was started as
  bool SharedStore = false;       // the mail root lies on a network file system (docs/scale-out.md)
  // The quota of an account without one of its own, as written (a size
  // with K, M or G; "" and "0" none): bytes and messages.
  std::string DefaultQuota;
  std::string DefaultQuotaMessages;

  void SetDefaults();
};

// Section GATEWAY, with the routing filters of ROUTING TABLE.
struct TGateway {
  std::string SectionName = "GATEWAY";
  std::int32_t ThreadCount = 0;      // 5
  std::int32_t PollingInterval = 0;  // 10
  TD7StringList RelayPermissions;    // "*=1" after a Load that left it empty
  TLog Log;                          // FileName ProgramFolder() + "gateway.log"
  TcorvRoutingFilters RoutingTable;

  void SetDefaults();
};

// Section GUI CONSOLE.
struct TConsole {
  std::string SectionName = "GUI CONSOLE";
  std::int32_t Height = 0;      // 200
  std::int32_t Left = 0;        // 100
  std::int32_t Width = 0;       // 400
  std::int32_t Top = 0;         // 100
  std::int32_t Splitter = 0;    // 150
  std::uint8_t ViewStyle = 0;   // 0

  void SetDefaults();
};

// Section SMTP.
struct TSmtp {
  std::string SectionName = "SMTP";
  TD7StringList LocalDomains;          // kDefaultLocalDomain after a Load that left it empty
  std::int32_t MaximumMailSize = 0;    // 1
  std::int32_t MaximumMailboxSize = 0; // 20
  TLog Log;                            // FileName ProgramFolder() + "smtp.log"
  TcorvBindings Bindings;

  void SetDefaults();
};

// Section SECURITY, with the rules of EMAIL RULES.
struct TSecurity {
  std::string SectionName = "SECURITY";
  std::uint8_t AntispamLevel = 0;  // 0
  TD7StringList BannedAttachments;
  TD7StringList TrustedDomains;
  TLog Log;  // FileName ProgramFolder() + "security.log"
  TcorvEmailRules EmailRules;
  bool SendReportOnAttachmentFiltered = true;
  bool FilterHtmlBodyText = false;

  void SetDefaults();
};

// Section POP3: the settings this server runs with.
struct TPop3 {
  std::string SectionName = "POP3";
  TLog Log;  // FileName ProgramFolder() + "pop3.log"
  TcorvBindings Bindings;
  std::string TlsCertificate;  // PEM: the certificate, then its chain; empty: no TLS
  std::string TlsKey;          // PEM private key; empty: in TlsCertificate's file
  TcorvBindings TlsBindings;   // listeners that speak TLS from the first byte
  bool RequireTls = false;     // no login without TLS, except from TRUSTED NETWORKS
  bool Extensions = false;     // EXTENSIONS: AUTH, response codes, PIPELINING in CAPA
  std::string AuthLogFileName;  // AUTH LOG FILENAME: the login lines also go here; empty: syslog only
  // CIDR blocks whose peers the defences below leave alone (and REQUIRE TLS)
  std::string TrustedNetworks = "127.0.0.0/8 ::1/128";
  std::int32_t LoginPenalty = 15;          // seconds: the longest delay of a failed login's reply; 0 off
  std::int32_t MaxBadLogins = 3;           // failed logins on one connection before it closes; 0 no limit
  std::int32_t MaxConnections = 10000;     // open at once, all peers; 0 no limit
  std::int32_t MaxConnectionsPerIp = 50;   // open at once per address (IPv6: per /64); 0 no limit
  std::int32_t LoginTimeout = 120;         // seconds a connection may stay unauthenticated; 0 no limit
  std::int32_t LoginDelay = 0;             // LOGIN DELAY: seconds between two logins of a mailbox; 0 none
  std::string ExpireDays;                  // EXPIRE DAYS: days a retrieved message stays; empty: for ever
  TcorvBindings MetricsBindings;  // METRICS BINDING: the HTTP /metrics endpoint; none by default
  std::string ProxyFrom;       // CIDR blocks whose connections open with a PROXY header; "" none
  bool LockMailbox = false;    // one session per mailbox at a time, across processes and machines

  void SetDefaults();
};

// Section IMAP4.
struct TImap4 {
  std::string SectionName = "IMAP4";
  TLog Log;  // FileName ProgramFolder() + "imap4.log"
  TcorvBindings Bindings;

  void SetDefaults();
};

// Section LMTP: the delivery listener. With neither BINDINGS nor SOCKET set
// no LMTP server runs.
struct TLmtp {
  std::string SectionName = "LMTP";
  TcorvBindings Bindings;               // TCP listeners; none by default
  std::string Socket;                   // a Unix socket path; empty by default
  std::string SocketGroup;              // SOCKET GROUP: the socket's group; "": the service user's
  std::string SocketMode = "0660";      // SOCKET MODE: the socket's mode, octal
  std::int64_t MaxMessageSize = 0;      // 52428800; a value of 0 or less keeps it
  std::int32_t MaxConnections = 100;    // open at once; 0 no limit

  void SetDefaults();
};

// Section LDAP: the directory the LDAP user store binds to. Password is the
// bind password in clear text, as the file holds it: never log or show it.
struct TLdap {
  std::int32_t Port = 389;
  std::string SectionName = "LDAP";
  std::string Password;
  std::string Host;
  std::string BaseDN;
  std::string UserDN;
  bool AuthBind = false;  // check a login's password by binding as its entry
  std::int32_t Tls = 0;   // 0 plain LDAP, 1 StartTLS, 2 ldaps://
  std::string CaFile;     // the CA certificates that verify the directory ("" the system's)
  std::string QuotaAttribute;  // the attribute holding an account's quota in bytes; "" none

  void SetDefaults();
};

// Section POP3 IMPORT, with the accounts of POP3 IMPORT ACCOUNTS.
struct TImport {
  std::string SectionName = "POP3 IMPORT";
  TPop3Accounts Accounts;
  std::int32_t ImportInterval = 0;  // 30
  TLog Log;                         // FileName ProgramFolder() + "import.log"

  void SetDefaults();
};

// The whole of corvMail.ini. Load fills the section objects under ConfigLock;
// the sections are read without a lock, so only the thread that calls Load
// may read them, after it returns. Nothing here writes the file.
class TcrvmConfig {
 public:
  // The file is kDefaultConfigFileName, or FileName. Fields get their
  // defaults; the file is not read.
  TcrvmConfig();
  explicit TcrvmConfig(std::string FileName);
  ~TcrvmConfig();
  TcrvmConfig(const TcrvmConfig&) = delete;
  TcrvmConfig& operator=(const TcrvmConfig&) = delete;

  std::string FileName() const EXCLUDES(ConfigLock);
  void SetFileName(std::string Value) EXCLUDES(ConfigLock);
  // The message of the error that ended the last Load; empty after a Load
  // without one.
  std::string LastError() const EXCLUDES(ConfigLock);

  // Every section's SetDefaults (see above).
  void SetDefaults();

  // Reads the file into the sections. A missing file leaves every plain key
  // as it is. A key missing from the file keeps the field's current value
  // (so a second Load keeps what the first one read); the three tables are
  // emptied and rebuilt. Throws EConfigError when the file exists but cannot
  // be read: no field is changed, LastError holds the message too. Returns
  // false with LastError set when an error stops the reading of the keys:
  // the keys read before it keep their new values. ConfigLock is held for
  // the whole call and released on every way out.
  bool Load() EXCLUDES(ConfigLock);

  TGeneralMail General;
  TGateway Gateway;
  TConsole Console;
  TSmtp Smtp;
  TPop3 Pop3;
  TImport Import;
  TImap4 Imap4;
  TLdap Ldap;
  TSecurity Security;
  TLmtp Lmtp;

 private:
  std::string FFileName GUARDED_BY(ConfigLock);
  std::string FLastError GUARDED_BY(ConfigLock);
};

// The process-wide configuration, with its defaults from program start.
extern TcrvmConfig Config;

// Settings.Load() for the command-line programs: false with Error set to
// "cannot read FILE: reason" when the file could not be read or its keys
// not taken, whichever way Load said so.
bool LoadConfigFile(TcrvmConfig& Settings, std::string& Error);

// The mode an [LMTP] SOCKET MODE text names: 1 to 4 octal digits, at most
// 0777 (no set-id or sticky bit). False for anything else, Mode untouched.
bool ParseSocketMode(std::string_view Text, unsigned& Mode);

// The days a [POP3] EXPIRE DAYS text names: empty (never) gives -1, a
// decimal number 0 to 36500 gives itself. False for anything else, Days
// untouched.
bool ParseExpireDays(std::string_view Text, int& Days);

// The comma text of one "IP=port" item per binding, in order.
std::string BindingsToText(const TcorvBindings& Bindings);
// Empties Bindings, then adds one binding per item of the comma text Text:
// IP the text before the item's first "=" (empty without one), Port the
// integer after it (0 when it is not a number).
void TextToBindings(std::string_view Text, TcorvBindings& Bindings);

}  // namespace corv
