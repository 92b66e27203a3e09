#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "common/background.hpp"

namespace {

// Holds the executor's only worker until opened; waits are bounded so a fault fails, not hangs.
struct Latch {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool open = false;
  void Hold() {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return open; });
  }
  bool WaitEntered() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return entered; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

bool WaitCount(const std::atomic<int>& count, int n) {
  for (int i = 0; i < 3000 && count.load() < n; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return count.load() >= n;
}

}  // namespace

TEST(Background, AJobWaitingUnderAKeyIsNotQueuedTwiceAndTheQueueIsBounded) {
  common::Background tasks;
  tasks.Start(1, 3);
  Latch latch;
  std::atomic<int> a{0}, b{0};
  ASSERT_TRUE(tasks.Post([&] { latch.Hold(); }));
  ASSERT_TRUE(latch.WaitEntered());
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(tasks.PostOnce("purge a", [&] { ++a; }));
  EXPECT_TRUE(tasks.PostOnce("purge b", [&] { ++b; }));
  EXPECT_EQ(tasks.Queued(), 2u);
  EXPECT_TRUE(tasks.Post([] {}));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(tasks.Post([] {}));  // full: dropped, and said so
  EXPECT_NE(testing::internal::GetCapturedStderr().find("queue full"), std::string::npos);
  latch.Open();
  ASSERT_TRUE(WaitCount(b, 1));
  ASSERT_TRUE(WaitCount(a, 1));
  // Once started, a new request for the key queues again: the change may be newer than the run.
  EXPECT_TRUE(tasks.PostOnce("purge a", [&] { ++a; }));
  ASSERT_TRUE(WaitCount(a, 2));
  tasks.Stop();
  EXPECT_EQ(a.load(), 2);
}

TEST(Background, StopJoinsWorkersAndPeriodicJobsAndRefusesNewWork) {
  std::atomic<int> ticks{0};
  common::Background tasks;
  tasks.Start(2, 10);
  tasks.Every(std::chrono::hours(1), [&] { ++ticks; });  // the first run is at once
  ASSERT_TRUE(WaitCount(ticks, 1));
  tasks.Stop();  // returns only when every thread has ended, though the period is an hour
  EXPECT_FALSE(tasks.Post([] {}));
  EXPECT_EQ(ticks.load(), 1);
}
