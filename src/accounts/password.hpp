// Password storage of back-office users: Argon2id hashes in the encoded form, and the older
// scrambled form (EncodeString of the `SE` scrambler) that stored users may still carry until
// their next login.
#pragma once

#include <string>
#include <string_view>

namespace accounts {

// "$argon2id$v=19$m=...,t=...,p=...$<salt>$<hash>" with a fresh random salt; "" when hashing
// failed (the caller must then store nothing).
std::string HashPassword(std::string_view password);

// True for text in the encoded Argon2id form.
bool IsPasswordHash(std::string_view stored);

enum class PasswordCheck {
  Mismatch,
  Match,        // against an Argon2id hash
  MatchLegacy,  // against the scrambled form: the caller replaces it by a hash
};

// Compares a password with a stored `s_pwd`. An empty password or an empty stored value never
// matches.
PasswordCheck CheckPassword(std::string_view password, std::string_view stored);

// Spends about the time of one hash check, so that a login for an unknown address answers no
// sooner than one for a known address.
void SpendCheckTime(std::string_view password);

}  // namespace accounts
