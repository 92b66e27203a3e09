// Password storage of back-office users: Argon2id hashes in the encoded form, and the older
// scrambled form (EncodeString of the `SE` scrambler) that stored users may still carry until
// their next login.
//
// Each hash takes 19 MiB for its run, so the runs are bounded: at most about one per core at a
// time (PasswordGate), the rest wait briefly and then give up as "busy". The memory is mapped
// for each run and unmapped after it, so a burst of logins leaves nothing behind.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace accounts {

// At most `slots` holders at once; a caller waits at most `wait` for a turn, and at most `queue`
// callers wait at a time (the others are turned away at once).
class CheckGate {
 public:
  CheckGate(std::size_t slots, std::size_t queue, std::chrono::milliseconds wait);
  CheckGate(const CheckGate&) = delete;
  CheckGate& operator=(const CheckGate&) = delete;

  class Turn {
   public:
    Turn(Turn&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Turn& operator=(Turn&&) = delete;
    ~Turn();

   private:
    friend class CheckGate;
    explicit Turn(CheckGate* gate) : gate_(gate) {}
    CheckGate* gate_;
  };

  // A turn, or nothing when none came within the wait or too many wait already.
  std::optional<Turn> Enter();

  std::size_t running() const;
  std::size_t waiting() const;

 private:
  void Leave();

  const std::size_t slots_, queue_;
  const std::chrono::milliseconds wait_;
  mutable std::mutex mu_;
  std::condition_variable freed_;
  std::size_t running_ = 0;
  std::size_t waiting_ = 0;
};

// The bounds PasswordGate is made with: by default one slot per core, 32 waiting per core, a
// wait of three seconds at most.
struct CheckGateBounds {
  std::size_t slots;
  std::size_t queue;
  std::chrono::milliseconds wait;
};
CheckGateBounds DefaultPasswordGateBounds();

// Replaces the bounds of PasswordGate; only before its first use (at start-up), later calls
// change nothing.
void SetPasswordGateBounds(const CheckGateBounds& bounds);

// The gate of every hash run of the process.
CheckGate& PasswordGate();

// "$argon2id$v=19$m=...,t=...,p=...$<salt>$<hash>" with a fresh random salt; "" when hashing
// failed or the gate stayed closed (the caller must then store nothing).
std::string HashPassword(std::string_view password);

// True for text in the encoded Argon2id form.
bool IsPasswordHash(std::string_view stored);

enum class PasswordCheck {
  Mismatch,
  Match,        // against an Argon2id hash
  MatchLegacy,  // against the scrambled form: the caller replaces it by a hash
  Busy,         // no turn at the gate: the password was not checked
};

// Compares a password with a stored `s_pwd`. An empty password or an empty stored value never
// matches.
PasswordCheck CheckPassword(std::string_view password, std::string_view stored);

// The fewest characters a new password may have, and the refusal of one with fewer.
inline constexpr std::size_t kLeastPasswordChars = 8;
inline constexpr std::string_view kPasswordTooShort = "密码至少 8 位，未做修改";

// True when the password has at least kLeastPasswordChars characters (UTF-8 code points, so
// that eight Chinese characters count as eight).
bool LongEnough(std::string_view password);

// Spends about the time of one hash check, so that a login for an unknown address answers no
// sooner than one for a known address. False when the gate stayed closed.
bool SpendCheckTime(std::string_view password);

}  // namespace accounts
