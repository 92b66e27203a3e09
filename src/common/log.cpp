/*
 * Turns dynamic values into readable text and writes whole, time-stamped lines to standard error.
 * AppendV walks a value recursively and appends to one string its caller owns; FormatV returns
 * that string, while WriteDebug puts a source position before it. Debug lines and fault reports
 * both leave through LogLine, whose mutex is the only state threads share here.
 */
#include "common/log.hpp"

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <ctime>
#include <mutex>

namespace common {

// The line is put together before the lock is taken, so threads wait only for the write; two lines
// can therefore land slightly out of time order.
void LogLine(std::string_view line) {
  static std::mutex mu;
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::string out = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  out.append(line);
  if (out.back() != '\n') out += '\n';
  std::lock_guard lock(mu);
  std::size_t done = 0;
  // write may take only part of the text, so the loop carries on from `done` under the same lock;
  // an error drops the rest of the line.
  while (done < out.size()) {
    const ssize_t n = ::write(STDERR_FILENO, out.data() + done, out.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

namespace {

// %g with the shortest digits: exponent form below 1e-4 and from 1e6 on, as "1e+06".
void AppendShortestG(std::string& out, double d, bool is32) {
  // NaN and the infinities must leave early: to_chars writes them without an exponent, and stoi
  // below would throw on that text.
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  // Narrowing back to float matters: 0.1f widened to a double would otherwise come out as
  // 0.10000000149011612 instead of 0.1.
  auto sci = is32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(d),
                                  std::chars_format::scientific)
                  : std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view s(buf, static_cast<std::size_t>(sci.ptr - buf));
  const auto e = s.find('e');
  const int exp = std::stoi(std::string(s.substr(e + 1)));
  // 1234567 is 1.234567e+06 and stays in exponent form; 100000 has exponent 5 and is written again
  // in plain digits.
  if (d != 0 && (exp < -4 || exp >= 6)) {
    out.append(s);  // already "1e+21" / "1e-05" style
    return;
  }
  auto fixed =
      is32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(d), std::chars_format::fixed)
           : std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  out.append(buf, static_cast<std::size_t>(fixed.ptr - buf));
}

void AppendV(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      out += "<nil>";
      break;
    case Kind::Bool:
      out += *v.boolean() ? "true" : "false";
      break;
    case Kind::Text:
    case Kind::BigInt:
    case Kind::BigFloat:
      out += v.str();
      break;
    case Kind::Int:
    case Kind::Int8:
    case Kind::Int16:
    case Kind::Int32:
    case Kind::Int64:
      out += std::to_string(v.int_raw());
      break;
    case Kind::Uint:
    case Kind::Uint8:
    case Kind::Uint16:
    case Kind::Uint32:
    case Kind::Uint64:
      out += std::to_string(v.uint_raw());
      break;
    case Kind::Float32:
    case Kind::Float64:
      AppendShortestG(out, v.float_raw(), v.is(Kind::Float32));
      break;
    case Kind::Doc:
    case Kind::DocRef: {
      const Document* d = v.doc();
      // Only a null reference gets here, and it prints like an empty document.
      if (!d) {
        out += "map[]";
        break;
      }
      out += "map[";
      bool first = true;
      for (const auto& [k, val] : *d) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        AppendV(out, val);
      }
      out += ']';
      break;
    }
    case Kind::List: {
      out += '[';
      bool first = true;
      for (const Value& e : *v.list()) {
        if (!first) out += ' ';
        first = false;
        AppendV(out, e);
      }
      out += ']';
      break;
    }
    case Kind::ObjectId:
      out += "ObjectIdHex(\"" + v.oid()->Hex() + "\")";
      break;
    case Kind::Time:
    case Kind::TimeRef: {
      const Time& t = *v.time();
      // Adding the offset and then splitting as UTC gives the wall clock of the value's own zone,
      // whatever zone the process runs in.
      const std::time_t shifted = static_cast<std::time_t>(t.seconds + t.offset);
      std::tm tm{};
      gmtime_r(&shifted, &tm);
      // The sign is written apart so that the divisions see a positive number: -12600 gives 3 and
      // 30, written -0330.
      const int off = t.offset < 0 ? -t.offset : t.offset;
      out += fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d} {}{:02d}{:02d}",
                         tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                         tm.tm_sec, t.offset < 0 ? '-' : '+', off / 3600, (off / 60) % 60);
      break;
    }
  }
}

}  // namespace

std::string FormatV(const Value& v) {
  std::string out;
  AppendV(out, v);
  return out;
}

namespace detail {

// Fixed in the program: debug lines are on and go to the standard log.
constexpr int kLogLevel = 1;
constexpr bool kConsoleAppender = true;

void WriteDebug(const std::source_location& where, const List& values) {
  if (kLogLevel > 1 || !kConsoleAppender) return;
  std::string_view file = where.file_name();
  if (const auto slash = file.rfind('/'); slash != std::string_view::npos) {
    file.remove_prefix(slash + 1);
  }
  std::string line = fmt::format("{} {} [debug ", file, where.line());
  // Wrapping the list in a Value, which copies it, lets AppendV write the inner brackets and
  // blanks.
  AppendV(line, Value(values));
  line += ']';
  LogLine(line);
}

}  // namespace detail

void ReportFault(std::string_view what, const boost::stacktrace::stacktrace* stack) {
  LogLine(what);
  const boost::stacktrace::stacktrace here;
  const auto& frames = stack ? *stack : here;
  for (const auto& frame : frames) {
    std::string file = frame.source_file();
    // Without a source file the function name stands in, and "?" when that is empty too.
    if (file.empty()) file = frame.name().empty() ? "?" : frame.name();
    LogLine(fmt::format("{},{}", file, frame.source_line()));
  }
}

}  // namespace common
