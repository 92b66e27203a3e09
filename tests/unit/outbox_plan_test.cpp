/*
 * Checks how waiting outbox steps are timed, named, compared and sorted into a pass, and what
 * happens to a step that cannot be stored. The planning cases hand PlanPass a list of entries
 * together with the current time and the age limit, so they depend on no clock. The plan answers
 * with indexes into that list: entries to expire, entries to drop, and one ordered queue per
 * record. Two steps cover each other only if record, kind and target agree, which is why targets
 * get their own cases. The last case goes through Enqueue itself and reads the process-wide
 * statistics.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "records/outbox.hpp"
#include "records/outbox_plan.hpp"

namespace {

using common::Document;
using common::Value;
using records::outbox::Backoff;
using records::outbox::Entry;
using records::outbox::Kind;
using records::outbox::PassPlan;
using records::outbox::PlanPass;
using records::outbox::RetrySchedule;
using records::outbox::Target;
using namespace std::chrono_literals;

// The wait is the first wait doubled for each try after the first: try 7 gives 5s * 64 = 320s, and
// try 8 would give 640s but is held at 600s. Zero tries count as one. The row with 1000 tries
// guards against overflow, since 2 to the power of 999 fits no integer here.
TEST(OutboxBackoff, DoublesFromTheFirstWaitUpToTheMost) {
  const RetrySchedule schedule{5s, 10min};
  const struct {
    std::int64_t tries;
    std::chrono::milliseconds wait;
  } cases[] = {{0, 5s},   {1, 5s},   {2, 10s},  {3, 20s},   {4, 40s},
               {7, 320s}, {8, 600s}, {9, 600s}, {40, 600s}, {1000, 600s}};
  for (const auto& c : cases) EXPECT_EQ(Backoff(schedule, c.tries), c.wait) << c.tries;
  // A most below the first wait never shortens it.
  EXPECT_EQ(Backoff({5s, 1s}, 3), 5s);
}

TEST(OutboxKinds, NamesRoundTrip) {
  // The kinds are listed by hand, so a new kind is covered only once it is added here.
  for (const Kind kind :
       {Kind::kCachePurge, Kind::kIndexDelete, Kind::kNodeNotice, Kind::kObjectPut, Kind::kHistory,
        Kind::kUpload, Kind::kBloom, Kind::kLogRemoval, Kind::kKeyPurge, Kind::kWarningTag,
        Kind::kFingerprint, Kind::kSearchIndex, Kind::kRecordKeys}) {
    EXPECT_EQ(records::outbox::KindFromName(records::outbox::KindName(kind)), kind);
  }
  EXPECT_EQ(records::outbox::KindFromName("nothing"), std::nullopt);
  // Pending names are coarser than kind names: a deletion from the index and an update of it both
  // show as "index", so a pending name cannot be turned back into a kind.
  EXPECT_EQ(records::outbox::PendingName(Kind::kIndexDelete), "index");
  EXPECT_EQ(records::outbox::PendingName(Kind::kObjectPut), "object_store");
  EXPECT_EQ(records::outbox::PendingName(Kind::kWarningTag), "warning");
  EXPECT_EQ(records::outbox::PendingName(Kind::kSearchIndex), "index");
}

TEST(OutboxTargets, TellWhatAStepActsOn) {
  const Document a{{"bucket", Value("b")}, {"key", Value("k")}, {"text", Value("one")}};
  const Document b{{"bucket", Value("b")}, {"key", Value("k")}, {"text", Value("two")}};
  const Document c{{"bucket", Value("b2")}, {"key", Value("k")}, {"text", Value("one")}};
  // The text is what is put, not where: a later put of the key covers an earlier one.
  EXPECT_EQ(Target(Kind::kObjectPut, a), Target(Kind::kObjectPut, b));
  // The same key in another bucket is another object, so neither put may replace the other.
  EXPECT_NE(Target(Kind::kObjectPut, a), Target(Kind::kObjectPut, c));
  // Fields that run together must not make two targets one.
  EXPECT_NE(Target(Kind::kBloom, {{"filter", Value("ab")}, {"key", Value("c")}}),
            Target(Kind::kBloom, {{"filter", Value("a")}, {"key", Value("bc")}}));
  // No target means that no later entry can cover this one; each history entry has to be carried
  // out.
  EXPECT_EQ(Target(Kind::kHistory, {}), std::nullopt);
  // Updates and deletions of a search entry are kept, each in its turn.
  EXPECT_EQ(Target(Kind::kSearchIndex, {{"op", Value("delete")}}), std::nullopt);
  // A later resolution of a warning holds over an earlier one, whatever it sets.
  EXPECT_EQ(
      Target(Kind::kWarningTag, {{"coll", Value("w")}, {"id", Value("1")}, {"set", Value(1)}}),
      Target(Kind::kWarningTag, {{"coll", Value("w")}, {"id", Value("1")}, {"set", Value(2)}}));
}

// An entry of record `record` made `seq`-th, created at 1000 + seq, due at `next_try`.
Entry At(Kind kind, std::string record, std::int64_t seq, std::int64_t next_try = 0,
         std::string target = "t") {
  Entry e;
  e.kind = kind;
  e.record = std::move(record);
  // Mirrors the rule that history has no target, so that the planner sees the same shape of entry
  // as the target cases above describe.
  e.target = kind == Kind::kHistory ? std::nullopt : std::optional(std::move(target));
  e.seq = seq;
  // Age follows from the sequence number: seq 200 is created at 1200, seq 50 at 1050.
  e.created = 1000 + seq;
  e.next_try = next_try;
  return e;
}

// Used for the expire and drop lists, whose order is not part of what is checked. Order inside a
// queue is, so queues never pass through here.
std::vector<std::size_t> Sorted(std::vector<std::size_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(OutboxPlan, DecidesWhatAPassDoes) {
  using Later = Entry::Later;
  // Works on its own copy of the entry, which lets a table row set the one field that At leaves at
  // its default.
  const auto changed = [](Entry e, Later later) {
    e.changed_after = later;
    return e;
  };
  const std::int64_t now = 2000;
  // The limit is 2000 - 900 = 1100, so with At a seq below 100 is too old; the rows use 50 and 60
  // for that and 200 or more for live entries.
  const auto max_age = 900ms;  // entries created before 1100 are too old
  const struct {
    const char* name;
    std::vector<Entry> entries;
    // All numbers are positions in entries, not sequence numbers. An entry may appear in none of
    // the lists: in the row with an unknown later change, the deletion and the notice behind it
    // are held, and only the purge before them is queued.
    std::vector<std::size_t> expire, drop;
    // The inner order is the order of work. Sequence numbers 300, 200, 250 at positions 0, 1, 2
    // must give 1, 2, 0.
    std::vector<std::vector<std::size_t>> queues;  // sorted by their first entry
  } cases[] = {
      {"one record's steps queue in the order they were made, whatever the read order",
       {At(Kind::kNodeNotice, "r", 300), At(Kind::kObjectPut, "r", 200),
        At(Kind::kCachePurge, "r", 250)},
       {},
       {},
       {{1, 2, 0}}},
      {"records queue apart",
       {At(Kind::kCachePurge, "a", 200), At(Kind::kCachePurge, "b", 210),
        At(Kind::kNodeNotice, "a", 220)},
       {},
       {},
       {{0, 2}, {1}}},
      {"a later purge of the record covers an earlier one",
       {At(Kind::kCachePurge, "r", 200), At(Kind::kNodeNotice, "r", 210),
        At(Kind::kCachePurge, "r", 220)},
       {},
       {0},
       {{1, 2}}},
      {"a later put of the same key covers; one of another key does not",
       {At(Kind::kObjectPut, "r", 200, 0, "k1"), At(Kind::kObjectPut, "r", 210, 0, "k2"),
        At(Kind::kObjectPut, "r", 220, 0, "k1")},
       {},
       {0},
       {{1, 2}}},
      {"steps of another record or kind do not cover",
       {At(Kind::kCachePurge, "a", 200), At(Kind::kCachePurge, "b", 210),
        At(Kind::kIndexDelete, "a", 220, 0, "")},
       {},
       {},
       {{0, 2}, {1}}},
      {"history entries are never covered",
       {At(Kind::kHistory, "r", 200), At(Kind::kHistory, "r", 210)},
       {},
       {},
       {{0, 1}}},
      {"an index deletion is dropped when the record changed after it",
       {changed(At(Kind::kIndexDelete, "r", 200), Later::kYes),
        changed(At(Kind::kIndexDelete, "s", 200), Later::kNo)},
       {},
       {0},
       {{1}}},
      {"not knowing whether it changed holds the record from that deletion on",
       {At(Kind::kCachePurge, "r", 200, 0, ""),
        changed(At(Kind::kIndexDelete, "r", 210), Later::kUnknown),
        At(Kind::kNodeNotice, "r", 220)},
       {},
       {},
       {{0}}},
      {"too old entries fail and hold nothing back",
       {At(Kind::kNodeNotice, "r", 50), At(Kind::kCachePurge, "r", 200)},
       {0},
       {},
       {{1}}},
      {"an entry too old fails even when a later one covers it",
       {At(Kind::kCachePurge, "r", 200), At(Kind::kCachePurge, "r", 60)},
       {1},
       {},
       {{0}}},
  };
  for (const auto& c : cases) {
    const PassPlan plan = PlanPass(c.entries, now, max_age);
    EXPECT_EQ(Sorted(plan.expire), c.expire) << c.name;
    EXPECT_EQ(Sorted(plan.drop), c.drop) << c.name;
    auto queues = plan.queues;
    // Sorts the queues among themselves, as the order of records is left open. The contents of
    // each queue stay untouched, so a wrong order of steps still fails.
    std::sort(queues.begin(), queues.end());
    EXPECT_EQ(queues, c.queues) << c.name;
  }
}

TEST(OutboxPlan, AStepIsDueWhenItsNextTryHasCome) {
  // The bound is inclusive: a step planned for 500 runs at 500, and one planned for 501 waits.
  EXPECT_TRUE(records::outbox::Due(At(Kind::kCachePurge, "r", 1, 500), 500));
  EXPECT_FALSE(records::outbox::Due(At(Kind::kCachePurge, "r", 1, 501), 500));
}

}  // namespace

namespace {

// No store is configured here: the outbox cannot take a step. It must not vanish silently.
TEST(OutboxLostSteps, AreLoggedWithTheirPayloadAndCounted) {
  namespace outbox = records::outbox;
  const std::string id = "5f1a2b3c4d5e6f7a8b9c0d1e";
  // The counter belongs to the whole process and other cases may have raised it, so only the
  // difference is compared.
  const std::int64_t before = outbox::CurrentStats().lost;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(
      outbox::Enqueue(outbox::ObjectPut(id, "vt-datadetail", id, "正文"), "busy", "", true));
  // A failed read is reported as such and not as "nothing waiting", which a caller could take as
  // leave to go ahead. It does not count as a lost step: the counter below rises by one only.
  EXPECT_EQ(outbox::HasWaiting(id), store::ReadState::kFailed);
  // Ends the capture before the checks, so that their own failure messages are not swallowed.
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(outbox::CurrentStats().lost, before + 1);
  EXPECT_NE(log.find("ERROR outbox: lost step object_put of " + id + " (busy)"), std::string::npos)
      << log;
  // The payload is logged as readable UTF-8 rather than as escapes, so the text can be recovered
  // from the log.
  EXPECT_NE(log.find(R"("text":"正文")"), std::string::npos) << log;
}

}  // namespace
