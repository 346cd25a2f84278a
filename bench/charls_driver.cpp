// JPEG-LS for the codec comparison: codes every slice of a raw volume with CharLS in one process, so
// that the timings hold the coding and not a program start per slice.
//
//   charls_driver encode RAW OUT WIDTH HEIGHT SLICES BYTES_PER_SAMPLE BITS
//   charls_driver decode IN RAW
//
// RAW holds unsigned samples, little-endian, pixel after pixel, line after line, slice after slice.
// OUT is "JLSV", then width, height, slices, bytes per sample and bits (uint32 each), then every
// slice as its length (uint32) followed by its JPEG-LS stream; all integers little-endian.
#include <charls/charls.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {
constexpr char MAGIC[4] = {'J', 'L', 'S', 'V'};

[[noreturn]] void Fail(const std::string& message)
{
    throw std::runtime_error(message);
}

std::vector<uint8_t> Read_File(const std::string& path)
{
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) Fail("cannot read " + path);
    std::vector<uint8_t> bytes;
    uint8_t buffer[1 << 16];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.insert(bytes.end(), buffer, buffer + got);
    std::fclose(file);
    return bytes;
}

void Write_File(const std::string& path, const std::vector<uint8_t>& bytes)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) Fail("cannot write " + path);
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    if (std::fclose(file) != 0 || !written) Fail("cannot write " + path + ": is the disk full?");
}

void Put_U32(std::vector<uint8_t>& out, uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8) out.push_back(uint8_t(value >> shift));
}

// Reads a little-endian uint32 at `offset`, refusing to read past the end.
uint32_t Get_U32(const std::vector<uint8_t>& in, size_t offset, const std::string& path)
{
    if (offset + 4 > in.size()) Fail(path + " ends at byte " + std::to_string(in.size()) + ": it is cut short");
    return uint32_t(in[offset]) | uint32_t(in[offset + 1]) << 8 | uint32_t(in[offset + 2]) << 16 |
           uint32_t(in[offset + 3]) << 24;
}

uint32_t Parse_Count(const char* text, const char* what, uint32_t low, uint32_t high)
{
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (*text == '\0' || *end != '\0' || value < low || value > high)
        Fail(std::string(what) + " must be a whole number from " + std::to_string(low) + " to " + std::to_string(high) +
             ", not '" + text + "'");
    return uint32_t(value);
}

void Encode(const std::string& raw, const std::string& out, uint32_t width, uint32_t height, uint32_t slices,
            uint32_t bytes_per_sample, uint32_t bits)
{
    if (bytes_per_sample != (bits > 8 ? 2u : 1u))
        Fail("samples of " + std::to_string(bits) + " bits take " + (bits > 8 ? "2 bytes" : "1 byte") + ", not " +
             std::to_string(bytes_per_sample));
    const std::vector<uint8_t> samples = Read_File(raw);
    const size_t slice_bytes = size_t(width) * height * bytes_per_sample;
    if (samples.size() != slice_bytes * slices)
        Fail(raw + " holds " + std::to_string(samples.size()) + " bytes, not the " +
             std::to_string(slice_bytes * slices) + " of the size given");
    std::vector<uint8_t> coded(MAGIC, MAGIC + 4);
    for (uint32_t field : {width, height, slices, bytes_per_sample, bits}) Put_U32(coded, field);
    const charls::frame_info frame{width, height, int32_t(bits), 1};
    for (uint32_t k = 0; k < slices; ++k) {
        const std::vector<uint8_t> slice(samples.begin() + std::ptrdiff_t(k * slice_bytes),
                                         samples.begin() + std::ptrdiff_t((k + 1) * slice_bytes));
        const std::vector<uint8_t> stream = charls::jpegls_encoder::encode(slice, frame);
        Put_U32(coded, uint32_t(stream.size()));
        coded.insert(coded.end(), stream.begin(), stream.end());
    }
    Write_File(out, coded);
}

void Decode(const std::string& in, const std::string& raw)
{
    const std::vector<uint8_t> coded = Read_File(in);
    if (coded.size() < 4 || std::memcmp(coded.data(), MAGIC, 4) != 0) Fail(in + " is not a file of this driver");
    const uint32_t width = Get_U32(coded, 4, in), height = Get_U32(coded, 8, in), slices = Get_U32(coded, 12, in);
    const uint32_t bytes_per_sample = Get_U32(coded, 16, in);
    const size_t slice_bytes = size_t(width) * height * bytes_per_sample;
    // Every slice takes at least its length field: a size field cannot ask for more than the file backs.
    if (bytes_per_sample < 1 || bytes_per_sample > 2 || slices > coded.size() / 4 ||
        slice_bytes > size_t(65535) * 65535 * 2)
        Fail(in + ": its header (at byte 4) gives a size that the file cannot hold");
    std::vector<uint8_t> samples;
    samples.reserve(slice_bytes * slices);
    size_t offset = 24;
    std::vector<uint8_t> slice;
    for (uint32_t k = 0; k < slices; ++k) {
        const uint32_t length = Get_U32(coded, offset, in);
        offset += 4;
        if (length > coded.size() - offset)
            Fail(in + ": slice " + std::to_string(k) + " at byte " + std::to_string(offset) + " runs past the end");
        const std::vector<uint8_t> stream(coded.begin() + std::ptrdiff_t(offset),
                                          coded.begin() + std::ptrdiff_t(offset + length));
        offset += length;
        charls::jpegls_decoder::decode(stream, slice, slice_bytes);
        if (slice.size() != slice_bytes)
            Fail(in + ": slice " + std::to_string(k) + " decodes to another size than the header gives");
        samples.insert(samples.end(), slice.begin(), slice.end());
    }
    Write_File(raw, samples);
}
}  // namespace

int main(int argc, char** argv)
{
    try {
        const std::string command = argc > 1 ? argv[1] : "";
        if (command == "encode" && argc == 9) {
            Encode(argv[2], argv[3], Parse_Count(argv[4], "WIDTH", 1, 65535), Parse_Count(argv[5], "HEIGHT", 1, 65535),
                   Parse_Count(argv[6], "SLICES", 1, 1u << 20), Parse_Count(argv[7], "BYTES_PER_SAMPLE", 1, 2),
                   Parse_Count(argv[8], "BITS", 2, 16));
        } else if (command == "decode" && argc == 4) {
            Decode(argv[2], argv[3]);
        } else {
            std::fputs("usage: charls_driver encode RAW OUT WIDTH HEIGHT SLICES BYTES_PER_SAMPLE BITS\n"
                       "       charls_driver decode IN RAW\n",
                       stderr);
            return 2;
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "charls_driver: %s\n", error.what());
        return 1;
    }
    return 0;
}
