// How far each operator's running bulk save has come, for the page to show while it waits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// Per operator, the latest save only. The board keeps at most kMaxOperators entries; finished
// ones give way first.
class ProgressBoard {
 public:
  static constexpr std::size_t kMaxOperators = 1000;

  void Start(const std::string& op, std::string_view kind, std::int64_t total);
  void Step(const std::string& op, bool failed);
  void Finish(const std::string& op);
  std::optional<BulkProgress> Get(const std::string& op) const;
};

ProgressBoard& BulkBoard();

// Whose progress a request reads and writes: the Session user's id (names may repeat).
std::string ProgressKey(const std::optional<common::Value>& user);

// The progress as the page reads it.
common::Value ProgressReply(const std::optional<BulkProgress>& p);

// Marks the operator's save finished when it goes out of scope, whichever way the save ends.
class ProgressScope {
 public:
  ProgressScope(std::string op, std::string_view kind, std::int64_t total);
  ~ProgressScope();
  ProgressScope(const ProgressScope&) = delete;
  ProgressScope& operator=(const ProgressScope&) = delete;
  void Step(bool failed) { BulkBoard().Step(op_, failed); }

 private:
  std::string op_;
};

}  // namespace records
