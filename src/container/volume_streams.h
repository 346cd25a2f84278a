// How the 3D volumes of a NIfTI source become the format's coded streams and come back: slabs of
// slices, padding to the sizes the format takes, the level counts, and the shift of the values
// into the unsigned range of one or two bytes per pixel.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "zv3/zv3.h"
#include "zv3_container.h"

// Smallest pixels per line and lines that the format codes; narrower frames repeat their edge.
constexpr uint32_t MIN_FRAME_SIDE = ZV3_MIN_SIDE;
// The largest slices the format codes.
constexpr uint64_t MAX_FRAME_SIDE = ZV3_MAX_SIDE;
// Most slices in a slab: the largest multiple of 8 that the format's 255 frames take, so that up
// to three temporal levels never pad a slab beyond them.
constexpr uint32_t MAX_SLAB_SLICES = ZV3_MAX_FRAMES / 8 * 8;

// The slices that slabs cut on request come in: the frames that the `fixed` temporal levels pad
// to a multiple of, else the most that `--levels auto` pads to (for two temporal levels).
uint32_t Slab_Step(const zv3::Levels* fixed);

// The first slice and the slice count of each slab of a volume of nz slices. As few as the slab
// limit allows: equal slabs, the last one shorter. More when `requested` is above that (slabs coded
// and decoded at once; at most nz / step, rounded up): that many, each a whole number of `step`
// slices but the last one, as equal as that allows, the longer ones first, so that the slabs pad to
// no more frames than one slab of the volume would.
std::vector<std::pair<uint32_t, uint32_t>> Slabs(uint64_t nz, uint64_t requested, uint32_t step);

// Frames coded for `slices` slices with `temporal` levels: the next multiple of 2^temporal that
// keeps at least 4 frames for the last temporal split.
uint32_t Padded_Frames(uint32_t slices, int temporal);

// Checks level counts given for a stream of this size; errors name the stream and list the allowed ones.
void Check_Levels(uint32_t width, uint32_t height, uint32_t slices, zv3::Levels levels, size_t stream);

// Bytes of one stored value of a NIfTI datatype that can be coded; 0 for any other.
uint16_t Stored_Bytes(int16_t datatype);

// The counts of the rule of `--levels auto` (from lossless sizes of the 12 integer volumes of
// Debian's mricron-data at every level count: within 1 % of the best pair on each, 0.2 % over all):
// - a volume almost all at its lowest value (95 % or more) codes best with one level of each kind;
// - else spatial levels help up to 4 (beyond, 0.1 % or less), and where at most 2 are allowed, a
//   continuous-tone volume (under 40 % of its neighbour pairs above the lowest value are equal)
//   gains from a second temporal level; a label map does not, nor does anything with 3 or more.
// Neighbours are the pairs along a line; lines are added one at a time, so that padding is skipped.
struct Tone_Counts {
    size_t voxels = 0, at_lowest = 0, pairs = 0, equal = 0;

    template <class Sample>
    void add_line(const Sample* line, size_t n, Sample lowest)
    {
        // Counts of one width, without branches, so that the loops vectorize: they see every voxel.
        uint32_t lowest_here = 0, both_lowest = 0, equal_here = 0;
        for (size_t x = 0; x < n; ++x) lowest_here += line[x] == lowest;
        for (size_t x = 0; x + 1 < n; ++x) {
            both_lowest += (line[x] == lowest) & (line[x + 1] == lowest);
            // Equal neighbours are both at the lowest value exactly when the first one is.
            equal_here += (line[x] == line[x + 1]) & (line[x] != lowest);
        }
        voxels += n;
        at_lowest += lowest_here;
        pairs += (n > 0 ? n - 1 : 0) - both_lowest;
        equal += equal_here;
    }
    // `most_spatial` is the most spatial levels that the slices take.
    zv3::Levels levels(int most_spatial) const
    {
        if (at_lowest >= 0.95 * double(voxels)) return {1, 1};
        const int spatial = std::min(most_spatial, 4);
        return {spatial, spatial <= 2 && equal < 0.4 * double(pairs) ? 2 : 1};
    }
};

// The tone counts of a slab's samples, lines of nx samples, against sample 0 (the lowest value).
Tone_Counts Count_Tone(const std::vector<uint16_t>& samples, size_t nx);

// Refuses the stored values of one volume that cannot be coded: floats that are not integers
// (fractional, non-finite, negative zero) and uint64 values above 2^63.
void Check_Values(const Source_Info& source, const std::vector<uint8_t>& bytes, uint64_t volume,
                  const std::string& file);
// The stored values of one volume as integers, checked as Check_Values does: for comparisons.
std::vector<int64_t> Volume_Values(const Source_Info& source, const std::vector<uint8_t>& bytes, uint64_t volume,
                                   const std::string& file);

// The lowest and highest stored value of a stream's slab, and the values between them inclusive.
std::pair<int64_t, int64_t> Slab_Range(const Source_Info& source, const std::vector<uint8_t>& bytes,
                                       const Stream_Record& stream);
uint64_t Span(std::pair<int64_t, int64_t> range);
// How samples stand for stored values: value = value_offset + sample (none), value_offset +
// sample x step (by_integer_step: integers of a common step), or (value_offset + sample) x real_step
// (by_real_step: floats rounded to multiples of the step, within half of it).
struct Value_Scale {
    enum Form : uint8_t { none = 0, by_integer_step = 1, by_real_step = 2 } form = none;
    int64_t step = 1;  // above 0
    double real_step = 0;
};

// The slab's values (of the scale) shifted into samples, x fastest, unpadded, after fixing the
// stream's value offset and pixel size from them; refuses a span of more than 65536 samples.
std::vector<uint16_t> Slab_Samples(const Source_Info& source, const std::vector<uint8_t>& bytes, Stream_Record& stream,
                                   const std::string& file, const Value_Scale& scale);
// The largest step that every value of the slab is its lowest value plus a multiple of (1 for a
// flat slab). Of integer values (Integer_Values).
int64_t Common_Step(const Source_Info& source, const std::vector<uint8_t>& bytes, const Stream_Record& stream);
// Fixes the stream's levels and frames from its slab's samples where the plan left them open, and
// pads its frames further where more spatial levels pay.
void Choose_Levels(const std::vector<uint16_t>& samples, size_t nx, Stream_Record& stream);
// The widest a frame's side of `side` voxels is coded: the format's smallest side or the slices'
// own, padded for four spatial levels.
uint64_t Most_Coded_Side(uint64_t side);
// The slab's samples padded to the stream's frames, after Choose_Levels.
zv3::Volume Padded_Volume(const std::vector<uint16_t>& samples, size_t nx, size_t ny, Stream_Record& stream);
// The level counts that `--levels auto` would choose for a volume coded as it is, frames unpadded
// (what the Python package's encode takes for no levels); refuses a volume that no levels fit.
zv3::Levels Automatic_Levels(const zv3::Volume& volume);
// The largest difference between the stored values that the samples a stream was coded from and a
// decoding of them stand for, over the slab's voxels (its padding aside).
uint64_t Slab_Max_Error(const Source_Info& source, const Stream_Record& stream, const zv3::Volume& coded,
                        const zv3::Volume& decoded);
// The largest difference between the stored values of two volumes' bytes, over `count` voxels from `first`.
uint64_t Stored_Max_Error(const Source_Info& source, const std::vector<uint8_t>& a, const std::vector<uint8_t>& b,
                          size_t first, size_t count);
// Puts a decoded stream's values back into the stored bytes of its volume (sized for the volume),
// in the source's type and byte order; a lossy decoding's values beyond the type's range are held at its ends.
void Place_Stream(const Source_Info& source, const zv3::Volume& decoded, const Stream_Record& stream,
                  std::vector<uint8_t>& bytes);
// The same for the unpadded samples of a slab (x fastest), of a scale.
void Place_Slab_Samples(const Source_Info& source, const std::vector<uint16_t>& samples, const Stream_Record& stream,
                        std::vector<uint8_t>& bytes, const Value_Scale& scale);

// How a stored type's bits order its values.
enum class Value_Form { unsigned_integer, signed_integer, floating };
Value_Form Stored_Form(int16_t datatype);
// Whether every value of a volume is an integer that the samples can hold (what Check_Values asks).
bool Integer_Values(const Source_Info& source, const std::vector<uint8_t>& bytes);
// The stored values of a stream's slab as little-endian words of the stored width, and back.
std::vector<uint8_t> Slab_Words(const Source_Info& source, const std::vector<uint8_t>& bytes,
                                const Stream_Record& stream);
void Place_Slab_Words(const Source_Info& source, const std::vector<uint8_t>& words, const Stream_Record& stream,
                      std::vector<uint8_t>& bytes);
