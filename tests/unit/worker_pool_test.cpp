#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "common/worker_pool.hpp"
#include "job_gate.hpp"

namespace {

using job_test::Gate;
using job_test::WaitCount;

}  // namespace

TEST(WorkerPool, RunsJobsSideBySideUpToItsSizeAndQueuesTheRest) {
  Gate gate;
  std::atomic<int> done{0};
  common::WorkerPool pool(3);
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(pool.Submit([&] {
      gate.Arrive();
      ++done;
    }));
  }
  // Three run at once (they all wait at the gate), the others wait for a worker.
  ASSERT_TRUE(gate.WaitArrived(3));
  EXPECT_EQ(pool.Threads(), 3u);
  EXPECT_EQ(gate.Arrived(), 3);
  gate.Open();
  ASSERT_TRUE(WaitCount(done, 10));
  EXPECT_EQ(pool.Threads(), 3u);
}

TEST(WorkerPool, StartsThreadsOnlyWhenJobsNeedThem) {
  std::atomic<int> done{0};
  common::WorkerPool pool(64);
  EXPECT_EQ(pool.Threads(), 0u);
  ASSERT_TRUE(pool.Submit([&] { ++done; }));
  ASSERT_TRUE(WaitCount(done, 1));
  EXPECT_EQ(pool.Threads(), 1u);
}

TEST(WorkerPool, AThrowingJobLeavesTheWorkerServing) {
  std::atomic<int> done{0};
  common::WorkerPool pool(1);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(pool.Submit([] { throw std::runtime_error("job fault"); }));
  ASSERT_TRUE(pool.Submit([&] { ++done; }));
  ASSERT_TRUE(WaitCount(done, 1));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("job fault"), std::string::npos);
}

TEST(WorkerPool, StopDropsWaitingJobsAndRefusesNewOnes) {
  Gate gate;
  std::atomic<int> ran{0};
  {
    common::WorkerPool pool(1);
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
  ASSERT_TRUE(WaitCount(ran, 1));
  EXPECT_EQ(ran.load(), 1);
}

TEST(WorkerPool, RefusesJobsPastItsQueueBound) {
  Gate gate;
  std::atomic<int> ran{0};
  {
    common::WorkerPool pool(2, 3);
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(pool.Submit([&] {
        gate.Arrive();
        ++ran;
      })) << i;
    }
    ASSERT_TRUE(gate.WaitArrived(2));
    EXPECT_EQ(pool.Queued(), 3u);
    EXPECT_FALSE(pool.Submit([&] { ++ran; }));  // two busy, three waiting: full
    gate.Open();
    ASSERT_TRUE(WaitCount(ran, 5));
    EXPECT_TRUE(pool.Submit([&] { ++ran; }));  // room again once the queue drained
    ASSERT_TRUE(WaitCount(ran, 6));
  }
}
