// Header of the coded file, the volume a decoding starts from, and how a rate becomes a byte budget.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "coded_file.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Bit widths of the header fields in file order: the high bits of x, then of y, the low bytes of x
// and y, z, threshold_bits, pel_bytes less one, smoothing, mean_shift, mean, the two level counts
// and the two frame numbers. They add up to 83 bits. A width of 640 is split into 2 and 128, as 2
// * 256 + 128 = 640.
const int FIELD_WIDTHS[14] = {6, 6, 8, 8, 8, 5, 1, 3, 4, 10, 3, 3, 9, 9};

class Header_Files : public testing::Test {
  protected:
    // Codes the header alone into an open-ended file; returns bytes_used right after the header.
    long write(const Coded_Header& header)
    {
        Encoder coder;
        coder.open_file(name.c_str());
        Code_Header(coder, header);
        // Taken before the file is closed, because closing flushes the coder and would add to the
        // count.
        const long after_header = coder.bytes_used;
        coder.close_file();
        return after_header;
    }
    // Unsigned bytes let values such as 0xe2 be compared and masked without sign extension.
    Bytes bytes() const
    {
        const std::string file = Read_File(name);
        return Bytes(file.begin(), file.end());
    }
    // Reads the fields by width alone, without Decode_Header, so an error made alike in coding and
    // decoding the header still shows.
    std::vector<int> raw_fields() const
    {
        Decoder coder;
        coder.open_file(name.c_str());
        std::vector<int> fields;
        for (int width : FIELD_WIDTHS) fields.push_back(coder.decode_bits(width));
        coder.close_file();
        return fields;
    }
    Coded_Header read() const
    {
        Decoder coder;
        coder.open_file(name.c_str());
        const Coded_Header h = Decode_Header(coder);
        coder.close_file();
        return h;
    }

    // Must stay declared before name, whose initializer calls it; members are initialized in
    // declaration order.
    const Temp_Folder folder{"coded_file_test"};
    const std::string name = folder.file("coded");
};

// Flattens a header so that one comparison covers it and a failure prints all values. It gives 12
// numbers against 14 raw fields, because x and y take two fields each.
std::vector<int> Values(const Coded_Header& h)
{
    return {h.dimension.x, h.dimension.y, h.dimension.z,    h.threshold_bits,  h.pel_bytes,   h.smoothing,
            h.mean_shift,  h.mean,        h.pyramid_levels, h.temporal_levels, h.first_frame, h.last_frame};
}

const Coded_Header WORKED = {{640, 480, 20}, 14, 1, 0, 0, 512, 5, 2, 0, 19};

TEST_F(Header_Files, WorkedExampleGivesItsBytesAndDecodesBack)
{
    // One leading byte plus the 80 header bits that fill whole bytes make 11; the remaining 3 of
    // the 83 bits are still waiting in the coder.
    EXPECT_EQ(write(WORKED), 11);
    const Bytes file = bytes();
    ASSERT_EQ(file.size(), 12u);
    // Fields go out highest bit first and fill each byte from its lowest position. After the
    // leading 0x6f, 2 in six bits (000010) and the first two zeros of 1 give 0,0,0,0,1,0,0,0,
    // which is 0x10.
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 11),
              (Bytes{0x6f, 0x10, 0x18, 0x70, 0x80, 0xe2, 0x00, 0x02, 0xa8, 0x00, 0x40}));
    // The last three header bits 0, 1, 1 take the lowest positions; the flush follows them.
    EXPECT_EQ(file[11] & 0x07, 0x06);
    EXPECT_EQ(raw_fields(), (std::vector<int>{2, 1, 128, 224, 20, 14, 0, 0, 0, 512, 5, 2, 0, 19}));
    EXPECT_EQ(Values(read()), Values(WORKED));
}

TEST_F(Header_Files, FieldsAtTheEdgesOfTheirWidths)
{
    // The decoded header is listed apart from the coded one because a field keeps just its low
    // bits: 256 frames come back as 0, and first frame 600 as 600 - 512 = 88.
    const struct {
        const char* what;
        Coded_Header header;
        std::vector<int> fields;
        Coded_Header decoded;
    } cases[] = {
        {"8192 wide",
         {{8192, 64, 4}, 9, 1, 0, 0, 3, 5, 1, 0, 3},
         {32, 0, 0, 64, 4, 9, 0, 0, 0, 3, 5, 1, 0, 3},
         {{8192, 64, 4}, 9, 1, 0, 0, 3, 5, 1, 0, 3}},
        {"255 wide, two bytes per pixel, every field full",
         {{255, 16383, 255}, 31, 2, 7, 15, 1023, 7, 7, 511, 511},
         {0, 63, 255, 255, 255, 31, 1, 7, 15, 1023, 7, 7, 511, 511},
         {{255, 16383, 255}, 31, 2, 7, 15, 1023, 7, 7, 511, 511}},
        {"256 frames",
         {{256, 256, 256}, 12, 1, 2, 1, 700, 4, 3, 0, 255},
         {1, 1, 0, 0, 0, 12, 0, 2, 1, 700, 4, 3, 0, 255},
         {{256, 256, 0}, 12, 1, 2, 1, 700, 4, 3, 0, 255}},
        {"frame numbers beyond 511",
         {{128, 128, 8}, 7, 1, 0, 0, 0, 2, 2, 600, 1023},
         {0, 0, 128, 128, 8, 7, 0, 0, 0, 0, 2, 2, 88, 511},
         {{128, 128, 8}, 7, 1, 0, 0, 0, 2, 2, 88, 511}},
    };
    for (const auto& c : cases) {
        // The size does not depend on the values, since the widths are fixed.
        EXPECT_EQ(write(c.header), 11) << c.what;
        const Bytes file = bytes();
        ASSERT_FALSE(file.empty());
        EXPECT_EQ(file[0], 'o');
        EXPECT_EQ(raw_fields(), c.fields) << c.what;
        EXPECT_EQ(Values(read()), Values(c.decoded)) << c.what;
    }
}

TEST_F(Header_Files, CodingContinuesRightAfterTheHeader)
{
    Encoder coder;
    coder.open_file(name.c_str());
    Code_Header(coder, WORKED);
    // The coding interval is back at its full range with no bits pending, so whatever is coded
    // next starts as in a fresh coder.
    EXPECT_EQ(coder.low, 0);
    EXPECT_EQ(coder.high, 65535);
    EXPECT_EQ(coder.bits_to_follow, 0);
    coder.code_bits(10, 0x3A5);
    coder.close_file();

    Decoder reader;
    reader.open_file(name.c_str());
    EXPECT_EQ(Values(Decode_Header(reader)), Values(WORKED));
    // These bits can be read only after Decode_Header has consumed exactly the header's 83 bits;
    // one bit more or less would shift the value.
    EXPECT_EQ(reader.decode_bits(10), 0x3A5);
    reader.close_file();
}

// The header read back is all a decoding has: the volume prepared from it must take the encoder's
// coefficients and recover the encoder's pixels, whatever the volume held before.
TEST_F(Header_Files, DecodedHeaderPreparesTheVolumeThatRecoversThePixels)
{
    const struct {
        Image_Coord size;
        int pel_bytes, smoothing, levels, temporal, first;
        bool shifted;  // a mean too large for the mean field alone
    } cases[] = {
        {{100, 72, 8}, 1, 3, 2, 2, 40, false},
        {{64, 64, 4}, 2, 7, 3, 1, 500, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pel_bytes);
        Image_BW source;
        source.reset(c.size, 0, 0);
        source.pel_bytes = c.pel_bytes;
        source.Read_dim(c.first, c.first + c.size.z - 1);
        // The seed depends on the case alone, so a failure can be repeated with the same pixels.
        Random random{uint64_t(c.size.x + c.first)};
        std::vector<int32_t> pixels;
        // Fills the whole pyramid_dim, not just the image size, and keeps a copy because transform
        // replaces the pixels in coeff by coefficients.
        for (int x = 0; x < source.pyramid_dim.x; ++x)
            for (int y = 0; y < source.pyramid_dim.y; ++y)
                for (int z = 0; z < source.pyramid_dim.z; ++z)
                    pixels.push_back(source.coeff[x][y][z] = random.in(0, c.pel_bytes == 2 ? 65535 : 255));
        source.transform(c.smoothing, c.levels, c.temporal);
        // Makes sure the random pixels really exercise the intended case: two-byte values average
        // near 32768, far above the 1023 that ten bits hold, while one-byte values average near
        // 128.
        ASSERT_EQ(source.mean_shift > 0, c.shifted);

        // Built only after transform, which settles the mean, its shift, the smoothing and the
        // levels that the header must carry.
        write({source.dimension, 12, source.pel_bytes, source.smoothing, source.mean_shift, source.mean,
               source.pyramid_levels, source.temporal_levels, source.first_frame, source.last_frame});
        const Coded_Header header = read();
        EXPECT_NO_THROW(Check_Header(header));
        Image_BW decoded;
        // Leaves the volume with another size, another level count, a stray coefficient and a
        // wrong mean. Cell 3,4,1 lies inside both new sizes, so a leftover 99 would be caught
        // below.
        decoded.reset({128, 128, 2}, 1, 0);
        decoded.coeff[3][4][1] = 99;
        decoded.mean = 17;
        Prepare_Volume(decoded, header);
        EXPECT_EQ(decoded.dimension.x, c.size.x);
        EXPECT_EQ(decoded.dimension.y, c.size.y);
        EXPECT_EQ(decoded.dimension.z, c.size.z);
        EXPECT_EQ(decoded.pyramid_dim.x, source.pyramid_dim.x);
        EXPECT_EQ(decoded.pyramid_dim.y, source.pyramid_dim.y);
        EXPECT_EQ(decoded.pyramid_dim.z, c.size.z);
        EXPECT_EQ(decoded.pel_bytes, c.pel_bytes);
        EXPECT_EQ(decoded.smoothing, c.smoothing);
        EXPECT_EQ(decoded.mean, source.mean);
        EXPECT_EQ(decoded.mean_shift, source.mean_shift);
        EXPECT_EQ(decoded.pyramid_levels, c.levels);
        EXPECT_EQ(decoded.temporal_levels, c.temporal);
        EXPECT_EQ(decoded.first_frame, c.first);
        EXPECT_EQ(decoded.last_frame, c.first + c.size.z - 1);
        EXPECT_EQ(decoded.frames, c.size.z);

        std::vector<int32_t> recovered;
        for (int x = 0; x < decoded.pyramid_dim.x; ++x)
            for (int y = 0; y < decoded.pyramid_dim.y; ++y)
                for (int z = 0; z < decoded.pyramid_dim.z; ++z) {
                    // Checked before the cell is overwritten: a decoding that stops early relies
                    // on untouched coefficients being zero.
                    ASSERT_EQ(decoded.coeff[x][y][z], 0) << x << "," << y << "," << z;
                    // Copying the coefficients stands for a lossless decoding, so any difference
                    // after recover comes from the prepared parameters.
                    decoded.coeff[x][y][z] = source.coeff[x][y][z];
                }
        decoded.recover(header.pyramid_levels, header.temporal_levels);
        for (int x = 0; x < decoded.pyramid_dim.x; ++x)
            for (int y = 0; y < decoded.pyramid_dim.y; ++y)
                for (int z = 0; z < decoded.pyramid_dim.z; ++z) recovered.push_back(decoded.coeff[x][y][z]);
        EXPECT_EQ(recovered, pixels);
    }
}

TEST(Rate_Test, BudgetFromRateAndSize)
{
    // 256 x 256 x 16 is 1048576 pixels; at 0.5 bits each that makes 65536 bytes, and the expected
    // budget is one less.
    const struct {
        Image_Coord size;
        float rate;
        int pel_bytes;
        long budget;
    } cases[] = {
        {{256, 256, 16}, 0.5f, 1, 65535},
        {{256, 256, 16}, 0.0f, 1, 1048575},          // the full rate of one byte: the raw size
        {{256, 256, 16}, -1.0f, 2, 2097151},         // the full rate of two bytes
        {{320, 240, 30}, 0.25f, 1, 71998},           // the single-precision multiplier lands just below 72000
        {{8192, 8192, 255}, 16.0f, 2, 34225518614},  // beyond 32 bits, and 2026 below the exact product
    };
    for (const auto& c : cases) {
        // Zero and negative rates must be replaced first, as they give no usable budget
        // themselves.
        const float rate = Default_Rate(c.rate, c.pel_bytes);
        EXPECT_EQ(Byte_Budget(rate, Rate_Mult(c.size)), c.budget)
            << c.size.x << " x " << c.size.y << " x " << c.size.z << " at " << c.rate;
    }
    // A power of two is exact in single precision, so equality is a fair test: 8 / 2^20 = 2^-17.
    EXPECT_EQ(Rate_Mult({256, 256, 16}), std::ldexp(1.0f, -17));
    EXPECT_EQ(Rate_Mult({320, 240, 30}), static_cast<float>(8.0 / 2304000.0));
}

TEST(Rate_Test, DefaultRateOnlyForZeroOrBelow)
{
    // The default is 8 bits per byte of a pixel, for one or two bytes only. With 0 or 3 bytes the
    // rate passes through unchanged, and so does a positive rate above the full one, such as 20
    // with two bytes.
    const struct {
        float rate;
        int pel_bytes;
        float expected;
    } cases[] = {
        {0.0f, 1, 8.0f}, {-0.5f, 1, 8.0f},  {0.0f, 2, 16.0f},  {-3.0f, 2, 16.0f},
        {0.0f, 3, 0.0f}, {-2.5f, 0, -2.5f}, {0.25f, 1, 0.25f}, {20.0f, 2, 20.0f},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Default_Rate(c.rate, c.pel_bytes), c.expected) << c.rate << " with " << c.pel_bytes << " byte(s)";
}

}  // namespace
