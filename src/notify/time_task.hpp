// The monitor task: every ten minutes the registered applications whose interval has passed
// are checked, kind 1 by a probe they acknowledge, the others by a TCP connection, and the
// silent ones are reported by mail.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/value.hpp"
#include "notify/monitor_state.hpp"

namespace notify {

// The schedule of the task: second 0 of every tenth minute, local time.
inline constexpr std::string_view kMonitorSchedule = "0 */10 * * * ?";

// The check interval in seconds of a timing text: a whole number with "m" (minutes) or "h"
// (hours); 0 (never checked) for anything else, also for a product past the 64-bit range.
std::int64_t TimeDis(std::string_view timing);

// Due when the interval is positive and at least that much has passed since the last check
// (an application never checked has checktime 0).
bool IsDue(std::int64_t interval, std::int64_t now, std::int64_t checktime);

// Opens one TCP connection to "host:port" and closes it at once; false when resolution and
// connecting do not succeed within limit.
bool DialTcp(std::string_view address, std::chrono::milliseconds limit);
using TcpDialer = std::function<bool(std::string_view address, std::chrono::milliseconds limit)>;

// Up to three tries one after the other, each within 5 seconds; true at the first success.
bool TcpReachable(std::string_view address, const TcpDialer& dial = DialTcp);

// Checks an application by TCP and, when it does not answer, mails the failed-connection
// alert to `to` through the mail service of setting jkmail (read now; without an address, or
// when the mail does not go out, the alert is logged). Returns whether it answered.
bool tcpWork(std::string_view name, std::string_view address, std::string_view to,
             std::int64_t timestamp, const TcpDialer& dial = DialTcp);

// An operator's check of one registered application `app` (a document of the registry), on
// this process and at once: kind 1 gets a probe (Pending: sent; its acknowledgement settles the
// state later), the others a TCP check (Answered or Unanswered). Nothing is mailed and checktime
// stays, so the schedule of the passes is unchanged.
ProbeState CheckNow(const common::Value& app, std::int64_t now, const TcpDialer& dial = DialTcp);

// One pass over the registry at the times `now` gives. The probe states of applications the
// pass did not list (removed or paused) are dropped.
void Task(const std::function<std::int64_t()>& now);
void Task();

// One pass at once on a thread of its own, then the schedule, each run on a new thread, for
// the life of the process. Logs "task count: N" every 100 scheduled runs.
void TimeTask();

}  // namespace notify
