#include "FuzzSupport.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace corv::fuzz {

namespace {

std::string* gTempDir = nullptr;

void RemoveTempDir() {
  if (gTempDir == nullptr) return;
  std::error_code ignored;
  std::filesystem::remove_all(*gTempDir, ignored);
}

[[noreturn]] void Die(const std::string& What) {
  std::perror(What.c_str());
  std::abort();
}

}  // namespace

void Fail(const char* Condition, const char* File, int Line) {
  std::fprintf(stderr, "%s:%d: property does not hold: %s\n", File, Line, Condition);
  std::abort();
}

const std::string& ProcessTempDir() {
  if (gTempDir != nullptr) return *gTempDir;
  // TMPDIR first (run_fuzzer.sh points it at a folder it removes), else
  // memory-backed /dev/shm, else /tmp.
  std::string base = "/tmp";
  struct stat st {};
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp != '\0') {
    base = tmp;
  } else if (stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode)) {
    base = "/dev/shm";
  }
  std::string pattern = base + "/corv-fuzz-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) Die("mkdtemp " + pattern);
  gTempDir = new std::string(pattern + "/");
  std::atexit(RemoveTempDir);
  return *gTempDir;
}

void WriteFileOrDie(const std::string& Path, std::string_view Content) {
  std::ofstream out(Path, std::ios::binary | std::ios::trunc);
  out.write(Content.data(), static_cast<std::streamsize>(Content.size()));
  out.close();
  if (!out) Die("write " + Path);
}

void MakeDirOrDie(const std::string& Path) {
  if (mkdir(Path.c_str(), 0700) != 0 && errno != EEXIST) Die("mkdir " + Path);
}

void RemoveFilesExcept(const std::string& Folder, std::initializer_list<std::string_view> Keep) {
  DIR* dir = opendir(Folder.c_str());
  if (dir == nullptr) Die("opendir " + Folder);
  while (const dirent* e = readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool keep = false;
    for (std::string_view k : Keep) keep = keep || k == name;
    if (!keep) (void)unlink((Folder + std::string(name)).c_str());  // a leftover only costs a little
  }
  closedir(dir);
}

}  // namespace corv::fuzz
