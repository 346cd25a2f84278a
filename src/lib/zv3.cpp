// The public interface: volumes and coded data in memory over the encoding and decoding runs.
#include "zv3/zv3.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "dec_coder.h"
#include "enc_coder.h"

namespace zv3 {
namespace {
// The smallest side the encoder's maximum-magnitude pyramid takes once allocated.
constexpr int MIN_ENCODED_SIDE = 121;
// A budget that no coded file reaches.
constexpr long EVERY_PLANE = std::numeric_limits<long>::max();

// Only the notice is filled in. The progress callback travels apart from it, as its own argument
// of Encode_Image and Decode_Image.
Report Report_Of(const Notice& notice)
{
    Report report;
    report.notice = notice;
    return report;
}

// The empty braces zero the fields that are not set here, such as the mean and the threshold bits.
// The last frame is inclusive: a first frame of 5 and 3 frames give 7.
Coded_Header Header_Of(const Volume& v, const Encode_Options& options)
{
    Coded_Header h{};
    h.dimension = {v.pixels_per_line, v.lines, v.frames};
    h.pel_bytes = v.bytes_per_pixel;
    h.smoothing = options.smoothing;
    h.pyramid_levels = options.levels.spatial;
    h.temporal_levels = options.levels.temporal;
    h.first_frame = v.first_frame;
    h.last_frame = v.first_frame + v.frames - 1;
    return h;
}

void Check_Volume(const Volume& v)
{
    if (v.bytes_per_pixel != 1 && v.bytes_per_pixel != 2) Error("Invalid number of < Image_BW > bytes");
    // Negative sides must be refused before the product below, where the casts to size_t would
    // turn them into huge counts. A side of 0 passes here, and then the sample count must be 0
    // too.
    if (v.pixels_per_line < 0 || v.lines < 0 || v.frames <= 0) Error("< Image_BW > dimension is too small or negative");
    if (v.samples.size() != size_t(v.pixels_per_line) * size_t(v.lines) * size_t(v.frames))
        Error("the samples do not fill the volume's pixels per line, lines and frames");
    // Samples are held as 16-bit values whatever the bytes per pixel, so only a one-byte volume
    // needs this scan.
    if (v.bytes_per_pixel == 1 && std::any_of(v.samples.begin(), v.samples.end(), [](uint16_t s) { return s > 255; }))
        Error("a sample above 255 does not fit one byte per pixel");
}

// Bytes a decoding of this header holds at once: the cells and their pointers, the list of about
// one node per group, and the frame batches.
double Decoding_Bytes(const Coded_Header& h)
{
    // The first factor is a double, so the whole product is one and large dimensions cannot
    // overflow an integer. An allocated 128 x 128 x 10 gives 163840 cells, which take 655360 bytes
    // at 4 bytes each.
    const double cells = double(Pyramid_Size(h.dimension.x)) * Pyramid_Size(h.dimension.y) * h.dimension.z;
    // A group has four cells, so one node per group adds a quarter of a node's size to each cell.
    return cells * (sizeof(int32_t) + sizeof(Tree_Node) / 4.0) + double(h.dimension.x) * h.dimension.y * 16 * 8;
}

double Machine_Memory()
{
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    // sysconf answers -1 for a value it cannot tell. Infinity then makes the comparison with the
    // needed bytes pass, so an unknown memory size sets no limit.
    return pages > 0 && page > 0 ? double(pages) * double(page) : INFINITY;
}

// Decodes the coded data opened in `data_file` into `image`, after the checks that keep a hostile
// header from taking storage.
Coded_Header Decode_Volume(Decoder& data_file, Image_BW& image, const Decode_Options& options)
{
    const Coded_Header h = Read_Header(data_file);
    const double limit = options.max_bytes > 0 ? double(options.max_bytes) : Machine_Memory();
    // The estimate needs only the header, so this comparison comes before Decode_Image gets the
    // image to fill.
    if (Decoding_Bytes(h) > limit) Error("the coded volume needs more memory than the decoding may take");
    // A byte budget overrides the rate; the rate counts only when no positive budget is given.
    const long budget = options.byte_budget > 0
                            ? options.byte_budget
                            : Byte_Budget(Default_Rate(options.rate, h.pel_bytes), Rate_Mult(h.dimension));
    image.threads = options.threads;
    Progress progress = options.progress;
    if (options.plane_ends != nullptr)  // the decoder's progress is told after every bit plane
        progress = [&data_file, ends = options.plane_ends, told = options.progress](double share) {
            // The reader is captured by reference, so this takes its position at the moment of the
            // call. The callback must therefore not outlive the reader.
            ends->push_back(size_t(data_file.bytes_used));
            // Without a callback from the caller the answer is true; otherwise the caller's own
            // answer is passed on.
            return !told || told(share);
        };
    Decode_Image(image, data_file, h, budget, Report_Of(options.notice), progress);
    if (options.bytes_read != nullptr) *options.bytes_read = size_t(data_file.bytes_used);
    return h;
}
}  // namespace

const char* version()
{
    return "1.0.0";
}

const char* format_name()
{
    return "zivovavo3D coded volume";
}

// Sizes outside the limits give an empty list, not an error. The pairs come in rising order of
// spatial levels, then of temporal ones.
std::vector<Levels> allowed_levels(int pixels_per_line, int lines, int frames)
{
    std::vector<Levels> levels;
    if (std::min(pixels_per_line, lines) < MIN_ENCODED_SIDE || std::max(pixels_per_line, lines) > MAX_SIDE ||
        frames < 1 || frames > 255)
        return levels;
    // The spatial fit is judged on the allocated sides, while frames are not padded here and count
    // as they are.
    const Image_Coord allocated = {Pyramid_Size(pixels_per_line), Pyramid_Size(lines), frames};
    if (std::min(Image_BW::max_levels(allocated.x), Image_BW::max_levels(allocated.y)) <= 2) return levels;
    for (int s = 1; s <= 7; ++s)
        for (int t = 1; t <= 7; ++t)
            if (Spatial_Levels_Fit(allocated, s) && Temporal_Levels_Fit(frames, t)) levels.push_back({s, t});
    return levels;
}

std::vector<uint8_t> encode(const Volume& volume, const Encode_Options& options)
{
    Check_Volume(volume);
    Encoding_Settings settings{Header_Of(volume, options), 0, options.threads};
    // The limits are checked before the rate factor is worked out and before the image reads any
    // sample.
    Check_Header_Limits(settings.header);
    const float rate_mult = Rate_Mult(settings.header.dimension);
    // The first positive setting wins: the byte budget, then the rate, and with neither the coding
    // runs through all planes.
    settings.byte_budget = options.byte_budget > 0 ? options.byte_budget
                           : options.rate > 0      ? Byte_Budget(options.rate, rate_mult)
                                                   : EVERY_PLANE;
    Image_BW image;
    image.threads = settings.threads;
    // read_samples takes no frame count, so the frame range has to be told to the image first.
    image.Read_dim(settings.header.first_frame, settings.header.last_frame);
    image.read_samples(volume.samples.data(), volume.bytes_per_pixel, options.levels.temporal, volume.pixels_per_line,
                       volume.lines);
    Encoder data_file;
    Encode_Image(image, data_file, settings, nullptr, Report_Of(options.notice), options.progress);
    // A member is not moved implicitly on return; without the move the coded bytes would be
    // copied.
    return std::move(data_file.memory);
}

Header read_header(const uint8_t* data, size_t size)
{
    Decoder data_file;
    data_file.open_memory(data, size);
    const Coded_Header h = Read_Header(data_file);
    // The values are matched to the fields of Header by position, so a change of order there must
    // be repeated here.
    return {h.dimension.x,
            h.dimension.y,
            h.dimension.z,
            h.pel_bytes,
            h.first_frame,
            h.last_frame,
            h.threshold_bits,
            h.smoothing,
            h.mean,
            h.mean_shift,
            h.pyramid_levels,
            h.temporal_levels,
            data_file.open_ended == 0};
}

Volume decode(const uint8_t* data, size_t size, const Decode_Options& options)
{
    Decoder data_file;
    data_file.open_memory(data, size);
    Image_BW image;
    const Coded_Header h = Decode_Volume(data_file, image, options);
    Volume volume{h.dimension.x, h.dimension.y, h.dimension.z, h.pel_bytes, h.first_frame, {}};
    // The sample storage is taken only after the decoding has succeeded. The first factor is cast
    // so that the product is worked in size_t.
    volume.samples.resize(size_t(h.dimension.x) * h.dimension.y * h.dimension.z);
    image.write_samples(volume.samples.data());
    return volume;
}

void decode_into(const uint8_t* data, size_t size, uint16_t* samples, size_t count, const Decode_Options& options)
{
    const Header header = read_header(data, size);
    // The count is compared before any decoding, so a buffer that is too small is left untouched.
    // A larger one is accepted.
    if (count < size_t(header.pixels_per_line) * header.lines * header.frames)
        Error("the buffer is smaller than the coded volume");
    // A second reader starts again at the first byte, since read_header used one of its own.
    Decoder data_file;
    data_file.open_memory(data, size);
    Image_BW image;
    Decode_Volume(data_file, image, options);
    image.write_samples(samples);
}

double bits_per_pixel(size_t bytes, int pixels_per_line, int lines, int frames)
{
    // This is the factor that Byte_Budget is given for a rate, so sizes and rates are measured on
    // the same scale.
    return double(bytes) * double(Rate_Mult({pixels_per_line, lines, frames}));
}

}  // namespace zv3
