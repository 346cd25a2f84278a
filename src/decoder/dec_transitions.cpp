// Decoding forms of the four steps that touch the coded data: they rebuild the coefficients.
#include "decoder3D.h"

Decoder data_file;
const long& coded_bytes = data_file.bytes_used;

int Node_Transition(int state, const Image_Coord&, int* count)
{
    const int symbol = data_file.decode_symbol(node_model[model_number[state]]);
    const int* bits = node_bits[state];
    int result = 0, n = 0;
    for (int i = 0; i < 4; ++i)
        if (symbol & bits[i]) {
            result |= 1 << (2 * i);
            ++n;
        }
    *count = n;
    return result;
}

void Output_Signs(int count, int mask, const Image_Coord& pos)
{
    const int signs = data_file.decode_bits(count);
    for (int i = 0, k = 0; i < 4; ++i)
        if (mask & (1 << (2 * i))) {
            Member(image, pos, i) = (signs >> k) & 1 ? -act_value : act_value;
            ++k;
        }
}

int Desc_Transition(int state, const Image_Coord&)
{
    if (state != 0 && (state & 0xaa) == 0 && data_file.decode_symbol(group_model[count0[state]]) != 0) return 0;
    const int symbol = data_file.decode_symbol(desc_model[model_number[state]]);
    const int* bits = desc_bits[state];
    int result = 0;
    for (int i = 0; i < 4; ++i)
        if (symbol & bits[i]) result |= 2 << (2 * i);
    return result;
}

// A refinement bit halves the coder's interval exactly as a one-bit value does, but a comparison
// finds the half, where a value of several bits needs a division.
static int Decode_Halving()
{
    const long range = data_file.high - data_file.low + 1;
    const int bit = 2 * (data_file.value - data_file.low) + 1 >= range;
    if (bit)
        data_file.low += range >> 1;
    else
        data_file.high = data_file.low + (range >> 1) - 1;
    data_file.update_interval();
    return bit;
}

// Each bit halves the magnitude's interval; the value moves to the lower middle of the half kept.
void Process_Bits(int mask, const Image_Coord& pos)
{
    const int half = threshold > 1 ? threshold >> 1 : 1;
    for (int i = 0; i < 4; ++i)
        if (mask & (1 << (2 * i))) {
            const int d = Decode_Halving() ? half : half - threshold;
            int32_t& v = Member(image, pos, i);
            v = v >= 0 ? v + d : v - d;
        }
}
