#include "platform/crvmPrivileges.h"

#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

extern char** environ;

namespace corv {

bool LookUpSystemUser(const std::string& Name, TSystemUser& User, std::string& Error) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384u);
  passwd entry{};
  passwd* found = nullptr;
  int error = 0;
  while ((error = ::getpwnam_r(Name.c_str(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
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

namespace {

bool RunsAs(const TSystemUser& User) {
  uid_t ruid = 0, euid = 0, suid = 0;
  gid_t rgid = 0, egid = 0, sgid = 0;
  if (::getresuid(&ruid, &euid, &suid) != 0 || ::getresgid(&rgid, &egid, &sgid) != 0) return false;
  return ruid == User.Uid && euid == User.Uid && suid == User.Uid && rgid == User.Gid && egid == User.Gid &&
         sgid == User.Gid;
}

}  // namespace

bool DropPrivileges(const TSystemUser& User, std::string& Error) {
  const std::string who = "\"" + User.Name + "\"";
  if (RunsAs(User)) return true;
  // glibc applies each of these to every thread of the process.
  if (::initgroups(User.Name.c_str(), User.Gid) != 0) {
    Error = "cannot set the groups of the user " + who + ": " + std::strerror(errno);
    return false;
  }
  if (::setresgid(User.Gid, User.Gid, User.Gid) != 0) {
    Error = "cannot change to the group " + std::to_string(User.Gid) + " of the user " + who + ": " +
            std::strerror(errno);
    return false;
  }
  if (::setresuid(User.Uid, User.Uid, User.Uid) != 0) {
    Error = "cannot change to the user " + who + ": " + std::strerror(errno);
    return false;
  }
  if (!RunsAs(User)) {
    Error = "the change to the user " + who + " did not take";
    return false;
  }
  if (User.Uid != 0 && (::setuid(0) == 0 || ::seteuid(0) == 0)) {
    Error = "user 0 can be taken back after the change to the user " + who;
    return false;
  }
  if (User.Gid != 0 && (::setgid(0) == 0 || ::setegid(0) == 0)) {
    Error = "group 0 can be taken back after the change to the user " + who;
    return false;
  }
  return true;
}

bool CreateSystemUser(const std::string& Name, std::string& Error) {
  std::vector<std::string> words{"useradd", "--system",    "--user-group", "--no-create-home", "--home-dir",
                                 "/nonexistent", "--shell", "/usr/sbin/nologin", "--", Name};
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int error = ::posix_spawnp(&pid, "useradd", nullptr, nullptr, argv.data(), environ);
  if (error != 0) {
    Error = "cannot run useradd: " + std::string(std::strerror(error));
    return false;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      Error = "cannot wait for useradd: " + std::string(std::strerror(errno));
      return false;
    }
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Error = "useradd could not create the user \"" + Name + "\"";
    return false;
  }
  return true;
}

bool ShareRootFileWithGroup(const std::string& Path, const TSystemUser& User, std::string& Error) {
  struct stat st {};
  if (::geteuid() != 0 || ::lstat(Path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0) return true;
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
  if (!Recursive || !S_ISDIR(st.st_mode)) return true;
  std::error_code code;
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
