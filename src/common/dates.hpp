// Date formatting for logs, mails and pages.
//
// Layout notation: the tokens YYYY (year, four digits), MM (month 01-12), DD (day 01-31),
// hh (hour 00-23), mm (minute 00-59) and ss (second 00-59) are replaced by the time's fields;
// every other character is copied. The two layouts the system uses are below.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/value.hpp"

namespace common {

inline constexpr std::string_view kDateTimeLayout = "YYYY-MM-DD hh:mm:ss";
inline constexpr std::string_view kDateLayout = "YYYY-MM-DD";

// The time in the process's local zone.
std::string FormatDate(const Time& t, std::string_view layout);
// n counts seconds, or milliseconds when its decimal text (sign included) has 12 or more
// characters for n > 0, 13 or more for n <= 0; shown in the local zone.
std::string FormatDateByInt64(std::int64_t n, std::string_view layout);
// Int64: as FormatDateByInt64; Float64: truncated, then the same; TimeRef: in the time's own
// zone; every other kind (the machine integer and the store's date-times included) gives "".
std::string FormatDateWithObj(const Value& v, std::string_view layout);

// Seconds since 1970 now; every stored time is read from the clock at each use.
std::int64_t NowUnix();

}  // namespace common
