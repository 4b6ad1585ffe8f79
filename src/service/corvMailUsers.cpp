// Program entry of the accounts command: adds, changes, removes and shows the
// accounts of the file user database (corvaneMail.db) through the store's
// own writer, under the suite's lock, each change one atomic replace.
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/crvmPasswordSchemes.h"
#include "common/D7StringList.h"
#include "common/crvmUtils.h"
#include "config/crvmConfig.h"
#include "common/crvmDateTime.h"
#include "delivery/crvmQuota.h"
#include "platform/crvmDirectory.h"
#include "platform/crvmFileLock.h"
#include "platform/crvmTerminal.h"
#include "pop3/crvmPop3Server.h"
#include "service/crvmUserStore.h"
#include "store/crvmMailStore.h"
#include "store/crvmMailboxIndex.h"
#include "store/crvmMailboxUsage.h"
#include "users/crvmIniUsers.h"

namespace corv {
namespace {

constexpr const char* kProgramName = "corvMailUsers";

// Exit codes.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // the accounts could not be read or changed
constexpr int kExitUsage = 2;   // a wrong command line, or a store this command does not edit

// Printed to standard output only by Main on --help, which then exits 0 without loading any
// configuration.
constexpr const char* kUsage =
    "Usage: corvMailUsers [--config FILE] add NAME [--email A,B] [--full-name TEXT] [--password-stdin]\n"
    "       corvMailUsers [--config FILE] passwd NAME [--password-stdin]\n"
    "       corvMailUsers [--config FILE] delete NAME\n"
    "       corvMailUsers [--config FILE] list\n"
    "       corvMailUsers [--config FILE] show NAME\n"
    "       corvMailUsers [--config FILE] quota NAME SIZE [--messages COUNT]\n"
    "       corvMailUsers [--config FILE] expire [NAME]\n"
    "       corvMailUsers --help\n"
    "\n"
    "Edits the accounts of the file user database, corvaneMail.db in the mail\n"
    "root that corvMail.ini names, while the POP3 server runs.\n"
    "\n"
    "  --config FILE      read FILE instead of /etc/corvMail.ini\n"
    "  --email A,B        the account's addresses (comma text)\n"
    "  --full-name TEXT   first and last name; the last word is the last name\n"
    "  --password-stdin   read the password as one line from standard input\n"
    "                     instead of twice from the terminal\n"
    "  --messages COUNT   with quota: the most messages the mailbox may hold\n"
    "\n"
    "quota sets the account's own quota: SIZE in bytes, with K, M or G (1024,\n"
    "1024^2, 1024^3), 0 for no limit, or \"default\" for [GENERAL] DEFAULT QUOTA;\n"
    "COUNT the same for DEFAULT QUOTA MESSAGES. show prints the quota and what the\n"
    "mailbox holds wherever a quota is set.\n"
    "\n"
    "expire removes from NAME's mailbox (every mailbox of the mail root without\n"
    "NAME) the messages retrieved [POP3] EXPIRE DAYS ago or more, as a POP3\n"
    "QUIT would; a mailbox a session holds under LOCK MAILBOX is left for later.\n"
    "It works with accounts in the LDAP directory too.\n"
    "\n"
    "With [GENERAL] PASSWORD SCHEMES=1 the password is stored as a yescrypt hash\n"
    "({CRYPT}$y$...); otherwise in clear text, which the file's other readers need.\n"
    "list and show never print a password.\n"
    "Exit codes: 0 done, 1 the accounts could not be read or changed, 2 a wrong\n"
    "command line or accounts kept in the LDAP directory.\n";

// Filled by ParseCommandLine; Name stays empty for list and for expire without a name, and Run
// only checks the name when it is not empty.
struct TCommandLine {
  std::optional<std::string> ConfigFile;
  std::string Verb;
  std::string Name;
  std::optional<std::string> Emails;
  std::optional<std::string> FullName;
  std::optional<std::string> Messages;
  std::string Size;  // quota's SIZE
  bool PasswordStdin = false;
  bool Help = false;
};

// Every error goes to standard error with the program name in front, e.g. "corvMailUsers: no
// command given".
void Fail(const std::string& Text) { std::fprintf(stderr, "%s: %s\n", kProgramName, Text.c_str()); }

// Options may stand anywhere among the words; every argument not starting with "-" is a word, the
// first word is the verb, and the checks of which options go with which verb run only after the
// verb is known. A repeated option keeps its last value.
bool ParseCommandLine(int argc, char** argv, TCommandLine& Line, std::string& Error) {
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    std::optional<std::string>* value = nullptr;
    if (arg == "--config") value = &Line.ConfigFile;
    if (arg == "--email") value = &Line.Emails;
    if (arg == "--full-name") value = &Line.FullName;
    if (arg == "--messages") value = &Line.Messages;
    if (value != nullptr) {
      if (i + 1 >= argc) {
        Error = arg + " needs a value";
        return false;
      }
      *value = argv[++i];
    } else if (arg == "--password-stdin") {
      Line.PasswordStdin = true;
    } else if (arg == "--help" || arg == "-h") {
      Line.Help = true;
    } else if (arg.starts_with("--password")) {
      Error = "a password is never taken from the command line: use --password-stdin or the terminal";
      return false;
    } else if (arg.starts_with("-")) {
      Error = "unknown option " + arg;
      return false;
    } else {
      words.push_back(arg);
    }
  }
  // --help skips every verb check, so "--help bogus" still prints the usage.
  if (Line.Help) return true;
  if (words.empty()) {
    Error = "no command given";
    return false;
  }
  Line.Verb = words[0];
  const bool named = Line.Verb == "add" || Line.Verb == "passwd" || Line.Verb == "delete" || Line.Verb == "show";
  // quota needs exactly three words, e.g. "quota bob 10M" gives Name "bob" and Size "10M".
  if (Line.Verb == "quota") {
    if (words.size() != 3) {
      Error = "quota takes an account name and a size";
      return false;
    }
    Line.Name = words[1];
    Line.Size = words[2];
  } else if (Line.Verb == "expire") {
    if (words.size() > 2) {
      Error = "expire takes at most one account name";
      return false;
    }
    if (words.size() == 2) Line.Name = words[1];
  } else if (!named && Line.Verb != "list") {
    Error = "unknown command " + Line.Verb;
    return false;
  } else if (words.size() != (named ? 2u : 1u)) {
    Error = named ? Line.Verb + " takes one account name" : "list takes no name";
    return false;
  }
  // quota and expire are not in named, so their Name set above is not overwritten.
  if (named) Line.Name = words[1];
  if (Line.Messages && Line.Verb != "quota") {
    Error = "--messages goes with quota";
    return false;
  }
  if ((Line.Emails || Line.FullName) && Line.Verb != "add") {
    Error = "--email and --full-name go with add";
    return false;
  }
  if (Line.PasswordStdin && Line.Verb != "add" && Line.Verb != "passwd") {
    Error = "--password-stdin goes with add and passwd";
    return false;
  }
  return true;
}

// The name as the POP3 server would take it: nothing that leaves the mail
// root, no blanks (USER reads one word), no control characters.
bool ValidAccountName(const std::string& Name, std::string& Error) {
  // The explicit length 3 makes the set "/", blank and tab.
  const bool bad = Name.empty() || Name == "." || Name == ".." ||
                   Name.find_first_of(std::string("/ \t", 3)) != std::string::npos;
  bool control = false;
  // The cast to unsigned char keeps bytes of 128 and up, such as UTF-8 letters, out of the control
  // test; only bytes 0 to 31 and 127 count.
  for (const char c : Name) control = control || static_cast<unsigned char>(c) < 32 || c == 127;
  if (bad || control) {
    Error = "\"" + Name + "\" cannot be an account name (no blanks, \"/\" or control characters, not . or ..)";
    return false;
  }
  return true;
}

bool ReadPassword(bool FromStdin, std::string& Password, std::string& Error) {
  if (FromStdin) {
    if (!ReadLineFromDescriptor(STDIN_FILENO, Password, Error)) {
      Error = "cannot read the password from standard input: " + Error;
      return false;
    }
  } else {
    std::string again;
    // The terminal path asks twice and compares; the second copy is wiped whether or not the two
    // match.
    if (!ReadSecretFromTerminal("Password: ", Password, Error)) return false;
    if (!ReadSecretFromTerminal("Again: ", again, Error)) return false;
    const bool same = SameSecret(Password, again);
    WipeSecret(again);
    if (!same) {
      Error = "the two passwords differ; nothing was changed";
      return false;
    }
  }
  // Runs after either path, so an empty line on standard input is refused as well.
  if (Password.empty()) {
    Error = "the password is empty: such an account could never log in; nothing was changed";
    return false;
  }
  return true;
}

// The form a stored value has, for show: never the value itself.
std::string PasswordForm(const std::string& Stored, bool Schemes) {
  // With PASSWORD SCHEMES off, every non-empty stored value is reported as clear text, even one
  // that starts with "{".
  if (Stored.empty()) return "none (the account cannot log in)";
  if (!Schemes) return "clear text";
  const TcorvStoredPassword parsed = ParseStoredPassword(Stored);
  switch (parsed.Scheme) {
    case TcorvScheme::None:
    case TcorvScheme::Plain:
      return "clear text";
    case TcorvScheme::Unknown:
      return "{" + parsed.Name + "}, a scheme this server does not know (the account cannot log in)";
    default:
      return "{" + parsed.Name + "} hash";
  }
}

// A quota value as the command line gives it: a size, "0", or "default"
// (stored as an empty value: the default applies). False when it is none.
bool QuotaValue(const std::string& Given, std::string& Stored) {
  // "default" is stored as an empty value; LimitText later reads an empty own value as
  // "(default)".
  if (Given == "default") {
    Stored.clear();
    return true;
  }
  if (!ParseSizeValue(Given)) return false;
  // The trimmed text as given is stored, not the parsed number: "10M" stays "10M".
  Stored = std::string(TrimControl(Given));
  return true;
}

// One limit for show: the number and where it comes from.
std::string LimitText(std::uint64_t Limit, const std::string& Own, const char* Unit) {
  // A limit of 0 reads "none"; e.g. 1048576 with an own value gives "1048576 bytes (the account's
  // own)".
  std::string text = Limit == 0 ? std::string("none") : std::to_string(Limit) + Unit;
  return text + (Own.empty() ? " (default)" : " (the account's own)");
}

// The quota lines of show, for an account with a quota of its own or under a
// default one; nothing otherwise. False when the mailbox could not be counted.
bool ShowQuota(const TcrvmConfig& Config, const TcorvMailbox& Account) {
  TcrvmQuota defaults;
  std::string error;
  if (!ReadQuotaSettings(Config, defaults, error)) {
    Fail(error);
    return false;
  }
  // Nothing is printed when neither a default nor an own limit exists.
  if (!defaults.Limited() && Account.Quota.empty() && Account.QuotaMessages.empty()) return true;
  TcrvmQuota quota;
  // An unreadable quota is reported but is not a failure; the usage is still counted below.
  if (!AccountQuota(Account, defaults, quota, error)) {
    std::printf("Quota: unreadable, %s (its mail waits until it is mended)\n", error.c_str());
  } else {
    std::printf("Quota: %s\n", LimitText(quota.Bytes, Account.Quota, " bytes").c_str());
    std::printf("Quota messages: %s\n", LimitText(quota.Messages, Account.QuotaMessages, "").c_str());
  }
  // A name the mailbox check refuses has no folder to count, and this is not a failure.
  if (!IsSafeMailboxName(Account.UserName)) return true;  // no mailbox folder can hold its mail
  TcrvmMailboxUsage usage;
  const std::string inbox = InboxFolder(IncludeTrailingChar(Config.General.Mailroot, '/'), Account.UserName);
  if (!ReadMailboxUsage(inbox, usage, error)) {
    Fail("cannot count the mailbox: " + error);
    return false;
  }
  std::printf("Usage: %llu bytes in %llu messages\n", static_cast<unsigned long long>(usage.Bytes),
              static_cast<unsigned long long>(usage.Messages));
  return true;
}

// expire for one mailbox: its retrieved messages that are due leave as at a
// QUIT, under the session lock of LOCK MAILBOX where the server uses it and
// the index's lock. False when the mailbox could not be read or a file not
// removed.
bool ExpireMailbox(const std::string& Mailroot, const std::string& User, int Days) {
  // Mailroot must end in "/", as the lock path below is built by plain concatenation; Expire
  // passes it that way.
  const std::string inbox = InboxFolder(Mailroot, User);
  // The session lock only where it is in use: a lock file made here by root
  // would shut the server's own user out of it.
  const std::string lockName = Mailroot + User + "/" + kMailboxLockName;
  std::optional<TcorvFileLock> session;
  if (FileExists(lockName)) {
    session.emplace(lockName);
    // A zero timeout tries once; ETIMEDOUT means a session holds the mailbox, which is skipped and
    // counted as done, while any other error fails the mailbox.
    if (!session->Acquire(std::chrono::milliseconds(0))) {
      if (session->LastErrno() == ETIMEDOUT) {
        std::printf("%s: in use, left for later\n", User.c_str());
        return true;
      }
      Fail(User + ": " + session->LastError());
      return false;
    }
  }
  TcrvmMailboxIndex index;
  index.SetIndexFileName(inbox + "index.db");
  if (!index.Load()) {
    // A mailbox whose folder is missing has nothing to expire and counts as done.
    if (index.FolderMissing()) return true;  // no mail yet
    Fail(User + ": cannot read the mailbox: " + index.LastErrorString);
    return false;
  }
  (void)MarkExpiredMessages(index, Days, Now());
  const TcrvmRemoval removal = RemoveMarkedMessages(index);
  if (!index.Save()) {
    Fail(User + ": cannot write the index: " + index.LastErrorString);
    return false;
  }
  if (removal.Removed > 0) {
    std::printf("%s: %d messages removed (%lld bytes)\n", User.c_str(), removal.Removed,
                static_cast<long long>(removal.Octets));
  }
  // A partial removal is reported and makes the mailbox fail, though the index was already saved.
  if (!removal.AllRemoved) Fail(User + ": some expired messages could not be removed");
  return removal.AllRemoved;
}

int Expire(const TcrvmConfig& Config, const std::string& Name) {
  // A negative value after parsing is read as the setting not being set; both that and an
  // unparsable value end with exit code 2.
  int days = -1;
  if (!ParseExpireDays(Config.Pop3.ExpireDays, days)) {
    Fail("[POP3] EXPIRE DAYS: " + Config.Pop3.ExpireDays + " is not a number of days from 0 to 36500");
    return kExitUsage;
  }
  if (days < 0) {
    Fail("[POP3] EXPIRE DAYS is not set in " + Config.FileName() + ": no message expires");
    return kExitUsage;
  }
  const std::string mailroot = IncludeTrailingChar(Config.General.Mailroot, '/');
  std::vector<std::string> users;
  if (!Name.empty()) {
    users.push_back(Name);
  } else {
    // Without a name, every folder of the mail root with a safe name is a mailbox, sorted
    // naturally so the output order is stable.
    const TcorvFd root(OpenFolder(mailroot));
    std::vector<TcorvFolderEntry> entries;
    if (root.Get() < 0 || !ReadFolder(root.Get(), entries)) {
      Fail("cannot read the mail root " + mailroot);
      return kExitFailed;
    }
    for (const TcorvFolderEntry& e : entries) {
      if (e.Type == TcorvEntryType::Folder && IsSafeMailboxName(e.Name)) users.push_back(e.Name);
    }
    SortNaturally(users);
  }
  bool ok = true;
  // ok is put last so that a failed mailbox does not stop the others from being expired.
  for (const std::string& user : users) ok = ExpireMailbox(mailroot, user, days) && ok;
  return ok ? kExitOk : kExitFailed;
}

int Run(const TCommandLine& Line) {
  TcrvmConfig config(Line.ConfigFile.value_or(kDefaultConfigFileName));
  if (std::string error; !LoadConfigFile(config, error)) {
    Fail(error);
    return kExitFailed;
  }
  // expire is handled before the LDAP check below, as it works on the mail root whatever store the
  // accounts live in.
  if (Line.Verb == "expire") {
    std::string error;
    if (!Line.Name.empty() && !ValidAccountName(Line.Name, error)) {
      Fail(error);
      return kExitUsage;
    }
    return Expire(config, Line.Name);
  }
  // Any non-zero STORE USERS IN means the accounts are in the LDAP directory, which this command
  // does not edit: exit code 2.
  if (config.General.StoreUsersIn != 0) {
    Fail("accounts live in the LDAP directory (" + config.FileName() +
         ": STORE USERS IN=" + std::to_string(config.General.StoreUsersIn) +
         "); manage them with the directory's own tools");
    return kExitUsage;
  }
  const TcorvUserStore users = CreateUserStore(config, config.General.Mailroot);
  // Dereferenced without a check; this point is reached only with STORE USERS IN set to 0.
  TcorvIniMailboxContainer& store = *users.File;
  std::string error;
  // The name is checked before any read or write; list has an empty name and passes.
  if (!Line.Name.empty() && !ValidAccountName(Line.Name, error)) {
    Fail(error);
    return kExitUsage;
  }

  if (Line.Verb == "list" || Line.Verb == "show") {
    if (!store.Load()) {
      Fail("cannot read " + store.FileName + ": " + store.LastErrorString());
      return kExitFailed;
    }
    const TcorvMailboxes accounts = store.Mailboxes();
    if (Line.Verb == "list") {
      // One line per account: the name, a tab, then the addresses as comma text.
      for (const TcorvMailboxPtr& a : accounts) {
        std::printf("%s\t%s\n", a->UserName.c_str(), a->Emails.CommaText().c_str());
      }
      return kExitOk;
    }
    const TcorvMailboxPtr a = store.FindByName(Line.Name);
    if (a == nullptr) {
      Fail("There is no account " + Line.Name);
      return kExitFailed;
    }
    const std::pair<const char*, std::string> rows[] = {
        {"User name", a->UserName},
        {"Password", PasswordForm(a->Password, store.PasswordSchemes)},
        {"First name", a->FirstName},
        {"Last name", a->LastName},
        {"Emails", a->Emails.CommaText()},
        {"Street", a->Street},
        {"City", a->City},
        {"Zip code", a->ZipCode},
        {"Country", a->Country},
        {"Home phone", a->HomePhone},
        {"Organization", a->Organization},
        {"Department", a->Department},
        {"Business phone", a->BusinessPhone.CommaText()},
        {"Fax", a->Fax.CommaText()},
        {"Pager", a->Pager},
        {"Mobile", a->Mobile},
    };
    // Empty fields are left out; the Password row always prints, as PasswordForm never returns an
    // empty text.
    for (const auto& [label, value] : rows) {
      if (!value.empty()) std::printf("%s: %s\n", label, value.c_str());
    }
    return ShowQuota(config, *a) ? kExitOk : kExitFailed;
  }

  if (Line.Verb == "quota") {
    // The byte quota is always written; the message quota is added as the second entry only with
    // --messages, so values[1] exists exactly then and otherwise the account's message quota is
    // left as it is.
    std::vector<std::pair<std::string, std::string>> values(1, {kQuotaKey, ""});
    if (!QuotaValue(Line.Size, values[0].second)) {
      Fail("\"" + Line.Size + "\" is no size (bytes, with K, M or G; 0 for no limit; or default)");
      return kExitUsage;
    }
    if (Line.Messages) {
      values.emplace_back(kQuotaMessagesKey, "");
      if (!QuotaValue(*Line.Messages, values[1].second)) {
        Fail("\"" + *Line.Messages + "\" is no number of messages (with K, M or G; 0 for no limit; or default)");
        return kExitUsage;
      }
    }
    // Both keys go to the store in one call.
    if (!store.SetAccountKeys(Line.Name, values)) {
      Fail(store.LastErrorString() + "; nothing was changed");
      return kExitFailed;
    }
    return kExitOk;
  }

  // Holds the hash or the clear password for the add and passwd callbacks below, and is wiped
  // after the edit.
  std::string stored;
  if (Line.Verb == "add" || Line.Verb == "passwd") {
    std::string password;
    if (!ReadPassword(Line.PasswordStdin, password, error)) {
      Fail(error);
      return kExitFailed;
    }
    if (store.PasswordSchemes) {
      stored = MakePasswordHash(password);
      // An empty result from MakePasswordHash is taken as a hashing failure.
      if (stored.empty()) {
        Fail("cannot hash the password (libxcrypt failed); nothing was changed");
        return kExitFailed;
      }
    } else {
      stored = password;
      std::fprintf(stderr,
                   "%s: note: PASSWORD SCHEMES is 0 in %s, so the password is stored in clear text, as the "
                   "suite's other programs read corvaneMail.db; keep the file readable by root only\n",
                   kProgramName, config.FileName().c_str());
    }
    // The typed password is wiped here; in the clear-text case stored still holds a copy until it
    // is wiped after the edit.
    WipeSecret(password);
  }

  using TMode = TcorvIniMailboxContainer::TEditMode;
  bool ok = false;
  if (Line.Verb == "add") {
    ok = store.EditMailbox(Line.Name, TMode::Add, [&](TcorvMailbox& Account) {
      Account.Password = stored;
      if (Line.Emails) Account.Emails.SetCommaText(*Line.Emails);
      if (Line.FullName) {
        const std::string full(TrimControl(*Line.FullName));
        // The full name splits at its last blank: "Ann Marie Smith" gives first name "Ann Marie"
        // and last name "Smith"; a single word "Cher" sets only the first name.
        const std::size_t blank = full.rfind(' ');
        Account.FirstName = blank == std::string::npos ? full : std::string(TrimControl(full.substr(0, blank)));
        if (blank != std::string::npos) Account.LastName = full.substr(blank + 1);
      }
    });
  } else if (Line.Verb == "passwd") {
    ok = store.EditMailbox(Line.Name, TMode::Change, [&](TcorvMailbox& Account) { Account.Password = stored; });
  } else {
    // delete passes no callback: the account is removed as it is.
    ok = store.EditMailbox(Line.Name, TMode::Delete, nullptr);
  }
  // Wiped whether the edit succeeded or not, before any return.
  WipeSecret(stored);
  if (!ok) {
    Fail(store.LastErrorString() + "; nothing was changed");
    return kExitFailed;
  }
  return kExitOk;
}

int Main(int argc, char** argv) {
  // Takes the locale from the environment.
  std::setlocale(LC_ALL, "");
  TCommandLine line;
  std::string error;
  if (!ParseCommandLine(argc, argv, line, error)) {
    std::fprintf(stderr, "%s: %s\nTry \"%s --help\".\n", kProgramName, error.c_str(), kProgramName);
    return kExitUsage;
  }
  if (line.Help) {
    std::fputs(kUsage, stdout);
    return kExitOk;
  }
  // An exception escaping Run is reported through Fail and ends with exit code 1.
  try {
    return Run(line);
  } catch (const std::exception& e) {
    Fail(e.what());
  } catch (...) {
    Fail("unknown error");
  }
  return kExitFailed;
}

}  // namespace
}  // namespace corv

int main(int argc, char** argv) { return corv::Main(argc, argv); }
