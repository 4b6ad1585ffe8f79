#include "platform/crvmDirectory.h"

#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/crvmUtils.h"

namespace corv {

bool ListFiles(const std::string& Folder, const std::string& Mask, TD7StringList& List) {
  List.Clear();
  DIR* dir = opendir(Folder.empty() ? "." : Folder.c_str());
  if (dir == nullptr) return false;
  const TFileMask mask(Mask);
  std::vector<std::string> names;
  while (dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    if (!mask.Matches(name)) continue;
    // A symbolic link is no file of the folder, whatever it points to.
    bool isFile = entry->d_type == DT_REG;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      isFile = lstat((Folder + name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
    }
    if (isFile) names.emplace_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return strverscmp(a.c_str(), b.c_str()) < 0; });
  for (std::string& name : names) List.Add(Folder + name);
  return true;
}

std::int32_t FileSizeByName(const std::string& Path) {
  struct stat st {};
  if (stat(Path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(st.st_size)));
}

bool FileExists(const std::string& Path) {
  struct stat st {};
  return !Path.empty() && stat(Path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(const std::string& Path) {
  struct stat st {};
  return !Path.empty() && stat(Path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool PathExists(const std::string& Path) {
  struct stat st {};
  return !Path.empty() && stat(Path.c_str(), &st) == 0;
}

bool FolderReadable(const std::string& Path, std::string& Error) {
  int fd;
  do {
    fd = ::open(Path.empty() ? "." : Path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  int code = 0;
  if (fd < 0) {
    code = errno;
  } else {
    (void)::close(fd);
    // Opened for reading; entering it takes the search right as well.
    if (::faccessat(AT_FDCWD, Path.empty() ? "." : Path.c_str(), X_OK, AT_EACCESS) != 0) code = errno;
  }
  if (code == 0) return true;
  Error = "Cannot read the folder " + Path + ": " + std::strerror(code);
  errno = code;
  return false;
}

std::optional<std::string> UniqueFolderIgnoringCase(const std::string& Folder, const std::string& Name) {
  DIR* dir = opendir(Folder.empty() ? "." : Folder.c_str());
  if (dir == nullptr) return std::nullopt;
  std::optional<std::string> found;
  bool ambiguous = false;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view entryName = entry->d_name;
    if (entryName == "." || entryName == ".." || !SameText(entryName, Name)) continue;
    if (!DirectoryExists(Folder + std::string(entryName))) continue;
    if (found) ambiguous = true;
    found = std::string(entryName);
  }
  closedir(dir);
  if (ambiguous) return std::nullopt;
  return found;
}

}  // namespace corv
