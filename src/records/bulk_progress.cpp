/*
 * Keeps in-memory counters for bulk saves in one map keyed by operator and run, with a mutex
 * guarding both the map and the start counter. A ProgressScope opens an entry when it is built,
 * counts rows through Step and closes the entry when destroyed. Requests read a copy through Get,
 * which ProgressReply turns into the page's answer. Entries outlive their run until they are
 * evicted or restarted.
 */
#include "records/bulk_progress.hpp"

#include <algorithm>
#include <cctype>

#include "common/convert.hpp"
#include "common/dates.hpp"

namespace records {

using common::Document;
using common::Value;

// Takes no lock itself: Start calls it with mu_ already held, and std::mutex cannot be locked
// twice by one thread.
template <typename Pred>
std::map<ProgressBoard::Key, ProgressBoard::Entry>::iterator ProgressBoard::Victim(Pred counts) {
  auto victim = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (!counts(it->first)) continue;
    if (victim == entries_.end()) {
      victim = it;
      continue;
    }
    // A finished run before a running one, then the one started first.
    const bool running = it->second.progress.running;
    const bool victim_running = victim->second.progress.running;
    // A finished run with order 7 goes before a running one with order 3; of two finished runs
    // with orders 5 and 7, 5 goes.
    if (running != victim_running ? !running : it->second.order < victim->second.order) {
      victim = it;
    }
  }
  return victim;
}

void ProgressBoard::Start(const std::string& op, const std::string& run, std::string_view kind,
                          std::int64_t total) {
  std::lock_guard lock(mu_);
  Key key{op, run};
  // Restarting a known run adds no entry, so nothing is evicted; its counts return to zero and it
  // takes a new place in the order.
  if (!entries_.contains(key)) {
    const auto own = [&op](const Key& k) { return k.first == op; };
    if (static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(), [&](auto& e) {
          return own(e.first);
        })) >= kRunsPerOperator) {
      // The count shows that the operator has an entry, so Victim cannot return end(), which erase
      // must not receive. One out and one in leaves the board's size unchanged, so kMaxRuns needs
      // no second check.
      entries_.erase(Victim(own));
    } else if (entries_.size() >= kMaxRuns) {
      entries_.erase(Victim([](const Key&) { return true; }));
    }
  }
  entries_.insert_or_assign(std::move(key), Entry{.progress = {.kind = std::string(kind),
                                                               .total = total,
                                                               .done = 0,
                                                               .failed = 0,
                                                               .running = true,
                                                               .started = common::NowUnix()},
                                                  .order = ++starts_});
}

// A failed row counts in both numbers: three rows with one failure give done 3 and failed 1. A run
// already evicted is ignored, not created again.
void ProgressBoard::Step(const std::string& op, const std::string& run, bool failed) {
  std::lock_guard lock(mu_);
  if (const auto it = entries_.find(Key{op, run}); it != entries_.end()) {
    ++it->second.progress.done;
    if (failed) ++it->second.progress.failed;
  }
}

// Only the flag changes, so a later request can still read the final counts.
void ProgressBoard::Finish(const std::string& op, const std::string& run) {
  std::lock_guard lock(mu_);
  if (const auto it = entries_.find(Key{op, run}); it != entries_.end()) {
    it->second.progress.running = false;
  }
}

std::optional<BulkProgress> ProgressBoard::Get(const std::string& op, std::string_view run) const {
  std::lock_guard lock(mu_);
  if (!run.empty()) {
    const auto it = entries_.find(Key{op, std::string(run)});
    if (it == entries_.end()) return std::nullopt;
    return it->second.progress;
  }
  // An empty run sorts before every other, so the search starts at the operator's first key and
  // ends at the next operator. Keys are in text order, so the latest start is found by order.
  const Entry* latest = nullptr;
  // The operator's runs lie side by side in the map.
  for (auto it = entries_.lower_bound(Key{op, {}}); it != entries_.end() && it->first.first == op;
       ++it) {
    if (!latest || it->second.order > latest->order) latest = &it->second;
  }
  if (!latest) return std::nullopt;
  return latest->progress;
}

std::size_t ProgressBoard::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

ProgressBoard& BulkBoard() {
  static ProgressBoard board;
  return board;
}

std::string ProgressKey(const std::optional<Value>& user) {
  if (!user) return {};
  const std::string id = common::ObjToString((*user)["id"]);
  // The prefix keeps a user known only by name apart from one whose id is the same text.
  return id.empty() ? "name:" + common::ObjToString((*user)["name"]) : id;
}

std::string ProgressRunId(std::string_view sent) {
  constexpr std::size_t kLongest = 64;
  const bool usable = !sent.empty() && sent.size() <= kLongest &&
                      std::all_of(sent.begin(), sent.end(), [](unsigned char c) {
                        // The unsigned char parameter matters: std::isalnum is undefined for
                        // negative values, which bytes of non-ASCII text can be where char is
                        // signed.
                        return std::isalnum(c) || c == '-' || c == '_';
                      });
  return usable ? std::string(sent) : std::string();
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

ProgressScope::ProgressScope(std::string op, std::string run, std::string_view kind,
                             std::int64_t total)
    : op_(std::move(op)), run_(std::move(run)) {
  // Uses the members, since the parameters have been moved from by now.
  BulkBoard().Start(op_, run_, kind, total);
}

ProgressScope::~ProgressScope() {
  BulkBoard().Finish(op_, run_);
}

}  // namespace records
