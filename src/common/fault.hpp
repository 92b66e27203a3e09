// Faults: unexpected failures that end only the current handler or task (see Catch in log.hpp).
#pragma once

#include <stdexcept>
#include <string>

#include <boost/stacktrace/stacktrace.hpp>

namespace common {

// Raised where the original service code would have aborted the thread (a missing entry taken
// as a document, a list element of the wrong kind, a failed random source). It keeps the stack
// of the place it was raised, so the trace written on containment points at the fault.
class Fault : public std::runtime_error {
 public:
  explicit Fault(const std::string& what)
      : std::runtime_error(what), stack_(boost::stacktrace::stacktrace()) {}
  const boost::stacktrace::stacktrace& stack() const { return stack_; }

 private:
  boost::stacktrace::stacktrace stack_;
};

}  // namespace common
