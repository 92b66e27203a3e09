/*
 * Turns time values into text by breaking a count of seconds into calendar fields and filling a
 * layout with them. Raw numbers first pass a length test that tells seconds from milliseconds,
 * then share the local-zone path with Time values. A time held in a Value skips that path and uses
 * its own offset. Nothing is kept between calls.
 */
#include "common/dates.hpp"

#include <chrono>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

namespace common {

namespace {

// Scans left to right and matches case exactly, so MM is the month and mm the minute; a partial
// token such as YYY is copied as it stands.
std::string Apply(const std::tm& tm, std::string_view layout) {
  std::string out;
  out.reserve(layout.size() + 4);
  std::size_t i = 0;
  auto token = [&](std::string_view t) { return layout.substr(i, t.size()) == t; };
  while (i < layout.size()) {
    if (token("YYYY")) {
      out += fmt::format("{:04d}", tm.tm_year + 1900);
      i += 4;
    } else if (token("MM")) {
      out += fmt::format("{:02d}", tm.tm_mon + 1);
      i += 2;
    } else if (token("DD")) {
      out += fmt::format("{:02d}", tm.tm_mday);
      i += 2;
    } else if (token("hh")) {
      out += fmt::format("{:02d}", tm.tm_hour);
      i += 2;
    } else if (token("mm")) {
      out += fmt::format("{:02d}", tm.tm_min);
      i += 2;
    } else if (token("ss")) {
      out += fmt::format("{:02d}", tm.tm_sec);
      i += 2;
    } else {
      out += layout[i++];
    }
  }
  return out;
}

std::string FormatLocal(std::int64_t seconds, std::string_view layout) {
  const std::time_t s = static_cast<std::time_t>(seconds);
  std::tm tm{};
  localtime_r(&s, &tm);
  return Apply(tm, layout);
}

std::string FormatSecondsOrMillis(std::int64_t n, std::string_view layout) {
  const std::size_t digits = std::to_string(n).size();
  // The minus sign counts as a character: 1700000000000 has 13, so it is divided to 1700000000,
  // while 99999999999 has 11 and stays seconds.
  const bool millis = (n > 0 && digits >= 12) || (n <= 0 && digits >= 13);
  return FormatLocal(millis ? n / 1000 : n, layout);
}

}  // namespace

std::string FormatDate(const Time& t, std::string_view layout) {
  return FormatLocal(t.seconds, layout);
}

std::string FormatDateByInt64(std::int64_t n, std::string_view layout) {
  return FormatSecondsOrMillis(n, layout);
}

std::string FormatDateWithObj(const Value& v, std::string_view layout) {
  switch (v.kind()) {
    case Kind::Int64:
      return FormatSecondsOrMillis(v.int_raw(), layout);
    case Kind::Float64: {
      const double d = std::trunc(v.float_raw());
      // Written as a negation so that NaN, which fails both comparisons, also lands here; casting
      // such values to int64 would be undefined.
      if (!(d > -9.2e18 && d < 9.2e18)) return FormatSecondsOrMillis(INT64_MIN, layout);
      return FormatSecondsOrMillis(static_cast<std::int64_t>(d), layout);
    }
    case Kind::TimeRef: {
      const Time& t = *v.time();
      // Adding the offset first makes the UTC breakdown read as that zone's wall clock: 0 seconds
      // with offset 28800 gives 08:00.
      const std::time_t shifted = static_cast<std::time_t>(t.seconds + t.offset);
      std::tm tm{};
      gmtime_r(&shifted, &tm);
      return Apply(tm, layout);
    }
    default:
      return "";
  }
}

std::int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace common
