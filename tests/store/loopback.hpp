// Loopback ports for the store tests: one that was free when asked (for a server of a test's own)
// and the same as an address nothing listens on (for a store that is down).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace storetest {

// The kernel picks a free port; it is closed again at once, so another process may take it
// before the caller binds it.
inline int FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

inline std::string ClosedLoopbackAddr() {
  return "127.0.0.1:" + std::to_string(FreeLoopbackPort());
}

}  // namespace storetest
