#include "records/bulk_progress.hpp"

#include <map>
#include <mutex>

#include "common/convert.hpp"
#include "common/dates.hpp"

namespace records {

using common::Document;
using common::Value;

namespace {

std::mutex mu;
std::map<std::string, BulkProgress, std::less<>>& Entries() {
  static std::map<std::string, BulkProgress, std::less<>> entries;
  return entries;
}

}  // namespace

void ProgressBoard::Start(const std::string& op, std::string_view kind, std::int64_t total) {
  std::lock_guard lock(mu);
  auto& entries = Entries();
  if (!entries.contains(op) && entries.size() >= kMaxOperators) {
    // Drop a finished entry; when every entry is running, the oldest start.
    auto victim = entries.begin();
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if (!it->second.running) {
        victim = it;
        break;
      }
      if (it->second.started < victim->second.started) victim = it;
    }
    entries.erase(victim);
  }
  entries.insert_or_assign(op, BulkProgress{.kind = std::string(kind),
                                            .total = total,
                                            .done = 0,
                                            .failed = 0,
                                            .running = true,
                                            .started = common::NowUnix()});
}

void ProgressBoard::Step(const std::string& op, bool failed) {
  std::lock_guard lock(mu);
  auto& entries = Entries();
  if (const auto it = entries.find(op); it != entries.end()) {
    ++it->second.done;
    if (failed) ++it->second.failed;
  }
}

void ProgressBoard::Finish(const std::string& op) {
  std::lock_guard lock(mu);
  auto& entries = Entries();
  if (const auto it = entries.find(op); it != entries.end()) it->second.running = false;
}

std::optional<BulkProgress> ProgressBoard::Get(const std::string& op) const {
  std::lock_guard lock(mu);
  const auto& entries = Entries();
  const auto it = entries.find(op);
  if (it == entries.end()) return std::nullopt;
  return it->second;
}

ProgressBoard& BulkBoard() {
  static ProgressBoard board;
  return board;
}

std::string ProgressKey(const std::optional<Value>& user) {
  if (!user) return {};
  const std::string id = common::ObjToString((*user)["id"]);
  return id.empty() ? "name:" + common::ObjToString((*user)["name"]) : id;
}

Value ProgressReply(const std::optional<BulkProgress>& p) {
  if (!p) return Value(Document{{"rep", Value(true)}, {"running", Value(false)}});
  return Value(Document{{"rep", Value(true)},
                        {"kind", Value(p->kind)},
                        {"total", Value::Int64(p->total)},
                        {"done", Value::Int64(p->done)},
                        {"failed", Value::Int64(p->failed)},
                        {"running", Value(p->running)},
                        {"started", Value::Int64(p->started)}});
}

ProgressScope::ProgressScope(std::string op, std::string_view kind, std::int64_t total)
    : op_(std::move(op)) {
  BulkBoard().Start(op_, kind, total);
}

ProgressScope::~ProgressScope() {
  BulkBoard().Finish(op_);
}

}  // namespace records
