/*
 * Adds up requests, errors and times per route; the mutex guards only the map, while the atomic
 * figures change under no lock, so a Snapshot may catch a request half counted.
 */
#include "web/stats.hpp"

#include <mutex>

namespace web {

void RouteStats::Record(std::string_view route, int status, std::chrono::microseconds took) {
  Counters* c = nullptr;
  {
    std::shared_lock lock(mu_);
    if (auto it = counters_.find(route); it != counters_.end()) c = it->second.get();
  }
  if (!c) {
    std::unique_lock lock(mu_);
    // Another thread may have added the route between the locks, so an existing slot is kept.
    // Entries are never removed, so c stays valid unlocked.
    auto& slot = counters_[std::string(route)];
    if (!slot) slot = std::make_unique<Counters>();
    c = slot.get();
  }
  const auto us = static_cast<std::uint64_t>(took.count());
  c->count.fetch_add(1, std::memory_order_relaxed);
  if (status >= 400) c->errors.fetch_add(1, std::memory_order_relaxed);
  c->total_us.fetch_add(us, std::memory_order_relaxed);
  // A failed exchange reloads max, and the test runs again.
  for (auto max = c->max_us.load(std::memory_order_relaxed);
       us > max && !c->max_us.compare_exchange_weak(max, us, std::memory_order_relaxed);) {
  }
}

std::size_t RouteStats::Size() const {
  std::shared_lock lock(mu_);
  return counters_.size();
}

std::map<std::string, RouteStats::Figures> RouteStats::Snapshot() const {
  std::shared_lock lock(mu_);
  std::map<std::string, Figures> out;
  for (const auto& [route, c] : counters_) {
    out[route] =
        Figures{c->count.load(), c->errors.load(), std::chrono::microseconds(c->total_us.load()),
                std::chrono::microseconds(c->max_us.load())};
  }
  return out;
}

}  // namespace web
