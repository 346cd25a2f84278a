// The encoder's coding step: one 16-bit word for each symbol or group of bits that the tree walk
// codes, handed from the walk to the coder thread, which codes the steps in order.
//
//   bit  15      CHECK: the serial walk asks after this step whether the budget is spent
//   bits 14..8   the model's number in the tree coder's block (Model_Table), or RAW_BITS: none
//   bits  7..0   with a model: the symbol (a model has at most 16)
//                without: bits 7..4 the count n of bits (0 to MAX_BITS), bits 3..0 their value
#pragma once

#include <cstdint>

#include "tree_models.h"

namespace Step_Word {
constexpr uint16_t CHECK = 0x8000;
constexpr int MODEL_SHIFT = 8;
constexpr unsigned MODEL_MASK = 0x7F;
constexpr unsigned RAW_BITS = MODEL_MASK;
constexpr int COUNT_SHIFT = 4;
constexpr unsigned FIELD_MASK = 0xF;
constexpr int MAX_BITS = 4;  // the members of a group: the most bits a step codes
static_assert(MODEL_COUNT <= int(RAW_BITS), "every model's number lies below RAW_BITS");

constexpr uint16_t Symbol(int symbol, Model_Table table, int m)
{
    return uint16_t((int(table) + m) << MODEL_SHIFT | symbol);
}
// The value modulo 2^n, as the coder codes it; n must be from 0 to MAX_BITS.
constexpr uint16_t Bits(int n, int value)
{
    return uint16_t(RAW_BITS << MODEL_SHIFT | unsigned(n) << COUNT_SHIFT | (unsigned(value) & ((1u << n) - 1)));
}
constexpr unsigned Model(unsigned step)
{
    return (step >> MODEL_SHIFT) & MODEL_MASK;
}
constexpr int Symbol_Of(unsigned step)
{
    return int(step & 0xFF);
}
constexpr int Count(unsigned step)
{
    return int((step >> COUNT_SHIFT) & FIELD_MASK);
}
constexpr int Value(unsigned step)
{
    return int(step & FIELD_MASK);
}
}  // namespace Step_Word
