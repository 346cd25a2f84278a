// The block queue: every block consumed once and in order on the queue's thread, an early stop,
// the consumer's error, and a queue let go before its end.
#include "block_queue.h"

#include <gtest/gtest.h>

#include <numeric>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// Fills blocks with 0, 1, 2, ... up to `items`, each block `block_items` long but the last.
bool Fill(Block_Queue<int>& queue, size_t block_items, int items)
{
    int* block = queue.first();
    size_t used = 0;
    for (int v = 0; v < items; ++v) {
        if (used == block_items) {
            block = queue.Send(block, used);
            used = 0;
        }
        block[used++] = v;
    }
    return queue.Finish(block, used);
}

TEST(Block_Queue, ConsumesEveryBlockInOrderOnItsOwnThread)
{
    for (const size_t blocks : {size_t(2), size_t(3), size_t(8)}) {
        SCOPED_TRACE(blocks);
        std::vector<int> seen;
        std::vector<std::thread::id> threads;
        Block_Queue<int> queue(7, blocks, [&](const int* items, size_t count) {
            seen.insert(seen.end(), items, items + count);
            threads.push_back(std::this_thread::get_id());
            return true;
        });
        EXPECT_FALSE(Fill(queue, 7, 1000));
        std::vector<int> expected(1000);
        std::iota(expected.begin(), expected.end(), 0);
        EXPECT_EQ(seen, expected);
        EXPECT_EQ(threads.size(), 143u);  // 142 full blocks and the last of 6 items
        for (const std::thread::id id : threads) EXPECT_NE(id, std::this_thread::get_id());
        EXPECT_FALSE(queue.stopped());
    }
}

// After the consumer's false, blocks handed over go nowhere and the filler gets its own block back.
TEST(Block_Queue, AConsumerThatStopsTakesNoMoreBlocks)
{
    int consumed = 0;
    Block_Queue<int> queue(4, 3, [&](const int*, size_t) { return ++consumed < 3; });
    EXPECT_TRUE(Fill(queue, 4, 400));
    EXPECT_EQ(consumed, 3);
    EXPECT_TRUE(queue.stopped());
}

TEST(Block_Queue, TheConsumersErrorComesOutOfFinish)
{
    Block_Queue<int> queue(4, 2, [](const int*, size_t count) -> bool {
        if (count > 0) throw std::runtime_error("consumer failed");
        return true;
    });
    EXPECT_THROW(Fill(queue, 4, 100), std::runtime_error);
    EXPECT_TRUE(queue.stopped());
}

// A filler that ends by an error lets its queue go without Finish: the consumer stops where it is.
TEST(Block_Queue, AQueueLetGoBeforeItsEndStopsItsConsumer)
{
    for (int sent : {0, 1, 5}) {
        int consumed = 0;
        {
            Block_Queue<int> queue(4, 2, [&](const int*, size_t) {
                ++consumed;
                return true;
            });
            int* block = queue.first();
            for (int k = 0; k < sent; ++k) block = queue.Send(block, 4);
        }
        EXPECT_LE(consumed, sent);
    }
}

}  // namespace
