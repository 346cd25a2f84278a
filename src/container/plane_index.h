// The progressive index of a stream: where each bit plane's coding ends, so that a reader asks for
// exactly the prefix that a quality needs, and, where asked, the error of a decoding that stops there.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zv3/zv3.h"
#include "zv3_container.h"

// The prefix whose decoding, with a budget of its length, holds every plane up to one whose coding
// ended after `bytes_read` bytes were read.
inline uint64_t Plane_Prefix(uint64_t bytes_read)
{
    return bytes_read + 1;
}

// The marks of a stream's `coded` bytes (coded with `byte_budget`, 0: none), one per complete bit
// plane, the last one clipped to the stream's length. With `source` (the samples that were coded),
// each mark holds the largest error and the PSNR of the stream's `slices` frames of `width` x
// `height` source pixels decoded from its prefix; without, both are unknown. The decodings' inverse
// transforms run on `threads`.
std::vector<Plane_Mark> Plane_Index(const std::vector<uint8_t>& coded, uint64_t byte_budget, const zv3::Volume* source,
                                    uint32_t width, uint32_t height, uint32_t slices, int threads = 1);

// The marks, without their errors, of the plane ends that a decoding of a stream of `length` coded
// bytes told (zv3::Decode_Options::plane_ends): what a decoding that runs anyway, the verification's,
// yields for the index.
std::vector<Plane_Mark> Plane_Marks(const std::vector<size_t>& ends, uint64_t length);

// The budget that decodes the first `prefix` bytes of a stream of `length` coded bytes coded with
// `byte_budget` (0: none): the prefix's length, and a whole stream to its end.
long Prefix_Budget(uint64_t prefix, uint64_t length, uint64_t byte_budget);

// The marks as a JSON list of {"end", "max_error", "psnr", "exact"}: the errors null where unknown,
// the PSNR null where exact (JSON has no infinity), which "exact" then says.
std::string Planes_Json(const std::vector<Plane_Mark>& marks);

// The PSNR as a mark holds it.
uint64_t Psnr_Bits(double psnr);
double Psnr_Of(const Plane_Mark& mark);
