// A general-purpose lossless coder for the streams that bit planes code badly (label maps, masks,
// the low bits of floats): LZMA2 at its strongest preset, without the .xz framing, and the
// run-length form that helps it on the sparsest maps. LZMA2 beside zstd at its strongest (-22),
// on the 9 atlases of mricron-data: 5 to 18 % smaller (zstd only on the sparsest, by 4 %), and
// decoding 12 ms against zstd's 6 ms for aal's 7 million voxels, where the core coder takes 210 ms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

std::vector<uint8_t> General_Compress(const uint8_t* bytes, size_t size);
// Exactly `size` bytes back from `coded`, all of which they must take; damage of any kind is
// refused with a message that begins with `what`.
std::vector<uint8_t> General_Decompress(const uint8_t* coded, size_t coded_size, size_t size, const std::string& what);

// Unsigned LEB128: seven bits a byte, the low ones first, the top bit set on all but the last.
void Put_Varint(uint64_t value, std::vector<uint8_t>& out);
// The varint at `at`, which moves past it; refuses one that runs past `size` or beyond 64 bits.
uint64_t Get_Varint(const uint8_t* bytes, size_t size, size_t& at, const std::string& what);

// Values as runs of one value: the run count (a varint), the values of the runs (pel_bytes each,
// little-endian), then their lengths (varints).
std::vector<uint8_t> Run_Lengths(const std::vector<uint16_t>& values, int pel_bytes);
// The `count` values back; refuses runs that do not fill exactly `count` values.
std::vector<uint16_t> From_Run_Lengths(const std::vector<uint8_t>& runs, int pel_bytes, size_t count,
                                       const std::string& what);
