// The queue of ready search-index clients, and the one thread that does the pools' background
// work.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "store/elastic_client.hpp"

namespace store {

// A bounded queue of clients; an entry may be an absent client (null). Handing back never
// blocks: a client that finds the queue full waits beside it, first come first in, until a
// taker makes room or its deadline passes, when it is stopped and dropped.
class EsPool {
 public:
  using Clock = std::chrono::steady_clock;

  explicit EsPool(std::size_t capacity) : capacity_(capacity) {}

  // Waits at most `wait` for an entry; nothing when none came.
  std::optional<EsClientPtr> Take(std::chrono::milliseconds wait);
  // True when the client went straight into the queue. Otherwise it waits for room until the
  // deadline (as long as needed without one) and the caller should call DropExpired then.
  bool Put(EsClientPtr client, std::optional<Clock::time_point> deadline);
  // Stops and drops the waiting clients whose deadline has passed.
  void DropExpired();

  std::size_t Size() const;  // entries in the queue, not counting those waiting beside it
  std::size_t capacity() const { return capacity_; }

 private:
  struct Waiting {
    EsClientPtr client;
    std::optional<Clock::time_point> deadline;
  };
  // Moves the expired waiting clients to `out`; the caller stops them outside the lock.
  void TakeExpired(std::deque<EsClientPtr>& out);

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable ready_;
  std::deque<EsClientPtr> queue_;
  std::deque<Waiting> waiting_;
};

// Runs the pools' background tasks (emergency clients, dropping expired ones) one after the
// other on one thread, each at its time. Tasks must be short; they report nothing.
void RunInBackground(std::function<void()> task,
                     EsPool::Clock::time_point at = EsPool::Clock::now());

}  // namespace store
