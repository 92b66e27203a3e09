// The standard log (standard error, each line prefixed with the local "YYYY/MM/DD hh:mm:ss "),
// the debug log and fault containment.
#pragma once

#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "common/fault.hpp"
#include "common/value.hpp"

namespace common {

// Writes one line whole, even when many threads log at once.
void LogLine(std::string_view line);

template <class... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

// The default text form of a value: text as is, null as <nil>, lists as [a b], documents as
// map[k:v ...] in key order, floats in the shortest %g form.
std::string FormatV(const Value& v);

namespace detail {
void WriteDebug(const std::source_location& where, const List& values);
}

// Debug("mailWork...") writes "<file> <line> [debug [mailWork...]]": the calling file's base
// name, the line, and the values in list notation. Never fails the caller.
template <class... Ts>
struct Debug {
  explicit Debug(Ts&&... values,
                 const std::source_location& where = std::source_location::current()) {
    try {
      detail::WriteDebug(where, List{Value(std::forward<Ts>(values))...});
    } catch (const std::exception& e) {
      LogLine(std::string("err ") + e.what());
    }
  }
};
template <class... Ts>
Debug(Ts&&...) -> Debug<Ts...>;

// Writes a contained fault: its value on one line, then one "file,line" line per stack frame.
// The stack is the one recorded where a Fault was raised, else the catcher's own.
void ReportFault(std::string_view what, const boost::stacktrace::stacktrace* stack);

// Runs body at a handler or task boundary. A fault that escapes it is contained and reported
// (its value after `tag`, which a layer may use to mark its lines), and Catch returns false; the
// caller then returns normally.
template <class F>
bool Catch(F&& body, std::string_view tag = {}) noexcept {
  try {
    std::forward<F>(body)();
    return true;
  } catch (const Fault& f) {
    ReportFault(std::string(tag) + f.what(), &f.stack());
  } catch (const std::exception& e) {
    ReportFault(std::string(tag) + e.what(), nullptr);
  } catch (...) {
    ReportFault(std::string(tag) + "unknown fault", nullptr);
  }
  return false;
}

}  // namespace common
