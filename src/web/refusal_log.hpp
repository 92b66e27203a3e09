// The log of refusals by the server's limits: one line per limit at most every so often, so that
// a flood of refused connections does not flood the log as well. A line names the limit (by its
// setting), the last refusal and how many went unlogged before it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace web {

class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RefusalLog(std::chrono::milliseconds interval,
                      std::function<Clock::time_point()> now = Clock::now);

  // Counts one refusal by `limit`. Writes (and returns) a line when the limit's last line is
  // older than the interval: "http: refused by LIMIT: WHAT" and, when others came since the
  // last line, "(N more since the last line)".
  std::optional<std::string> Note(std::string_view limit, std::string_view what);

 private:
  struct Count {
    std::optional<Clock::time_point> logged;
    std::size_t unlogged = 0;
  };

  const std::chrono::milliseconds interval_;
  const std::function<Clock::time_point()> now_;
  std::mutex mu_;
  std::map<std::string, Count, std::less<>> counts_;  // keyed by the limits' names: a few
};

}  // namespace web
