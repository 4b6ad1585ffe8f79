// Folders and what stat tells of a path: the listing of a folder's files
// and whether a path names a file or a folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/D7StringList.h"

namespace corv {

// Opens the folder Path for listing and for opening, stat-ing, renaming
// and removing the files in it by name (O_DIRECTORY: anything but a folder
// fails with ENOTDIR). The descriptor, or -1 with errno set.
int OpenFolder(const std::string& Path);

// What an entry of a folder is; a symbolic link is a link, whatever it
// points to.
enum class TcorvEntryType : std::uint8_t { Regular, Link, Folder, Other };

struct TcorvFolderEntry {
  std::string Name;
  TcorvEntryType Type = TcorvEntryType::Other;
};

// Adds every entry of the folder open as Fd (OpenFolder) to Entries, "." and
// ".." left out, in the order the file system gives them: from the start
// for a new descriptor, from the start again with Rewind. The type comes
// with the listing; where the file system does not give it, from an lstat
// of the entry. False, with errno set, when the folder cannot be read.
bool ReadFolder(int Fd, std::vector<TcorvFolderEntry>& Entries, bool Rewind = false);

// Sorts Names in natural order: "2.eml" before "10.eml" (strverscmp).
void SortNaturally(std::vector<std::string>& Names);

// Empties List, then adds Folder + name for every regular file of Folder
// whose name matches Mask (MatchesMask: "*" any run of characters, letter
// case ignored), sorted in natural order (2.eml before 10.eml); a symbolic
// link is no regular file, whatever it points to. Folder ends with "/".
// False when the folder cannot be listed.
bool ListFiles(const std::string& Folder, const std::string& Mask, TD7StringList& List);

// The low 32 bits of the size of the file Path names, as a signed number; 0
// when there is no such file.
std::int32_t FileSizeByName(const std::string& Path);

bool FileExists(const std::string& Path);
bool DirectoryExists(const std::string& Path);
// Something, of any kind, is at Path (symbolic links followed).
bool PathExists(const std::string& Path);

// Whether this process may list the folder Path and reach what is in it
// (read and search rights, symbolic links followed). False with Error
// ("Cannot read the folder PATH: REASON") and errno set otherwise.
bool FolderReadable(const std::string& Path, std::string& Error);

// The one entry of Folder (ending with "/", or empty for the working
// folder) that is a folder named Name ignoring letter case, or nothing when
// there is none or more than one.
std::optional<std::string> UniqueFolderIgnoringCase(const std::string& Folder, const std::string& Name);

}  // namespace corv
