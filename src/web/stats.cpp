#include "web/stats.hpp"

namespace web {

void RouteStats::Record(const std::string& route, int status, std::chrono::microseconds took) {
  std::lock_guard lock(mu_);
  auto& f = figures_[route];
  ++f.count;
  if (status >= 400) ++f.errors;
  f.total += took;
  if (took > f.max) f.max = took;
}

std::map<std::string, RouteStats::Figures> RouteStats::Snapshot() const {
  std::lock_guard lock(mu_);
  return figures_;
}

}  // namespace web
