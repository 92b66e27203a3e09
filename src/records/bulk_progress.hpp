// How far each running bulk save has come, for the page to show while it waits.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/value.hpp"

namespace records {

struct BulkProgress {
  std::string kind;  // "modify" or "delete"
  std::int64_t total = 0;
  std::int64_t done = 0;
  std::int64_t failed = 0;
  bool running = false;
  std::int64_t started = 0;  // Unix seconds
};

// Per operator and bulk run, so that a second run of one operator (another tab) keeps the
// first one's counts. The board is bounded: an operator keeps at most kRunsPerOperator runs and
// the board kMaxRuns; finished runs give way first, then the oldest started.
class ProgressBoard {
 public:
  static constexpr std::size_t kMaxRuns = 1000;
  static constexpr std::size_t kRunsPerOperator = 20;

  void Start(const std::string& op, const std::string& run, std::string_view kind,
             std::int64_t total);
  void Step(const std::string& op, const std::string& run, bool failed);
  void Finish(const std::string& op, const std::string& run);
  // The run `run` of the operator; for an empty `run`, the operator's run started last.
  std::optional<BulkProgress> Get(const std::string& op, std::string_view run) const;
  std::size_t Size() const;

 private:
  using Key = std::pair<std::string, std::string>;  // operator, run
  struct Entry {
    BulkProgress progress;
    std::uint64_t order = 0;  // the start's place among all starts
  };
  // The entry to give way among those `counts` picks; end() when none.
  template <typename Pred>
  std::map<Key, Entry>::iterator Victim(Pred counts);

  mutable std::mutex mu_;
  std::map<Key, Entry> entries_;
  std::uint64_t starts_ = 0;
};

ProgressBoard& BulkBoard();

// Whose progress a request reads and writes: the Session user's id (names may repeat).
std::string ProgressKey(const std::optional<common::Value>& user);

// The run id the page sends with a save and with its progress requests: up to 64 letters,
// digits, "-" and "_". "" for anything else.
std::string ProgressRunId(std::string_view sent);

// The progress as the page reads it.
common::Value ProgressReply(const std::optional<BulkProgress>& p);

// Marks the run finished when it goes out of scope, whichever way the save ends.
class ProgressScope {
 public:
  ProgressScope(std::string op, std::string run, std::string_view kind, std::int64_t total);
  ~ProgressScope();
  ProgressScope(const ProgressScope&) = delete;
  ProgressScope& operator=(const ProgressScope&) = delete;
  void Step(bool failed) { BulkBoard().Step(op_, run_, failed); }

 private:
  std::string op_;
  std::string run_;
};

}  // namespace records
