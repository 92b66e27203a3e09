/*
 * Sends and receives UDP frames made of a type byte, a four-byte length and a payload. Listen
 * copies the settings into a shared State, binds the socket and starts ReadLoop, which unframes
 * datagrams and passes them to the handler on a worker pool. WriteUdp tries once on the caller's
 * thread and queues a failed send for ResendLoop, whose thread starts at the first such failure.
 * Both loops are detached and hold the State by shared_ptr, so it outlives the client; the
 * destructor just sets the flag they watch. Listen must have bound the socket before WriteUdp can
 * send.
 */
#include "notify/udp_client.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/unique_fd.hpp"
#include "common/worker_pool.hpp"

namespace notify {

// The ip stays empty unless the text is a dotted IPv4 address; host names are not looked up. It is
// kept in network byte order, ready for sin_addr, while the port is in host order.
UdpAddr UdpAddr::FromText(std::string_view ip_text, std::int64_t port) {
  UdpAddr addr;
  addr.port = port;
  in_addr parsed{};
  const std::string text(ip_text);
  if (::inet_pton(AF_INET, text.c_str(), &parsed) == 1) addr.ip = parsed.s_addr;
  return addr;
}

std::string UdpAddr::IpText() const {
  if (!ip) return "";
  char buf[INET_ADDRSTRLEN] = {};
  in_addr a{};
  a.s_addr = *ip;
  ::inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

std::string UdpAddr::Text() const {
  return IpText() + ":" + std::to_string(port);
}

std::string UdpAddr::Unusable() const {
  if (!ip) return "no IPv4 address";
  // The port is held wider than 16 bits: unchecked, 65537 would turn into port 1 in WriteUdp's
  // cast.
  if (port < 1 || port > 0xFFFF) return fmt::format("port {} is out of 1..65535", port);
  return {};
}

// Big-endian: 300 gives 0, 0, 1, 44. The shifts work on the unsigned value, so a negative number
// keeps its bit pattern.
std::array<std::uint8_t, 4> Int2Byte(std::int32_t n) {
  const auto u = static_cast<std::uint32_t>(n);
  return {static_cast<std::uint8_t>(u >> 24), static_cast<std::uint8_t>(u >> 16),
          static_cast<std::uint8_t>(u >> 8), static_cast<std::uint8_t>(u)};
}

// The caller must pass at least four bytes. Widening each byte to 32 unsigned bits first keeps a
// top byte of 0x80 or more from overflowing a signed int.
std::int32_t Byte2Int(std::span<const std::uint8_t> b) {
  const std::uint32_t u = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                          (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
  return static_cast<std::int32_t>(u);
}

// With size 1024, "hi" becomes the type, the bytes 0 0 0 2, the two letters and 1017 zero bytes.
// Data beyond size - 5 is cut by the resize, while the length field still tells its full size.
std::string Frame(std::string_view data, std::uint8_t type, std::size_t size) {
  std::string out;
  out.reserve(std::max<std::size_t>(size, 5 + data.size()));
  out.push_back(static_cast<char>(type));
  for (const auto byte : Int2Byte(static_cast<std::int32_t>(data.size()))) {
    out.push_back(static_cast<char>(byte));
  }
  out.append(data);
  out.resize(size, '\0');
  return out;
}

Datagram Unframe(std::span<const std::uint8_t> buffer) {
  Datagram d;
  if (buffer.size() < 5) return d;
  d.type = buffer[0];
  const std::int32_t length = Byte2Int(buffer.subspan(1, 4));
  if (length <= 0) return d;
  // The length is the sender's word, so it is bounded by what the buffer holds: 2000 in a
  // 1024-byte buffer yields 1019 bytes.
  const std::size_t take =
      std::min<std::size_t>(static_cast<std::size_t>(length), buffer.size() - 5);
  d.payload.assign(reinterpret_cast<const char*>(buffer.data() + 5), take);
  return d;
}

namespace {

using Clock = std::chrono::steady_clock;

// A datagram whose send failed, waiting for its next attempt.
struct Resend {
  std::string datagram;
  sockaddr_in dest{};
  std::string about;  // for the line that tells of its drop
  int attempts_left = 0;
  Clock::time_point at;
  std::string error;  // of the latest attempt
};

// Counts the first send in WriteUdp too, so a datagram gets at most four resends.
constexpr int kAttempts = 5;

// The system's reason for a failed send; "" when it took the whole datagram.
std::string SendOnce(int fd, const std::string& datagram, const sockaddr_in& dest) {
  // Never blocks: a full socket buffer fails the attempt instead of holding the caller.
  const ssize_t n = ::sendto(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                             reinterpret_cast<const sockaddr*>(&dest), sizeof dest);
  if (n == static_cast<ssize_t>(datagram.size())) return {};
  if (n < 0) return std::strerror(errno);
  return fmt::format("sent {} of {} bytes", n, datagram.size());
}

std::string DestText(const sockaddr_in& dest) {
  UdpAddr addr;
  addr.ip = dest.sin_addr.s_addr;
  addr.port = ntohs(dest.sin_port);
  return addr.Text();
}

void LogDrop(const Resend& r, std::string_view why) {
  common::LogLine(fmt::format("udp: dropped the datagram for {} to {}: {}",
                              r.about.empty() ? "a peer" : r.about, DestText(r.dest), why));
}

}  // namespace

struct UdpClient::State {
  common::UniqueFd fd;
  // Serves both as the size of an outgoing frame and as that of the receive buffer.
  std::size_t buf_size = 1024;
  std::chrono::milliseconds resend_wait{1000};
  std::size_t most_resends = 1024;
  std::atomic<bool> stopped{false};
  Handler handler;
  // Handlers are short (a table lookup); a few workers keep a flood of datagrams from making a
  // thread each.
  common::WorkerPool tasks{4};

  // Failed sends are tried again by one thread of their own, resend_wait apart, so that the
  // sender (a request handler) never waits for them.
  mutable std::mutex resend_mu;
  std::condition_variable resend_cv;
  std::deque<Resend> resends;  // in the order of their next attempt
  std::size_t attempting = 0;  // taken from resends for an attempt, not yet decided
  bool resender = false;
};

namespace {

void ResendLoop(const std::shared_ptr<UdpClient::State>& state) {
  auto& s = *state;
  std::unique_lock lock(s.resend_mu);
  while (!s.stopped) {
    if (s.resends.empty()) {
      // The wait has a limit, so the stop flag is looked at again even without a notify.
      s.resend_cv.wait_for(lock, std::chrono::milliseconds(500));
      continue;
    }
    if (s.resends.front().at > Clock::now()) {
      s.resend_cv.wait_until(lock, s.resends.front().at);
      continue;
    }
    Resend r = std::move(s.resends.front());
    s.resends.pop_front();
    // The send runs without the lock, so WriteUdp can queue meanwhile; this count keeps the
    // datagram in the total while it is out of the queue.
    ++s.attempting;
    lock.unlock();
    std::string error = SendOnce(s.fd.get(), r.datagram, r.dest);
    lock.lock();
    --s.attempting;
    if (error.empty()) continue;
    r.error = std::move(error);
    // Starting from 4, failed resends take this to 3, 2, 1 and 0, so the datagram is dropped after
    // its fifth try overall.
    if (--r.attempts_left > 0) {
      // The same wait is added each time with the lock held, so appending keeps the queue in time
      // order and looking at the front is enough.
      r.at = Clock::now() + s.resend_wait;
      s.resends.push_back(std::move(r));
    } else {
      LogDrop(r, fmt::format("{} tries failed, the last: {}", kAttempts, r.error));
    }
  }
  for (const Resend& r : s.resends) LogDrop(r, "the endpoint closed before another try");
  s.resends.clear();
}

// "host:port" as an IPv4 socket address; an empty host is every interface.
std::optional<sockaddr_in> Resolve(const std::string& local) {
  const auto colon = local.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string host = local.substr(0, colon);
  const std::string port = local.substr(colon + 1);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = host.empty() ? AI_PASSIVE : 0;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found) != 0 ||
      !found) {
    return std::nullopt;
  }
  sockaddr_in addr{};
  // The AF_INET hint makes each result a sockaddr_in; the first one is used.
  std::memcpy(&addr, found->ai_addr, sizeof addr);
  ::freeaddrinfo(found);
  return addr;
}

void ReadLoop(const std::shared_ptr<UdpClient::State>& state) {
  auto& s = *state;
  while (!s.stopped) {
    pollfd p{s.fd.get(), POLLIN, 0};
    // A short wait, so that a client that is gone ends its reader.
    const int ready = ::poll(&p, 1, 500);
    if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    // Zeroed anew for each datagram, since Unframe gets the whole buffer and must not see bytes of
    // an earlier one.
    std::vector<std::uint8_t> buffer(s.buf_size, 0);
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = ready < 0 ? -1
                                : ::recvfrom(s.fd.get(), buffer.data(), buffer.size(), 0,
                                             reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n <= 0) {
      // Without the pause, a lasting socket error would make this loop spin.
      std::this_thread::sleep_for(std::chrono::seconds(1));
      continue;
    }
    Datagram d = Unframe(buffer);
    UdpAddr sender;
    sender.ip = from.sin_addr.s_addr;
    sender.port = ntohs(from.sin_port);
    // The task holds the State, so the handler still exists if the client goes away first.
    // Handlers may overlap and finish out of arrival order.
    s.tasks.Submit([state, d = std::move(d), sender]() mutable {
      state->handler(d.type, std::move(d.payload), sender);
    });
  }
}

}  // namespace

UdpClient::UdpClient() : state_(std::make_shared<State>()) {}

UdpClient::~UdpClient() {
  {
    const std::lock_guard lock(state_->resend_mu);
    // Set under the resend lock, so that ResendLoop cannot test the flag, miss the notify and then
    // go to sleep.
    state_->stopped = true;
  }
  state_->resend_cv.notify_all();
}

void UdpClient::Listen(Handler handler) {
  auto& s = *state_;
  // The settings are copied here, before the reader starts; changing them afterwards does not
  // reach the running loops.
  s.buf_size = BufSize;
  s.resend_wait = ResendWait;
  s.most_resends = MostResends;
  s.handler = std::move(handler);
  const auto addr = Resolve(Local);
  common::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // A graceful restart starts the successor while this process still holds the port.
  const int one = 1;
  if (fd) ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  // On failure the socket is not handed to the State and no reader starts, so with no earlier
  // socket WriteUdp reports an unbound endpoint.
  if (!addr || !fd ||
      ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    common::LogLine("udp listen error: cannot bind " + Local);
    return;
  }
  s.fd = std::move(fd);
  std::thread(ReadLoop, state_).detach();
}

store::SendResult UdpClient::WriteUdp(std::string_view data, std::uint8_t type, const UdpAddr& to,
                                      std::string_view about) const {
  auto& s = *state_;
  // Without an address or a bound socket no attempt could ever succeed.
  if (std::string why = to.Unusable(); !why.empty()) return store::SendResult::Failed(why);
  if (!s.fd) return store::SendResult::Failed("the UDP endpoint is not bound");
  sockaddr_in dest{};
  dest.sin_family = AF_INET;
  dest.sin_addr.s_addr = *to.ip;
  dest.sin_port = htons(static_cast<std::uint16_t>(to.port));
  Resend r{Frame(data, type, s.buf_size), dest, std::string(about), kAttempts - 1, {}, {}};
  r.error = SendOnce(s.fd.get(), r.datagram, dest);
  if (r.error.empty()) return store::SendResult::Sent();

  const std::lock_guard lock(s.resend_mu);
  // A datagram being attempted may come back to the queue, so it counts too: with a limit of 1024,
  // 1023 waiting and one in flight already refuse the next.
  if (s.resends.size() + s.attempting >= s.most_resends) {
    const std::string why = fmt::format("{}; dropped, {} datagrams already wait for another try",
                                        r.error, s.resends.size() + s.attempting);
    LogDrop(r, why);
    return store::SendResult::Failed(why);
  }
  const std::string why = r.error + "; tried again in the background";
  r.at = Clock::now() + s.resend_wait;
  s.resends.push_back(std::move(r));
  // Tested and set under the lock, so concurrent failures start a single resend thread.
  if (!s.resender) {
    s.resender = true;
    std::thread(ResendLoop, state_).detach();
  }
  s.resend_cv.notify_one();
  // Failed speaks of the first try alone; the datagram may still go out later, so a caller that
  // sends again can cause a duplicate.
  return store::SendResult::Failed(why);
}

std::size_t UdpClient::Waiting() const {
  const std::lock_guard lock(state_->resend_mu);
  return state_->resends.size() + state_->attempting;
}

std::optional<UdpAddr> UdpClient::Bound() const {
  if (!state_->fd) return std::nullopt;
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  // Asks the socket itself, so the port the system picked is shown when Local asked for port 0.
  if (::getsockname(state_->fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return std::nullopt;
  }
  UdpAddr out;
  out.ip = addr.sin_addr.s_addr;
  out.port = ntohs(addr.sin_port);
  return out;
}

}  // namespace notify
