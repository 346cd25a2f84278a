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
    block_begin = storage.data();
    next = block_begin + used;
    block_end = block_begin + storage.size();
}

Step_Pipeline::Step_Pipeline(Encoder& coder, Adaptive_Model* models, long byte_budget)
    : Step_Writer(nullptr), coder(coder), models(models), byte_budget(byte_budget),
      queue(BLOCK_STEPS, BLOCKS, [this](const uint16_t* steps, size_t count) {
          const bool go_on = Code_Block(steps, count);
          bytes_done.store(this->coder.bytes_used, std::memory_order_relaxed);
          return go_on;
      })
{
    stopped = &queue.stopped();
    block_begin = next = queue.first();
    block_end = block_begin + BLOCK_STEPS;
}

// Once the coder has stopped, what the walk still produces is never coded.
void Step_Pipeline::Hand_Over()
{
    block_begin = next = queue.Send(block_begin, size_t(next - block_begin));
    block_end = block_begin + BLOCK_STEPS;
}

void Step_Pipeline::Append(Step_Buffer& part)
{
    if (part.check_first && next != block_begin) next[-1] |= Step_Word::CHECK;
    for (const uint16_t* from = part.block_begin; from != part.next;) {
        if (next == block_end) Hand_Over();
        const size_t n = std::min(size_t(part.next - from), size_t(block_end - next));
        next = std::copy_n(from, n, next);
        from += n;
    }
    part.Clear();
}

bool Step_Pipeline::Finish()
{
    return queue.Finish(block_begin, size_t(next - block_begin));
}

// Returns false at the first mark where the budget is spent. Marks come as a coin toss: one test of
// the mark and the budget together, almost never true, in place of a branch on each mark.
bool Step_Pipeline::Code_Block(const uint16_t* steps, size_t count)
{
    Adaptive_Model* models = this->models;
    const long byte_budget = this->byte_budget;
    return coder.code_steps([=](Coder_State& state) {
        for (size_t i = 0; i < count; ++i) {
            const unsigned step = steps[i];
            const unsigned model = Step_Word::Model(step);
            if (model == Step_Word::RAW_BITS)
                state.code_bits(Step_Word::Count(step), Step_Word::Value(step));
            else
                state.code_symbol(Step_Word::Symbol_Of(step), models[model]);
            if (((step & Step_Word::CHECK) != 0) & (state.bytes_used >= byte_budget)) return false;
        }
        return true;
    });
}
