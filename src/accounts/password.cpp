#include "accounts/password.hpp"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "common/article.hpp"

namespace accounts {

namespace {

// The OWASP minimum for Argon2id: 19 MiB, two passes, one lane. Several logins at once stay
// within a small server's memory and two cores.
constexpr std::uint32_t kTimeCost = 2;
constexpr std::uint32_t kMemoryKiB = 19 * 1024;
constexpr std::uint32_t kLanes = 1;
constexpr std::size_t kSaltLength = 16;
constexpr std::size_t kHashLength = 32;
constexpr std::string_view kPrefix = "$argon2id$";

bool SameBytes(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string HashPassword(std::string_view password) {
  std::array<unsigned char, kSaltLength> salt{};
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) return "";
  std::vector<char> encoded(
      argon2_encodedlen(kTimeCost, kMemoryKiB, kLanes, kSaltLength, kHashLength, Argon2_id));
  const int rc =
      argon2id_hash_encoded(kTimeCost, kMemoryKiB, kLanes, password.data(), password.size(),
                            salt.data(), salt.size(), kHashLength, encoded.data(), encoded.size());
  if (rc != ARGON2_OK) return "";
  return std::string(encoded.data());
}

bool IsPasswordHash(std::string_view stored) {
  return stored.starts_with(kPrefix);
}

PasswordCheck CheckPassword(std::string_view password, std::string_view stored) {
  if (password.empty() || stored.empty()) return PasswordCheck::Mismatch;
  if (IsPasswordHash(stored)) {
    const std::string encoded(stored);  // argon2 wants a terminated string
    return argon2id_verify(encoded.c_str(), password.data(), password.size()) == ARGON2_OK
               ? PasswordCheck::Match
               : PasswordCheck::Mismatch;
  }
  return SameBytes(common::Scramblers.SE.EncodeString(password), stored)
             ? PasswordCheck::MatchLegacy
             : PasswordCheck::Mismatch;
}

void SpendCheckTime(std::string_view password) {
  static const std::string kDecoy = HashPassword("decoy password of no user");
  if (!kDecoy.empty()) (void)CheckPassword(password.empty() ? "-" : password, kDecoy);
}

}  // namespace accounts
