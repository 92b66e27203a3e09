/*
 * Carries one change from check to reply by keeping its outcome in the object. Once stopped_ is
 * set, the checks, reads, log and main write return at once; written_ opens the side effects. The
 * store, collection and id of the log entry are remembered so that a failed main write can take it
 * back. Reply reads the same state, so a handler can answer with it from whichever step it leaves.
 */
#include "records/change_runner.hpp"

#include <utility>

#include "common/log.hpp"
#include "notify/udp_task.hpp"
#include "records/outbox.hpp"
#include "store/mongo_args.hpp"
#include "store/mongo_handles.hpp"

namespace records {

using common::Document;
using common::List;
using common::Value;

ChangeRunner::ChangeRunner(std::string what) : what_(std::move(what)) {}

// The first message wins, so a later stop cannot hide the original cause. The result is false in
// either case, which lets a check end with "return Stop(...)".
bool ChangeRunner::Stop(std::string_view msg) {
  if (!stopped_) {
    stopped_ = true;
    msg_ = std::string(msg);
  }
  return false;
}

bool ChangeRunner::NeedNode(std::string_view setting) {
  if (stopped_) return false;
  const std::string why = notify::NodeUnusable(setting);
  if (why.empty()) return true;
  common::LogLine(what_ + " refused, nothing written: " + why);
  return Stop(kNodeUnusable);
}

// Only kFailed stops the run; an absent record passes here, and the caller decides what absence
// means.
bool ChangeRunner::ReadOutcome(store::ReadState state, std::string_view error) {
  if (stopped_) return false;
  if (state != store::ReadState::kFailed) return true;
  common::LogLine(what_ + " stopped, nothing written: read failed: " + std::string(error));
  return Stop(kReadFailed);
}

std::optional<Document> ChangeRunner::Read(std::string_view coll, std::string_view id,
                                           bool required) {
  if (stopped_) return std::nullopt;
  const auto found = store::VTMgo.FindById(coll, id, Value());
  if (!ReadOutcome(found.state, found.error)) return std::nullopt;
  if (!found.found()) {
    if (required) {
      Stop(kRecordAbsent);
      return std::nullopt;
    }
    return Document{};
  }
  // A found value that holds no document gives an empty one, just like an absent record that was
  // not required.
  Document record = found.doc.doc() ? *found.doc.doc() : Document{};
  record.erase("_id");
  return record;
}

bool ChangeRunner::Log(const ChangeLog& entry) {
  return LogTo(store::VtRecord, ChangeLogDocument(entry));
}

bool ChangeRunner::LogTo(std::string_view log_coll, Document entry) {
  return LogTo(store::Mgo, log_coll, std::move(entry));
}

bool ChangeRunner::LogTo(const store::MongodbSim& log_store, std::string_view log_coll,
                         Document entry) {
  if (stopped_) return false;
  // s_backupid is preferred over infoid; with neither as text, record_ stays empty and a queued
  // removal is filed under the log entry's own id.
  for (const char* key : {"s_backupid", "infoid"}) {
    if (const auto found = entry.find(key); found != entry.end() && found->second.is_text()) {
      record_ = *found->second.text();
      break;
    }
  }
  // Only the address is kept, so the store must outlive the runner.
  log_store_ = &log_store;
  log_coll_ = std::string(log_coll);
  log_id_ = log_store.Save(log_coll_, Value(std::move(entry)));
  if (!log_id_.empty()) return true;
  common::LogLine(what_ + " stopped, nothing written: the change log took no entry");
  return Stop(kLogFailed);
}

bool ChangeRunner::Wrote(const store::WriteResult& write, bool nothing_is_failure) {
  if (stopped_) return false;
  // A write that succeeded but matched nothing fails with kNothingMatched by default; with
  // nothing_is_failure false it counts as written.
  if (write.ok && (write.reached() || !nothing_is_failure)) {
    written_ = true;
    return true;
  }
  common::LogLine(what_ + " not written: " + (write.ok ? "nothing matched" : write.error));
  if (!log_id_.empty() && log_store_) {
    // The entry would tell of a change that did not happen.
    const Value query(Document{{"_id", Value(store::StringTOBsonId(log_id_))}});
    const auto removed = log_store_->Del(log_coll_, query);
    if (!removed.ok && log_store_ == &store::Mgo) {
      common::LogLine("change-log entry " + log_id_ +
                      " of a change not written stays for now: " + removed.error);
      (void)outbox::Enqueue(
          outbox::LogRemoval(record_.empty() ? log_id_ : record_, log_coll_, log_id_),
          removed.error, {}, true);
    } else if (!removed.reached()) {
      // The outbox removes entries of the main store only: one on another store stays, told here.
      common::LogLine("change-log entry " + log_id_ + " of a change not written stays: " +
                      (removed.ok ? "not found" : removed.error));
    }
  }
  return Stop(write.ok ? kNothingMatched : kWriteFailed);
}

std::string ChangeRunner::Effect(outbox::Step step) {
  // An empty result also comes back when the step was not attempted, before the main write or
  // after a stop.
  if (!written_ || stopped_) return {};
  // Asked once per record and remembered: a step of this run that fails is queued below, and
  // asking again could make the run's next steps wait behind it.
  auto behind = behind_.find(step.record);
  if (behind == behind_.end()) {
    // A store that cannot say is no reason to hold the step: it is done now.
    behind =
        behind_.emplace(step.record, outbox::HasWaiting(step.record) == store::ReadState::kFound)
            .first;
  }
  const std::string_view name = outbox::PendingName(step.kind);
  if (behind->second) {
    const std::string why = "waits behind earlier steps of " + step.record + " in the outbox";
    (void)outbox::Enqueue(step, why, log_id_, false);
    Side(name, false, why);
    return why;
  }
  outbox::Performed done = outbox::Perform(step);
  if (done.done) return {};
  // The other steps of this change go on: each acts on something else, and none of them
  // depends on this one. A later change's steps of the record wait behind it.
  (void)outbox::Enqueue(step, done.error, log_id_, true);
  Side(name, false, done.error);
  return std::move(done.error);
}

void ChangeRunner::Side(std::string_view name, bool done, std::string_view error) {
  if (done || !written_) return;
  common::LogLine(what_ + ": " + std::string(name) + " not done: " + std::string(error));
  // Each failure is logged, but a name is listed once: two failed steps of the same name give one
  // entry in "pending".
  for (const std::string& p : pending_) {
    if (p == name) return;
  }
  pending_.emplace_back(name);
}

Value ChangeRunner::Reply(Document extra) const {
  Document reply{{"rep", Value(written_ && !stopped_)}};
  if (stopped_ && !msg_.empty()) reply.emplace("msg", Value(msg_));
  if (!pending_.empty()) {
    List names;
    for (const std::string& p : pending_) names.emplace_back(p);
    reply.emplace("pending", Value(std::move(names)));
  }
  // Applied last and overwriting: a key of extra named "rep", "msg" or "pending" replaces the
  // runner's own.
  for (auto& [key, value] : extra) reply.insert_or_assign(key, std::move(value));
  return Value(std::move(reply));
}

}  // namespace records
