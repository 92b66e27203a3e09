// Helpers of the executor tests: a gate jobs wait at, and a bounded wait for a count.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace job_test {

// A gate the jobs wait at; waits are bounded so that a fault fails the test, not hangs it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  bool open = false;

  void Arrive() {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return open; });
  }
  bool WaitArrived(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return arrived >= n; });
  }
  int Arrived() {
    std::lock_guard lock(mu);
    return arrived;
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

// Jobs count themselves as their very last step, so a test that saw the count may end.
inline bool WaitCount(const std::atomic<int>& count, int n) {
  for (int i = 0; i < 3000 && count.load() < n; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return count.load() >= n;
}

}  // namespace job_test
