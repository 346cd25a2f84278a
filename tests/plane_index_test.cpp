// The progressive index: each mark's prefix holds its bit plane whole, with the error it states.
#include "plane_index.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {
// Flat background, steps and a noisy block: planes whose ends and errors differ.
zv3::Volume Structured_Volume()
{
    zv3::Volume v{136, 128, 8, 2, 0, {}};
    std::mt19937 random(7);
    for (int f = 0; f < v.frames; ++f)
        for (int y = 0; y < v.lines; ++y)
            for (int x = 0; x < v.pixels_per_line; ++x) {
                // The flat part rises by 700 every 17 columns and by 5 each frame, reaching 4935
                // at most; the noise spans 9000 to 11999. The fixed seed gives the same samples on
                // every run.
                const bool noisy = x > 60 && y > 50;
                v.samples.push_back(uint16_t(noisy ? 9000 + random() % 3000 : (x / 17) * 700 + f * 5));
            }
    return v;
}

// Decodes the first `prefix` bytes and returns the plane ends the decoder reports. `budget` is the
// byte budget the coding was made with, 0 for none.
std::vector<size_t> Planes_Decoded(const std::vector<uint8_t>& coded, uint64_t prefix, uint64_t budget,
                                   zv3::Volume* decoded = nullptr)
{
    std::vector<size_t> ends;
    zv3::Decode_Options options;
    options.plane_ends = &ends;
    options.byte_budget = Prefix_Budget(prefix, coded.size(), budget);
    zv3::Volume volume = zv3::decode(coded.data(), size_t(prefix), options);
    if (decoded != nullptr) *decoded = std::move(volume);
    return ends;
}
}  // namespace

TEST(Plane_Index, EachPrefixHoldsItsPlaneWithTheStatedError)
{
    const zv3::Volume source = Structured_Volume();
    const std::vector<uint8_t> coded = zv3::encode(source);
    // The extent given is smaller than the coded 136 x 128 x 8, so the errors must leave out the
    // last 6 columns and 2 frames.
    const std::vector<Plane_Mark> marks = Plane_Index(coded, 0, &source, 130, 128, 6);
    ASSERT_EQ(marks.size(), size_t(zv3::read_header(coded).bit_planes));
    for (size_t p = 0; p < marks.size(); ++p) {
        SCOPED_TRACE(p);
        if (p > 0) {
            EXPECT_GT(marks[p].end, marks[p - 1].end);
        }
        zv3::Volume decoded;
        EXPECT_GE(Planes_Decoded(coded, marks[p].end, 0, &decoded).size(), p + 1);
        uint64_t largest = 0;
        for (int f = 0; f < 6; ++f)
            for (int y = 0; y < 128; ++y)
                for (int x = 0; x < 130; ++x) {
                    // The loops cover the 130 x 128 x 6 extent, but the stride stays that of the
                    // coded volume: frame 1 starts at sample 17408.
                    const size_t k = (size_t(f) * 128 + y) * 136 + x;
                    largest = std::max<uint64_t>(largest, std::abs(int(decoded.samples[k]) - int(source.samples[k])));
                }
        EXPECT_EQ(marks[p].max_error, largest);
    }
    EXPECT_EQ(marks.back().end, coded.size());
    EXPECT_EQ(marks.back().max_error, 0u);
    EXPECT_TRUE(std::isinf(Psnr_Of(marks.back())));
    // The last mark has no error and so an infinite PSNR; the one before it is the best finite
    // value to compare.
    EXPECT_GT(Psnr_Of(marks[marks.size() - 2]), Psnr_Of(marks.front()));
}

// A coding cut at a rate indexes the planes it holds whole; without the source the errors are unknown.
TEST(Plane_Index, ALossyCodingIndexesItsWholePlanes)
{
    const zv3::Volume source = Structured_Volume();
    zv3::Encode_Options options;
    // The samples take 278528 bytes, so this budget allows about a thirty-first of them and the
    // lowest planes are cut.
    options.byte_budget = 9000;
    const std::vector<uint8_t> coded = zv3::encode(source, options);
    const std::vector<Plane_Mark> marks = Plane_Index(coded, 9000, nullptr, 136, 128, 8);
    ASSERT_FALSE(marks.empty());
    EXPECT_LT(marks.size(), size_t(zv3::read_header(coded).bit_planes));
    // Not an equality, as the coding may end partway through a plane that gets no mark.
    EXPECT_LE(marks.back().end, coded.size());
    EXPECT_EQ(marks.back().max_error, UNKNOWN_ERROR);
    // Decoding the whole coding must report as many planes as the index marks.
    EXPECT_EQ(Planes_Decoded(coded, coded.size(), 9000).size(), marks.size());
}
