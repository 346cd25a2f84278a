#include "stream_kinds.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include <zlib.h>

#include "general_coder.h"
#include "le_fields.h"
#include "mask_coder.h"
#include "volume_streams.h"
#include "zv3/zv3.h"

namespace {
[[noreturn]] void Fail(const std::string& message)
{
    throw zv3::Codec_Error(message);
}

// Mean run of equal values from which the labels kind codes run lengths.
constexpr double RUN_LENGTH_MEAN = 100;

// A scale's bytes at the end of kind_data (none: no bytes): its form, then its step.
constexpr size_t SCALE_BYTES = 9;

std::vector<uint8_t> Scale_Bytes(const Value_Scale& scale)
{
    std::vector<uint8_t> out;
    if (scale.form == Value_Scale::none) return out;
    Put<uint8_t>(out, scale.form);
    Put<uint64_t>(out,
                  scale.form == Value_Scale::by_real_step ? Bit_Copy<uint64_t>(scale.real_step) : uint64_t(scale.step));
    return out;
}

// The background's fields: those of the masks of run lengths, then those of context-coded masks,
// which files of the first form do not have.
constexpr size_t RUN_LENGTH_MASK_FIELDS = 18, CONTEXT_MASK_FIELDS = 23;
// Where the background's fields hold the coded bytes of its mask.
constexpr size_t MASK_BYTES_AT = 10;
// The labels' fields: their form, then the bytes of their run lengths.
constexpr size_t LABEL_FIELDS = 9;

// How a background's mask is coded (kind_data's byte 18; the first form has none).
enum class Mask_Form : uint8_t { run_lengths = 0, context_coded = 1 };

size_t Background_Field_Bytes(size_t kind_data_bytes)
{
    const bool run_lengths =
        kind_data_bytes == RUN_LENGTH_MASK_FIELDS || kind_data_bytes == RUN_LENGTH_MASK_FIELDS + SCALE_BYTES;
    return run_lengths ? RUN_LENGTH_MASK_FIELDS : CONTEXT_MASK_FIELDS;
}

// The bytes of a kind's own fields in kind_data, before any scale.
size_t Field_Bytes(const Stream_Record& r)
{
    switch (Stream_Kind(r.kind)) {
    case Stream_Kind::image_with_background:
        return Background_Field_Bytes(r.kind_data.size());
    case Stream_Kind::labels:
        return LABEL_FIELDS;
    default:
        return 0;
    }
}

// The scale after the kind's fields, or none where kind_data ends with them.
std::optional<Value_Scale> Read_Scale(const Stream_Record& r)
{
    const size_t fields = Field_Bytes(r);
    Value_Scale scale;
    if (r.kind_data.size() == fields || r.kind == uint8_t(Stream_Kind::float_bits)) return scale;
    if (r.kind_data.size() != fields + SCALE_BYTES) return std::nullopt;
    scale.form = Value_Scale::Form(r.kind_data[fields]);
    const uint64_t step = Get<uint64_t>(r.kind_data.data() + fields + 1);
    if (scale.form == Value_Scale::by_integer_step && step > 0 && step <= uint64_t(INT64_MAX)) {
        scale.step = int64_t(step);
        return scale;
    }
    scale.real_step = Bit_Copy<double>(step);
    if (scale.form == Value_Scale::by_real_step && std::isfinite(scale.real_step) && scale.real_step > 0) return scale;
    return std::nullopt;
}

std::string Stream_Name(size_t index)
{
    return "stream " + std::to_string(index);
}

// Samples as bytes, pel_bytes each, little-endian, and back.
std::vector<uint8_t> Sample_Bytes(const std::vector<uint16_t>& samples, int pel_bytes)
{
    std::vector<uint8_t> bytes(samples.size() * size_t(pel_bytes));
    for (size_t k = 0; k < samples.size(); ++k) {
        bytes[k * size_t(pel_bytes)] = uint8_t(samples[k]);
        if (pel_bytes == 2) bytes[2 * k + 1] = uint8_t(samples[k] >> 8);
    }
    return bytes;
}

std::vector<uint16_t> From_Sample_Bytes(const std::vector<uint8_t>& bytes, int pel_bytes)
{
    std::vector<uint16_t> samples(bytes.size() / size_t(pel_bytes));
    for (size_t k = 0; k < samples.size(); ++k)
        samples[k] = uint16_t(bytes[k * size_t(pel_bytes)] | (pel_bytes == 2 ? bytes[2 * k + 1] << 8 : 0));
    return samples;
}

size_t Runs(const std::vector<uint16_t>& samples)
{
    size_t runs = samples.empty() ? 0 : 1;
    for (size_t k = 1; k < samples.size(); ++k) runs += samples[k] != samples[k - 1];
    return runs;
}

// ---- labels

Coded_Stream Code_Labels(const std::vector<uint16_t>& samples, int pel_bytes)
{
    Coded_Stream coded;
    if (double(samples.size()) >= RUN_LENGTH_MEAN * double(Runs(samples))) {
        const std::vector<uint8_t> runs = Run_Lengths(samples, pel_bytes);
        coded.bytes = General_Compress(runs.data(), runs.size());
        Put<uint8_t>(coded.kind_data, 1);
        Put<uint64_t>(coded.kind_data, runs.size());
    } else {
        const std::vector<uint8_t> bytes = Sample_Bytes(samples, pel_bytes);
        coded.bytes = General_Compress(bytes.data(), bytes.size());
        Put<uint8_t>(coded.kind_data, 0);
        Put<uint64_t>(coded.kind_data, 0);
    }
    return coded;
}

// The bound on the run lengths' bytes of `count` samples: a run count, then a value and a length of
// at most 10 bytes for each.
uint64_t Most_Run_Bytes(uint64_t count, int pel_bytes)
{
    return 10 + count * uint64_t(pel_bytes + 10);
}

std::vector<uint16_t> Decode_Labels(const Stream_Record& r, const std::vector<uint8_t>& coded, size_t count,
                                    const std::string& what)
{
    if (r.kind_data.size() != LABEL_FIELDS || r.kind_data[0] > 1)
        Fail(what + " is damaged: its label coding's parameters are not of this program");
    const uint64_t run_bytes = Get<uint64_t>(r.kind_data.data() + 1);
    if (r.kind_data[0] == 0) {
        if (run_bytes != 0) Fail(what + " is damaged: its label coding's parameters are not of this program");
        return From_Sample_Bytes(General_Decompress(coded.data(), coded.size(), count * r.pel_bytes, what),
                                 r.pel_bytes);
    }
    if (run_bytes > Most_Run_Bytes(count, r.pel_bytes))
        Fail(what + " is damaged: its run lengths claim more bytes than its voxels take");
    return From_Run_Lengths(General_Decompress(coded.data(), coded.size(), size_t(run_bytes), what), r.pel_bytes, count,
                            what);
}

// ---- image with background

// The median sample of the foreground voxels that touch the background along x, y or z.
uint16_t Edge_Median(const std::vector<uint16_t>& s, size_t nx, size_t ny, size_t nz)
{
    std::vector<uint16_t> edge;
    const size_t area = nx * ny;
    for (size_t z = 0, k = 0; z < nz; ++z)
        for (size_t y = 0; y < ny; ++y)
            for (size_t x = 0; x < nx; ++x, ++k) {
                if (s[k] == 0) continue;
                const bool touches = (x > 0 && s[k - 1] == 0) || (x + 1 < nx && s[k + 1] == 0) ||
                                     (y > 0 && s[k - nx] == 0) || (y + 1 < ny && s[k + nx] == 0) ||
                                     (z > 0 && s[k - area] == 0) || (z + 1 < nz && s[k + area] == 0);
                if (touches) edge.push_back(s[k]);
            }
    if (edge.empty()) return 0;
    std::nth_element(edge.begin(), edge.begin() + ptrdiff_t(edge.size() / 2), edge.end());
    return edge[edge.size() / 2];
}

struct Background {
    std::vector<uint8_t> kind_data, mask;  // the mask's coded bytes
};

uint32_t Mask_Crc(const std::vector<uint8_t>& mask)
{
    return uint32_t(crc32_z(0, mask.data(), mask.size()));
}

// The fill is tried on the slab's middle slices, this many (or the fewest that its temporal levels
// take, or the whole slab): on ch2bet and ch2better the 16 middle slices rank the fills as the
// whole volume does.
constexpr uint32_t TRIAL_SLICES = 16;
// The trials move from the edge's median by a 32nd of it, at most this many times.
constexpr int TRIAL_MOVES = 8;

// The fill that codes the slab's sample smallest, from the median of the background's edge on:
// the cost of the edge is a ragged function of the fill, smallest on ch2bet 2 below the median,
// on ch2better 4 below (2.1 % smaller than at the median).
uint16_t Chosen_Fill(const std::vector<uint16_t>& samples, const std::vector<uint8_t>& mask, size_t nx, size_t ny,
                     const Stream_Record& stream, zv3::Encode_Options coding)
{
    const uint16_t median = Edge_Median(samples, nx, ny, stream.slices);
    Stream_Record sample = stream;
    const uint32_t slices = std::max(TRIAL_SLICES, 2u << stream.temporal_levels);
    if (slices < stream.slices) sample.slices = sample.frames = slices;
    const size_t area = nx * ny, first = (stream.slices - sample.slices) / 2 * area, count = sample.slices * area;
    const auto part = [&](const auto& values) {
        return std::vector(values.begin() + ptrdiff_t(first), values.begin() + ptrdiff_t(first + count));
    };
    const std::vector<uint16_t> values = part(samples);
    const std::vector<uint8_t> background = part(mask);
    coding.byte_budget = 0;
    const auto coded_bytes = [&](int fill) {
        std::vector<uint16_t> filled = values;
        for (size_t k = 0; k < count; ++k)
            if (background[k]) filled[k] = uint16_t(fill);
        return zv3::encode(Padded_Volume(filled, nx, ny, sample), coding).size();
    };
    const int step = std::max(1, median / 32), top = *std::max_element(samples.begin(), samples.end());
    int best = median;
    size_t least = coded_bytes(best);
    for (const int move : {-step, step}) {
        for (int k = 0, fill = best + move; k < TRIAL_MOVES && fill >= 0 && fill <= top; ++k, fill += move) {
            const size_t bytes = coded_bytes(fill);
            if (bytes >= least) break;
            least = bytes;
            best = fill;
        }
        if (best != median) break;  // the first way gained
    }
    return uint16_t(best);
}

// Fills the background of `samples` (sample 0) and codes its mask; `coding` codes the trials.
Background Fill_Background(std::vector<uint16_t>& samples, size_t nx, size_t ny, const Stream_Record& stream,
                           const zv3::Encode_Options& coding)
{
    std::vector<uint8_t> mask(samples.size());
    for (size_t k = 0; k < samples.size(); ++k) mask[k] = samples[k] == 0;
    const bool mixed =
        std::find(mask.begin(), mask.end(), 0) != mask.end() && std::find(mask.begin(), mask.end(), 1) != mask.end();
    const uint16_t fill = mixed ? Chosen_Fill(samples, mask, nx, ny, stream, coding) : 0;
    for (size_t k = 0; k < samples.size(); ++k)
        if (mask[k]) samples[k] = fill;
    Background b;
    b.mask = Code_Mask(mask, nx, ny, stream.slices);
    Put<uint16_t>(b.kind_data, fill);
    Put<uint64_t>(b.kind_data, 0);  // no run lengths
    Put<uint64_t>(b.kind_data, b.mask.size());
    Put<uint8_t>(b.kind_data, uint8_t(Mask_Form::context_coded));
    Put<uint32_t>(b.kind_data, Mask_Crc(mask));
    return b;
}

// What the core coder codes of a stream: its samples padded to its frames, the background filled
// where `filled` asks (the levels chosen before, from the values as they are).
struct Core_Input {
    zv3::Volume volume;
    Background background;  // no mask: not filled
};

Core_Input Core_Input_Of(std::vector<uint16_t> samples, bool filled, size_t nx, size_t ny, Stream_Record stream,
                         const zv3::Encode_Options& coding)
{
    Core_Input input;
    if (filled) input.background = Fill_Background(samples, nx, ny, stream, coding);
    input.volume = Padded_Volume(samples, nx, ny, stream);
    return input;
}

// Share of the voxels at the lowest value from which the background is filled.
constexpr double BACKGROUND_SHARE = 0.05;

bool Background_Pays(const Tone_Counts& tone)
{
    return double(tone.at_lowest) >= BACKGROUND_SHARE * double(tone.voxels) && tone.at_lowest < tone.voxels;
}

struct Background_Fields {
    uint16_t fill;
    uint64_t run_bytes, mask_bytes;
    Mask_Form form = Mask_Form::run_lengths;
    uint32_t crc = 0;  // of a context-coded mask's voxels
};

// The background's fields at `at` of kind_data, which must end there.
Background_Fields Read_Background(const std::vector<uint8_t>& data, size_t at, size_t coded_size, size_t count,
                                  const std::string& what)
{
    const size_t fields = data.size() - std::min(at, data.size());
    if (fields != RUN_LENGTH_MASK_FIELDS && fields != CONTEXT_MASK_FIELDS)
        Fail(what + " is damaged: its background's parameters are not of this program");
    Background_Fields f{Get<uint16_t>(data.data() + at), Get<uint64_t>(data.data() + at + 2),
                        Get<uint64_t>(data.data() + at + MASK_BYTES_AT)};
    if (fields == CONTEXT_MASK_FIELDS) {
        f.form = Mask_Form(data[at + 18]);
        f.crc = Get<uint32_t>(data.data() + at + 19);
        if (f.form != Mask_Form::context_coded || f.run_bytes != 0)
            Fail(what + " is damaged: its background mask's coding is not of this program");
    }
    if (f.mask_bytes > coded_size || f.run_bytes > Most_Run_Bytes(count, 1))
        Fail(what + " is damaged: its background mask claims more bytes than it holds");
    return f;
}

// The mask of a background: 1 on its voxels.
std::vector<uint8_t> Decode_Background_Mask(const Source_Info& source, const Stream_Record& r,
                                            const Background_Fields& f, const uint8_t* coded, const std::string& what)
{
    const size_t count = source.nx * source.ny * r.slices;
    if (f.form == Mask_Form::run_lengths) {
        const std::vector<uint16_t> runs =
            From_Run_Lengths(General_Decompress(coded, f.mask_bytes, f.run_bytes, what), 1, count, what);
        std::vector<uint8_t> mask(count);
        for (size_t k = 0; k < count; ++k) {
            if (runs[k] > 1) Fail(what + " is damaged: its background mask holds values other than 0 and 1");
            mask[k] = uint8_t(runs[k]);
        }
        return mask;
    }
    std::vector<uint8_t> mask = Decode_Mask(coded, f.mask_bytes, source.nx, source.ny, r.slices, what);
    if (Mask_Crc(mask) != f.crc) Fail(what + " is damaged: its background mask does not match its checksum");
    return mask;
}

// The core coder's decoding of bytes [begin, end) of a stream, checked against its record.
zv3::Volume Decode_Core(const Source_Info& source, const Stream_Record& r, const uint8_t* begin, size_t size,
                        long budget, int threads, size_t max_bytes, size_t index, size_t* read,
                        std::vector<size_t>* plane_ends = nullptr)
{
    zv3::Decode_Options options;
    options.byte_budget = budget;
    options.bytes_read = read;
    options.plane_ends = plane_ends;
    options.max_bytes = max_bytes;
    options.threads = threads;
    // Before the decoder takes the memory of the frames its header gives.
    Check_Core_Header(zv3::read_header(begin, size), source, r, index);
    return zv3::decode(begin, size, options);
}

// The slab's samples out of a padded volume.
std::vector<uint16_t> Unpadded(const zv3::Volume& v, const Source_Info& source, const Stream_Record& r)
{
    std::vector<uint16_t> samples(source.nx * source.ny * r.slices);
    for (size_t f = 0, k = 0; f < r.slices; ++f)
        for (size_t y = 0; y < source.ny; ++y, k += source.nx)
            std::copy_n(&v.samples[(f * size_t(v.lines) + y) * size_t(v.pixels_per_line)], source.nx, &samples[k]);
    return samples;
}

// The samples of a background's mask and core coder's stream in `size` bytes at `coded`.
Kind_Decoding Decode_Background(const Source_Info& source, const Stream_Record& r, const Background_Fields& f,
                                const uint8_t* coded, size_t size, long budget, int threads, size_t max_bytes,
                                size_t index)
{
    const std::string what = Stream_Name(index);
    const size_t count = source.nx * source.ny * r.slices;
    const std::vector<uint8_t> mask = Decode_Background_Mask(source, r, f, coded, what);
    const long core_budget = std::max(2L, budget - long(std::min<uint64_t>(f.mask_bytes, LONG_MAX)));
    size_t read = 0;
    Kind_Decoding d;
    d.samples = Unpadded(Decode_Core(source, r, coded + f.mask_bytes, size - f.mask_bytes, core_budget, threads,
                                     max_bytes, index, &read),
                         source, r);
    for (size_t k = 0; k < count; ++k)
        if (mask[k]) d.samples[k] = 0;
    d.bytes_read = f.mask_bytes + std::min<uint64_t>(read, size - f.mask_bytes);
    d.stopped = read >= uint64_t(core_budget);
    return d;
}

// ---- float bits

// Order-preserving keys of little-endian words of `w` bytes, in place, and back.
void To_Keys(std::vector<uint8_t>& words, size_t w, Value_Form form, bool back)
{
    if (form == Value_Form::unsigned_integer) return;
    for (size_t k = 0; k < words.size(); k += w) {
        uint8_t* top = &words[k + w - 1];
        const bool flip_all = form == Value_Form::floating && (back ? !(*top & 0x80) : (*top & 0x80));
        if (flip_all)
            for (size_t b = 0; b < w; ++b) words[k + b] = uint8_t(~words[k + b]);
        else
            *top ^= 0x80;
    }
}

size_t High_Bytes(size_t w)
{
    return std::min<size_t>(w, 2);
}

// The high part of each key (its top High_Bytes) as a sample.
std::vector<uint16_t> High_Part(const std::vector<uint8_t>& keys, size_t w)
{
    std::vector<uint16_t> high(keys.size() / w);
    for (size_t k = 0; k < high.size(); ++k)
        high[k] = w == 1 ? keys[k] : uint16_t(keys[k * w + w - 1] << 8 | keys[k * w + w - 2]);
    return high;
}

// The voxels in the order of their high parts, those of one high part in their own order: voxels
// of one value (the background's 0.0) then share their low bytes, which code to almost nothing,
// where the low bytes of other values are close to noise.
std::vector<size_t> High_Order(const std::vector<uint16_t>& high)
{
    std::vector<size_t> start(65537, 0), order(high.size());
    for (const uint16_t h : high) ++start[h + 1];
    for (size_t v = 1; v < start.size(); ++v) start[v] += start[v - 1];
    for (size_t k = 0; k < high.size(); ++k) order[start[high[k]]++] = k;
    return order;
}

// The other bytes of each key as planes, the most significant first, in the high parts' order.
std::vector<uint8_t> Low_Planes(const std::vector<uint8_t>& keys, size_t w, const std::vector<uint16_t>& high)
{
    const size_t count = keys.size() / w, low = w - High_Bytes(w);
    if (low == 0) return {};
    const std::vector<size_t> order = High_Order(high);
    std::vector<uint8_t> planes(count * low);
    for (size_t p = 0; p < low; ++p)
        for (size_t k = 0; k < count; ++k) planes[p * count + k] = keys[order[k] * w + low - 1 - p];
    return planes;
}

// How the high part of float bits is coded.
enum High_Coder : uint8_t { core_coder = 0, general_coder = 1, core_with_background = 2 };

Coded_Stream Code_Float_Bits(const std::vector<uint16_t>& high, const Core_Input& core,
                             const std::vector<uint8_t>& planes, int pel_bytes, const zv3::Encode_Options& coding)
{
    // The smaller of the two codings of the high part.
    Coded_Stream coded;
    coded.bytes = core.background.mask;
    const std::vector<uint8_t> core_bytes = zv3::encode(core.volume, coding);
    coded.bytes.insert(coded.bytes.end(), core_bytes.begin(), core_bytes.end());
    const std::vector<uint8_t> bytes = Sample_Bytes(high, pel_bytes);
    std::vector<uint8_t> general = General_Compress(bytes.data(), bytes.size());
    const bool by_general = general.size() < coded.bytes.size();
    if (by_general) coded.bytes = std::move(general);
    const bool filled = !core.background.mask.empty();
    Put<uint8_t>(coded.kind_data, by_general ? general_coder : filled ? core_with_background : core_coder);
    Put<uint64_t>(coded.kind_data, coded.bytes.size());
    if (filled && !by_general)
        coded.kind_data.insert(coded.kind_data.end(), core.background.kind_data.begin(),
                               core.background.kind_data.end());
    if (!planes.empty()) {
        const std::vector<uint8_t> low = General_Compress(planes.data(), planes.size());
        coded.bytes.insert(coded.bytes.end(), low.begin(), low.end());
    }
    return coded;
}

std::vector<uint8_t> Decode_Float_Bits(const Source_Info& source, const Stream_Record& r,
                                       const std::vector<uint8_t>& coded, int threads, size_t max_bytes, size_t index)
{
    const std::string what = Stream_Name(index);
    if (r.kind_data.size() < 9 || r.kind_data[0] > core_with_background ||
        (r.kind_data[0] != core_with_background && r.kind_data.size() != 9))
        Fail(what + " is damaged: its float coding's parameters are not of this program");
    const uint64_t high_bytes = Get<uint64_t>(r.kind_data.data() + 1);
    if (high_bytes > coded.size()) Fail(what + " is damaged: its high part claims more bytes than it holds");
    const size_t w = source.bytes_per_voxel, count = source.nx * source.ny * r.slices;
    std::vector<uint16_t> high;
    if (r.kind_data[0] == general_coder) {
        high = From_Sample_Bytes(General_Decompress(coded.data(), high_bytes, count * r.pel_bytes, what), r.pel_bytes);
    } else if (r.kind_data[0] == core_with_background) {
        high = Decode_Background(source, r, Read_Background(r.kind_data, 9, high_bytes, count, what), coded.data(),
                                 high_bytes, LONG_MAX, threads, max_bytes, index)
                   .samples;
    } else {
        size_t read = 0;
        high = Unpadded(Decode_Core(source, r, coded.data(), high_bytes, LONG_MAX, threads, max_bytes, index, &read),
                        source, r);
    }
    const size_t low = w - High_Bytes(w);
    std::vector<uint8_t> planes;
    if (low > 0) {
        planes = General_Decompress(coded.data() + high_bytes, coded.size() - high_bytes, count * low, what);
    } else if (high_bytes != coded.size()) {
        Fail(what + " is damaged: bytes follow its values");
    }
    std::vector<uint8_t> keys(count * w);
    for (size_t k = 0; k < count; ++k) {
        const uint16_t h = uint16_t(high[k] + r.value_offset);
        keys[k * w + w - 1] = w == 1 ? uint8_t(h) : uint8_t(h >> 8);
        if (w > 1) keys[k * w + w - 2] = uint8_t(h);
    }
    if (low > 0) {
        const std::vector<size_t> order = High_Order(high);
        for (size_t p = 0; p < low; ++p)
            for (size_t k = 0; k < count; ++k) keys[order[k] * w + low - 1 - p] = planes[p * count + k];
    }
    To_Keys(keys, w, Stored_Form(source.datatype), true);
    return keys;
}
}  // namespace

const char* const KIND_NAMES = "auto, image, background, labels, float";

std::optional<Kind_Choice> Kind_Named(const std::string& name)
{
    if (name == "auto") return Kind_Choice::automatic;
    if (name == "image") return Kind_Choice::image;
    if (name == "background") return Kind_Choice::background;
    if (name == "labels") return Kind_Choice::labels;
    if (name == "float") return Kind_Choice::float_bits;
    return std::nullopt;
}

const char* Kind_Name(uint8_t kind)
{
    switch (Stream_Kind(kind)) {
    case Stream_Kind::image:
        return "image";
    case Stream_Kind::image_with_background:
        return "background";
    case Stream_Kind::labels:
        return "labels";
    case Stream_Kind::float_bits:
        return "float";
    }
    return "unknown";
}

void Check_Core_Header(const zv3::Header& coded, const Source_Info& source, const Stream_Record& stream, size_t index)
{
    // No writer pads a side beyond Most_Coded_Side: wider frames would only take memory.
    if (uint64_t(coded.pixels_per_line) < source.nx || uint64_t(coded.lines) < source.ny ||
        uint64_t(coded.pixels_per_line) > Most_Coded_Side(source.nx) ||
        uint64_t(coded.lines) > Most_Coded_Side(source.ny) || uint64_t(coded.frames) < stream.slices ||
        coded.pixels_per_line != int(stream.width) || coded.lines != int(stream.height))
        Fail(Stream_Name(index) + " is damaged: its coded frames of " + std::to_string(coded.pixels_per_line) + " x " +
             std::to_string(coded.lines) + " x " + std::to_string(coded.frames) +
             " do not hold the slices that the metadata gives it");
}

namespace {

// `rates`: the samples must decode at any rate (a quantization's), which labels do not.
Stream_Kind Chosen_Kind(Kind_Choice choice, const std::vector<uint16_t>& samples, size_t nx, bool rates)
{
    switch (choice) {
    case Kind_Choice::image:
        return Stream_Kind::image;
    case Kind_Choice::background:
        return Stream_Kind::image_with_background;
    case Kind_Choice::labels:
        return Stream_Kind::labels;
    case Kind_Choice::float_bits:
        return Stream_Kind::float_bits;
    case Kind_Choice::automatic:
        break;
    }
    const Tone_Counts tone = Count_Tone(samples, nx);
    if (!rates && double(tone.equal) >= 0.4 * double(tone.pairs)) return Stream_Kind::labels;
    return Background_Pays(tone) ? Stream_Kind::image_with_background : Stream_Kind::image;
}

std::function<Coded_Stream()> Prepare_Float_Bits(const Source_Info& source, const std::vector<uint8_t>& bytes,
                                                 Stream_Record& stream, zv3::Encode_Options coding)
{
    const size_t w = source.bytes_per_voxel;
    std::vector<uint8_t> keys = Slab_Words(source, bytes, stream);
    To_Keys(keys, w, Stored_Form(source.datatype), false);
    std::vector<uint16_t> high = High_Part(keys, w);
    const auto [low, top] = std::minmax_element(high.begin(), high.end());
    stream.value_offset = *low;
    stream.pel_bytes = *top - *low < 256 ? 1 : 2;
    const uint16_t offset = *low;
    for (uint16_t& h : high) h = uint16_t(h - offset);
    Choose_Levels(high, source.nx, stream);
    const bool filled = Background_Pays(Count_Tone(high, source.nx));
    coding.levels = {stream.spatial_levels, stream.temporal_levels};
    std::vector<uint8_t> planes = Low_Planes(keys, w, high);
    return
        [high = std::move(high), filled, nx = source.nx, ny = source.ny, stream, planes = std::move(planes), coding] {
            return Code_Float_Bits(high, Core_Input_Of(high, filled, nx, ny, stream, coding), planes, stream.pel_bytes,
                                   coding);
        };
}
}  // namespace

namespace {
// The scale that the samples take: a quantization asked for floats, else a common step of integers
// that span more than the samples hold, where it brings them within.
Value_Scale Scale_Of(const Source_Info& source, const std::vector<uint8_t>& bytes, const Stream_Record& stream,
                     const Kind_Options& kinds, bool integers)
{
    Value_Scale scale;
    if (kinds.quantize && Stored_Form(source.datatype) == Value_Form::floating) {
        scale.form = Value_Scale::by_real_step;
        scale.real_step = *kinds.quantize;
    } else if (integers && Span(Slab_Range(source, bytes, stream)) > 65536) {
        const int64_t step = Common_Step(source, bytes, stream);
        if ((Span(Slab_Range(source, bytes, stream)) - 1) / uint64_t(step) < 65536) {
            scale.form = Value_Scale::by_integer_step;
            scale.step = step;
        }
    }
    return scale;
}

std::function<Coded_Stream()> Prepare_Samples(std::vector<uint16_t> samples, const Source_Info& source,
                                              Stream_Record& stream, Kind_Choice choice, bool rates,
                                              const zv3::Encode_Options& coding, long budget)
{
    const Stream_Kind kind = Chosen_Kind(choice, samples, source.nx, rates);
    stream.kind = uint8_t(kind);
    if (kind == Stream_Kind::labels)
        return [samples = std::move(samples), pel = stream.pel_bytes] { return Code_Labels(samples, pel); };

    // The levels of the values as they are: the filled background's runs of one value would
    // count as a label map's.
    Choose_Levels(samples, source.nx, stream);
    zv3::Encode_Options core = coding;
    core.levels = {stream.spatial_levels, stream.temporal_levels};
    if (budget > 0) {
        stream.byte_budget = uint64_t(budget);
        stream.complete = 0;
    }
    return [samples = std::move(samples), filled = kind == Stream_Kind::image_with_background, nx = source.nx,
            ny = source.ny, stream, core, budget]() mutable {
        const Core_Input input = Core_Input_Of(std::move(samples), filled, nx, ny, stream, core);
        // A budget too small for the mask still codes the core coder's least.
        if (budget > 0) core.byte_budget = std::max(2L, budget - long(input.background.mask.size()));
        Coded_Stream coded{input.background.mask, input.background.kind_data};
        const std::vector<uint8_t> stream_bytes = zv3::encode(input.volume, core);
        coded.bytes.insert(coded.bytes.end(), stream_bytes.begin(), stream_bytes.end());
        return coded;
    };
}
}  // namespace

std::function<Coded_Stream()> Prepare_Stream(const Source_Info& source, const std::vector<uint8_t>& bytes,
                                             Stream_Record& stream, const Kind_Options& kinds,
                                             const zv3::Encode_Options& coding, long budget, const std::string& file)
{
    const bool integers = Integer_Values(source, bytes);
    const Value_Scale scale = Scale_Of(source, bytes, stream, kinds, integers);
    const bool samples_hold =
        scale.form != Value_Scale::none || (integers && Span(Slab_Range(source, bytes, stream)) <= 65536);
    stream.complete = 1;
    stream.byte_budget = 0;
    if (kinds.choice == Kind_Choice::float_bits || (kinds.choice == Kind_Choice::automatic && !samples_hold)) {
        stream.kind = uint8_t(Stream_Kind::float_bits);
        return Prepare_Float_Bits(source, bytes, stream, coding);
    }
    // What the samples cannot hold is refused here, with the kind that codes it.
    if (!integers && scale.form == Value_Scale::none) Check_Values(source, bytes, stream.volume, file);
    std::function<Coded_Stream()> coding_of_samples =
        Prepare_Samples(Slab_Samples(source, bytes, stream, file, scale), source, stream, kinds.choice,
                        scale.form == Value_Scale::by_real_step, coding, budget);
    return [coding_of_samples = std::move(coding_of_samples), scale_bytes = Scale_Bytes(scale)] {
        Coded_Stream coded = coding_of_samples();
        coded.kind_data.insert(coded.kind_data.end(), scale_bytes.begin(), scale_bytes.end());
        return coded;
    };
}

std::string Kind_Text(const Stream_Record& r)
{
    const std::optional<Value_Scale> scale = Read_Scale(r);
    std::string text = Kind_Name(r.kind);
    if (!scale) return text + " (damaged scale)";
    if (scale->form == Value_Scale::by_integer_step) text += ", step " + std::to_string(scale->step);
    if (scale->form == Value_Scale::by_real_step) {
        char step[64];
        std::snprintf(step, sizeof step, ", multiples of %.9g", scale->real_step);
        text += step;
    }
    return text;
}

double Quantization_Error(const Stream_Record& r)
{
    const std::optional<Value_Scale> scale = Read_Scale(r);
    return scale && scale->form == Value_Scale::by_real_step ? scale->real_step / 2 : 0;
}

bool Decodes_Exactly(const Stream_Record& r)
{
    return r.complete && Quantization_Error(r) == 0;
}

Kind_Decoding Decode_Kind(const Source_Info& source, const Stream_Record& r, const std::vector<uint8_t>& coded,
                          long budget, int threads, size_t max_bytes, size_t index)
{
    const std::string what = Stream_Name(index);
    const uint64_t count = source.nx * source.ny * r.slices;
    // The samples, the words and the order of the low bytes, the decoded bytes beside them, and
    // a background mask's slices, which are many bytes a voxel for slices of a few voxels.
    if (double(count) * double(2 * source.bytes_per_voxel + 12) + double(Mask_Slices_Bytes(source.nx, source.ny)) >
        double(max_bytes))
        Fail(what + ": its " + std::to_string(count) + " voxels need more memory than a decoding may take");
    if (r.pel_bytes != 1 && r.pel_bytes != 2)
        Fail(what + " is damaged: its samples are of " + std::to_string(r.pel_bytes) + " bytes");
    const std::optional<Value_Scale> scale = Read_Scale(r);
    if (!scale)
        Fail(what + " is damaged: its " + Kind_Name(r.kind) + " parameters (" + std::to_string(r.kind_data.size()) +
             " bytes) are not of this program");
    // The kind's own fields, without the scale.
    Stream_Record bare = r;
    if (bare.kind != uint8_t(Stream_Kind::float_bits)) bare.kind_data.resize(Field_Bytes(r));
    Kind_Decoding d;
    switch (Stream_Kind(r.kind)) {
    case Stream_Kind::labels:
        d.samples = Decode_Labels(bare, coded, count, what);
        d.bytes_read = coded.size();
        break;
    case Stream_Kind::image_with_background:
        d = Decode_Background(source, r, Read_Background(bare.kind_data, 0, coded.size(), count, what), coded.data(),
                              coded.size(), budget, threads, max_bytes, index);
        break;
    case Stream_Kind::float_bits:
        d.words = Decode_Float_Bits(source, r, coded, threads, max_bytes, index);
        d.bytes_read = coded.size();
        break;
    case Stream_Kind::image: {
        size_t read = 0;
        const long core_budget = std::max(2L, budget);
        d.samples =
            Unpadded(Decode_Core(source, r, coded.data(), coded.size(), core_budget, threads, max_bytes, index, &read),
                     source, r);
        d.bytes_read = std::min<uint64_t>(read, coded.size());
        d.stopped = read >= uint64_t(core_budget);
        break;
    }
    }
    d.scale = *scale;
    return d;
}

void Place_Kind(const Source_Info& source, const Kind_Decoding& decoded, const Stream_Record& stream,
                std::vector<uint8_t>& bytes)
{
    if (stream.kind == uint8_t(Stream_Kind::float_bits))
        Place_Slab_Words(source, decoded.words, stream, bytes);
    else
        Place_Slab_Samples(source, decoded.samples, stream, bytes, decoded.scale);
}

bool Plain_Image(const Stream_Record& r)
{
    return r.kind == uint8_t(Stream_Kind::image) && r.kind_data.empty();
}

uint64_t Whole_Lead(const Stream_Record& r)
{
    switch (Stream_Kind(r.kind)) {
    case Stream_Kind::image:
        return 0;
    case Stream_Kind::image_with_background:
        return r.kind_data.size() >= RUN_LENGTH_MASK_FIELDS
                   ? std::min(Get<uint64_t>(r.kind_data.data() + MASK_BYTES_AT), r.length)
                   : r.length;
    default:
        return r.length;
    }
}

uint64_t Decode_Stream_Into(const Source_Info& source, const Stream_Record& r, const std::vector<uint8_t>& coded,
                            long budget, int threads, size_t max_bytes, size_t index, std::vector<uint8_t>& bytes,
                            std::vector<size_t>* plane_ends)
{
    if (!Plain_Image(r)) {
        const Kind_Decoding decoded = Decode_Kind(source, r, coded, budget, threads, max_bytes, index);
        Place_Kind(source, decoded, r, bytes);
        return decoded.bytes_read;
    }
    size_t read = 0;
    Place_Stream(
        source,
        Decode_Core(source, r, coded.data(), coded.size(), budget, threads, max_bytes, index, &read, plane_ends), r,
        bytes);
    return std::min<uint64_t>(read, r.length);
}
