/*
 * Keeps the process-wide connect and reply limits in two atomics, which start at the struct's
 * defaults and so are usable before any configuration is read.
 */
#include "store/timeouts.hpp"

#include <algorithm>
#include <atomic>

#include "common/config.hpp"

namespace store {

namespace {

// Ten minutes: a limit beyond it is no limit, and the drivers take 32-bit milliseconds.
constexpr std::int64_t kLongest = 600'000;

std::atomic<std::int64_t> connect_ms{StoreTimeouts{}.connect.count()};
std::atomic<std::int64_t> reply_ms{StoreTimeouts{}.reply.count()};

std::chrono::milliseconds Setting(const common::Value& config, std::string_view key,
                                  std::chrono::milliseconds fallback) {
  // Zero and negative numbers give the fallback, and large ones are cut: 900000 becomes 600000.
  const std::int64_t ms = common::ConfigNumber(config, key);
  if (ms < 1) return fallback;
  return std::chrono::milliseconds(std::min(ms, kLongest));
}

}  // namespace

StoreTimeouts ReadStoreTimeouts(const common::Value& config) {
  const StoreTimeouts defaults;
  return StoreTimeouts{Setting(config, "store_connect_timeout_ms", defaults.connect),
                       Setting(config, "store_reply_timeout_ms", defaults.reply)};
}

StoreTimeouts Timeouts() {
  return StoreTimeouts{std::chrono::milliseconds(connect_ms.load()),
                       std::chrono::milliseconds(reply_ms.load())};
}

void SetTimeouts(StoreTimeouts timeouts) {
  // The two stores are separate, so a concurrent reader could pair a new connect limit with an old
  // reply limit; set them before other threads read.
  connect_ms = timeouts.connect.count();
  reply_ms = timeouts.reply.count();
}

}  // namespace store
