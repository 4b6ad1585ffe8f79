// Stored password values made by the reference tools at test time:
// slappasswd (slapd), mkpasswd (whois) and argon2 (argon2).
#pragma once

#include <string>

namespace corv::test {

// Runs Command through /bin/sh with $PW naming a file (mode 0600) that holds
// Password, and returns the first line it printed. Commands read the password
// with "-T \"$PW\"" (slappasswd) or "< \"$PW\"" (mkpasswd --stdin, argon2).
// A test failure is added when the command fails.
std::string ReferenceHash(const std::string& Command, const std::string& Password);

// The commands for the usual schemes.
inline constexpr const char* kSlappasswdSsha = "/usr/sbin/slappasswd -h '{SSHA}' -T \"$PW\"";
inline constexpr const char* kMkpasswdSha512 = "/usr/bin/mkpasswd -m sha-512 --stdin < \"$PW\"";
inline constexpr const char* kMkpasswdYescrypt = "/usr/bin/mkpasswd -m yescrypt --stdin < \"$PW\"";
inline constexpr const char* kArgon2id = "/usr/bin/argon2 somesaltsalt -id -e < \"$PW\"";

}  // namespace corv::test
