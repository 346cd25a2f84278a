// A .zv3 container from anywhere: opened, then every stream read in part and whole, ends in the
// streams' bytes or in a Codec_Error. Each input is also tried with the CRCs of its prefix and its
// metadata made right, so that mutated fields reach the checks behind the CRCs.
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "general3D.h"
#include "zv3_container.h"

namespace {

// A stream is bounded by the file, but a run must stay fast whatever the corpus grows to.
constexpr uint64_t MAX_STREAM_BYTES = uint64_t(4) << 20;
// The prefix: magic, version and reserved, metadata length (u32 at 12) and offset (u64 at 16), CRC at 24.
constexpr size_t PREFIX_BYTES = 28, CRC_AT = 24;

uint64_t Get(const std::vector<uint8_t>& bytes, size_t at, size_t width)
{
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) value |= uint64_t(bytes[at + i]) << (8 * i);
    return value;
}

void Put_Crc(std::vector<uint8_t>& bytes, size_t at, size_t from, size_t count)
{
    const uint32_t crc = uint32_t(crc32_z(0, bytes.data() + from, count));
    for (size_t i = 0; i < 4; ++i) bytes[at + i] = uint8_t(crc >> (8 * i));
}

// The input with both CRCs right, where its prefix puts the metadata and its CRC at the end.
std::vector<uint8_t> With_Crcs_Made_Right(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> bytes(data, data + size);
    if (size < PREFIX_BYTES) return bytes;
    const uint64_t length = Get(bytes, 12, 4), offset = Get(bytes, 16, 8);
    Put_Crc(bytes, CRC_AT, 0, CRC_AT);
    if (offset >= PREFIX_BYTES && offset <= size && size - offset == length + 4)
        Put_Crc(bytes, size_t(offset + length), size_t(offset), size_t(length));
    return bytes;
}

void Read_Streams(const Container_Reader& reader)
{
    const std::vector<Stream_Record>& streams = reader.metadata().streams;
    for (size_t k = 0; k < streams.size(); ++k) {
        const uint64_t length = streams[k].length;
        if (length > MAX_STREAM_BYTES) continue;
        Require(reader.read_stream(k, length / 2).size() == length / 2, "a prefix of a stream has the size asked");
        Require(reader.read_stream(k).size() == length, "a stream has its recorded length");
    }
}

void Open_And_Read(const Scratch_File& file, const uint8_t* data, size_t size)
{
    try {
        const Container_Reader reader(file.write(data, size));
        Read_Streams(reader);
    } catch (const Codec_Error&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const Scratch_File file(".zv3");
    Open_And_Read(file, data, size);
    const std::vector<uint8_t> repaired = With_Crcs_Made_Right(data, size);
    if (!std::equal(repaired.begin(), repaired.end(), data)) Open_And_Read(file, repaired.data(), repaired.size());
    return 0;
}
