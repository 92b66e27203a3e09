// The outbox: side effects of changes that failed when the change was made wait here, in a
// collection of the main store (setting `outbox_coll`, default "bo_outbox"), until a background
// executor has done them. Entries survive a restart: the next process goes on with them.
//
// One document per waiting step:
//   kind, record, payload     the step (records/outbox_plan.hpp)
//   seq                       the order steps were made in (Unix microseconds, increasing)
//   created, next_try         Unix milliseconds
//   tries, last_error         tries so far (the one made with the change counts), latest failure
//   after_log                 the change-log entry of the change that made the step ("" if none)
//   state                     "waiting", or "failed" once older than `outbox_max_age_hours`
//
// The executor runs every `outbox_interval_ms` (default 3000): it takes the waiting entries, runs
// each record's steps in the order they were made (a later one waits while an earlier one
// waits), drops those a later step or change made moot, claims an entry before trying it (so two
// processes never try one together) and deletes it once done, else tries it again after a wait
// of `outbox_retry_first_ms` (default 5 s) doubling up to `outbox_retry_max_ms` (10 min).
// An entry that cannot be written is logged ("ERROR outbox: lost step …", with the payload) and
// counted for the health page.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/value.hpp"
#include "records/outbox_plan.hpp"
#include "store/result.hpp"

namespace records::outbox {

// The outcome of performing a step.
struct [[nodiscard]] Performed {
  bool done = false;
  std::string error;  // why not; empty when done
};

// Does the step now, with the performer of its kind.
Performed Perform(const Step& step);

// Steps of the side effects, for the handlers.
Step CachePurge(std::string_view record);
Step IndexDelete(std::string_view record, std::string_view cluster, std::string_view index);
// Every index entry a deleted record may have: EsIndex in the first cluster, each index of
// RecordIndexes in the second.
std::vector<Step> IndexDeletions(std::string_view record);
Step NodeNotice(std::string_view record, std::string_view node, std::string_view payload);
Step ObjectPut(std::string_view record, std::string_view bucket, std::string_view key,
               std::string_view text);
// The entry is completed with its time and path (what the history shows) when the step is made.
Step History(std::string_view record, common::Document entry);
Step Upload(std::string_view record, std::string_view bucket_id, std::string_view object,
            std::string_view text);
Step Bloom(std::string_view record, std::string_view filter, std::string_view key);
Step LogRemoval(std::string_view record, std::string_view coll, std::string_view id);
// The keys of cache store `code` that match pattern (store::DelByCodePattern).
Step KeyPurge(std::string_view record, std::string_view code, std::string_view pattern);
// The record's other cached keys (records/redis_repair.hpp delDetailRedis).
Step RecordKeysPurge(std::string_view record);
// Sets fields of a warning in the crawler store (store::MgoS): its resolution.
Step WarningTag(std::string_view record, std::string_view coll, std::string_view id,
                common::Document set);
// The fingerprints by which the crawler knows a published record (store::PutHrefRedis).
Step Fingerprint(std::string_view record, std::string_view href, std::string_view sha);
// An update (of the fields of doc) or a deletion of an entry of the first search cluster, by the
// record's id; an entry the index does not hold needs nothing.
Step SearchIndexUpdate(std::string_view record, std::string_view index, common::Document doc);
Step SearchIndexDelete(std::string_view record, std::string_view index);

// The settings of the outbox and its executor.
struct Settings {
  std::string coll = "bo_outbox";
  std::chrono::milliseconds interval{3000};
  RetrySchedule retry;
  std::chrono::milliseconds max_age{std::chrono::hours(24)};
};
// The settings above from the configuration (defaults for what is missing or not positive).
Settings ReadSettings();

// Writes the step as waiting behind the record's other steps. `tried`: the change tried it once
// already (and failed with `error`), so the next try waits; else it is due at once. False when
// the outbox took no entry: the step is then logged at error level and counted as lost.
bool Enqueue(const Step& step, std::string_view error, std::string_view after_log, bool tried);

// Whether the outbox holds waiting steps of the record: found, absent or failed.
store::ReadState HasWaiting(std::string_view record);

// Starts the executor on the background executor (a thread of its own), after making the
// indexes it reads by. Stop ends the running pass after its current step.
void Start(const Settings& settings);
void Stop();
// One pass now, on the calling thread (Start's settings), for tests.
void RunPass();

// What the health page shows. Counted after each pass.
struct Stats {
  bool counted = false;  // false before the first count, or when the latest could not be made
  std::int64_t waiting = 0;
  std::int64_t failed = 0;
  std::int64_t oldest_waiting_s = 0;  // age of the oldest waiting entry; 0 when none
  std::int64_t lost = 0;              // steps the outbox could not take, since start
};
Stats CurrentStats();

// Operator actions on one entry (by its id): try it again now (waiting, due now, age counted
// from now), or discard it. Matched counts tell whether it was there.
store::WriteResult RetryNow(std::string_view entry_id);
store::WriteResult Discard(std::string_view entry_id);
// The collection (Start's settings).
const std::string& Coll();

}  // namespace records::outbox
