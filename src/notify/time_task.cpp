#include "notify/time_task.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "common/config.hpp"
#include "common/convert.hpp"
#include "common/dates.hpp"
#include "common/log.hpp"
#include "common/unique_fd.hpp"
#include "notify/cron.hpp"
#include "notify/mail.hpp"
#include "notify/monitor_state.hpp"
#include "notify/udp_task.hpp"
#include "store/mongo_args.hpp"
#include "store/mongo_handles.hpp"

namespace notify {

using common::Document;
using common::Value;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kTryLimit = std::chrono::seconds(5);
// A registry past this size is not read whole: one pass stays bounded.
constexpr std::int64_t kMaxApps = 10'000;
constexpr int kTries = 3;
// Name lookups that outlived their check and still run; past this, names are not looked up.
constexpr int kMaxLookups = 8;
std::atomic<int> lookups{0};

struct AddrInfoFree {
  void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};
using AddrInfo = std::unique_ptr<addrinfo, AddrInfoFree>;

struct Endpoint {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = 0;
};

std::vector<Endpoint> Endpoints(const addrinfo* list) {
  std::vector<Endpoint> out;
  for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Endpoint e;
    std::memcpy(&e.addr, ai->ai_addr, ai->ai_addrlen);
    e.len = ai->ai_addrlen;
    e.family = ai->ai_family;
    out.push_back(e);
  }
  return out;
}

std::vector<Endpoint> LookUp(const std::string& host, const std::string& port, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | flags;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return {};
  const AddrInfo owned(found);
  return Endpoints(owned.get());
}

// A name lookup cannot be interrupted: it runs on a thread of its own that is left to finish
// when the deadline passes first.
std::vector<Endpoint> Resolve(const std::string& host, const std::string& port,
                              Clock::time_point deadline) {
  if (auto numeric = LookUp(host, port, AI_NUMERICHOST); !numeric.empty()) return numeric;
  struct Lookup {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::vector<Endpoint> found;
  };
  if (lookups.fetch_add(1) >= kMaxLookups) {
    --lookups;
    return {};
  }
  auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, host, port] {
    auto found = LookUp(host, port, 0);
    {
      std::lock_guard lock(lookup->mu);
      lookup->found = std::move(found);
      lookup->done = true;
    }
    lookup->cv.notify_all();
    --lookups;
  }).detach();
  std::unique_lock lock(lookup->mu);
  if (!lookup->cv.wait_until(lock, deadline, [&] { return lookup->done; })) return {};
  return std::move(lookup->found);
}

bool Connect(const Endpoint& e, Clock::time_point deadline) {
  const common::UniqueFd fd(::socket(e.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&e.addr), e.len) == 0) return true;
  if (errno != EINPROGRESS) return false;
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd.get(), POLLOUT, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0) return false;
    return error == 0;
  }
}

std::string Text(const Value& v) {
  return common::ObjToString(v);
}

}  // namespace

std::int64_t TimeDis(std::string_view timing) {
  const auto scaled = [](std::string text, char unit, std::int64_t factor) -> std::int64_t {
    std::erase(text, unit);
    // A number past the 64-bit range is read saturated: it can never be a real interval.
    const auto n = common::ParseDecimalInt(text);
    if (!n || *n == INT64_MAX || *n == INT64_MIN) return 0;
    std::int64_t seconds = 0;
    if (__builtin_mul_overflow(*n, factor, &seconds)) return 0;
    return seconds;
  };
  if (timing.find('m') != std::string_view::npos) return scaled(std::string(timing), 'm', 60);
  if (timing.find('h') != std::string_view::npos) return scaled(std::string(timing), 'h', 3600);
  return 0;
}

bool IsDue(std::int64_t interval, std::int64_t now, std::int64_t checktime) {
  if (interval <= 0) return false;
  std::int64_t passed = 0;
  // Past the range, the sign of the true difference decides: a checktime far in the past is
  // due, one far in the future is not.
  if (__builtin_sub_overflow(now, checktime, &passed)) return checktime < 0;
  return passed >= interval;
}

bool DialTcp(std::string_view address, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string host(address.substr(0, colon));
  const std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const auto n = common::ParseDecimalInt(port);
  if (!n || *n < 1 || *n > 65535) return false;
  for (const Endpoint& e : Resolve(host, std::to_string(*n), deadline)) {
    if (Clock::now() >= deadline) return false;
    if (Connect(e, deadline)) return true;
  }
  return false;
}

bool TcpReachable(std::string_view address, const TcpDialer& dial) {
  for (int i = 0; i < kTries; ++i) {
    if (dial(address, kTryLimit)) return true;
  }
  return false;
}

bool tcpWork(std::string_view name, std::string_view address, std::string_view to,
             std::int64_t timestamp, const TcpDialer& dial) {
  if (TcpReachable(address, dial)) return true;
  const Alert alert = FailedConnectionAlert(name, address, timestamp);
  // Read at each alert: the mail service's address may have been absent at start.
  MailAlert(Text(common::Sysconfig["jkmail"]["api"]), name, to, alert);
  return false;
}

ProbeState CheckNow(const Value& app, std::int64_t now, const TcpDialer& dial) {
  const std::string id = store::BsonIdToSId(app["_id"]);
  const std::string name = Text(app["name"]);
  const std::string ip = Text(app["ip"]);
  const std::int64_t port = common::IntAll(app["port"]);
  if (common::IntAll(app["stype"]) == 1) {
    // Entered before the probe leaves: a quick answer must find the entry it settles.
    MonitorStates().Probed(id, ProbeKey(id, now));
    udpCheck(ip, id, name, port, now);
    // Sent, whatever an acknowledgement may have settled meanwhile.
    return ProbeState::Pending;
  }
  const bool up = TcpReachable(ip + ":" + std::to_string(port), dial);
  MonitorStates().Checked(id, up);
  return up ? ProbeState::Answered : ProbeState::Unanswered;
}

void Task(const std::function<std::int64_t()>& now) {
  const Value query(
      Document{{"status", Value(Document{{"$gt", Value(0)}})}, {"del", Value(false)}});
  const auto apps = store::Mgo.Find("app_list", query, Value(), Value(), false, 0, kMaxApps);
  if (apps.failed()) common::LogLine("monitor: the applications cannot be read: " + apps.error);
  if (apps.docs.size() >= static_cast<std::size_t>(kMaxApps)) {
    common::LogLine(fmt::format("monitor: only the first {} applications are checked", kMaxApps));
  }
  std::unordered_set<std::string> listed;
  for (const Value& app : apps.docs) {
    const std::string id = store::BsonIdToSId(app["_id"]);
    listed.insert(id);
    const std::string name = Text(app["name"]);
    const std::string ip = Text(app["ip"]);
    const std::string mail = Text(app["mail"]);
    const std::string timing = Text(app["timing"]);
    const std::int64_t port = common::IntAll(app["port"]);
    const std::int64_t stype = common::IntAll(app["stype"]);
    const std::int64_t t = now();
    if (!IsDue(TimeDis(timing), t, common::Int64All(app["checktime"]))) continue;
    if (stype == 1) {
      // Entered before the probe leaves: a quick answer must find the entry it settles.
      MonitorStates().Probed(id, ProbeKey(id, t));
      udpNode(ip, id, name, mail, port, t);
    } else {
      const bool up = tcpWork(name, ip + ":" + std::to_string(port), mail, now());
      MonitorStates().Checked(id, up);
    }
    const Value set(Document{{"$set", Value(Document{{"checktime", Value::Int64(t)}})}});
    // A lost stamp only makes the next pass check the application again.
    (void)store::Mgo.UpdateById("app_list", app["_id"], set);
  }
  // A failed read lists nothing: the states stay until a pass that could read the registry.
  if (!apps.failed()) MonitorStates().Keep(listed);
}

void Task() {
  Task(common::NowUnix);
}

void TimeTask() {
  // Never joined: the task runs as long as the process.
  std::thread([] {
    common::Catch([] { Task(); }, "monitor task: ");
    const auto schedule = CronSchedule::Parse(kMonitorSchedule);
    if (!schedule) return;
    static std::atomic<std::int64_t> runs{0};
    SystemCronClock clock;
    CronRunner runner(
        *schedule,
        [] {
          const std::int64_t n = ++runs;
          if (n % 100 == 0) common::Debug(fmt::format("task count: {}", n));
          Task();
        },
        clock);
    runner.Loop(std::stop_token());
  }).detach();
}

}  // namespace notify
