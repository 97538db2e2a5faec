#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "core/prediction_blocks.h"

namespace vornix::core {
namespace {

using Eigen::Index;

TEST(PredictionBlockRows, FillTheArenaBudgetInWholeStepsAndNeverFallBelowTheLeastBlock) {
    struct Case {
        std::size_t row_elements;
    };
    // (b) and (c) as a prediction's arena holds them (input, three tensors a
    // hidden layer, two for the output), a single column, and rows too wide
    // for even the least block to fit the budget.
    for (const Case c : {Case{784 + 3 * (256 + 128) + 2 * 10}, Case{784 + 3 * (1024 + 1024) + 2 * 10}, Case{1}, Case{0},
                         Case{1 << 22}}) {
        const Index rows = prediction_block_rows(c.row_elements);
        const std::size_t width = c.row_elements == 0 ? 1 : c.row_elements;
        EXPECT_EQ(rows % min_block_rows, 0) << c.row_elements;
        EXPECT_GE(rows, min_block_rows) << c.row_elements;
        if (rows > min_block_rows) {
            EXPECT_LE(static_cast<std::size_t>(rows) * width * sizeof(float), block_arena_bytes) << c.row_elements;
            // One step more would not fit.
            EXPECT_GT(static_cast<std::size_t>(rows + min_block_rows) * width * sizeof(float), block_arena_bytes)
                << c.row_elements;
        }
    }
    EXPECT_EQ(prediction_block_rows(1 << 22), min_block_rows);
}

TEST(ThreadBlockRows, FillTheThreadBudgetInWholeStepsOrLeaveTheNetworkToTheTeam) {
    // (b) takes blocks of 208 rows and (c) of 80 (a row holds the input and
    // one width per layer); a network whose least block would overflow a
    // thread's budget, none.
    EXPECT_EQ(thread_block_rows(784 + 256 + 128 + 10), 208);
    EXPECT_EQ(thread_block_rows(784 + 1024 + 1024 + 10), 80);
    EXPECT_EQ(thread_block_rows(784 + 4096 + 10), 0);
    for (const std::size_t row_elements : {std::size_t(1), std::size_t(100), std::size_t(3144), std::size_t(4096)}) {
        const Index rows = thread_block_rows(row_elements);
        EXPECT_EQ(rows % min_block_rows, 0) << row_elements;
        EXPECT_GE(rows, min_thread_block_rows) << row_elements;
        EXPECT_LE(static_cast<std::size_t>(rows) * row_elements * sizeof(float), thread_block_bytes) << row_elements;
        EXPECT_GT(static_cast<std::size_t>(rows + min_block_rows) * row_elements * sizeof(float), thread_block_bytes)
            << row_elements;
    }
    EXPECT_EQ(thread_block_rows(thread_block_bytes / sizeof(float) / min_thread_block_rows + 1), 0);
}

TEST(PredictionBlocks, CoverEveryRowWithBlocksOfOneShapeEndingWithTheBatch) {
    struct Case {
        Index rows, block_rows;
    };
    for (const Case c : {Case{0, 16}, Case{1, 16}, Case{16, 16}, Case{17, 16}, Case{31, 16}, Case{32, 16}, Case{33, 16},
                         Case{1000, 288}, Case{1000001, 2048}}) {
        const Index blocks = block_count(c.rows, c.block_rows);
        ASSERT_GE(blocks, 1);
        const Index height = std::min(c.rows, c.block_rows);
        std::vector<int> times_covered(static_cast<std::size_t>(c.rows), 0);
        Index previous_start = -1;
        for (Index block = 0; block < blocks; ++block) {
            const Index start = block_start(c.rows, c.block_rows, block);
            EXPECT_GT(start, previous_start) << c.rows << " rows, block " << block;
            EXPECT_GE(start, 0);
            ASSERT_LE(start + height, c.rows) << c.rows << " rows, block " << block;
            // No gap between a block and the one before it.
            if (block > 0) {
                EXPECT_LE(start, previous_start + height) << c.rows << " rows, block " << block;
            }
            for (Index row = start; row < start + height; ++row) ++times_covered[static_cast<std::size_t>(row)];
            previous_start = start;
        }
        if (c.rows > 0) {
            EXPECT_EQ(previous_start + height, c.rows) << c.rows << " rows";
        }
        for (Index row = 0; row < c.rows; ++row) {
            EXPECT_GE(times_covered[static_cast<std::size_t>(row)], 1) << c.rows << " rows, row " << row;
        }
        // As few blocks as cover the batch: one fewer would leave rows out.
        EXPECT_LT((blocks - 1) * height, std::max<Index>(c.rows, 1)) << c.rows << " rows";
    }
}

}  // namespace
}  // namespace vornix::core
