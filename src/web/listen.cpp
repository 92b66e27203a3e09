/*
 * Produces listening TCP sockets, either by binding an address or by adopting a descriptor that is
 * already open. ListenTcp splits the address, resolves the port, then tries candidate socket
 * addresses through BindListen until one works. InheritedListener only checks and marks what it is
 * given. Failures come back as text in Listening, with no descriptor set.
 */
#include "web/listen.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <vector>

#include "web/endless_flags.hpp"

namespace web::endless {

namespace {

// Lower-cases the first letter so the text reads on after a prefix, as in "bind: address already
// in use".
std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Digits are tried first, and a number outside 0..65535 such as 70000 is refused at once. Text
// that is not wholly a number, such as "http", goes to the services database. Empty gives 0, which
// lets the kernel pick a port.
std::optional<int> PortNumber(const std::string& port) {
  if (port.empty()) return 0;
  int n = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  if (ec == std::errc() && end == port.data() + port.size()) {
    if (n < 0 || n > 65535) return std::nullopt;
    return n;
  }
  servent entry{};
  servent* found = nullptr;
  std::vector<char> buf(4096);
  if (getservbyname_r(port.c_str(), "tcp", &entry, buf.data(), buf.size(), &found) == 0 && found) {
    // The services database holds ports in network byte order.
    return ntohs(static_cast<std::uint16_t>(found->s_port));
  }
  // Machines without /etc/services still know the web ports.
  if (port == "http") return 80;
  if (port == "https") return 443;
  return std::nullopt;
}

// socket, bind and listen on one address; the failing step and errno otherwise.
Listening BindListen(const sockaddr* sa, socklen_t len, const std::string& addr) {
  Listening out;
  common::UniqueFd fd(::socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    out.error = "listen tcp " + addr + ": socket: " + ErrnoText(errno);
    return out;
  }
  // SO_REUSEADDR lets a restarted server bind while old connections on the port are still in
  // TIME_WAIT.
  const int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (sa->sa_family == AF_INET6) {
    const int off = 0;  // also IPv4, as "every interface" means
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  if (::bind(fd.get(), sa, len) != 0) {
    out.error = "listen tcp " + addr + ": bind: " + ErrnoText(errno);
    return out;
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    out.error = "listen tcp " + addr + ": listen: " + ErrnoText(errno);
    return out;
  }
  // Handed over only after all three steps succeeded; the early returns leave out.fd unset.
  out.fd = std::move(fd);
  return out;
}

}  // namespace

Listening ListenTcp(const std::string& addr) {
  Listening out;
  std::string error;
  const auto hp = SplitHostPort(addr, error);
  if (!hp) {
    out.error = "listen tcp " + addr + ": " + error;
    return out;
  }
  const auto port = PortNumber(hp->port);
  if (!port) {
    out.error = "listen tcp " + addr + ": unknown port " + hp->port;
    return out;
  }

  // One IPv6 socket with V6ONLY off serves both families. Plain IPv4 is tried only if that fails,
  // for example on a machine without IPv6.
  if (hp->host.empty()) {
    sockaddr_in6 any6{};
    any6.sin6_family = AF_INET6;
    any6.sin6_addr = in6addr_any;
    any6.sin6_port = htons(static_cast<std::uint16_t>(*port));
    out = BindListen(reinterpret_cast<const sockaddr*>(&any6), sizeof any6, addr);
    if (out.fd) return out;
    sockaddr_in any4{};
    any4.sin_family = AF_INET;
    any4.sin_addr.s_addr = htonl(INADDR_ANY);
    any4.sin_port = htons(static_cast<std::uint16_t>(*port));
    Listening v4 = BindListen(reinterpret_cast<const sockaddr*>(&any4), sizeof any4, addr);
    // When both attempts fail, the IPv6 error is the one reported.
    return v4.fd ? std::move(v4) : std::move(out);
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  // The port is already resolved, so the lookup gets digits, as AI_NUMERICSERV demands.
  const std::string service = std::to_string(*port);
  if (const int rc = ::getaddrinfo(hp->host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    out.error = "listen tcp " + addr + ": lookup " + hp->host + ": " + gai_strerror(rc);
    return out;
  }
  // IPv4 first, as a name like "localhost" is expected to mean 127.0.0.1.
  std::vector<const addrinfo*> candidates;
  for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) candidates.push_back(ai);
  }
  for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET6) candidates.push_back(ai);
  }
  // Stands only if there is no candidate; each attempt below replaces it, so after several
  // failures the caller sees the last one's error.
  out.error = "listen tcp " + addr + ": no suitable address found";
  for (const addrinfo* ai : candidates) {
    out = BindListen(ai->ai_addr, ai->ai_addrlen, addr);
    if (out.fd) break;
  }
  ::freeaddrinfo(found);
  return out;
}

// On failure the descriptor is left open and still belongs to the caller; ownership passes only at
// the end, once every check has passed.
Listening InheritedListener(int fd) {
  Listening out;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    out.error = "fstat: " + ErrnoText(errno);
    return out;
  }
  int type = 0;
  int listening = 0;
  sockaddr_storage ss{};
  socklen_t len = sizeof type;
  socklen_t len2 = sizeof listening;
  socklen_t len3 = sizeof ss;
  // The checks run left to right, so type, listening and ss are read only after the calls that
  // fill them have succeeded. A connected or merely bound socket fails on SO_ACCEPTCONN.
  if (!S_ISSOCK(st.st_mode) || ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 ||
      ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len2) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len3) != 0 || type != SOCK_STREAM ||
      !listening || (ss.ss_family != AF_INET && ss.ss_family != AF_INET6)) {
    out.error = "file descriptor " + std::to_string(fd) + " is not a listening TCP socket";
    return out;
  }
  // Set apart from descriptors opened later: a restart passes its sockets explicitly.
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  out.fd = common::UniqueFd(fd);
  return out;
}

}  // namespace web::endless
