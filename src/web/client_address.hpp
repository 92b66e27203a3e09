// Who a request comes from: the peer of its connection, or, behind a trusted balancer, the
// client that the balancer names in X-Forwarded-For; and the count of what each client holds,
// so that one client cannot take every connection.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace web {

// An address in one canonical text ("203.0.113.9", "2001:db8::1"; an IPv4-mapped IPv6 address
// as its IPv4 form), so that one client is counted under one key. Nothing when `text` is not an
// address.
std::optional<std::string> CanonicalAddress(std::string_view text);

// The balancers whose X-Forwarded-For is believed (the setting trusted_proxies).
class TrustedProxies {
 public:
  TrustedProxies() = default;
  // Texts that are not addresses are left out; `bad` (when given) receives them.
  explicit TrustedProxies(const std::vector<std::string>& addresses,
                          std::vector<std::string>* bad = nullptr);

  bool empty() const { return addresses_.empty(); }
  // `address` in canonical form.
  bool Contains(std::string_view address) const;

 private:
  std::vector<std::string> addresses_;
};

// The client of a request that a trusted proxy sent: the last entry of its X-Forwarded-For (the
// header's lines in order, each a list separated by ",") that is not itself a trusted proxy; the
// entries before it were written by the client and prove nothing. Nothing when there is no such
// entry or it is not an address.
std::optional<std::string> ForwardedClient(const std::vector<std::string_view>& header_lines,
                                           const TrustedProxies& trusted);

// What each client address holds (connections, or requests through a proxy), at most `limit`.
class AddressCounter {
 public:
  class Slot;

  explicit AddressCounter(std::size_t limit) : limit_(limit) {}
  AddressCounter(const AddressCounter&) = delete;
  AddressCounter& operator=(const AddressCounter&) = delete;

  // One more for `address`; nothing when it already holds the limit. The slot gives it back.
  std::optional<Slot> Take(const std::string& address);
  std::size_t Held(const std::string& address) const;
  std::size_t limit() const { return limit_; }

 private:
  void Give(const std::string& address);

  const std::size_t limit_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::size_t> held_;  // only addresses holding something
};

class AddressCounter::Slot {
 public:
  Slot() = default;
  Slot(Slot&& other) noexcept
      : counter_(std::exchange(other.counter_, nullptr)), address_(std::move(other.address_)) {}
  Slot& operator=(Slot&& other) noexcept {
    if (this != &other) {
      Release();
      counter_ = std::exchange(other.counter_, nullptr);
      address_ = std::move(other.address_);
    }
    return *this;
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() { Release(); }

  void Release() {
    if (counter_) std::exchange(counter_, nullptr)->Give(address_);
  }
  const std::string& address() const { return address_; }

 private:
  friend class AddressCounter;
  Slot(AddressCounter* counter, std::string address)
      : counter_(counter), address_(std::move(address)) {}

  AddressCounter* counter_ = nullptr;
  std::string address_;
};

}  // namespace web
