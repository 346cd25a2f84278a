/*
 * Turns slabs of a volume's stored bytes into samples and padded frames for the codec, and decoded
 * samples back into stored bytes. On the way in, Slab_Samples reads the values in their stored
 * type, shifts them by the lowest and writes value_offset and pel_bytes into the Stream_Record;
 * Padded_Volume then fixes levels and frame size there through Choose_Levels and fills the
 * padding. Place_Stream and Place_Slab_Samples read the same record, so they need it as the coding
 * left it. Slab_Words and Place_Slab_Words go past the samples and move the stored bits alone.
 */
#include "volume_streams.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <numeric>
#include <type_traits>

namespace {
// NIfTI datatype codes.
enum : int16_t {
    DT_UINT8 = 2,
    DT_INT16 = 4,
    DT_INT32 = 8,
    DT_FLOAT32 = 16,
    DT_FLOAT64 = 64,
    DT_INT8 = 256,
    DT_UINT16 = 512,
    DT_UINT32 = 768,
    DT_INT64 = 1024,
    DT_UINT64 = 1280
};

// The most values the format's two bytes per pixel hold.
constexpr int64_t MAX_SPAN = 65536;

// Being noreturn lets a branch end here without a value or a break, as the default case of
// With_Stored_Type does.
[[noreturn]] void Fail(const std::string& message)
{
    throw Codec_Error(message);
}

bool Allowed(uint32_t width, uint32_t height, uint32_t frames, zv3::Levels levels)
{
    for (const zv3::Levels& l : zv3::allowed_levels(int(width), int(height), int(frames)))
        if (l.spatial == levels.spatial && l.temporal == levels.temporal) return true;
    return false;
}

// A float that is an integer the codec can shift: finite, whole, not a negative zero (whose sign
// would be lost) and within the 64-bit integers.
bool Whole(double v)
{
    // The bound of 2^62 keeps int64_t(v) defined and the difference of two such values within a
    // signed 64-bit integer.
    return std::isfinite(v) && v == std::trunc(v) && !(v == 0 && std::signbit(v)) && std::fabs(v) < 0x1p62;
}

std::string Levels_Text(const std::vector<zv3::Levels>& levels)
{
    std::string text;
    for (const zv3::Levels& l : levels) {
        if (!text.empty()) text += ' ';
        text.append(std::to_string(l.spatial)).append(",").append(std::to_string(l.temporal));
    }
    return text.empty() ? "none" : text;
}
}  // namespace

uint32_t Slab_Step(const zv3::Levels* fixed)
{
    // Levels outside the format's are refused when the streams are planned, with the allowed ones.
    const bool known = fixed != nullptr && fixed->temporal >= 1 && fixed->temporal <= 7;
    // The range is tested before the shift, since shifting a 32-bit one by 32 or more is
    // undefined. Three temporal levels give slabs in steps of 8 slices.
    return known ? 1u << fixed->temporal : 4;
}

std::vector<std::pair<uint32_t, uint32_t>> Slabs(uint64_t nz, uint64_t requested, uint32_t step)
{
    // The quotient is rounded up, and the floor of 1 keeps the division below defined for nz = 0,
    // which gives no slabs. With a limit of 248, 500 slices need 3 slabs of length 167, cut as
    // 167, 167 and 166.
    const uint64_t fewest = std::max<uint64_t>(1, (nz + MAX_SLAB_SLICES - 1) / MAX_SLAB_SLICES);
    std::vector<std::pair<uint32_t, uint32_t>> slabs;
    if (requested <= fewest) {
        const uint64_t length = (nz + fewest - 1) / fewest;
        for (uint64_t first = 0; first < nz; first += length)
            slabs.emplace_back(uint32_t(first), uint32_t(std::min(length, nz - first)));
        return slabs;
    }
    // Whole steps are dealt out, the remainder one each to the first slabs. 30 slices in steps of
    // 4 are 8 steps; for 3 slabs that is 3, 3 and 2 steps, so 12, 12 and, cut by the volume's end,
    // 6 slices. `requested` must not exceed `steps`, or the last slabs would get no slices.
    const uint64_t steps = (nz + step - 1) / step;
    for (uint64_t k = 0, first = 0; k < requested; ++k) {
        // The last slab, of the fewest steps, is the one that the volume leaves short.
        const uint64_t slices = std::min(step * (steps / requested + (k < steps % requested)), nz - first);
        slabs.emplace_back(uint32_t(first), uint32_t(slices));
        first += slices;
    }
    return slabs;
}

uint32_t Padded_Frames(uint32_t slices, int temporal)
{
    const uint32_t step = 1u << temporal;
    // The floor of two steps leaves 4 frames after temporal - 1 halvings. With two levels, 9
    // slices become 12 frames and a single slice becomes 8.
    return std::max((slices + step - 1) / step * step, 2 * step);
}

void Check_Levels(uint32_t width, uint32_t height, uint32_t slices, zv3::Levels levels, size_t stream)
{
    // Temporal levels beyond the format's 1 to 7 have no padded size to be allowed at.
    const bool in_range = levels.temporal >= 1 && levels.temporal <= 7;
    // The range test has to come first: Padded_Frames shifts by the temporal count.
    if (in_range && Allowed(width, height, Padded_Frames(slices, levels.temporal), levels)) return;
    std::vector<zv3::Levels> allowed;
    // The padded frame count depends on the temporal count, so the codec is asked once for each t,
    // and only the pairs with that very t are kept: the others would be coded at another size.
    for (int t = 1; t <= 7; ++t)
        for (const zv3::Levels& l : zv3::allowed_levels(int(width), int(height), int(Padded_Frames(slices, t))))
            if (l.temporal == t) allowed.push_back(l);
    Fail("levels " + std::to_string(levels.spatial) + "," + std::to_string(levels.temporal) + " do not fit stream " +
         std::to_string(stream) + " (" + std::to_string(slices) + " slices, coded as frames of " +
         std::to_string(width) + " x " + std::to_string(height) +
         "); give --levels auto or one of: " + Levels_Text(allowed));
}

namespace {
// The unsigned integer as wide as T. Bytes are swapped in this form, so that no float is ever made
// from bits in the wrong order.
template <class T>
using Bits = std::conditional_t<
    sizeof(T) == 1, uint8_t,
    std::conditional_t<sizeof(T) == 2, uint16_t, std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>>;

template <class U>
U Swapped(U u)
{
    if constexpr (sizeof(U) == 1)
        return u;
    else if constexpr (sizeof(U) == 2)
        return __builtin_bswap16(u);
    else if constexpr (sizeof(U) == 4)
        return __builtin_bswap32(u);
    else
        return __builtin_bswap64(u);
}

// A stored value of type T at p, in a byte order that differs from the machine's when `swap`.
template <class T>
T Load_As(const uint8_t* p, bool swap)
{
    Bits<T> u;
    // Copied rather than read through a cast pointer, because p need not be aligned for T and such
    // a read would break the aliasing rules.
    std::memcpy(&u, p, sizeof u);
    if (swap) u = Swapped(u);
    T v;
    std::memcpy(&v, &u, sizeof v);
    return v;
}

template <class T>
void Store_As(T v, uint8_t* p, bool swap)
{
    Bits<T> u;
    std::memcpy(&u, &v, sizeof u);
    if (swap) u = Swapped(u);
    std::memcpy(p, &u, sizeof u);
}

bool Swap_Bytes(const Source_Info& source)
{
    // Both sides are reduced to bool before they are compared, so any nonzero big_endian counts as
    // big. A big-endian source on a little-endian machine gives true, as does the reverse.
    return (source.big_endian != 0) != (std::endian::native == std::endian::big);
}

// Calls `f(T{})` with T the stored type of the source's datatype.
template <class F>
void With_Stored_Type(int16_t datatype, F f)
{
    // The argument only carries the type: callers take decltype of it and run their whole loop
    // inside f, so the datatype is looked up once per call and not per voxel. f must compile for
    // all ten types and return nothing; results leave through its captures.
    switch (datatype) {
    case DT_UINT8:
        return f(uint8_t{});
    case DT_INT8:
        return f(int8_t{});
    case DT_UINT16:
        return f(uint16_t{});
    case DT_INT16:
        return f(int16_t{});
    case DT_UINT32:
        return f(uint32_t{});
    case DT_INT32:
        return f(int32_t{});
    case DT_UINT64:
        return f(uint64_t{});
    case DT_INT64:
        return f(int64_t{});
    case DT_FLOAT32:
        return f(float{});
    case DT_FLOAT64:
        return f(double{});
    default:
        Fail("datatype " + std::to_string(datatype) + " cannot be coded");
    }
}
}  // namespace

uint16_t Stored_Bytes(int16_t datatype)
{
    // Answers 0 where With_Stored_Type throws, so a caller can ask before it reads. The two
    // switches must list the same codes, and the widths here must equal the sizes of the types
    // there.
    switch (datatype) {
    case DT_UINT8:
    case DT_INT8:
        return 1;
    case DT_UINT16:
    case DT_INT16:
        return 2;
    case DT_UINT32:
    case DT_INT32:
    case DT_FLOAT32:
        return 4;
    case DT_UINT64:
    case DT_INT64:
    case DT_FLOAT64:
        return 8;
    default:
        return 0;
    }
}

namespace {
// Refuses a stored value that is not an integer the codec can shift.
template <class T>
void Check_Value(T v, size_t voxel, uint64_t volume, const std::string& file)
{
    // The body is empty for types other than floats and uint64_t. The limit on uint64_t is there
    // because larger values would turn negative as int64_t, the type that the ranges and offsets
    // are computed in.
    if constexpr (std::is_floating_point_v<T>) {
        if (!Whole(v))
            Fail(file + ": volume " + std::to_string(volume) + " holds values that are not integers (voxel " +
                 std::to_string(voxel) +
                 "); only integer values can be coded as an image (--kind auto or float codes the others)");
    } else if constexpr (std::is_same_v<T, uint64_t>) {
        if (v > uint64_t(INT64_MAX))
            Fail(file + ": volume " + std::to_string(volume) + " holds values above 2^63, which cannot be coded");
    }
}

// Stored types whose values need Check_Value; every value of the others can be coded.
template <class T>
constexpr bool CHECKED = std::is_floating_point_v<T> || std::is_same_v<T, uint64_t>;
}  // namespace

void Check_Values(const Source_Info& source, const std::vector<uint8_t>& bytes, uint64_t volume,
                  const std::string& file)
{
    const bool swap = Swap_Bytes(source);
    With_Stored_Type(source.datatype, [&](auto type) {
        using T = decltype(type);
        if constexpr (CHECKED<T>)
            for (size_t k = 0; k < bytes.size() / sizeof(T); ++k)
                Check_Value(Load_As<T>(&bytes[k * sizeof(T)], swap), k, volume, file);
    });
}

std::vector<int64_t> Volume_Values(const Source_Info& source, const std::vector<uint8_t>& bytes, uint64_t volume,
                                   const std::string& file)
{
    // The check must precede the conversion below, as casting a NaN or a float beyond the 64-bit
    // range to int64_t is undefined.
    Check_Values(source, bytes, volume, file);
    const bool swap = Swap_Bytes(source);
    // The count comes from bytes_per_voxel but the loop steps by sizeof(T), so the source's two
    // fields, width and datatype, must agree.
    std::vector<int64_t> values(bytes.size() / source.bytes_per_voxel);
    With_Stored_Type(source.datatype, [&](auto type) {
        using T = decltype(type);
        for (size_t k = 0; k < values.size(); ++k) values[k] = int64_t(Load_As<T>(&bytes[k * sizeof(T)], swap));
    });
    return values;
}

namespace {
// The source slice of frame f of a slab: the slices, then their mirror image, back and forth.
uint32_t Mirrored(uint32_t f, uint32_t slices)
{
    // One slice would make the period 0 and the remainder below undefined. For 4 slices the period
    // is 6: frames 4, 5, 6 and 7 show slices 2, 1, 0 and 1, so neither end slice is shown twice in
    // a row.
    if (slices == 1) return 0;
    const uint32_t period = 2 * (slices - 1), r = f % period;
    return r < slices ? r : period - r;
}

int Most_Spatial(uint32_t width, uint32_t height, uint32_t frames)
{
    // Stays 0 where the codec lists no levels for the size, which Automatic_Levels takes as its
    // sign to refuse.
    int most = 0;
    for (const zv3::Levels& l : zv3::allowed_levels(int(width), int(height), int(frames)))
        most = std::max(most, l.spatial);
    return most;
}

// The lowest and highest stored value of `count` values of type T at p.
template <class T>
std::pair<int64_t, int64_t> Value_Range(const uint8_t* p, size_t count, bool swap)
{
    // Reads the first value unconditionally, so count must be at least 1. Values are compared as T
    // and converted only at the end, so floats must already be integers within the 64-bit range.
    T low = Load_As<T>(p, swap), high = low;
    for (size_t k = 1; k < count; ++k) {
        const T v = Load_As<T>(p + k * sizeof(T), swap);
        low = std::min(low, v);
        high = std::max(high, v);
    }
    return {int64_t(low), int64_t(high)};
}

}  // namespace

zv3::Levels Automatic_Levels(const zv3::Volume& volume)
{
    // A negative dimension is held at 0 instead of wrapping to a huge unsigned one; the product is
    // then 0, and the test of the sample count refuses the volume.
    const uint32_t width = uint32_t(std::max(volume.pixels_per_line, 0)), height = uint32_t(std::max(volume.lines, 0)),
                   frames = uint32_t(std::max(volume.frames, 0));
    const std::string size = std::to_string(width) + " x " + std::to_string(height) + " x " + std::to_string(frames);
    if (volume.samples.empty() || volume.samples.size() != size_t(width) * height * frames)
        Fail("the samples do not fill a volume of " + size);
    const int most = Most_Spatial(width, height, frames);
    if (most == 0)
        Fail("no level counts fit a volume of " + size +
             " (pixels per line x lines x frames): the format takes sides of 121 to 8192 and an even number of "
             "frames from 4 to 254");
    const std::vector<uint16_t>& s = volume.samples;
    // These samples come unshifted, so their lowest value has to be searched for, whereas
    // Count_Tone can take 0.
    const uint16_t lowest = *std::min_element(s.begin(), s.end());
    Tone_Counts counts;
    for (size_t line = 0; line < size_t(height) * frames; ++line) counts.add_line(&s[line * width], width, lowest);
    zv3::Levels levels = counts.levels(most);
    // A volume's frames are coded as they are, without a stream's padding: a second temporal level
    // only where their count takes it.
    if (!Allowed(width, height, frames, levels)) levels.temporal = 1;
    return levels;
}

std::pair<int64_t, int64_t> Slab_Range(const Source_Info& source, const std::vector<uint8_t>& bytes,
                                       const Stream_Record& stream)
{
    const size_t area = source.nx * source.ny;
    std::pair<int64_t, int64_t> range;
    With_Stored_Type(source.datatype, [&](auto type) {
        range = Value_Range<decltype(type)>(&bytes[stream.first_slice * area * source.bytes_per_voxel],
                                            stream.slices * area, Swap_Bytes(source));
    });
    return range;
}

// Both ends count: -3 to 4 gives 8. The full range from INT64_MIN to INT64_MAX has 2^64 values and
// wraps to 0, which callers must test for.
uint64_t Span(std::pair<int64_t, int64_t> range)
{
    // In unsigned arithmetic: the extremes of 64-bit values span more than a signed difference holds.
    return uint64_t(range.second) - uint64_t(range.first) + 1;
}

namespace {
// The slab's values as integers of the scale: themselves, their quotients by a common step, or
// floats rounded to multiples of a step; refuses values that a quantization cannot round.
template <class T>
int64_t Scaled(T v, const Value_Scale& scale, size_t voxel, const Stream_Record& stream, const std::string& file)
{
    // Values with an integer step also pass unchanged here: their division waits in Slab_Samples
    // until the lowest value is known.
    if (scale.form != Value_Scale::by_real_step) return int64_t(v);
    const double q = std::round(double(v) / scale.real_step);
    // Written as a negated comparison so that a NaN, for which every comparison is false, is
    // refused together with infinities and large quotients. With a step of 0.5, 1.3 gives 2.6,
    // rounds to 3 and comes back as 1.5.
    if (!(std::fabs(q) < 0x1p62)) {
        char step[32];
        std::snprintf(step, sizeof step, "%.9g", scale.real_step);
        Fail(file + ": volume " + std::to_string(stream.volume) + " holds a value that --quantize " + step +
             " cannot round (voxel " + std::to_string(voxel) +
             ": infinite, not a number or too large); code it losslessly with --kind float");
    }
    return int64_t(q);
}
}  // namespace

std::vector<uint16_t> Slab_Samples(const Source_Info& source, const std::vector<uint8_t>& bytes, Stream_Record& stream,
                                   const std::string& file, const Value_Scale& scale)
{
    const size_t count = source.nx * source.ny * stream.slices;
    const uint8_t* slab = &bytes[stream.first_slice * source.nx * source.ny * source.bytes_per_voxel];
    const bool swap = Swap_Bytes(source);
    std::vector<int64_t> values(count);
    With_Stored_Type(source.datatype, [&](auto type) {
        using T = decltype(type);
        for (size_t k = 0; k < count; ++k)
            values[k] = Scaled(Load_As<T>(slab + k * sizeof(T), swap), scale, k, stream, file);
    });
    // The slab must hold at least one voxel, since both iterators are dereferenced next.
    const auto [low_at, high_at] = std::minmax_element(values.begin(), values.end());
    const int64_t low = *low_at, high = *high_at;
    // Counts the samples needed and not the values: 100 to 2650 in steps of 10 is 2550 / 10 + 1 =
    // 256, which still fits one byte. Over the full 64-bit range with step 1 this wraps to 0 and
    // would pass the size limit, hence the second condition below.
    const uint64_t span = (Span({low, high}) - 1) / uint64_t(scale.step) + 1;
    if (span > uint64_t(MAX_SPAN) || Span({low, high}) == 0)
        Fail(file + ": the values of volume " + std::to_string(stream.volume) + " run from " + std::to_string(low) +
             " to " + std::to_string(high) + (scale.form == Value_Scale::by_real_step ? " multiples of the step" : "") +
             ", more than the 65536 steps the codec takes; only volumes of narrower integer ranges can be coded");
    stream.value_offset = low;
    stream.pel_bytes = span <= 256 ? 1 : 2;
    std::vector<uint16_t> samples(count);
    // The subtraction is unsigned because the signed one could overflow. The span limit keeps the
    // quotient at 65535 or less, so narrowing loses nothing; the division is exact only if the
    // step divides each distance from the lowest value, as one from Common_Step does.
    for (size_t k = 0; k < count; ++k)
        samples[k] = static_cast<uint16_t>((uint64_t(values[k]) - uint64_t(low)) / uint64_t(scale.step));
    return samples;
}

int64_t Common_Step(const Source_Info& source, const std::vector<uint8_t>& bytes, const Stream_Record& stream)
{
    const int64_t low = Slab_Range(source, bytes, stream).first;
    const size_t count = source.nx * source.ny * stream.slices;
    const uint8_t* slab = &bytes[stream.first_slice * source.nx * source.ny * source.bytes_per_voxel];
    const bool swap = Swap_Bytes(source);
    // 0 is the neutral start, as gcd(0, x) = x. Distances from the lowest value are used and not
    // the values: 103, 113 and 133 have distances 0, 10 and 30 and so a step of 10, though the
    // values themselves share only 1. The loop ends early at 1, which cannot shrink further.
    uint64_t step = 0;
    With_Stored_Type(source.datatype, [&](auto type) {
        using T = decltype(type);
        for (size_t k = 0; k < count && step != 1; ++k)
            step = std::gcd(step, uint64_t(int64_t(Load_As<T>(slab + k * sizeof(T), swap))) - uint64_t(low));
    });
    // The step is still 0 when all values are equal, and can exceed int64_t when values lie very
    // far apart; 1 divides everything in both cases.
    return step == 0 || step > uint64_t(INT64_MAX) ? 1 : int64_t(step);
}

Tone_Counts Count_Tone(const std::vector<uint16_t>& samples, size_t nx)
{
    Tone_Counts counts;
    // nx must be above 0 or the loop would not advance. An incomplete line at the end is left out.
    for (size_t line = 0; line + nx <= samples.size(); line += nx) counts.add_line(&samples[line], nx, uint16_t(0));
    return counts;
}

namespace {
// Frames padded to the next multiple of 32 take 4 spatial levels. Lossless, on the volumes of
// mricron-data that the core coder codes: where the lowest value holds half of the voxels or more
// (the background of brain-extracted scans), 1.3 to 1.5 % smaller (ch2bet 76 %, ch2better 63 %,
// inia19-t1-brain's high part 80 %); on ch2 (42 %) 1.3 % larger.
constexpr double PADDING_SHARE = 0.5;
constexpr uint32_t FOUR_LEVELS = 32;

uint64_t Four_Levels_Side(uint64_t side)
{
    // Rounds up to a multiple: 181 becomes 192 and 217 becomes 224, while 192 stays.
    return (side + FOUR_LEVELS - 1) / FOUR_LEVELS * FOUR_LEVELS;
}

void Pad_For_Levels(const Tone_Counts& tone, Stream_Record& stream)
{
    // The share comes from the unpadded samples, so repeated edges do not affect it. Each early
    // return leaves the stream's size as planned.
    if (double(tone.at_lowest) < PADDING_SHARE * double(tone.voxels)) return;
    const uint32_t width = uint32_t(Four_Levels_Side(stream.width)), height = uint32_t(Four_Levels_Side(stream.height)),
                   frames = Padded_Frames(stream.slices, 1);
    if (width > MAX_FRAME_SIDE || height > MAX_FRAME_SIDE) return;
    // Only where the levels that the values take grow with it.
    if (tone.levels(Most_Spatial(width, height, frames)).spatial <=
        tone.levels(Most_Spatial(stream.width, stream.height, frames)).spatial)
        return;
    // Reached only if tone.levels itself rises. A slab with 95 % or more of its voxels at the
    // lowest value gets one level at either size and so keeps its own.
    stream.width = width;
    stream.height = height;
}
}  // namespace

uint64_t Most_Coded_Side(uint64_t side)
{
    // The smallest side is applied before the rounding: with a smallest side of 121, a side of 100
    // is coded at 128 at most.
    return Four_Levels_Side(std::max<uint64_t>(side, MIN_FRAME_SIDE));
}

void Choose_Levels(const std::vector<uint16_t>& samples, size_t nx, Stream_Record& stream)
{
    // Zero spatial levels mark a stream that the plan left open. Otherwise size, levels and frames
    // stay untouched, so Padded_Volume can call this again after a caller has already chosen.
    if (stream.spatial_levels != 0) return;
    const Tone_Counts tone = Count_Tone(samples, nx);
    // Has to run before the levels are chosen, as they are looked up for the width and height it
    // may enlarge.
    Pad_For_Levels(tone, stream);
    const zv3::Levels levels = tone.levels(Most_Spatial(stream.width, stream.height, Padded_Frames(stream.slices, 1)));
    stream.spatial_levels = uint8_t(levels.spatial);
    stream.temporal_levels = uint8_t(levels.temporal);
    // The spatial levels were looked up with the frames of one temporal level; the final count
    // follows from the temporal levels chosen. 10 slices are looked up as 10 frames and become 12
    // with two temporal levels.
    stream.frames = Padded_Frames(stream.slices, levels.temporal);
}

zv3::Volume Padded_Volume(const std::vector<uint16_t>& samples, size_t nx, size_t ny, Stream_Record& stream)
{
    // Must come first: it can change the width, height and frame count that size everything below.
    Choose_Levels(samples, nx, stream);
    const size_t frame = size_t(stream.width) * stream.height;
    zv3::Volume v{int(stream.width), int(stream.height), int(stream.frames), stream.pel_bytes, 0, {}};
    v.samples.resize(frame * stream.frames);
    // Each line padded with its last value and each frame with its last line.
    for (uint32_t f = 0; f < stream.slices; ++f) {
        uint16_t* out = &v.samples[f * frame];
        for (size_t y = 0; y < ny; ++y) {
            uint16_t* line = out + y * stream.width;
            // The stream's frames must be at least nx by ny, or the lines would run over one
            // another.
            std::copy_n(&samples[(f * ny + y) * nx], nx, line);
            std::fill(line + nx, line + stream.width, line[nx - 1]);
        }
        // Copies the last line after its own padding, so the corner is filled as well.
        for (size_t y = ny; y < stream.height; ++y)
            std::copy_n(out + (ny - 1) * stream.width, stream.width, out + y * stream.width);
    }
    // Mirrored returns only slices below stream.slices, whose frames are complete by now. With 5
    // slices and 8 frames, frames 5, 6 and 7 copy 3, 2 and 1.
    for (uint32_t f = stream.slices; f < stream.frames; ++f)
        std::copy_n(&v.samples[Mirrored(f, stream.slices) * frame], frame, &v.samples[f * frame]);
    return v;
}

namespace {
// The stored value of a decoded sample: a lossy decoding may overshoot the source's values, and a
// hostile offset the 64-bit integers, so the value is held within the type's range.
template <class T>
T Sample_Value(uint16_t sample, int64_t offset)
{
    int64_t v = 0;
    // A sample is never negative, so the sum can only overflow upwards and INT64_MAX is the right
    // end to hold it at.
    if (__builtin_add_overflow(offset, int64_t(sample), &v)) v = INT64_MAX;
    // The clamp works in int64_t, so the upper end for uint64_t is INT64_MAX and not the type's
    // own. For uint8_t, offset 10 and sample 250 make 260, stored as 255. Floats are not clamped.
    if constexpr (std::is_integral_v<T>)
        v = std::clamp<int64_t>(v, int64_t(std::numeric_limits<T>::min()),
                                int64_t(std::min<uint64_t>(std::numeric_limits<T>::max(), INT64_MAX)));
    return T(v);
}
}  // namespace

uint64_t Slab_Max_Error(const Source_Info& source, const Stream_Record& stream, const zv3::Volume& coded,
                        const zv3::Volume& decoded)
{
    uint64_t most = 0;
    With_Stored_Type(source.datatype, [&](auto type) {
        using T = decltype(type);
        for (size_t f = 0; f < stream.slices; ++f)
            for (size_t y = 0; y < source.ny; ++y)
                for (size_t x = 0, at = (f * stream.height + y) * stream.width; x < source.nx; ++x, ++at) {
                    // Both samples go through the stored type, so the error is that of the values
                    // written back: an overshoot that the clamp removes does not count. Both
                    // volumes must have the stream's padded size, in which `at` walks only the
                    // first nx by ny of each frame.
                    const int64_t a = int64_t(Sample_Value<T>(coded.samples[at], stream.value_offset));
                    const int64_t b = int64_t(Sample_Value<T>(decoded.samples[at], stream.value_offset));
                    most = std::max(most, a > b ? uint64_t(a) - uint64_t(b) : uint64_t(b) - uint64_t(a));
                }
    });
    return most;
}

namespace {
// The distance of two stored values, rounded up. Floats the same to the bit are 0 apart, NaNs and
// infinities included; where one of them is not finite, the distance is beyond any other.
template <class T>
uint64_t Distance(T x, T y)
{
    if constexpr (std::is_floating_point_v<T>) {
        // Compared by bits because a NaN is not equal to itself. Zeros of opposite sign differ
        // here but still come out 0 apart below.
        if (std::memcmp(&x, &y, sizeof(T)) == 0) return 0;
        const double d = std::fabs(double(x) - double(y));
        // Rounding up makes a difference of 0.3 count as 1, so a result of 0 means that no values
        // differ.
        return std::isfinite(d) && d < 0x1p63 ? uint64_t(std::ceil(d)) : uint64_t(INT64_MAX);
    } else {
        const int64_t a = int64_t(x), b = int64_t(y);
        return a > b ? uint64_t(a) - uint64_t(b) : uint64_t(b) - uint64_t(a);
    }
}
}  // namespace

uint64_t Stored_Max_Error(const Source_Info& source, const std::vector<uint8_t>& a, const std::vector<uint8_t>& b,
                          size_t first, size_t count)
{
    const bool swap = Swap_Bytes(source);
    uint64_t most = 0;
    With_Stored_Type(source.datatype, [&](auto type) {
        using T = decltype(type);
        // `first` and `count` are in voxels, not bytes, and the range must lie within both
        // volumes.
        for (size_t k = first; k < first + count; ++k)
            most = std::max(most, Distance(Load_As<T>(&a[k * sizeof(T)], swap), Load_As<T>(&b[k * sizeof(T)], swap)));
    });
    return most;
}

namespace {
// The stored value of a sample: held within the type's range where it is not scaled, in unsigned
// arithmetic where a step's product wraps as the coding's quotient did.
template <class T>
T Unscaled(uint16_t sample, int64_t offset, const Value_Scale& scale)
{
    // The offset counts steps here, so it is added before the multiplication: sample 7, offset -4
    // and step 0.5 give 1.5.
    if (scale.form == Value_Scale::by_real_step) return T(double(int64_t(sample) + offset) * scale.real_step);
    if (scale.form == Value_Scale::none) return Sample_Value<T>(sample, offset);
    // Here the offset is a stored value, added after the multiplication: sample 3, step 10 and
    // offset 103 give 133. Unsigned wrapping lands on the right bits even where the product alone
    // exceeds int64_t.
    return T(int64_t(uint64_t(sample) * uint64_t(scale.step) + uint64_t(offset)));
}

// Puts samples (lines of `stride` samples, frames of `lines` lines) back into the stored bytes.
void Place_Samples(const Source_Info& source, const uint16_t* samples, size_t stride, size_t lines,
                   const Stream_Record& stream, std::vector<uint8_t>& bytes, const Value_Scale& scale)
{
    const size_t nx = source.nx, ny = source.ny;
    const bool swap = Swap_Bytes(source);
    With_Stored_Type(source.datatype, [&](auto type) {
        using T = decltype(type);
        for (uint32_t f = 0; f < stream.slices; ++f)
            for (size_t y = 0; y < ny; ++y) {
                // The input is addressed by stride and lines, the output by nx and ny. Reading
                // only nx of each line, ny lines and stream.slices frames is what drops the
                // padding and the mirrored frames.
                const uint16_t* in = samples + (size_t(f) * lines + y) * stride;
                uint8_t* out = &bytes[((stream.first_slice + f) * ny + y) * nx * sizeof(T)];
                for (size_t x = 0; x < nx; ++x)
                    Store_As(Unscaled<T>(in[x], stream.value_offset, scale), out + x * sizeof(T), swap);
            }
    });
}

size_t Slab_Start(const Source_Info& source, const Stream_Record& stream)
{
    return stream.first_slice * source.nx * source.ny * source.bytes_per_voxel;
}
}  // namespace

void Place_Stream(const Source_Info& source, const zv3::Volume& decoded, const Stream_Record& stream,
                  std::vector<uint8_t>& bytes)
{
    // The empty scale has the form `none`, so values are held within the type's range and no step
    // is undone.
    Place_Samples(source, decoded.samples.data(), stream.width, stream.height, stream, bytes, {});
}

void Place_Slab_Samples(const Source_Info& source, const std::vector<uint16_t>& samples, const Stream_Record& stream,
                        std::vector<uint8_t>& bytes, const Value_Scale& scale)
{
    // Takes the line length from the source and not from the stream, whose width may have been
    // padded.
    Place_Samples(source, samples.data(), source.nx, source.ny, stream, bytes, scale);
}

Value_Form Stored_Form(int16_t datatype)
{
    Value_Form form = Value_Form::unsigned_integer;
    With_Stored_Type(datatype, [&](auto type) {
        using T = decltype(type);
        // Floats are tested first because std::is_signed_v is true for them too.
        if constexpr (std::is_floating_point_v<T>)
            form = Value_Form::floating;
        else if constexpr (std::is_signed_v<T>)
            form = Value_Form::signed_integer;
    });
    return form;
}

bool Integer_Values(const Source_Info& source, const std::vector<uint8_t>& bytes)
{
    const bool swap = Swap_Bytes(source);
    // Stays true without reading a byte for the integer types that always fit. The tests must
    // match those of Check_Value, or a volume accepted here could be refused when its values are
    // read.
    bool whole = true;
    With_Stored_Type(source.datatype, [&](auto type) {
        using T = decltype(type);
        if constexpr (std::is_floating_point_v<T>) {
            for (size_t k = 0; k < bytes.size() / sizeof(T) && whole; ++k)
                whole = Whole(Load_As<T>(&bytes[k * sizeof(T)], swap));
        } else if constexpr (std::is_same_v<T, uint64_t>) {
            for (size_t k = 0; k < bytes.size() / sizeof(T) && whole; ++k)
                whole = Load_As<T>(&bytes[k * sizeof(T)], swap) <= uint64_t(INT64_MAX);
        }
    });
    return whole;
}

std::vector<uint8_t> Slab_Words(const Source_Info& source, const std::vector<uint8_t>& bytes,
                                const Stream_Record& stream)
{
    const size_t w = source.bytes_per_voxel, size = source.nx * source.ny * stream.slices * w;
    std::vector<uint8_t> words(bytes.begin() + ptrdiff_t(Slab_Start(source, stream)),
                               bytes.begin() + ptrdiff_t(Slab_Start(source, stream) + size));
    // Depends on the source's order alone and not on Swap_Bytes: the words are little-endian on
    // any machine. The bytes 3F 80 00 00 become 00 00 80 3F. Values are never interpreted, so NaNs
    // and negative zeros keep their bits.
    if (source.big_endian)
        for (size_t k = 0; k < size; k += w) std::reverse(&words[k], &words[k] + w);
    return words;
}

void Place_Slab_Words(const Source_Info& source, const std::vector<uint8_t>& words, const Stream_Record& stream,
                      std::vector<uint8_t>& bytes)
{
    const size_t w = source.bytes_per_voxel;
    uint8_t* out = &bytes[Slab_Start(source, stream)];
    // The length comes from `words` and not from the stream, so it must be exactly the slab's
    // size; more would run into the slices that follow.
    std::copy(words.begin(), words.end(), out);
    if (source.big_endian)
        for (size_t k = 0; k < words.size(); k += w) std::reverse(out + k, out + k + w);
}
