// Encoding forms of the four steps that touch the coded data.
#include <optional>
#include <system_error>
#include <type_traits>

#include "enc_coder.h"
#include "enc_walk.h"
#include "tree_passes.h"

template class Tree_Coder<Tree_Encoder>;

static int Magnitude(int value)
{
    return value < 0 ? -value : value;
}

// Codes one symbol for the whole group, even when no member reaches the threshold. Members with a
// zero entry in `bits` are passed over. The returned mask and `count` describe the same members,
// as Output_Signs() needs them.
int Tree_Encoder::Node_Transition(int state, const Image_Coord& pos, int* count)
{
    const int* bits = CONTEXTS.node_bits[state];
    int symbol = 0, result = 0, n = 0;
    for (int i = 0; i < 4; ++i)
        if (bits[i] != 0 && Magnitude(Member_Value(pos, i)) >= threshold) {
            symbol |= bits[i];
            result |= Significant_Bit(i);
            ++n;
        }
    Code_Symbol(symbol, Model_Table::node, CONTEXTS.model_number[state]);
    *count = n;
    return result;
}

// Packs the signs without gaps, in member order: if the mask holds members 1 and 3 with values 5
// and -7, member 3 gets bit 1 and Code_Bits(2, 2) follows. `count` must equal the number of
// members in the mask.
void Tree_Encoder::Output_Signs(int count, int mask, const Image_Coord& pos)
{
    int signs = 0;
    for (int i = 0, k = 0; i < 4; ++i)
        if (mask & Significant_Bit(i)) {
            if (Member_Value(pos, i) < 0) signs |= 1 << k;
            ++k;
        }
    Code_Bits(count, signs);
}

int Tree_Encoder::Desc_Transition(int state, const Image_Coord& pos)
{
    const int* bits = CONTEXTS.desc_bits[state];
    int symbol = 0, result = 0;
    for (int i = 0; i < 4; ++i)
        if (bits[i] != 0 && (*maxima)(pos.x + SHF_x[i], pos.y + SHF_y[i], pos.z) > threshold_bits) {
            symbol |= bits[i];
            result |= Set_Bit(i);
        }
    // A group with no settled set and some member left codes first whether any set is significant.
    if (state != 0 && (state & Node_Flags::SETS_SETTLED) == 0) {
        Code_Symbol(result == 0 ? 1 : 0, Model_Table::group, CONTEXTS.count0[state]);
        if (result == 0) return 0;
    }
    Code_Symbol(symbol, Model_Table::desc, CONTEXTS.model_number[state]);
    return result;
}

void Tree_Encoder::Process_Bits(int mask, const Image_Coord& pos)
{
    // The sign has to go first: 13 has no bit 2 set, while -13 & 2 is nonzero in two's complement.
    for (int i = 0; i < 4; ++i)
        if (mask & Significant_Bit(i)) Code_Bits(1, (Magnitude(Member_Value(pos, i)) & threshold) != 0);
}

int Tree_Encoder::Sorting_Pass()
{
    // The qualified call reaches the shared pass; an unqualified one would call this method again.
    return walk ? walk->Sorting_Pass() : Tree_Coder::Sorting_Pass();
}

int Tree_Encoder::Refinement_Pass()
{
    return walk ? walk->Refinement_Pass() : Tree_Coder::Refinement_Pass();
}

void Tree_Encoder::Code_Passes(int threads)
{
    if (threads <= 1) {
        Process_Image();
        return;
    }
    // The loop below finds a model's array by its number alone, which holds only if the three
    // arrays follow each other without gaps: number node + 2 is node_model[2].
    static_assert(int(Model_Table::node) == std::extent_v<decltype(group_model)> &&
                  int(Model_Table::desc) == int(Model_Table::node) + std::extent_v<decltype(node_model)> &&
                  MODEL_COUNT == int(Model_Table::desc) + std::extent_v<decltype(desc_model)>);
    // Declared ahead of the pipeline, which keeps a pointer to this table, so that it outlives the
    // worker thread.
    Adaptive_Model* models[MODEL_COUNT];
    for (int id = 0; id < MODEL_COUNT; ++id)
        models[id] = id < int(Model_Table::node)   ? &group_model[id]
                     : id < int(Model_Table::desc) ? &node_model[id - int(Model_Table::node)]
                                                   : &desc_model[id - int(Model_Table::desc)];
    std::optional<Step_Pipeline> coding;
    try {
        coding.emplace(data_file, models, byte_budget);
    } catch (const std::system_error&) {  // no thread to be had: the coding runs here
        Process_Image();
        return;
    }
    // Declared after `coding` and so destroyed first: the walkers' buffers refer to the pipeline's
    // stop flag.
    std::optional<Parallel_Walk> walkers;
    if (threads > 2) walkers.emplace(*this, *coding, threads - 1);
    pipeline = &*coding;
    steps = &*coding;
    walk = walkers ? &*walkers : nullptr;
    const auto detach = [this] {
        pipeline = nullptr;
        steps = nullptr;
        walk = nullptr;
    };
    try {
        Process_Image();
    } catch (...) {
        detach();
        throw;
    }
    detach();
    if (coding->Finish()) budget_reached = true;
}
