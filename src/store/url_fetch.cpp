/*
 * Downloads an http or https URL into a body file while refusing to connect to addresses outside
 * the public internet, unless the allow list names the host or the address. Redirects are followed
 * by hand, so that each hop gets its own scheme check, host check and transfer handle, all under
 * one deadline. The address check sits in curl's socket callback, where the resolved address about
 * to be connected is known. Callbacks report back through a Hop, whose notes are then turned into
 * a failure kind. A failed fetch ends with the body file being cleared.
 */
#include "store/url_fetch.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "store/curl_handles.hpp"

namespace store {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// A bracketed IPv6 host ("[::1]") as a plain literal.
std::string_view Unbracket(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

bool InV4(std::uint32_t a, std::uint32_t net, int bits) {
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (a & mask) == net;
}

// Takes the address as a number with its first octet highest. Returns the reason an address is not
// public, and nothing for one that matches no range.
std::optional<std::string> NonPublicV4(std::uint32_t a) {
  if (a == 0) return "unspecified";
  if (InV4(a, 0x00000000, 8)) return "this network";
  if (InV4(a, 0x7F000000, 8)) return "loopback";
  if (InV4(a, 0x0A000000, 8) || InV4(a, 0xAC100000, 12) || InV4(a, 0xC0A80000, 16)) {
    return "private";
  }
  if (InV4(a, 0x64400000, 10)) return "private (shared address space)";
  if (InV4(a, 0xA9FE0000, 16)) return "link-local";
  if (InV4(a, 0xE0000000, 4)) return "multicast";
  if (InV4(a, 0xF0000000, 4)) return "reserved";  // the broadcast address too
  if (InV4(a, 0xC0000000, 24)) return "reserved";
  if (InV4(a, 0xC0000200, 24) || InV4(a, 0xC6336400, 24) || InV4(a, 0xCB007100, 24)) {
    return "documentation";
  }
  if (InV4(a, 0xC6120000, 15)) return "benchmarking";
  return std::nullopt;
}

// Reads four bytes in network order whatever the machine's byte order: 127, 0, 0, 1 gives
// 0x7F000001.
std::uint32_t V4At(const std::uint8_t* b) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         std::uint32_t{b[3]};
}

bool Prefix(const std::array<std::uint8_t, 16>& a, std::initializer_list<std::uint8_t> bytes,
            int bits) {
  int i = 0;
  for (const std::uint8_t want : bytes) {
    // Compares whole bytes while at least 8 bits are left, then only the top bits of the last one.
    // With {0xFE, 0x80} and 10 bits the second mask is 0xC0, so fe80 to febf match and fec0 does
    // not. The loop also stops at the end of the list, so bytes beyond it are not compared even
    // when bits asks for more.
    const int left = bits - i * 8;
    if (left <= 0) break;
    const std::uint8_t mask = left >= 8 ? 0xFF : static_cast<std::uint8_t>(0xFF << (8 - left));
    if ((a[static_cast<std::size_t>(i)] & mask) != (want & mask)) return false;
    ++i;
  }
  return true;
}

std::optional<std::string> NonPublicV6(const std::array<std::uint8_t, 16>& a) {
  const bool zero96 = std::all_of(a.begin(), a.begin() + 12, [](std::uint8_t b) { return b == 0; });
  if (zero96) {
    const std::uint32_t low = V4At(a.data() + 12);
    if (low == 0) return "unspecified";
    if (low == 1) return "loopback";
    return "IPv4-compatible";
  }
  // ::ffff:a.b.c.d reaches the IPv4 address a.b.c.d: never taken from a name.
  if (Prefix(a, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}, 96)) return "IPv4-mapped";
  // Forms that carry an IPv4 address a gateway would reach.
  if (Prefix(a, {0x00, 0x64, 0xFF, 0x9B}, 96) && a[4] == 0 && a[5] == 0 && a[6] == 0 && a[7] == 0 &&
      a[8] == 0 && a[9] == 0 && a[10] == 0 && a[11] == 0) {
    if (auto why = NonPublicV4(V4At(a.data() + 12))) return "NAT64 of " + *why;
    return std::nullopt;
  }
  if (Prefix(a, {0x00, 0x64, 0xFF, 0x9B, 0x00, 0x01}, 48)) return "NAT64 (local use)";
  if (Prefix(a, {0x20, 0x02}, 16)) {
    if (auto why = NonPublicV4(V4At(a.data() + 2))) return "6to4 of " + *why;
    return std::nullopt;
  }
  if (Prefix(a, {0x20, 0x01, 0x00, 0x00}, 32)) return "Teredo";
  if (Prefix(a, {0x20, 0x01, 0x0D, 0xB8}, 32)) return "documentation";
  if (Prefix(a, {0x01, 0x00, 0, 0, 0, 0, 0, 0}, 64)) return "discard";
  if (Prefix(a, {0xFC}, 7)) return "private (unique local)";
  if (Prefix(a, {0xFE, 0x80}, 10)) return "link-local";
  if (Prefix(a, {0xFE, 0xC0}, 10)) return "private (site-local)";
  if (Prefix(a, {0xFF}, 8)) return "multicast";
  return std::nullopt;
}

// The address bytes of a socket address (4 or 16), empty for other families.
std::string AddressBytes(const sockaddr* address) {
  if (!address) return {};
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    return std::string(reinterpret_cast<const char*>(&in->sin_addr), 4);
  }
  if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    return std::string(reinterpret_cast<const char*>(&in6->sin6_addr), 16);
  }
  return {};
}

// The address must not be null. A family other than IPv4 or IPv6 gives an empty text.
std::string AddressText(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  } else if (address->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text,
              sizeof text);
  }
  return text;
}

// The literal as address bytes, empty when it is none.
std::string LiteralBytes(std::string_view text) {
  // inet_pton needs a terminated string, which a view does not promise, hence the copy. The bytes
  // stay in network order, and their count, 4 or 16, tells callers the family.
  const std::string s(Unbracket(text));
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    return std::string(reinterpret_cast<const char*>(&v4), 4);
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    return std::string(reinterpret_cast<const char*>(&v6), 16);
  }
  return {};
}

// State of one request, shared with curl's callbacks through a raw pointer. It must outlive the
// transfer, and a new one is made for each hop so that a refusal or flag from an earlier hop does
// not carry over.
struct Hop {
  const FetchAllow* allow = nullptr;
  bool host_allowed = false;
  std::string refused;  // why the last refused address was refused
  BodyFile* body = nullptr;
  std::size_t max_bytes = 0;
  bool too_large = false;
  bool write_failed = false;
};

// curl calls this for each address it tries, after resolving the name, so the address judged is
// the one that will be connected and no second lookup can differ. Returning CURL_SOCKET_BAD fails
// that address only; curl may go on to the next one. An allowed host skips the address check
// altogether.
curl_socket_t OpenChecked(void* clientp, curlsocktype purpose, curl_sockaddr* address) {
  auto& hop = *static_cast<Hop*>(clientp);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  const sockaddr* sa = &address->addr;
  if (!hop.host_allowed && !hop.allow->AllowsAddress(sa)) {
    if (auto why = NonPublicAddress(sa)) {
      hop.refused = fmt::format("address {} refused: {}", AddressText(sa), *why);
      return CURL_SOCKET_BAD;
    }
  }
  return ::socket(address->family, address->socktype, address->protocol);
}

std::size_t Collect(char* data, std::size_t size, std::size_t count, void* clientp) {
  auto& hop = *static_cast<Hop*>(clientp);
  const std::size_t n = size * count;
  // Checked before writing, so the file does not grow past the limit. With 90 bytes stored and a
  // limit of 100, a block of 10 passes and one of 11 ends the transfer. Both failures look like
  // the same write error to curl, so the flags tell them apart.
  if (hop.body->size() + n > hop.max_bytes) {
    hop.too_large = true;
    return 0;  // ends the transfer
  }
  if (!hop.body->Append(std::string_view(data, n))) {
    hop.write_failed = true;
    return 0;
  }
  return n;
}

struct UrlParts {
  std::string scheme;
  std::string host;
};

// Without extra flags curl refuses text that has no scheme, so "example.com" gives nothing. An
// IPv6 host keeps its brackets here; AllowsHost strips them.
std::optional<UrlParts> Parse(const std::string& url) {
  CurlUrl u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  UrlParts parts;
  char* text = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &text, 0) != CURLUE_OK) return std::nullopt;
  parts.scheme = text;
  curl_free(text);
  text = nullptr;
  // A URL without a host (file:///...) is refused for its scheme.
  if (curl_url_get(u.get(), CURLUPART_HOST, &text, 0) == CURLUE_OK) {
    parts.host = text;
    curl_free(text);
  }
  parts.scheme = Lower(parts.scheme);
  return parts;
}

}  // namespace

// Null and other address families get a reason too, so whatever cannot be judged counts as not
// public.
std::optional<std::string> NonPublicAddress(const sockaddr* address) {
  const std::string bytes = AddressBytes(address);
  if (bytes.size() == 4)
    return NonPublicV4(V4At(reinterpret_cast<const std::uint8_t*>(bytes.data())));
  if (bytes.size() == 16) {
    std::array<std::uint8_t, 16> a{};
    std::memcpy(a.data(), bytes.data(), 16);
    return NonPublicV6(a);
  }
  return "not an internet address";
}

std::optional<std::string> NonPublicAddressText(std::string_view address) {
  const std::string bytes = LiteralBytes(address);
  if (bytes.size() == 4)
    return NonPublicV4(V4At(reinterpret_cast<const std::uint8_t*>(bytes.data())));
  if (bytes.size() == 16) {
    std::array<std::uint8_t, 16> a{};
    std::memcpy(a.data(), bytes.data(), 16);
    return NonPublicV6(a);
  }
  return "not an address";
}

FetchAllow::FetchAllow(std::vector<std::string> entries) {
  for (const auto& entry : entries) {
    if (entry.empty()) continue;
    if (std::string bytes = LiteralBytes(entry); !bytes.empty()) {
      addresses_.push_back(std::move(bytes));
    } else {
      hosts_.push_back(Lower(entry));
    }
  }
}

// A missing or non-list "fetch_allow" gives an empty list, which allows nothing extra; items that
// are not text are skipped.
FetchAllow FetchAllow::FromConfig(const common::Value& config) {
  std::vector<std::string> entries;
  if (const common::List* list = config["fetch_allow"].list()) {
    for (const auto& item : *list) {
      if (const std::string* text = item.text()) entries.push_back(*text);
    }
  }
  return FetchAllow(std::move(entries));
}

bool FetchAllow::AllowsHost(std::string_view host) const {
  const std::string h = Lower(Unbracket(host));
  if (std::find(hosts_.begin(), hosts_.end(), h) != hosts_.end()) return true;
  // Comparing bytes makes different spellings equal, so "[0:0:0:0:0:0:0:1]" matches an entry
  // "::1".
  const std::string bytes = LiteralBytes(h);
  return !bytes.empty() &&
         std::find(addresses_.begin(), addresses_.end(), bytes) != addresses_.end();
}

// Lets a listed address through even when the URL named it by a host name that resolves to it.
bool FetchAllow::AllowsAddress(const sockaddr* address) const {
  const std::string bytes = AddressBytes(address);
  return !bytes.empty() &&
         std::find(addresses_.begin(), addresses_.end(), bytes) != addresses_.end();
}

namespace {

FetchResult Fetch(std::string_view url, const FetchAllow& allow, BodyFile& body,
                  const FetchLimits& limits) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  using Clock = std::chrono::steady_clock;
  // The deadline is fixed once for all hops, so a chain of redirects cannot stretch the total
  // time.
  auto deadline = Clock::now() + limits.total;
  if (limits.deadline) deadline = std::min(deadline, *limits.deadline);
  FetchResult result;
  std::string current(url);

  for (int hops = 0;; ++hops) {
    const auto parts = Parse(current);
    if (!parts) {
      result.error = "not a URL: " + current;
      result.why = FetchFailure::kBadUrl;
      return result;
    }
    if (parts->scheme != "http" && parts->scheme != "https") {
      result.error = "scheme refused: " + parts->scheme;
      result.why = FetchFailure::kBadUrl;
      return result;
    }
    // Rounded up: when the transfer's limit ends it, the deadline has passed.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    // What passes is at least 1 ms. That matters because curl reads a timeout of 0 as no limit at
    // all.
    if (left.count() <= 0) {
      result.error = "time limit reached";
      result.why = FetchFailure::kTimeLimit;
      return result;
    }
    // A redirect's body is not the file's.
    if (!body.Clear()) {
      result.error = body.error();
      result.why = FetchFailure::kLocal;
      return result;
    }

    Hop hop;
    hop.allow = &allow;
    // Decided anew from this hop's host, so a redirect from an allowed host to another one loses
    // the exemption.
    hop.host_allowed = allow.AllowsHost(parts->host);
    hop.body = &body;
    hop.max_bytes = limits.max_bytes;
    CurlEasy h(curl_easy_init());
    if (!h) {
      result.error = "no transfer handle";
      result.why = FetchFailure::kLocal;
      return result;
    }
    CURL* c = h.get();
    curl_easy_setopt(c, CURLOPT_URL, current.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);  // every hop is checked here
    curl_easy_setopt(c, CURLOPT_PROXY, "");           // a proxy would connect where we cannot check
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, OpenChecked);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &hop);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &hop);
    // This stops a transfer early when the announced length is too large; Collect covers bodies
    // whose length is not known beforehand.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::chrono::milliseconds(limits.connect).count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    // Gives up when less than 1 byte per second arrives for the stall time, which curl reads in
    // seconds. It ends with the timeout code and so is reported as kTimeLimit.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall.count()));

    const CURLcode code = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // Set even when the transfer failed: 0 if no response came, or the received status if the body
    // was cut off.
    result.status = status;
    if (code != CURLE_OK) {
      // The callbacks' own notes come first, since curl's code would only speak of a failed write
      // or connection.
      if (hop.too_large || code == CURLE_FILESIZE_EXCEEDED) {
        result.error = fmt::format("body larger than {} bytes", limits.max_bytes);
        result.why = FetchFailure::kTooLarge;
      } else if (hop.write_failed) {
        result.error = body.error();
        result.why = FetchFailure::kLocal;
      } else if (!hop.refused.empty()) {
        result.error = hop.refused;
        result.why = FetchFailure::kRefused;
      } else {
        result.error = curl_easy_strerror(code);
        result.why =
            code == CURLE_OPERATION_TIMEDOUT ? FetchFailure::kTimeLimit : FetchFailure::kNetwork;
      }
      return result;
    }
    if (status >= 300 && status < 400) {
      char* location = nullptr;
      // curl gives the target as an absolute URL, even for a relative Location header. The string
      // belongs to the handle, so it is copied into current before the handle goes away with this
      // pass.
      curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
      if (!location) {
        result.error = fmt::format("status {} without a location", status);
        result.why = FetchFailure::kStatus;
        return result;
      }
      // hops counts the redirects already followed. With a maximum of 3 the fourth redirect is
      // refused, so at most 4 requests are made.
      if (hops >= limits.max_redirects) {
        result.error = "too many redirects";
        result.why = FetchFailure::kRedirects;
        return result;
      }
      current = location;
      continue;
    }
    if (status < 200 || status >= 300) {
      result.error = fmt::format("status {}", status);
      result.why = FetchFailure::kStatus;
      return result;
    }
    result.ok = true;
    return result;
  }
}

}  // namespace

FetchResult FetchUrl(std::string_view url, const FetchAllow& allow, BodyFile& body,
                     const FetchLimits& limits) {
  FetchResult result = Fetch(url, allow, body, limits);
  // What a failed fetch wrote is no file's contents.
  if (!result.ok) body.Clear();
  return result;
}

}  // namespace store
