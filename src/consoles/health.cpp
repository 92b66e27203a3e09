/*
 * Keeps the latest result of checking the stores and nodes, and renders it as JSON for /healthz
 * and as text for the diagnostics view. StartHealthChecks sets the node list, runs one check and
 * puts the next ones on the background timer. Each check builds a new snapshot and swaps it in
 * under a mutex, while the two renderers work on a copy. The outbox numbers and the count of
 * waiting background jobs are not part of the snapshot: they are read when a reply is made and do
 * not affect the status.
 */
#include "consoles/health.hpp"

#include <mutex>

#include <fmt/format.h>

#include "common/background.hpp"
#include "common/dates.hpp"
#include "common/value.hpp"
#include "records/outbox.hpp"
#include "store/health.hpp"
#include "web/diagnostics.hpp"

namespace consoles {

namespace {

using common::Document;
using common::Value;

// Each check opens connections of its own; the limit keeps a hung store from holding it.
constexpr std::chrono::milliseconds kCheckLimit{1000};

struct NodeState {
  std::string name;
  bool up = false;
};

struct Snapshot {
  std::int64_t checked_at = 0;  // Unix seconds; 0: not checked yet
  std::vector<store::StoreHealth> stores;
  std::vector<NodeState> nodes;
};

// Guards Latest() only. Function-local statics are built on first use, so static initialization
// order in other files does not matter.
std::mutex& SnapshotMu() {
  static std::mutex mu;
  return mu;
}
Snapshot& Latest() {
  static Snapshot snapshot;
  return snapshot;
}
// Read by CheckNow without the lock: the list is filled before the first check and before the
// timer is set, and must not change while checks run.
std::vector<NodeCheck>& Nodes() {
  static std::vector<NodeCheck> nodes;
  return nodes;
}

// Returns a copy, so the lock is not held while a reply is formatted.
Snapshot Current() {
  std::lock_guard lock(SnapshotMu());
  return Latest();
}

// The slow work runs before the lock is taken, so a hung store delays the next result but not the
// readers. They see either the whole old snapshot or the whole new one.
void CheckNow() {
  Snapshot next;
  next.stores = store::CheckStores(kCheckLimit);
  // A node without a usable function counts as down; testing it first also avoids the exception
  // that calling an empty std::function throws.
  for (const auto& node : Nodes()) next.nodes.push_back({node.name, node.usable && node.usable()});
  next.checked_at = common::NowUnix();
  std::lock_guard lock(SnapshotMu());
  Latest() = std::move(next);
}

// A store that no check exists for counts as up: only what was checked and failed degrades.
bool StoreUp(const store::StoreHealth& s) {
  return !s.checked || s.up;
}

// Before the first check the answer is degraded, since nothing is known yet. After it, one failed
// store or node is enough; with none of either, the status is ok.
bool Degraded(const Snapshot& s) {
  if (s.checked_at == 0) return true;
  for (const auto& store : s.stores) {
    if (!StoreUp(store)) return true;
  }
  for (const auto& node : s.nodes) {
    if (!node.up) return true;
  }
  return false;
}

std::string UpText(bool up) {
  return up ? "up" : "down";
}

// The outbox's numbers as the executor counted them last.
Value OutboxNumbers() {
  const records::outbox::Stats s = records::outbox::CurrentStats();
  return Value(Document{{"counted", Value(s.counted)},
                        {"waiting", Value::Int64(s.waiting)},
                        {"oldest_waiting_s", Value::Int64(s.oldest_waiting_s)},
                        {"failed", Value::Int64(s.failed)},
                        {"lost", Value::Int64(s.lost)}});
}

}  // namespace

void Health::Healthz() {
  const Snapshot s = Current();
  Document stores;
  for (const auto& store : s.stores) {
    // A store without a check is shown as "not checked", though it does not degrade the status.
    stores[store.name] = Value(store.checked ? UpText(store.up) : std::string("not checked"));
  }
  Document nodes;
  for (const auto& node : s.nodes) nodes[node.name] = Value(UpText(node.up));
  // 200 either way: the process serves; a load balancer that wants more reads the status.
  ServeJson(Document{{"status", Value(Degraded(s) ? "degraded" : "ok")},
                     {"stores", Value(std::move(stores))},
                     {"nodes", Value(std::move(nodes))},
                     {"outbox", OutboxNumbers()}});
  SetHeader(web::http::field::cache_control, "no-store");
}

std::string HealthReport() {
  const Snapshot s = Current();
  std::string out =
      fmt::format("status: {}\nchecked: {}\n\n", Degraded(s) ? "degraded" : "ok",
                  s.checked_at ? common::FormatDateByInt64(s.checked_at, common::kDateTimeLayout)
                               : std::string("not yet"));
  // The column widths here must match those of the rows below, or the table no longer lines up.
  out += fmt::format("{:<22} {:<12} {:>8} {:>9}  {}\n", "store", "state", "in use", "capacity",
                     "latest error");
  for (const auto& store : s.stores) {
    const std::string state = store.checked ? UpText(store.up) : "not checked";
    // A negative number means there is none to show: -1 prints "-", while 0 prints "0".
    const std::string in_use = store.in_use < 0 ? "-" : std::to_string(store.in_use);
    const std::string capacity = store.capacity < 0 ? "-" : std::to_string(store.capacity);
    const std::string error =
        store.last_error.empty()
            ? std::string()
            : fmt::format("{} {}",
                          common::FormatDateByInt64(store.last_error_time, common::kDateTimeLayout),
                          store.last_error);
    out +=
        fmt::format("{:<22} {:<12} {:>8} {:>9}  {}\n", store.name, state, in_use, capacity, error);
  }
  out += "\nnode                   state\n";
  for (const auto& node : s.nodes) out += fmt::format("{:<22} {}\n", node.name, UpText(node.up));
  out += fmt::format("\nbackground jobs waiting: {}\n", common::BackgroundTasks().Queued());
  const records::outbox::Stats outbox = records::outbox::CurrentStats();
  out +=
      fmt::format("outbox: {} waiting (oldest {} s), {} failed, {} lost (could not be written){}\n",
                  outbox.waiting, outbox.oldest_waiting_s, outbox.failed, outbox.lost,
                  outbox.counted ? "" : "; not counted: the store did not answer");
  return out;
}

void RegisterHealth(web::App& app) {
  app.AddAction<Health>("Health", {{"/healthz", WEB_HANDLER(Health::Healthz), {}, web::kInline}});
  web::AddDiagnosticsView("health", "存储与节点的状态、池的使用、各路由的请求数", HealthReport,
                          true);
}

void StartHealthChecks(std::vector<NodeCheck> nodes, std::chrono::seconds period) {
  // The nodes must be in place before the first check, which runs on the calling thread. The
  // caller therefore waits for it, and a snapshot exists when this returns.
  Nodes() = std::move(nodes);
  CheckNow();
  common::BackgroundTasks().Every(period, CheckNow);
}

}  // namespace consoles
