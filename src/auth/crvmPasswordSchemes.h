// Stored passwords: a plain text, or a hash marked by a "{SCHEME}" prefix in
// the form directories and Dovecot use ({SSHA}..., {CRYPT}$y$..., {ARGON2ID}$argon2id$...).
// Stateless and thread safe; every check runs in the calling thread and takes
// no lock, however long the scheme takes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace corv {

enum class TcorvScheme {
  None,     // no "{SCHEME}" prefix: a plain text
  Unknown,  // a "{NAME}" prefix that names no scheme below
  Plain,    // {PLAIN}
  Sha,      // {SHA}, {SHA256}, {SHA512}: base64 of the digest
  Ssha,     // {SSHA}, {SSHA256}, {SSHA512}: base64 of the digest of password + salt, then the salt
  Crypt,    // {CRYPT}, {SHA256-CRYPT}, {SHA512-CRYPT}: a crypt(3) string (libxcrypt, yescrypt "$y$" too)
  Argon2,   // {ARGON2I}, {ARGON2ID}: an argon2 encoded string
};

// What a stored value says, without any hashing.
struct TcorvStoredPassword {
  TcorvScheme Scheme = TcorvScheme::None;
  std::string Name;     // the scheme's name as written, without braces; "" for None
  std::string Payload;  // the text after the prefix (the whole value for None)
  // False when the payload cannot belong to the scheme (bad base64, a digest
  // of the wrong length, a crypt string of another scheme) or asks for more
  // than the cost caps below: such a value never matches.
  bool WellFormed = false;
  // The payload names costs past the caps (WellFormed is then false).
  bool OverCostCap = false;
  int DigestLength = 0;  // bytes, for Sha and Ssha
};

// Reads the prefix and checks the payload's form. A prefix is "{" + 1 to 32
// letters, digits, "-", "_" or "." + "}", its name compared ignoring case.
TcorvStoredPassword ParseStoredPassword(std::string_view Stored);

// The most a stored hash may ask for. A value beyond them is no well-formed
// value of its scheme: one wrong password against it would otherwise cost
// seconds or gigabytes. About ten times each scheme's usual default.
inline constexpr unsigned long kArgon2MaxMemoryKiB = 256ul * 1024;  // 256 MiB
inline constexpr unsigned long kArgon2MaxPasses = 10;
inline constexpr unsigned long kArgon2MaxLanes = 64;
inline constexpr unsigned long kShaCryptMaxRounds = 50000;      // $5$, $6$: 5000 by default
inline constexpr unsigned long kSunMd5MaxRounds = 50000;        // $md5: extra rounds
inline constexpr unsigned long kSha1CryptMaxIterations = 2500000;  // $sha1$: about 250000 by default
inline constexpr int kBcryptMaxCost = 13;                        // $2b$: 10 in most tools
inline constexpr unsigned long long kScryptMaxMemory = 256ull << 20;   // $7$, $y$, $gy$: bytes
inline constexpr unsigned long long kYescryptMaxMemory = 128ull << 20; // 16 MiB by default

// What a check says: the password fits; it does not (or the value never
// matches anything); the value asks for more than the cost caps and was not
// computed; or every check slot stayed taken for the whole wait, and
// nothing was computed.
enum class TcorvPasswordMatch { Match, Mismatch, OverCostCap, Busy };

// The slots of the costly checks (crypt strings and argon2) of the process:
// at most Limit run at once, by default as many as the machine has cores; a
// check past them waits up to Wait for one. Thread safe.
class TcorvCheckSlots {
 public:
  TcorvCheckSlots();
  TcorvCheckSlots(const TcorvCheckSlots&) = delete;
  TcorvCheckSlots& operator=(const TcorvCheckSlots&) = delete;

  // For tests and the host; takes effect for the next Acquire.
  void SetLimit(std::size_t Limit, std::chrono::milliseconds Wait);
  std::size_t Limit() const;
  std::chrono::milliseconds Wait() const;
  // Takes a slot, waiting up to Wait; false when none came free.
  bool Acquire();
  void Release();
  // Slots taken now.
  std::size_t InUse() const;

 private:
  mutable std::mutex FLock;
  std::condition_variable FFreed;
  std::size_t FLimit;
  std::chrono::milliseconds FWait;
  std::size_t FInUse = 0;
};

// The process's check slots.
TcorvCheckSlots& CheckSlots();

// Checks Given against Stored. With Schemes false, or Stored without a
// "{SCHEME}" prefix, the two compare as byte strings; an unknown or
// malformed scheme never matches. Digests and crypt strings compare in
// constant time (CRYPTO_memcmp); plain texts in time that tells at most the
// lengths. An empty Stored never matches. Crypt strings and argon2 take one
// of CheckSlots() for the computation.
TcorvPasswordMatch CheckPassword(std::string_view Stored, std::string_view Given, bool Schemes = true);

// A stored value of the scheme and cost a store makes by default (Schemes:
// MakePasswordHash's; otherwise a plain text), for a password of random
// bytes that nobody knows. Checking a name that has no account against it
// costs what checking a known one does. Empty when libxcrypt fails.
std::string MakeDummyStoredPassword(bool Schemes);

// True when A and B hold the same bytes, in time that depends only on their lengths.
bool SameSecret(std::string_view A, std::string_view B);

// Standard base64 with padding (OpenSSL's decoder); nothing else allowed,
// not even line breaks. Empty for empty or malformed text.
std::optional<std::string> DecodeBase64(std::string_view Text);

// A new stored value for Password: "{CRYPT}" + a yescrypt string with a
// fresh random salt (libxcrypt's default cost). Empty when libxcrypt fails.
std::string MakePasswordHash(std::string_view Password);

}  // namespace corv
