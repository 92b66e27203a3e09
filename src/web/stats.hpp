// Counts and latencies per route, for the diagnostics pages.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace web {

class RouteStats {
 public:
  struct Figures {
    std::uint64_t count = 0;
    std::uint64_t errors = 0;  // status 400 and above
    std::chrono::microseconds total{0};
    std::chrono::microseconds max{0};
  };

  void Record(const std::string& route, int status, std::chrono::microseconds took);
  std::map<std::string, Figures> Snapshot() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Figures> figures_;
};

}  // namespace web
