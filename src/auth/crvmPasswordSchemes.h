// Stored passwords: a plain text, or a hash marked by a "{SCHEME}" prefix in
// the form directories and Dovecot use ({SSHA}..., {CRYPT}$y$..., {ARGON2ID}$argon2id$...).
// Stateless and thread safe; every check runs in the calling thread and takes
// no lock, however long the scheme takes.
#pragma once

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
  // of the wrong length, a crypt string of another scheme, argon2 costs out
  // of bounds): such a value never matches.
  bool WellFormed = false;
  int DigestLength = 0;  // bytes, for Sha and Ssha
};

// Reads the prefix and checks the payload's form. A prefix is "{" + 1 to 32
// letters, digits, "-", "_" or "." + "}", its name compared ignoring case.
TcorvStoredPassword ParseStoredPassword(std::string_view Stored);

enum class TcorvPasswordMatch { Match, Mismatch };

// Checks Given against Stored. With Schemes false, or Stored without a
// "{SCHEME}" prefix, the two compare as byte strings; an unknown or
// malformed scheme never matches. Digests and crypt strings compare in
// constant time (CRYPTO_memcmp); plain texts in time that tells at most the
// lengths. An empty Stored never matches.
TcorvPasswordMatch CheckPassword(std::string_view Stored, std::string_view Given, bool Schemes = true);

// True when A and B hold the same bytes, in time that depends only on their lengths.
bool SameSecret(std::string_view A, std::string_view B);

// Overwrites the bytes of Secret with zeros in a way the compiler cannot
// leave out (OPENSSL_cleanse), then empties it: for every buffer that held a
// password or a key, once it is no longer needed.
void WipeSecret(std::string& Secret);

// Standard base64 with padding (OpenSSL's decoder); nothing else allowed,
// not even line breaks. Empty for empty or malformed text.
std::optional<std::string> DecodeBase64(std::string_view Text);

// A new stored value for Password: "{CRYPT}" + a yescrypt string with a
// fresh random salt (libxcrypt's default cost). Empty when libxcrypt fails.
std::string MakePasswordHash(std::string_view Password);

}  // namespace corv
