/*
 * Parses six-field cron specs, finds the local times they name and runs a job at those times.
 * Parse turns the text into one bitset per field, and Next moves from boundary to boundary until a
 * time fits them. The runner's Loop asks for the next time, sleeps on the clock it was given until
 * then or until a stop, and has Launch start the job on a thread of its own, so a slow job does
 * not hold up the schedule. The list of runs is guarded by a mutex, while job threads report back
 * through the running count and their done flag.
 */
#include "notify/cron.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <string>
#include <vector>

#include "common/log.hpp"

namespace notify {

namespace {

// The parts are views into s, which must outlive them. An empty text gives one empty part, which
// is how ParseField comes to refuse "1,,2".
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto end = s.find(sep, start);
    parts.push_back(s.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// The whole text has to be the number: "5x", " 5" and "" give nullopt, as from_chars skips no
// spaces.
std::optional<int> Number(std::string_view s) {
  int n = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// Sets the bits of one field; false when the text is not a field of lo..hi.
template <std::size_t N>
bool ParseField(std::string_view text, int lo, int hi, bool question_ok, std::bitset<N>& bits,
                bool& any) {
  any = text == "*" || (question_ok && text == "?");
  if (any) {
    for (int i = lo; i <= hi; ++i) bits.set(static_cast<std::size_t>(i));
    return true;
  }
  for (const std::string_view item : Split(text, ',')) {
    const auto slash = item.find('/');
    const std::string_view range = item.substr(0, slash);
    int step = 1;
    if (slash != std::string_view::npos) {
      const auto n = Number(item.substr(slash + 1));
      if (!n || *n < 1) return false;
      step = *n;
    }
    // For a field of 0..59, "5" sets 5 alone, "5/15" runs on to the end and sets 5, 20, 35 and 50,
    // and "10-20/5" sets 10, 15 and 20.
    int first = lo, last = hi;
    if (range != "*") {
      const auto dash = range.find('-');
      const auto a = Number(range.substr(0, dash));
      if (!a) return false;
      first = *a;
      if (dash != std::string_view::npos) {
        const auto b = Number(range.substr(dash + 1));
        if (!b) return false;
        last = *b;
      } else if (slash == std::string_view::npos) {
        last = first;
      }
    }
    // Values out of range are refused, not clamped, which also keeps the index inside the bitset.
    if (first < lo || last > hi || first > last) return false;
    for (int i = first; i <= last; i += step) bits.set(static_cast<std::size_t>(i));
  }
  return true;
}

std::tm Local(std::int64_t t) {
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}

// The Unix time of a local date at midnight (day may run past the month: mktime carries it).
std::int64_t LocalMidnight(int year, int month, int day) {
  std::tm tm{};
  tm.tm_year = year;
  tm.tm_mon = month;
  tm.tm_mday = day;
  // -1 leaves it to mktime to work out whether daylight saving time applies on that date.
  tm.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&tm));
}

}  // namespace

std::optional<CronSchedule> CronSchedule::Parse(std::string_view spec) {
  std::vector<std::string_view> fields;
  for (const std::string_view f : Split(spec, ' ')) {
    if (!f.empty()) fields.push_back(f);
  }
  if (fields.size() != 6) return std::nullopt;
  CronSchedule s;
  bool any = false;
  if (!ParseField(fields[0], 0, 59, false, s.seconds_, any) ||
      !ParseField(fields[1], 0, 59, false, s.minutes_, any) ||
      !ParseField(fields[2], 0, 23, false, s.hours_, any) ||
      !ParseField(fields[3], 1, 31, true, s.days_, s.any_day_) ||
      !ParseField(fields[4], 1, 12, false, s.months_, any) ||
      !ParseField(fields[5], 0, 6, true, s.weekdays_, s.any_weekday_)) {
    return std::nullopt;
  }
  return s;
}

bool CronSchedule::DayMatches(const std::tm& tm) const {
  const bool day = days_.test(static_cast<std::size_t>(tm.tm_mday));
  const bool weekday = weekdays_.test(static_cast<std::size_t>(tm.tm_wday));
  // With both day fields restricted, either one is enough: "0 0 0 13 * 5" matches every 13th and
  // every Friday. A wildcard has all its bits set, so the "and" leaves the decision to the other
  // field.
  return any_day_ || any_weekday_ ? day && weekday : day || weekday;
}

bool CronSchedule::Matches(const std::tm& tm) const {
  return seconds_.test(static_cast<std::size_t>(tm.tm_sec)) &&
         minutes_.test(static_cast<std::size_t>(tm.tm_min)) &&
         hours_.test(static_cast<std::size_t>(tm.tm_hour)) &&
         months_.test(static_cast<std::size_t>(tm.tm_mon + 1)) && DayMatches(tm);
}

std::optional<std::int64_t> CronSchedule::Next(std::int64_t after) const {
  // The bound ends the search for a spec that names no real date, such as 30 February. The check
  // that follows keeps the addition from overflowing.
  constexpr std::int64_t kFiveYears = 5LL * 366 * 24 * 3600;
  if (after > INT64_MAX - kFiveYears) return std::nullopt;
  const std::int64_t limit = after + kFiveYears;
  // Strictly later than after: Loop passes the current time and must not launch twice for the same
  // second.
  std::int64_t t = after + 1;
  // Each step moves to the next boundary of the largest field that does not match, always
  // forward in absolute time, so the loop ends within a few thousand steps.
  while (t <= limit) {
    const std::tm tm = Local(t);
    std::int64_t next = t;
    if (!months_.test(static_cast<std::size_t>(tm.tm_mon + 1))) {
      // tm_mon counts from 0, so this is the first of the next month; in December it is 12, which
      // mktime carries into January.
      next = LocalMidnight(tm.tm_year, tm.tm_mon + 1, 1);
    } else if (!DayMatches(tm)) {
      next = LocalMidnight(tm.tm_year, tm.tm_mon, tm.tm_mday + 1);
    } else if (!hours_.test(static_cast<std::size_t>(tm.tm_hour))) {
      // At 10:20:30 this adds 3600 - 1200 - 30 = 2370 seconds and lands on 11:00:00.
      next = t + 3600 - tm.tm_min * 60 - tm.tm_sec;
    } else if (!minutes_.test(static_cast<std::size_t>(tm.tm_min))) {
      next = t + 60 - tm.tm_sec;
    } else if (!seconds_.test(static_cast<std::size_t>(tm.tm_sec))) {
      next = t + 1;
    } else {
      return t;
    }
    // A clock change or a failed mktime can give a time that is not later; one second forward
    // keeps the loop moving.
    t = next > t ? next : t + 1;
  }
  return std::nullopt;
}

std::int64_t SystemCronClock::Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool SystemCronClock::SleepUntil(std::int64_t when, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  const std::chrono::system_clock::time_point deadline{std::chrono::seconds(when)};
  // The system clock may be set back meanwhile: the wait ends on the wall-clock deadline.
  while (!stop.stop_requested() && std::chrono::system_clock::now() < deadline) {
    // Nothing notifies cv and the predicate stays false, so only a stop or the timeout of at most
    // one second ends the wait. A changed clock is therefore noticed within about a second.
    cv.wait_until(lock, stop,
                  std::min(deadline, std::chrono::system_clock::now() + std::chrono::seconds(1)),
                  [] { return false; });
  }
  return !stop.stop_requested();
}

CronRunner::CronRunner(CronSchedule schedule, std::function<void()> job, CronClock& clock,
                       std::size_t max_running)
    : schedule_(schedule), job_(std::move(job)), clock_(clock), max_running_(max_running) {}

// Waits for running jobs to finish; it does not interrupt them.
CronRunner::~CronRunner() {
  std::lock_guard lock(mu_);
  for (auto& run : runs_) {
    if (run->thread.joinable()) run->thread.join();
  }
}

void CronRunner::Reap() {
  for (auto it = runs_.begin(); it != runs_.end();) {
    // done is the last thing a run's thread sets, so the join is brief even though Launch holds
    // mu_ here.
    if ((*it)->done) {
      (*it)->thread.join();
      it = runs_.erase(it);
    } else {
      ++it;
    }
  }
}

void CronRunner::Launch() {
  std::lock_guard lock(mu_);
  Reap();
  if (running_ >= max_running_) {
    ++skipped_;
    common::LogLine("cron: " + std::to_string(running_.load()) +
                    " runs still going, this one is skipped");
    return;
  }
  ++running_;
  ++started_;
  auto run = std::make_unique<Run>();
  // The Run lives on the heap, so this pointer holds when runs_ grows; Reap frees it only after
  // joining the thread.
  Run* r = run.get();
  run->thread = std::thread([this, r] {
    common::Catch(job_, "cron job: ");
    --running_;
    r->done = true;
  });
  runs_.push_back(std::move(run));
}

void CronRunner::Loop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    // Counted from the present, so times that passed in the meantime are not made up.
    const auto next = schedule_.Next(clock_.Now());
    if (!next) {
      common::LogLine("cron: the schedule has no next time");
      return;
    }
    if (!clock_.SleepUntil(*next, stop)) return;
    Launch();
  }
}

}  // namespace notify
