// Program entry of the import command: moves mailboxes from another server
// (its Maildirs, mbox files, or its live POP3 service) into our store under
// the UIDLs that server reported, so that clients which keep mail on the
// server download nothing twice; and accounts from a passwd-file.
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <cstdio>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/crvmPasswordSchemes.h"
#include "common/D7StringList.h"
#include "common/crvmUtils.h"
#include "config/crvmConfig.h"
#include "import/crvmImportFormats.h"
#include "import/crvmImportTarget.h"
#include "import/crvmPop3Client.h"
#include "platform/crvmDirectory.h"
#include "platform/crvmDurableBatch.h"
#include "platform/crvmFileIO.h"
#include "platform/crvmTerminal.h"
#include "service/crvmUserStore.h"
#include "store/crvmMailStore.h"
#include "users/crvmIniUsers.h"

namespace corv {
namespace {

// Every line written by Complain starts with this name, and so does the --version output.
constexpr const char* kProgramName = "corvMailImport";

// Exit codes.
constexpr int kExitOk = 0;      // everything went in (or was there already)
// Returned by Finish when any user or any message failed, and by Run when the configuration, a
// source folder or a password cannot be read.
constexpr int kExitSome = 1;    // something could not be imported
// Run also returns this when the pop3 --all list cannot be read or parsed, and ImportAccounts
// returns it when accounts live in the directory rather than the file store.
constexpr int kExitUsage = 2;   // the command line was wrong

// Besides being the default, this value tells ParseCommandLine whether --uidl-format was given: a
// source other than maildir is refused only when UidlFormat differs from it, so passing exactly
// this format with mbox is accepted.
constexpr const char* kDefaultUidlFormat = "%08Xu%08Xv";

// Printed to standard output for --help, and to standard error after any command-line error.
constexpr const char* kUsage =
    "Usage: corvMailImport [OPTIONS] maildir USER DIR\n"
    "       corvMailImport [OPTIONS] maildir --all DIR\n"
    "       corvMailImport [OPTIONS] mbox USER FILE\n"
    "       corvMailImport [OPTIONS] mbox --all DIR\n"
    "       corvMailImport [OPTIONS] pop3 USER --host H [--port P] [--tls|--starttls]\n"
    "                      [--ca-file F] [--password-stdin]\n"
    "       corvMailImport [OPTIONS] pop3 --all LIST --host H [...]\n"
    "       corvMailImport [OPTIONS] accounts passwd-file FILE\n"
    "       corvMailImport --help | --version\n"
    "\n"
    "Copies mail from another server into the Inbox of an account of the user\n"
    "store, each message under the UIDL the other server reported, so that POP3\n"
    "clients that keep mail on the server download nothing twice. The source is\n"
    "never changed. A second run imports only what is missing.\n"
    "\n"
    "  maildir USER DIR   a Maildir (cur/ and new/); UIDLs from dovecot-uidlist,\n"
    "                     else courierpop3dsizelist, else the file's base name\n"
    "  maildir --all DIR  every folder of DIR, named by user, holding a Maildir\n"
    "                     (DIR/USER or DIR/USER/Maildir)\n"
    "  mbox USER FILE     an mbox file; UIDLs from X-UIDL headers, else a digest\n"
    "  mbox --all DIR     every file of DIR, named by user (as /var/mail)\n"
    "  pop3 USER          a live POP3 server; the password is read from the\n"
    "                     terminal, or as one line from standard input\n"
    "  pop3 --all LIST    LIST holds \"USER PASSWORD\" lines, one per account\n"
    "  accounts passwd-file FILE\n"
    "                     adds the accounts of a passwd-file to corvaneMail.db,\n"
    "                     their password hashes kept\n"
    "\n"
    "Options:\n"
    "  --config FILE        read FILE instead of /etc/corvMail.ini\n"
    "  --uidl-format F      the old server's UIDL format for dovecot-uidlist\n"
    "                       entries without a stored UIDL (default %08Xu%08Xv)\n"
    "  --mbox-format rd|o|none\n"
    "                       how \"From \" lines are quoted: mboxrd (default), mboxo,\n"
    "                       or none: lines kept as stored (as Dovecot sends them)\n"
    "  --host H, --port P   the POP3 server (port 110, or 995 with --tls)\n"
    "  --tls, --starttls    TLS from the start, or after STLS; the certificate is\n"
    "                       verified against --ca-file F or the system's store\n"
    "  --password-stdin     read the password from standard input\n"
    "  --progress, --no-progress\n"
    "                       show a progress bar (default: when standard error is a terminal)\n"
    "\n"
    "One line per user goes to standard output, and a summary at the end.\n"
    "Exit codes: 0 all imported, 1 something failed (see the lines), 2 a wrong\n"
    "command line.\n";

// Filled by ParseCommandLine and then only read; TImporter keeps a reference to it, so the
// instance in main must outlive the whole run.
struct TCommandLine {
  std::optional<std::string> ConfigFile;
  std::string Source;                // maildir, mbox, pop3, accounts
  // For maildir and mbox without --all this holds USER and then the path; with --all it holds the
  // folder; for pop3 it holds the user or the list file; for accounts it holds "passwd-file" and
  // FILE.
  std::vector<std::string> Words;    // after the source
  bool All = false;
  std::string UidlFormat = kDefaultUidlFormat;
  TcrvmMboxQuoting Quoting = TcrvmMboxQuoting::Rd;
  // Port is settled only after every argument has been read, because its default depends on --tls,
  // which may come later on the line.
  TcrvmPop3ClientOptions Pop3;
  // Records that the user chose the port, so the default is not forced over it and --port can be
  // refused for sources other than pop3.
  bool PortGiven = false;
  bool PasswordStdin = false;
  // Left empty unless --progress or --no-progress is given; TImporter then decides by whether
  // standard error is a terminal.
  std::optional<bool> Progress;
  bool Help = false;
  bool Version = false;
};

// Text with every control character shown as "?": names and server
// replies come from outside and must not steer the terminal.
std::string Printable(std::string_view Text) {
  // Works byte by byte: bytes from 128 up are kept, so UTF-8 names survive, while tab, newline and
  // DEL become "?", as in "a\tb" shown as "a?b".
  std::string out(Text);
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127) c = '?';
  }
  return out;
}

// Each line is flushed at once, so a user's result shows before the next, possibly long, import
// begins, even when standard output is a pipe.
void Say(const std::string& Text) {
  std::fputs((Printable(Text) + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void Complain(const std::string& Text) { std::fprintf(stderr, "%s: %s\n", kProgramName, Printable(Text).c_str()); }

// Options may come before or after the words. The loop keeps the words in order, and only
// afterwards are they checked against the chosen source, so "--host h pop3 bob" and "pop3 bob
// --host h" mean the same.
bool ParseCommandLine(int argc, char** argv, TCommandLine& Line, std::string& Error) {
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument whatever it looks like, so "--host --tls" sets the host to "--tls";
    // a missing value names the option in Error.
    const auto value = [&](std::string& Target) {
      if (i + 1 >= argc) {
        Error = arg + " needs a value";
        return false;
      }
      Target = argv[++i];
      return true;
    };
    std::string text;
    if (arg == "--config") {
      if (!value(text)) return false;
      Line.ConfigFile = text;
    } else if (arg == "--uidl-format") {
      if (!value(Line.UidlFormat)) return false;
      // The format is checked here, so a bad one stops the run before any mailbox is touched.
      if (!ValidUidlFormat(Line.UidlFormat, Error)) return false;
    } else if (arg == "--mbox-format") {
      if (!value(text)) return false;
      if (text == "rd" || text == "mboxrd") {
        Line.Quoting = TcrvmMboxQuoting::Rd;
      } else if (text == "o" || text == "mboxo") {
        Line.Quoting = TcrvmMboxQuoting::O;
      } else if (text == "none") {
        Line.Quoting = TcrvmMboxQuoting::None;
      } else {
        Error = "--mbox-format takes rd, o or none";
        return false;
      }
    } else if (arg == "--host") {
      if (!value(Line.Pop3.Host)) return false;
    } else if (arg == "--port") {
      if (!value(text)) return false;
      // The default -1 lies outside the range, so text that cannot be read as a number is refused
      // by the same check as 0 or 70000.
      const int port = StrToIntDef(text, -1);
      if (port < 1 || port > 65535) {
        Error = "--port takes a number from 1 to 65535";
        return false;
      }
      Line.Pop3.Port = port;
      Line.PortGiven = true;
    } else if (arg == "--tls") {
      Line.Pop3.Security = TcrvmPop3Security::Tls;
    } else if (arg == "--starttls") {
      Line.Pop3.Security = TcrvmPop3Security::StartTls;
    } else if (arg == "--ca-file") {
      if (!value(Line.Pop3.CaFile)) return false;
    } else if (arg == "--password-stdin") {
      Line.PasswordStdin = true;
    } else if (arg == "--progress") {
      Line.Progress = true;
    } else if (arg == "--no-progress") {
      Line.Progress = false;
    } else if (arg == "--all") {
      Line.All = true;
    } else if (arg == "--help" || arg == "-h") {
      Line.Help = true;
    } else if (arg == "--version") {
      Line.Version = true;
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
  // Help and version skip every check below, so "--help maildir" prints the usage.
  if (Line.Help || Line.Version) return true;
  if (words.empty()) {
    Error = "no source given (maildir, mbox, pop3 or accounts)";
    return false;
  }
  Line.Source = words[0];
  Line.Words.assign(words.begin() + 1, words.end());
  const std::size_t count = Line.Words.size();
  if (Line.Source == "maildir" || Line.Source == "mbox") {
    // For example "maildir alice /srv/alice" gives count 2 and "mbox --all /var/mail" gives count
    // 1; any other count is refused.
    if (count != (Line.All ? 1u : 2u)) {
      Error = Line.Source + (Line.All ? " --all takes one folder" : " takes a user and a " +
                                                                       std::string(Line.Source == "mbox" ? "file" : "folder"));
      return false;
    }
  } else if (Line.Source == "pop3") {
    if (count != 1) {
      Error = Line.All ? "pop3 --all takes one list file" : "pop3 takes one user";
      return false;
    }
    if (Line.Pop3.Host.empty()) {
      Error = "pop3 needs --host";
      return false;
    }
    // With --all each password comes from the list, so reading standard input as well would be
    // ambiguous.
    if (Line.All && Line.PasswordStdin) {
      Error = "pop3 --all reads the passwords from its list, not from standard input";
      return false;
    }
    // With no --port, --tls gives 995 and None or StartTls give 110, wherever --tls stood on the
    // line.
    if (!Line.PortGiven) Line.Pop3.Port = Line.Pop3.Security == TcrvmPop3Security::Tls ? 995 : 110;
  } else if (Line.Source == "accounts") {
    // Run reads the file name from Words[1], so the first word must be exactly "passwd-file".
    if (Line.All || count != 2 || Line.Words[0] != "passwd-file") {
      Error = "accounts takes passwd-file FILE";
      return false;
    }
  } else {
    Error = "unknown source " + Line.Source + " (maildir, mbox, pop3 or accounts)";
    return false;
  }
  const bool pop3 = Line.Source == "pop3";
  // Options that only a POP3 connection uses are refused with every other source rather than
  // ignored.
  if (!pop3 && (!Line.Pop3.Host.empty() || Line.PortGiven || Line.PasswordStdin || !Line.Pop3.CaFile.empty() ||
                Line.Pop3.Security != TcrvmPop3Security::None)) {
    Error = "--host, --port, --tls, --starttls, --ca-file and --password-stdin go with pop3";
    return false;
  }
  // Compared against the default text, because TCommandLine keeps no flag that says the option was
  // given.
  if (Line.UidlFormat != kDefaultUidlFormat && Line.Source != "maildir") {
    Error = "--uidl-format goes with maildir";
    return false;
  }
  return true;
}

// The progress bar on standard error: messages, bytes, rate and the time
// left, redrawn at most ten times a second.
class TProgress {
 public:
  // The user name is made printable once here, not on every redraw.
  TProgress(bool Enabled, const std::string& User) : FEnabled(Enabled), FUser(Printable(User)) {}
  // Destroying the bar erases it as well, so an exception thrown while reading a source does not
  // leave it on the terminal.
  ~TProgress() { Done(); }
  // Done of Total units (messages, or bytes for an mbox) and the counts so far.
  void Show(std::uint64_t Done, std::uint64_t Total, const TcrvmImportCounts& Counts) {
    if (!FEnabled) return;
    const auto now = std::chrono::steady_clock::now();
    // The first call always draws; later calls within 100 ms are skipped unless Done has reached
    // Total, so the final state is always drawn.
    if (FShown && now - FLast < std::chrono::milliseconds(100) && Done < Total) return;
    FLast = now;
    FShown = true;
    const double seconds = std::chrono::duration<double>(now - FStart).count();
    // The message count adds imported, already there and failed; it drives both the shown count
    // and the rate.
    const std::uint64_t messages = Counts.Imported + Counts.AlreadyThere + Counts.Failed;
    const double rate = seconds > 0 ? static_cast<double>(messages) / seconds : 0;
    // A Total of 0, such as an empty Maildir, counts as complete and shows a full bar.
    const double fraction = Total > 0 ? static_cast<double>(Done) / static_cast<double>(Total) : 1;
    constexpr int kWidth = 24;
    // Truncated toward zero: at fraction 0.5 the bar has 12 "#" and 12 ".", and 0.99 still gives
    // only 23 "#".
    const int filled = static_cast<int>(fraction * kWidth);
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.resize(kWidth, '.');
    std::string eta = "--:--";
    // The time left is estimated from the pace so far: after 30 s at fraction 0.25 the total is
    // 120 s, which leaves 90 s, shown as "1:30". Before 0.5 s the estimate would be too noisy.
    if (fraction > 0 && seconds > 0.5) {
      const auto left = static_cast<long>(seconds / fraction - seconds);
      char text[32];
      std::snprintf(text, sizeof text, "%ld:%02ld", left / 60, left % 60);
      eta = text;
    }
    // "\r" returns to the start of the line and "\033[K" erases what remains of it, so a shorter
    // redraw leaves no trace of a longer one.
    std::fprintf(stderr, "\r%s [%s] %3d%% %llu msgs %.1f MB %.0f msg/s ETA %s\033[K", FUser.c_str(), bar.c_str(),
                 static_cast<int>(fraction * 100), static_cast<unsigned long long>(messages),
                 static_cast<double>(Counts.Bytes) / 1e6, rate, eta.c_str());
    std::fflush(stderr);
  }
  // FShown is reset, so the first Show after Done draws at once and a second Done writes nothing.
  void Done() {
    if (FEnabled && FShown) std::fputs("\r\033[K", stderr);
    FShown = false;
  }

 private:
  bool FEnabled;
  std::string FUser;
  bool FShown = false;
  // Set on construction; ImportUser makes one bar per user after the target opens, so rate and
  // time left start from there.
  std::chrono::steady_clock::time_point FStart = std::chrono::steady_clock::now();
  // Read only once FShown is true, so its initial value never matters.
  std::chrono::steady_clock::time_point FLast;
};

// What the run as a whole did.
struct TRunTotals {
  // Summed from each user's target in ImportUser, and printed by Finish.
  TcrvmImportCounts Counts;
  // Counts every user attempted, including those that failed before any message was read.
  int Users = 0;
  int UsersFailed = 0;
};

// Bytes are left out; only the progress bar shows them.
std::string CountsText(const TcrvmImportCounts& C) {
  return "imported " + std::to_string(C.Imported) + ", already there " + std::to_string(C.AlreadyThere) +
         ", renamed " + std::to_string(C.Renamed) + ", failed " + std::to_string(C.Failed);
}

// Reads one user's source into a target, putting each message; false with
// Error set when the source as a whole could not be read.
using TReadSource = std::function<bool(TcrvmImportTarget& Target, TProgress& Progress, std::string& Error)>;

// Keeps the user store, the mail root and the running totals across ImportUser calls. Run calls
// ImportUser once per user and Finish once at the end to print the summary and pick the exit code.
class TImporter {
 public:
  TImporter(const TcrvmConfig& Settings, const TCommandLine& Line)
      : FMailroot(IncludeTrailingChar(Settings.General.Mailroot, '/')), FLine(Line) {
    // The store may be null; AccountFolder then takes the user name given on the command line as
    // the folder.
    FUsers = CreateUserStore(Settings, FMailroot).Store;
    // An explicit --progress or --no-progress wins; otherwise the bar is shown only when standard
    // error is a terminal.
    FProgress = Line.Progress.value_or(::isatty(STDERR_FILENO) == 1);
  }

  // Imports one user's mail: the account is looked up, its Inbox locked,
  // the source read. One line tells how it went.
  void ImportUser(const std::string& User, const std::string& SourceName, const TReadSource& Read) {
    // Counted before any check, so users that fail count in the summary's user total.
    ++FTotals.Users;
    std::string error;
    std::string folder;
    if (!AccountFolder(User, folder, error)) {
      FailUser(User, error);
      return;
    }
    // The folder comes from AccountFolder, so it is the store's spelling of the name rather than
    // the one typed.
    TcrvmImportTarget target(FMailroot, folder);
    bool inUse = false;
    if (!target.Open(error, inUse)) {
      FailUser(User, error);
      return;
    }
    TProgress progress(FProgress, User);
    // Read returns false only when the source as a whole failed; per-message failures show in the
    // target's counts, with the first error left in error.
    const bool read = Read(target, progress, error);
    std::string flushError;
    // Flush runs even after a failed read, so messages already put are written out; its error is
    // reported only when no earlier error exists.
    if (!target.Flush(flushError) && error.empty()) error = flushError;
    // The bar is erased before the result line is printed, so the two do not mix on a terminal.
    progress.Done();
    const TcrvmImportCounts& counts = target.Counts();
    FTotals.Counts += counts;
    std::string line = User + ": " + CountsText(counts) + " (" + SourceName + ")";
    // A stopped source counts as a failed user, and that alone makes Finish return kExitSome.
    if (!read) {
      ++FTotals.UsersFailed;
      line += "; stopped: " + error;
    } else if (counts.Failed > 0 && !error.empty()) {
      line += "; first failure: " + error;
    }
    // Only the first renamed UIDL is named, to keep the line to one row.
    if (counts.Renamed > 0) line += "; UIDLs that cannot be file names were changed, first " + target.FirstRename();
    if (!target.IndexNote().empty()) line += "; " + target.IndexNote();
    Say(line);
  }

  // Only the user count changes; no message counts are added for a user that never started.
  void FailUser(const std::string& User, const std::string& Error) {
    ++FTotals.UsersFailed;
    Say(User + ": failed: " + Error);
  }

  int Finish() {
    Say("Summary: " + std::to_string(FTotals.Users) + " user(s), " + CountsText(FTotals.Counts) + "; " +
        std::to_string(FTotals.UsersFailed) + " user(s) failed");
    // Already there and renamed messages do not count as failures, so a second run over the same
    // source exits 0.
    return FTotals.UsersFailed == 0 && FTotals.Counts.Failed == 0 ? kExitOk : kExitSome;
  }

  const TCommandLine& Line() const { return FLine; }
  bool ProgressShown() const { return FProgress; }

 private:
  // The folder of User's account: the account's own name as the user store
  // spells it. Without a user store, User itself.
  bool AccountFolder(const std::string& User, std::string& Folder, std::string& Error) {
    // With no user store there is nothing to check the name against, so it is taken as it stands.
    if (FUsers == nullptr) {
      Folder = User;
    } else {
      TcorvMailboxPtr account;
      switch (FUsers->FindRecipient(User, "", account)) {
        case TcorvLookupResult::Found:
          Folder = account->UserName;
          break;
        case TcorvLookupResult::Unknown:
          Error = "there is no account " + User + " (add it first, e.g. with accounts passwd-file)";
          return false;
        case TcorvLookupResult::Unreachable:
          Error = "cannot read the user store: " + FUsers->LastErrorString();
          return false;
      }
    }
    // Checked on both paths, so a name taken from the store is tested as well as one typed on the
    // command line.
    if (!IsSafeMailboxName(Folder)) {
      Error = "\"" + Folder + "\" cannot name a mailbox folder";
      return false;
    }
    return true;
  }

  std::string FMailroot;
  const TCommandLine& FLine;
  std::unique_ptr<TcorvMailboxContainer> FUsers;
  bool FProgress = false;
  TRunTotals FTotals;
};

// ---- Maildir ----

// The UIDL the old server reported for each file of a Maildir, in the order
// it numbered them.
struct TMaildirMessage {
  // The full path as ListFiles returned it, including the cur/ or new/ folder; the reader needs
  // both its folder and its name.
  std::string Path;
  // Filled in ListMaildir from dovecot-uidlist, else courierpop3dsizelist, else the base name.
  std::string Uidl;
  std::uint32_t Uid = 0;  // 0: not in dovecot-uidlist
};

// Reads a UID list of a Maildir: Found false when there is none; false
// with Error set when one is there but cannot be read.
bool ReadListFile(const std::string& Path, std::string& Content, bool& Found, std::string& Error) {
  // Missing and Same both return true with Found false, so the caller goes on to the next list;
  // only Failed stops it. Symbolic links are refused.
  Found = false;
  switch (ReadWholeFile(Path, Content, Error, TcorvLinks::Refuse)) {
    case TcorvReadResult::Read:
      Found = true;
      return true;
    case TcorvReadResult::Missing:
    case TcorvReadResult::Same:
      return true;
    case TcorvReadResult::Failed:
      break;
  }
  return false;
}

bool ListMaildir(const std::string& Dir, const std::string& UidlFormat, std::vector<TMaildirMessage>& Messages,
                 std::string& Error) {
  Messages.clear();
  const std::string root = IncludeTrailingChar(Dir, '/');
  // Either sub-folder is enough, and the loop below skips the one that is missing.
  if (!DirectoryExists(root + "cur") && !DirectoryExists(root + "new")) {
    Error = root + " is no Maildir (it has neither cur/ nor new/)";
    return false;
  }
  // Keyed by base name; each listed file is reduced with MaildirBaseName before the lookup.
  std::map<std::string, TcrvmUidlistEntry> uidlist;
  TcrvmUidlist list;
  std::string content;
  bool present = false;
  // A missing dovecot-uidlist is no error; only a list that exists but cannot be read stops the
  // listing.
  if (!ReadListFile(root + "dovecot-uidlist", content, present, Error)) return false;
  if (present) {
    if (!ParseDovecotUidlist(content, list, Error)) {
      Error = root + "dovecot-uidlist: " + Error;
      return false;
    }
    // Entries are moved into the map, so a base name listed twice keeps its last entry;
    // list.UidValidity stays readable for ExpandUidlFormat below.
    for (TcrvmUidlistEntry& entry : list.Entries) uidlist[entry.BaseName] = std::move(entry);
  }
  std::map<std::string, std::string> sizelistUidl;
  // The Courier list is consulted only when dovecot-uidlist is missing or yielded no entries.
  if (uidlist.empty()) {
    if (!ReadListFile(root + "courierpop3dsizelist", content, present, Error)) return false;
    TcrvmSizeList sizes;
    // When the file is missing, sizes stays empty and so does sizelistUidl.
    if (present && !ParseCourierSizeList(content, sizes, Error)) {
      Error = root + "courierpop3dsizelist: " + Error;
      return false;
    }
    for (const TcrvmSizeListEntry& entry : sizes.Entries) sizelistUidl[entry.BaseName] = CourierUidl(sizes, entry);
  }
  // Error may still hold text from the list reads, so it is cleared before a successful return.
  Error.clear();
  for (const char* sub : {"cur/", "new/"}) {
    if (!DirectoryExists(root + sub)) continue;
    TD7StringList files;
    if (!ListFiles(root + sub, "*", files)) {
      Error = "Cannot list " + root + sub;
      return false;
    }
    for (int i = 0; i < files.Count(); ++i) {
      const std::string_view name = NamePart(files[i]);
      // Dot files are skipped: Maildir keeps temporary and control files under such names.
      if (name.empty() || name[0] == '.') continue;
      TMaildirMessage message;
      message.Path = files[i];
      const std::string base(MaildirBaseName(name));
      if (const auto found = uidlist.find(base); found != uidlist.end()) {
        message.Uid = found->second.Uid;
        // A UIDL stored in the list wins; otherwise the format is expanded from the UID,
        // UIDVALIDITY, base name and GUID.
        message.Uidl = !found->second.Pop3Uidl.empty()
                           ? found->second.Pop3Uidl
                           : ExpandUidlFormat(UidlFormat, found->second.Uid, list.UidValidity, base, found->second.Guid);
      } else if (const auto sized = sizelistUidl.find(base); sized != sizelistUidl.end()) {
        message.Uidl = sized->second;
      } else {
        message.Uidl = base;
      }
      Messages.push_back(std::move(message));
    }
  }
  // The old server's order: by UID where it gave one, then the rest as listed.
  std::stable_sort(Messages.begin(), Messages.end(), [](const TMaildirMessage& A, const TMaildirMessage& B) {
    if ((A.Uid == 0) != (B.Uid == 0)) return A.Uid != 0;
    return A.Uid < B.Uid;
  });
  return true;
}

// Dir and UidlFormat are copied into the closure, so it keeps working after the caller's strings
// are gone.
TReadSource MaildirSource(const std::string& Dir, const std::string& UidlFormat) {
  return [Dir, UidlFormat](TcrvmImportTarget& Target, TProgress& Progress, std::string& Error) {
    std::vector<TMaildirMessage> messages;
    if (!ListMaildir(Dir, UidlFormat, messages, Error)) return false;
    // One reader per sub-folder, each holding its folder open.
    std::map<std::string, TcorvFolderReader> readers;
    std::string content, error;
    std::uint64_t done = 0;
    for (const TMaildirMessage& message : messages) {
      // Progress shows the count before this message; done reaches the total only in the final
      // call below.
      Progress.Show(done++, messages.size(), Target.Counts());
      // A UIDL that SkipIfPresent reports causes no read at all, which is what lets a second run
      // import only what is missing.
      if (Target.SkipIfPresent(message.Uidl)) continue;
      const std::string folder = FolderPart(message.Path);
      auto [reader, made] = readers.try_emplace(folder);
      if ((made && !reader->second.Open(folder, error)) ||
          !reader->second.Read(std::string(NamePart(message.Path)), content, error)) {
        // The failure is counted and the loop goes on; only the first error is kept for the user's
        // line.
        Target.CountFailure();
        if (Error.empty()) Error = error;
        continue;
      }
      if (Target.Put(message.Uidl, content, error) == TcrvmPutResult::Failed && Error.empty()) Error = error;
    }
    // With done equal to the total, the throttle in Show is bypassed and the final state is drawn.
    Progress.Show(done, messages.size(), Target.Counts());
    // Returns true despite per-message failures: they are in the counts, and ImportUser reports
    // the first one.
    return true;
  };
}

// The Maildir of a user's folder under an --all folder: USER/Maildir or USER itself.
std::string MaildirOf(const std::string& Folder) {
  // A Maildir one level down, at USER/Maildir, takes precedence when it has cur/ or new/;
  // otherwise USER itself is used.
  const std::string inner = Folder + "/Maildir";
  if (DirectoryExists(inner + "/cur") || DirectoryExists(inner + "/new")) return inner;
  return Folder;
}

// ---- mbox ----

TReadSource MboxSource(const std::string& File, TcrvmMboxQuoting Quoting) {
  return [File, Quoting](TcrvmImportTarget& Target, TProgress& Progress, std::string& Error) {
    TcorvMappedFile mapped;
    // The whole file is mapped, and the reader walks the mapped view without copying it.
    if (!mapped.Open(File, Error)) return false;
    TcrvmMboxReader reader(mapped.View(), Quoting);
    TcrvmMboxMessage message;
    std::map<std::string, unsigned> digests;
    std::string error;
    while (reader.Next(message)) {
      // For mbox, progress is measured in bytes of the file rather than in messages.
      Progress.Show(reader.Position(), mapped.View().size(), Target.Counts());
      std::string uidl = message.XUidl;
      if (uidl.empty()) {
        // Without an X-UIDL the UIDL is built from a digest of the content plus an ordinal that
        // counts identical contents, so three copies of one message get ordinals 1, 2 and 3, and
        // the same file gives the same UIDLs on every run.
        const std::string digest = DigestUidl(message.Content, 1);
        uidl = DigestUidl(message.Content, ++digests[digest]);
      }
      if (Target.SkipIfPresent(uidl)) continue;
      if (Target.Put(uidl, message.Content, error) == TcrvmPutResult::Failed && Error.empty()) Error = error;
    }
    Progress.Show(mapped.View().size(), mapped.View().size(), Target.Counts());
    return true;
  };
}

// ---- POP3 ----

TReadSource Pop3Source(const TcrvmPop3ClientOptions& Options, const std::string& User, const std::string& Password) {
  // The password is copied into the closure, next to the options and the user.
  return [Options, User, Password](TcrvmImportTarget& Target, TProgress& Progress, std::string& Error) {
    TcrvmPop3Client client;
    // A failed connect or login stops this user only; Run goes on to the next account.
    if (!client.Connect(Options, Error) || !client.Login(User, Password, Error)) return false;
    std::vector<TcrvmPop3Listing> listing;
    if (!client.ListMessages(listing, Error)) return false;
    std::string message, error;
    std::uint64_t done = 0;
    for (const TcrvmPop3Listing& entry : listing) {
      Progress.Show(done++, listing.size(), Target.Counts());
      if (Target.SkipIfPresent(entry.Uidl)) continue;
      // What LIST announced bounds what is kept: RETR may add a line end.
      std::uint64_t octets = 0;
      // A failed RETR ends the user, since the connection cannot be trusted; messages already put
      // stay put.
      if (!client.Retrieve(entry.Number, entry.Size + 2, message, octets, Error)) return false;  // the connection is gone
      // RETR ends the last line before "." even where the message's own last
      // line has no end; LIST counted the message without it.
      if (octets == entry.Size + 2 && message.ends_with("\r\n")) {
        message.resize(entry.Size);
        octets = entry.Size;
      }
      if (octets != entry.Size) {
        // Stored anyway, LIST would tell the client another size than the
        // old server did; the message is left for a later run.
        Target.CountFailure();
        if (Error.empty()) {
          Error = "message " + std::to_string(entry.Number) + " (UIDL " + entry.Uidl + "): LIST said " +
                  std::to_string(entry.Size) + " octets, RETR sent " + std::to_string(octets);
        }
        continue;
      }
      // A Put that fails is counted by the target; only its first error is kept.
      if (Target.Put(entry.Uidl, message, error) == TcrvmPutResult::Failed && Error.empty()) Error = error;
    }
    Progress.Show(done, listing.size(), Target.Counts());
    // QUIT is sent only after a complete pass; on an early return the client is just destroyed.
    client.Quit();
    return true;
  };
}

// Reads the "USER PASSWORD" lines of a list for pop3 --all.
bool ReadPop3List(const std::string& File, std::vector<std::pair<std::string, std::string>>& Accounts,
                  std::string& Error) {
  std::string content;
  // Anything but Read fails; a missing file leaves Error empty, so a message is made here.
  if (ReadWholeFile(File, content, Error) != TcorvReadResult::Read) {
    if (Error.empty()) Error = "Cannot read " + File + ": no such file";
    return false;
  }
  std::size_t pos = 0;
  int number = 0;
  while (pos < content.size()) {
    std::size_t end = content.find('\n', pos);
    if (end == std::string::npos) end = content.size();
    std::string line = content.substr(pos, end - pos);
    // Skips past the newline; on the last line this points past the end and ends the loop.
    pos = end + 1;
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t start = line.find_first_not_of(" \t");
    // Blank lines and lines whose first non-blank character is "#" are skipped.
    if (start == std::string::npos || line[start] == '#') continue;
    const std::size_t blank = line.find_first_of(" \t", start);
    // The password is everything after the blanks that follow the user, inner and trailing blanks
    // included: "alice  p w " gives "alice" and "p w ".
    const std::size_t secret = blank == std::string::npos ? std::string::npos : line.find_first_not_of(" \t", blank);
    if (secret == std::string::npos) {
      Error = File + " line " + std::to_string(number) + ": not \"USER PASSWORD\"";
      return false;
    }
    Accounts.emplace_back(line.substr(start, blank - start), line.substr(secret));
    // The line's copy of the password is overwritten; the returned pairs keep their own copies.
    line.assign(line.size(), '\0');
  }
  content.assign(content.size(), '\0');
  return true;
}

// ---- accounts ----

int ImportAccounts(const TcrvmConfig& Settings, const std::string& File) {
  // Only the file store can be written here; any other STORE USERS IN value is refused with the
  // usage exit code.
  if (Settings.General.StoreUsersIn != 0) {
    Complain("accounts live in the LDAP directory (STORE USERS IN=" + std::to_string(Settings.General.StoreUsersIn) +
             "); import them with the directory's own tools");
    return kExitUsage;
  }
  std::string content, error;
  if (ReadWholeFile(File, content, error) != TcorvReadResult::Read) {
    Complain(error.empty() ? "Cannot read " + File + ": no such file" : error);
    return kExitSome;
  }
  const TcorvUserStore users = CreateUserStore(Settings, IncludeTrailingChar(Settings.General.Mailroot, '/'));
  TcorvIniMailboxContainer& store = *users.File;
  TcrvmImportCounts counts;
  bool hashes = false;
  std::size_t pos = 0;
  int number = 0;
  while (pos < content.size()) {
    std::size_t end = content.find('\n', pos);
    if (end == std::string::npos) end = content.size();
    // A view into content, valid until content is overwritten after the loop.
    const std::string_view line(content.data() + pos, end - pos);
    pos = end + 1;
    ++number;
    const TcrvmPasswdLine parsed = ParsePasswdFileLine(line);
    const std::string where = File + " line " + std::to_string(number);
    if (parsed.Kind == TcrvmPasswdLineKind::Skip) continue;
    if (parsed.Kind == TcrvmPasswdLineKind::Bad) {
      ++counts.Failed;
      Say(where + ": failed: " + parsed.Error);
      continue;
    }
    // An empty password is refused, because such an account could never log in.
    if (parsed.Password.empty()) {
      ++counts.Failed;
      Say(parsed.User + ": failed: no password in " + where + " (such an account could never log in)");
      continue;
    }
    // A value with no scheme is accepted as Scheme None, that is as plain text; an unknown scheme
    // or a malformed value is refused.
    const TcorvStoredPassword stored = ParseStoredPassword(parsed.Password);
    if (stored.Scheme == TcorvScheme::Unknown || !stored.WellFormed) {
      ++counts.Failed;
      Say(parsed.User + ": failed: the password of " + where + " is " +
          (stored.Scheme == TcorvScheme::Unknown ? "of the scheme {" + stored.Name + "}, which this server does not check"
                                                 : "no well-formed {" + stored.Name + "} value"));
      continue;
    }
    // An account that already exists is left unchanged, so a second import of the same file
    // changes nothing and does not count as a failure.
    if (store.FindByName(parsed.User) != nullptr) {
      ++counts.AlreadyThere;
      Say(parsed.User + ": already there");
      continue;
    }
    // Only the password is set on the new account; every other field keeps whatever Add gives it.
    const bool added = store.EditMailbox(parsed.User, TcorvIniMailboxContainer::TEditMode::Add,
                                         [&parsed](TcorvMailbox& Account) { Account.Password = parsed.Password; });
    if (!added) {
      ++counts.Failed;
      Say(parsed.User + ": failed: " + store.LastErrorString());
      continue;
    }
    ++counts.Imported;
    // Records whether any imported password is hashed, for the advice below.
    hashes = hashes || stored.Scheme != TcorvScheme::None;
    Say(parsed.User + ": imported ({" + stored.Name + "})");
  }
  // The file's passwords are overwritten before the summary.
  content.assign(content.size(), '\0');
  Say("Summary: accounts imported " + std::to_string(counts.Imported) + ", already there " +
      std::to_string(counts.AlreadyThere) + ", failed " + std::to_string(counts.Failed));
  if (hashes && !Settings.General.PasswordSchemes) {
    Say("Advice: the imported passwords are hashes; set PASSWORD SCHEMES=1 in [GENERAL] of " + Settings.FileName() +
        " so that the server checks them (until then those accounts cannot log in).");
  }
  // Accounts already there do not affect the exit code; only failures do.
  return counts.Failed == 0 ? kExitOk : kExitSome;
}

// Standard input is read when --password-stdin is given; otherwise the password is read from the
// terminal with a prompt naming the user and host.
bool ReadPassword(const TCommandLine& Line, const std::string& User, std::string& Password, std::string& Error) {
  if (Line.PasswordStdin) {
    if (!ReadLineFromDescriptor(STDIN_FILENO, Password, Error)) {
      Error = "cannot read the password from standard input: " + Error;
      return false;
    }
    return true;
  }
  return ReadSecretFromTerminal("Password of " + User + " at " + Line.Pop3.Host + ": ", Password, Error);
}

int Run(const TCommandLine& Line) {
  // Without --config the default file name is used; a load failure ends the run before any source
  // is touched.
  TcrvmConfig config(Line.ConfigFile.value_or(kDefaultConfigFileName));
  if (std::string error; !LoadConfigFile(config, error)) {
    Complain(error);
    return kExitSome;
  }
  // Accounts are handled before TImporter is built, since they need neither a source reader nor
  // the per-user totals.
  if (Line.Source == "accounts") return ImportAccounts(config, Line.Words[1]);

  TImporter importer(config, Line);
  // The user for a single import, or the folder or list file for --all.
  const std::string& what = Line.Words[0];
  std::string error;
  if (Line.Source == "maildir") {
    if (!Line.All) {
      importer.ImportUser(what, "maildir " + Line.Words[1], MaildirSource(Line.Words[1], Line.UidlFormat));
    } else {
      std::vector<std::string> users;
      // Each sub-folder name is taken as a user name, and AccountFolder then checks it against the
      // store.
      if (!ListFolders(what, users, error)) {
        Complain(error);
        return kExitSome;
      }
      for (const std::string& user : users) {
        // MaildirOf picks DIR/USER/Maildir when it holds a Maildir, otherwise DIR/USER.
        const std::string dir = MaildirOf(IncludeTrailingChar(what, '/') + user);
        importer.ImportUser(user, "maildir " + dir, MaildirSource(dir, Line.UidlFormat));
      }
    }
  } else if (Line.Source == "mbox") {
    if (!Line.All) {
      importer.ImportUser(what, "mbox " + Line.Words[1], MboxSource(Line.Words[1], Line.Quoting));
    } else {
      TD7StringList files;
      if (!DirectoryExists(what) || !ListFiles(IncludeTrailingChar(what, '/'), "*", files)) {
        Complain("Cannot list " + what);
        return kExitSome;
      }
      for (int i = 0; i < files.Count(); ++i) {
        const std::string user(NamePart(files[i]));
        // Dot files and the lock files of mail spools hold no one's mail.
        if (user.empty() || user[0] == '.' || user.ends_with(".lock")) continue;
        importer.ImportUser(user, "mbox " + files[i], MboxSource(files[i], Line.Quoting));
      }
    }
  } else {  // pop3
    std::vector<std::pair<std::string, std::string>> accounts;
    if (Line.All) {
      if (!ReadPop3List(what, accounts, error)) {
        Complain(error);
        // A list that cannot be read stops the run before any account is tried.
        return kExitUsage;
      }
    } else {
      std::string password;
      if (!ReadPassword(Line, what, password, error)) {
        Complain(error);
        return kExitSome;
      }
      // A single user becomes a one-entry list, so both forms share the loop below.
      accounts.emplace_back(what, std::move(password));
    }
    const std::string where = "pop3 " + Line.Pop3.Host + ":" + std::to_string(Line.Pop3.Port);
    for (auto& [user, password] : accounts) {
      importer.ImportUser(user, where, Pop3Source(Line.Pop3, user, password));
      // Each password is overwritten as soon as its user is done.
      password.assign(password.size(), '\0');
    }
  }
  // Run exits through Finish after every source, so the summary line is always printed.
  return importer.Finish();
}

}  // namespace
}  // namespace corv

int main(int argc, char** argv) {
  // The locale is taken from the environment before anything else runs.
  std::setlocale(LC_ALL, "");
  corv::TCommandLine line;
  std::string error;
  // The command line is checked before any configuration is read, and errors are followed by the
  // usage text.
  if (!corv::ParseCommandLine(argc, argv, line, error)) {
    corv::Complain(error);
    std::fputs(corv::kUsage, stderr);
    return corv::kExitUsage;
  }
  if (line.Help) {
    std::fputs(corv::kUsage, stdout);
    return corv::kExitOk;
  }
  if (line.Version) {
    std::printf("%s %s\n", corv::kProgramName, CORV_VERSION);
    return corv::kExitOk;
  }
  // Run's exceptions end the program with kExitSome and one line on standard error.
  try {
    return corv::Run(line);
  } catch (const std::exception& e) {
    corv::Complain(e.what());
    return corv::kExitSome;
  }
}
