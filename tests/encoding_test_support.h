// What the encoder's tests share: a volume of random coefficients with an encoder over it, and a
// whole lossless coding of one into memory.
#ifndef ENCODING_TEST_SUPPORT_H
#define ENCODING_TEST_SUPPORT_H

#include <random>
#include <vector>

#include "coding_test_support.h"
#include "enc_coder.h"

using Encoding_Setup = Coding_Setup<Tree_Encoder, Encoder>;

// Larger values in the coarser bands; 128 x 128 x 4 with two levels of each kind unless told otherwise.
inline void Random_Coefficients(Encoding_Setup& setup, unsigned seed, Image_Coord size = {128, 128, 4}, int levels = 2,
                                int temporal = 2)
{
    setup.Zero_Volume(size, levels, temporal);
    std::mt19937 rng(seed);
    for (int x = 0; x < size.x; ++x)
        for (int y = 0; y < size.y; ++y)
            for (int z = 0; z < size.z; ++z) {
                const int spread = x < 32 && y < 32 ? 400 : x < 64 && y < 64 ? 60 : 12;
                setup.Cell(x, y, z) = int(rng() % (2 * spread + 1)) - spread;
            }
}

// A whole lossless coding into memory, on objects of its own.
struct Memory_Coding : Encoding_Setup {
    Memory_Coding(unsigned seed, Image_Coord size, int levels, int temporal, bool narrow = false)
    {
        Random_Coefficients(*this, seed, size, levels, temporal);
        if (narrow) coder.narrow = image.narrow_cells();
        coder.threshold_bits = coder.Calc_Max_Image();
        coder.byte_budget = 1L << 40;
        data_file.open_memory();
    }
    std::vector<unsigned char> finish()
    {
        data_file.close_file();
        return data_file.memory;
    }
};

#endif
