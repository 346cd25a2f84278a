// A .zv3 container from anywhere: opened, every stream read in part and whole, then decompressed, which
// ends in a NIfTI file or in a Codec_Error. The CRCs would refuse almost every mutation at once, so
// that the checks behind them would never be reached: the mutator mutates and then makes every CRC
// right (the prefix's, the metadata's and each chunk's where the metadata places the streams), and
// each input is also tried as it is and with its CRCs made right.
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "zv3_container.h"
#include "zv3_files.h"

// libFuzzer's; weak, since the regression driver, which never mutates, has none.
extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size) __attribute__((weak));

namespace {

struct Scratch_Folder {
    const std::string path = "/tmp/zv3_fuzz_" + std::to_string(getpid()) + "_out";
    Scratch_Folder() { std::filesystem::create_directories(path); }
    ~Scratch_Folder() { std::filesystem::remove_all(path); }
};

// A stream is bounded by the file, but a run must stay fast whatever the corpus grows to.
constexpr uint64_t MAX_STREAM_BYTES = uint64_t(4) << 20;
// Volumes and streams that a decompression may hold, but that would make runs slow and hit the
// fuzzer's memory limit: their decompression is left out.
constexpr uint64_t MAX_VOLUME_BYTES = uint64_t(64) << 20, MAX_CODED_PIXELS = uint64_t(1) << 22;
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

// The CRCs of the prefix and, where the prefix puts the metadata and its CRC at the end, of the metadata.
void Make_Framing_Crcs_Right(std::vector<uint8_t>& bytes)
{
    if (bytes.size() < PREFIX_BYTES) return;
    const uint64_t length = Get(bytes, 12, 4), offset = Get(bytes, 16, 8);
    Put_Crc(bytes, CRC_AT, 0, CRC_AT);
    if (offset >= PREFIX_BYTES && offset <= bytes.size() && bytes.size() - offset == length + 4)
        Put_Crc(bytes, size_t(offset + length), size_t(offset), size_t(length));
}

// The chunks' CRCs where the metadata, read with its CRC made right, places the streams.
void Make_Chunk_Crcs_Right(std::vector<uint8_t>& bytes, const Scratch_File& file)
{
    try {
        const Container_Reader reader(file.write(bytes.data(), bytes.size()));
        for (const Stream_Record& r : reader.metadata().streams)
            for (uint64_t done = 0, at = r.offset; done < r.length; done += CHUNK_BYTES, at += CHUNK_BYTES + 4) {
                const uint64_t chunk = std::min<uint64_t>(CHUNK_BYTES, r.length - done);
                Put_Crc(bytes, size_t(at + chunk), size_t(at), size_t(chunk));
            }
    } catch (const Codec_Error&) {
    }
}

std::vector<uint8_t> With_Crcs_Made_Right(const uint8_t* data, size_t size, const Scratch_File& file)
{
    std::vector<uint8_t> bytes(data, data + size);
    Make_Framing_Crcs_Right(bytes);
    Make_Chunk_Crcs_Right(bytes, file);
    return bytes;
}

void Read_Streams(const Container_Reader& reader)
{
    const std::vector<Stream_Record>& streams = reader.metadata().streams;
    for (size_t k = 0; k < streams.size(); ++k) {
        const uint64_t length = streams[k].length;
        if (length > MAX_STREAM_BYTES) return;
        Require(reader.read_stream(k, length / 2).size() == length / 2, "a prefix of a stream has the size asked");
        Require(reader.read_stream(k).size() == length, "a stream has its recorded length");
    }
}

bool Small_Enough(const Container_Reader& reader)
{
    const Source_Info& s = reader.metadata().source;
    const double volume = double(s.nx) * double(s.ny) * double(s.nz) * 8;
    if (reader.file_size() > MAX_STREAM_BYTES || volume > MAX_VOLUME_BYTES) return false;
    // A stream of several volumes decodes them all at once, into its frames first.
    return std::all_of(reader.metadata().streams.begin(), reader.metadata().streams.end(), [&](const Stream_Record& r) {
        return uint64_t(r.width) * r.height * r.frames <= MAX_CODED_PIXELS &&
               2 * volume * r.volume_count <= MAX_VOLUME_BYTES;
    });
}

const Scratch_File& Container_File()
{
    static const Scratch_File file(".zv3");
    return file;
}

void Open_Read_And_Decompress(const uint8_t* data, size_t size)
{
    // In a folder of its own: each output looks for the leftovers of earlier runs beside it.
    static const Scratch_Folder folder;
    static const std::string output = folder.path + "/out.nii";
    const Scratch_File& file = Container_File();
    try {
        {
            const Container_Reader reader(file.write(data, size));
            Read_Streams(reader);
            if (!Small_Enough(reader)) return;
        }
        Tool_Options tool;
        tool.force = true;
        Decompress(file.path, output, std::nullopt, tool);
    } catch (const Codec_Error&) {
    }
}

}  // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned int)
{
    size = LLVMFuzzerMutate(data, size, max_size);
    const std::vector<uint8_t> repaired = With_Crcs_Made_Right(data, size, Container_File());
    std::memcpy(data, repaired.data(), std::min(repaired.size(), max_size));
    return size;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Open_Read_And_Decompress(data, size);
    const std::vector<uint8_t> repaired = With_Crcs_Made_Right(data, size, Container_File());
    if (!std::equal(repaired.begin(), repaired.end(), data)) Open_Read_And_Decompress(repaired.data(), repaired.size());
    return 0;
}
