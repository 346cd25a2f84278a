// The .zv3 container: its layout to the byte, streams across chunk edges and back, prefix reads,
// damaged files refused with messages that name the file, the stream and the offset, and the slabs
// that a volume's slices are cut into.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "test_support.h"
#include "volume_streams.h"
#include "zv3_container.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The same size and seed give the same bytes, so a test can build its expected data again instead
// of keeping a copy, as the check of the 1000-byte tail does.
Bytes Pattern(size_t size, uint64_t seed)
{
    Random random{seed};
    Bytes bytes(size);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(random.next());
    return bytes;
}

// Copies by the string's length, so zero bytes survive. That lets the fixture's bytes() use it for
// whole binary files too.
Bytes Text(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// The tuple holds references, so two sources compare field by field while both are alive. A field
// missing from this list is not compared by the tests, so a new one has to be added here.
auto Fields(const Source_Info& s)
{
    return std::tie(s.nifti_version, s.pair, s.gzipped, s.big_endian, s.datatype, s.bytes_per_voxel, s.nx, s.ny, s.nz,
                    s.volumes, s.header, s.tail, s.gzip_settings);
}

// The list includes offset and length, which the writer fills in. An expected record needs both
// set before it is compared with a written one.
auto Fields(const Stream_Record& r)
{
    return std::tie(r.volume, r.first_slice, r.slices, r.frames, r.width, r.height, r.pel_bytes, r.spatial_levels,
                    r.temporal_levels, r.complete, r.value_offset, r.byte_budget, r.offset, r.length, r.kind,
                    r.has_source_crc, r.source_crc, r.max_error, r.kind_data, r.planes, r.layout, r.volume_count,
                    r.tiles_x, r.tiles_y);
}

// An empty stream, one shorter than a chunk, one of exactly a chunk, one a byte longer, several chunks.
const std::vector<size_t> STREAM_SIZES = {0, 1000, CHUNK_BYTES, CHUNK_BYTES + 1, 3 * CHUNK_BYTES + 123};
// The sizes of the header and tail that Sample_Layout puts in. Positions in the metadata are
// derived from them.
constexpr size_t HEADER_BYTES = 352, TAIL_BYTES = 7;
// The 72 bytes are 8 for versions, flags, datatype and voxel size, 32 for nx, ny, nz and volumes,
// three 8-byte lengths (header, tail, gzip settings) and 8 for slab slices and stream count. The
// first record is therefore at 72 + 352 + 7 = 431.
constexpr size_t RECORDS_AT = 72 + HEADER_BYTES + TAIL_BYTES;  // in the metadata: the first stream record
// Ends with two 8-byte counts, both zero here: the kind data's length at byte 74 and the number of
// plane marks at byte 82.
constexpr size_t RECORD_BYTES = 90;                            // of a record without kind data or marks
// Comes to 431 + 5 * 90 = 881 bytes, without the CRC that follows. It reads STREAM_SIZES when the
// program starts, so that vector must stay defined above it.
const size_t METADATA_BYTES = RECORDS_AT + RECORD_BYTES * STREAM_SIZES.size();

// The layout most tests write: five streams over three volumes, with values that differ between
// fields and between streams, so that a swapped or dropped field shows in a comparison.
Container_Metadata Sample_Layout()
{
    Container_Metadata m;
    m.source = {.nifti_version = 2,
                .pair = 0,
                .gzipped = 1,
                .big_endian = 1,
                .datatype = 512,
                .bytes_per_voxel = 2,
                .nx = 181,
                .ny = 217,
                .nz = 90,
                .volumes = 3,
                .header = Pattern(HEADER_BYTES, 1),
                .tail = Pattern(TAIL_BYTES, 2)};
    m.slab_slices = 30;
    // Streams 0 to 2 start at slice 0 of volumes 0 to 2, and streams 3 and 4 at slice 30 of
    // volumes 0 and 1. The negative value offsets need their sign kept. The even streams carry a
    // source_crc although their flag is 0, and the round trip expects that value back too.
    for (uint32_t k = 0; k < STREAM_SIZES.size(); ++k)
        m.streams.push_back({.volume = k % 3,
                             .first_slice = 30 * (k / 3),
                             .slices = 30,
                             .frames = 32,
                             .width = 184 + k,
                             .height = 224 + k,
                             .pel_bytes = uint8_t(1 + k % 2),
                             .spatial_levels = uint8_t(2 + k),
                             .temporal_levels = uint8_t(1 + k),
                             .complete = uint8_t(k % 2),
                             .value_offset = -32768 - int64_t(k),
                             .byte_budget = 1000000 + k,
                             .kind = uint8_t(k % STREAM_KINDS),
                             .has_source_crc = uint8_t(k % 2),
                             .source_crc = 0xC0DE0000 + k,
                             .max_error = k});
    return m;
}

// Each stream has its own seed, so reading one in place of another cannot go unnoticed.
std::vector<Bytes> Sample_Streams()
{
    std::vector<Bytes> streams;
    for (size_t k = 0; k < STREAM_SIZES.size(); ++k) streams.push_back(Pattern(STREAM_SIZES[k], 10 + k));
    return streams;
}

// The message of the Codec_Error that `action` throws.
std::string Error_Of(const std::function<void()>& action)
{
    // An exception of another type is not caught here and fails the test that called.
    try {
        action();
    } catch (const Codec_Error& error) {
        return error.what();
    }
    // Returned when the action does not throw, so that comparing with an expected message fails
    // with readable text.
    return "no error";
}

// Overwrites bytes in place, lowest first, and does not grow the vector: at + width must lie
// within it. The value 883 in 4 bytes becomes 0x73, 0x03, 0, 0.
void Set_Le(Bytes& bytes, size_t at, uint64_t value, int width)
{
    for (int i = 0; i < width; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// The common CRC-32, bit by bit and without the container's own code, so the expected checksums do
// not depend on what is being tested. For the text "123456789" it gives 0xCBF43926.
uint32_t Reference_Crc(const uint8_t* bytes, size_t size)
{
    uint32_t crc = 0xFFFFFFFF;
    for (size_t i = 0; i < size; ++i) {
        crc ^= bytes[i];
        // 0 - (crc & 1) is all ones when the low bit is set and zero otherwise, so the polynomial
        // is applied exactly when a one is shifted out.
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
    }
    return ~crc;
}

uint64_t Get_Le(const Bytes& bytes, size_t at, int width)
{
    uint64_t value = 0;
    // Widening before the shift matters: a byte promoted to int could not be shifted by 32 bits or
    // more.
    for (int i = 0; i < width; ++i) value |= uint64_t(bytes[at + i]) << (8 * i);
    return value;
}

// A change of the prefix that its CRC does not reveal: what only the checks of its fields can refuse.
void Reseal_Prefix(Bytes& bytes)
{
    // The CRC in bytes 24 to 27 covers the 24 bytes before it, so it has to be computed after they
    // have been changed.
    Set_Le(bytes, 24, Reference_Crc(bytes.data(), 24), 4);
}

// The same for the metadata, where the prefix says it lies (a change of its length included).
void Reseal(Bytes& bytes)
{
    // Length and offset are read from the bytes as they now are, so the damage must leave both
    // pointing inside the vector: the CRC is read and written where they say, without a check.
    const size_t length = Get_Le(bytes, 12, 4), offset = Get_Le(bytes, 16, 8);
    Set_Le(bytes, offset + length, Reference_Crc(bytes.data() + offset, length), 4);
    Reseal_Prefix(bytes);
}

// GoogleTest makes a new fixture object for each test, so no test sees the file of another. A test
// writes a container with write(), takes its bytes, damages them, puts them back with store() and
// opens path with a Container_Reader.
class Container_Files : public testing::Test {
  protected:
    // `change` stands for what is decided while the streams are coded.
    Container_Metadata write(
        const Container_Metadata& layout, const std::vector<Bytes>& streams,
        const std::function<void(Container_Metadata&)>& change = [](Container_Metadata&) {}) const
    {
        // Closes the file on return and also when the writer throws. Since it is declared before
        // the writer, it is destroyed after it, and the buffered bytes are in the file before a
        // test reads it.
        const std::unique_ptr<FILE, int (*)(FILE*)> out(std::fopen(path.c_str(), "wb"), std::fclose);
        if (!out) throw std::runtime_error("cannot create " + path);
        Container_Writer writer(out.get(), path, layout);
        // The writer takes streams in the order of their index, starting at 0.
        for (size_t k = 0; k < streams.size(); ++k) writer.write_stream(k, streams[k]);
        // Runs after the last stream and before finish(), the last moment at which a change still
        // reaches the file.
        change(writer.metadata());
        writer.finish();
        return writer.metadata();
    }
    Bytes bytes() const { return Text(Read_File(path)); }
    void store(const Bytes& bytes) const { Write_File(path, std::string(bytes.begin(), bytes.end())); }

    // Must stay declared before path, which is initialised from it.
    const Temp_Folder folder{"container_test"};
    const std::string path = folder.file("volume.zv3");
};

TEST(Stored_Length, AddsACrcToEveryChunkStartedOn)
{
    // The stored length is the coded length plus 4 for each chunk begun. 3 * CHUNK_BYTES + 123
    // begins four chunks, which adds 16 and gives 3 * CHUNK_BYTES + 139, while an empty stream
    // begins none and takes no room.
    const struct {
        uint64_t coded, stored;
    } cases[] = {{0, 0},
                 {1, 5},
                 {CHUNK_BYTES - 1, CHUNK_BYTES + 3},
                 {CHUNK_BYTES, CHUNK_BYTES + 4},
                 {CHUNK_BYTES + 1, CHUNK_BYTES + 9},
                 {3 * CHUNK_BYTES + 123, 3 * CHUNK_BYTES + 139}};
    for (const auto& c : cases) EXPECT_EQ(Stored_Length(c.coded), c.stored) << c.coded;
}

TEST_F(Container_Files, RoundTripKeepsEveryFieldAndStream)
{
    const Container_Metadata layout = Sample_Layout();
    const std::vector<Bytes> streams = Sample_Streams();
    const Container_Metadata written = write(layout, streams);

    const Container_Reader reader(path);
    const Container_Metadata& read = reader.metadata();
    EXPECT_EQ(Fields(read.source), Fields(layout.source));
    EXPECT_EQ(read.slab_slices, layout.slab_slices);
    ASSERT_EQ(read.streams.size(), streams.size());
    // The streams follow the 28 bytes of the prefix and each other; the metadata and its CRC end the file.
    uint64_t offset = 28;
    // Stream 0 is empty and stores nothing, so stream 1 starts at byte 28 as well. Its 1000 bytes
    // and one CRC put stream 2 at 28 + 1004 = 1032.
    for (size_t k = 0; k < streams.size(); ++k) {
        Stream_Record expected = layout.streams[k];
        // The layout leaves offset and length unset. The writer fills them in, and length counts
        // the coded bytes without their CRCs.
        expected.offset = offset;
        expected.length = streams[k].size();
        EXPECT_EQ(Fields(written.streams[k]), Fields(expected)) << k;
        EXPECT_EQ(Fields(read.streams[k]), Fields(expected)) << k;
        EXPECT_EQ(reader.read_stream(k), streams[k]) << k;
        offset += Stored_Length(streams[k].size());
    }
    const uint64_t size = offset + METADATA_BYTES + 4;
    EXPECT_EQ(reader.file_size(), size);
    EXPECT_EQ(bytes().size(), size);
}

// The container of LayoutToTheByte as version 1 wrote it: no gzip settings, no kinds, checksums or marks.
// clang-format off
const Bytes VERSION_1_FILE = {
    0x89, 'Z', 'V', '3', '\r', '\n', 0x1a, '\n',                  // magic
    1, 0, 0, 0, 127, 0, 0, 0,                                     // version, reserved, metadata length
    41, 0, 0, 0, 0, 0, 0, 0,                                      // metadata offset
    0xCF, 0x42, 0x7C, 0x39,                                       // CRC-32 of bytes 0 to 23
    '1', '2', '3', '4', '5', '6', '7', '8', '9',                  // the stream's one chunk
    0x26, 0x39, 0xF4, 0xCB,                                       // its CRC-32: the check value of "123456789"
    2, 0, 1, 1, 4, 0, 2, 0,                                       // NIfTI version, flags, datatype, bytes
    1, 2, 3, 4, 5, 6, 7, 8, 0, 1, 0, 0, 0, 0, 0, 0,               // nx, ny
    3, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0,               // nz, volumes
    2, 0, 0, 0, 0, 0, 0, 0, 0xAA, 0xBB,                           // header
    1, 0, 0, 0, 0, 0, 0, 0, 0xCC,                                 // tail
    3, 0, 0, 0, 1, 0, 0, 0,                                       // slab slices, stream count
    0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0,               // volume, first slice, slices, frames
    2, 1, 0, 0, 4, 3, 0, 0, 1, 2, 1, 1,                           // width, height, pel bytes, levels, complete
    0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,               // value offset
    0x34, 0x12, 0, 0, 0, 0, 0, 0,                                 // byte budget
    28, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0,              // offset, length
    0xBB, 0x53, 0xBB, 0xD7};                                      // CRC-32 of bytes 41 to 167, the metadata
// clang-format on

Container_Metadata Small_Layout()
{
    // Used for files of versions 1, 2 and 3. Fields not named here keep their defaults, among them
    // one volume, volume 0 and one byte per pel, as the bytes of VERSION_1_FILE show. The bytes of
    // nx run from 1 to 8, which makes a wrong byte order visible.
    Container_Metadata layout;
    layout.source = {.nifti_version = 2,
                     .gzipped = 1,
                     .big_endian = 1,
                     .datatype = 4,
                     .bytes_per_voxel = 2,
                     .nx = 0x0807060504030201,
                     .ny = 0x100,
                     .nz = 3,
                     .header = {0xAA, 0xBB},
                     .tail = {0xCC}};
    layout.slab_slices = 3;
    layout.streams = {{.slices = 3,
                       .frames = 4,
                       .width = 0x102,
                       .height = 0x304,
                       .spatial_levels = 2,
                       .temporal_levels = 1,
                       .complete = 1,
                       .value_offset = -2,
                       .byte_budget = 0x1234}};
    return layout;
}

TEST_F(Container_Files, LayoutToTheByte)
{
    Container_Metadata layout = Small_Layout();
    layout.source.gzip_settings = {0xDD};
    // A reference into layout, so the settings below change what write() gets. They fill the
    // record fields that a version 1 file lacks.
    Stream_Record& r = layout.streams[0];
    r.kind = uint8_t(Stream_Kind::labels);
    r.has_source_crc = 1;
    r.source_crc = 0x11223344;
    r.max_error = 5;
    r.kind_data = {0xEE, 0xEF};
    // The PSNR is kept as the bits of a double: 0x4044000000000000 has exponent 5 and fraction
    // 1.25, and 1.25 * 32 = 40.
    r.planes = {{.end = 7, .max_error = 3, .psnr_bits = 0x4044000000000000}};
    // Nine bytes and a CRC after the 28 of the prefix put the metadata at byte 41. Its length is
    // the 127 of version 1 plus 9 for the gzip settings and 56 for the record's later fields, 192
    // in all.
    write(layout, {Text("123456789")});

    // clang-format off
    Bytes expected = {
        0x89, 'Z', 'V', '3', '\r', '\n', 0x1a, '\n',                  // magic
        2, 0, 0, 0, 192, 0, 0, 0,                                     // version, reserved, metadata length
        41, 0, 0, 0, 0, 0, 0, 0,                                      // metadata offset
        0, 0, 0, 0,                                                   // CRC-32 of bytes 0 to 23, below
        '1', '2', '3', '4', '5', '6', '7', '8', '9',                  // the stream's one chunk
        0x26, 0x39, 0xF4, 0xCB,                                       // its CRC-32: the check value of "123456789"
        2, 0, 1, 1, 4, 0, 2, 0,                                       // NIfTI version, flags, datatype, bytes
        1, 2, 3, 4, 5, 6, 7, 8, 0, 1, 0, 0, 0, 0, 0, 0,               // nx, ny
        3, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0,               // nz, volumes
        2, 0, 0, 0, 0, 0, 0, 0, 0xAA, 0xBB,                           // header
        1, 0, 0, 0, 0, 0, 0, 0, 0xCC,                                 // tail
        1, 0, 0, 0, 0, 0, 0, 0, 0xDD,                                 // gzip settings
        3, 0, 0, 0, 1, 0, 0, 0,                                       // slab slices, stream count
        0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0,               // volume, first slice, slices, frames
        2, 1, 0, 0, 4, 3, 0, 0, 1, 2, 1, 1,                           // width, height, pel bytes, levels, complete
        0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,               // value offset
        0x34, 0x12, 0, 0, 0, 0, 0, 0,                                 // byte budget
        28, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0,              // offset, length
        2, 1, 0x44, 0x33, 0x22, 0x11,                                 // kind, source checksum and its flag
        5, 0, 0, 0, 0, 0, 0, 0,                                       // largest error
        2, 0, 0, 0, 0, 0, 0, 0, 0xEE, 0xEF,                           // kind data
        1, 0, 0, 0, 0, 0, 0, 0,                                       // one plane mark:
        7, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0,               // its end, its largest error,
        0, 0, 0, 0, 0, 0, 0x44, 0x40,                                 // its PSNR, 40 dB
        0, 0, 0, 0};                                                  // CRC-32 of the metadata, below
    // clang-format on
    Set_Le(expected, 24, Reference_Crc(expected.data(), 24), 4);
    // Covers the 192 metadata bytes that start at byte 41 and goes into the last four bytes of the
    // file.
    Set_Le(expected, expected.size() - 4, Reference_Crc(expected.data() + 41, 192), 4);
    EXPECT_EQ(bytes(), expected);
}

// A stream of a layout makes the file version 3: the layout's fields follow the record's others,
// and come back; without one the file stays version 2, as LayoutToTheByte shows.
TEST_F(Container_Files, LayoutsAreVersionThree)
{
    Container_Metadata layout = Small_Layout();
    // 0x0102 is 258, exactly the volume_count set below, so the stream spans the whole source and
    // is still valid. The two bytes differ, so their order shows in the file.
    layout.source.volumes = 0x0102;
    Stream_Record& r = layout.streams[0];
    r.layout = uint8_t(Stream_Layout::series);
    r.volume_count = 0x0102;
    r.tiles_x = 0x0304;
    r.tiles_y = 0x0506;
    write(layout, {Text("123456789")});
    const Bytes file = bytes();
    EXPECT_EQ(file[8], 3);
    // Skips the final CRC and takes the 9 bytes before it: 1 for the layout, 4 for the volume
    // count and 2 for each tile count. They end the metadata because the only stream's record
    // comes last.
    const Bytes fields(file.end() - 4 - 9, file.end() - 4);
    EXPECT_EQ(fields, (Bytes{2, 2, 1, 0, 0, 4, 3, 6, 5}));  // layout, volume count, tiles
    const Container_Reader reader(path);
    EXPECT_EQ(reader.metadata().version, 3);
    // What the writer fills in: the stream starts right after the prefix and has nine coded bytes.
    r.offset = 28;
    r.length = 9;
    EXPECT_EQ(Fields(reader.metadata().streams[0]), Fields(r));

    // The count of layouts is one past the last known value, so it is the smallest that must be
    // refused.
    r.layout = STREAM_LAYOUTS;
    EXPECT_EQ(Error_Of([&] { write(layout, {Text("123456789")}); }),
              "cannot write " + path + ": the layout of stream 0 is 3, unknown here");
    // The layout has to be a known one again, or its own message would come instead of the one
    // about the volumes. 259 volumes from volume 0 are one more than the source's 258.
    r.layout = 0;
    r.volume_count = 0x0103;
    EXPECT_EQ(Error_Of([&] { write(layout, {Text("123456789")}); }),
              "cannot write " + path + ": stream 0 is of volumes 259 from 0, but the source has 258");
}

TEST_F(Container_Files, VersionOneFilesReadWithTheNewFieldsAtTheirDefaults)
{
    store(VERSION_1_FILE);
    const Container_Reader reader(path);
    // Small_Layout sets none of the fields that version 1 lacks, so the defaults in it are what
    // the reader must supply.
    const Container_Metadata expected = Small_Layout();
    EXPECT_EQ(reader.metadata().version, 1);
    EXPECT_EQ(Fields(reader.metadata().source), Fields(expected.source));
    Stream_Record record = expected.streams[0];
    record.offset = 28;
    record.length = 9;
    // Stops the test here if the count is wrong, since the next line indexes the first stream.
    ASSERT_EQ(reader.metadata().streams.size(), 1u);
    EXPECT_EQ(Fields(reader.metadata().streams[0]), Fields(record));
    EXPECT_EQ(reader.read_stream(0), Text("123456789"));
}

TEST_F(Container_Files, PrefixReadsStopAtTheBytesAsked)
{
    const std::vector<Bytes> streams = Sample_Streams();
    write(Sample_Layout(), streams);
    const Container_Reader reader(path);
    const Bytes& stream = streams.back();
    // The lengths fall at nothing, inside a chunk, at a chunk's end, one byte beyond it, inside
    // the third chunk, at the stream's end and past it.
    const uint64_t cases[] = {
        0, 100, CHUNK_BYTES, CHUNK_BYTES + 1, 2 * CHUNK_BYTES + 5, stream.size(), stream.size() + 1000};
    for (uint64_t bytes : cases) {
        // A request longer than the stream gives the whole stream and is no error, so the expected
        // length is clamped.
        const Bytes prefix(stream.begin(), stream.begin() + std::min<uint64_t>(bytes, stream.size()));
        EXPECT_EQ(reader.read_stream(streams.size() - 1, bytes), prefix) << bytes;
    }
    // Stream 0 is empty: asking for 10 bytes of it gives none.
    EXPECT_EQ(reader.read_stream(0, 10), Bytes());
}

// A reader of the file's bytes in memory (the web page's) finds what the file reader finds, and takes
// a stream's stored prefix chunk by chunk: whole chunks checked, the part of one not yet arrived as it is.
TEST_F(Container_Files, BytesInMemoryParseAsTheFile)
{
    const std::vector<Bytes> streams = Sample_Streams();
    write(Sample_Layout(), streams);
    const Bytes file = bytes();
    // Only the first 28 bytes are handed over, but the size of the whole file goes with them: the
    // metadata must end exactly there, and the place returned says where it starts.
    const Metadata_Place place = Parse_Prefix(file.data(), CONTAINER_PREFIX_BYTES, file.size(), "memory");
    // The bytes passed run to the end of the file, so they hold the metadata and the 4 bytes of
    // its CRC.
    const Container_Metadata m =
        Parse_Metadata(file.data() + place.offset, file.size() - place.offset, place, "memory");
    const Container_Reader reader(path);
    EXPECT_EQ(Fields(m.source), Fields(reader.metadata().source));
    ASSERT_EQ(m.streams.size(), streams.size());
    for (size_t k = 0; k < streams.size(); ++k) EXPECT_EQ(Fields(m.streams[k]), Fields(reader.metadata().streams[k]));
    const Stream_Record& last = m.streams.back();
    const uint8_t* stored = file.data() + last.offset;
    const Bytes& stream = streams.back();
    for (const uint64_t coded :
         {uint64_t(0), uint64_t(100), uint64_t(CHUNK_BYTES), uint64_t(CHUNK_BYTES + 7), uint64_t(stream.size())}) {
        // Turns coded bytes into stored ones: 4 more for each full chunk, and 4 for the short last
        // chunk once the stream is complete. CHUNK_BYTES + 7 needs 4 more, while the whole stream
        // of 3 * CHUNK_BYTES + 123 needs 12 + 4 = 16.
        const uint64_t size = coded + 4 * (coded / CHUNK_BYTES) + (coded == stream.size() ? 4 : 0);
        EXPECT_EQ(Coded_Prefix(stored, size, last.length, "stream"), Bytes(stream.begin(), stream.begin() + coded))
            << coded;
    }
    // Holds the first chunk, its 4-byte CRC and the first 100 bytes of the second chunk, so
    // CHUNK_BYTES + 100 coded bytes come out.
    Bytes damaged(stored, stored + CHUNK_BYTES + 104);
    damaged[CHUNK_BYTES + 100] ^= 1;  // in the part of the second chunk: taken unchecked
    EXPECT_EQ(Coded_Prefix(damaged.data(), damaged.size(), last.length, "stream").size(), CHUNK_BYTES + 100);
    // Now the damage is in a chunk that has arrived whole, so its CRC reveals it. The offset in
    // the message counts from the start of the bytes passed in, not from the start of a file.
    damaged[10] ^= 1;
    EXPECT_EQ(Error_Of([&] { Coded_Prefix(damaged.data(), damaged.size(), last.length, "stream 2"); }),
              "stream 2 is damaged at byte offset 0 (CRC mismatch)");
    Bytes wrong = file;
    // Changes one flag of the source. The CRC mismatch is what gets reported, not the changed
    // field.
    wrong[place.offset + 3] ^= 1;
    EXPECT_EQ(Error_Of([&] { Parse_Metadata(wrong.data() + place.offset, wrong.size() - place.offset, place, "m"); }),
              "m: the metadata is damaged (CRC mismatch)");
    EXPECT_EQ(Error_Of([&] { Parse_Prefix(file.data(), 20, 20, "short"); }),
              "short is truncated: it ends at byte 20, within the first 28 bytes of the container");
}

TEST_F(Container_Files, DamagedFilesAreRefusedWithWhatIsWrong)
{
    const Container_Metadata written = write(Sample_Layout(), Sample_Streams());
    const Bytes good = bytes();
    const Stream_Record& last = written.streams.back();
    // The metadata starts where the stored form of the last stream ends, its CRCs included.
    const size_t size = good.size(), metadata = last.offset + Stored_Length(last.length);
    // The position in the file of a byte of stream k's record. Its length field, at byte 52 of
    // record 4, is at metadata + 431 + 360 + 52 = metadata + 843.
    auto record = [&](size_t k, size_t field) { return metadata + RECORDS_AT + RECORD_BYTES * k + field; };
    auto str = [](uint64_t n) { return std::to_string(n); };
    // Wherever the file ends, its metadata no longer does.
    auto cut = [&](uint64_t at, uint64_t length = METADATA_BYTES) {
        // The size and place named are those the prefix claims, and only the file's end varies.
        // The length is a parameter for the case that changes the claimed length itself.
        return " is truncated or has bytes appended: its metadata of " + str(length) + " bytes at byte " +
               str(metadata) + " and their CRC do not end the file at byte " + str(at) +
               "; write or copy the file again";
    };
    auto sealed = [](std::function<void(Bytes&)> damage, void (*reseal)(Bytes&) = Reseal) {
        // Captures by value because the returned function outlives the parameters. Resealing after
        // the damage gets it past the CRC checks, so that the message must come from a check of
        // the fields.
        return [damage, reseal](Bytes& b) {
            damage(b);
            reseal(b);
        };
    };
    const std::string invalid = ": the metadata is invalid: ";
    // Each case changes a copy of the good file and gives the message expected after the path.
    // First slice 61 with 30 slices ends at 91, past the source's 90. The last stream ends 123
    // bytes into a chunk, so a length one larger or smaller begins the same number of chunks and
    // moves its stored end by exactly one byte.
    const struct {
        const char* what;
        std::function<void(Bytes&)> damage;
        std::string message;
    } cases[] = {
        {"empty", [](Bytes& b) { b.clear(); }, " is empty: it is not a .zv3 container"},
        {"cut in the magic", [](Bytes& b) { b.resize(5); },
         " is truncated: it ends at byte 5, within the first 28 bytes of the container"},
        {"cut in the prefix", [](Bytes& b) { b.resize(20); },
         " is truncated: it ends at byte 20, within the first 28 bytes of the container"},
        {"cut after the prefix", [](Bytes& b) { b.resize(28); }, cut(28)},
        {"cut in a stream", [&](Bytes& b) { b.resize(written.streams[3].offset + 10); },
         cut(written.streams[3].offset + 10)},
        {"cut before the metadata", [&](Bytes& b) { b.resize(metadata); }, cut(metadata)},
        {"cut in the metadata", [&](Bytes& b) { b.resize(metadata + 100); }, cut(metadata + 100)},
        {"cut before the last CRC", [&](Bytes& b) { b.resize(size - 4); }, cut(size - 4)},
        {"trailing bytes", [](Bytes& b) { b.insert(b.end(), 3, 0); }, cut(size + 3)},
        {"bit flipped in the prefix", [](Bytes& b) { b[17] ^= 0x04; },
         ": the container's first 28 bytes are damaged (CRC mismatch)"},
        {"bit flipped in the metadata", [&](Bytes& b) { b[metadata + 200] ^= 0x10; },
         ": the metadata is damaged (CRC mismatch)"},
        {"wrong magic", [](Bytes& b) { b[1] = 'X'; }, " is not a .zv3 container"},
        {"newer version", [](Bytes& b) { b[8] = 4; }, " has container version 4; this program reads versions 1 to 3"},
        {"version 0", [](Bytes& b) { b[8] = 0; }, " has container version 0; this program reads versions 1 to 3"},
        // Prefixes and metadata that their CRCs vouch for but no writer makes.
        {"reserved field", sealed([](Bytes& b) { b[10] = 1; }, Reseal_Prefix),
         ": the reserved field of the container's prefix is 1, not 0"},
        {"metadata longer than the file", sealed([](Bytes& b) { Set_Le(b, 12, 0xFFFFFFFF, 4); }, Reseal_Prefix),
         cut(size, 0xFFFFFFFF)},
        {"header longer than the metadata", sealed([&](Bytes& b) { Set_Le(b, metadata + 40, uint64_t(1) << 60, 8); }),
         invalid + "its fields run past its " + str(METADATA_BYTES) + " bytes"},
        {"stream count beyond the metadata", sealed([&](Bytes& b) { Set_Le(b, record(0, 0) - 4, 0xFFFFFFFF, 4); }),
         invalid + "its fields run past its " + str(METADATA_BYTES) + " bytes"},
        {"metadata left after the records", sealed([&](Bytes& b) {
             // The two bytes go in before the final CRC, which stays last. The prefix must then
             // claim 883 bytes, or the file would be refused for its size before its records are
             // looked at.
             b.insert(b.end() - 4, 2, 0);
             Set_Le(b, 12, METADATA_BYTES + 2, 4);
         }),
         invalid + "2 bytes are left after the last stream record"},
        {"NIfTI version", sealed([&](Bytes& b) { b[metadata] = 3; }),
         invalid + "NIfTI version 3 of the source (1 or 2)"},
        {"volume out of the source", sealed([&](Bytes& b) { b[record(1, 0)] = 3; }),
         invalid + "stream 1 is of volume 3, but the source has 3"},
        {"slices out of the source", sealed([&](Bytes& b) { b[record(4, 4)] = 61; }),
         invalid + "stream 4 holds slices 61 to 91 (excluded), but the source has 90"},
        {"unknown kind", sealed([&](Bytes& b) { b[record(2, 60)] = STREAM_KINDS; }),
         invalid + "the kind of stream 2 is 4, unknown here"},
        {"source checksum flag", sealed([&](Bytes& b) { b[record(3, 61)] = 2; }),
         invalid + "the source-checksum flag of stream 3 is neither 0 nor 1"},
        {"marks beyond the metadata", sealed([&](Bytes& b) { Set_Le(b, record(4, 82), uint64_t(1) << 62, 8); }),
         invalid + "its fields run past its " + str(METADATA_BYTES) + " bytes"},
        {"gap between streams", sealed([&](Bytes& b) { Set_Le(b, record(2, 44), written.streams[2].offset + 1, 8); }),
         invalid + "stream 2 starts at byte " + str(written.streams[2].offset + 1) + ", not at byte " +
             str(written.streams[2].offset) + " where stream 1 ends"},
        {"stream into the metadata", sealed([&](Bytes& b) { Set_Le(b, record(4, 52), last.length + 1, 8); }),
         invalid + "stream 4 of 5 runs to byte " + str(metadata + 1) + ", into the metadata at byte " + str(metadata)},
        {"gap before the metadata", sealed([&](Bytes& b) { Set_Le(b, record(4, 52), last.length - 1, 8); }),
         invalid + "the metadata starts at byte " + str(metadata) + ", not at byte " + str(metadata - 1) +
             " where stream 4 ends"},
        {"absurd stream length", sealed([&](Bytes& b) { Set_Le(b, record(4, 52), uint64_t(1) << 63, 8); }),
         invalid + "stream 4 is 9223372036854775808 bytes long, more than any file"},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case, so that damage does not add up.
        Bytes damaged = good;
        c.damage(damaged);
        store(damaged);
        // No stream is read here: opening the file must be enough to refuse it.
        EXPECT_EQ(Error_Of([&] { Container_Reader reader(path); }), path + c.message) << c.what;
    }
}

TEST_F(Container_Files, DamagedChunkIsNamedWhileOtherStreamsRead)
{
    const std::vector<Bytes> streams = Sample_Streams();
    const Container_Metadata written = write(Sample_Layout(), streams);
    Bytes damaged = bytes();
    // The second chunk begins after the first and its 4-byte CRC. The message names this start of
    // the chunk as a position in the file, not the position of the flipped bit.
    const uint64_t second_chunk = written.streams[4].offset + CHUNK_BYTES + 4;
    damaged[second_chunk + 1000] ^= 0x01;
    store(damaged);

    const Container_Reader reader(path);
    const std::string message =
        path + ": stream 4 is damaged at byte offset " + std::to_string(second_chunk) + " (CRC mismatch)";
    EXPECT_EQ(Error_Of([&] { reader.read_stream(4); }), message);
    // One byte of the second chunk is enough to refuse the read, because the CRC covers the chunk
    // as a whole.
    EXPECT_EQ(Error_Of([&] { reader.read_stream(4, CHUNK_BYTES + 1); }), message);
    // A prefix within the first chunk never reads the second.
    EXPECT_EQ(reader.read_stream(4, CHUNK_BYTES), Bytes(streams[4].begin(), streams[4].begin() + CHUNK_BYTES));
    for (size_t k = 0; k < 4; ++k) EXPECT_EQ(reader.read_stream(k), streams[k]) << k;
    // The five streams are numbered 0 to 4, so 5 is the first index out of range.
    EXPECT_EQ(Error_Of([&] { reader.read_stream(5); }), path + " has 5 streams; there is no stream 5");
}

// Every flipped bit and every cut of a small container is refused, and none makes the reader misbehave.
TEST_F(Container_Files, EveryFlippedBitAndEveryCutIsRefused)
{
    // The file comes to 360 bytes: 28 of prefix, 44 and 29 of streams, 255 of metadata and 4 of
    // CRC. That makes 2880 flipped bits and 360 cuts, each with a file written and opened.
    Container_Metadata layout;
    layout.source.header = {1, 2, 3};
    layout.streams.resize(2);
    write(layout, {Pattern(40, 3), Pattern(25, 4)});
    const Bytes good = bytes();
    // Opening checks the prefix and the metadata, but a flipped bit in a stream shows only when
    // that stream is read, so both steps are needed.
    auto read_all = [&] {
        const Container_Reader reader(path);
        for (size_t k = 0; k < reader.metadata().streams.size(); ++k) reader.read_stream(k);
    };
    for (size_t bit = 0; bit < 8 * good.size(); ++bit) {
        Bytes damaged = good;
        // % binds tighter than <<, so this flips bit number bit % 8 of the byte.
        damaged[bit / 8] ^= uint8_t(1 << bit % 8);
        store(damaged);
        EXPECT_THROW(read_all(), Codec_Error) << "bit " << bit;
    }
    // Begins with an empty file and stops one byte short of the whole one.
    for (size_t size = 0; size < good.size(); ++size) {
        store(Bytes(good.begin(), good.begin() + size));
        EXPECT_THROW(read_all(), Codec_Error) << "cut at " << size;
    }
}

TEST_F(Container_Files, FilesThatCannotBeOpened)
{
    // Nothing has been written in this test, so the path does not exist yet.
    EXPECT_EQ(Error_Of([&] { Container_Reader reader(path); }), "cannot open " + path + ": No such file or directory");
    const std::string folder_path = folder.path().string();
    EXPECT_EQ(Error_Of([&] { Container_Reader reader(folder_path); }),
              folder_path + " is not a regular file: it cannot be a .zv3 container");
}

TEST_F(Container_Files, StreamsReadOnSeveralThreadsAtOnce)
{
    const std::vector<Bytes> streams = Sample_Streams();
    write(Sample_Layout(), streams);
    // One const reader serves all the threads, without a lock around its calls.
    const Container_Reader reader(path);
    // Each thread adds to its own element, so the counts need no lock. With vector<bool>
    // neighbouring elements could share a byte, and that would no longer hold.
    std::vector<int> matches(8, 0);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < matches.size(); ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                // The threads start at different streams and move on by one each round, so
                // different streams are read at the same time. Twenty rounds over five streams
                // read each one four times per thread.
                const size_t k = (t + round) % streams.size();
                matches[t] += reader.read_stream(k) == streams[k];
            }
        });
    // The counts may be read only after the threads have ended.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(matches, std::vector<int>(matches.size(), 20));
}

// What coding decides (the value offsets, and the tail once the source is read) is set before finish(),
// which checks it again.
TEST_F(Container_Files, MetadataChangedBeforeFinishIsWritten)
{
    const std::vector<Bytes> streams = Sample_Streams();
    write(Sample_Layout(), streams, [](Container_Metadata& m) {
        m.streams[2].value_offset = 123456789;
        // The tail grows from 7 to 1000 bytes once the streams are in place. They can stay where
        // they are because the metadata comes after them.
        m.source.tail = Pattern(1000, 5);  // the metadata grows after the streams are written
    });
    const Container_Reader reader(path);
    EXPECT_EQ(reader.metadata().streams[2].value_offset, 123456789);
    EXPECT_EQ(reader.metadata().source.tail, Pattern(1000, 5));
    for (size_t k = 0; k < streams.size(); ++k) EXPECT_EQ(reader.read_stream(k), streams[k]) << k;

    // Sample_Layout is valid when the writer is made and becomes wrong only in the change, so the
    // refusal comes from finish().
    EXPECT_EQ(
        Error_Of([&] { write(Sample_Layout(), streams, [](Container_Metadata& m) { m.streams[0].volume = 3; }); }),
        "cannot write " + path + ": stream 0 is of volume 3, but the source has 3");
}

// The prefix is written last: the file of a writer that never finished is refused at once.
TEST_F(Container_Files, UnfinishedFileIsNoContainer)
{
    const std::vector<Bytes> streams = Sample_Streams();
    {
        // The inner block ends the writer and closes the file before the reader opens it, so what
        // the reader finds is the writer's final state.
        const std::unique_ptr<FILE, int (*)(FILE*)> out(std::fopen(path.c_str(), "wb"), std::fclose);
        ASSERT_TRUE(out);
        Container_Writer writer(out.get(), path, Sample_Layout());
        for (size_t k = 0; k < streams.size(); ++k) writer.write_stream(k, streams[k]);
    }
    EXPECT_EQ(Error_Of([&] { Container_Reader reader(path); }), path + " is not a .zv3 container");
}

TEST_F(Container_Files, WriterRefusesMisuseAndFailedWrites)
{
    const std::unique_ptr<FILE, int (*)(FILE*)> out(std::fopen(path.c_str(), "wb"), std::fclose);
    ASSERT_TRUE(out);
    Container_Writer writer(out.get(), path, Sample_Layout());
    // The refused stream does not advance the writer: the next line still finds stream 0 missing.
    EXPECT_EQ(Error_Of([&] { writer.write_stream(1, {}); }),
              "cannot write " + path + ": stream 1 comes out of order (the next is 0 of 5)");
    EXPECT_EQ(Error_Of([&] { writer.finish(); }), "cannot finish " + path + ": stream 0 of 5 was not written");

    Container_Metadata refused = Sample_Layout();
    // The flag may be 0 or 1. A layout that breaks this is refused on construction, before a
    // stream is written.
    refused.streams[2].complete = 2;
    EXPECT_EQ(Error_Of([&] { Container_Writer refusing(out.get(), path, refused); }),
              "cannot write " + path + ": the completeness flag of stream 2 is neither 0 nor 1");

    // On Linux this device opens normally, but writes to it fail as on a full disk. Where it does
    // not exist, the rest of the test is skipped.
    const std::unique_ptr<FILE, int (*)(FILE*)> full(std::fopen("/dev/full", "wb"), std::fclose);
    if (!full) GTEST_SKIP() << "no /dev/full";
    // The whole sequence is inside the action because stdio buffers writes: the failure may show
    // at a later call than the one that caused it.
    EXPECT_EQ(Error_Of([&] {
                  Container_Writer to_full(full.get(), "/dev/full", Sample_Layout());
                  const std::vector<Bytes> streams = Sample_Streams();
                  for (size_t k = 0; k < streams.size(); ++k) to_full.write_stream(k, streams[k]);
                  to_full.finish();
              }),
              "cannot write /dev/full: No space left on device; check that its disk has room and that it is a regular "
              "file that may be written");
}

// The slab lengths of a volume: as few slabs as the 248-slice limit allows (the last one shorter, as
// containers have always been cut), or the count asked for, in whole steps of slices but the last.
struct Slab_Case {
    // A request of 0 leaves the count to Slabs. A count too small for the 248-slice limit is
    // raised: 3 slabs for 745 slices become 4, since 3 * 248 = 744.
    uint64_t slices, requested;
    uint32_t step;
    std::vector<uint32_t> lengths;
};

TEST(Slabs, CoverTheSlicesInOrder)
{
    // With 4 slabs asked for and steps of 4, 181 slices make 46 steps, shared out as 12, 12, 11
    // and 11. That gives 48, 48, 44 and 44, and the last loses the 3 slices that are not there,
    // leaving 41. Without a request the step is not applied: 249 slices give 125 and 124.
    const std::vector<Slab_Case> cases{{181, 0, 4, {181}},
                                       {181, 1, 4, {181}},
                                       {248, 0, 4, {248}},
                                       {249, 0, 4, {125, 124}},
                                       {316, 0, 4, {158, 158}},
                                       {745, 0, 4, {187, 187, 187, 184}},
                                       {745, 3, 4, {187, 187, 187, 184}},
                                       {181, 2, 4, {92, 89}},
                                       {181, 4, 4, {48, 48, 44, 41}},
                                       {181, 8, 4, {24, 24, 24, 24, 24, 24, 20, 17}},
                                       {745, 5, 4, {152, 152, 148, 148, 145}},
                                       {40, 5, 8, {8, 8, 8, 8, 8}},
                                       {9, 3, 4, {4, 4, 1}},
                                       {5, 2, 1, {3, 2}},
                                       {1, 1, 4, {1}}};
    for (const Slab_Case& c : cases) {
        std::vector<uint32_t> lengths;
        uint64_t next = 0;
        for (const auto& [first, slices] : Slabs(c.slices, c.requested, c.step)) {
            // Each slab must begin where the one before it ended, which rules out gaps and
            // overlaps. The lengths compared below then settle the total.
            EXPECT_EQ(first, next) << c.slices << " slices in " << c.requested;
            next = first + slices;
            lengths.push_back(slices);
        }
        EXPECT_EQ(lengths, c.lengths) << c.slices << " slices in " << c.requested;
    }
}

}  // namespace
