/*
 * Turns passwords into Argon2id text and checks them against stored text, with a bound on how many
 * runs go on at once. HashPassword draws a salt, takes a turn at the gate and writes parameters,
 * salt and hash into one string; CheckPassword decodes such a string and repeats the run with the
 * parameters it names. Stored text without the Argon2id prefix is compared in scrambled form,
 * outside the gate. The gate is built once from bounds held in a static, so these must be set
 * before the first run.
 */
#include "accounts/password.hpp"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "common/article.hpp"
#include "common/codec.hpp"

namespace accounts {

namespace {

// The OWASP minimum for Argon2id: 19 MiB, two passes, one lane.
constexpr std::uint32_t kTimeCost = 2;
constexpr std::uint32_t kMemoryKiB = 19 * 1024;
constexpr std::uint32_t kLanes = 1;
constexpr std::size_t kSaltLength = 16;
constexpr std::size_t kHashLength = 32;
constexpr std::string_view kPrefix = "$argon2id$";
// Limits on what a stored hash may ask of a check, so that a planted record cannot take the
// machine: up to 256 MiB, 16 passes, 16 lanes.
constexpr std::uint32_t kMostMemoryKiB = 256 * 1024;
constexpr std::uint32_t kMostTimeCost = 16;
constexpr std::uint32_t kMostLanes = 16;

// The hash memory comes straight from the kernel and goes back to it after each run: blocks of
// this size freed through malloc stay in its per-thread arenas, and a burst of logins on many
// threads would keep hundreds of megabytes.
int MapMemory(std::uint8_t** memory, std::size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  *memory = p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
  // The error code makes argon2id_ctx fail, so Run returns false when the kernel gives no memory.
  return *memory ? ARGON2_OK : ARGON2_MEMORY_ALLOCATION_ERROR;
}

void UnmapMemory(std::uint8_t* memory, std::size_t bytes) {
  if (memory) ::munmap(memory, bytes);
}

// The comparison takes the same time wherever the bytes differ; CRYPTO_memcmp needs equal lengths,
// so the sizes are compared first.
bool SameBytes(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Base64 without "=" fill, as the encoded form writes salt and hash.
std::string Unpadded(std::string_view bytes) {
  std::string text = common::Base64Encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

std::optional<std::string> FromUnpadded(std::string_view text) {
  // One character left over after groups of four carries six bits, too few for a byte.
  if (text.empty() || text.size() % 4 == 1) return std::nullopt;
  std::string padded(text);
  // Fills up to a multiple of four: a 16-byte salt is 22 characters and gets two "="; a length
  // already divisible by four gets none.
  padded.append((4 - padded.size() % 4) % 4, '=');
  std::string bytes = common::Base64Decode(padded);
  // Encoding the bytes again must give the same text, which also refuses a second spelling of the
  // same bytes.
  if (Unpadded(bytes) != text) return std::nullopt;  // invalid characters
  return bytes;
}

struct Params {
  // The constant is 0x13, the 19 that HashPassword writes as "v=19"; new hashes rely on this
  // default.
  std::uint32_t version = ARGON2_VERSION_13;
  std::uint32_t memory_kib = 0, time_cost = 0, lanes = 0;
  std::string salt, hash;
};

// Reads "<name>=<digits>" at the front of text.
bool ReadNumber(std::string_view& text, std::string_view name, std::uint32_t& out) {
  if (!text.starts_with(name) || text.size() <= name.size() || text[name.size()] != '=') {
    return false;
  }
  text.remove_prefix(name.size() + 1);
  // For an unsigned target from_chars takes no sign or space and reports a number beyond 32 bits
  // as an error. On failure text may already be shortened, so Decode gives up at once.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end == text.data()) return false;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return true;
}

bool Skip(std::string_view& text, std::string_view what) {
  if (!text.starts_with(what)) return false;
  text.remove_prefix(what.size());
  return true;
}

// "$argon2id$v=19$m=<kib>,t=<passes>,p=<lanes>$<salt>$<hash>" ("v=" may be missing: version
// 1.0), within the limits above.
std::optional<Params> Decode(std::string_view text) {
  Params p;
  if (!Skip(text, kPrefix)) return std::nullopt;
  if (text.starts_with("v=")) {
    if (!ReadNumber(text, "v", p.version) || !Skip(text, "$")) return std::nullopt;
  } else {
    p.version = ARGON2_VERSION_10;
  }
  if (!ReadNumber(text, "m", p.memory_kib) || !Skip(text, ",") ||
      !ReadNumber(text, "t", p.time_cost) || !Skip(text, ",") || !ReadNumber(text, "p", p.lanes) ||
      !Skip(text, "$")) {
    return std::nullopt;
  }
  const auto dollar = text.find('$');
  if (dollar == std::string_view::npos) return std::nullopt;
  auto salt = FromUnpadded(text.substr(0, dollar));
  auto hash = FromUnpadded(text.substr(dollar + 1));
  if (!salt || !hash) return std::nullopt;
  // Lanes are bounded before they are multiplied, so 8 * lanes is at most 128 and cannot overflow.
  // Argon2 needs at least eight 1 KiB blocks per lane.
  if ((p.version != ARGON2_VERSION_10 && p.version != ARGON2_VERSION_13) || p.lanes < 1 ||
      p.lanes > kMostLanes || p.time_cost < 1 || p.time_cost > kMostTimeCost ||
      p.memory_kib < 8 * p.lanes || p.memory_kib > kMostMemoryKiB ||
      salt->size() < ARGON2_MIN_SALT_LENGTH || hash->size() < ARGON2_MIN_OUTLEN) {
    return std::nullopt;
  }
  p.salt = std::move(*salt);
  p.hash = std::move(*hash);
  return p;
}

// One Argon2id run of the password with the parameters into out (its size is the hash
// length), on mapped memory. The caller holds a turn of the gate.
bool Run(std::string_view password, const Params& p, std::string& out) {
  std::string pwd(password);  // argon2 wants writable buffers it may wipe
  std::string salt = p.salt;
  argon2_context ctx{};
  ctx.out = reinterpret_cast<std::uint8_t*>(out.data());
  ctx.outlen = static_cast<std::uint32_t>(out.size());
  ctx.pwd = reinterpret_cast<std::uint8_t*>(pwd.data());
  ctx.pwdlen = static_cast<std::uint32_t>(pwd.size());
  ctx.salt = reinterpret_cast<std::uint8_t*>(salt.data());
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.t_cost = p.time_cost;
  ctx.m_cost = p.memory_kib;
  ctx.lanes = p.lanes;
  ctx.threads = p.lanes;
  ctx.version = p.version;
  ctx.allocate_cbk = MapMemory;
  ctx.free_cbk = UnmapMemory;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  const bool ok = argon2id_ctx(&ctx) == ARGON2_OK;
  // Wipes this copy of the password before its memory is released; unlike a plain memset, the call
  // is not optimised away.
  OPENSSL_cleanse(pwd.data(), pwd.size());
  return ok;
}

}  // namespace

// At least one slot, since with none Enter could never succeed. A queue of 0 is allowed: callers
// are then turned away whenever all slots are taken.
CheckGate::CheckGate(std::size_t slots, std::size_t queue, std::chrono::milliseconds wait)
    : slots_(std::max<std::size_t>(slots, 1)), queue_(queue), wait_(wait) {}

CheckGate::Turn::~Turn() {
  // A moved-from Turn holds null, so each slot is given back once, by the last owner.
  if (gate_) gate_->Leave();
}

std::optional<CheckGate::Turn> CheckGate::Enter() {
  std::unique_lock lock(mu_);
  if (running_ >= slots_) {
    if (waiting_ >= queue_) return std::nullopt;
    ++waiting_;
    // The wait releases the mutex and tests the condition again on each wake-up, because a
    // newcomer may take the freed slot first. With 4 slots and a queue of 128, 132 callers are
    // held and the next is refused at once.
    const bool got = freed_.wait_for(lock, wait_, [&] { return running_ < slots_; });
    --waiting_;
    if (!got) return std::nullopt;
  }
  ++running_;
  return Turn(this);
}

void CheckGate::Leave() {
  {
    const std::lock_guard lock(mu_);
    --running_;
  }
  // One slot came free, so one waiter is woken, after the lock is released so that it need not
  // block on it.
  freed_.notify_one();
}

std::size_t CheckGate::running() const {
  const std::lock_guard lock(mu_);
  return running_;
}

std::size_t CheckGate::waiting() const {
  const std::lock_guard lock(mu_);
  return waiting_;
}

namespace {

CheckGateBounds& GateBounds() {
  static CheckGateBounds bounds = DefaultPasswordGateBounds();
  return bounds;
}

}  // namespace

CheckGateBounds DefaultPasswordGateBounds() {
  // hardware_concurrency may return 0 when the count is unknown. Eight cores give 8 slots and 256
  // waiting callers.
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return {cores, 32 * cores, std::chrono::seconds(3)};
}

void SetPasswordGateBounds(const CheckGateBounds& bounds) {
  GateBounds() = bounds;
}

CheckGate& PasswordGate() {
  static CheckGate gate(GateBounds().slots, GateBounds().queue, GateBounds().wait);
  return gate;
}

std::string HashPassword(std::string_view password) {
  Params p;
  p.memory_kib = kMemoryKiB;
  p.time_cost = kTimeCost;
  p.lanes = kLanes;
  p.salt.resize(kSaltLength);
  if (RAND_bytes(reinterpret_cast<unsigned char*>(p.salt.data()), kSaltLength) != 1) return "";
  std::string out(kHashLength, '\0');
  {
    // The inner block gives the turn back as soon as the run ends, before the text is put
    // together.
    const auto turn = PasswordGate().Enter();
    if (!turn || !Run(password, p, out)) return "";
  }
  return std::string(kPrefix) + "v=19$m=" + std::to_string(p.memory_kib) +
         ",t=" + std::to_string(p.time_cost) + ",p=" + std::to_string(p.lanes) + "$" +
         Unpadded(p.salt) + "$" + Unpadded(out);
}

bool IsPasswordHash(std::string_view stored) {
  return stored.starts_with(kPrefix);
}

PasswordCheck CheckPassword(std::string_view password, std::string_view stored) {
  if (password.empty() || stored.empty()) return PasswordCheck::Mismatch;
  if (IsPasswordHash(stored)) {
    const auto params = Decode(stored);
    // A damaged or out-of-limits hash is a mismatch; it never falls through to the scrambled
    // comparison.
    if (!params) return PasswordCheck::Mismatch;
    // Argon2 mixes the output length into its result, so the run must ask for exactly the stored
    // length.
    std::string out(params->hash.size(), '\0');
    // Taken after decoding, so malformed text costs no slot; held until the function returns,
    // which covers the run.
    const auto turn = PasswordGate().Enter();
    if (!turn) return PasswordCheck::Busy;
    return Run(password, *params, out) && SameBytes(out, params->hash) ? PasswordCheck::Match
                                                                       : PasswordCheck::Mismatch;
  }
  return SameBytes(common::Scramblers.SE.EncodeString(password), stored)
             ? PasswordCheck::MatchLegacy
             : PasswordCheck::Mismatch;
}

bool LongEnough(std::string_view password) {
  // Counts the bytes that start a code point: "é" is C3 A9, of which C3 counts and A9, a
  // continuation byte, does not.
  const auto chars = std::count_if(password.begin(), password.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;  // not a continuation byte
  });
  return static_cast<std::size_t>(chars) >= kLeastPasswordChars;
}

bool SpendCheckTime(std::string_view password) {
  // The parameters of a real hash; the hash itself matches no password.
  static const std::string kDecoy =
      std::string(kPrefix) + "v=19$m=" + std::to_string(kMemoryKiB) +
      ",t=" + std::to_string(kTimeCost) + ",p=" + std::to_string(kLanes) + "$" +
      Unpadded("decoy salt of no") + "$" + Unpadded(std::string(kHashLength, '\0'));
  // CheckPassword returns before hashing when the password is empty, so a placeholder stands in to
  // make the run happen.
  return CheckPassword(password.empty() ? "-" : password, kDecoy) != PasswordCheck::Busy;
}

}  // namespace accounts
