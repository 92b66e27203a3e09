// Fetching a file from a URL an operator typed. What comes back is stored in a public bucket, so
// a fetch reaches only public web servers: http and https alone, every address checked after
// name resolution and connected to as checked, on the first request and on every redirect.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/value.hpp"
#include "store/body_file.hpp"

namespace store {

// Why an address is no public one ("loopback", "private", ...); nothing for a public address.
// Covers IPv4 and IPv6, and IPv6 forms that carry an IPv4 address.
std::optional<std::string> NonPublicAddress(const sockaddr* address);
// The same for an address literal; text that is no address gives "not an address".
std::optional<std::string> NonPublicAddressText(std::string_view address);

// Hosts a fetch may reach whatever their address: host names (compared without case) and
// address literals (compared as addresses).
class FetchAllow {
 public:
  FetchAllow() = default;
  explicit FetchAllow(std::vector<std::string> entries);
  // The setting "fetch_allow": a JSON array of texts; other values and elements are ignored.
  static FetchAllow FromConfig(const common::Value& config);

  bool AllowsHost(std::string_view host) const;
  bool AllowsAddress(const sockaddr* address) const;

 private:
  std::vector<std::string> hosts_;      // lower case
  std::vector<std::string> addresses_;  // the raw bytes of each address literal
};

struct FetchLimits {
  std::size_t max_bytes = 64 * 1024 * 1024;  // as large as an uploaded request body
  std::chrono::seconds connect{10};
  std::chrono::seconds total{300};  // every hop together
  std::chrono::seconds stall{60};   // no byte at all for this long ends the fetch
  int max_redirects = 5;
  // The caller's own end (a request's time limit): the fetch ends by then too.
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// The kind of a failed fetch, for the operator to be told.
enum class FetchFailure {
  kNone,
  kBadUrl,     // no URL, or a scheme other than http and https
  kRefused,    // an address that is not public and not allowed
  kStatus,     // a status outside 2xx (`status`), or a redirect without a location
  kTooLarge,   // a body over max_bytes
  kTimeLimit,  // a time limit, or no byte for the stall limit
  kRedirects,  // more than max_redirects redirects
  kNetwork,    // no connection, or one that broke
  kLocal,      // the body could not be written here
};

struct FetchResult {
  bool ok = false;    // a 2xx reply read whole within the limits
  long status = 0;    // the final reply's status, 0 when none came
  std::string error;  // why not, for the log (no secrets: the URL is the operator's)
  FetchFailure why = FetchFailure::kNone;
};

// GETs url into body, following redirects by hand. A scheme other than http or https, a host
// that is not allowed and resolves only to non-public addresses, more than max_redirects
// redirects, a status outside 2xx, a body over max_bytes, a time limit or a failed write all
// fail the fetch, and leave body empty.
FetchResult FetchUrl(std::string_view url, const FetchAllow& allow, BodyFile& body,
                     const FetchLimits& limits = {});

}  // namespace store
