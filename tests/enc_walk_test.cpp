// The encoder's walk over several threads: the crew runs every task once, and the walk in parts
// codes the serial walk's bytes, lossless or stopped at a budget.
#include "enc_walk.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "encoding_test_support.h"

namespace {

TEST(Walk_Crew, RunsEveryTaskOnceInEveryRound)
{
    for (int helpers : {0, 1, 5}) {
        Walk_Crew crew(helpers);
        for (size_t count : {size_t(0), size_t(1), size_t(3), size_t(1000)}) {
            std::vector<std::atomic<int>> runs(count);
            crew.Run(count, [&](size_t k) { runs[k].fetch_add(1); });
            for (size_t k = 0; k < count; ++k) ASSERT_EQ(runs[k].load(), 1) << helpers << " helpers, task " << k;
        }
    }
}

TEST(Walk_Crew, AFailedTaskFailsItsRoundAndTheCrewGoesOn)
{
    Walk_Crew crew(3);
    std::atomic<int> runs{0};
    EXPECT_THROW(crew.Run(100,
                          [&](size_t k) {
                              runs.fetch_add(1);
                              if (k == 17) throw std::runtime_error("task 17");
                          }),
                 std::runtime_error);
    EXPECT_EQ(runs.load(), 100);  // the other tasks of the round still ran
    runs = 0;
    crew.Run(10, [&](size_t) { runs.fetch_add(1); });
    EXPECT_EQ(runs.load(), 10);
}

// A volume whose passes hold rounds of several parts: the walk on 2 to 7 threads (the coder's own
// beside them) codes the serial bytes; at a budget it stops at the serial coding's byte.
TEST(Parallel_Walk, CodesTheSerialWalksBytes)
{
    const auto code = [](int threads, long budget) {
        Memory_Coding coding(4, {256, 256, 8}, 3, 2);
        coding.coder.byte_budget = budget;
        coding.coder.Code_Passes(threads);
        return std::make_pair(coding.finish(), coding.coder.budget_reached);
    };
    for (long budget : {1L << 40, 20000L}) {
        SCOPED_TRACE(budget);
        const auto serial = code(1, budget);
        EXPECT_EQ(serial.second, budget < (1L << 40));
        for (int threads : {3, 4, 8}) EXPECT_TRUE(code(threads, budget) == serial) << threads << " threads";
    }
}

}  // namespace
