// Coded bytes from anywhere through the public interface: the header, then the decoding at a low
// rate, a middle one and the full rate. Each ends in a volume of the header's geometry or in a
// Codec_Error; anything else is a finding.
//
// A decoding reads the prefix that its rate needs, so once one has read every byte (or failed for
// want of them) a higher rate would repeat it: those are skipped, which keeps the runs short.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "zv3/zv3.h"

namespace {

// What the largest volumes of the deepest levels need (2.6 MB for 128 x 128 x 4 pixels of 6 spatial
// levels, or 64 x 64 x 64 of 5 temporal levels), and small, so that every decoding takes milliseconds
// and larger headers are refused at once: larger volumes only repeat the same loops (the seeds are
// small volumes, see shrink_header.py).
constexpr size_t MAX_DECODING_BYTES = size_t(3) << 20;
constexpr float RATES[] = {0.1f, 1.0f, 0.0f};  // rising; 0: the full rate of the pixel size

void Check_Volume(const zv3::Volume& v, const zv3::Header& h)
{
    Require(v.pixels_per_line == h.pixels_per_line && v.lines == h.lines && v.frames == h.frames &&
                v.bytes_per_pixel == h.bytes_per_pixel && v.first_frame == h.first_frame,
            "the decoded volume has the header's geometry");
    Require(v.samples.size() == size_t(v.pixels_per_line) * size_t(v.lines) * size_t(v.frames),
            "the samples fill the volume");
    if (v.bytes_per_pixel == 1)
        for (const uint16_t sample : v.samples) Require(sample <= 255, "one-byte samples are at most 255");
}

// Whether a higher rate could read more of the data.
bool Decode_At(const uint8_t* data, size_t size, float rate, const zv3::Header& header)
{
    zv3::Decode_Options options;
    options.rate = rate;
    options.max_bytes = MAX_DECODING_BYTES;
    size_t bytes_read = 0;
    options.bytes_read = &bytes_read;
    try {
        Check_Volume(zv3::decode(data, size, options), header);
    } catch (const zv3::Codec_Error&) {
        return false;
    }
    return bytes_read < size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    zv3::Header header;
    try {
        header = zv3::read_header(data, size);
    } catch (const zv3::Codec_Error&) {
        return 0;  // the decoding reads the same header and refuses it the same way
    }
    for (const float rate : RATES)
        if (!Decode_At(data, size, rate, header)) break;
    return 0;
}
