// The mask coder: masks of every shape come back bit for bit, and a coding cut short is refused.
#include "mask_coder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "zv3/zv3.h"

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
}  // namespace
