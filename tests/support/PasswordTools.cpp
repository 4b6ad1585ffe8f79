#include "support/PasswordTools.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/Slapd.h"
#include "support/TempDir.h"

namespace corv::test {

std::string ReferenceHash(const std::string& Command, const std::string& Password) {
  TempDir dir;
  WriteFile(dir / "password", Password);
  ::chmod((dir / "password").c_str(), 0600);  // slappasswd refuses a file others may read
  const int rc = RunProgram({"/bin/sh", "-c", "PW='" + (dir / "password") + "'; " + Command}, dir / "out");
  std::string out = ReadFile(dir / "out");
  EXPECT_EQ(rc, 0) << Command << ": " << out;
  const std::size_t eol = out.find('\n');
  if (eol != std::string::npos) out.erase(eol);
  return out;
}

}  // namespace corv::test
