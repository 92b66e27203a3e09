// The change runner: every handler that changes a record goes through it, in one order, so that
// no change is made whose log entry is not stored first and no reply says success for a change
// that did not happen.
//
//   1. Need…   the settings the change sends to (nodes) are checked before anything is read;
//   2. Read    the record; a failed read stops ("读取失败，未做修改"), and so does an absent
//              record when the change needs one;
//   3. Log     the change-log entry is inserted and checked: for a deletion it is the only copy;
//   4. Wrote   the main write's outcome, checked against its matched count; when it failed the
//              log entry of step 3 is removed again;
//   5. Effect  each side effect, as a step of data (records/outbox_plan.hpp) done now: one that
//              fails does not undo the change, it goes to the outbox (records/outbox.hpp), which
//              tries it again in the background, and is named in the reply's "pending". While
//              the record has steps of an earlier change waiting there, the steps of this one
//              wait behind them, so that a record's steps are done in the order they were
//              made. Side names the outcome of a side effect that is not retried from data;
//   6. Reply   {"rep": true} only when the main write happened, with "pending" beside it when a
//              side effect waits; {"rep": false, "msg": why} when the run stopped.
//
// A runner is used once, by one request. Each step returns false once the run has stopped, so
// that a handler reads as a straight line:
//
//   ChangeRunner run;
//   if (!run.NeedNode(notify::kProjectNode)) return ServeJson(run.Reply());
//   auto record = run.Read(coll, id, true);
//   if (!record) return ServeJson(run.Reply());
//   if (!run.Log({...})) return ServeJson(run.Reply());
//   if (!run.Wrote(store::VTMgo.Del(coll, query))) return ServeJson(run.Reply());
//   run.Effect(outbox::CachePurge(id));
//   ServeJson(run.Reply());
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/value.hpp"
#include "records/change_log.hpp"
#include "records/outbox_plan.hpp"
#include "store/mongo_sim.hpp"
#include "store/result.hpp"

namespace records {

// The reply texts of a stopped run.
inline constexpr std::string_view kReadFailed = "读取失败，未做修改";
inline constexpr std::string_view kRecordAbsent = "记录不存在，未做修改";
inline constexpr std::string_view kNodeUnusable = "节点配置不可用，未写入任何数据";
inline constexpr std::string_view kLogFailed = "修改记录写入失败，未做修改";
inline constexpr std::string_view kWriteFailed = "写入失败，未做修改";
inline constexpr std::string_view kNothingMatched = "记录不存在，未做修改";
// What a page or a read-only action shows when the store could not be read: never an empty form
// or "no data".
inline constexpr std::string_view kStoreUnavailable = "数据库暂时不可用，请稍后再试";

// The names of side effects in a reply's "pending".
inline constexpr std::string_view kPendingCache = "cache";
inline constexpr std::string_view kPendingIndex = "index";
inline constexpr std::string_view kPendingNotice = "notice";
inline constexpr std::string_view kPendingObjectStore = "object_store";
inline constexpr std::string_view kPendingHistory = "history";
inline constexpr std::string_view kPendingUpload = "upload";    // the upload service
inline constexpr std::string_view kPendingBloom = "bloom";      // duplicate-detection registration
inline constexpr std::string_view kPendingWarning = "warning";  // a crawler warning's resolution

class ChangeRunner {
 public:
  // `what` names the change in log lines ("单条删除 <id>").
  explicit ChangeRunner(std::string what);

  // Step 1: the node setting must hold a usable address.
  bool NeedNode(std::string_view setting);

  // Step 2: the record `id` of `coll` (its `_id` left out). Absent gives an empty document, or
  // stops when `required`. Stopped: nothing.
  std::optional<common::Document> Read(std::string_view coll, std::string_view id, bool required);
  // Step 2 for a read the handler made itself.
  bool ReadOutcome(store::ReadState state, std::string_view error);

  // Step 3: inserts the entry (with `coll` and `batchid`) into the change log.
  bool Log(const ChangeLog& entry);
  // Step 3 for a handler whose log is a collection of its own (on Mgo): inserts the entry there,
  // and a failed main write removes it from there.
  bool LogTo(std::string_view log_coll, common::Document entry);
  // The same for a log collection on another store (the operations log is on OprdMgo).
  bool LogTo(const store::MongodbSim& log_store, std::string_view log_coll, common::Document entry);

  // Step 4: the main write. It must have reached a document (matched one, or inserted one) unless
  // `nothing_is_failure` is false. A failure removes the log entry again.
  bool Wrote(const store::WriteResult& write, bool nothing_is_failure = true);

  // Step 5: does the step now, or queues it behind the record's waiting steps; one not done goes
  // to the outbox (a step the outbox cannot take is logged and counted as lost) and is named in
  // "pending". Gives why it was not done now, "" when it was.
  std::string Effect(outbox::Step step);
  // Step 5 for a side effect that is not retried from data: its outcome; `error` says why it
  // failed (for the log).
  void Side(std::string_view name, bool done, std::string_view error = {});

  // Stops the run with a message (a check of the handler's own).
  bool Stop(std::string_view msg);

  bool stopped() const { return stopped_; }
  bool written() const { return written_; }
  // Why the run stopped; "" while it has not.
  const std::string& msg() const { return msg_; }
  const std::vector<std::string>& pending() const { return pending_; }
  // The id of the log entry of step 3; "" before.
  const std::string& log_id() const { return log_id_; }

  // Step 6: the reply, with any fields of the handler's own after "rep".
  common::Value Reply(common::Document extra = {}) const;

 private:
  std::string what_;
  bool stopped_ = false;
  bool written_ = false;
  std::string msg_;
  const store::MongodbSim* log_store_ = nullptr;
  std::string log_coll_;
  std::string log_id_;
  std::string record_;  // the id the log entry is about
  std::vector<std::string> pending_;
  // Per record: whether the outbox held steps of it waiting when first asked.
  std::map<std::string, bool, std::less<>> behind_;
};

}  // namespace records
