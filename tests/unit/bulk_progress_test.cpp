/*
 * Checks the board that counts the progress of bulk runs, keyed by operator and run name. A run
 * goes through Start, a Step for each row and Finish, and Get returns its counts. Both the runs of
 * one operator and the whole board are bounded, and a new run pushes out the oldest finished one.
 */
#include <gtest/gtest.h>

#include <string>

#include "records/bulk_progress.hpp"

namespace {

using records::ProgressBoard;

TEST(ProgressBoard, EachRunOfAnOperatorKeepsItsOwnCounts) {
  ProgressBoard board;
  board.Start("op", "first", "modify", 3);
  // The flag tells whether the row failed. A failed row also counts as done, so the second run
  // ends with done 2 and failed 1.
  board.Step("op", "first", false);
  board.Start("op", "second", "delete", 2);
  board.Step("op", "second", true);
  board.Step("op", "second", false);
  board.Finish("op", "second");

  const auto first = board.Get("op", "first");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, "modify");
  EXPECT_EQ(first->total, 3);
  EXPECT_EQ(first->done, 1);
  EXPECT_EQ(first->failed, 0);
  EXPECT_TRUE(first->running);
  const auto second = board.Get("op", "second");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->total, 2);
  EXPECT_EQ(second->done, 2);
  EXPECT_EQ(second->failed, 1);
  EXPECT_FALSE(second->running);
  // Without a run: the run started last.
  EXPECT_EQ(board.Get("op", "")->kind, "delete");
  // Another operator's run of the same name is not theirs.
  EXPECT_FALSE(board.Get("other", "first"));
  EXPECT_FALSE(board.Get("other", ""));
}

TEST(ProgressBoard, AnOperatorsRunsAreBoundedAndFinishedOnesGiveWayFirst) {
  ProgressBoard board;
  board.Start("op", "running", "modify", 1);
  // Starting at 1 leaves a place for the running one, so the operator is exactly at the limit
  // before "new" starts.
  for (std::size_t i = 1; i < ProgressBoard::kRunsPerOperator; ++i) {
    const std::string run = "done" + std::to_string(i);
    board.Start("op", run, "modify", 1);
    board.Finish("op", run);
  }
  board.Start("other", "x", "modify", 1);
  board.Start("op", "new", "modify", 1);
  // The new run replaced "done1", so this operator still has kRunsPerOperator runs; the one more
  // is the other operator's.
  EXPECT_EQ(board.Size(), ProgressBoard::kRunsPerOperator + 1);
  EXPECT_TRUE(board.Get("op", "running"));  // still running: kept
  EXPECT_FALSE(board.Get("op", "done1"));   // the oldest finished one gave way
  EXPECT_TRUE(board.Get("op", "done2"));
  EXPECT_TRUE(board.Get("op", "new"));
  EXPECT_TRUE(board.Get("other", "x"));  // another operator's runs are not theirs to drop
}

TEST(ProgressBoard, TheBoardIsBounded) {
  ProgressBoard board;
  for (std::size_t i = 0; i < ProgressBoard::kMaxRuns; ++i) {
    const std::string op = "op" + std::to_string(i);
    board.Start(op, "r", "delete", 1);
    // op0 stays unfinished. It is the oldest entry, so its survival shows that a running run is
    // passed over and op1 goes instead.
    if (i != 0) board.Finish(op, "r");
  }
  board.Start("late", "r", "delete", 1);
  EXPECT_EQ(board.Size(), ProgressBoard::kMaxRuns);
  EXPECT_TRUE(board.Get("op0", "r"));   // running
  EXPECT_FALSE(board.Get("op1", "r"));  // the oldest finished
  EXPECT_TRUE(board.Get("late", "r"));
}

// Exactly 64 characters are accepted and 65 are not. A refused name becomes empty, which Get takes
// as a request for the latest run.
TEST(ProgressRunId, OnlyShortPlainTokens) {
  EXPECT_EQ(records::ProgressRunId("lq3k0x-ab_9"), "lq3k0x-ab_9");
  EXPECT_EQ(records::ProgressRunId(std::string(64, 'a')), std::string(64, 'a'));
  for (const std::string& bad : {std::string(), std::string(65, 'a'), std::string("a b"),
                                 std::string("a/b"), std::string("运行")}) {
    EXPECT_EQ(records::ProgressRunId(bad), "") << bad;
  }
}

}  // namespace
