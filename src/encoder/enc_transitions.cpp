// Encoding forms of the four steps that touch the coded data.
#include "encoder3D.h"

Encoder data_file;
// A reference, so it follows bytes_used as bytes leave the coder.
const long& coded_bytes = data_file.bytes_used;

static int Magnitude(int value)
{
    return value < 0 ? -value : value;
}

// Codes as one symbol which of the four members reach the threshold, passing over those whose
// entry in the state's row is 0. The result marks member i at bit 2i: members 0 and 3 give 0x41
// and a count of 2, the form that Output_Signs reads.
int Node_Transition(int state, const Image_Coord& pos, int* count)
{
    const int* bits = node_bits[state];
    int symbol = 0, result = 0, n = 0;
    for (int i = 0; i < 4; ++i)
        if (bits[i] != 0 && Magnitude(Member(image, pos, i)) >= threshold) {
            symbol |= bits[i];
            result |= 1 << (2 * i);
            ++n;
        }
    data_file.code_symbol(symbol, node_model[model_number[state]]);
    *count = n;
    return result;
}

void Output_Signs(int count, int mask, const Image_Coord& pos)
{
    // Signs are packed in member order: with mask 0x41 and only member 3 negative, signs is 2,
    // coded in two bits.
    int signs = 0;
    for (int i = 0, k = 0; i < 4; ++i)
        if (mask & (1 << (2 * i))) {
            if (Member(image, pos, i) < 0) signs |= 1 << k;
            ++k;
        }
    data_file.code_bits(count, signs);
}

int Desc_Transition(int state, const Image_Coord& pos)
{
    const int* bits = desc_bits[state];
    int symbol = 0, result = 0;
    for (int i = 0; i < 4; ++i)
        if (bits[i] != 0 && max_image(pos.x + SHF_x[i], pos.y + SHF_y[i], pos.z) > threshold_bits) {
            symbol |= bits[i];
            result |= 2 << (2 * i);
        }
    // A nonzero state without odd bits codes a flag first; when no member passes, that flag
    // replaces the symbol.
    if (state != 0 && (state & 0xaa) == 0) {
        data_file.code_symbol(result == 0 ? 1 : 0, group_model[count0[state]]);
        if (result == 0) return 0;
    }
    data_file.code_symbol(symbol, desc_model[model_number[state]]);
    return result;
}

void Process_Bits(int mask, const Image_Coord& pos)
{
    for (int i = 0; i < 4; ++i)
        if (mask & (1 << (2 * i))) data_file.code_bits(1, (Magnitude(Member(image, pos, i)) & threshold) != 0);
}
