/*
 * Raises the process's open-file limit as far as it may and cuts the wanted number of connections
 * to what then fits, logging when it does.
 */
#include "web/descriptor_limit.hpp"

#include <sys/resource.h>

#include <algorithm>

#include "common/log.hpp"

namespace web {

std::size_t FitConnectionBound(std::size_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return wanted;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return wanted;
  const auto open = static_cast<std::size_t>(limit.rlim_cur);
  // Comparing first avoids unsigned wrap-around: a limit of 1024 leaves 512, a limit of 512 or
  // less leaves 1.
  const std::size_t room = open > kReservedDescriptors ? open - kReservedDescriptors : 1;
  if (wanted <= room) return wanted;
  common::LogLine("http_max_conns " + std::to_string(wanted) + " is above the descriptor limit " +
                  std::to_string(open) + " less " + std::to_string(kReservedDescriptors) + ": " +
                  std::to_string(room) + " connections");
  return room;
}

}  // namespace web
