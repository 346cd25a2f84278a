// A binary mask (the background of a slab) coded voxel by voxel by an adaptive binary arithmetic
// coder, each voxel's probability learnt in the context of 12 neighbours already coded: 6 in its
// own slice, 6 in the slice before. The shapes of a brain-extracted volume's background run on
// from line to line and slice to slice, which run lengths and LZMA2 see only in part: on ch2bet's
// mask 14 kB against their 33 kB, on ch2better's 85 kB against 256 kB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// `mask`: nx x ny x nz values of 0 or 1, x fastest.
std::vector<uint8_t> Code_Mask(const std::vector<uint8_t>& mask, size_t nx, size_t ny, size_t nz);
// What a decoding holds beside the mask it gives back: two bordered slices.
size_t Mask_Slices_Bytes(size_t nx, size_t ny);
// The mask back from `size` coded bytes, which its decoding must not overrun; damage that keeps
// within them shows only in the mask's own checksum, which the caller keeps.
std::vector<uint8_t> Decode_Mask(const uint8_t* coded, size_t size, size_t nx, size_t ny, size_t nz,
                                 const std::string& what);
