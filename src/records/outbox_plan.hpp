// The decisions of the outbox that need no store: what a waiting side effect is, when it is
// tried again, which waiting steps a later change made moot, and in which order a pass runs
// them. The outbox itself (records/outbox.hpp) reads the entries and carries the plan out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/value.hpp"

namespace records::outbox {

// The kinds of side effect a step can be, each with one performer (records/outbox.hpp).
enum class Kind {
  kCachePurge,   // the record's cached pages; payload {}
  kIndexDelete,  // {cluster: "elasticsearch" | "elasticsearch1", index, id}
  kNodeNotice,   // {node: the node setting, payload: the notice's text}
  kObjectPut,    // {bucket, key, text}
  kHistory,      // {entry: the modification history entry, complete with its time}
  kUpload,       // {bucket_id, object, text}: the upload service
  kBloom,        // {filter, key}: a duplicate-detection registration
  kLogRemoval,   // {coll, id}: a change-log entry of a change that was not made
  kKeyPurge,     // {code, pattern}: cached keys of a cache store matching a pattern
  kWarningTag,   // {coll, id, set}: a crawler warning marked resolved (fields of the crawler store)
  kFingerprint,  // {href, sha, id}: a published record's fingerprints (store::PutHrefRedis)
  kSearchIndex,  // {op: "update" | "delete", index, id, doc}: an entry of the first cluster
  kRecordKeys,   // the record's other cached keys, found by a scan; payload {}
};

// The stored name of a kind ("cache_purge", …) and back.
std::string_view KindName(Kind kind);
std::optional<Kind> KindFromName(std::string_view name);
// The name a reply's "pending" gives a step of this kind ("cache", "index", …).
std::string_view PendingName(Kind kind);

// A side effect as data: what to do, for which record, with what.
struct Step {
  Kind kind = Kind::kCachePurge;
  std::string record;  // the record (or project) id the step belongs to
  common::Document payload;
};

// What the step acts on, for telling whether a later step covers it: two waiting steps of one
// record with the same kind and target do the same thing, so the earlier is moot. A modification
// history entry is never covered (each is an entry of its own): nothing.
std::optional<std::string> Target(Kind kind, const common::Document& payload);

// The wait before the next try after `tries` failed ones: `first`, doubling each time, at most
// `most`.
struct RetrySchedule {
  std::chrono::milliseconds first{5000};
  std::chrono::milliseconds most{std::chrono::minutes(10)};
};
std::chrono::milliseconds Backoff(const RetrySchedule& schedule, std::int64_t tries);

// A waiting entry as a pass sees it. Times are Unix milliseconds.
struct Entry {
  Kind kind = Kind::kCachePurge;
  std::string record;
  std::optional<std::string> target;  // Target(kind, payload)
  std::int64_t seq = 0;               // the order the steps were made in
  std::int64_t created = 0;
  std::int64_t next_try = 0;
  // For an index deletion: whether the record was changed (saved, restored, …) after the change
  // that made it, which then took care of the index itself. Unknown (the change log could not be
  // read) holds the record's steps for this pass.
  enum class Later { kNo, kYes, kUnknown } changed_after = Later::kNo;
};

// What one pass does with the waiting entries (indexes into its list).
struct PassPlan {
  std::vector<std::size_t> expire;  // older than the maximum age: no longer tried ("failed")
  std::vector<std::size_t> drop;    // made moot by a later step or change: removed untried
  // Per record, its remaining entries in the order they were made. A pass runs each queue from
  // the front while the entry is due and the one before it was done: a later step of a record
  // waits while an earlier one waits.
  std::vector<std::vector<std::size_t>> queues;
};

// Entries in any order; `max_age` counts from an entry's creation.
PassPlan PlanPass(const std::vector<Entry>& entries, std::int64_t now,
                  std::chrono::milliseconds max_age);

// Whether a queue's entry runs now (its next try has come).
inline bool Due(const Entry& entry, std::int64_t now) {
  return entry.next_try <= now;
}

}  // namespace records::outbox
