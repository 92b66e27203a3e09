/*
 * Builds side-effect steps, performs them, and keeps those still to be done in the store until a
 * background pass completes them. A step is plain data (a kind, a record and a payload), so one
 * process can write it and another perform it. A pass loads waiting entries, has PlanPass sort
 * them into expired, dropped and per-record queues, then claims, performs and deletes the queued
 * ones in turn. Claims go through the store itself, so processes sharing the collection need no
 * other lock. Start has to put the settings in place before other threads use them.
 */
#include "records/outbox.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <utility>

#include "common/background.hpp"
#include "common/config.hpp"
#include "common/convert.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "notify/udp_task.hpp"
#include "records/fields.hpp"
#include "records/record_indexes.hpp"
#include "records/redis_repair.hpp"
#include "store/bloom_client.hpp"
#include "store/cache_codes.hpp"
#include "store/cache_fingerprint.hpp"
#include "store/elastic_config.hpp"
#include "store/elastic_index.hpp"
#include "store/mongo_args.hpp"
#include "store/mongo_handles.hpp"
#include "store/oss_client.hpp"
#include "store/oss_upload.hpp"

namespace records::outbox {

using common::Document;
using common::Value;

namespace {

constexpr std::string_view kWaiting = "waiting";
constexpr std::string_view kFailed = "failed";
// Entries one pass reads; the rest wait for the next.
constexpr std::int64_t kPassBatch = 500;

// Set by Start before any thread of ours reads them.
Settings& Current() {
  static Settings settings;
  return settings;
}

// Kept apart from LatestStats because CountStats replaces that whole struct after a pass, which
// would wipe a count held there.
std::atomic<std::int64_t> lost_steps{0};
std::atomic<bool> stopping{false};

// Guards LatestStats, which the executor's thread writes and CurrentStats copies.
std::mutex& StatsMu() {
  static std::mutex mu;
  return mu;
}
Stats& LatestStats() {
  static Stats stats;
  return stats;
}

// Wall-clock time, because the values are stored and compared by later processes; a steady clock
// has no meaning across a restart.
std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Unix microseconds, made strictly increasing within the process: steps a process makes keep
// their order, and a later process's steps come after an earlier one's.
std::int64_t NextSeq() {
  static std::mutex mu;
  static std::int64_t last = 0;
  const std::int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  std::lock_guard lock(mu);
  // With last at 1000, a clock reading of 1000 or of 990 both give 1001. The clock is read before
  // the lock is taken, so a thread may arrive with an older reading than last, and the maximum
  // covers that too.
  last = std::max(now, last + 1);
  return last;
}

// A missing key reads as empty text, so callers do not tell it from a stored empty value.
std::string Text(const Document& doc, std::string_view key) {
  const auto found = doc.find(key);
  return found == doc.end() ? std::string() : common::ObjToString(found->second);
}

std::int64_t Number(const Document& doc, std::string_view key) {
  const auto found = doc.find(key);
  return found == doc.end() ? 0 : common::Int64All(found->second);
}

Value IdQuery(std::string_view id) {
  return Value(Document{{"_id", Value(store::StringTOBsonId(id))}});
}

// Drops the error of a success and gives a failure some text in any case. Callers may therefore
// pass a message they composed without checking the outcome first.
Performed From(bool done, std::string error) {
  if (done) return {true, {}};
  return {false, error.empty() ? std::string("failed") : std::move(error)};
}

Performed FromWrite(const store::WriteResult& w) {
  return From(w.ok, w.error);
}

Step Make(Kind kind, std::string_view record, Document payload) {
  return {kind, std::string(record), std::move(payload)};
}

}  // namespace

// --- the steps and their performers ---------------------------------------------------

Step CachePurge(std::string_view record) {
  // The payload stays empty: Perform needs only the record for this kind.
  return Make(Kind::kCachePurge, record, {});
}

Step IndexDelete(std::string_view record, std::string_view cluster, std::string_view index) {
  return Make(Kind::kIndexDelete, record,
              {{"cluster", Value(cluster)}, {"index", Value(index)}, {"id", Value(record)}});
}

std::vector<Step> IndexDeletions(std::string_view record) {
  std::vector<Step> steps{IndexDelete(record, "elasticsearch", store::EsIndex)};
  for (const std::string& index : RecordIndexes()) {
    steps.push_back(IndexDelete(record, "elasticsearch1", index));
  }
  return steps;
}

Step NodeNotice(std::string_view record, std::string_view node, std::string_view payload) {
  return Make(Kind::kNodeNotice, record, {{"node", Value(node)}, {"payload", Value(payload)}});
}

Step ObjectPut(std::string_view record, std::string_view bucket, std::string_view key,
               std::string_view text) {
  return Make(Kind::kObjectPut, record,
              {{"bucket", Value(bucket)}, {"key", Value(key)}, {"text", Value(text)}});
}

Step History(std::string_view record, Document entry) {
  // Completing the entry here rather than in Perform keeps the time of the change in the history,
  // even when the write succeeds only on a much later try.
  return Make(Kind::kHistory, record, {{"entry", Value(ModifyHistoryEntry(std::move(entry)))}});
}

Step Upload(std::string_view record, std::string_view bucket_id, std::string_view object,
            std::string_view text) {
  return Make(Kind::kUpload, record,
              {{"bucket_id", Value(bucket_id)}, {"object", Value(object)}, {"text", Value(text)}});
}

Step Bloom(std::string_view record, std::string_view filter, std::string_view key) {
  return Make(Kind::kBloom, record, {{"filter", Value(filter)}, {"key", Value(key)}});
}

Step LogRemoval(std::string_view record, std::string_view coll, std::string_view id) {
  return Make(Kind::kLogRemoval, record, {{"coll", Value(coll)}, {"id", Value(id)}});
}

Step RecordKeysPurge(std::string_view record) {
  return Make(Kind::kRecordKeys, record, {});
}

Step KeyPurge(std::string_view record, std::string_view code, std::string_view pattern) {
  return Make(Kind::kKeyPurge, record, {{"code", Value(code)}, {"pattern", Value(pattern)}});
}

Step WarningTag(std::string_view record, std::string_view coll, std::string_view id, Document set) {
  return Make(Kind::kWarningTag, record,
              {{"coll", Value(coll)}, {"id", Value(id)}, {"set", Value(std::move(set))}});
}

Step Fingerprint(std::string_view record, std::string_view href, std::string_view sha) {
  return Make(Kind::kFingerprint, record,
              {{"href", Value(href)}, {"sha", Value(sha)}, {"id", Value(record)}});
}

Step SearchIndexUpdate(std::string_view record, std::string_view index, Document doc) {
  return Make(Kind::kSearchIndex, record,
              {{"op", Value("update")},
               {"index", Value(index)},
               {"id", Value(record)},
               {"doc", Value(std::move(doc))}});
}

Step SearchIndexDelete(std::string_view record, std::string_view index) {
  return Make(Kind::kSearchIndex, record,
              {{"op", Value("delete")}, {"index", Value(index)}, {"id", Value(record)}});
}

// Reads the payload by the same keys the step makers above write. Entries made by an earlier
// process may still be waiting, so a renamed key or a changed meaning has to keep working for
// them. The same step can run more than once, since an entry is deleted only after its step
// succeeded.
Performed Perform(const Step& step) {
  const Document& p = step.payload;
  switch (step.kind) {
    case Kind::kCachePurge: {
      const store::DelResult purged = PurgeCachedPages(step.record);
      return From(purged.ok(), purged.error);
    }
    case Kind::kIndexDelete: {
      const std::string cluster = Text(p, "cluster");
      // The payload holds the cluster's name because a pointer could not be stored. An unknown
      // name fails the step instead of falling back to one of the clusters.
      store::Elastic* es = cluster == "elasticsearch"    ? &store::VtEs
                           : cluster == "elasticsearch1" ? &store::VtEs1
                                                         : nullptr;
      if (!es) return From(false, "no search cluster named " + cluster);
      return FromWrite(es->DelById(Text(p, "index"), Text(p, "id")));
    }
    case Kind::kNodeNotice: {
      const store::SendResult sent = notify::SendToNode(Text(p, "node"), Text(p, "payload"));
      return From(sent.sent, sent.error);
    }
    case Kind::kObjectPut: {
      const store::OssPutResult put =
          store::OssPutObject(Text(p, "bucket"), Text(p, "key"), Text(p, "text"));
      // The bucket is put in front even on success, when the error is empty; From discards the
      // text then.
      return From(put.ok, Text(p, "bucket") + ": " + put.error);
    }
    case Kind::kHistory: {
      const auto entry = p.find("entry");
      if (entry == p.end() || !entry->second.doc()) return From(false, "no history entry");
      const store::WriteResult w = WriteModifyHistory(step.record, *entry->second.doc());
      // Stricter than the other writes: a write that went through but matched nothing has ok set
      // and reached() false, and counts as a failure that is tried again.
      return From(w.reached(), w.ok ? "nothing matched" : w.error);
    }
    case Kind::kUpload: {
      const auto reply = store::ossutil::UpLoadByRestful(common::ConfigText("oss_service_domain"),
                                                         {.Stream = Text(p, "text"),
                                                          .Gzip = false,
                                                          .BucketID = Text(p, "bucket_id"),
                                                          .ObjectName = Text(p, "object")});
      // The service's code first, as the handlers' log lines have always shown it.
      return From(reply.ok(), std::to_string(reply.Error_code) + " " + reply.Error_msg);
    }
    case Kind::kBloom: {
      const store::BloomAdd add = store::AddBloomRedis(Text(p, "filter"), Text(p, "key"));
      return From(add.ok(), Text(p, "filter") + ": " + add.error);
    }
    case Kind::kLogRemoval:
      // An entry already gone is removed.
      return FromWrite(store::Mgo.Del(Text(p, "coll"), IdQuery(Text(p, "id"))));
    case Kind::kRecordKeys: {
      const store::DelResult purged = delDetailRedis(step.record);
      return From(purged.ok(), purged.error);
    }
    case Kind::kKeyPurge: {
      const store::DelResult purged = store::DelByCodePattern(Text(p, "code"), Text(p, "pattern"));
      return From(purged.ok(), purged.error);
    }
    case Kind::kWarningTag: {
      const auto set = p.find("set");
      // A stored payload may lack the fields or hold something else under the key, so the type is
      // checked before the update is built from it.
      if (set == p.end() || !set->second.doc()) return From(false, "no fields to set");
      // A warning that is no longer there leaves nothing open to resolve.
      const store::WriteResult w = store::MgoS.UpdateById(Text(p, "coll"), Value(Text(p, "id")),
                                                          Value(Document{{"$set", set->second}}));
      return From(w.ok, w.error);
    }
    case Kind::kFingerprint:
      return From(store::PutHrefRedis(Text(p, "href"), Text(p, "sha"), Text(p, "id")),
                  "a fingerprint store took no entry (see the log)");
    case Kind::kSearchIndex: {
      auto es = store::VtEs.Take();
      // Having no free client is an ordinary failure, and the step is tried again later.
      if (!es) return From(false, "no index client came free");
      const auto doc = p.find("doc");
      const store::EsResponse r =
          Text(p, "op") == "delete"
              ? es->DeleteDoc(Text(p, "index"), Text(p, "id"), true)
              : es->UpdateDoc(Text(p, "index"), Text(p, "id"),
                              doc == p.end() ? Value(Document{}) : doc->second, true);
      // A status of 404 counts as done, for the update as for the deletion: there is no entry to
      // change, and trying again would not produce one.
      return From(r.ok() || r.status == 404, r.error);
    }
  }
  // Reached only by a kind without a case above, since each case returns.
  return From(false, "unknown kind");
}

// --- the outbox -------------------------------------------------------------------------

Settings ReadSettings() {
  Settings s;
  if (std::string coll = common::ConfigText("outbox_coll"); !coll.empty()) s.coll = coll;
  // Overwrites the default only with a positive number, so an outbox_interval_ms of 0 or -5 leaves
  // the interval at 3000 ms.
  const auto ms = [](std::string_view key, std::chrono::milliseconds& out) {
    if (const auto n = common::ConfigNumber(key); n > 0) out = std::chrono::milliseconds(n);
  };
  ms("outbox_interval_ms", s.interval);
  ms("outbox_retry_first_ms", s.retry.first);
  ms("outbox_retry_max_ms", s.retry.most);
  if (const auto hours = common::ConfigNumber("outbox_max_age_hours"); hours > 0) {
    s.max_age = std::chrono::hours(hours);
  }
  return s;
}

const std::string& Coll() {
  return Current().coll;
}

// A step already tried starts with tries at 1 and a next_try one backoff away, so the executor
// does not repeat a failure at once. An untried one starts at 0 and is due now. The sequence
// number is drawn here, so the order of Enqueue calls for a record is the order in which its steps
// run.
bool Enqueue(const Step& step, std::string_view error, std::string_view after_log, bool tried) {
  const std::int64_t now = NowMs();
  const std::int64_t next = tried ? now + Backoff(Current().retry, 1).count() : now;
  Document doc{{"kind", Value(KindName(step.kind))},   {"record", Value(step.record)},
               {"payload", Value(step.payload)},       {"seq", Value::Int64(NextSeq())},
               {"created", Value::Int64(now)},         {"next_try", Value::Int64(next)},
               {"tries", Value::Int64(tried ? 1 : 0)}, {"last_error", Value(error)},
               {"after_log", Value(after_log)},        {"state", Value(kWaiting)}};
  // An empty result from Save means that no entry was stored.
  if (!store::Mgo.Save(Coll(), Value(std::move(doc))).empty()) return true;
  lost_steps.fetch_add(1);
  // The payload goes into the log because, with no entry stored, this line is what remains of the
  // step.
  common::LogLine("ERROR outbox: lost step " + std::string(KindName(step.kind)) + " of " +
                  step.record + " (" + std::string(error) +
                  "), the outbox took no entry; payload " +
                  common::ToJson(Value(step.payload), common::JsonStyle::Compact));
  return false;
}

// Entries marked failed do not count. A failed read is reported as such and not as absent, so a
// caller can avoid acting as if nothing were waiting.
store::ReadState HasWaiting(std::string_view record) {
  const auto n = store::Mgo.CountByErr(
      Coll(), Value(Document{{"record", Value(record)}, {"state", Value(kWaiting)}}));
  return n.state;
}

store::WriteResult RetryNow(std::string_view entry_id) {
  const std::int64_t now = NowMs();
  return store::Mgo.UpdateById(
      Coll(), Value(entry_id),
      Value(Document{{"$set", Value(Document{{"state", Value(kWaiting)},
                                             {"next_try", Value::Int64(now)},
                                             {"created", Value::Int64(now)}})}}));
}

store::WriteResult Discard(std::string_view entry_id) {
  return store::Mgo.Del(Coll(), IdQuery(entry_id));
}

Stats CurrentStats() {
  std::lock_guard lock(StatsMu());
  Stats s = LatestStats();
  // Filled in at the time of the call, so steps lost since the last pass show at once; the copy in
  // LatestStats does not carry them.
  s.lost = lost_steps.load();
  return s;
}

// --- the executor -----------------------------------------------------------------------

namespace {

// A waiting entry in two views: step is what Perform needs, entry is what PlanPass decides by. The
// id is the hex form of the stored ObjectId, and tries is the count as read, which Claim compares
// with the store.
struct Loaded {
  std::string id;
  Step step;
  Entry entry;
  std::int64_t tries = 0;
  std::string after_log;
};

// Whether the change log holds an entry of the record made after `after_log`.
Entry::Later ChangedAfter(const std::string& record, const std::string& after_log) {
  // Without a change-log entry to compare with, there is no point in time to search from, so the
  // store is not asked.
  if (after_log.empty()) return Entry::Later::kNo;
  const auto n = store::Mgo.CountByErr(
      store::VtRecord,
      Value(Document{{"s_backupid", Value(record)},
                     {"_id", Value(Document{{"$gt", Value(store::StringTOBsonId(after_log))}})}}));
  // A failed read is kept apart from "no later change", so the planner does not decide on a guess.
  if (n.failed()) return Entry::Later::kUnknown;
  return n.found() ? Entry::Later::kYes : Entry::Later::kNo;
}

// Makes its three reads before taking the lock, so a slow store does not hold up the health page.
// The new figures replace the old ones even when a read failed; counted is then false and tells
// the reader not to rely on them.
void CountStats() {
  const std::string& coll = Coll();
  Stats s;
  const auto waiting = store::Mgo.CountByErr(coll, Value(Document{{"state", Value(kWaiting)}}));
  const auto failed = store::Mgo.CountByErr(coll, Value(Document{{"state", Value(kFailed)}}));
  // Sorted by created ascending and limited to one entry, with only that field fetched: the oldest
  // waiting entry.
  const auto oldest = store::Mgo.Find(coll, Value(Document{{"state", Value(kWaiting)}}),
                                      Value(Document{{"created", Value(1)}}),
                                      Value(Document{{"created", Value(1)}}), true, 0, 1);
  s.counted = waiting.ok() && failed.ok() && oldest.ok();
  s.waiting = waiting.count;
  s.failed = failed.count;
  if (waiting.found() && !oldest.docs.empty() && oldest.docs.front().doc()) {
    const std::int64_t created = Number(*oldest.docs.front().doc(), "created");
    // An entry created 5500 ms ago gives 5500 / 1000 = 5 seconds. A clock set back would make the
    // age negative, hence the floor of 0, and a missing created (read as 0) leaves the age at 0.
    if (created > 0) s.oldest_waiting_s = std::max<std::int64_t>(0, (NowMs() - created) / 1000);
  }
  std::lock_guard lock(StatsMu());
  LatestStats() = s;
}

// Claims the entry for one try: its next try moves past this one, so that another process
// leaves it alone and a try cut short by a crash is made again later.
bool Claim(const Loaded& e, std::int64_t now) {
  // The tries read earlier act as a version number. If two processes both loaded the entry with
  // tries 2, the first update sets 3, the second finds no entry with 2 and its claim fails. An
  // entry discarded or marked failed in the meantime does not match either.
  const Value query(Document{{"_id", Value(store::StringTOBsonId(e.id))},
                             {"state", Value(kWaiting)},
                             {"tries", Value::Int64(e.tries)}});
  const Value update(Document{
      {"$set", Value(Document{
                   {"tries", Value::Int64(e.tries + 1)},
                   {"next_try", Value::Int64(now + Backoff(Current().retry, e.tries + 1).count())},
                   {"last_try", Value::Int64(now)}})}});
  return store::Mgo.Update(Coll(), query, update, false, false).reached();
}

std::string Describe(const Loaded& e) {
  return std::string(KindName(e.step.kind)) + " of " + e.step.record + " (" + e.id + ")";
}

// Tries the entry; false when it is not done (the rest of its record's queue waits).
bool Try(const Loaded& e) {
  // A lost claim also returns false: another process may be at this step now, and the record's
  // later steps must not overtake it.
  if (!Claim(e, NowMs())) return false;
  const Performed done = Perform(e.step);
  if (!done.done) {
    const Value update(Document{{"$set", Value(Document{{"last_error", Value(done.error)}})}});
    (void)store::Mgo.UpdateById(Coll(), Value(e.id), update);  // the claim set the next try
    common::LogLine("outbox: " + Describe(e) + " failed again: " + done.error);
    return false;
  }
  // Removed only after the step succeeded. A crash between the two leaves the entry waiting, so
  // the step is repeated and not lost.
  const store::WriteResult removed = store::Mgo.Del(Coll(), IdQuery(e.id));
  if (!removed.ok) {
    // Done, but it stays: it will be done once more, which every step bears.
    common::LogLine("outbox: " + Describe(e) + " done, entry not removed: " + removed.error);
    return false;
  }
  common::LogLine("outbox: " + Describe(e) + " done");
  return true;
}

// Reads the oldest steps first across all records, so the order within a record follows from the
// order of the list. When the read fails the list is empty, and the pass goes straight on to
// counting.
std::vector<Loaded> LoadWaiting() {
  const auto found =
      store::Mgo.Find(Coll(), Value(Document{{"state", Value(kWaiting)}}),
                      Value(Document{{"seq", Value(1)}}), Value(), false, 0, kPassBatch);
  if (found.failed()) {
    common::LogLine("outbox: the waiting steps could not be read: " + found.error);
    return {};
  }
  std::vector<Loaded> loaded;
  for (const Value& v : found.docs) {
    const Document* doc = v.doc();
    if (!doc) continue;
    Loaded e;
    const auto id = doc->find("_id");
    // Claiming, updating and deleting all address the entry by its ObjectId, so a document without
    // one is passed over.
    if (id == doc->end() || !id->second.oid()) continue;
    e.id = id->second.oid()->Hex();
    const auto kind = KindFromName(Text(*doc, "kind"));
    const auto payload = doc->find("payload");
    e.step.record = Text(*doc, "record");
    e.tries = Number(*doc, "tries");
    e.after_log = Text(*doc, "after_log");
    e.entry.record = e.step.record;
    e.entry.seq = Number(*doc, "seq");
    e.entry.created = Number(*doc, "created");
    e.entry.next_try = Number(*doc, "next_try");
    if (!kind || payload == doc->end() || !payload->second.doc()) {
      // Nothing this process can do: it fails, for the operator to see.
      e.entry.created = std::numeric_limits<std::int64_t>::min() / 2;
    } else {
      e.step.kind = *kind;
      e.step.payload = *payload->second.doc();
    }
    e.entry.kind = e.step.kind;
    e.entry.target = Target(e.step.kind, e.step.payload);
    // Only index deletions ask the change log, at the price of one more count for each; entries of
    // other kinds keep the default of changed_after.
    if (e.step.kind == Kind::kIndexDelete) {
      e.entry.changed_after = ChangedAfter(e.step.record, e.after_log);
    }
    loaded.push_back(std::move(e));
  }
  return loaded;
}

}  // namespace

// The entries are copied in the order of loaded, so an index in the plan points to the same step
// in both vectors; neither may be reordered or shortened before the pass ends. Expired and dropped
// entries are dealt with before any step runs.
void RunPass() {
  std::vector<Loaded> loaded = LoadWaiting();
  std::vector<Entry> entries;
  entries.reserve(loaded.size());
  for (const Loaded& e : loaded) entries.push_back(e.entry);
  const PassPlan plan = PlanPass(entries, NowMs(), Current().max_age);

  for (const std::size_t i : plan.expire) {
    // Only the state changes. The entry stays in the collection, where later passes no longer load
    // it but RetryNow can bring it back.
    const Value update(Document{{"$set", Value(Document{{"state", Value(kFailed)}})}});
    const store::WriteResult w = store::Mgo.UpdateById(Coll(), Value(loaded[i].id), update);
    common::LogLine("outbox: " + Describe(loaded[i]) + " is too old, no longer tried" +
                    (w.ok ? std::string() : ": not marked failed: " + w.error));
  }
  for (const std::size_t i : plan.drop) {
    const store::WriteResult w = store::Mgo.Del(Coll(), IdQuery(loaded[i].id));
    common::LogLine("outbox: " + Describe(loaded[i]) + " dropped: a later change covers it" +
                    (w.ok ? std::string() : ": not removed: " + w.error));
  }
  for (const auto& queue : plan.queues) {
    for (const std::size_t i : queue) {
      // Leaves this record's queue at the first step that is not due or not done, and goes on with
      // the next record. If the second of three steps fails, the third waits for a later pass. The
      // time is read anew for each step because earlier ones may have taken long.
      if (stopping.load() || !Due(loaded[i].entry, NowMs()) || !Try(loaded[i])) break;
    }
    // The break above leaves only the inner loop, so the flag is tested again before the next
    // record's queue.
    if (stopping.load()) break;
  }
  CountStats();
}

namespace {

// What the executor and the handlers read by. True when each index is there; an outbox without
// them still works, slower, and the next pass tries again.
bool MakeIndexes() {
  // Each index serves one query: state_seq the ordered load of waiting steps, record_state the
  // lookup in HasWaiting, and state_created the search for the oldest waiting entry.
  const std::pair<const char*, Document> indexes[] = {
      {"state_seq", {{"state", Value(1)}, {"seq", Value(1)}}},
      {"record_state", {{"record", Value(1)}, {"state", Value(1)}}},
      {"state_created", {{"state", Value(1)}, {"created", Value(1)}}},
  };
  bool all = true;
  for (const auto& [name, keys] : indexes) {
    const store::WriteResult made = store::Mgo.EnsureIndex(Coll(), name, keys);
    if (!made.ok) {
      common::LogLine("outbox: index " + std::string(name) + " not made: " + made.error);
      // The loop goes on after a failure, so one index that cannot be made does not hold back the
      // others.
      all = false;
    }
  }
  return all;
}

}  // namespace

void Start(const Settings& settings) {
  // Set before the task is registered, so the first pass already sees these settings.
  Current() = settings;
  // Clears the flag of an earlier Stop, without which passes would return at once after a new
  // Start.
  stopping.store(false);
  // On the executor's thread: start-up never waits on the store for it.
  common::BackgroundTasks().Every(settings.interval, [indexed = false]() mutable {
    if (stopping.load()) return;
    // The flag lives in the lambda from one run to the next: the indexes are requested on each run
    // until all were made, then no more.
    if (!indexed) indexed = MakeIndexes();
    RunPass();
  });
}

// Only sets the flag and returns without waiting, so a step may still be running afterwards. The
// periodic task stays registered, but its later runs return before touching the store.
void Stop() {
  stopping.store(true);
}

}  // namespace records::outbox
