// A cron schedule with seconds ("sec min hour day-of-month month day-of-week", local time) and
// the loop that starts a job at each of its times on a thread of its own.
#pragma once

#include <atomic>
#include <bitset>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>

namespace notify {

// Fields: "*", "?" (day fields only), numbers, ranges "a-b", steps "*/n", "a/n", "a-b/n", and
// lists of these separated by ",". Day of week 0-6 from Sunday. When both day fields are
// restricted, either matching is enough, as in cron.
class CronSchedule {
 public:
  static std::optional<CronSchedule> Parse(std::string_view spec);

  // The first time strictly after `after` (Unix seconds) that matches in local time; nothing
  // when none comes within five years.
  std::optional<std::int64_t> Next(std::int64_t after) const;

  // True when the local time broken down in tm matches every field.
  bool Matches(const std::tm& tm) const;

 private:
  bool DayMatches(const std::tm& tm) const;

  std::bitset<60> seconds_, minutes_;
  std::bitset<24> hours_;
  std::bitset<32> days_;
  std::bitset<13> months_;
  std::bitset<7> weekdays_;
  bool any_day_ = false, any_weekday_ = false;
};

// The time source of a runner: the system clock, or a test's.
class CronClock {
 public:
  virtual ~CronClock() = default;
  virtual std::int64_t Now() = 0;
  // Waits until `when` (Unix seconds); false when the stop came first.
  virtual bool SleepUntil(std::int64_t when, std::stop_token stop) = 0;
};

class SystemCronClock : public CronClock {
 public:
  std::int64_t Now() override;
  bool SleepUntil(std::int64_t when, std::stop_token stop) override;
};

// Starts the job at every time of the schedule, each run on a new thread. A run still going
// when the next time comes may overlap it, but at most `max_running` runs go at once: a time
// that finds them all busy is skipped (and logged), so a store or network that hangs the job
// never piles up threads.
class CronRunner {
 public:
  CronRunner(CronSchedule schedule, std::function<void()> job, CronClock& clock,
             std::size_t max_running = 2);
  // Waits for the runs still going.
  ~CronRunner();
  CronRunner(const CronRunner&) = delete;
  CronRunner& operator=(const CronRunner&) = delete;

  // Runs the schedule on the calling thread until the stop is requested.
  void Loop(std::stop_token stop);

  std::int64_t Started() const { return started_; }
  std::int64_t Skipped() const { return skipped_; }
  std::size_t Running() const { return running_; }

 private:
  void Launch();
  void Reap();

  const CronSchedule schedule_;
  const std::function<void()> job_;
  CronClock& clock_;
  const std::size_t max_running_;
  std::atomic<std::int64_t> started_{0};
  std::atomic<std::int64_t> skipped_{0};
  std::atomic<std::size_t> running_{0};

  struct Run {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  std::mutex mu_;
  std::list<std::unique_ptr<Run>> runs_;
};

}  // namespace notify
