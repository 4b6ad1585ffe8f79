// A temporary folder for a test, removed with everything in it at the end.
#pragma once

#include <string>
#include <vector>

namespace corv::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The folder, ending with "/".
  const std::string& Path() const { return FPath; }
  // Path() + Relative.
  std::string operator/(const std::string& Relative) const { return FPath + Relative; }

 private:
  std::string FPath;
};

// Writes Content to Path (creating parent folders), replacing the file.
void WriteFile(const std::string& Path, const std::string& Content);
// The whole content of Path, or "" when it cannot be read.
std::string ReadFile(const std::string& Path);
// The names of the entries of Folder, sorted.
std::vector<std::string> FolderEntries(const std::string& Folder);
// Creates Path and its missing parents.
void MakeDirs(const std::string& Path);

}  // namespace corv::test
