/*
 * Limits refusal logging per limit name: Note either counts a refusal silently or writes a line
 * carrying the count so far.
 */
#include "web/refusal_log.hpp"

#include <fmt/format.h>

#include "common/log.hpp"

namespace web {

RefusalLog::RefusalLog(std::chrono::milliseconds interval, std::function<Clock::time_point()> now)
    : interval_(interval), now_(std::move(now)) {}

std::optional<std::string> RefusalLog::Note(std::string_view limit, std::string_view what) {
  std::string line;
  {
    const auto now = now_();
    std::lock_guard lock(mu_);
    auto it = counts_.find(limit);
    if (it == counts_.end()) it = counts_.emplace(std::string(limit), Count{}).first;
    Count& count = it->second;
    // A limit's first refusal has no logged time and is written at once. If two more follow within
    // the interval, the next one after it adds "(2 more since the last line)".
    if (count.logged && now - *count.logged < interval_) {
      ++count.unlogged;
      return std::nullopt;
    }
    line = fmt::format("http: refused by {}: {}", limit, what);
    if (count.unlogged > 0) line += fmt::format(" ({} more since the last line)", count.unlogged);
    count.logged = now;
    count.unlogged = 0;
  }
  // Outside the lock, so slow log output does not hold up other callers of Note.
  common::LogLine(line);
  return line;
}

}  // namespace web
