// Counts and latencies per route, for the diagnostics pages. Recording an already known route
// takes only a shared lock and atomic additions, so concurrent requests do not queue on it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace web {

class RouteStats {
 public:
  struct Figures {
    std::uint64_t count = 0;
    std::uint64_t errors = 0;  // status 400 and above
    std::chrono::microseconds total{0};
    std::chrono::microseconds max{0};
  };

  // `route` is a key of the route table (or one of the frame's few others), never raw request
  // text, so the map stays as small as the table.
  void Record(std::string_view route, int status, std::chrono::microseconds took);
  std::size_t Size() const;
  std::map<std::string, Figures> Snapshot() const;

 private:
  struct Counters {
    std::atomic<std::uint64_t> count{0}, errors{0}, total_us{0}, max_us{0};
  };
  mutable std::shared_mutex mu_;
  std::map<std::string, std::unique_ptr<Counters>, std::less<>> counters_;
};

}  // namespace web
