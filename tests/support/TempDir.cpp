/*
 * Gives each test a fresh folder under TMPDIR (or /tmp when unset or empty) and removes it
 * recursively at destruction; a failed folder creation or file write marks the test failed without
 * stopping it.
 */
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <iterator>

namespace corv::test {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/corv-test-XXXXXX";
  // mkdtemp fills in the XXXXXX of pattern in place, so pattern then holds the folder's path.
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
  }
  FPath = pattern + "/";
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(FPath, ec);
}

void MakeDirs(const std::string& Path) {
  std::error_code ec;
  std::filesystem::create_directories(Path, ec);
}

void WriteFile(const std::string& Path, const std::string& Content) {
  const std::filesystem::path p(Path);
  if (p.has_parent_path()) MakeDirs(p.parent_path().string());
  std::ofstream out(Path, std::ios::binary | std::ios::trunc);
  out.write(Content.data(), static_cast<std::streamsize>(Content.size()));
  if (!out) ADD_FAILURE() << "cannot write " << Path;
}

std::string ReadFile(const std::string& Path) {
  std::ifstream in(Path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> FolderEntries(const std::string& Folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(Folder)) names.push_back(entry.path().filename());
  // Directory order is unspecified; sorting makes the result comparable in tests.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace corv::test
