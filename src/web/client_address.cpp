/*
 * Turns the texts that name a client into one canonical address, finds the client in forwarding
 * header lines, and counts what each address holds. CanonicalAddress feeds both the trusted list
 * and the entries compared with it, so plain string equality is enough. AddressCounter hands out
 * slots under a mutex, and a slot's release comes back through Give.
 */
#include "web/client_address.hpp"

#include <algorithm>

#include <boost/asio/ip/address.hpp>

namespace web {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "[2001:db8::1]:80" and "203.0.113.9:80" (as some balancers write them) without the port.
std::string_view WithoutPort(std::string_view s) {
  if (s.starts_with('[')) {
    const std::size_t close = s.find(']');
    return close == std::string_view::npos ? s : s.substr(1, close - 1);
  }
  const std::size_t colon = s.find(':');
  // A single colon separates a port; two or more mean a bare IPv6 address, which is kept whole.
  if (colon != std::string_view::npos && s.find(':', colon + 1) == std::string_view::npos) {
    return s.substr(0, colon);
  }
  return s;
}

}  // namespace

std::optional<std::string> CanonicalAddress(std::string_view text) {
  text = WithoutPort(Trim(text));
  if (text.empty() || text.size() > 64) return std::nullopt;
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  }
  return address.to_string();
}

TrustedProxies::TrustedProxies(const std::vector<std::string>& addresses,
                               std::vector<std::string>* bad) {
  for (const auto& text : addresses) {
    if (auto address = CanonicalAddress(text)) {
      addresses_.push_back(std::move(*address));
    } else if (bad) {
      bad->push_back(text);
    }
  }
}

bool TrustedProxies::Contains(std::string_view address) const {
  return std::find(addresses_.begin(), addresses_.end(), address) != addresses_.end();
}

std::optional<std::string> ForwardedClient(const std::vector<std::string_view>& header_lines,
                                           const TrustedProxies& trusted) {
  for (auto line = header_lines.rbegin(); line != header_lines.rend(); ++line) {
    std::string_view rest = *line;
    while (!rest.empty()) {
      const std::size_t comma = rest.rfind(',');
      const std::string_view entry =
          Trim(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(0, comma);
      if (entry.empty()) continue;
      auto address = CanonicalAddress(entry);
      if (address && trusted.Contains(*address)) continue;
      // The first entry from the right that is not a trusted proxy ends the search, even if it
      // does not parse: the result is then empty rather than an entry further left.
      return address;
    }
  }
  return std::nullopt;
}

std::optional<AddressCounter::Slot> AddressCounter::Take(const std::string& address) {
  std::lock_guard lock(mu_);
  std::size_t& held = held_[address];
  if (held >= limit_) {
    // With a limit of 0 the lookup above has just created an entry, which must not stay in the
    // map.
    if (held == 0) held_.erase(address);
    return std::nullopt;
  }
  ++held;
  return Slot(this, address);
}

std::size_t AddressCounter::Held(const std::string& address) const {
  std::lock_guard lock(mu_);
  const auto it = held_.find(address);
  return it == held_.end() ? 0 : it->second;
}

void AddressCounter::Give(const std::string& address) {
  std::lock_guard lock(mu_);
  const auto it = held_.find(address);
  if (it == held_.end()) return;
  // Dropping the entry at zero keeps the map from growing with every address ever seen.
  if (--it->second == 0) held_.erase(it);
}

}  // namespace web
