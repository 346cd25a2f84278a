// The WebAssembly decoder's C interface built natively: what it holds after it refuses a container,
// and what it tells the page of a container.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "stream_checks.h"
#include "volume_streams.h"
#include "zv3_container.h"

extern "C" {
const char* zv3w_error();
int zv3w_open(const uint8_t* prefix, int present, double file_size);
double zv3w_metadata_offset();
double zv3w_metadata_length();
int zv3w_read_metadata(const uint8_t* bytes, double size);
const char* zv3w_description();
int zv3w_decode(int index, const uint8_t* stored, double size);
const uint8_t* zv3w_volume();
}

namespace {
// A NIfTI-1 source of one volume of `nz` slices of `side` x `side` bytes, kept as one stream of a
// few coded bytes: metadata that passes every check of the layout.
Container_Metadata Layout(uint16_t side, uint64_t nz)
{
    Container_Metadata m;
    Source_Info& s = m.source;
    s.datatype = 2;
    s.bytes_per_voxel = 1;
    s.nx = s.ny = side;
    s.nz = nz;
    s.header.assign(352, 0);
    const auto put16 = [&](size_t at, uint16_t v) {
        s.header[at] = uint8_t(v);
        s.header[at + 1] = uint8_t(v >> 8);
    };
    put16(0, 348);
    const uint16_t dims[] = {3, side, side, uint16_t(nz), 1, 1, 1, 1};
    for (size_t d = 0; d < 8; ++d) put16(40 + 2 * d, dims[d]);
    put16(70, 2);
    Stream_Record r;
    r.slices = r.frames = uint32_t(nz);
    r.width = r.height = std::max<uint32_t>(side, MIN_FRAME_SIDE);
    r.complete = 1;
    m.slab_slices = uint32_t(nz);
    m.streams.push_back(r);
    return m;
}

// The description the page is given of `file`, a whole container.
std::string Description_Of(const std::vector<uint8_t>& file)
{
    EXPECT_EQ(zv3w_open(file.data(), int(CONTAINER_PREFIX_BYTES), double(file.size())), 0) << zv3w_error();
    EXPECT_EQ(zv3w_read_metadata(file.data() + size_t(zv3w_metadata_offset()), zv3w_metadata_length()), 0)
        << zv3w_error();
    return zv3w_description();
}

std::vector<uint8_t> Container_Bytes(const Container_Metadata& layout,
                                     const std::vector<uint8_t>& coded = std::vector<uint8_t>(16, 1))
{
    FILE* file = std::tmpfile();
    Container_Writer writer(file, "large.zv3", layout);
    writer.write_stream(0, coded);
    writer.finish();
    std::fseek(file, 0, SEEK_END);
    std::vector<uint8_t> bytes(size_t(std::ftell(file)));
    std::rewind(file);
    EXPECT_EQ(std::fread(bytes.data(), 1, bytes.size(), file), bytes.size());
    std::fclose(file);
    return bytes;
}
}  // namespace

// Volumes beyond what the page decodes are refused, and the refused metadata is then not there
// to decode by: a stream asked for after it is refused too, before any voxels are allocated.
TEST(Wasm_Interface, RefusedMetadataIsNotKept)
{
    const std::vector<uint8_t> file = Container_Bytes(Layout(8192, 17));
    ASSERT_EQ(zv3w_open(file.data(), int(CONTAINER_PREFIX_BYTES), double(file.size())), 0) << zv3w_error();
    const size_t offset = size_t(zv3w_metadata_offset());
    ASSERT_EQ(zv3w_read_metadata(file.data() + offset, zv3w_metadata_length()), -1);
    EXPECT_NE(std::string(zv3w_error()).find("larger than this page decodes"), std::string::npos) << zv3w_error();
    ASSERT_EQ(std::string(zv3w_description()), "");
    EXPECT_EQ(zv3w_decode(0, file.data() + CONTAINER_PREFIX_BYTES, 20), -1);
    EXPECT_NE(std::string(zv3w_error()).find("has not been read"), std::string::npos) << zv3w_error();
}

// A complete stream decodes exactly unless its floats were rounded to a step: the page must not call
// a rounded volume lossless.
TEST(Wasm_Interface, DescriptionTellsWhetherAStreamDecodesExactly)
{
    Container_Metadata layout = Layout(8, 1);
    EXPECT_NE(Description_Of(Container_Bytes(layout)).find("\"complete\": 1, \"exact\": 1"), std::string::npos);
    layout.streams[0].kind_data = {uint8_t(Value_Scale::by_real_step)};
    for (const uint8_t byte : Bit_Copy<std::array<uint8_t, 8>>(0.25)) layout.streams[0].kind_data.push_back(byte);
    const std::string d = Description_Of(Container_Bytes(layout));
    EXPECT_NE(d.find("\"complete\": 1, \"exact\": 0"), std::string::npos) << d;
}

// A whole lossless stream must give its source's checksum before the page shows it as lossless: a
// record whose checksum the decoded slab does not give is refused, as a decompression refuses it.
TEST(Wasm_Interface, WholeLosslessStreamIsCheckedByItsSourceChecksum)
{
    Container_Metadata layout = Layout(8, 1);
    Stream_Record& r = layout.streams[0];
    r.frames = 4;  // the slice and its padding, frames enough for a temporal level
    zv3::Volume frame{int(r.width), int(r.height), 4, 1, 0, {}};
    for (uint32_t k = 0; k < 4 * r.width * r.height; ++k)
        frame.samples.push_back(uint16_t((k * 7 + k / r.width) & 0xff));
    const std::vector<uint8_t> coded = zv3::encode(frame);
    const zv3::Header header = zv3::read_header(coded);
    r.spatial_levels = uint8_t(header.spatial_levels);
    r.temporal_levels = uint8_t(header.temporal_levels);
    std::vector<uint8_t> slab;
    for (uint32_t y = 0; y < 8; ++y)
        for (uint32_t x = 0; x < 8; ++x) slab.push_back(uint8_t(frame.samples[y * r.width + x]));
    r.has_source_crc = 1;
    for (const bool sound : {true, false}) {
        r.source_crc = Slab_Crc(layout.source, r, slab) ^ (sound ? 0 : 1);
        const std::vector<uint8_t> file = Container_Bytes(layout, coded);
        Description_Of(file);
        const int status = zv3w_decode(0, file.data() + CONTAINER_PREFIX_BYTES, double(Stored_Length(coded.size())));
        if (sound) {
            ASSERT_EQ(status, 0) << zv3w_error();
            EXPECT_EQ(std::vector<uint8_t>(zv3w_volume(), zv3w_volume() + slab.size()), slab);
        } else {
            EXPECT_EQ(status, -1);
            EXPECT_NE(std::string(zv3w_error()).find("does not decode to its source"), std::string::npos)
                << zv3w_error();
        }
    }
}

// Metadata read again in one session sizes the voxels again: a stream of the same volume number,
// of a larger volume, must not be placed in the voxels the smaller one was given.
TEST(Wasm_Interface, MetadataReadAgainSizesTheVoxelsAgain)
{
    const auto lossless_file = [](uint16_t side) {
        Container_Metadata layout = Layout(side, 1);
        Stream_Record& r = layout.streams[0];
        r.frames = 4;  // the slice and its padding, frames enough for a temporal level
        zv3::Volume frame{int(r.width), int(r.height), 4, 1, 0, std::vector<uint16_t>(4 * r.width * r.height, 3)};
        const std::vector<uint8_t> coded = zv3::encode(frame);
        const zv3::Header header = zv3::read_header(coded);
        r.spatial_levels = uint8_t(header.spatial_levels);
        r.temporal_levels = uint8_t(header.temporal_levels);
        return std::pair(Container_Bytes(layout, coded), coded.size());
    };
    const auto [small, small_coded] = lossless_file(8);
    const auto [large, large_coded] = lossless_file(64);
    ASSERT_EQ(zv3w_open(large.data(), int(CONTAINER_PREFIX_BYTES), double(large.size())), 0) << zv3w_error();
    const double length = zv3w_metadata_length();
    const auto metadata_of = [&](const std::vector<uint8_t>& file) {
        return file.data() + file.size() - size_t(length);
    };
    ASSERT_EQ(zv3w_read_metadata(metadata_of(small), length), 0) << zv3w_error();
    ASSERT_EQ(zv3w_decode(0, small.data() + CONTAINER_PREFIX_BYTES, double(Stored_Length(small_coded))), 0)
        << zv3w_error();
    ASSERT_EQ(zv3w_read_metadata(metadata_of(large), length), 0) << zv3w_error();
    ASSERT_EQ(zv3w_decode(0, large.data() + CONTAINER_PREFIX_BYTES, double(Stored_Length(large_coded))), 0)
        << zv3w_error();
    EXPECT_EQ(std::vector<uint8_t>(zv3w_volume(), zv3w_volume() + 64 * 64), std::vector<uint8_t>(64 * 64, 3));
}
