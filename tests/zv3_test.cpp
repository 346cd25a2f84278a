// The public interface: coded bytes against the reference files, round trips in memory, headers,
// bad data, limits, progress and codings on several threads.
#include "zv3/zv3.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Set by the build. The directory holds cases.tsv and, for each case, a subdirectory with its
// source frames and its coded file.
const std::string conformance = CONFORMANCE_DIR;

// Each char converts to uint8_t modulo 256, so bytes above 127 keep their bit pattern where char
// is signed.
Bytes Bytes_Of(const std::string& path)
{
    const std::string text = Read_File(path);
    return Bytes(text.begin(), text.end());
}

// Smooth waves plus seeded noise, within the pixel size.
zv3::Volume Make_Volume(int width, int height, int frames, int bytes_per_pixel, uint64_t seed)
{
    zv3::Volume v{width, height, frames, bytes_per_pixel, 0, {}};
    // Two-byte volumes use 12 bits of their range here; the noise and structured tests go beyond
    // 4095.
    const int top = bytes_per_pixel == 1 ? 255 : 4095;
    // The generator is seeded by the argument alone, so the same arguments give the same volume on
    // each call.
    Random random{seed};
    for (int z = 0; z < frames; ++z)
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                // The wave lies between 0.05 and 0.95. For a top of 255 that is 12 to 242 after
                // truncation, which leaves room for the noise; the clamp below holds the sample in
                // range whatever the noise is.
                const double wave = 0.5 + 0.45 * std::sin(x * 0.09 + z * 0.4) * std::cos(y * 0.06 - z * 0.3);
                const int value = int(top * wave) + random.below(9) - 4;
                v.samples.push_back(static_cast<uint16_t>(std::clamp(value, 0, top)));
            }
    return v;
}

// A rate of 0 sets no limit, so with the default smoothing the coding is lossless. Fields not set
// here, such as the byte budget and the threads, keep the library's defaults.
zv3::Encode_Options Options(int spatial, int temporal, float rate = 0)
{
    zv3::Encode_Options options;
    options.levels = {spatial, temporal};
    options.rate = rate;
    return options;
}

// A reference case: its frames as a volume, and how the reference coded file was made.
struct Reference {
    std::string name;
    zv3::Volume volume;
    zv3::Encode_Options options;
};

// Parses one row of cases.tsv, then appends the samples of its frames in frame order. Fields are
// split at white space, so a case's name cannot contain a space.
Reference Load_Reference(const std::string& line)
{
    std::istringstream fields(line);
    Reference r;
    int first = 0, last = 0, spatial = 0, temporal = 0;
    fields >> r.name >> r.volume.pixels_per_line >> r.volume.lines >> first >> last >> r.volume.bytes_per_pixel >>
        r.options.rate >> spatial >> temporal >> r.options.smoothing;
    r.options.levels = {spatial, temporal};
    r.volume.first_frame = first;
    // Both frame numbers are inclusive: first 3 and last 6 are four frames.
    r.volume.frames = last - first + 1;
    for (int n = first; n <= last; ++n) {
        const std::string frame = Read_File(conformance + "/" + r.name + "/" + Source_Name("f", n));
        for (size_t k = 0; k < frame.size(); k += r.volume.bytes_per_pixel) {
            // Without the cast a byte such as 0x80 would be negative where char is signed, and its
            // sign bits would spoil the sample that is put together below.
            const auto byte = [&](size_t i) { return static_cast<unsigned char>(frame[i]); };
            // Two-byte source frames are stored high byte first: the bytes 0x01 0x02 are the
            // sample 258.
            r.volume.samples.push_back(
                static_cast<uint16_t>(r.volume.bytes_per_pixel == 2 ? byte(k) << 8 | byte(k + 1) : byte(k)));
        }
    }
    return r;
}

// A table that cannot be opened gives an empty list, so callers must check for that before they
// loop over it.
std::vector<Reference> References()
{
    std::ifstream table(conformance + "/cases.tsv");
    std::string line;
    std::getline(table, line);  // column names
    std::vector<Reference> cases;
    while (std::getline(table, line))
        if (!line.empty()) cases.push_back(Load_Reference(line));
    return cases;
}

// Encodes each reference case again, compares the bytes with the stored file, and reads the header
// back to compare its fields with the volume and options that went in.
TEST(Zv3, EncodeGivesTheReferenceFilesAndTheirHeaders)
{
    const std::vector<Reference> cases = References();
    // With no cases the loop below would check nothing and the test would pass.
    ASSERT_FALSE(cases.empty());
    for (const Reference& r : cases) {
        SCOPED_TRACE(r.name);
        const Bytes expected = Bytes_Of(conformance + "/" + r.name + "/" + r.name + ".cod");
        const Bytes coded = zv3::encode(r.volume, r.options);
        // Compared as a boolean, so a mismatch reports the two sizes instead of printing every
        // byte.
        EXPECT_TRUE(coded == expected) << "sizes " << coded.size() << " and " << expected.size();

        const zv3::Header h = zv3::read_header(coded);
        EXPECT_EQ(h.pixels_per_line, r.volume.pixels_per_line);
        EXPECT_EQ(h.lines, r.volume.lines);
        EXPECT_EQ(h.frames, r.volume.frames);
        EXPECT_EQ(h.bytes_per_pixel, r.volume.bytes_per_pixel);
        EXPECT_EQ(h.first_frame, r.volume.first_frame);
        EXPECT_EQ(h.last_frame, r.volume.first_frame + r.volume.frames - 1);
        EXPECT_EQ(h.smoothing, r.options.smoothing);
        EXPECT_EQ(h.spatial_levels, r.options.levels.spatial);
        EXPECT_EQ(h.temporal_levels, r.options.levels.temporal);
        EXPECT_FALSE(h.counted);
        EXPECT_EQ(coded.front(), zv3::FORMAT_MARKER);
        // Cases with a rate or smoothing lose detail, so their decoded samples have no exact
        // values to match; the coded bytes and the header are what is checked for them.
        if (r.options.rate <= 0 && r.options.smoothing == 0) {
            const zv3::Volume decoded = zv3::decode(coded);
            EXPECT_TRUE(decoded.samples == r.volume.samples);
            EXPECT_EQ(decoded.first_frame, r.volume.first_frame);
        }
    }
}

// Each shape is coded without a rate and decoded twice, into a new volume and into a caller's
// buffer. The sides 121 and 130 are not multiples of 8, so padding must be removed again on
// decoding.
TEST(Zv3, LosslessRoundTripsOfSeveralShapesAndLevels)
{
    const struct {
        int width, height, frames, bytes_per_pixel, spatial, temporal;
    } cases[] = {
        {128, 128, 4, 1, 1, 1},  {121, 130, 16, 1, 2, 3}, {176, 144, 8, 2, 3, 1},
        {256, 136, 32, 2, 2, 4}, {200, 160, 16, 1, 2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << "x" << c.frames << " bytes "
                                        << c.bytes_per_pixel << " levels " << c.spatial << "," << c.temporal);
        const zv3::Volume source = Make_Volume(c.width, c.height, c.frames, c.bytes_per_pixel, c.width * 7 + c.frames);
        const Bytes coded = zv3::encode(source, Options(c.spatial, c.temporal));
        const zv3::Volume decoded = zv3::decode(coded);
        EXPECT_EQ(decoded.pixels_per_line, c.width);
        EXPECT_EQ(decoded.lines, c.height);
        EXPECT_EQ(decoded.frames, c.frames);
        EXPECT_EQ(decoded.bytes_per_pixel, c.bytes_per_pixel);
        EXPECT_TRUE(decoded.samples == source.samples);

        // One element more than the volume, holding 7. The decoder is told of the larger size, so
        // the element must survive because the volume ends before it, not because the buffer does.
        std::vector<uint16_t> buffer(source.samples.size() + 1, 7);
        zv3::decode_into(coded.data(), coded.size(), buffer.data(), buffer.size());
        EXPECT_TRUE(std::equal(source.samples.begin(), source.samples.end(), buffer.begin()));
        EXPECT_EQ(buffer.back(), 7) << "wrote past the volume";
    }
}

// Noise over every value of the pixel size takes more than the programs' full rate of 8 or 16 bits
// per pixel: what encode codes losslessly must still come back exactly from decode's defaults.
TEST(Zv3, LosslessNoiseDecodesExactlyWithTheDefaults)
{
    for (const int bytes : {1, 2}) {
        SCOPED_TRACE(bytes);
        zv3::Volume noise{128, 128, 8, bytes, 0, {}};
        Random random{uint64_t(bytes)};
        for (size_t k = 0; k < size_t(128) * 128 * 8; ++k)
            noise.samples.push_back(uint16_t(random.below(bytes == 1 ? 256 : 65536)));
        const Bytes coded = zv3::encode(noise, Options(2, 1));
        // Confirms the premise of the test. For one byte per pixel the coded data must pass 131072
        // bytes, the size of the raw volume; otherwise a decoding that stopped at 8 bits per pixel
        // would pass too.
        EXPECT_GT(zv3::bits_per_pixel(coded.size(), 128, 128, 8), 8.0 * bytes);
        EXPECT_TRUE(zv3::decode(coded).samples == noise.samples);
        std::vector<uint16_t> buffer(noise.samples.size());
        zv3::decode_into(coded.data(), coded.size(), buffer.data(), buffer.size());
        EXPECT_TRUE(buffer == noise.samples);
    }
}

// Data with long runs and few values: the zero volume, a flat one, a mask, a label map and steps,
// whose transforms leave most coefficients zero and some sign patterns never met in images.
TEST(Zv3, StructuredVolumesRoundTripExactly)
{
    // The values must fit the pixel size, as the cast to uint16_t does not check them. The mask is
    // a comparison, so its samples are 0 or 1. A label at x 50, y 40, z 4 is (2 + 3 + 1) % 7 *
    // 1000 = 6000. The steps reach at most 14 * 15 + 7 = 217 at x 129, which fits a byte.
    const struct {
        const char* what;
        int bytes_per_pixel;
        std::function<int(int x, int y, int z)> value;
    } cases[] = {
        {"zeros", 1, [](int, int, int) { return 0; }},
        {"flat", 2, [](int, int, int) { return 40000; }},
        {"mask", 1, [](int x, int y, int z) { return (x - 60) * (x - 60) + (y - 50) * (y - 50) < 900 + 40 * z; }},
        {"labels", 2, [](int x, int y, int z) { return (x / 23 + 3 * (y / 31) + z / 3) % 7 * 1000; }},
        {"steps", 1, [](int x, int, int z) { return x < 64 ? 255 : (x / 9) * 15 + z; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        zv3::Volume source{130, 121, 8, c.bytes_per_pixel, 0, {}};
        for (int z = 0; z < source.frames; ++z)
            for (int y = 0; y < source.lines; ++y)
                for (int x = 0; x < source.pixels_per_line; ++x) source.samples.push_back(uint16_t(c.value(x, y, z)));
        EXPECT_TRUE(zv3::decode(zv3::encode(source, Options(2, 2))).samples == source.samples);
    }
}

// Decodes one lossless coding at falling rates. Each rate must need no more than its own prefix,
// and its squared error must be above that of the rate before it.
TEST(Zv3, LowerRatesReadOnlyTheirPrefixAndLoseMore)
{
    const zv3::Volume source = Make_Volume(128, 128, 8, 1, 3);
    const Bytes coded = zv3::encode(source, Options(2, 2));
    // Below any sum of squares, so the first rate passes the comparison even with an error of 0.
    double last_error = -1;
    for (float rate : {2.0f, 1.0f, 0.5f}) {
        SCOPED_TRACE(rate);
        zv3::Decode_Options options;
        options.rate = rate;
        // One byte is 8 / 131072 bits per pixel, so rate 2 is 32768 bytes and the budget 32767.
        // The coded data must hold at least budget + 8 bytes, as that length is passed to the
        // decoder below.
        const size_t budget = size_t(rate / zv3::bits_per_pixel(1, 128, 128, 8)) - 1;
        // Bytes past the rate's budget and read-ahead are never read: changing them changes nothing.
        Bytes damaged = coded;
        for (size_t i = budget + 8; i < damaged.size(); ++i) damaged[i] ^= 0x5a;
        const zv3::Volume a = zv3::decode(coded.data(), coded.size(), options);
        const zv3::Volume b = zv3::decode(damaged.data(), budget + 8, options);
        EXPECT_TRUE(a.samples == b.samples);
        double error = 0;
        // A sum, not a mean: the volumes have the same size at each rate, so the sums compare
        // directly.
        for (size_t k = 0; k < a.samples.size(); ++k) error += std::pow(double(a.samples[k]) - source.samples[k], 2);
        EXPECT_GT(error, last_error);
        last_error = error;
    }
}

// Stops a coding by a count of bytes, then repeats it with the rate that stands for the same
// count.
TEST(Zv3, AByteBudgetStopsTheCodingThere)
{
    const zv3::Volume source = Make_Volume(128, 128, 8, 1, 5);
    zv3::Encode_Options options = Options(2, 2);
    options.byte_budget = 3000;
    const Bytes coded = zv3::encode(source, options);
    EXPECT_GE(coded.size(), 3000u);
    // The coder may end a few bytes past the budget, so the size is checked as a range and not as
    // an exact number.
    EXPECT_LE(coded.size(), 3004u);
    // The same budget as a rate gives the same bytes.
    const Bytes by_rate =
        zv3::encode(source, Options(2, 2, float(3001 * zv3::bits_per_pixel(1, 128, 128, 8)) * 1.0001f));
    // A rate's budget is one byte less than its size in bytes, hence 3001 for a budget of 3000.
    // The factor 1.0001 adds about 0.3 byte, so that rounding to float cannot drop the size below
    // 3001 and the budget to 2999.
    EXPECT_TRUE(coded == by_rate);
}

// Checks the list of level pairs for sizes that can and cannot be coded, then encodes with each
// pair listed for a small volume, so that the list and the encoder's own checks cannot drift
// apart.
TEST(Zv3, AllowedLevelsAreThoseTheEncoderTakes)
{
    const std::vector<zv3::Levels> levels = zv3::allowed_levels(181, 217, 128);
    // 184 x 224 splits twice; 128 frames up to six times.
    ASSERT_EQ(levels.size(), 12u);
    // Two spatial levels times six temporal ones make the 12 pairs. The list runs from the lowest
    // spatial level to the highest.
    EXPECT_EQ(levels.front().spatial, 1);
    EXPECT_EQ(levels.back().spatial, 2);
    EXPECT_EQ(levels.back().temporal, 6);
    // 120 lies just under the 121 that the round trips above code.
    EXPECT_TRUE(zv3::allowed_levels(120, 128, 4).empty());
    // The header keeps the number of frames in 8 bits, which 256 does not fit.
    EXPECT_TRUE(zv3::allowed_levels(128, 128, 256).empty());
    EXPECT_TRUE(zv3::allowed_levels(128, 128, 3).empty());  // 3 frames do not halve
    const zv3::Volume source = Make_Volume(128, 128, 4, 1, 1);
    for (const zv3::Levels& l : zv3::allowed_levels(128, 128, 4))
        EXPECT_NO_THROW(zv3::encode(source, Options(l.spatial, l.temporal))) << l.spatial << "," << l.temporal;
}

// The message of the error that `body` throws, or "" when it throws none.
template <class Body>
std::string Error_Of(Body body)
{
    // Other exception types are not caught here, so they leave the helper and fail the test that
    // called it.
    try {
        body();
    } catch (const zv3::Codec_Error& error) {
        return error.what();
    }
    return "";
}

// Each volume is a copy of a good one with a single thing wrong, or a narrow one, so the expected
// message can come from just one check. Whole messages are compared: changing the wording in the
// library means changing it here.
TEST(Zv3, BadVolumesAndOptionsAreRefused)
{
    const zv3::Volume good = Make_Volume(128, 128, 4, 1, 2);
    zv3::Volume short_samples = good;
    short_samples.samples.pop_back();
    zv3::Volume wide_byte = good;
    wide_byte.samples[5] = 256;
    zv3::Volume three_bytes = good;
    three_bytes.bytes_per_pixel = 3;
    zv3::Volume small = Make_Volume(64, 128, 4, 1, 2);
    const struct {
        const char* what;
        // References, so the volumes above must stay alive and unmoved while the table is in use.
        const zv3::Volume& volume;
        zv3::Encode_Options options;
        const char* message;
    } cases[] = {
        {"samples short", short_samples, Options(1, 1),
         "the samples do not fill the volume's pixels per line, lines and frames"},
        {"sample above a byte", wide_byte, Options(1, 1), "a sample above 255 does not fit one byte per pixel"},
        {"three bytes", three_bytes, Options(1, 1), "Invalid number of < Image_BW > bytes"},
        {"narrow", small, Options(1, 1), "< Image_BW > dimension is too small or negative"},
        {"spatial 0", good, Options(0, 1), "number of spatial levels must be from 1 to 7"},
        {"temporal 8", good, Options(1, 8), "number of temporal levels must be from 1 to 7"},
        {"levels too deep", good, Options(7, 1), "invalid number of < Image_BW > spatial levels for its dimension"},
        {"frames too few", good, Options(1, 2), "invalid number of < Image_BW > temporal levels for its frames"},
    };
    for (const auto& c : cases) EXPECT_EQ(Error_Of([&] { zv3::encode(c.volume, c.options); }), c.message) << c.what;
}

// The header's bits follow the marker byte, each field most significant bit first, each byte
// filled from its least significant bit; sets field `index` to `value`.
void Set_Header_Field(Bytes& coded, int index, int value)
{
    // The widths add up to 83 bits, which take 11 bytes after the marker: a whole header is 12
    // bytes. A change of the header's layout must be repeated here.
    constexpr int FIELD_BITS[14] = {6, 6, 8, 8, 8, 5, 1, 3, 4, 10, 3, 3, 9, 9};
    int bit = 0;
    // The field starts after the widths of those before it. Index 4 starts at bit 6 + 6 + 8 + 8 =
    // 28, which is bit 4 of byte 1 + 28 / 8 = 4.
    for (int f = 0; f < index; ++f) bit += FIELD_BITS[f];
    for (int k = FIELD_BITS[index] - 1; k >= 0; --k, ++bit) {
        uint8_t& byte = coded.at(1 + bit / 8);
        // Clears the one bit and then sets it, so neighbouring fields that share the byte keep
        // their values. Writing 254 at index 4 sets bits 4 to 7 of byte 4 and bits 0 to 2 of byte
        // 5, and clears bit 3 of byte 5.
        byte = static_cast<uint8_t>((byte & ~(1 << bit % 8)) | ((value >> k) & 1) << bit % 8);
    }
}

// Covers bytes that are not a coding, a header with an impossible value, and codings cut at
// several places. Foreign data and data that ends early must give different messages.
TEST(Zv3, BadOrTruncatedCodedBytesThrow)
{
    const Bytes coded = zv3::encode(Make_Volume(128, 128, 4, 1, 9), Options(2, 1));
    const Bytes empty, foreign = {'P', 'K', 3, 4, 0, 0, 0, 0};
    // The marker and the 83 header bits, with nothing coded after them: read_header accepts it,
    // while decode reaches the end of the data.
    const Bytes header_only(coded.begin(), coded.begin() + 12);
    Bytes zero_frames = coded;
    Set_Header_Field(zero_frames, 4, 0);
    EXPECT_EQ(Error_Of([&] { zv3::read_header(empty); }), "invalid < Decoder > file");
    EXPECT_EQ(Error_Of([&] { zv3::read_header(foreign); }), "invalid < Decoder > file");
    EXPECT_EQ(Error_Of([&] { zv3::decode(foreign); }), "invalid < Decoder > file");
    EXPECT_EQ(Error_Of([&] { zv3::read_header(zero_frames); }), "invalid < Decoder > file");
    EXPECT_EQ(Error_Of([&] { zv3::read_header(header_only); }), "");
    EXPECT_EQ(Error_Of([&] { zv3::decode(header_only); }), "< Decoder > end of file reached");
    // The cuts leave the marker alone, part of the header, half of the data, and all but the last
    // 20 bytes. Which message comes depends on the place, so the test asks just for some error.
    for (size_t cut : {size_t(1), size_t(2), coded.size() / 2, coded.size() - 20}) {
        const Bytes prefix(coded.begin(), coded.begin() + cut);
        EXPECT_NE(Error_Of([&] { zv3::decode(prefix); }), "") << "cut at " << cut;
    }
    // 100 samples for a volume of 128 * 128 * 4 = 65536.
    std::vector<uint16_t> small(100);
    EXPECT_EQ(Error_Of([&] { zv3::decode_into(coded.data(), coded.size(), small.data(), small.size()); }),
              "the buffer is smaller than the coded volume");
}

TEST(Zv3, AHugeHeaderFailsBeforeTakingStorage)
{
    // A few hundred bytes claiming 8192 x 8192 x 254 frames (68 GB of cells): more than a machine's
    // memory, and more than a decoding limit.
    const zv3::Volume zeros{128, 128, 128, 1, 0, std::vector<uint16_t>(128 * 128 * 128, 0)};
    // One spatial and one temporal level stay valid for the size claimed below, as 254 frames
    // halve once; the header is then refused for its memory and not for its levels.
    Bytes coded = zv3::encode(zeros, Options(1, 1));
    // Fields 0 and 1 are the high parts of the width and height, fields 2 and 3 their low 8 bits:
    // 32 * 256 + 0 = 8192.
    for (int field : {0, 1}) Set_Header_Field(coded, field, 32);
    for (int field : {2, 3}) Set_Header_Field(coded, field, 0);
    Set_Header_Field(coded, 4, 254);
    // Must agree with the frame count: from first frame 0, 254 frames end at 253.
    Set_Header_Field(coded, 13, 253);  // the last frame
    // Shows that the changed fields are read as meant, so the error below is about the size
    // claimed and not about a malformed header.
    const zv3::Header h = zv3::read_header(coded);
    ASSERT_EQ(h.pixels_per_line, 8192);
    ASSERT_EQ(h.lines, 8192);
    ASSERT_EQ(h.frames, 254);
    zv3::Decode_Options options;
    // The error must be the same with a bound of 1 GiB from the caller and with a max_bytes of 0.
    for (size_t limit : {size_t(1) << 30, size_t(0)}) {
        options.max_bytes = limit;
        EXPECT_EQ(Error_Of([&] { zv3::decode(coded.data(), coded.size(), options); }),
                  "the coded volume needs more memory than the decoding may take")
            << "limit " << limit;
    }
}

// The callback's return value decides whether a coding goes on. The test records the shares of a
// full encoding, then cancels an encoding part of the way and a decoding at its first report.
TEST(Zv3, ProgressRisesAndCanCancel)
{
    const zv3::Volume source = Make_Volume(128, 128, 8, 2, 4);
    std::vector<double> shares;
    zv3::Encode_Options options = Options(2, 2);
    options.progress = [&](double share) {
        shares.push_back(share);
        return true;
    };
    const Bytes coded = zv3::encode(source, options);
    ASSERT_GT(shares.size(), 5u);
    // Equal neighbours pass as well: a share may repeat but must not fall.
    EXPECT_TRUE(std::is_sorted(shares.begin(), shares.end()));
    EXPECT_DOUBLE_EQ(shares.back(), 1.0);

    // Returns false from the first share of 0.5 or more, so the encoding is stopped after some
    // work has been done.
    options.progress = [](double share) { return share < 0.5; };
    EXPECT_EQ(Error_Of([&] { zv3::encode(source, options); }), "coding cancelled");
    zv3::Decode_Options decoding;
    decoding.progress = [](double) { return false; };
    EXPECT_EQ(Error_Of([&] { zv3::decode(coded.data(), coded.size(), decoding); }), "coding cancelled");
}

// Decodes a rate-limited coding once past its end and once at the rate it was coded with. The
// first must still finish, with one notice instead of an error.
TEST(Zv3, ARateBeyondTheCodedDataIsNoticed)
{
    const zv3::Volume source = Make_Volume(128, 128, 4, 1, 6);
    const Bytes coded = zv3::encode(source, Options(2, 1, 0.5f));
    std::vector<std::string> notices;
    zv3::Decode_Options options;
    // A few bytes beyond the coded data: read on as 1 bits, with a notice.
    options.rate = float((coded.size() + 6) * zv3::bits_per_pixel(1, 128, 128, 4));
    options.notice = [&](const std::string& text) { notices.push_back(text); };
    zv3::decode(coded.data(), coded.size(), options);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0], "the rate exceeds the coded data; decoded values beyond it are not reliable.");
    // The same callback stays in the options, so the list is emptied before the second decoding.
    notices.clear();
    options.rate = 0.5f;
    zv3::decode(coded.data(), coded.size(), options);
    EXPECT_TRUE(notices.empty());
}

// Any state that two codings shared would show as bytes or samples that differ from those of each
// coding run alone. The expected results are made first, with no other coding running.
TEST(Zv3, CodingsOnTwoThreadsGiveTheBytesOfEachAlone)
{
    const zv3::Volume a = Make_Volume(176, 144, 16, 1, 11), b = Make_Volume(128, 136, 8, 2, 12);
    const Bytes alone_a = zv3::encode(a, Options(3, 2)), alone_b = zv3::encode(b, Options(2, 1, 3.0f));
    const zv3::Volume decoded_a = zv3::decode(alone_a);
    const zv3::Volume decoded_b = zv3::decode(alone_b, 2.0f);
    for (int round = 0; round < 2; ++round) {
        // Each thread writes its own pair of results, and they are read after both joins, so the
        // test needs no lock.
        Bytes together_a, together_b;
        zv3::Volume volume_a, volume_b;
        std::thread first([&] {
            together_a = zv3::encode(a, Options(3, 2));
            volume_a = zv3::decode(alone_a);
        });
        std::thread second([&] {
            together_b = zv3::encode(b, Options(2, 1, 3.0f));
            volume_b = zv3::decode(alone_b, 2.0f);
        });
        first.join();
        second.join();
        EXPECT_TRUE(together_a == alone_a);
        EXPECT_TRUE(together_b == alone_b);
        EXPECT_TRUE(volume_a.samples == decoded_a.samples);
        EXPECT_TRUE(volume_b.samples == decoded_b.samples);
    }
    // Just the first volume is compared with its source: the second is coded at 3 bits per pixel
    // and decoded at 2.
    EXPECT_TRUE(decoded_a.samples == a.samples);
}

// Results on one thread are the standard; 2, 3 and 8 threads must give the same bytes and samples,
// whether the coding is lossless or cut by a rate.
TEST(Zv3, ThreadCountsGiveTheSameBytesAndValues)
{
    const struct {
        int width, height, frames, bytes_per_pixel, spatial, temporal;
        float rate;
    } cases[] = {{128, 128, 48, 1, 2, 3, 0}, {256, 160, 16, 2, 3, 2, 1.5f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << "x" << c.frames << " rate " << c.rate);
        const zv3::Volume source = Make_Volume(c.width, c.height, c.frames, c.bytes_per_pixel, c.frames + 5);
        zv3::Encode_Options options = Options(c.spatial, c.temporal, c.rate);
        const Bytes alone = zv3::encode(source, options);
        zv3::Decode_Options decoding;
        // For the case with rate 0 this stays 0 and decodes everything, which is why that case can
        // be compared with its source below. The other case decodes at 0.75 of its 1.5 bits per
        // pixel.
        decoding.rate = c.rate / 2;  // a prefix: inexact coefficients through the inverse transform
        const zv3::Volume lossy = zv3::decode(alone.data(), alone.size(), decoding);
        for (int threads : {2, 3, 8}) {
            SCOPED_TRACE(testing::Message() << threads << " threads");
            options.threads = decoding.threads = threads;
            EXPECT_TRUE(zv3::encode(source, options) == alone);
            EXPECT_TRUE(zv3::decode(alone.data(), alone.size(), decoding).samples == lossy.samples);
        }
        if (c.rate <= 0) {
            EXPECT_TRUE(lossy.samples == source.samples);
        }
    }
}

// The coder thread, and the walk in parts on more threads, must stop at exactly the step where the
// serial coding stops, wherever the budget falls: inside a block of steps or a part of the walk, at
// their ends, at a pass's end. The larger volume's lists take several rounds of parts.
TEST(Zv3, CodingOnThreadsStopsWhereTheSerialCodingStops)
{
    const struct {
        zv3::Volume source;
        long dense;  // every budget up to this, then `more` others
        long more;
    } cases[] = {{Make_Volume(128, 128, 16, 2, 11), 12, 12}, {Make_Volume(256, 256, 8, 1, 12), 2, 8}};
    for (const auto& c : cases) {
        zv3::Encode_Options options = Options(2, 2);
        const Bytes whole = zv3::encode(c.source, options);
        // Rounded up past an even share, so `more` steps always pass the end of the coding. For
        // 60000 bytes and 12 steps it is 5001.
        const long step = long(whole.size()) / c.more + 1;
        // Single bytes up to `dense`, then whole steps. In the 60000-byte example the budgets are
        // 1 to 12, then 5013, 10014 and on to 60024. The last budget is past the whole coding by
        // at most 24 bytes, within the 64 allowed, so a budget that never stops the coding is
        // tried too.
        for (long budget = 1; budget < long(whole.size()) + 64; budget += budget < c.dense ? 1 : step) {
            SCOPED_TRACE(testing::Message() << c.source.bytes_per_pixel << "-byte volume, budget " << budget);
            options.byte_budget = budget;
            // The options are reused, and the loop below leaves them at 4 threads, so the count is
            // set back for the serial coding.
            options.threads = 1;
            const Bytes serial = zv3::encode(c.source, options);
            for (int threads : {2, 4}) {
                options.threads = threads;
                EXPECT_TRUE(zv3::encode(c.source, options) == serial) << threads << " threads";
            }
        }
    }
}

// The string comes from the library and the numbers from the header, so this also notices a header
// that does not match the library.
TEST(Zv3, VersionAndFormat)
{
    EXPECT_EQ(std::string(zv3::version()), std::to_string(zv3::VERSION_MAJOR) + "." +
                                               std::to_string(zv3::VERSION_MINOR) + "." +
                                               std::to_string(zv3::VERSION_PATCH));
    EXPECT_NE(std::string(zv3::format_name()), "");
}

// ---- the C interface beneath ------------------------------------------------------------------

TEST(Zv3_C, VersionNumbersAreTheHeadersAndStatusesHaveNames)
{
    // The functions report the library that was linked, the macros the header that was compiled;
    // they must agree.
    EXPECT_EQ(zv3_version_major(), ZV3_VERSION_MAJOR);
    EXPECT_EQ(zv3_version_minor(), ZV3_VERSION_MINOR);
    EXPECT_EQ(zv3_version_patch(), ZV3_VERSION_PATCH);
    EXPECT_STREQ(zv3_version(), ZV3_VERSION_STRING);
    const std::vector<std::pair<zv3_status, std::string>> names = {
        {ZV3_OK, "ok"},
        {ZV3_BAD_ARGUMENT, "bad argument"},
        {ZV3_BAD_DATA, "bad data"},
        {ZV3_TRUNCATED_DATA, "truncated data"},
        {ZV3_OUT_OF_MEMORY, "out of memory"},
        {ZV3_CANCELLED, "cancelled"},
        {ZV3_LIMIT_EXCEEDED, "limit exceeded"},
        {zv3_status(7), "unknown status"},  // within the range of the enumeration
    };
    for (const auto& [status, name] : names) EXPECT_EQ(zv3_status_name(status), name);
}

// Every setter's bounds: what is refused keeps the value before it, with the message the programs print.
TEST(Zv3_C, OptionsOutOfBoundsAreRefusedWithTheirMessages)
{
    using Encoder_Handle = std::unique_ptr<zv3_encoder, void (*)(zv3_encoder*)>;
    // The destroy function is the handle's deleter, so the encoder is released however the test
    // ends.
    const Encoder_Handle encoder(zv3_encoder_create(), zv3_encoder_destroy);
    const struct {
        const char* what;
        std::function<zv3_status(zv3_encoder*)> set;
        zv3_status status;
        const char* message;
    } cases[] = {
        {"rate NaN", [](zv3_encoder* e) { return zv3_encoder_set_rate(e, NAN); }, ZV3_BAD_ARGUMENT,
         "the rate is not a number"},
        {"rate -1", [](zv3_encoder* e) { return zv3_encoder_set_rate(e, -1); }, ZV3_OK, ""},
        {"spatial 0", [](zv3_encoder* e) { return zv3_encoder_set_levels(e, 0, 1); }, ZV3_BAD_ARGUMENT,
         "number of spatial levels must be from 1 to 7"},
        {"temporal 8", [](zv3_encoder* e) { return zv3_encoder_set_levels(e, 1, 8); }, ZV3_BAD_ARGUMENT,
         "number of temporal levels must be from 1 to 7"},
        {"levels 7,7", [](zv3_encoder* e) { return zv3_encoder_set_levels(e, 7, 7); }, ZV3_OK, ""},
        {"smoothing 8", [](zv3_encoder* e) { return zv3_encoder_set_smoothing(e, 8); }, ZV3_BAD_ARGUMENT,
         "invalid < Image_BW > smoothing factor"},
        {"smoothing -1", [](zv3_encoder* e) { return zv3_encoder_set_smoothing(e, -1); }, ZV3_BAD_ARGUMENT,
         "invalid < Image_BW > smoothing factor"},
        {"first frame 512", [](zv3_encoder* e) { return zv3_encoder_set_first_frame(e, 512); }, ZV3_BAD_ARGUMENT,
         "frame numbers must be from 0 to 511"},
        {"threads 1000", [](zv3_encoder* e) { return zv3_encoder_set_threads(e, 1000); }, ZV3_OK, ""},
        {"threads -5", [](zv3_encoder* e) { return zv3_encoder_set_threads(e, -5); }, ZV3_OK, ""},
        {"no encoder", [](zv3_encoder*) { return zv3_encoder_set_threads(nullptr, 2); }, ZV3_BAD_ARGUMENT, ""},
    };
    // One encoder goes through the cases in order, and an accepted setting must clear the message
    // left by a refused one. The null case cannot store a message, so this encoder still has the
    // empty one of the accepted case before it; keep that case after an accepted one. Levels 7,7
    // pass because the setter knows no volume: whether they fit is checked at encoding.
    for (const auto& c : cases) {
        EXPECT_EQ(c.set(encoder.get()), c.status) << c.what;
        EXPECT_STREQ(zv3_encoder_error(encoder.get()), c.message) << c.what;
    }
    // The decoder follows the same rule: a refused rate leaves its message, and the accepted
    // thread count after it clears it.
    const std::unique_ptr<zv3_decoder, void (*)(zv3_decoder*)> decoder(zv3_decoder_create(), zv3_decoder_destroy);
    EXPECT_EQ(zv3_decoder_set_rate(decoder.get(), NAN), ZV3_BAD_ARGUMENT);
    EXPECT_STREQ(zv3_decoder_error(decoder.get()), "the rate is not a number");
    EXPECT_EQ(zv3_decoder_set_threads(decoder.get(), 1000), ZV3_OK);
    EXPECT_STREQ(zv3_decoder_error(decoder.get()), "");
}

// The threads of this process now.
int Threads_Running()
{
    // Linux lists the count in a line such as "Threads:  9". The label is 8 characters long and
    // stoi skips the white space after it. Where the file or the line is absent the result is -1,
    // and the test that uses it is skipped.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
}

// Asked for 1,000, a coding starts at most the cap (besides this thread and the coder's), and
// codes the bytes of one thread.
TEST(Zv3_C, AThousandThreadsRunAtMostTheCap)
{
    if (Threads_Running() < 0) GTEST_SKIP() << "no /proc/self/status";
    const zv3::Volume source = Make_Volume(128, 128, 8, 1, 12);
    zv3::Encode_Options options = Options(2, 2);
    const Bytes serial = zv3::encode(source, options);
    // Taken after the serial encoding and including this thread, so that the difference below
    // counts just what the threaded encoding adds.
    const int before = Threads_Running();
    int most = 0;
    options.threads = 1000;
    // The callback runs while the coding is at work, which is when its threads exist; a count
    // taken after encode returned could miss them.
    options.progress = [&](double) {
        most = std::max(most, Threads_Running() - before);
        return true;
    };
    EXPECT_TRUE(zv3::encode(source, options) == serial);
    // Without a lower bound the test would also pass if the request for 1000 threads were ignored.
    EXPECT_GT(most, 8) << most;
    // The 1 is the coder's thread. The calling thread is already part of `before`.
    EXPECT_LE(most, ZV3_MAX_THREADS + 1);
}

// Each kind of failure has its status code, and the C++ layer's exception carries it.
TEST(Zv3_C, FailuresHaveTheirStatusCodes)
{
    // Each call must throw a Codec_Error with its own code; a call that returns normally is
    // reported as a failure.
    const zv3::Volume source = Make_Volume(128, 128, 4, 1, 13);
    const Bytes coded = zv3::encode(source, Options(2, 1));
    const Bytes foreign = {'P', 'K', 3, 4, 0, 0, 0, 0}, header_only(coded.begin(), coded.begin() + 12);
    zv3::Decode_Options small_limit;
    // Far below the 65536 samples of the volume, so the decoding is refused for its limit and not
    // for its data.
    small_limit.max_bytes = 1000;
    zv3::Encode_Options cancelled = Options(2, 1);
    cancelled.progress = [](double) { return false; };
    zv3::Volume frames_too_many = Make_Volume(128, 128, 256, 1, 1);
    const struct {
        const char* what;
        std::function<void()> call;
        zv3_status code;
    } cases[] = {
        {"levels", [&] { zv3::encode(source, Options(0, 1)); }, ZV3_BAD_ARGUMENT},
        {"foreign bytes", [&] { zv3::decode(foreign); }, ZV3_BAD_DATA},
        {"header only", [&] { zv3::decode(header_only); }, ZV3_TRUNCATED_DATA},
        {"memory bound", [&] { zv3::decode(coded.data(), coded.size(), small_limit); }, ZV3_LIMIT_EXCEEDED},
        {"frames", [&] { zv3::encode(frames_too_many, Options(1, 1)); }, ZV3_LIMIT_EXCEEDED},
        {"cancelled", [&] { zv3::encode(source, cancelled); }, ZV3_CANCELLED},
    };
    for (const auto& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.what << ": no error";
        } catch (const zv3::Codec_Error& error) {
            EXPECT_EQ(error.code(), c.code) << c.what << ": " << error.what();
            // The flag must be set exactly when the code is out of memory. None of these cases has
            // that code, so it is checked as false.
            EXPECT_EQ(error.out_of_memory, c.code == ZV3_OUT_OF_MEMORY) << c.what;
        }
    }
}

// An exception of a callback comes back out of the coding as it was thrown.
TEST(Zv3_C, ACallbacksExceptionPassesThrough)
{
    zv3::Encode_Options options = Options(2, 1);
    // The return type is written out because a body that does nothing but throw would be deduced
    // as void, which does not convert to the callback's bool.
    options.progress = [](double) -> bool { throw std::out_of_range("from the callback"); };
    EXPECT_THROW(zv3::encode(Make_Volume(128, 128, 4, 1, 14), options), std::out_of_range);
}

// The rate-to-budget rule that the library exports is the one a coding at a rate stops by.
TEST(Zv3_C, TheRateBudgetIsWhereACodingAtTheRateStops)
{
    // 181 and 133 are not multiples of 8, and the pixel count given to zv3_rate_budget is that of
    // the unpadded volume: 181 * 133 * 8 = 192584. At rate 0.25 that is 6018.25 bytes, so the
    // rounding must agree too.
    const zv3::Volume source = Make_Volume(181, 133, 8, 2, 15);
    for (float rate : {0.25f, 1.3f, 3.0f}) {
        zv3::Encode_Options by_budget = Options(2, 2);
        by_budget.byte_budget = long(zv3_rate_budget(rate, 181 * 133 * 8));
        EXPECT_TRUE(zv3::encode(source, Options(2, 2, rate)) == zv3::encode(source, by_budget)) << rate;
    }
}

// The C calls on their own: levels beyond the room given are counted, output waits for an encoding.
TEST(Zv3_C, CallsOfTheCInterface)
{
    // Room for two pairs of spatial and temporal levels. The call is given the room in pairs and
    // returns how many exist, 12 here, so a caller can ask with no room first and then allocate.
    int pairs[4];
    EXPECT_EQ(zv3_allowed_levels(181, 217, 128, pairs, 2), 12u);
    EXPECT_EQ(pairs[0], 1);
    EXPECT_EQ(pairs[1], 1);
    EXPECT_EQ(zv3_allowed_levels(181, 217, 128, nullptr, 0), 12u);
    zv3_encoder* encoder = zv3_encoder_create();
    // Starts at a value other than 0, so the check below shows that the call sets the size even
    // when there is no output.
    size_t size = 5;
    EXPECT_EQ(zv3_encoder_output(encoder, &size), nullptr);
    EXPECT_EQ(size, 0u);
    const zv3::Volume source = Make_Volume(128, 128, 4, 1, 16);
    EXPECT_EQ(zv3_encoder_encode(encoder, source.samples.data(), source.samples.size() - 1, 128, 128, 4, 1),
              ZV3_BAD_ARGUMENT);
    EXPECT_STREQ(zv3_encoder_error(encoder), "the samples do not fill the volume's pixels per line, lines and frames");
    // The same encoder must work after the refused call above. No options were set on it, so its
    // bytes must equal those of zv3::encode with its defaults.
    ASSERT_EQ(zv3_encoder_encode(encoder, source.samples.data(), source.samples.size(), 128, 128, 4, 1), ZV3_OK);
    // The bytes are compared before the encoder is destroyed, because the pointer was obtained
    // from it.
    const uint8_t* coded = zv3_encoder_output(encoder, &size);
    EXPECT_TRUE(Bytes(coded, coded + size) == zv3::encode(source));
    zv3_encoder_destroy(encoder);
    // Destroying a null handle must do nothing, as with free.
    zv3_encoder_destroy(nullptr);
    zv3_decoder_destroy(nullptr);
}

}  // namespace
