// The monitor task's pieces that need no stack: the check interval, when an application is due,
// the cron schedule (driven by a clock of the test's), the connection tries and the registry's
// reading of an application.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/convert.hpp"
#include "common/json.hpp"
#include "common/unique_fd.hpp"
#include "consoles/app_monitor.hpp"
#include "notify/cron.hpp"
#include "notify/mail.hpp"
#include "notify/monitor_state.hpp"
#include "notify/time_task.hpp"
#include "notify/udp_task.hpp"

namespace {

using notify::CronSchedule;

// Minutes count 60 seconds and hours 3600. Text that cannot be read gives 0, which the next test
// shows is never due. At the upper edge 153722867280912930 * 60 = 9223372036854775800 still fits
// in 64 bits, while one more minute would pass the maximum by 53, so the result is 0 instead of a
// wrapped number.
TEST(MonitorInterval, TimeDisReadsMinutesAndHoursOnly) {
  struct Case {
    const char* timing;
    std::int64_t seconds;
  };
  for (const auto& c : {
           Case{"10m", 600}, Case{"2h", 7200}, Case{"90", 0},  // no unit: never checked
           Case{"1h30m", 0},                     // has "m": what remains, 1h30, is no number
           Case{"", 0}, Case{"m", 0},            // nothing left to read
           Case{"m5m", 300},                     // every "m" is removed
           Case{"+3m", 180}, Case{"-5m", -300},  // negative: never due
           Case{"1.5h", 0}, Case{" 5m", 0},
           Case{"153722867280912931m", 0},  // the product passes the 64-bit range
           Case{"153722867280912930m", 9223372036854775800},
           Case{"99999999999999999999h", 0},  // the number itself passes the range
       }) {
    EXPECT_EQ(notify::TimeDis(c.timing), c.seconds) << c.timing;
  }
}

// An application is due when now - checktime has reached a positive interval: 10000 - 9400 = 600
// is due, 10000 - 9401 = 599 is not. With now at INT64_MAX and checktime at INT64_MIN a wrapping
// subtraction would yield -1 and report it as not due, so the difference has to be handled beyond
// the 64-bit range.
TEST(MonitorInterval, DueOnceTheIntervalHasPassed) {
  struct Case {
    std::int64_t interval, now, checktime;
    bool due;
  };
  for (const auto& c : {
           Case{600, 10'000, 9'400, true},  // exactly one interval
           Case{600, 10'000, 9'401, false},
           Case{600, 10'000, 0, true},  // never checked
           Case{0, 10'000, 0, false},   // no interval: never
           Case{-60, 10'000, 0, false},
           Case{600, 10'000, 20'000, false},       // stamped in the future
           Case{600, INT64_MAX, INT64_MIN, true},  // the difference passes the range
           Case{600, INT64_MIN, INT64_MAX, false},
       }) {
    EXPECT_EQ(notify::IsDue(c.interval, c.now, c.checktime), c.due)
        << c.interval << " " << c.now << " " << c.checktime;
  }
}

// The schedule works in local time: tests pin the zone, and restore it afterwards.
class LocalZone : public testing::Test {
 protected:
  // The value is copied because setenv may invalidate the pointer getenv returned. An unset TZ is
  // kept as nullopt, apart from an empty one, since the two are restored differently.
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // The C library keeps its own zone state, so the change takes effect for certain only after
    // tzset.
    tzset();
  }
  // Call this before At or any schedule computation: both read the zone in force at that moment.
  static void Zone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  // Turns a wall-clock time in the current zone into epoch seconds, so the same arguments give
  // another result after Zone has changed it.
  static std::int64_t At(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    // A std::tm counts years from 1900 and months from 0: March 2024 is stored as 124 and 2.
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // A negative flag leaves it to mktime to find out whether daylight saving time applies on that
    // date.
    tm.tm_isdst = -1;
    return static_cast<std::int64_t>(std::mktime(&tm));
  }

 private:
  // Holds the zone found before the test; empty when TZ was not set at all.
  std::optional<std::string> saved_;
};

using CronNext = LocalZone;

// Runs the same wall-clock cases in three zones, one of them half an hour off the full hour, so a
// schedule computed in UTC hours would show. The later cases carry from minute to hour, day, month
// and year: 29 February 23:50:30 leads to 1 March 00:00:00.
TEST_F(CronNext, EveryTenthMinuteAtSecondZero) {
  const auto s = CronSchedule::Parse(notify::kMonitorSchedule);
  // Next is called through this optional below, so the test must stop here if parsing failed.
  ASSERT_TRUE(s);
  for (const char* tz : {"UTC", "Asia/Shanghai", "Asia/Kolkata"}) {
    // The zone has to be set before the table is built, because At converts the cases with it.
    Zone(tz);
    struct Case {
      std::int64_t after, next;
    };
    for (const auto& c : {
             Case{At(2024, 3, 5, 8, 0, 0), At(2024, 3, 5, 8, 10, 0)},  // strictly after
             Case{At(2024, 3, 5, 8, 9, 59), At(2024, 3, 5, 8, 10, 0)},
             Case{At(2024, 3, 5, 8, 10, 1), At(2024, 3, 5, 8, 20, 0)},
             Case{At(2024, 3, 5, 23, 55, 0), At(2024, 3, 6, 0, 0, 0)},
             Case{At(2024, 2, 29, 23, 50, 30), At(2024, 3, 1, 0, 0, 0)},
             Case{At(2023, 12, 31, 23, 59, 59), At(2024, 1, 1, 0, 0, 0)},
         }) {
      EXPECT_EQ(s->Next(c.after), c.next) << tz << " " << c.after;
    }
  }
}

// The six fields are second, minute, hour, day of month, month and day of week. "8-10/2" in the
// hours means 8 and 10, so from Monday noon the next time is Tuesday 08:00. "15/20" in the seconds
// means 15, 35 and 55. A day 31 skips April, which has 30 days. In the last case the 15th and
// Mondays both count, and Monday 11 March comes first.
TEST_F(CronNext, FieldFormsAndDayRules) {
  Zone("UTC");
  struct Case {
    const char* spec;
    std::int64_t after, next;
  };
  const std::int64_t mon = At(2024, 3, 4, 12, 0, 0);  // Monday 4 March 2024, noon
  for (const auto& c : {
           Case{"30 15 9 * * ?", mon, At(2024, 3, 5, 9, 15, 30)},
           Case{"0 0 12 * * ?", mon, At(2024, 3, 5, 12, 0, 0)},
           Case{"0 0 0 1 * ?", mon, At(2024, 4, 1, 0, 0, 0)},
           Case{"0 0 0 ? * 0", mon, At(2024, 3, 10, 0, 0, 0)},  // Sunday
           Case{"0 0 0 31 * ?", At(2024, 4, 1, 0, 0, 0), At(2024, 5, 31, 0, 0, 0)},
           Case{"0 0 0 29 2 ?", mon, At(2028, 2, 29, 0, 0, 0)},  // leap days only
           Case{"0 0 8-10/2 * * ?", mon, At(2024, 3, 5, 8, 0, 0)},
           Case{"0 5,35 * * * ?", mon, At(2024, 3, 4, 12, 5, 0)},
           Case{"15/20 * * * * ?", mon, At(2024, 3, 4, 12, 0, 15)},
           Case{"0 0 0 15 * 1", mon, At(2024, 3, 11, 0, 0, 0)},  // both restricted: either
       }) {
    const auto s = CronSchedule::Parse(c.spec);
    ASSERT_TRUE(s) << c.spec;
    EXPECT_EQ(s->Next(c.after), c.next) << c.spec;
  }
  // Each field is within its own range, so 30 February parses. The search in Next must therefore
  // end by itself and return nothing instead of running on.
  EXPECT_FALSE(CronSchedule::Parse("0 0 0 30 2 ?")->Next(mon));  // never comes
}

// Covers too few and too many fields, values just outside each field's range, "?" in the seconds,
// a zero step, a reversed range, an empty list item and a negative number. Weekdays run from 0 to
// 6, so 7 is refused too.
TEST(CronParse, RefusesWhatIsNoSchedule) {
  for (const char* spec :
       {"", "* * * * *", "0 */10 * * * ? *", "60 * * * * ?", "0 60 * * * ?", "0 0 24 * * ?",
        "0 0 0 0 * ?", "0 0 0 32 * ?", "0 0 0 * 13 ?", "0 0 0 * * 7", "? * * * * ?",
        "*/0 * * * * ?", "5-1 * * * * ?", "a * * * * ?", "1,,2 * * * * ?", "-1 * * * * ?"}) {
    EXPECT_FALSE(CronSchedule::Parse(spec)) << spec;
  }
  // Repeated and surrounding spaces only separate fields and do not count as empty ones.
  EXPECT_TRUE(CronSchedule::Parse("  0  */10 *  * * ?  "));
}

// A clock whose sleeps return at once with the time moved to their end, until `limit` sleeps.
class StepClock : public notify::CronClock {
 public:
  // Begins at epoch second start and allows limit sleeps. The limit is what ends CronRunner::Loop
  // in these tests.
  StepClock(std::int64_t start, int limit) : now_(start), limit_(limit) {}
  std::int64_t Now() override { return now_; }
  // Returning false tells the runner's loop to end, either on a stop request or once the sleeps
  // are used up. Otherwise the clock jumps to when, so hours of schedule pass without any waiting.
  bool SleepUntil(std::int64_t when, std::stop_token stop) override {
    if (stop.stop_requested() || sleeps_ == limit_) return false;
    ++sleeps_;
    wakes.push_back(when);
    now_ = when;
    return true;
  }
  // The wake-up times in order, for the test to compare once the loop has returned.
  std::vector<std::int64_t> wakes;

 private:
  std::int64_t now_;
  int limit_;
  int sleeps_ = 0;
};

TEST_F(LocalZone, RunnerStartsEachRunAtTheScheduledTimes) {
  Zone("UTC");
  // From 08:03:07 the first due time is 08:10:00; six sleeps, 600 seconds apart, end at 09:00:00.
  StepClock clock(At(2024, 3, 5, 8, 3, 7), 6);
  // Atomic because the runs increment it outside the test's own thread.
  std::atomic<int> ran{0};
  {
    // Room for every run: the test's clock does not wait for one to end.
    notify::CronRunner runner(
        *CronSchedule::Parse(notify::kMonitorSchedule), [&] { ++ran; }, clock, 6);
    // A default stop token never asks for a stop, so the loop ends only through the clock's limit.
    runner.Loop(std::stop_token());
    EXPECT_EQ(runner.Started(), 6);
  }  // joins the runs
  // Checked after the block: only the runner's destructor guarantees that the started runs have
  // finished.
  EXPECT_EQ(ran, 6);
  ASSERT_EQ(clock.wakes.size(), 6u);
  for (std::size_t i = 0; i < clock.wakes.size(); ++i) {
    EXPECT_EQ(clock.wakes[i], At(2024, 3, 5, 8, 10, 0) + 600 * static_cast<std::int64_t>(i));
  }
}

// Five due times meet a limit of two runs at once. The first two runs start and block on the
// condition variable, so the other three find no room: 2 started, 3 skipped.
TEST(CronRunner, RunsThatHangAreBoundedAndLaterTimesSkipped) {
  // The mutex, condition variable and flag are declared before the runner, since the runs use them
  // until its destructor has joined them.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> entered{0};
  StepClock clock(1'700'000'000, 5);
  {
    notify::CronRunner runner(
        *CronSchedule::Parse("* * * * * ?"),
        [&] {
          ++entered;
          std::unique_lock lock(mu);
          // The predicate lets a run that arrives after the release pass without a notification.
          cv.wait(lock, [&] { return release; });
        },
        clock, 2);
    runner.Loop(std::stop_token());
    EXPECT_EQ(runner.Started(), 2);
    EXPECT_EQ(runner.Skipped(), 3);
    EXPECT_LE(runner.Running(), 2u);
    {
      // The flag must be set before the block ends, or the runner's destructor would wait forever
      // for the blocked runs. Setting it under the mutex prevents a run from missing the
      // notification between testing the flag and going to sleep.
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
  }
  EXPECT_EQ(entered, 2);
}

// An exception that leaves a thread's function ends the whole process, so the runner has to catch
// it around the run. The limit of 3 gives every run room, hence a count of 3 also shows that the
// failed one did not stop the loop.
TEST(CronRunner, AFaultInARunIsContainedAndTheNextRunStarts) {
  StepClock clock(1'700'000'000, 3);
  std::atomic<int> ran{0};
  {
    notify::CronRunner runner(
        *CronSchedule::Parse("* * * * * ?"),
        [&] {
          if (++ran == 1) throw std::runtime_error("first run fails");
        },
        clock, 3);
    runner.Loop(std::stop_token());
  }
  EXPECT_EQ(ran, 3);
}

// The dial function is passed in, so tries are counted without a network. With nine failures the
// count still stays at 3.
TEST(MonitorTcp, ThreeTriesAndTheFirstSuccessEndsThem) {
  struct Case {
    int fails;  // tries that fail before one succeeds
    bool reachable;
    int tries;
  };
  for (const auto& c : {Case{0, true, 1}, Case{2, true, 3}, Case{3, false, 3}, Case{9, false, 3}}) {
    int tries = 0;
    const bool up = notify::TcpReachable(
        "10.0.0.1:80", [&](std::string_view address, std::chrono::milliseconds limit) {
          EXPECT_EQ(address, "10.0.0.1:80");
          EXPECT_EQ(limit, std::chrono::seconds(5));
          // With fails = 2 the first and second try return false, and the third returns true
          // because 3 > 2.
          return ++tries > c.fails;
        });
    EXPECT_EQ(up, c.reachable) << c.fails;
    EXPECT_EQ(tries, c.tries) << c.fails;
  }
}

// Nothing accepts the connections: the kernel completes the handshake for a listening socket by
// itself, and the backlog of 8 has room for the three successful dials.
TEST(MonitorTcp, DialOpensARealConnectionWithinTheLimit) {
  const common::UniqueFd listener(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  // The address is zero-initialised, so the port is 0 and the kernel picks a free one; getsockname
  // below reads it back.
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&sa), len), 0);
  ASSERT_EQ(::listen(listener.get(), 8), 0);
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const std::string port = std::to_string(ntohs(sa.sin_port));
  const auto limit = std::chrono::seconds(5);
  EXPECT_TRUE(notify::DialTcp("127.0.0.1:" + port, limit));
  EXPECT_TRUE(notify::DialTcp("localhost:" + port, limit));  // a name is looked up
  EXPECT_TRUE(notify::DialTcp("[127.0.0.1]:" + port, limit));
  // Covers a missing, empty, zero, too large and non-numeric port. The last two have a working
  // port but an empty host or a name under .invalid, a domain reserved never to resolve.
  for (const std::string& bad :
       std::vector<std::string>{"127.0.0.1", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:65536",
                                "127.0.0.1:x", ":" + port, "no-such-host.invalid:" + port}) {
    EXPECT_FALSE(notify::DialTcp(bad, limit)) << bad;
  }
}

// The expected time is built with ClockTime too, so the comparison does not depend on the zone the
// test runs in.
TEST(MonitorAlerts, FailedConnectionAlertNamesTheServiceAddressAndTime) {
  const auto alert = notify::FailedConnectionAlert("svc", "10.0.0.9:8080", 0);
  EXPECT_EQ(alert.title, "Veltro维护平台异常监控通知--svc");
  EXPECT_EQ(alert.body, "服务：svc，ip-port：10.0.0.9:8080，监控通信未成功，检测异常时间" +
                            notify::ClockTime(0) + "，请负责人检查服务并处理。");
}

// A probe moves an application to Pending, and the acknowledgement or report of its key settles
// it. Both of those calls pass only the key, so the states must find the application through it.
// Checked sets the result directly, without a key.
TEST(MonitorStates, LastCheckOfEachApplication) {
  notify::ProbeStates states;
  // An application that was never checked has no state, which is different from Unanswered.
  EXPECT_FALSE(states.Get("a"));
  states.Probed("a", "1-a-monitor");
  EXPECT_EQ(states.Get("a"), notify::ProbeState::Pending);
  states.Acknowledged("1-a-monitor");
  EXPECT_EQ(states.Get("a"), notify::ProbeState::Answered);
  // A new probe reopens an answered application and makes its own key the only one that counts.
  states.Probed("a", "2-a-monitor");
  states.Acknowledged("1-a-monitor");  // an old key changes nothing
  EXPECT_EQ(states.Get("a"), notify::ProbeState::Pending);
  states.Reported("2-a-monitor");
  EXPECT_EQ(states.Get("a"), notify::ProbeState::Unanswered);
  states.Checked("b", true);
  EXPECT_EQ(states.Get("b"), notify::ProbeState::Answered);
  states.Checked("b", false);
  EXPECT_EQ(states.Get("b"), notify::ProbeState::Unanswered);
}

// The key joins the time, the application's id and "monitor". With names in place of ids the two
// keys would be equal, and one acknowledgement would settle the wrong application.
TEST(MonitorStates, ProbesAreKeyedByApplicationId) {
  // Two applications of one name probed in the same second.
  const std::string one = notify::ProbeKey("64b000000000000000000001", 5);
  const std::string two = notify::ProbeKey("64b000000000000000000002", 5);
  EXPECT_EQ(one, "5-64b000000000000000000001-monitor");
  EXPECT_NE(one, two);
  notify::ProbeStates states;
  states.Probed("64b000000000000000000001", one);
  states.Probed("64b000000000000000000002", two);
  states.Acknowledged(two);
  EXPECT_EQ(states.Get("64b000000000000000000001"), notify::ProbeState::Pending);
  EXPECT_EQ(states.Get("64b000000000000000000002"), notify::ProbeState::Answered);
}

TEST(MonitorStates, KeepDropsTheApplicationsNoLongerListed) {
  notify::ProbeStates states;
  states.Probed("a", "1-a-monitor");
  states.Probed("b", "1-b-monitor");
  states.Checked("c", true);
  // Keep takes the full list of applications to retain. It must drop both the state and the probe
  // key of "b", as the late acknowledgement below shows.
  states.Keep({"a", "c"});
  EXPECT_EQ(states.Get("a"), notify::ProbeState::Pending);
  EXPECT_FALSE(states.Get("b"));
  EXPECT_EQ(states.Get("c"), notify::ProbeState::Answered);
  // A late acknowledgement of a dropped application's probe brings nothing back.
  states.Acknowledged("1-b-monitor");
  EXPECT_FALSE(states.Get("b"));
  states.Acknowledged("1-a-monitor");
  EXPECT_EQ(states.Get("a"), notify::ProbeState::Answered);
  // An empty list leaves nothing behind, whether the state came from a probe or from a direct
  // check.
  states.Keep({});
  EXPECT_FALSE(states.Get("a"));
  EXPECT_FALSE(states.Get("c"));
}

// The text is split at the colons, and a second piece is required even if it is empty or no
// number. The host is not validated, so ":99" is accepted with an empty one.
TEST(AppRegistry, IpPortForms) {
  struct Case {
    const char* ip_port;
    bool accepted;
    const char* ip;
    std::int64_t port;
  };
  for (const auto& c : {
           Case{"10.0.0.1:8080", true, "10.0.0.1", 8080},
           Case{"10.0.0.1:8080:extra", true, "10.0.0.1", 8080},  // the first two pieces
           Case{"10.0.0.1:http", true, "10.0.0.1", 0},           // no number: port 0
           Case{"host.example:", true, "host.example", 0},
           Case{":99", true, "", 99},
           Case{"10.0.0.1", false, "", 0},  // no port at all
           Case{"", false, "", 0},
       }) {
    const auto app = consoles::ReadAppFields(common::Value(
        common::Document{{"name", common::Value("svc")}, {"ip_port", common::Value(c.ip_port)}}));
    ASSERT_EQ(app.has_value(), c.accepted) << c.ip_port;
    // A refused registration has no fields to compare.
    if (!app) continue;
    EXPECT_EQ(app->ip, c.ip) << c.ip_port;
    EXPECT_EQ(app->port, c.port) << c.ip_port;
  }
  EXPECT_FALSE(consoles::ReadAppFields(
      common::Value(common::Document{{"ip_port", common::Value("10.0.0.1:80")}})));  // no name
}

}  // namespace
