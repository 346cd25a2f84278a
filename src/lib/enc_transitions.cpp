// Encoding forms of the four steps that touch the coded data.
#include "enc_coder.h"
#include "tree_passes.h"

template class Tree_Coder<Tree_Encoder>;

static int Magnitude(int value)
{
    return value < 0 ? -value : value;
}

int Tree_Encoder::Node_Transition(int state, const Image_Coord& pos, int* count)
{
    const int* bits = CONTEXTS.node_bits[state];
    int symbol = 0, result = 0, n = 0;
    for (int i = 0; i < 4; ++i)
        if (bits[i] != 0 && Magnitude(Member(image, pos, i)) >= threshold) {
            symbol |= bits[i];
            result |= Significant_Bit(i);
            ++n;
        }
    data_file.code_symbol(symbol, node_model[CONTEXTS.model_number[state]]);
    *count = n;
    return result;
}

void Tree_Encoder::Output_Signs(int count, int mask, const Image_Coord& pos)
{
    int signs = 0;
    for (int i = 0, k = 0; i < 4; ++i)
        if (mask & Significant_Bit(i)) {
            if (Member(image, pos, i) < 0) signs |= 1 << k;
            ++k;
        }
    data_file.code_bits(count, signs);
}

int Tree_Encoder::Desc_Transition(int state, const Image_Coord& pos)
{
    const int* bits = CONTEXTS.desc_bits[state];
    int symbol = 0, result = 0;
    for (int i = 0; i < 4; ++i)
        if (bits[i] != 0 && max_image(pos.x + SHF_x[i], pos.y + SHF_y[i], pos.z) > threshold_bits) {
            symbol |= bits[i];
            result |= Set_Bit(i);
        }
    // A group with no settled set and some member left codes first whether any set is significant.
    if (state != 0 && (state & Node_Flags::SETS_SETTLED) == 0) {
        data_file.code_symbol(result == 0 ? 1 : 0, group_model[CONTEXTS.count0[state]]);
        if (result == 0) return 0;
    }
    data_file.code_symbol(symbol, desc_model[CONTEXTS.model_number[state]]);
    return result;
}

void Tree_Encoder::Process_Bits(int mask, const Image_Coord& pos)
{
    for (int i = 0; i < 4; ++i)
        if (mask & Significant_Bit(i)) data_file.code_bits(1, (Magnitude(Member(image, pos, i)) & threshold) != 0);
}
