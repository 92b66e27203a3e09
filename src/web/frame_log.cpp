/*
 * Prints one coloured line per message on standard output. FrameLog filters by the process-wide
 * level, formats the line with local time and source position, then writes it under a mutex.
 */
#include "web/frame_log.hpp"

#include <unistd.h>

#include <atomic>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

namespace web {

namespace {
// Atomic because threads may log while the level changes.
std::atomic<int> g_level{static_cast<int>(Level::Debug)};
}

void SetFrameLogLevel(Level level) {
  g_level = static_cast<int>(level);
}

bool FrameLogEnabled(Level level) {
  return static_cast<int>(level) >= g_level.load();
}

void FrameLog(Level level, std::string_view message, const std::source_location& where) {
  if (!FrameLogEnabled(level)) return;
  // Both tables are indexed by the numeric Level and must keep its order: Warn is 2, so tag "Warn"
  // and colour 33.
  static constexpr std::string_view kTags[] = {"Debug", "Info", "Warn", "Error", "Panic", "Fatal"};
  static constexpr int kColours[] = {36, 32, 33, 31, 35, 34};
  const int i = static_cast<int>(level);
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::string_view file = where.file_name();
  if (const auto slash = file.rfind('/'); slash != std::string_view::npos) {
    file.remove_prefix(slash + 1);
  }
  std::string line =
      fmt::format("[main] {:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} \033[{}m[{}] {}:{} {}\033[0m",
                  tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  kColours[i], kTags[i], file, where.line(), message);
  line += '\n';
  static std::mutex mu;
  std::lock_guard lock(mu);
  // write(2) may take only part of the line; the loop resumes at the first unsent byte, still
  // holding the lock so that lines do not mix.
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace web
