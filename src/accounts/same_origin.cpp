/*
 * Decides whether a POST came from a page on the host it was sent to, and refuses it otherwise.
 * SameOriginFilter takes the address from Origin, or from Referer when Origin is absent, and
 * passes it with the Host header to SameHost. There both sides go through ParseAuthority, which
 * brings letter case, missing ports and leading zeros to one form, so plain equality of two
 * HostPort values settles the matter.
 */
#include "accounts/same_origin.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>

#include "common/log.hpp"
#include "web/action.hpp"

namespace accounts {

namespace {

struct HostPort {
  std::string host;
  std::string port;
  friend bool operator==(const HostPort&, const HostPort&) = default;
};

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// "host", "host:port", "[v6]" or "[v6]:port"; the port defaults to default_port.
std::optional<HostPort> ParseAuthority(std::string_view authority, std::string_view default_port) {
  // Drops user info up to the last "@", so that the colon in "user:pw@host" is not taken for the
  // start of a port.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  // An IPv6 address has colons of its own, so a port is looked for only after the closing bracket:
  // "[::1]:8080" gives host "[::1]" and port "8080".
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  // An empty port passes this test, so "host:" gets the default port just as "host" does; "0080"
  // is then cut to "80".
  if (!std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); })) {
    return std::nullopt;
  }
  while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  return HostPort{Lower(host), std::string(port.empty() ? default_port : port)};
}

}  // namespace

bool SameHost(std::string_view url, std::string_view host_header) {
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  const std::string scheme = Lower(url.substr(0, sep));
  std::string_view default_port;
  if (scheme == "http") {
    default_port = "80";
  } else if (scheme == "https") {
    default_port = "443";
  } else {
    return false;
  }
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  const auto from = ParseAuthority(authority, default_port);
  // The URL's scheme supplies the default on both sides: an https URL without a port matches a
  // Host ending in ":443" but not one ending in ":80".
  const auto own = ParseAuthority(host_header, default_port);
  return from && own && *from == *own;
}

bool SameOriginFilter(web::Action& action) {
  if (!action.IsPost()) return true;
  const auto& request = action.Request();
  const std::string_view host = request[web::http::field::host];
  bool foreign = false;
  if (const auto origin = request.find(web::http::field::origin); origin != request.end()) {
    foreign = !SameHost(origin->value(), host);
  } else if (const auto referer = request.find(web::http::field::referer);
             referer != request.end()) {
    foreign = !SameHost(referer->value(), host);
  }
  if (!foreign) return true;
  common::LogLine("refused a cross-site POST");
  action.ServeJson(common::Document{{"rep", false}, {"msg", "拒绝跨站请求"}});
  action.SetStatus(403);
  return false;
}

}  // namespace accounts
