#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "common/background.hpp"
#include "job_gate.hpp"

namespace {

using job_test::Gate;
using job_test::WaitCount;

}  // namespace

TEST(Background, AJobWaitingUnderAKeyIsNotQueuedTwiceAndTheQueueIsBounded) {
  common::Background tasks;
  tasks.Start(1, 3);
  Gate gate;
  std::atomic<int> a{0}, b{0};
  ASSERT_TRUE(tasks.Post([&] { gate.Arrive(); }));
  ASSERT_TRUE(gate.WaitArrived(1));
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(tasks.PostOnce("purge a", [&] { ++a; }));
  EXPECT_TRUE(tasks.PostOnce("purge b", [&] { ++b; }));
  EXPECT_EQ(tasks.Queued(), 2u);
  EXPECT_TRUE(tasks.Post([] {}));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(tasks.Post([] {}));  // full: dropped, and said so
  EXPECT_NE(testing::internal::GetCapturedStderr().find("queue full"), std::string::npos);
  gate.Open();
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
