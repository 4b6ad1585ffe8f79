/*
 * Lists folders and asks stat about single paths. ReadFolder walks a descriptor from OpenFolder
 * with getdents64 and yields names with types. ListFiles builds on both, keeps the regular files
 * that match a mask and sorts them naturally. The other functions each answer one question about
 * one path: its size, whether it exists, whether it is readable, or which one folder matches a
 * name regardless of case.
 */
#include "platform/crvmDirectory.h"

#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "common/crvmUtils.h"

namespace corv {

int OpenFolder(const std::string& Path) {
  int fd;
  // An open cut off by a signal is retried; an empty Path opens the working folder.
  do {
    fd = ::open(Path.empty() ? "." : Path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool ReadFolder(int Fd, std::vector<TcorvFolderEntry>& Entries, bool Rewind) {
  // Without Rewind the listing goes on from the descriptor's current position.
  if (Rewind && ::lseek(Fd, 0, SEEK_SET) != 0) return false;
  // Large enough for a folder of a few hundred messages in one call; the
  // call that finds no more entries ends the listing.
  constexpr std::size_t kBufferSize = 64 * 1024;
  const auto buffer = std::make_unique<char[]>(kBufferSize);
  for (;;) {
    const ssize_t got = ::getdents64(Fd, buffer.get(), kBufferSize);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) return true;
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer.get() + at);
      // The offset advances before any skip, so "." and ".." never stall the walk.
      at += entry->d_reclen;
      const char* name = entry->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      unsigned char type = entry->d_type;
      // A fstatat that does not follow links supplies the type. Any kind other than file, link or
      // folder becomes Other, and a failed fstatat leaves the type unknown, which also maps to
      // Other.
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(Fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
          type = S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_FIFO;
        }
      }
      const TcorvEntryType kind = type == DT_REG   ? TcorvEntryType::Regular
                                  : type == DT_LNK ? TcorvEntryType::Link
                                  : type == DT_DIR ? TcorvEntryType::Folder
                                                   : TcorvEntryType::Other;
      // Entries is appended to, never cleared; on a failure it keeps what was read before.
      Entries.push_back({name, kind});
    }
  }
}

void SortNaturally(std::vector<std::string>& Names) {
  std::sort(Names.begin(), Names.end(),
            [](const std::string& a, const std::string& b) { return strverscmp(a.c_str(), b.c_str()) < 0; });
}

bool ListFiles(const std::string& Folder, const std::string& Mask, TD7StringList& List) {
  List.Clear();
  const int fd = OpenFolder(Folder);
  if (fd < 0) return false;
  std::vector<TcorvFolderEntry> entries;
  const bool read = ReadFolder(fd, entries);
  // errno is saved because close may overwrite it before the caller sees the read's reason.
  const int error = errno;
  ::close(fd);
  if (!read) {
    errno = error;
    return false;
  }
  const TFileMask mask(Mask);
  std::vector<std::string> names;
  for (TcorvFolderEntry& entry : entries) {
    // A symbolic link is no file of the folder, whatever it points to.
    if (entry.Type == TcorvEntryType::Regular && mask.Matches(entry.Name.c_str())) names.push_back(std::move(entry.Name));
  }
  SortNaturally(names);
  // Paths are joined by plain concatenation, hence the trailing "/" Folder must carry.
  for (const std::string& name : names) List.Add(Folder + name);
  return true;
}

std::int32_t FileSizeByName(const std::string& Path) {
  struct stat st {};
  if (stat(Path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  // The size is cut to its low 32 bits and read as signed: 5368709120 bytes gives 1073741824, and
  // 3221225472 bytes gives -1073741824.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(st.st_size)));
}

bool FileExists(const std::string& Path) {
  struct stat st {};
  // Anything but a folder counts, such as a FIFO or a device; a dangling symbolic link does not,
  // since stat follows it.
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
    // DirectoryExists follows links, so a link to a folder counts as a match.
    if (!DirectoryExists(Folder + std::string(entryName))) continue;
    // A second match, such as both "Inbox" and "INBOX", makes the answer nothing even though each
    // was found.
    if (found) ambiguous = true;
    found = std::string(entryName);
  }
  closedir(dir);
  if (ambiguous) return std::nullopt;
  return found;
}

}  // namespace corv
