/*
 * Decides what one pass does with waiting entries, using pure functions over their arguments and
 * no shared mutable state. One table ties each kind to its stored and pending names, and Target
 * reduces a payload to a text that can be compared. PlanPass compares those texts, as already held
 * in the entries, to sort each record's steps into expired, dropped or queued. It does not look at
 * next_try; Backoff computes the wait between tries on its own.
 */
#include "records/outbox_plan.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <utility>

#include "common/convert.hpp"

namespace records::outbox {

using common::Document;

namespace {

struct KindNames {
  Kind kind;
  std::string_view stored;
  std::string_view pending;
};

// Stored names are unique, so KindFromName can map them back; pending names repeat ("cache" stands
// for three kinds) and cannot be.
constexpr std::array<KindNames, 13> kKinds{{
    {Kind::kCachePurge, "cache_purge", "cache"},
    {Kind::kIndexDelete, "index_delete", "index"},
    {Kind::kNodeNotice, "node_notice", "notice"},
    {Kind::kObjectPut, "object_put", "object_store"},
    {Kind::kHistory, "history", "history"},
    {Kind::kUpload, "upload", "upload"},
    {Kind::kBloom, "bloom", "bloom"},
    {Kind::kLogRemoval, "log_removal", "log"},
    {Kind::kKeyPurge, "key_purge", "cache"},
    {Kind::kWarningTag, "warning_tag", "warning"},
    {Kind::kFingerprint, "fingerprint", "bloom"},
    {Kind::kSearchIndex, "search_index", "index"},
    {Kind::kRecordKeys, "record_keys_purge", "cache"},
}};

const KindNames& Names(Kind kind) {
  for (const auto& k : kKinds) {
    if (k.kind == kind) return k;
  }
  // A kind without a row takes the names of the first one, so a new kind needs its own row.
  return kKinds.front();
}

std::string Member(const Document& payload, std::string_view key) {
  const auto found = payload.find(key);
  return found == payload.end() ? std::string() : common::ObjToString(found->second);
}

// Members joined with a separator no member of a target holds unescaped.
std::string Join(const Document& payload, std::initializer_list<std::string_view> keys) {
  std::string out;
  for (const std::string_view key : keys) {
    out += Member(payload, key);
    // The separator follows each member, so "a","bc" and "ab","c" give different targets, and a
    // missing member still holds its place.
    out += '\x1f';
  }
  return out;
}

}  // namespace

std::string_view KindName(Kind kind) {
  return Names(kind).stored;
}

std::optional<Kind> KindFromName(std::string_view name) {
  for (const auto& k : kKinds) {
    if (k.stored == name) return k.kind;
  }
  return std::nullopt;
}

std::string_view PendingName(Kind kind) {
  return Names(kind).pending;
}

// Only the members that identify the target count: two kObjectPut steps with the same bucket and
// key match even when their text differs, so the later text wins.
std::optional<std::string> Target(Kind kind, const Document& payload) {
  switch (kind) {
    case Kind::kCachePurge:
    case Kind::kRecordKeys:
      // An empty text is still a target and matches its like; nullopt would mean never covered.
      return std::string();  // the record's keys: the record is the target
    case Kind::kIndexDelete:
      return Join(payload, {"cluster", "index", "id"});
    case Kind::kNodeNotice:
      return Join(payload, {"node", "payload"});
    case Kind::kObjectPut:
      return Join(payload, {"bucket", "key"});
    case Kind::kUpload:
      return Join(payload, {"bucket_id", "object"});
    case Kind::kBloom:
      return Join(payload, {"filter", "key"});
    case Kind::kLogRemoval:
      return Join(payload, {"coll", "id"});
    case Kind::kKeyPurge:
      return Join(payload, {"code", "pattern"});
    case Kind::kWarningTag:
      // A later resolution of the warning is the one that holds.
      return Join(payload, {"coll", "id"});
    case Kind::kFingerprint:
      return Join(payload, {"href", "sha", "id"});
    case Kind::kHistory:
    case Kind::kSearchIndex:
      // Each is a change of its own, made in order.
      return std::nullopt;
  }
  return std::nullopt;
}

// With the defaults, 1 try waits 5 s, 2 wait 10 s, 7 wait 320 s, and 8 reach 640 s, cut to 600 s.
// Doubling stops at the cap, so a huge count cannot overflow the wait.
std::chrono::milliseconds Backoff(const RetrySchedule& schedule, std::int64_t tries) {
  const auto most = std::max(schedule.most, schedule.first);
  auto wait = schedule.first;
  for (std::int64_t i = 1; i < tries && wait < most; ++i) wait *= 2;
  return std::min(wait, most);
}

PassPlan PlanPass(const std::vector<Entry>& entries, std::int64_t now,
                  std::chrono::milliseconds max_age) {
  // Each record's entries in the order they were made.
  std::map<std::string, std::vector<std::size_t>, std::less<>> by_record;
  for (std::size_t i = 0; i < entries.size(); ++i) by_record[entries[i].record].push_back(i);

  PassPlan plan;
  for (auto& [record, order] : by_record) {
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return entries[a].seq < entries[b].seq; });
    std::vector<std::size_t> queue;
    for (std::size_t pos = 0; pos < order.size(); ++pos) {
      const Entry& entry = entries[order[pos]];
      // An entry exactly max_age old is still kept.
      if (now - entry.created > max_age.count()) {
        plan.expire.push_back(order[pos]);
        continue;
      }
      // The later step must be unexpired itself, or the earlier one would be dropped for a step
      // that is never run. Of three alike, the first two go and the last keeps its own place.
      const bool covered =
          entry.target && std::any_of(order.begin() + static_cast<std::ptrdiff_t>(pos) + 1,
                                      order.end(), [&](std::size_t later) {
                                        const Entry& l = entries[later];
                                        return l.kind == entry.kind && l.target == entry.target &&
                                               now - l.created <= max_age.count();
                                      });
      const bool superseded =
          entry.kind == Kind::kIndexDelete && entry.changed_after == Entry::Later::kYes;
      if (covered || superseded) {
        plan.drop.push_back(order[pos]);
        continue;
      }
      queue.push_back(order[pos]);
    }
    // Whether a change came after an index deletion is not known: the record's steps wait from
    // that one on, rather than delete what the change may have indexed since.
    const auto unknown = std::find_if(queue.begin(), queue.end(), [&](std::size_t i) {
      return entries[i].kind == Kind::kIndexDelete &&
             entries[i].changed_after == Entry::Later::kUnknown;
    });
    // Cuts from the unknown deletion to the end: purge, unknown deletion, history leaves just the
    // purge. The cut entries appear in no list of the plan. With none unknown, nothing is erased.
    queue.erase(unknown, queue.end());
    if (!queue.empty()) plan.queues.push_back(std::move(queue));
  }
  return plan;
}

}  // namespace records::outbox
