/*
 * Looks up users and groups in the system databases, creates a system user with useradd, hands
 * files to a user, and takes root's powers away. DropPrivileges runs a fixed order: supplementary
 * groups, the bounding and ambient capability sets, group ids, user ids, then checks that root
 * cannot be regained, empties the capability sets and closes the process to new privileges and
 * core files. KeepOnlyCapabilities narrows the capability sets of a process that stays root. Each
 * lookup sizes its buffer with sysconf and doubles it while the reentrant call reports ERANGE.
 */
#include "platform/crvmPrivileges.h"

#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/crvmProcess.h"

namespace corv {

bool LookUpSystemUser(const std::string& Name, TSystemUser& User, std::string& Error) {
  // sysconf returns -1 when the system sets no bound, and 16384 bytes is then the first try; a
  // buffer too small makes getpwnam_r return ERANGE, and the loop doubles it (16384, 32768, ...)
  // until the entry fits.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384u);
  passwd entry{};
  passwd* found = nullptr;
  int error = 0;
  while ((error = ::getpwnam_r(Name.c_str(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  // getpwnam_r returns 0 with found null when the name is simply absent; a nonzero error means the
  // database could not be read, which gets its own text.
  if (found == nullptr) {
    Error = error == 0 ? "no such user: \"" + Name + "\""
                       : "cannot look up the user \"" + Name + "\": " + std::strerror(error);
    return false;
  }
  User.Name = Name;
  User.Uid = entry.pw_uid;
  User.Gid = entry.pw_gid;
  return true;
}

bool LookUpSystemGroup(const std::string& Name, gid_t& Gid, std::string& Error) {
  long size = ::sysconf(_SC_GETGR_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384u);
  group entry{};
  group* found = nullptr;
  int error = 0;
  while ((error = ::getgrnam_r(Name.c_str(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr) {
    Error = error == 0 ? "no such group: \"" + Name + "\""
                       : "cannot look up the group \"" + Name + "\": " + std::strerror(error);
    return false;
  }
  Gid = entry.gr_gid;
  return true;
}

std::string GroupName(gid_t Gid) {
  long size = ::sysconf(_SC_GETGR_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384u);
  group entry{};
  group* found = nullptr;
  while (::getgrgid_r(Gid, &entry, buffer.data(), buffer.size(), &found) == ERANGE) buffer.resize(buffer.size() * 2);
  // Any error other than ERANGE, or no group with that id, leaves found null and gives the empty
  // string.
  return found != nullptr ? std::string(entry.gr_name) : std::string();
}

namespace {

bool RunsAs(const TSystemUser& User) {
  uid_t ruid = 0, euid = 0, suid = 0;
  gid_t rgid = 0, egid = 0, sgid = 0;
  // All six ids must match; when they cannot be read the answer is false, and DropPrivileges then
  // goes through the whole change.
  if (::getresuid(&ruid, &euid, &suid) != 0 || ::getresgid(&rgid, &egid, &sgid) != 0) return false;
  return ruid == User.Uid && euid == User.Uid && suid == User.Uid && rgid == User.Gid && egid == User.Gid &&
         sgid == User.Gid;
}

// The capability sets of the calling thread, as capget gives them.
bool ReadCapabilities(__user_cap_data_struct (&Data)[_LINUX_CAPABILITY_U32S_3]) {
  // Version 3 fills _LINUX_CAPABILITY_U32S_3 words, so capabilities numbered 32 and up are read
  // too; pid 0 means the calling thread.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capget, &header, Data) == 0;
}

// Empties the bounding set, so that nothing the process runs later can
// gain a capability from a file. Needs CAP_SETPCAP while it has any.
bool ClearBoundingSet(std::string& Error) {
  for (int cap = 0;; ++cap) {
    // PR_CAPBSET_READ gives 1 or 0 for a capability the kernel knows and fails for a number past
    // its last, which ends the walk.
    const int held = ::prctl(PR_CAPBSET_READ, cap, 0, 0, 0);
    if (held < 0) return true;  // past the last capability the kernel knows
    if (held == 1 && ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) {
      Error = "cannot clear the capability bounding set: " + std::string(std::strerror(errno));
      return false;
    }
  }
}

}  // namespace

bool DropPrivileges(const TSystemUser& User, std::string& Error) {
  const std::string who = "\"" + User.Name + "\"";
  // A process started as exactly User has no root powers left, and the steps below, which need
  // them, would fail.
  if (RunsAs(User)) return true;
  // glibc applies each of these to every thread of the process.
  if (::initgroups(User.Name.c_str(), User.Gid) != 0) {
    Error = "cannot set the groups of the user " + who + ": " + std::strerror(errno);
    return false;
  }
  // The bounding and ambient sets go while root may still change them; the
  // change of user below empties the permitted and effective sets.
  if (!ClearBoundingSet(Error)) return false;
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0) {
    Error = "cannot clear the ambient capabilities: " + std::string(std::strerror(errno));
    return false;
  }
  // The group changes before the user: once the user ids leave 0 the process can no longer set its
  // group.
  if (::setresgid(User.Gid, User.Gid, User.Gid) != 0) {
    Error = "cannot change to the group " + std::to_string(User.Gid) + " of the user " + who + ": " +
            std::strerror(errno);
    return false;
  }
  // Real, effective and saved ids are set alike, so no id remains to switch back to.
  if (::setresuid(User.Uid, User.Uid, User.Uid) != 0) {
    Error = "cannot change to the user " + who + ": " + std::strerror(errno);
    return false;
  }
  if (!RunsAs(User)) {
    Error = "the change to the user " + who + " did not take";
    return false;
  }
  // A check, not a change: each call must fail; a success means root was regained, and the process
  // then reports failure.
  if (User.Uid != 0 && (::setuid(0) == 0 || ::seteuid(0) == 0)) {
    Error = "user 0 can be taken back after the change to the user " + who;
    return false;
  }
  if (User.Gid != 0 && (::setgid(0) == 0 || ::setegid(0) == 0)) {
    Error = "group 0 can be taken back after the change to the user " + who;
    return false;
  }
  // The inheritable set too, then no way back to more (no set-id program,
  // no file capability), no core file and no ptrace by the user's other
  // processes: what the process holds (a TLS key, passwords) stays in it.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capset, &header, none) != 0) {
    Error = "cannot give up the capabilities: " + std::string(std::strerror(errno));
    return false;
  }
  const rlimit noCore{0, 0};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::setrlimit(RLIMIT_CORE, &noCore) != 0 ||
      ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    Error = "cannot close the process to new privileges and core files: " + std::string(std::strerror(errno));
    return false;
  }
  __user_cap_data_struct held[_LINUX_CAPABILITY_U32S_3] = {};
  if (!ReadCapabilities(held)) {
    Error = "cannot read the capabilities back: " + std::string(std::strerror(errno));
    return false;
  }
  for (const __user_cap_data_struct& set : held) {
    if (set.effective != 0 || set.permitted != 0 || set.inheritable != 0) {
      Error = "capabilities are left after the change to the user " + who;
      return false;
    }
  }
  return true;
}

bool KeepOnlyCapabilities(std::initializer_list<int> Kept, std::string& Error) {
  const auto kept = [&Kept](int Cap) {
    for (const int k : Kept) {
      if (k == Cap) return true;
    }
    return false;
  };
  // The bounding set as far as it goes; the sets below shrink either way.
  Error.clear();
  for (int cap = 0;; ++cap) {
    const int held = ::prctl(PR_CAPBSET_READ, cap, 0, 0, 0);
    if (held < 0) break;  // past the last capability the kernel knows
    // A failed drop does not stop the walk: the rest of the bounding set is still narrowed, and
    // only the first failure's text is kept for the final return.
    if (held == 1 && !kept(cap) && ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && Error.empty()) {
      Error = "cannot narrow the capability bounding set: " + std::string(std::strerror(errno));
    }
  }
  // Of the kept ones, those the process has: a set can only shrink.
  __user_cap_data_struct held[_LINUX_CAPABILITY_U32S_3] = {};
  if (!ReadCapabilities(held)) {
    Error = "cannot read the capabilities: " + std::string(std::strerror(errno));
    return false;
  }
  __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3] = {};
  for (const int cap : Kept) {
    // Capability numbers split into 32-bit words: 35 goes to word 35/32 = 1 as bit 1<<3. The bit
    // is masked with what the process already holds, since a permitted set can only shrink.
    const auto bit = 1u << (static_cast<unsigned>(cap) % 32);
    sets[cap / 32].permitted |= bit & held[cap / 32].permitted;
    // After each kept capability the word's effective set is made equal to its permitted set; the
    // inheritable words stay zero.
    sets[cap / 32].effective = sets[cap / 32].permitted;
  }
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  // These steps stop at the first failure and overwrite Error; an earlier bounding-set failure
  // survives only when they succeed.
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 || ::syscall(SYS_capset, &header, sets) != 0 ||
      ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    Error = "cannot give up the other capabilities: " + std::string(std::strerror(errno));
    return false;
  }
  return Error.empty();
}

bool CreateSystemUser(const std::string& Name, std::string& Error) {
  TcorvProcessEnd end;
  // The "--" keeps a Name that starts with a dash from being read as an option.
  if (!RunProgram({"useradd", "--system", "--user-group", "--no-create-home", "--home-dir", "/nonexistent", "--shell",
                   "/usr/sbin/nologin", "--", Name},
                  end, Error)) {
    return false;
  }
  // Starting and waiting can succeed while useradd itself fails or is killed; End tells which.
  if (!end.Exited || end.Status != 0) {
    Error = "useradd could not create the user \"" + Name + "\" (" + end.Text() + ")";
    return false;
  }
  return true;
}

bool ShareRootFileWithGroup(const std::string& Path, const TSystemUser& User, std::string& Error) {
  struct stat st {};
  // Not root, a path that cannot be examined, a non-regular file or another owner's file: nothing
  // changes and the call succeeds.
  if (::geteuid() != 0 || ::lstat(Path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0) return true;
  // uid -1 leaves root as the owner while the group becomes User's primary group; 0660 lets that
  // group read and write.
  if (::lchown(Path.c_str(), static_cast<uid_t>(-1), User.Gid) != 0 || ::chmod(Path.c_str(), 0660) != 0) {
    Error = "cannot open " + Path + " to the group of the user \"" + User.Name + "\": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool GiveToUser(const std::string& Path, const TSystemUser& User, mode_t Mode, bool Recursive, std::string& Error) {
  struct stat st {};
  if (::lstat(Path.c_str(), &st) != 0) return true;
  if (S_ISLNK(st.st_mode)) return true;
  if (::lchown(Path.c_str(), User.Uid, User.Gid) != 0 || ::chmod(Path.c_str(), Mode) != 0) {
    Error = "cannot give " + Path + " to the user \"" + User.Name + "\": " + std::strerror(errno);
    return false;
  }
  // Entries below a directory change owner only and keep their own modes.
  if (!Recursive || !S_ISDIR(st.st_mode)) return true;
  std::error_code code;
  // The iterator does not follow directory links by default, and lchown changes a link itself; a
  // walk error ends the loop and is reported after it.
  std::filesystem::recursive_directory_iterator it(Path, code), end;
  for (; !code && it != end; it.increment(code)) {
    const std::string entry = it->path().string();
    if (::lchown(entry.c_str(), User.Uid, User.Gid) != 0) {
      Error = "cannot give " + entry + " to the user \"" + User.Name + "\": " + std::strerror(errno);
      return false;
    }
  }
  if (code) {
    Error = "cannot walk " + Path + ": " + code.message();
    return false;
  }
  return true;
}

}  // namespace corv
