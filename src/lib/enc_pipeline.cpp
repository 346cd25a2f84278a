/*
 * Carries the coding steps of a tree walk to a worker thread that codes them in order. The walk
 * fills one block at a time; a full block is queued, coded by the worker and put back on the free
 * list. One lock and one condition variable serve both lists, and an atomic flag tells the walk
 * that coding ended early. A growing buffer keeps the steps of a part until they are appended
 * behind the earlier ones. Finish() has to be called for the last block to be coded; destroying
 * the pipeline without it drops what is still queued.
 */
#include "enc_pipeline.h"

#include <algorithm>

Step_Buffer::Step_Buffer(const std::atomic<bool>& stopped) : Step_Writer(&stopped), storage(size_t(1) << 12)
{
    Clear();
}

void Step_Buffer::Clear()
{
    block_begin = next = storage.data();
    block_end = block_begin + storage.size();
    check_first = false;
}

// One block that grows: the steps stay in order.
void Step_Buffer::Block_Full()
{
    const size_t used = storage.size();
    storage.resize(2 * used);
    // resize() may move the storage, so all three pointers are set anew: a full buffer of 4096
    // steps goes on at index 4096 of 8192.
    block_begin = storage.data();
    next = block_begin + used;
    block_end = block_begin + storage.size();
}

Step_Pipeline::Step_Pipeline(Encoder& coder, Adaptive_Model* const* models, long byte_budget)
    : Step_Writer(&stopped_flag), coder(coder), models(models), byte_budget(byte_budget), storage(BLOCKS * BLOCK_STEPS)
{
    for (size_t k = 1; k < BLOCKS; ++k) free_blocks.push_back(storage.data() + k * BLOCK_STEPS);
    block_begin = next = storage.data();
    block_end = block_begin + BLOCK_STEPS;
    worker = std::thread([this] { Run(); });
}

Step_Pipeline::~Step_Pipeline()
{
    Stop_Thread();
}

void Step_Pipeline::Stop_Thread()
{
    if (!worker.joinable()) return;
    {
        std::lock_guard<std::mutex> hold(lock);
        abandoned = true;
    }
    changed.notify_all();
    worker.join();
}

void Step_Pipeline::Send(size_t steps)
{
    std::unique_lock<std::mutex> hold(lock);
    full.emplace_back(block_begin, steps);
    changed.notify_all();
    // Holds the walk back while no block is free. A worker that stops early still returns its
    // block, which ends this wait.
    changed.wait(hold, [this] { return !free_blocks.empty(); });
    block_begin = next = free_blocks.back();
    free_blocks.pop_back();
    block_end = block_begin + BLOCK_STEPS;
}

void Step_Pipeline::Hand_Over()
{
    // Once the coder has stopped, what the walk still produces is never coded.
    if (stopped_flag.load(std::memory_order_relaxed))
        next = block_begin;
    else
        Send(size_t(next - block_begin));
}

void Step_Pipeline::Append(Step_Buffer& part)
{
    if (part.check_first && next != block_begin) next[-1] |= CHECK;
    for (const uint16_t* from = part.block_begin; from != part.next;) {
        // A full block leaves only when another step is waiting, so the last step put stays within
        // reach of a later CHECK mark.
        if (next == block_end) Hand_Over();
        const size_t n = std::min(size_t(part.next - from), size_t(block_end - next));
        next = std::copy_n(from, n, next);
        from += n;
    }
    part.Clear();
}

bool Step_Pipeline::Finish()
{
    {
        std::lock_guard<std::mutex> hold(lock);
        // Queued even when empty: the worker tests walk_done only after it has taken a block.
        full.emplace_back(block_begin, size_t(next - block_begin));
        walk_done = true;
    }
    changed.notify_all();
    worker.join();
    if (failure) std::rethrow_exception(failure);
    return stopped_flag.load();
}

// Returns false at the first mark where the budget is spent.
bool Step_Pipeline::Code_Block(const uint16_t* steps, size_t count)
{
    Encoder& coder = this->coder;
    Adaptive_Model* const* models = this->models;
    const long byte_budget = this->byte_budget;
    for (size_t i = 0; i < count; ++i) {
        const unsigned step = steps[i];
        const unsigned model = (step >> MODEL_SHIFT) & RAW_BITS;
        if (model == RAW_BITS)
            coder.code_bits(int(step >> COUNT_SHIFT) & 0xf, int(step & 0xf));
        else
            coder.code_symbol(int(step & 0xff), *models[model]);
        // The marked step itself is already coded when the budget is tested, so the output may end
        // somewhat above the budget.
        if ((step & CHECK) != 0 && coder.bytes_used >= byte_budget) return false;
    }
    return true;
}

void Step_Pipeline::Run()
{
    std::unique_lock<std::mutex> hold(lock);
    for (;;) {
        changed.wait(hold, [this] { return abandoned || !full.empty(); });
        if (abandoned) return;
        const auto [steps, count] = full.front();
        full.erase(full.begin());
        hold.unlock();
        bool go_on = false;
        try {
            go_on = Code_Block(steps, count);
        } catch (...) {
            failure = std::current_exception();
        }
        bytes_done.store(coder.bytes_used, std::memory_order_relaxed);
        // Set before the block is freed under the lock, so a walk that gets this block back sees
        // the flag at its next hand-over. An error takes the same way out, and Finish() rethrows
        // it after the join.
        if (!go_on) stopped_flag.store(true);
        hold.lock();
        free_blocks.push_back(steps);
        changed.notify_all();
        if (!go_on || (walk_done && full.empty())) return;
    }
}
