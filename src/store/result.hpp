// Outcomes of calls to the stores, the indexes, the caches, the object store, the nodes and the
// mail service, made so that a caller cannot misread them:
//   - a read tells found, absent and failed apart (a failure is never an empty answer);
//   - a write carries how many documents it matched and changed, or why it failed (a write that
//     matched nothing is no failure of the store, but it changed nothing);
//   - a send tells whether it left.
// Every outcome is [[nodiscard]]: a call whose outcome does not matter says so with a cast to
// void and a comment why.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace store {

enum class ReadState { kFound, kAbsent, kFailed };

// A read of one value: `value` holds what was found (a default value otherwise).
template <class T>
struct [[nodiscard]] Read {
  ReadState state = ReadState::kFailed;
  T value{};
  std::string error;  // why the read failed; empty otherwise

  static Read Found(T v) { return {ReadState::kFound, std::move(v), {}}; }
  static Read Absent() { return {ReadState::kAbsent, T{}, {}}; }
  static Read Failed(std::string why) { return {ReadState::kFailed, T{}, std::move(why)}; }

  bool found() const { return state == ReadState::kFound; }
  bool absent() const { return state == ReadState::kAbsent; }
  bool failed() const { return state == ReadState::kFailed; }
};

// A write: insert, update, upsert or delete. For a delete, `matched` and `changed` both count the
// documents removed; for an upsert that inserted, `upserted` is 1 and `matched` 0.
struct [[nodiscard]] WriteResult {
  bool ok = false;  // the store took the write (whatever it matched)
  std::int64_t matched = 0;
  std::int64_t changed = 0;
  std::int64_t upserted = 0;
  std::string error;  // why the store did not take it; empty when ok

  static WriteResult Failed(std::string why) {
    WriteResult r;
    r.error = std::move(why);
    return r;
  }
  // The write reached at least one document (matched, or inserted by an upsert).
  bool reached() const { return ok && (matched > 0 || upserted > 0); }
};

// A notice, a mail or another message handed to a peer.
struct [[nodiscard]] SendResult {
  bool sent = false;  // it left (for a datagram: the system took it; no peer answers)
  std::string error;  // why it did not; empty when sent

  static SendResult Sent() { return {true, {}}; }
  static SendResult Failed(std::string why) { return {false, std::move(why)}; }
};

}  // namespace store
