#include "general_coder.h"

#include <lzma.h>

#include <algorithm>

#include "zv3/zv3.h"

namespace {
// The most dictionary: the encoder takes about 11 times it, for each stream coded at once.
constexpr size_t MOST_DICTIONARY = size_t(16) << 20;

// The dictionary: the whole input where it is smaller than the most, since a larger one finds
// nothing more and costs both directions memory.
lzma_options_lzma Options(size_t size)
{
    lzma_options_lzma options;
    lzma_lzma_preset(&options, 9 | LZMA_PRESET_EXTREME);
    options.dict_size = uint32_t(std::clamp<size_t>(size, LZMA_DICT_SIZE_MIN, MOST_DICTIONARY));
    return options;
}

[[noreturn]] void Fail(const std::string& message)
{
    throw zv3::Codec_Error(message);
}

// A raw coder's start: lzma_raw_encoder or lzma_raw_decoder. Passed in, so that a build that only
// decodes (the WebAssembly decoder) links no encoder.
using Coder_Start = lzma_ret (*)(lzma_stream*, const lzma_filter*);

// Runs a raw LZMA2 coder of these options over `in` into `out`, which grows as it must up to
// `limit` bytes; returns the coder's final status.
lzma_ret Run(Coder_Start start, lzma_options_lzma options, const uint8_t* in, size_t in_size, std::vector<uint8_t>& out,
             size_t limit)
{
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream stream = LZMA_STREAM_INIT;
    lzma_ret status = start(&stream, filters);
    if (status != LZMA_OK) {
        lzma_end(&stream);
        return status;
    }
    stream.next_in = in;
    stream.avail_in = in_size;
    size_t done = 0;
    while (status == LZMA_OK) {
        if (done == out.size()) {
            if (out.size() >= limit) break;
            out.resize(std::min(limit, std::max<size_t>(4096, 2 * out.size())));
        }
        stream.next_out = out.data() + done;
        stream.avail_out = out.size() - done;
        status = lzma_code(&stream, LZMA_FINISH);
        done = out.size() - stream.avail_out;
    }
    const bool input_left = stream.avail_in > 0;
    lzma_end(&stream);
    out.resize(done);
    return status == LZMA_STREAM_END && input_left ? LZMA_DATA_ERROR : status;
}
}  // namespace

std::vector<uint8_t> General_Compress(const uint8_t* bytes, size_t size)
{
    std::vector<uint8_t> coded;
    coded.reserve(size / 8 + 64);
    // LZMA2 codes incompressible chunks stored, so the output never grows much beyond its input.
    if (Run(lzma_raw_encoder, Options(size), bytes, size, coded, size + size / 16 + 4096) != LZMA_STREAM_END)
        Fail("the general-purpose coder failed (out of memory?)");
    return coded;
}

std::vector<uint8_t> General_Decompress(const uint8_t* coded, size_t coded_size, size_t size, const std::string& what)
{
    std::vector<uint8_t> bytes;
    bytes.reserve(size + 1);
    // One byte of room beyond `size`, so that a coding of more bytes shows as one.
    const lzma_ret status = Run(lzma_raw_decoder, Options(size), coded, coded_size, bytes, size + 1);
    if (status == LZMA_MEM_ERROR) Fail(what + ": not enough memory to decode it");
    if (status != LZMA_STREAM_END || bytes.size() != size)
        Fail(what + " is damaged: its general-purpose coding does not give the " + std::to_string(size) +
             " bytes it should");
    return bytes;
}

void Put_Varint(uint64_t value, std::vector<uint8_t>& out)
{
    for (; value >= 0x80; value >>= 7) out.push_back(uint8_t(value | 0x80));
    out.push_back(uint8_t(value));
}

uint64_t Get_Varint(const uint8_t* bytes, size_t size, size_t& at, const std::string& what)
{
    uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        if (at >= size) Fail(what + " is damaged: a length runs past its end");
        const uint8_t byte = bytes[at++];
        value |= uint64_t(byte & 0x7f) << shift;
        if (byte < 0x80) return value;
    }
    Fail(what + " is damaged: a length has more than 64 bits");
}

std::vector<uint8_t> Run_Lengths(const std::vector<uint16_t>& values, int pel_bytes)
{
    std::vector<uint8_t> heads, lengths;
    size_t runs = 0;
    for (size_t k = 0; k < values.size(); ++runs) {
        size_t end = k + 1;
        while (end < values.size() && values[end] == values[k]) ++end;
        heads.push_back(uint8_t(values[k]));
        if (pel_bytes == 2) heads.push_back(uint8_t(values[k] >> 8));
        Put_Varint(end - k, lengths);
        k = end;
    }
    std::vector<uint8_t> out;
    Put_Varint(runs, out);
    out.insert(out.end(), heads.begin(), heads.end());
    out.insert(out.end(), lengths.begin(), lengths.end());
    return out;
}

std::vector<uint16_t> From_Run_Lengths(const std::vector<uint8_t>& runs, int pel_bytes, size_t count,
                                       const std::string& what)
{
    size_t at = 0;
    const uint64_t run_count = Get_Varint(runs.data(), runs.size(), at, what);
    // Each run takes pel_bytes for its value and at least one byte for its length.
    if (run_count > (runs.size() - at) / size_t(pel_bytes + 1) || run_count > count)
        Fail(what + " is damaged: it claims more runs than its bytes hold");
    size_t head = at;
    at += run_count * size_t(pel_bytes);
    std::vector<uint16_t> values;
    values.reserve(count);
    for (uint64_t r = 0; r < run_count; ++r, head += size_t(pel_bytes)) {
        const uint64_t length = Get_Varint(runs.data(), runs.size(), at, what);
        if (length == 0 || length > count - values.size())
            Fail(what + " is damaged: its runs do not fill its " + std::to_string(count) + " voxels");
        const uint16_t value = uint16_t(runs[head] | (pel_bytes == 2 ? runs[head + 1] << 8 : 0));
        values.insert(values.end(), length, value);
    }
    if (values.size() != count || at != runs.size())
        Fail(what + " is damaged: its runs do not fill its " + std::to_string(count) + " voxels");
    return values;
}
