// Folders and what stat tells of a path: the listing of a folder's files
// and whether a path names a file or a folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/D7StringList.h"

namespace corv {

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
