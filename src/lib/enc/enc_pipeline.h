// The encoder's tree walk and its arithmetic coder on two threads. The walk never depends on the
// coder's state, only its stops at the budget do: the walk hands its coding steps over in blocks,
// marks where it would have asked whether the budget is spent, and the coder thread answers those
// questions in order, stopping at the first mark where the serial coder would have stopped.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "aritcode.h"
#include "block_queue.h"
#include "enc_steps.h"
#include "general3D.h"

// Where a walk writes its steps: blocks that the coder thread codes, or a buffer of a part of a walk.
class Step_Writer {
  public:
    void Put_Symbol(int symbol, Model_Table table, int m) { Put(Step_Word::Symbol(symbol, table, m)); }
    void Put_Bits(int n, int value)
    {
        if (unsigned(n) > unsigned(Step_Word::MAX_BITS)) [[unlikely]]
            Error("more bits than a coding step holds");
        Put(Step_Word::Bits(n, value));
    }
    // Where the serial walk asks whether the budget is spent: marks the step before; true once the
    // coder has stopped at an earlier mark, which the walk learns a few blocks late.
    bool Budget_Check()
    {
        if (next != block_begin)
            next[-1] |= Step_Word::CHECK;
        else
            check_first = true;
        return stopped->load(std::memory_order_relaxed);
    }

  protected:
    explicit Step_Writer(const std::atomic<bool>* stopped) : stopped(stopped) {}
    Step_Writer(const Step_Writer&) = delete;
    Step_Writer& operator=(const Step_Writer&) = delete;
    ~Step_Writer() = default;
    void Put(uint16_t step)
    {
        if (next == block_end) Block_Full();
        *next++ = step;
    }
    virtual void Block_Full() = 0;

    // The walk writes these at every step: a cache line of their own, or the coder thread's reads of
    // the members near them would stall on it.
    alignas(64) uint16_t* block_begin = nullptr;
    uint16_t* next = nullptr;
    uint16_t* block_end = nullptr;
    // A check came before any step here: it marks the step before this writer's first.
    bool check_first = false;
    const std::atomic<bool>* stopped;
};

// The steps of a part of a walk, kept until the parts before it are coded.
class Step_Buffer final : public Step_Writer {
  public:
    explicit Step_Buffer(const std::atomic<bool>& stopped);
    void Clear();

  private:
    friend class Step_Pipeline;
    void Block_Full() override;
    std::vector<uint16_t> storage;
};

class Step_Pipeline final : public Step_Writer {
  public:
    // `models` are numbered as Model_Table says; they and `coder` belong to the coder thread until
    // Finish() returns.
    Step_Pipeline(Encoder& coder, Adaptive_Model* models, long byte_budget);

    // The steps of a part of the walk, after those put so far; leaves `part` cleared.
    void Append(Step_Buffer& part);
    // Coded bytes so far, as of the last block the coder finished.
    long coded_bytes() const { return bytes_done.load(std::memory_order_relaxed); }
    // Codes what is left; returns whether the coder stopped at the budget. Rethrows the coder's error.
    bool Finish();
    const std::atomic<bool>& stop_flag() const { return queue.stopped(); }

  private:
    static constexpr size_t BLOCK_STEPS = size_t(1) << 15;
    static constexpr size_t BLOCKS = 8;

    void Block_Full() override { Hand_Over(); }
    void Hand_Over();
    bool Code_Block(const uint16_t* steps, size_t count);

    Encoder& coder;
    Adaptive_Model* models;
    long byte_budget;
    std::atomic<long> bytes_done{0};
    Block_Queue<uint16_t> queue;  // last: its thread uses the members above
};
