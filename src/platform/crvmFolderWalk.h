// Folders below a root folder, found and made one name at a time without
// following a symbolic link: for a process that runs as root in a tree that
// another user may change (root's delivery into the service user's mail
// root), where a link in a folder's place must not lead the writes astray.
#pragma once

#include <string>
#include <vector>

namespace corv {

// Opens Root, then each of Parts below the one before, relative to its
// descriptor and with O_NOFOLLOW | O_DIRECTORY, so that no part is looked up
// by its path again and no symbolic link below Root is followed (Root
// itself is taken as named). A part is the entry of that name, else the one
// entry that is a folder of that name ignoring letter case; with Create, a
// part found neither way is made with Mode and, when the process runs as
// root, given to the owner and group of Root. A part must be a plain name
// (no "/", not "." or "..").
//
// The descriptor of the last folder (the caller closes it), with Resolved
// set to Root (ending with "/") followed by each name found, each with a
// trailing "/". -1 otherwise, with errno set (ELOOP when a part is a
// symbolic link, ENOTDIR when it is another kind of file, ENOENT when it is
// missing and Create is false) and Error naming the path.
int OpenFolderBeneath(const std::string& Root, const std::vector<std::string>& Parts, bool Create, unsigned Mode,
                      std::string& Resolved, std::string& Error);

}  // namespace corv
