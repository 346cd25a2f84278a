// The header of coded bytes from anywhere: one whose fields hold together, or a Codec_Error.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "zv3/zv3.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    constexpr int MAX_SIDE = 8192;
    try {
        const zv3::Header h = zv3::read_header(data, size);
        Require(h.pixels_per_line <= MAX_SIDE && h.lines <= MAX_SIDE, "the sides are at most 8192");
        Require(h.frames >= 1 && h.frames == h.last_frame - h.first_frame + 1, "the frames are the frame numbers'");
        Require(h.bytes_per_pixel == 1 || h.bytes_per_pixel == 2, "a pixel has one or two bytes");
    } catch (const zv3::Codec_Error&) {
    }
    return 0;
}
