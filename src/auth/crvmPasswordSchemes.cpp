/*
 * Reads stored password values by their "{SCHEME}" prefix and checks a given password against
 * them. ParseStoredPassword looks the name up in kSchemes and checks the payload's form and cost
 * caps without hashing. CheckPassword then sends the value to a digest, crypt_r or argon2 check,
 * and takes one of the process's TcorvCheckSlots for the two costly kinds. A value over the caps
 * is reported and never computed. MakePasswordHash and MakeDummyStoredPassword build yescrypt
 * values in the "{CRYPT}" form the parser reads back.
 */
#include "auth/crvmPasswordSchemes.h"

#include <argon2.h>
#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>

#include "common/crvmUtils.h"

namespace corv {

namespace {

// One row of kSchemes: several names may share a Scheme and differ only in DigestLength or Prefix.
struct TSchemeName {
  const char* Name;
  TcorvScheme Scheme;
  int DigestLength;     // Sha, Ssha
  const char* Prefix;   // Crypt: the crypt string's required start ("" any); Argon2: "$argon2i$" ...
};

// Searched in order with SameText, and the first name that matches wins, so "sha256" finds the
// SHA256 row. The plain "CRYPT" row has an empty Prefix and takes any crypt(3) string.
const TSchemeName kSchemes[] = {
    {"PLAIN", TcorvScheme::Plain, 0, ""},
    {"SHA", TcorvScheme::Sha, 20, ""},
    {"SHA256", TcorvScheme::Sha, 32, ""},
    {"SHA512", TcorvScheme::Sha, 64, ""},
    {"SSHA", TcorvScheme::Ssha, 20, ""},
    {"SSHA256", TcorvScheme::Ssha, 32, ""},
    {"SSHA512", TcorvScheme::Ssha, 64, ""},
    {"CRYPT", TcorvScheme::Crypt, 0, ""},
    {"SHA256-CRYPT", TcorvScheme::Crypt, 0, "$5$"},
    {"SHA512-CRYPT", TcorvScheme::Crypt, 0, "$6$"},
    {"ARGON2I", TcorvScheme::Argon2, 0, "$argon2i$"},
    {"ARGON2ID", TcorvScheme::Argon2, 0, "$argon2id$"},
};

// The characters allowed between the braces; any other character makes ParseStoredPassword treat
// the whole value as plain text.
bool SchemeNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

}  // namespace

std::optional<std::string> DecodeBase64(std::string_view Text) {
  // Four characters give three bytes, so any length that is not a multiple of 4 cannot be padded
  // base64.
  if (Text.empty() || Text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  for (std::size_t i = 0; i < Text.size(); ++i) {
    const char c = Text[i];
    const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                          c == '/';
    if (c == '=') {
      // An '=' is allowed only at one of the last two positions. The later "padding > 0" test
      // rejects any alphabet character after it, so "ab=c" fails.
      if (i + 2 < Text.size()) return std::nullopt;  // only the last two may pad
      ++padding;
    } else if (!alphabet || padding > 0) {
      return std::nullopt;
    }
  }
  std::string out(Text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(Text.data()), static_cast<int>(Text.size()));
  if (n < 0 || static_cast<std::size_t>(n) != out.size()) return std::nullopt;
  out.resize(out.size() - padding);
  return out;
}

namespace {

// The value of the crypt(3) alphabet's character C ("./0-9A-Za-z"), or -1.
int Itoa64(char C) {
  // Example: '.' is 0, '9' is 11, 'A' is 12, 'z' is 63.
  if (C == '.') return 0;
  if (C == '/') return 1;
  if (C >= '0' && C <= '9') return C - '0' + 2;
  if (C >= 'A' && C <= 'Z') return C - 'A' + 12;
  if (C >= 'a' && C <= 'z') return C - 'a' + 38;
  return -1;
}

// The decimal number at the front of Text, at most nine digits; nothing
// when there is none.
std::optional<unsigned long> LeadingNumber(std::string_view Text, std::size_t& Digits) {
  unsigned long value = 0;
  const std::from_chars_result read = std::from_chars(Text.data(), Text.data() + Text.size(), value);
  // Digits is set even on failure, so callers can test it; empty or non-digit text gives 0 and
  // nothing.
  Digits = static_cast<std::size_t>(read.ptr - Text.data());
  if (read.ec != std::errc() || Digits == 0 || Digits > 9) return std::nullopt;
  return value;
}

// Whether a crypt(3) string asks for no more than the caps. Schemes of a
// fixed cost (DES, "$1$", NT) always do; a cost this cannot read is over.
bool CryptCostWithinCaps(std::string_view Setting) {
  std::size_t digits = 0;
  if (Setting.starts_with("$5$") || Setting.starts_with("$6$")) {
    std::string_view rest = Setting.substr(3);
    // Without "rounds=" the scheme uses its fixed default, which is below the cap.
    if (!rest.starts_with("rounds=")) return true;  // 5000
    const std::optional<unsigned long> rounds = LeadingNumber(rest.substr(7), digits);
    return rounds && *rounds <= kShaCryptMaxRounds;
  }
  // Requires the '$' after a two-character variant such as "$2b$". substr(4, 2) must hold exactly
  // two digits, so "$2b$9$..." is over.
  if (Setting.starts_with("$2") && Setting.size() > 6 && Setting[3] == '$') {
    // "$2b$10$": the cost is a power of two.
    const std::optional<unsigned long> cost = LeadingNumber(Setting.substr(4, 2), digits);
    return cost && digits == 2 && *cost <= static_cast<unsigned long>(kBcryptMaxCost);
  }
  if (Setting.starts_with("$md5,rounds=")) {
    const std::optional<unsigned long> rounds = LeadingNumber(Setting.substr(12), digits);
    return rounds && *rounds <= kSunMd5MaxRounds;
  }
  if (Setting.starts_with("$sha1$")) {
    const std::optional<unsigned long> iterations = LeadingNumber(Setting.substr(6), digits);
    return iterations && *iterations <= kSha1CryptMaxIterations;
  }
  if (Setting.starts_with("$7$")) {
    // scrypt: N as 2^(one character), then r and p as five characters each,
    // least significant first.
    if (Setting.size() < 14) return false;
    const int log2N = Itoa64(Setting[3]);
    unsigned long long r = 0, p = 0;
    for (int i = 0; i < 5; ++i) {
      const int cr = Itoa64(Setting[4 + i]), cp = Itoa64(Setting[9 + i]);
      if (cr < 0 || cp < 0) return false;
      r |= static_cast<unsigned long long>(cr) << (6 * i);
      p |= static_cast<unsigned long long>(cp) << (6 * i);
    }
    // Memory and time grow with r * N, time with p too.
    if (log2N < 1 || log2N > 28 || r == 0 || p == 0 || r > (1u << 20) || p > (1u << 20)) return false;
    const unsigned long long base = 128ull * r * p;
    return base <= kScryptMaxMemory && (base << log2N) <= kScryptMaxMemory;
  }
  const bool gost = Setting.starts_with("$gy$");
  if (Setting.starts_with("$y$") || gost) {
    // yescrypt: flavor, log2 N - 1 and r - 1, one character each as made by
    // libxcrypt; parameters beyond them (p, t, ROM) are not taken.
    const std::string_view params = Setting.substr(gost ? 4 : 3);
    const std::size_t end = params.find('$');
    // Exactly three parameter characters must come before the next '$'. Longer parameter strings
    // are refused.
    if (end != 3) return false;
    const int flavor = Itoa64(params[0]), log2N = Itoa64(params[1]) + 1, r = Itoa64(params[2]) + 1;
    if (flavor < 0 || flavor > 47 || log2N < 1 || log2N > 47 || r < 1 || r > 47) return false;
    // log2N below 40 keeps the shift from overflowing. Example: N character '9' gives log2N 11 + 1
    // = 12, and r character 'T' gives 31 + 1 = 32, so 128 * 32 << 12 = 16 MiB, within the cap.
    return log2N < 40 && (128ull * static_cast<unsigned long long>(r) << log2N) <= kYescryptMaxMemory;
  }
  // Any other crypt string, such as DES or "$1$", has a fixed cost and is accepted.
  return true;
}

// "$argon2id$v=19$m=65536,t=3,p=4$<salt>$<hash>" (the "v=" part may be
// missing): the costs within bounds, salt and hash present. OverCap tells a
// value whose only fault is a cost past the caps.
bool Argon2WellFormed(std::string_view Encoded, std::string_view Prefix, bool& OverCap) {
  OverCap = false;
  if (!Encoded.starts_with(Prefix)) return false;
  std::string_view rest = Encoded.substr(Prefix.size());
  if (rest.starts_with("v=")) {
    const std::size_t dollar = rest.find('$');
    if (dollar == std::string_view::npos) return false;
    rest.remove_prefix(dollar + 1);
  }
  unsigned long m = 0, t = 0, p = 0;
  const char* keys[] = {"m=", "t=", "p="};
  unsigned long* values[] = {&m, &t, &p};
  for (int i = 0; i < 3; ++i) {
    if (!rest.starts_with(keys[i])) return false;
    rest.remove_prefix(2);
    // One to nine digits: no sign, nothing a longer number could overflow.
    unsigned long v = 0;
    const std::from_chars_result read = std::from_chars(rest.data(), rest.data() + rest.size(), v);
    const auto digits = static_cast<std::size_t>(read.ptr - rest.data());
    // Empty digits give an error from from_chars, so "m=," is refused as well as a sign or ten
    // digits.
    if (read.ec != std::errc() || digits > 9) return false;
    *values[i] = v;
    rest.remove_prefix(digits);
    const char separator = i < 2 ? ',' : '$';
    if (rest.empty() || rest.front() != separator) return false;
    rest.remove_prefix(1);
  }
  // A zero m passes here, but zero passes or lanes do not.
  if (t == 0 || p == 0) return false;
  const std::size_t dollar = rest.find('$');
  // The salt and hash must both be non-empty. A NUL is refused because argon2_verify reads Payload
  // as a C string.
  const bool shaped = dollar != std::string_view::npos && dollar > 0 && dollar + 1 < rest.size() &&
                      Encoded.find('\0') == std::string_view::npos;
  if (!shaped) return false;
  // OverCap is computed only after the shape checks pass, so it marks a value that is otherwise
  // well formed.
  OverCap = m > kArgon2MaxMemoryKiB || t > kArgon2MaxPasses || p > kArgon2MaxLanes;
  return !OverCap;
}

// Holds one of CheckSlots() while it lives, when it got one.
class TCheckSlot {
 public:
  // Acquire can block for up to the slots' Wait. FHeld records the result so the destructor
  // releases only a slot it really got.
  TCheckSlot() : FHeld(CheckSlots().Acquire()) {}
  ~TCheckSlot() {
    if (FHeld) CheckSlots().Release();
  }
  TCheckSlot(const TCheckSlot&) = delete;
  TCheckSlot& operator=(const TCheckSlot&) = delete;
  bool Held() const { return FHeld; }

 private:
  const bool FHeld;
};

// The lengths come from kSchemes; any other length gives nullptr.
const EVP_MD* DigestOf(int Length) {
  switch (Length) {
    case 20:
      return EVP_sha1();
    case 32:
      return EVP_sha256();
    case 64:
      return EVP_sha512();
    default:
      return nullptr;
  }
}

// Precondition: Stored passed ParseStoredPassword as well formed, so raw holds at least
// DigestLength bytes and the compare below stays in bounds.
bool CheckDigest(const TcorvStoredPassword& Stored, std::string_view Given) {
  const std::optional<std::string> raw = DecodeBase64(Stored.Payload);
  if (!raw) return false;
  const std::size_t length = static_cast<std::size_t>(Stored.DigestLength);
  std::string input(Given);
  // For Ssha the salt is every decoded byte past the digest, and it is hashed after the password.
  if (Stored.Scheme == TcorvScheme::Ssha) input.append(*raw, length, std::string::npos);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  const bool ok = EVP_Digest(input.data(), input.size(), digest, &digestLength, DigestOf(Stored.DigestLength),
                             nullptr) == 1;
  // The buffer holding the password is wiped once the digest is computed.
  OPENSSL_cleanse(input.data(), input.size());
  if (!ok || digestLength != length) return false;
  const bool same = CRYPTO_memcmp(digest, raw->data(), length) == 0;
  OPENSSL_cleanse(digest, sizeof(digest));
  return same;
}

bool CheckCrypt(const std::string& Setting, std::string_view Given) {
  // crypt(3) reads a C string: a password with a NUL inside would be cut.
  if (Given.find('\0') != std::string_view::npos) return false;
  const std::string phrase(Given);
  // crypt_r's state block is zeroed before the call, as libxcrypt requires of a fresh crypt_data.
  auto data = std::make_unique<crypt_data>();  // about 32 KiB: not on a thread's stack
  std::memset(data.get(), 0, sizeof(crypt_data));
  const char* out = crypt_r(phrase.c_str(), Setting.c_str(), data.get());
  bool same = false;
  // A failed call gives NULL or a string starting with "*".
  if (out != nullptr && out[0] != '*' && std::strlen(out) == Setting.size()) {
    same = CRYPTO_memcmp(out, Setting.data(), Setting.size()) == 0;
  }
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return same;
}

bool CheckArgon2(const TcorvStoredPassword& Stored, std::string_view Given) {
  // The prefix check in Argon2WellFormed guarantees that any payload not starting with
  // "$argon2id$" starts with "$argon2i$".
  const argon2_type type = Stored.Payload.starts_with("$argon2id$") ? Argon2_id : Argon2_i;
  // argon2_verify compares the digests in constant time itself.
  return argon2_verify(Stored.Payload.c_str(), Given.data(), Given.size(), type) == ARGON2_OK;
}

}  // namespace

TcorvStoredPassword ParseStoredPassword(std::string_view Stored) {
  TcorvStoredPassword result;
  std::size_t close = std::string_view::npos;
  // Example: "{SSHA}abc" gives close 5 and the name "SSHA". "{}x" gives close 1 and is not a
  // prefix, so it stays plain text.
  if (Stored.size() >= 3 && Stored.front() == '{') close = Stored.find('}');
  bool prefixed = close != std::string_view::npos && close >= 2 && close <= 33;
  for (std::size_t i = 1; prefixed && i < close; ++i) prefixed = SchemeNameChar(Stored[i]);
  // Without a valid prefix the whole value is plain text (Scheme None) and always well formed.
  if (!prefixed) {
    result.Payload.assign(Stored);
    result.WellFormed = true;
    return result;
  }
  result.Name.assign(Stored.substr(1, close - 1));
  result.Payload.assign(Stored.substr(close + 1));
  // A syntactically valid prefix that matches no kSchemes row stays Unknown with WellFormed false,
  // so it never matches.
  result.Scheme = TcorvScheme::Unknown;
  for (const TSchemeName& s : kSchemes) {
    if (!SameText(result.Name, s.Name)) continue;
    result.Scheme = s.Scheme;
    result.DigestLength = s.DigestLength;
    switch (s.Scheme) {
      case TcorvScheme::Plain:
        result.WellFormed = true;
        break;
      case TcorvScheme::Sha:
      case TcorvScheme::Ssha: {
        const std::optional<std::string> raw = DecodeBase64(result.Payload);
        const std::size_t length = static_cast<std::size_t>(s.DigestLength);
        // SHA must decode to exactly the digest length. SSHA must be longer, so its salt has at
        // least one byte.
        result.WellFormed = raw && (s.Scheme == TcorvScheme::Sha ? raw->size() == length : raw->size() > length);
        break;
      }
      case TcorvScheme::Crypt:
        result.WellFormed = !result.Payload.empty() && result.Payload.starts_with(s.Prefix) &&
                            result.Payload.find('\0') == std::string::npos;
        if (result.WellFormed && !CryptCostWithinCaps(result.Payload)) {
          result.WellFormed = false;
          result.OverCostCap = true;
        }
        break;
      case TcorvScheme::Argon2:
        result.WellFormed = Argon2WellFormed(result.Payload, s.Prefix, result.OverCostCap);
        break;
      default:
        break;
    }
    break;
  }
  return result;
}

bool SameSecret(std::string_view A, std::string_view B) {
  if (A.size() != B.size()) {
    // Still walks B, so that the time tells no more than the lengths.
    (void)CRYPTO_memcmp(B.data(), B.data(), B.size());
    return false;
  }
  return CRYPTO_memcmp(A.data(), B.data(), A.size()) == 0;
}

TcorvPasswordMatch CheckPassword(std::string_view Stored, std::string_view Given, bool Schemes) {
  // An empty stored value is refused before any parse, even when Schemes is false.
  if (Stored.empty()) return TcorvPasswordMatch::Mismatch;
  if (!Schemes) return SameSecret(Stored, Given) ? TcorvPasswordMatch::Match : TcorvPasswordMatch::Mismatch;
  const TcorvStoredPassword stored = ParseStoredPassword(Stored);
  // Checked before WellFormed, because an over-cap value also has WellFormed false and needs its
  // own result.
  if (stored.OverCostCap) return TcorvPasswordMatch::OverCostCap;
  if (!stored.WellFormed) return TcorvPasswordMatch::Mismatch;
  // The optional releases the slot when CheckPassword returns, after the costly check has
  // finished.
  std::optional<TCheckSlot> slot;
  if (stored.Scheme == TcorvScheme::Crypt || stored.Scheme == TcorvScheme::Argon2) {
    slot.emplace();
    if (!slot->Held()) return TcorvPasswordMatch::Busy;
  }
  bool same = false;
  switch (stored.Scheme) {
    case TcorvScheme::None:
      same = SameSecret(Stored, Given);
      break;
    case TcorvScheme::Plain:
      // An empty "{PLAIN}" payload never matches, not even an empty password.
      same = !stored.Payload.empty() && SameSecret(stored.Payload, Given);
      break;
    case TcorvScheme::Sha:
    case TcorvScheme::Ssha:
      same = CheckDigest(stored, Given);
      break;
    case TcorvScheme::Crypt:
      same = CheckCrypt(stored.Payload, Given);
      break;
    case TcorvScheme::Argon2:
      same = CheckArgon2(stored, Given);
      break;
    case TcorvScheme::Unknown:
      same = false;
      break;
  }
  return same ? TcorvPasswordMatch::Match : TcorvPasswordMatch::Mismatch;
}

// ---- TcorvCheckSlots ----

TcorvCheckSlots::TcorvCheckSlots()
    : FLimit(std::max(1u, std::thread::hardware_concurrency())), FWait(std::chrono::seconds(2)) {}

void TcorvCheckSlots::SetLimit(std::size_t Limit, std::chrono::milliseconds Wait) {
  {
    std::lock_guard<std::mutex> guard(FLock);
    // A limit of 0 becomes 1. The notify_all makes every waiter re-check its predicate against the
    // new limit.
    FLimit = std::max<std::size_t>(Limit, 1);
    FWait = Wait;
  }
  FFreed.notify_all();
}

std::size_t TcorvCheckSlots::Limit() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FLimit;
}

std::chrono::milliseconds TcorvCheckSlots::Wait() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FWait;
}

bool TcorvCheckSlots::Acquire() {
  std::unique_lock<std::mutex> lock(FLock);
  // wait_for with a predicate returns false only when the wait timed out and the limit was still
  // reached.
  if (!FFreed.wait_for(lock, FWait, [this] { return FInUse < FLimit; })) return false;
  ++FInUse;
  return true;
}

void TcorvCheckSlots::Release() {
  {
    std::lock_guard<std::mutex> guard(FLock);
    // A Release without a matching Acquire does not take the count below zero.
    if (FInUse > 0) --FInUse;
  }
  FFreed.notify_one();
}

std::size_t TcorvCheckSlots::InUse() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FInUse;
}

TcorvCheckSlots& CheckSlots() {
  // A function-local static, created on first use with thread-safe initialisation, shared by every
  // CheckPassword call.
  static TcorvCheckSlots slots;
  return slots;
}

std::string MakeDummyStoredPassword(bool Schemes) {
  unsigned char random[18];
  if (::RAND_bytes(random, sizeof random) != 1) {
    // Unknown names still cost a check; only the value is less of a secret.
    std::memset(random, 0x5a, sizeof random);
  }
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string password;
  // The low six bits of each of the 18 bytes pick a character, giving 18 characters of the base64
  // alphabet.
  for (const unsigned char byte : random) password += kAlphabet[byte & 63];
  OPENSSL_cleanse(random, sizeof random);
  // With Schemes true this costs one full yescrypt hash, so a dummy check costs about what a real
  // default-cost check does.
  std::string stored = Schemes ? MakePasswordHash(password) : password;
  OPENSSL_cleanse(password.data(), password.size());
  return stored;
}

std::string MakePasswordHash(std::string_view Password) {
  // crypt_r reads a C string, so a password with a NUL inside gets no hash.
  if (Password.find('\0') != std::string_view::npos) return "";
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // No random bytes passed: libxcrypt takes them from the kernel.
  if (crypt_gensalt_rn("$y$", 0, nullptr, 0, setting, sizeof(setting)) == nullptr) return "";
  const std::string phrase(Password);
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const char* out = crypt_r(phrase.c_str(), setting, data.get());
  std::string result;
  // Failures come back as NULL or a "*" string; only a '$' result is kept. The "{CRYPT}" prefix
  // makes ParseStoredPassword read it back as Crypt.
  if (out != nullptr && out[0] == '$') result = std::string("{CRYPT}") + out;
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return result;
}

}  // namespace corv
