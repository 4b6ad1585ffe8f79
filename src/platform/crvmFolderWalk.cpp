#include "platform/crvmFolderWalk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "common/crvmUtils.h"

namespace corv {

namespace {

// The folder the walk is in: owns its descriptor, and takes the next one's.
class TFolder {
 public:
  explicit TFolder(int Fd) : FFd(Fd) {}
  ~TFolder() { Reset(-1); }
  TFolder(const TFolder&) = delete;
  TFolder& operator=(const TFolder&) = delete;
  int Get() const { return FFd; }
  void Reset(int Fd) {
    if (FFd >= 0) (void)::close(FFd);
    FFd = Fd;
  }

 private:
  int FFd;
};

int OpenFolderAt(int Parent, const std::string& Name) {
  int fd;
  do {
    fd = ::openat(Parent, Name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0 && errno == ENOTDIR) {
    // O_NOFOLLOW on a link gives ELOOP, but with O_DIRECTORY some kernels
    // say ENOTDIR first: tell the two apart.
    struct stat st {};
    if (::fstatat(Parent, Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) errno = ELOOP;
  }
  return fd;
}

// The one entry of the folder open as Folder that is a folder (not a link)
// named Name ignoring letter case; nothing when there is none or several.
std::optional<std::string> UniqueFolderAt(int Folder, const std::string& Name) {
  const int copy = ::fcntl(Folder, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::nullopt;
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    (void)::close(copy);
    return std::nullopt;
  }
  std::optional<std::string> found;
  bool ambiguous = false;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view entryName = entry->d_name;
    if (entryName == "." || entryName == ".." || !SameText(entryName, Name)) continue;
    struct stat st {};
    if (::fstatat(Folder, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (found) ambiguous = true;
    found = std::string(entryName);
  }
  ::closedir(dir);
  if (ambiguous) return std::nullopt;
  return found;
}

}  // namespace

int OpenFolderBeneath(const std::string& Root, const std::vector<std::string>& Parts, bool Create, unsigned Mode,
                      std::string& Resolved, std::string& Error) {
  Resolved = IncludeTrailingChar(Root, '/');
  const auto fail = [&](const std::string& What, const std::string& Path, int Code) {
    Error = What + " " + Path + ": " + (Code == ELOOP ? std::string("it is a symbolic link") : std::strerror(Code));
    errno = Code;
    return -1;
  };
  int raw;
  do {
    raw = ::open(Resolved.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  TFolder folder(raw);
  if (folder.Get() < 0) return fail("Cannot open the folder", Resolved, errno);
  struct stat root {};
  if (::fstat(folder.Get(), &root) != 0) return fail("Cannot examine the folder", Resolved, errno);

  for (const std::string& part : Parts) {
    if (part.empty() || part == "." || part == ".." || part.find('/') != std::string::npos) {
      return fail("Cannot open the folder", Resolved + part, EINVAL);
    }
    std::string name = part;
    int next = OpenFolderAt(folder.Get(), name);
    if (next < 0 && errno == ENOENT) {
      if (const std::optional<std::string> match = UniqueFolderAt(folder.Get(), part)) {
        name = *match;
        next = OpenFolderAt(folder.Get(), name);
      } else if (Create) {
        if (::mkdirat(folder.Get(), name.c_str(), static_cast<mode_t>(Mode & 07777)) != 0 && errno != EEXIST) {
          return fail("Cannot create the folder", Resolved + name, errno);
        }
        next = OpenFolderAt(folder.Get(), name);
        if (next >= 0) {
          // mkdir applies the umask; the folder gets Mode exactly, and the
          // owner of what it was made in, as if that owner had made it.
          if (::fchmod(next, static_cast<mode_t>(Mode & 07777)) != 0 ||
              (::geteuid() == 0 && ::fchown(next, root.st_uid, root.st_gid) != 0)) {
            const int code = errno;
            (void)::close(next);
            return fail("Cannot give away the folder", Resolved + name, code);
          }
          (void)::fsync(folder.Get());  // the new entry survives a crash as the mail in it will
        }
      }
    }
    if (next < 0) return fail("Cannot open the folder", Resolved + name, errno);
    folder.Reset(next);
    Resolved += name + "/";
  }
  const int result = ::fcntl(folder.Get(), F_DUPFD_CLOEXEC, 0);
  if (result < 0) return fail("Cannot open the folder", Resolved, errno);
  return result;
}

}  // namespace corv
