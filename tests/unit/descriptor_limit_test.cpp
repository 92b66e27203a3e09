/*
 * Checks that a small connection bound is kept and a huge one is cut to the descriptor limit less
 * the reserve.
 */
#include <sys/resource.h>

#include <gtest/gtest.h>

#include "web/descriptor_limit.hpp"

namespace {

TEST(DescriptorLimit, ConnectionBoundStaysWithinWhatTheProcessMayOpen) {
  EXPECT_EQ(web::FitConnectionBound(100), 100u);
  const std::size_t fitted = web::FitConnectionBound(100'000'000);
  // Read after the call above, because that call raises the soft limit.
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(limit.rlim_cur, limit.rlim_max);  // raised as far as allowed
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < 100'000'000) {
    EXPECT_EQ(fitted, limit.rlim_cur - web::kReservedDescriptors);
  }
}

}  // namespace
