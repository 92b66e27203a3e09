#include "common/fail_point.hpp"

#if BO_FAIL_POINTS

#include <mutex>

#include "common/log.hpp"

namespace common {

namespace {

struct Armed {
  std::int64_t skip = 0;
  std::int64_t times = 0;
};

// Points are named by collections and settings, a few hundred at most in a test run; the bound
// keeps a build with fail points from growing without end should names come from data.
constexpr std::size_t kMaxCounted = 10000;

struct Registry {
  std::mutex mu;
  std::map<std::string, Armed, std::less<>> armed;
  std::map<std::string, FailPointCount, std::less<>> counts;
};

Registry& Points() {
  static Registry r;
  return r;
}

}  // namespace

void ArmFailPoint(std::string name, std::int64_t skip, std::int64_t times) {
  Registry& r = Points();
  const std::lock_guard lock(r.mu);
  r.armed.insert_or_assign(std::move(name), Armed{skip < 0 ? 0 : skip, times < 0 ? 0 : times});
}

void ClearFailPoints() {
  Registry& r = Points();
  const std::lock_guard lock(r.mu);
  r.armed.clear();
  r.counts.clear();
}

std::map<std::string, FailPointCount> FailPointCounts() {
  Registry& r = Points();
  const std::lock_guard lock(r.mu);
  return {r.counts.begin(), r.counts.end()};
}

bool FailPointHit(std::string_view name) {
  Registry& r = Points();
  bool fail = false;
  {
    const std::lock_guard lock(r.mu);
    auto counted = r.counts.find(name);
    if (counted == r.counts.end() && r.counts.size() < kMaxCounted) {
      counted = r.counts.emplace(std::string(name), FailPointCount{}).first;
    }
    if (counted != r.counts.end()) ++counted->second.hits;
    if (const auto it = r.armed.find(name); it != r.armed.end()) {
      if (it->second.skip > 0) {
        --it->second.skip;
      } else if (it->second.times > 0) {
        --it->second.times;
        fail = true;
        if (counted != r.counts.end()) ++counted->second.failed;
      }
    }
  }
  if (fail) LogLine("fail point: " + std::string(name) + " fails this call");
  return fail;
}

}  // namespace common

#endif  // BO_FAIL_POINTS
