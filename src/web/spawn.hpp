// Starting the next process of a restart.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace web::endless {

// Starts `program` (looked up in PATH when it has no "/") with `args`, the same environment,
// working directory, standard output and error, standard input from /dev/null, default signal
// handling, and `sockets` as its descriptors 3, 4, ... in order; no other descriptor reaches it.
// Error text, or empty with `pid` set.
std::string SpawnWithSockets(const std::string& program, const std::vector<std::string>& args,
                             const std::vector<int>& sockets, pid_t& pid);

}  // namespace web::endless
