/*
 * Finds how far into a coded stream each plane reaches, and optionally how close a decoding cut
 * there comes to the source. A first decode of the stream collects the plane ends, which become
 * marks with unknown errors. When a source is given, each mark's prefix is decoded again and
 * measured against it, so the cost grows with the number of marks. PSNR travels as the bit pattern
 * of a double, and the JSON text turns unknown values into null.
 */
#include "plane_index.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace {
struct Plane_Error {
    uint64_t max_error = 0;
    double psnr = std::numeric_limits<double>::infinity();
};

// The error of `decoded` against `source` over the source pixels of the first `slices` frames, the
// peak being the span of the source values there.
Plane_Error Error_Of(const zv3::Volume& decoded, const zv3::Volume& source, uint32_t width, uint32_t height,
                     uint32_t slices)
{
    double squared = 0;
    // The bounds start inverted so that the first sample sets both.
    int low = 65535, high = 0, largest = 0;
    const size_t line = size_t(source.pixels_per_line), frame = line * size_t(source.lines);
    for (size_t f = 0; f < slices; ++f)
        for (size_t y = 0; y < height; ++y)
            for (size_t x = 0; x < width; ++x) {
                // One index serves both volumes, so `decoded` must have the line length and line
                // count of `source`; padding beyond width and height is skipped.
                const size_t k = f * frame + y * line + x;
                const int s = source.samples[k], e = std::abs(int(decoded.samples[k]) - s);
                low = std::min(low, s);
                high = std::max(high, s);
                largest = std::max(largest, e);
                squared += double(e) * double(e);
            }
    Plane_Error error;
    error.max_error = uint64_t(largest);
    const double mse = squared / double(std::max<size_t>(1, size_t(width) * height * slices));
    // A span of 100 with a mean squared error of 4 gives 10 * log10(10000 / 4), about 33.98 dB. A
    // constant image counts as span 1, which keeps the logarithm finite; without any error the
    // PSNR stays infinite.
    if (mse > 0) error.psnr = 10 * std::log10(double(std::max(1, high - low)) * double(std::max(1, high - low)) / mse);
    return error;
}
}  // namespace

uint64_t Psnr_Bits(double psnr)
{
    return Bit_Copy<uint64_t>(psnr);
}

double Psnr_Of(const Plane_Mark& mark)
{
    return Bit_Copy<double>(mark.psnr_bits);
}

long Prefix_Budget(uint64_t prefix, uint64_t length, uint64_t byte_budget)
{
    // Only a real prefix is limited to its own length; the full length gets the largest long. A
    // byte_budget of 0 sets no limit: prefix 500 of 2000 with byte_budget 300 gives 300, with 0 it
    // gives 500.
    uint64_t budget = prefix < length ? prefix : std::numeric_limits<long>::max();
    if (byte_budget > 0) budget = std::min(budget, byte_budget);
    return long(std::min<uint64_t>(budget, std::numeric_limits<long>::max()));
}

std::vector<Plane_Mark> Plane_Index(const std::vector<uint8_t>& coded, uint64_t byte_budget, const zv3::Volume* source,
                                    uint32_t width, uint32_t height, uint32_t slices, int threads)
{
    std::vector<size_t> ends;
    zv3::Decode_Options options;
    options.plane_ends = &ends;
    options.threads = threads;
    options.byte_budget = Prefix_Budget(coded.size(), coded.size(), byte_budget);
    // The decoded volume is dropped; this call is made to fill `ends`.
    zv3::decode(coded.data(), coded.size(), options);
    std::vector<Plane_Mark> marks = Plane_Marks(ends, coded.size());
    if (source == nullptr) return marks;
    for (Plane_Mark& mark : marks) {
        zv3::Decode_Options prefix;
        prefix.threads = threads;
        prefix.byte_budget = Prefix_Budget(mark.end, coded.size(), byte_budget);
        const Plane_Error error = Error_Of(zv3::decode(coded.data(), mark.end, prefix), *source, width, height, slices);
        mark.max_error = error.max_error;
        mark.psnr_bits = Psnr_Bits(error.psnr);
    }
    return marks;
}

std::vector<Plane_Mark> Plane_Marks(const std::vector<size_t>& ends, uint64_t length)
{
    std::vector<Plane_Mark> marks;
    for (const size_t end : ends)
        marks.push_back({std::min<uint64_t>(Plane_Prefix(end), length), UNKNOWN_ERROR, Psnr_Bits(NAN)});
    return marks;
}

std::string Planes_Json(const std::vector<Plane_Mark>& marks)
{
    std::string out;
    for (const Plane_Mark& mark : marks) {
        // Infinite PSNR means zero squared error, hence exact. JSON has no infinity or NaN, so
        // both print as null.
        const bool known = mark.max_error != UNKNOWN_ERROR, exact = known && std::isinf(Psnr_Of(mark));
        char psnr[32] = "null";
        if (known && !exact) std::snprintf(psnr, sizeof psnr, "%.2f", Psnr_Of(mark));
        out += std::string(out.empty() ? "" : ", ") + "{\"end\": " + std::to_string(mark.end) +
               ", \"max_error\": " + (known ? std::to_string(mark.max_error) : "null") + ", \"psnr\": " + psnr +
               ", \"exact\": " + (exact ? "true" : "false") + "}";
    }
    return "[" + out + "]";
}
