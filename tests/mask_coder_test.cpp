// The mask coder: masks of every shape come back bit for bit, a coding cut short is refused and
// one padded decodes as coded.
#include "mask_coder.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>

#include "zv3/zv3.h"

// The bytes allocated and not yet freed, and the most of them since a test last reset it, counted
// by the allocator's own size of each block. Not inlined, so that the compiler pairs no free() with
// a new at a call site.
std::atomic<size_t> live_bytes{0}, peak_bytes{0};

__attribute__((noinline)) void* operator new(size_t size)
{
    void* block = std::malloc(size);
    if (block == nullptr) throw std::bad_alloc();
    const size_t now = live_bytes += malloc_usable_size(block);
    for (size_t peak = peak_bytes; now > peak && !peak_bytes.compare_exchange_weak(peak, now);) {
    }
    return block;
}

__attribute__((noinline)) void operator delete(void* p) noexcept
{
    if (p == nullptr) return;
    live_bytes -= malloc_usable_size(p);
    std::free(p);
}

__attribute__((noinline)) void operator delete(void* p, size_t) noexcept
{
    operator delete(p);
}

namespace {
struct Mask_Case {
    const char* name;
    size_t nx, ny, nz;
    std::function<bool(size_t x, size_t y, size_t z)> background;
};
void PrintTo(const Mask_Case& c, std::ostream* os)
{
    *os << c.name;
}

std::vector<uint8_t> Mask_Of(const Mask_Case& c)
{
    std::vector<uint8_t> mask(c.nx * c.ny * c.nz);
    for (size_t z = 0, k = 0; z < c.nz; ++z)
        for (size_t y = 0; y < c.ny; ++y)
            for (size_t x = 0; x < c.nx; ++x) mask[k++] = c.background(x, y, z);
    return mask;
}

double Distance(size_t x, size_t y, size_t z, double c)
{
    return std::sqrt((x - c) * (x - c) + (y - c) * (y - c) + (z - c / 2) * (z - c / 2));
}

class Masks : public testing::TestWithParam<Mask_Case> {};

TEST_P(Masks, ComeBackBitForBit)
{
    const Mask_Case& c = GetParam();
    const std::vector<uint8_t> mask = Mask_Of(c);
    const std::vector<uint8_t> coded = Code_Mask(mask, c.nx, c.ny, c.nz);
    EXPECT_EQ(Decode_Mask(coded.data(), coded.size(), c.nx, c.ny, c.nz, "mask"), mask);
    // Bytes after the coding are not read: it decodes as what was coded.
    std::vector<uint8_t> padded = coded;
    padded.insert(padded.end(), {0xff, 0xff, 0x00, 0x5a});
    EXPECT_EQ(Decode_Mask(padded.data(), padded.size(), c.nx, c.ny, c.nz, "mask"), mask);
    EXPECT_THROW(
        try {
            Decode_Mask(coded.data(), coded.size() - 1, c.nx, c.ny, c.nz, "stream 3");
        } catch (const zv3::Codec_Error& e) {
            EXPECT_STREQ(e.what(), "stream 3 is damaged: its background mask runs past its bytes");
            throw;
        },
        zv3::Codec_Error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Masks,
    testing::Values(Mask_Case{"BallWithHoles", 40, 40, 20,
                              [](size_t x, size_t y, size_t z) {
                                  return Distance(x, y, z, 20) > 15 || (x % 9 == 4 && y % 7 == 3) ||
                                         Distance(x, y, z, 20) < 4;
                              }},
                    Mask_Case{"ForegroundTouchingTheEdges", 33, 17, 9,
                              [](size_t x, size_t y, size_t z) { return Distance(x, y, z, 16) > 25; }},
                    Mask_Case{"AllBackground", 20, 30, 4, [](size_t, size_t, size_t) { return true; }},
                    Mask_Case{"NoBackground", 20, 30, 4, [](size_t, size_t, size_t) { return false; }},
                    Mask_Case{"Noise", 25, 19, 7,
                              [](size_t x, size_t y, size_t z) { return (x * 7919 + y * 104729 + z * 31) % 3; }},
                    Mask_Case{"OneVoxel", 1, 1, 1, [](size_t, size_t, size_t) { return true; }},
                    Mask_Case{"OneLine", 300, 1, 1, [](size_t x, size_t, size_t) { return x < 100 || x > 220; }}),
    [](const testing::TestParamInfo<Mask_Case>& info) { return std::string(info.param.name); });

// The coder learns: a smooth shape codes to a small share of its voxels.
TEST(Mask_Coder, SmoothShapesCodeSmall)
{
    const Mask_Case ball{"", 64, 64, 32, [](size_t x, size_t y, size_t z) { return Distance(x, y, z, 32) > 20; }};
    EXPECT_LT(Code_Mask(Mask_Of(ball), 64, 64, 32).size(), 64u * 64 * 32 / 8 / 20);
}
// A decoding holds the mask it gives back and two slices beside it, whatever the mask's shape:
// slices of one voxel take no copy of many bytes a voxel.
TEST(Mask_Coder, DecodingHoldsTheMaskAndTwoSlices)
{
    for (const auto& [nx, ny, nz] : {std::tuple<size_t, size_t, size_t>{1, 1, 20000}, {1, 300, 60}, {64, 64, 16}}) {
        std::vector<uint8_t> mask(nx * ny * nz);
        for (size_t k = 0; k < mask.size(); ++k) mask[k] = k % 7 < 3;
        const std::vector<uint8_t> coded = Code_Mask(mask, nx, ny, nz);
        const size_t before = live_bytes;
        peak_bytes = before;
        EXPECT_EQ(Decode_Mask(coded.data(), coded.size(), nx, ny, nz, "mask"), mask);
        EXPECT_LE(peak_bytes - before, mask.size() + Mask_Slices_Bytes(nx, ny) + 256)
            << nx << " x " << ny << " x " << nz;
    }
}
}  // namespace
