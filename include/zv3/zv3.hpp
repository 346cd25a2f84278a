// zv3 for C++: volumes and options as values, errors as exceptions, inline over the C interface
// of zv3.h, which is the library's whole ABI. Include zv3/zv3.h (or this header).
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "zv3/zv3.h"
#include "zv3/zv3_error.hpp"

namespace zv3 {

// The library's version, and the identity of the coded format it writes and reads.
constexpr int VERSION_MAJOR = ZV3_VERSION_MAJOR;
constexpr int VERSION_MINOR = ZV3_VERSION_MINOR;
constexpr int VERSION_PATCH = ZV3_VERSION_PATCH;
inline const char* version()
{
    return zv3_version();
}
inline const char* format_name()
{
    return zv3_format_name();
}
constexpr unsigned char FORMAT_MARKER = ZV3_FORMAT_MARKER;

// A volume: samples frame after frame, each frame line after line, each line pixel after pixel.
struct Volume {
    int pixels_per_line = 0;
    int lines = 0;
    int frames = 0;
    int bytes_per_pixel = 1;  // 1 (samples up to 255) or 2
    int first_frame = 0;      // the number of the first frame, recorded in the coded file
    std::vector<uint16_t> samples;
};

// Told the share of the coding done (0 to 1) after every bit plane; returning false cancels the
// coding, which then throws.
using Progress = std::function<bool(double share)>;
// Receives the notices of a coding (for example a rate beyond the coded data).
using Notice = std::function<void(const std::string& text)>;

struct Levels {
    int spatial;
    int temporal;
};

// The options of zv3_encoder_set_*, with their bounds.
struct Encode_Options {
    float rate = 0;        // bits per pixel; 0 or less codes losslessly
    long byte_budget = 0;  // above 0: the size to stop at, in place of the rate's
    Levels levels = {2, 1};
    int smoothing = 0;  // 0 to 7, recorded in the file
    Progress progress;
    Notice notice;
    int threads = 1;  // clamped to 1 to 256; the coded bytes are the same for any number
};

// The options of zv3_decoder_set_*, with their bounds.
struct Decode_Options {
    float rate = 0;        // bits per pixel; 0 or less decodes every bit plane: all of a lossless coding
    long byte_budget = 0;  // above 0: the coded size to stop at, in place of the rate's
    size_t max_bytes = 0;  // refuse volumes whose decoding needs more; 0: the machine's memory
    Progress progress;
    Notice notice;
    size_t* bytes_read = nullptr;  // when set, told how many coded bytes the decoding read
    // When set, told the coded bytes read when each bit plane was complete, in order: a decoding with
    // a budget one byte above an entry decodes every plane up to that one from that many bytes.
    std::vector<size_t>* plane_ends = nullptr;
    int threads = 1;  // clamped to 1 to 256; the decoded values are the same for any number
};

// Every field of a coded file's header.
using Header = zv3_header;

namespace detail {
// The callbacks of a coding: a C++ exception that one throws is kept, the coding cancelled, and
// the exception thrown again once the library has returned.
struct Callbacks {
    const Progress& progress;
    const Notice& notice;
    std::exception_ptr failure;

    static int On_Progress(void* user, double share)
    {
        auto* self = static_cast<Callbacks*>(user);
        try {
            return self->progress(share) ? 1 : 0;
        } catch (...) {
            self->failure = std::current_exception();
            return 0;
        }
    }
    static void On_Notice(void* user, const char* text)
    {
        auto* self = static_cast<Callbacks*>(user);
        try {
            self->notice(text);
        } catch (...) {
            if (!self->failure) self->failure = std::current_exception();
        }
    }
    void Rethrow() const
    {
        if (failure) std::rethrow_exception(failure);
    }
};

// A handle of the C interface, owned; a failed call throws its status and message.
template <class Handle, Handle* (*create)(), void (*destroy)(Handle*), const char* (*message)(const Handle*)>
struct Owned {
    std::unique_ptr<Handle, void (*)(Handle*)> handle{create(), destroy};
    Owned()
    {
        if (!handle) throw Codec_Error::memory(nullptr);
    }
    void operator()(zv3_status status) const
    {
        if (status != ZV3_OK) throw Codec_Error(message(handle.get()), status);
    }
};
using Encoder_Handle = Owned<zv3_encoder, zv3_encoder_create, zv3_encoder_destroy, zv3_encoder_error>;
using Decoder_Handle = Owned<zv3_decoder, zv3_decoder_create, zv3_decoder_destroy, zv3_decoder_error>;

inline void Set_Options(const Decoder_Handle& d, const Decode_Options& options, Callbacks& callbacks)
{
    zv3_decoder* handle = d.handle.get();
    d(zv3_decoder_set_rate(handle, options.rate));
    d(zv3_decoder_set_byte_budget(handle, options.byte_budget));
    d(zv3_decoder_set_max_bytes(handle, options.max_bytes));
    d(zv3_decoder_set_threads(handle, options.threads));
    if (options.progress) d(zv3_decoder_set_progress(handle, Callbacks::On_Progress, &callbacks));
    if (options.notice) d(zv3_decoder_set_notice(handle, Callbacks::On_Notice, &callbacks));
}

inline void Decode_With(const Decoder_Handle& d, const uint8_t* data, size_t size, uint16_t* samples, size_t count,
                        const Decode_Options& options, Callbacks& callbacks)
{
    const zv3_status status = zv3_decoder_decode(d.handle.get(), data, size, samples, count);
    callbacks.Rethrow();
    d(status);
    if (options.bytes_read != nullptr) *options.bytes_read = zv3_decoder_bytes_read(d.handle.get());
    if (options.plane_ends != nullptr)
        for (size_t k = 0; k < zv3_decoder_plane_count(d.handle.get()); ++k)
            options.plane_ends->push_back(zv3_decoder_plane_end(d.handle.get(), k));
}
}  // namespace detail

// The level counts (spatial and temporal, 1 to 7 each) that a volume of this size can be coded with.
inline std::vector<Levels> allowed_levels(int pixels_per_line, int lines, int frames)
{
    int pairs[2 * ZV3_MAX_LEVELS * ZV3_MAX_LEVELS];
    const size_t count = zv3_allowed_levels(pixels_per_line, lines, frames, pairs, ZV3_MAX_LEVELS * ZV3_MAX_LEVELS);
    std::vector<Levels> levels;
    for (size_t k = 0; k < count; ++k) levels.push_back({pairs[2 * k], pairs[2 * k + 1]});
    return levels;
}

// The coded file, byte for byte as the encoder program writes it for the same frames and values.
inline std::vector<uint8_t> encode(const Volume& volume, const Encode_Options& options = {})
{
    const detail::Encoder_Handle e;
    zv3_encoder* handle = e.handle.get();
    detail::Callbacks callbacks{options.progress, options.notice, {}};
    e(zv3_encoder_set_rate(handle, options.rate));
    e(zv3_encoder_set_byte_budget(handle, options.byte_budget));
    e(zv3_encoder_set_levels(handle, options.levels.spatial, options.levels.temporal));
    e(zv3_encoder_set_smoothing(handle, options.smoothing));
    e(zv3_encoder_set_first_frame(handle, volume.first_frame));
    e(zv3_encoder_set_threads(handle, options.threads));
    if (options.progress) e(zv3_encoder_set_progress(handle, detail::Callbacks::On_Progress, &callbacks));
    if (options.notice) e(zv3_encoder_set_notice(handle, detail::Callbacks::On_Notice, &callbacks));
    const zv3_status status =
        zv3_encoder_encode(handle, volume.samples.data(), volume.samples.size(), volume.pixels_per_line, volume.lines,
                           volume.frames, volume.bytes_per_pixel);
    callbacks.Rethrow();
    e(status);
    size_t size = 0;
    const uint8_t* coded = zv3_encoder_output(handle, &size);
    return std::vector<uint8_t>(coded, coded + size);
}

// Reads and checks the header; throws Codec_Error on data that no encoder writes.
inline Header read_header(const uint8_t* data, size_t size)
{
    const detail::Decoder_Handle d;
    Header header{};
    d(zv3_decoder_read_header(d.handle.get(), data, size, &header));
    return header;
}
inline Header read_header(const std::vector<uint8_t>& data)
{
    return read_header(data.data(), data.size());
}

// Decodes at a rate, reading only the prefix of `data` that the rate needs.
inline Volume decode(const uint8_t* data, size_t size, const Decode_Options& options = {})
{
    const detail::Decoder_Handle d;
    detail::Callbacks callbacks{options.progress, options.notice, {}};
    detail::Set_Options(d, options, callbacks);
    zv3_header h{};
    d(zv3_decoder_prepare(d.handle.get(), data, size, &h));
    Volume volume{h.pixels_per_line, h.lines, h.frames, h.bytes_per_pixel, h.first_frame, {}};
    volume.samples.resize(size_t(h.pixels_per_line) * size_t(h.lines) * size_t(h.frames));
    detail::Decode_With(d, data, size, volume.samples.data(), volume.samples.size(), options, callbacks);
    return volume;
}
inline Volume decode(const std::vector<uint8_t>& data, float rate = 0)
{
    Decode_Options options;
    options.rate = rate;
    return decode(data.data(), data.size(), options);
}
// The same into a caller's buffer of `count` samples, which must hold the header's volume.
inline void decode_into(const uint8_t* data, size_t size, uint16_t* samples, size_t count,
                        const Decode_Options& options = {})
{
    const detail::Decoder_Handle d;
    detail::Callbacks callbacks{options.progress, options.notice, {}};
    detail::Set_Options(d, options, callbacks);
    detail::Decode_With(d, data, size, samples, count, options, callbacks);
}

// Bits per pixel of `bytes` coded bytes of a volume of this size, as the programs report a rate.
inline double bits_per_pixel(size_t bytes, int pixels_per_line, int lines, int frames)
{
    return zv3_bits_per_pixel(bytes, pixels_per_line, lines, frames);
}

}  // namespace zv3
