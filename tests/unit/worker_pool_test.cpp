#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "web/worker_pool.hpp"

namespace {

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
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

}  // namespace

TEST(WorkerPool, RunsJobsSideBySideUpToItsSizeAndQueuesTheRest) {
  web::WorkerPool pool(3);
  Gate gate;
  std::atomic<int> done{0};
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(pool.Submit([&] {
      gate.Arrive();
      ++done;
    }));
  }
  // Three run at once (they all wait at the gate), the others wait for a worker.
  ASSERT_TRUE(gate.WaitArrived(3));
  EXPECT_EQ(pool.Threads(), 3u);
  {
    std::lock_guard lock(gate.mu);
    EXPECT_EQ(gate.arrived, 3);
  }
  gate.Open();
  ASSERT_TRUE(gate.WaitArrived(10));
  pool.Stop();
  EXPECT_EQ(done.load(), 10);
  EXPECT_EQ(pool.Threads(), 0u);
}

TEST(WorkerPool, StartsThreadsOnlyWhenJobsNeedThem) {
  web::WorkerPool pool(64);
  EXPECT_EQ(pool.Threads(), 0u);
  Gate gate;
  gate.Open();
  ASSERT_TRUE(pool.Submit([&] { gate.Arrive(); }));
  ASSERT_TRUE(gate.WaitArrived(1));
  EXPECT_EQ(pool.Threads(), 1u);
}

TEST(WorkerPool, AThrowingJobLeavesTheWorkerServing) {
  web::WorkerPool pool(1);
  Gate gate;
  gate.Open();
  testing::internal::CaptureStderr();
  ASSERT_TRUE(pool.Submit([] { throw std::runtime_error("job fault"); }));
  ASSERT_TRUE(pool.Submit([&] { gate.Arrive(); }));
  ASSERT_TRUE(gate.WaitArrived(1));
  pool.Stop();
  EXPECT_NE(testing::internal::GetCapturedStderr().find("job fault"), std::string::npos);
}

TEST(WorkerPool, StopDropsWaitingJobsAndRefusesNewOnes) {
  Gate gate;
  std::atomic<int> ran{0};
  {
    web::WorkerPool pool(1);
    ASSERT_TRUE(pool.Submit([&] {
      gate.Arrive();
      ++ran;
    }));
    ASSERT_TRUE(pool.Submit([&] { ++ran; }));
    ASSERT_TRUE(gate.WaitArrived(1));
    pool.Stop();  // the busy worker is left to finish; the waiting job is dropped
    EXPECT_FALSE(pool.Submit([&] { ++ran; }));
  }
  gate.Open();
  for (int i = 0; i < 3000 && ran.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(ran.load(), 1);
}
