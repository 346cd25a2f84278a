// Decoding forms of the four steps that touch the coded data: they rebuild the coefficients.
#include "dec_coder.h"
#include "tree_passes.h"

template class Tree_Coder<Tree_Decoder>;

int Tree_Decoder::Node_Transition(int state, const Image_Coord&, int* count)
{
    // One symbol holds the decisions of the whole group; a member whose bit entry is 0 in this
    // state is never reported.
    const int symbol = data_file.decode_symbol(Model(Model_Table::node, CONTEXTS.model_number[state]));
    const int* bits = CONTEXTS.node_bits[state];
    int result = 0, n = 0;
    for (int i = 0; i < 4; ++i)
        if (symbol & bits[i]) {
            result |= Significant_Bit(i);
            ++n;
        }
    *count = n;
    return result;
}

void Tree_Decoder::Output_Signs(int count, int mask, const Image_Coord& pos)
{
    // The signs are packed without gaps, first chosen member in bit 0: with members 1 and 3
    // chosen, signs = 2 makes only member 3 negative. So count must equal the members in mask.
    const int signs = data_file.decode_bits(count);
    for (int i = 0, k = 0; i < 4; ++i)
        if (mask & Significant_Bit(i)) {
            Set_Member(pos, i, (signs >> k) & 1 ? -act_value : act_value);
            ++k;
        }
}

int Tree_Decoder::Desc_Transition(int state, const Image_Coord&)
{
    // A nonzero group symbol means that no set is significant, and no second symbol follows. The
    // condition must match the encoder's, or the two lose step.
    if (state != 0 && (state & Node_Flags::SETS_SETTLED) == 0 &&
        data_file.decode_symbol(Model(Model_Table::group, CONTEXTS.count0[state])) != 0)
        return 0;
    const int symbol = data_file.decode_symbol(Model(Model_Table::desc, CONTEXTS.model_number[state]));
    const int* bits = CONTEXTS.desc_bits[state];
    int result = 0;
    for (int i = 0; i < 4; ++i)
        if (symbol & bits[i]) result |= Set_Bit(i);
    return result;
}

// Each bit halves the magnitude's interval; the value moves to the lower middle of the half kept.
void Tree_Decoder::Process_Bits(int mask, const Image_Coord& pos)
{
    const int half = threshold > 1 ? threshold >> 1 : 1;
    for (int i = 0; i < 4; ++i)
        if (mask & Significant_Bit(i)) {
            // At threshold 8 a 1 bit adds 4 to the magnitude and a 0 bit takes 4 away, so -20
            // becomes -24 or -16; at threshold 1 the steps are 1 and 0.
            const int d = data_file.decode_halving() ? half : half - threshold;
            const int v = Member_Value(pos, i);
            Set_Member(pos, i, v >= 0 ? v + d : v - d);
        }
}
