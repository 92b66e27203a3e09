// The UDP endpoint of the notification channel and its datagram framing.
//
// Every datagram is exactly BufSize bytes: a type byte, the payload length as a signed 32-bit
// big-endian integer (the length before any cutting), the payload, zero bytes to the end.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "store/result.hpp"

namespace notify {

inline constexpr std::uint8_t OP_NOOP = 0;       // acknowledgement
inline constexpr std::uint8_t OP_TYPE_DATA = 4;  // notification or probe
inline constexpr std::size_t kFrameHeader = 5;   // the type byte and the length

// An IPv4 destination. No ip: the address text did not parse, and every send to it fails.
struct UdpAddr {
  std::optional<std::uint32_t> ip;  // network byte order
  std::int64_t port = 0;            // out of 1..65535: every send fails

  // A literal IPv4 address only: host names are not looked up.
  static UdpAddr FromText(std::string_view ip_text, std::int64_t port);
  // Why no datagram can be sent here ("no IPv4 address", "port 0 is out of 1..65535"); "" when
  // one can.
  std::string Unusable() const;
  std::string IpText() const;  // "" without an ip
  std::string Text() const;    // "ip:port"
  friend bool operator==(const UdpAddr&, const UdpAddr&) = default;
};

std::array<std::uint8_t, 4> Int2Byte(std::int32_t n);
// The first 4 bytes of b; b must hold at least 4.
std::int32_t Byte2Int(std::span<const std::uint8_t> b);

// The datagram for data: cut to size when longer, padded with zero bytes when shorter.
std::string Frame(std::string_view data, std::uint8_t type, std::size_t size);

struct Datagram {
  std::uint8_t type = 0;
  std::string payload;
};
// Reads a zero-filled receive buffer: a length of 0 or below gives no payload, a length beyond
// the buffer gives what the buffer holds past the header.
Datagram Unframe(std::span<const std::uint8_t> buffer);

class UdpClient {
 public:
  using Handler = std::function<void(std::uint8_t type, std::string payload, UdpAddr from)>;

  UdpClient();
  ~UdpClient();
  UdpClient(const UdpClient&) = delete;
  UdpClient& operator=(const UdpClient&) = delete;

  std::string Local;  // "host:port" to bind; an empty host binds every interface
  std::size_t BufSize = 1024;
  // The wait before each further attempt of a failed send, and how many datagrams may wait for
  // one. Taken by Listen.
  std::chrono::milliseconds ResendWait{1000};
  std::size_t MostResends = 1024;

  // Binds Local (IPv4) and starts the reader on a thread of its own, which hands every datagram
  // to handler on a task of its own. A failure to bind is logged and leaves an endpoint on
  // which every send fails. Call once.
  void Listen(Handler handler);
  // Frames and sends one datagram without blocking. Sent: the system took it (no peer answers
  // a datagram). Failed, with the reason, for an unusable address (no IPv4 address, a port out
  // of 1..65535) or an unbound endpoint, nothing sent; and for a send the system refused: that
  // datagram is tried again in the background ResendWait apart, five attempts in all, unless
  // MostResends already wait (the reason says which). A datagram the background gives up on, or
  // has no room for, is dropped with a log line naming `about` (what it is, e.g. the node and
  // the record id) and the address.
  store::SendResult WriteUdp(std::string_view data, std::uint8_t type, const UdpAddr& to,
                             std::string_view about = {}) const;

  // Datagrams waiting for another attempt or in one, for tests.
  std::size_t Waiting() const;

  // The bound address (port 0 chooses one), for tests; nothing when not bound.
  std::optional<UdpAddr> Bound() const;

  struct State;  // shared with the reader thread, which may outlive the client

 private:
  std::shared_ptr<State> state_;
};

}  // namespace notify
