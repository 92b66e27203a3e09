// Listening sockets: a new one for an address, or one inherited from the previous process.
#pragma once

#include <string>

#include "common/unique_fd.hpp"

namespace web::endless {

struct Listening {
  common::UniqueFd fd;  // close-on-exec
  std::string error;    // set when fd is not
};

// Listens on TCP at "host:port". An empty host is every interface (IPv6 and IPv4 when the
// machine has IPv6); the port is a number or a service name; an empty port picks a free one.
Listening ListenTcp(const std::string& addr);

// Takes over `fd` when it is a listening TCP socket.
Listening InheritedListener(int fd);

}  // namespace web::endless
