// Volumes that the input describes, coded and decoded through the public interface. Its first bytes
// choose the geometry, the pixel size, the level pair (one of those allowed for the size), the
// smoothing, a content generator and a cut; the rest feed the generator (the shapes of masks and
// blobs, labels, steps, ramps, checkerboards, noise of a few bits) or are the samples themselves.
// The properties: the lossless file decodes exactly; its bytes are the same on 1 and 3 threads; the
// prefix that a budget reads decodes without error to what the whole file gives at that budget, and
// so does a coding stopped at that budget.
//
// Structured content matters: long runs of one symbol (masks, label maps, flat regions) drive the
// arithmetic coder through paths that noise and natural images seldom reach.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <vector>

#include "fuzz_support.h"
#include "zv3/zv3.h"

namespace {

constexpr int MIN_SIDE = 121;  // the smallest side the encoder takes
// Volumes of at most 32 frames on the smallest sides (4 temporal levels) or 8 of 256 x 256 (7
// spatial levels): a raw 16-bit volume of this size takes seconds under the sanitizers, and the
// deeper temporal levels, of 64 frames and more, only repeat the same passes once more.
constexpr size_t MAX_PIXELS = size_t(128) * 128 * 32;
constexpr long EVERY_PLANE = std::numeric_limits<long>::max();  // a budget no coded file reaches
constexpr int THREADS = 3;                                      // from 3 the encoder's tree walk splits as well
// Budgets are also multiples of this, since the coder's buffers end at round sizes: a coding that
// stops just as a buffer fills takes a path that budgets anywhere seldom reach.
constexpr long ROUND_BUDGET = 1024;

// The input as a stream of bytes, zeros once it is spent.
class Input {
  public:
    Input(const uint8_t* data, size_t size) : data(data), size(size) {}
    unsigned byte() { return at < size ? data[at++] : 0; }
    unsigned word()
    {
        const unsigned low = byte();
        return low | byte() << 8;
    }
    // A sample of `bytes_per_pixel` bytes.
    unsigned sample(int bytes_per_pixel) { return bytes_per_pixel == 1 ? byte() : word(); }
    // A number below `limit` (at least 1).
    int below(int limit) { return int(word() % unsigned(limit)); }
    const uint8_t* rest() const { return data + at; }
    size_t left() const { return size - at; }

  private:
    const uint8_t* data;
    size_t size;
    size_t at = 0;
};

// A side: mostly the smallest ones, whose fixed cost (the transform of 128 allocated pixels a side)
// bounds the speed, sometimes those of 256 allocated pixels, which 7 spatial levels need.
int Side(unsigned choice)
{
    return choice < 240 ? MIN_SIDE + int(choice % 16) : 249 + int(choice % 8);
}

// Mostly the fewest frames that one and two temporal levels take, sometimes more, and the 32 that 4
// levels need where MAX_PIXELS allows.
int Frames(unsigned choice, size_t frame_pixels)
{
    static constexpr int FEW[] = {4, 4, 4, 8, 8, 6, 12, 16};
    int frames = choice < 240 ? FEW[choice % std::size(FEW)] : 32;
    while (frames > 4 && frame_pixels * size_t(frames) > MAX_PIXELS) frames /= 2;
    return frames;
}

struct Point {
    int x, y, z;
};

Point Position(Input& in, const zv3::Volume& v)
{
    return {in.below(v.pixels_per_line), in.below(v.lines), in.below(v.frames)};
}

// Calls value(x, y, z) for every pixel, in the order of the samples.
template <class Value>
void Fill(zv3::Volume& v, const Value& value)
{
    size_t k = 0;
    for (int z = 0; z < v.frames; ++z)
        for (int y = 0; y < v.lines; ++y)
            for (int x = 0; x < v.pixels_per_line; ++x) v.samples[k++] = uint16_t(value(x, y, z));
}

struct Ellipsoid {
    Point centre;
    int rx, ry, rz;
    bool contains(int x, int y, int z) const
    {
        const double dx = double(x - centre.x) / rx, dy = double(y - centre.y) / ry, dz = double(z - centre.z) / rz;
        return dx * dx + dy * dy + dz * dz <= 1.0;
    }
};

std::vector<Ellipsoid> Blobs(Input& in, const zv3::Volume& v)
{
    std::vector<Ellipsoid> blobs(1 + in.byte() % 4);
    for (Ellipsoid& e : blobs)
        e = {Position(in, v), 1 + in.below(v.pixels_per_line), 1 + in.below(v.lines), 1 + in.below(v.frames)};
    return blobs;
}

bool Inside(const std::vector<Ellipsoid>& blobs, int x, int y, int z)
{
    return std::any_of(blobs.begin(), blobs.end(), [&](const Ellipsoid& e) { return e.contains(x, y, z); });
}

// A binary mask of blobs: 0 and 1, or two values of the input.
void Mask(Input& in, zv3::Volume& v)
{
    const bool zero_one = (in.byte() & 1) == 0;
    const unsigned outside = zero_one ? 0 : in.sample(v.bytes_per_pixel);
    const unsigned inside = zero_one ? 1 : in.sample(v.bytes_per_pixel);
    const std::vector<Ellipsoid> blobs = Blobs(in, v);
    Fill(v, [&](int x, int y, int z) { return Inside(blobs, x, y, z) ? inside : outside; });
}

// A label map of a few values: the label of the nearest of a few seeds, optionally within blobs.
void Labels(Input& in, zv3::Volume& v)
{
    struct Seed {
        Point at;
        unsigned label;
    };
    const bool masked = (in.byte() & 1) != 0;
    std::vector<Seed> seeds(2 + in.byte() % 6);
    for (Seed& s : seeds) {
        s.at = Position(in, v);
        const unsigned label = in.byte();  // mostly 0 to 7, else any value
        s.label = label < 224 ? label % 8 : in.sample(v.bytes_per_pixel);
    }
    const std::vector<Ellipsoid> blobs = masked ? Blobs(in, v) : std::vector<Ellipsoid>{};
    Fill(v, [&](int x, int y, int z) {
        if (masked && !Inside(blobs, x, y, z)) return 0u;
        const auto distance = [&](const Seed& s) {
            return (x - s.at.x) * (x - s.at.x) + (y - s.at.y) * (y - s.at.y) + (z - s.at.z) * (z - s.at.z);
        };
        return std::min_element(seeds.begin(), seeds.end(),
                                [&](const Seed& a, const Seed& b) { return distance(a) < distance(b); })
            ->label;
    });
}

// One value, with a few pixels changed by a little.
void Nearly_Constant(Input& in, zv3::Volume& v)
{
    const unsigned value = in.sample(v.bytes_per_pixel);
    const unsigned maximum = v.bytes_per_pixel == 1 ? 255 : 65535;
    std::fill(v.samples.begin(), v.samples.end(), uint16_t(value));
    for (unsigned changes = in.byte() % 16; changes > 0; --changes) {
        const Point p = Position(in, v);
        const int delta = int(in.byte() % 7) - 3;
        uint16_t& sample = v.samples[(size_t(p.z) * v.lines + p.y) * v.pixels_per_line + p.x];
        sample = uint16_t(std::clamp(int(value) + delta, 0, int(maximum)));
    }
}

// Steps along an axis or a diagonal: the value rises by the input's height at each of a few edges.
void Steps(Input& in, zv3::Volume& v)
{
    const unsigned axis = in.byte() % 4, base = in.sample(v.bytes_per_pixel), height = in.sample(v.bytes_per_pixel);
    std::vector<int> edges(1 + in.byte() % 6);
    const int length = axis == 1 ? v.lines : axis == 2 ? v.frames : v.pixels_per_line;
    for (int& edge : edges) edge = in.below(length);
    const unsigned mask = v.bytes_per_pixel == 1 ? 255 : 65535;
    Fill(v, [&](int x, int y, int z) {
        const int along = axis == 0 ? x : axis == 1 ? y : axis == 2 ? z : (x + y) / 2;
        const auto risen = unsigned(std::count_if(edges.begin(), edges.end(), [&](int e) { return along >= e; }));
        return (base + risen * height) & mask;
    });
}

// A linear ramp in x, y and z, wrapped at the pixel size's range or clamped to it.
void Ramp(Input& in, zv3::Volume& v)
{
    const bool wrap = (in.byte() & 1) != 0;
    const int a = int(in.byte() % 9) - 4, b = int(in.byte() % 9) - 4, c = int(in.byte() % 33) - 16;
    const int offset = int(in.sample(v.bytes_per_pixel)), maximum = v.bytes_per_pixel == 1 ? 255 : 65535;
    Fill(v, [&](int x, int y, int z) {
        const int value = offset + a * x + b * y + c * z;
        return unsigned(wrap ? value & maximum : std::clamp(value, 0, maximum));
    });
}

// Two values in boxes of a few pixels along each axis.
void Checkerboard(Input& in, zv3::Volume& v)
{
    const int px = 1 + int(in.byte() % 16), py = 1 + int(in.byte() % 16), pz = 1 + int(in.byte() % 4);
    const unsigned even = in.sample(v.bytes_per_pixel), odd = in.sample(v.bytes_per_pixel);
    Fill(v, [&](int x, int y, int z) { return (x / px + y / py + z / pz) % 2 == 0 ? even : odd; });
}

// Noise of 1 to 4 bits above a base value, from a generator seeded by the input.
void Noise(Input& in, zv3::Volume& v)
{
    const unsigned bits = 1 + in.byte() % 4, base = in.sample(v.bytes_per_pixel);
    const unsigned maximum = v.bytes_per_pixel == 1 ? 255 : 65535;
    const uint32_t high = in.word();
    uint32_t state = high << 16 | in.word() | 1;
    for (uint16_t& sample : v.samples) {
        state ^= state << 13, state ^= state >> 17, state ^= state << 5;
        sample = uint16_t(std::min(base + (state & ((1u << bits) - 1)), maximum));
    }
}

// The rest of the input as samples, repeated to fill the volume (all zero without any).
void Raw(Input& in, zv3::Volume& v)
{
    const size_t sample_bytes = size_t(v.bytes_per_pixel), count = in.left() / sample_bytes;
    const uint8_t* bytes = in.rest();
    if (count == 0) return;
    for (size_t k = 0; k < v.samples.size(); ++k) {
        const uint8_t* s = bytes + (k % count) * sample_bytes;
        v.samples[k] = uint16_t(sample_bytes == 1 ? s[0] : s[0] | s[1] << 8);
    }
}

void Generate(unsigned kind, Input& in, zv3::Volume& v)
{
    using Generator = void (*)(Input&, zv3::Volume&);
    static constexpr Generator GENERATORS[] = {Raw, Mask, Labels, Nearly_Constant, Steps, Ramp, Checkerboard, Noise};
    GENERATORS[kind % std::size(GENERATORS)](in, v);
}

struct Case {
    zv3::Volume volume;
    zv3::Encode_Options options;
    unsigned cut;  // where the prefix ends: in 128ths of the lossless file, rounded down when odd
};

// The case that the input describes.
Case Describe(const uint8_t* data, size_t size)
{
    Input in(data, size);
    Case c;
    zv3::Volume& v = c.volume;
    v.pixels_per_line = Side(in.byte());
    v.lines = Side(in.byte());
    v.frames = Frames(in.byte(), size_t(v.pixels_per_line) * size_t(v.lines));
    const unsigned form = in.byte();
    v.bytes_per_pixel = 1 + int(form & 1);
    c.options.smoothing = int(form >> 1 & 7);
    v.first_frame = std::min(int(in.byte()) * 2, 512 - v.frames);
    const std::vector<zv3::Levels> allowed = zv3::allowed_levels(v.pixels_per_line, v.lines, v.frames);
    Require(!allowed.empty(), "every side and frame count chosen here allows some levels");
    c.options.levels = allowed[in.byte() % allowed.size()];
    c.cut = in.byte();
    const unsigned kind = in.byte();
    v.samples.assign(size_t(v.pixels_per_line) * size_t(v.lines) * size_t(v.frames), 0);
    Generate(kind, in, v);
    return c;
}

zv3::Volume Decode(const std::vector<uint8_t>& coded, size_t size, long budget, size_t* bytes_read = nullptr)
{
    zv3::Decode_Options options;
    options.byte_budget = budget;
    options.bytes_read = bytes_read;
    return zv3::decode(coded.data(), size, options);
}

void Check_Lossless(const Case& c, const std::vector<uint8_t>& coded)
{
    const zv3::Volume decoded = Decode(coded, coded.size(), EVERY_PLANE);
    const zv3::Volume& v = c.volume;
    Require(decoded.pixels_per_line == v.pixels_per_line && decoded.lines == v.lines && decoded.frames == v.frames &&
                decoded.bytes_per_pixel == v.bytes_per_pixel && decoded.first_frame == v.first_frame,
            "the decoded volume has the source's geometry");
    Require(decoded.samples == v.samples, "the lossless coding decodes to every sample of the source");
}

void Check_Threads(const Case& c, const std::vector<uint8_t>& coded)
{
    zv3::Encode_Options options = c.options;
    options.threads = THREADS;
    Require(zv3::encode(c.volume, options) == coded, "the coded bytes do not depend on the thread count");
}

// A budget within the lossless file, anywhere or at a round size: the prefix that its decoding
// reads decodes without error and as the whole file does at that budget (what a cut file holds),
// and so does a coding stopped there.
void Check_Prefix(const Case& c, const std::vector<uint8_t>& coded)
{
    long budget = 1 + long(coded.size()) * long(c.cut >> 1) / 128;
    if ((c.cut & 1) != 0 && budget >= ROUND_BUDGET) budget -= budget % ROUND_BUDGET;
    size_t bytes_read = 0;
    const zv3::Volume whole = Decode(coded, coded.size(), budget, &bytes_read);
    Require(Decode(coded, std::min(bytes_read, coded.size()), budget).samples == whole.samples,
            "the prefix a budget reads decodes as the whole file does at that budget");
    zv3::Encode_Options options = c.options;
    options.byte_budget = budget;
    const std::vector<uint8_t> stopped = zv3::encode(c.volume, options);
    Require(Decode(stopped, stopped.size(), budget).samples == whole.samples,
            "a coding stopped at a budget decodes as the lossless file does at that budget");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const Case c = Describe(data, size);
    try {
        const std::vector<uint8_t> coded = zv3::encode(c.volume, c.options);
        Check_Lossless(c, coded);
        Check_Threads(c, coded);
        Check_Prefix(c, coded);
    } catch (const zv3::Codec_Error& error) {
        std::fprintf(stderr, "fuzz target: a valid volume failed: %s\n", error.what());
        Require(false, "every valid volume codes and decodes without error");
    }
    return 0;
}
