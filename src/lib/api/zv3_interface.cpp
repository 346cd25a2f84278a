// The C interface: volumes and coded data in memory over the encoding and decoding runs. Options
// are checked here, once; every error of the core ends here as a status code and its message.
#include "zv3/zv3.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "dec_coder.h"
#include "enc_coder.h"

namespace {
// What both handles hold: the options they share, their callbacks, the message of their last failure.
struct Coding_Handle {
    // 0 or less means no rate; a positive byte_budget takes precedence over it.
    float rate = 0;
    long byte_budget = 0;
    int threads = 1;
    zv3_progress_callback progress = nullptr;
    void* progress_user = nullptr;
    zv3_notice_callback notice = nullptr;
    void* notice_user = nullptr;
    // Cleared at the start of each guarded call, so it describes the latest one; the text handed
    // out by Error_Of lives in this string.
    std::string error;
};
}  // namespace

struct zv3_encoder : Coding_Handle {
    int spatial_levels = 2;
    int temporal_levels = 1;
    int smoothing = 0;
    int first_frame = 0;
    std::vector<uint8_t> output;
};

struct zv3_decoder : Coding_Handle {
    uint64_t max_bytes = 0;
    // Stored once Decode_Image has returned.
    size_t bytes_read = 0;
    std::vector<size_t> plane_ends;  // of the last decoding
};

namespace {
// A budget that no coded file reaches.
constexpr long EVERY_PLANE = std::numeric_limits<long>::max();

// Where a handle's coding of a volume stops: its byte budget, else its rate's, else nowhere. Without
// a rate every bit plane is coded and read: the programs' full rate of 8 or 16 bits per pixel would
// stop short of a lossless coding of noise.
long Budget_Of(const Coding_Handle& handle, const Image_Coord& dimension)
{
    // With a byte budget of 5000 and a rate of 0.5 the result is 5000: the rate counts only while
    // the byte budget is 0.
    return handle.byte_budget > 0 ? handle.byte_budget
           : handle.rate > 0      ? Byte_Budget(handle.rate, Rate_Mult(dimension))
                                  : EVERY_PLANE;
}

// Runs `body` on behalf of a handle: its outcome as a status, the message kept in `error`.
template <class Body>
zv3_status Guarded(std::string& error, const Body& body)
{
    // Exceptions must not cross into C callers, so the failures known here become status codes. A
    // Codec_Error carries its own code; the three resource failures only set their message and
    // share the return at the end.
    try {
        error.clear();
        body();
        return ZV3_OK;
    } catch (const Codec_Error& e) {
        error = e.origin.empty() ? e.what() : std::string(e.what()) + " (" + e.origin + ")";
        return e.code();
    } catch (const std::bad_alloc&) {
        error = "insufficient memory.";
    } catch (const std::length_error&) {
        error = "insufficient memory.";
    } catch (const std::system_error& e) {  // a thread that could not be started
        error = std::string("insufficient resources: ") + e.what();
    }
    return ZV3_OUT_OF_MEMORY;
}

// A null handle has no place for a message, so it gives only the status. Otherwise the body gets
// the handle in its concrete type and runs under Guarded.
template <class Handle, class Body>
zv3_status On(Handle* handle, const Body& body)
{
    if (handle == nullptr) return ZV3_BAD_ARGUMENT;
    return Guarded(handle->error, [&] { body(*handle); });
}

// The setters that both handles have.
zv3_status Set_Rate(Coding_Handle* handle, double rate)
{
    return On(handle, [&](Coding_Handle& h) {
        // NaN fails every comparison, so Budget_Of would take it for no rate at all and code every
        // plane; it is refused instead.
        if (std::isnan(rate)) Error("the rate is not a number");
        h.rate = float(rate);
    });
}

zv3_status Set_Byte_Budget(Coding_Handle* handle, int64_t bytes)
{
    // Negative counts become 0, which Budget_Of reads as no byte budget.
    return On(handle, [&](Coding_Handle& h) { h.byte_budget = long(std::max<int64_t>(bytes, 0)); });
}

zv3_status Set_Threads(Coding_Handle* handle, int threads)
{
    // Values out of range are not an error: 0 or a negative number gives one thread, too large a
    // number gives the maximum.
    return On(handle, [&](Coding_Handle& h) { h.threads = std::clamp(threads, 1, int(ZV3_MAX_THREADS)); });
}

zv3_status Set_Progress(Coding_Handle* handle, zv3_progress_callback callback, void* user)
{
    return On(handle, [&](Coding_Handle& h) {
        // Callback and user pointer are replaced together; a null callback turns the reports off.
        h.progress = callback;
        h.progress_user = user;
    });
}

zv3_status Set_Notice(Coding_Handle* handle, zv3_notice_callback callback, void* user)
{
    return On(handle, [&](Coding_Handle& h) {
        h.notice = callback;
        h.notice_user = user;
    });
}

const char* Error_Of(const Coding_Handle* handle, const char* missing)
{
    return handle != nullptr ? handle->error.c_str() : missing;
}

// The callbacks of a handle in the core's forms.
Report Report_Of(const Coding_Handle& handle)
{
    // The lambda keeps a reference to the handle, so the handle must outlive the report. The text
    // pointer is guaranteed only during the callback, which has to copy what it wants to keep.
    Report report;
    if (handle.notice != nullptr)
        report.notice = [&handle](const std::string& text) { handle.notice(handle.notice_user, text.c_str()); };
    return report;
}

Progress Progress_Of(const Coding_Handle& handle)
{
    // An empty Progress stands for no callback, which Decode_Volume tests before calling it.
    // Otherwise a nonzero answer from the callback means go on and 0 asks to stop.
    if (handle.progress == nullptr) return {};
    return [&handle](double share) { return handle.progress(handle.progress_user, share) != 0; };
}

Coded_Header Header_Of(const zv3_encoder& e, int pixels_per_line, int lines, int frames, int bytes_per_pixel)
{
    Coded_Header h{};
    h.dimension = {pixels_per_line, lines, frames};
    h.pel_bytes = bytes_per_pixel;
    h.smoothing = e.smoothing;
    h.pyramid_levels = e.spatial_levels;
    h.temporal_levels = e.temporal_levels;
    h.first_frame = e.first_frame;
    // The last frame is inclusive: 5 frames from frame 10 end at frame 14.
    h.last_frame = e.first_frame + frames - 1;
    return h;
}

void Check_Volume(const uint16_t* samples, size_t count, int pixels_per_line, int lines, int frames,
                  int bytes_per_pixel)
{
    // The checks run in this order because the later ones rely on the earlier: negative sides are
    // gone before the casts to size_t, where they would turn into huge numbers, and the sample
    // count is confirmed before the samples are scanned.
    if (bytes_per_pixel != 1 && bytes_per_pixel != 2) Error("Invalid number of < Image_BW > bytes");
    if (pixels_per_line < 0 || lines < 0 || frames <= 0) Error("< Image_BW > dimension is too small or negative");
    // The count must match exactly, not just suffice. A null pointer passes only with a count of
    // 0, which leaves the scan below an empty range.
    if (count != size_t(pixels_per_line) * size_t(lines) * size_t(frames) || (samples == nullptr && count > 0))
        Error("the samples do not fill the volume's pixels per line, lines and frames");
    // Samples arrive in 16 bits whatever the pixel size, so a value such as 256 could not be kept
    // in one byte.
    if (bytes_per_pixel == 1 && std::any_of(samples, samples + count, [](uint16_t s) { return s > 255; }))
        Error("a sample above 255 does not fit one byte per pixel");
}

// Bytes a decoding of this header holds at once: the cells and their pointers, the list of about
// one node per group, and the frame batches.
double Decoding_Bytes(const Coded_Header& h)
{
    // Worked out in double, so that a header with large sides cannot overflow the estimate. Cells
    // are counted on the padded sides from Pyramid_Size, the frame batches on the real ones: a 256
    // by 256 frame adds 65536 * 128 = 8388608 bytes, whatever the number of frames.
    const double cells = double(Pyramid_Size(h.dimension.x)) * Pyramid_Size(h.dimension.y) * h.dimension.z;
    return cells * (sizeof(int32_t) + sizeof(Tree_Node) / 4.0) + double(h.dimension.x) * h.dimension.y * 16 * 8;
}

double Machine_Memory()
{
    // sysconf gives -1 for a value it cannot tell; the limit is then infinite and Check_Memory
    // refuses nothing on its account.
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    return pages > 0 && page > 0 ? double(pages) * double(page) : INFINITY;
}

size_t Volume_Samples(const Coded_Header& h)
{
    // Each side is widened before the product, which could pass the range of int.
    return size_t(h.dimension.x) * size_t(h.dimension.y) * size_t(h.dimension.z);
}

// Opens the coded bytes and reads their header, which is checked.
Coded_Header Open(Decoder& data_file, const uint8_t* data, size_t size)
{
    // A null pointer with size 0 gets through here and is refused by the Decoder, which finds no
    // marker byte.
    if (data == nullptr && size > 0) Error("the coded bytes are missing");
    // The Decoder reads straight from the caller's bytes without a copy, so they must stay in
    // place until the decoding ends.
    data_file.open_memory(data, size);
    return Read_Header(data_file);
}

// Refuses a header whose decoding would take more storage than the decoder may.
void Check_Memory(const zv3_decoder& d, const Coded_Header& h)
{
    // A max_bytes of 0 means the machine's physical memory is the limit.
    const double limit = d.max_bytes > 0 ? double(d.max_bytes) : Machine_Memory();
    if (Decoding_Bytes(h) > limit)
        Error("the coded volume needs more memory than the decoding may take", ZV3_LIMIT_EXCEEDED);
}

void Decode_Volume(zv3_decoder& d, const uint8_t* data, size_t size, uint16_t* samples, size_t count)
{
    // Everything that can be judged from the header, buffer size and memory included, is checked
    // before Decode_Image starts its work. A buffer larger than the volume is accepted.
    Decoder data_file;
    const Coded_Header h = Open(data_file, data, size);
    if (count < Volume_Samples(h) || (samples == nullptr && Volume_Samples(h) > 0))
        Error("the buffer is smaller than the coded volume");
    Check_Memory(d, h);
    const long budget = Budget_Of(d, h.dimension);
    Image_BW image;
    image.threads = d.threads;
    // Emptied only after the checks, so a call refused by them leaves the list of the previous
    // decoding as it was.
    d.plane_ends.clear();
    // The decoder's progress is told after every bit plane.
    const Progress told = Progress_Of(d);
    // Installed even without a user callback, because it also records where each plane ends. The
    // position is stored before the callback is asked, so a plane at which the user cancels is
    // still in the list.
    const Progress progress = [&](double share) {
        d.plane_ends.push_back(size_t(data_file.bytes_used));
        return !told || told(share);
    };
    Decode_Image(image, data_file, h, budget, Report_Of(d), progress);
    d.bytes_read = size_t(data_file.bytes_used);
    // Reached only if the decoding did not fail or get cancelled; until then the caller's buffer
    // is not written.
    image.write_samples(samples);
}

zv3_header Public_Header(const Coded_Header& h, const Decoder& data_file)
{
    // The values are matched to the fields of zv3_header by position, so both orders must change
    // together. The last one is true for data that opens with 'S' and carries a symbol count.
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

zv3_status Read_Header_Of(zv3_decoder* decoder, const uint8_t* data, size_t size, zv3_header* header, bool check_memory)
{
    // The caller's header is filled as the last step, so it stays untouched on any failure. With
    // check_memory the same call also tells whether a decoding would be refused for its size.
    return On(decoder, [&](zv3_decoder& d) {
        if (header == nullptr) Error("the header has nowhere to go");
        Decoder data_file;
        const Coded_Header h = Open(data_file, data, size);
        if (check_memory) Check_Memory(d, h);
        *header = Public_Header(h, data_file);
    });
}
}  // namespace

const char* zv3_version(void)
{
    return ZV3_VERSION_STRING;
}

int zv3_version_major(void)
{
    return ZV3_VERSION_MAJOR;
}

int zv3_version_minor(void)
{
    return ZV3_VERSION_MINOR;
}

int zv3_version_patch(void)
{
    return ZV3_VERSION_PATCH;
}

const char* zv3_format_name(void)
{
    return "zivovavo3D coded volume";
}

const char* zv3_status_name(zv3_status status)
{
    switch (status) {
    case ZV3_OK:
        return "ok";
    case ZV3_BAD_ARGUMENT:
        return "bad argument";
    case ZV3_BAD_DATA:
        return "bad data";
    case ZV3_TRUNCATED_DATA:
        return "truncated data";
    case ZV3_OUT_OF_MEMORY:
        return "out of memory";
    case ZV3_CANCELLED:
        return "cancelled";
    case ZV3_LIMIT_EXCEEDED:
        return "limit exceeded";
    }
    // Reached by a number outside the enumeration, which a C caller can pass.
    return "unknown status";
}

// Lists the pairs of spatial and temporal levels that fit a volume and returns how many there are,
// even beyond capacity. A caller can thus ask first with null levels, then provide room for two
// ints per pair.
size_t zv3_allowed_levels(int pixels_per_line, int lines, int frames, int* levels, size_t capacity)
{
    if (std::min(pixels_per_line, lines) < ZV3_MIN_SIDE || std::max(pixels_per_line, lines) > ZV3_MAX_SIDE ||
        frames < 1 || frames > ZV3_MAX_FRAMES)
        return 0;
    // Spatial levels are tested against the padded sides, temporal ones against the plain number
    // of frames.
    const Image_Coord allocated = {Pyramid_Size(pixels_per_line), Pyramid_Size(lines), frames};
    if (std::min(Image_BW::max_levels(allocated.x), Image_BW::max_levels(allocated.y)) <= 2) return 0;
    size_t count = 0;
    for (int s = 1; s <= ZV3_MAX_LEVELS; ++s)
        for (int t = 1; t <= ZV3_MAX_LEVELS; ++t)
            if (Spatial_Levels_Fit(allocated, s) && Temporal_Levels_Fit(frames, t)) {
                // Capacity counts pairs, not ints: with a capacity of 1 only levels[0] and
                // levels[1] are written, while count goes on to the full total.
                if (count < capacity && levels != nullptr) {
                    levels[2 * count] = s;
                    levels[2 * count + 1] = t;
                }
                ++count;
            }
    return count;
}

double zv3_bits_per_pixel(size_t bytes, int pixels_per_line, int lines, int frames)
{
    return double(bytes) * double(Rate_Mult({pixels_per_line, lines, frames}));
}

int64_t zv3_rate_budget(double rate, uint64_t pixels)
{
    // Narrowed to float just as Set_Rate does, so Byte_Budget sees the same rate as in a coding.
    return Byte_Budget(float(rate), Rate_Mult(double(pixels)));
}

zv3_encoder* zv3_encoder_create(void)
{
    // The nothrow form returns null when memory runs out, where a plain new would throw into C
    // code.
    return new (std::nothrow) zv3_encoder;
}

void zv3_encoder_destroy(zv3_encoder* encoder)
{
    // Deleting null does nothing, so a failed create needs no special case.
    delete encoder;
}

zv3_status zv3_encoder_set_rate(zv3_encoder* encoder, double rate)
{
    // The conversion to the base handle keeps null as null, so On still catches it.
    return Set_Rate(encoder, rate);
}

zv3_status zv3_encoder_set_byte_budget(zv3_encoder* encoder, int64_t bytes)
{
    return Set_Byte_Budget(encoder, bytes);
}

zv3_status zv3_encoder_set_levels(zv3_encoder* encoder, int spatial, int temporal)
{
    return On(encoder, [&](zv3_encoder& e) {
        // Both numbers are checked before either is stored: a refused call leaves the previous
        // pair in force.
        if (spatial < 1 || spatial > ZV3_MAX_LEVELS) Error("number of spatial levels must be from 1 to 7");
        if (temporal < 1 || temporal > ZV3_MAX_LEVELS) Error("number of temporal levels must be from 1 to 7");
        e.spatial_levels = spatial;
        e.temporal_levels = temporal;
    });
}

zv3_status zv3_encoder_set_smoothing(zv3_encoder* encoder, int smoothing)
{
    return On(encoder, [&](zv3_encoder& e) {
        if (smoothing < 0 || smoothing > ZV3_MAX_SMOOTHING) Error("invalid < Image_BW > smoothing factor");
        e.smoothing = smoothing;
    });
}

zv3_status zv3_encoder_set_first_frame(zv3_encoder* encoder, int first_frame)
{
    return On(encoder, [&](zv3_encoder& e) {
        // Only the first number can be checked here; the last one depends on the frame count given
        // to the encoding.
        if (first_frame < 0 || first_frame > ZV3_MAX_FRAME_NUMBER) Error("frame numbers must be from 0 to 511");
        e.first_frame = first_frame;
    });
}

zv3_status zv3_encoder_set_threads(zv3_encoder* encoder, int threads)
{
    return Set_Threads(encoder, threads);
}

zv3_status zv3_encoder_set_progress(zv3_encoder* encoder, zv3_progress_callback callback, void* user)
{
    return Set_Progress(encoder, callback, user);
}

zv3_status zv3_encoder_set_notice(zv3_encoder* encoder, zv3_notice_callback callback, void* user)
{
    return Set_Notice(encoder, callback, user);
}

zv3_status zv3_encoder_encode(zv3_encoder* encoder, const uint16_t* samples, size_t count, int pixels_per_line,
                              int lines, int frames, int bytes_per_pixel)
{
    return On(encoder, [&](zv3_encoder& e) {
        // Cleared before any check, so after a failed call zv3_encoder_output gives null rather
        // than the previous volume's data.
        e.output.clear();
        Check_Volume(samples, count, pixels_per_line, lines, frames, bytes_per_pixel);
        // The budget starts as 0 and is filled in once the header's limits are checked, because a
        // rate needs the dimension to become bytes.
        Encoding_Settings settings{Header_Of(e, pixels_per_line, lines, frames, bytes_per_pixel), 0, e.threads};
        Check_Header_Limits(settings.header);
        settings.byte_budget = Budget_Of(e, settings.header.dimension);
        Image_BW image;
        image.threads = settings.threads;
        // The frame numbers go in before the samples, the same order as for a sequence read from
        // files.
        image.Read_dim(settings.header.first_frame, settings.header.last_frame);
        image.read_samples(samples, bytes_per_pixel, e.temporal_levels, pixels_per_line, lines);
        Encoder data_file;
        // The null name sends the coded bytes to data_file.memory. The result is not used: a
        // coding that the budget ends early still counts as ZV3_OK.
        Encode_Image(image, data_file, settings, nullptr, Report_Of(e), Progress_Of(e));
        // Moved, not copied, and only after the coding has succeeded.
        e.output = std::move(data_file.memory);
    });
}

const uint8_t* zv3_encoder_output(const zv3_encoder* encoder, size_t* size)
{
    // The pointer refers to the encoder's own storage and holds until the next encode or the
    // destroy. Without output the caller gets null and a size of 0.
    const bool any = encoder != nullptr && !encoder->output.empty();
    if (size != nullptr) *size = any ? encoder->output.size() : 0;
    return any ? encoder->output.data() : nullptr;
}

const char* zv3_encoder_error(const zv3_encoder* encoder)
{
    return Error_Of(encoder, "no encoder");
}

zv3_decoder* zv3_decoder_create(void)
{
    return new (std::nothrow) zv3_decoder;
}

void zv3_decoder_destroy(zv3_decoder* decoder)
{
    delete decoder;
}

zv3_status zv3_decoder_set_rate(zv3_decoder* decoder, double rate)
{
    return Set_Rate(decoder, rate);
}

zv3_status zv3_decoder_set_byte_budget(zv3_decoder* decoder, int64_t bytes)
{
    return Set_Byte_Budget(decoder, bytes);
}

zv3_status zv3_decoder_set_max_bytes(zv3_decoder* decoder, uint64_t bytes)
{
    // Setting 0 brings back the limit of the machine's memory.
    return On(decoder, [&](zv3_decoder& d) { d.max_bytes = bytes; });
}

zv3_status zv3_decoder_set_threads(zv3_decoder* decoder, int threads)
{
    return Set_Threads(decoder, threads);
}

zv3_status zv3_decoder_set_progress(zv3_decoder* decoder, zv3_progress_callback callback, void* user)
{
    return Set_Progress(decoder, callback, user);
}

zv3_status zv3_decoder_set_notice(zv3_decoder* decoder, zv3_notice_callback callback, void* user)
{
    return Set_Notice(decoder, callback, user);
}

zv3_status zv3_decoder_read_header(zv3_decoder* decoder, const uint8_t* data, size_t size, zv3_header* header)
{
    // Skips the memory check, so the header of a volume too large to decode can still be looked
    // at; prepare makes that check.
    return Read_Header_Of(decoder, data, size, header, false);
}

zv3_status zv3_decoder_prepare(zv3_decoder* decoder, const uint8_t* data, size_t size, zv3_header* header)
{
    return Read_Header_Of(decoder, data, size, header, true);
}

zv3_status zv3_decoder_decode(zv3_decoder* decoder, const uint8_t* data, size_t size, uint16_t* samples, size_t count)
{
    return On(decoder, [&](zv3_decoder& d) { Decode_Volume(d, data, size, samples, count); });
}

size_t zv3_decoder_bytes_read(const zv3_decoder* decoder)
{
    return decoder != nullptr ? decoder->bytes_read : 0;
}

size_t zv3_decoder_plane_count(const zv3_decoder* decoder)
{
    return decoder != nullptr ? decoder->plane_ends.size() : 0;
}

size_t zv3_decoder_plane_end(const zv3_decoder* decoder, size_t plane)
{
    // A plane number past the list gives 0, which no recorded plane has, since bytes_used starts
    // at 1.
    return decoder != nullptr && plane < decoder->plane_ends.size() ? decoder->plane_ends[plane] : 0;
}

const char* zv3_decoder_error(const zv3_decoder* decoder)
{
    return Error_Of(decoder, "no decoder");
}
