/* zv3: the 3D image-volume codec as a library. Codes a volume of 8- or 16-bit frames losslessly or
 * at a rate in bits per pixel into one coded file that decodes at any lower rate.
 *
 * The C interface: an encoder and a decoder behind opaque handles, one setter per option whose
 * bounds are checked there (a value out of bounds is refused or clamped, as each setter says),
 * status codes, a progress callback, the version and the format's limits. Every function is
 * re-entrant: handles on several threads at once give the bytes each gives alone; one handle is
 * used by one thread at a time. C++ programs get a thin layer over it as well (zv3.hpp, included
 * below), in namespace zv3. */
#ifndef ZV3_ZV3_H
#define ZV3_ZV3_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "zv3/zv3_codes.h"
#include "zv3/zv3_version.h"

/* What the shared library exports: this interface and nothing of its inside. */
#define ZV3_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* The version of the library loaded, which may be newer than the header's (ZV3_VERSION_*). */
ZV3_API const char* zv3_version(void); /* "MAJOR.MINOR.PATCH" */
ZV3_API int zv3_version_major(void);
ZV3_API int zv3_version_minor(void);
ZV3_API int zv3_version_patch(void);
ZV3_API const char* zv3_format_name(void); /* the name of the coded format */

/* The name of a status code ("bad argument", ...), or "unknown status" for a code this library lacks. */
ZV3_API const char* zv3_status_name(zv3_status status);

/* Told the share of the coding done (0 to 1) after every bit plane; returning 0 cancels the coding,
 * which then ends with ZV3_CANCELLED. */
typedef int (*zv3_progress_callback)(void* user, double share);
/* Receives the notices of a coding (for example a rate beyond the coded data). */
typedef void (*zv3_notice_callback)(void* user, const char* text);

/* The level counts (spatial, temporal) that a volume of this size can be coded with, written as
 * pairs into `levels` (room for `capacity` pairs); returns how many there are (at most 49), which
 * may exceed `capacity`. None outside the format's limits. */
ZV3_API size_t zv3_allowed_levels(int pixels_per_line, int lines, int frames, int* levels, size_t capacity);

/* Bits per pixel of `bytes` coded bytes of a volume of this size, as the programs report a rate. */
ZV3_API double zv3_bits_per_pixel(size_t bytes, int pixels_per_line, int lines, int frames);
/* The coded size at which a coding of `pixels` pixels at `rate` bits per pixel stops: the rule of
 * the encoder and the decoder, so that a stream coded at a rate decodes at that rate to its end.
 * Above 1e18 bytes (or for NaN) the bound is 1e18. */
ZV3_API int64_t zv3_rate_budget(double rate, uint64_t pixels);

/* The encoder. */
typedef struct zv3_encoder zv3_encoder;

/* A new encoder with the defaults (lossless, levels 2,1, smoothing 0, one thread); NULL when there
 * is no memory for it. */
ZV3_API zv3_encoder* zv3_encoder_create(void);
ZV3_API void zv3_encoder_destroy(zv3_encoder* encoder); /* NULL is accepted */

/* Bits per pixel; 0 or less codes losslessly: every bit plane, however many bytes that takes. NaN
 * is refused (ZV3_BAD_ARGUMENT). (The encoder program at rate 0 stops at the budget of the full
 * rate, 8 or 16 bits per pixel: the same bytes whenever its file is lossless.) */
ZV3_API zv3_status zv3_encoder_set_rate(zv3_encoder* encoder, double rate);
/* Above 0: the coded size to stop at, in place of the rate's; 0 or less: none. */
ZV3_API zv3_status zv3_encoder_set_byte_budget(zv3_encoder* encoder, int64_t bytes);
/* 1 to ZV3_MAX_LEVELS each, else refused; whether the volume takes them is checked by the encoding. */
ZV3_API zv3_status zv3_encoder_set_levels(zv3_encoder* encoder, int spatial, int temporal);
/* 0 to ZV3_MAX_SMOOTHING, else refused; recorded in the file. */
ZV3_API zv3_status zv3_encoder_set_smoothing(zv3_encoder* encoder, int smoothing);
/* The number of the first frame, recorded in the file: 0 to ZV3_MAX_FRAME_NUMBER, else refused
 * (the last frame's number is checked by the encoding). */
ZV3_API zv3_status zv3_encoder_set_first_frame(zv3_encoder* encoder, int first_frame);
/* Threads of the coding, clamped to 1 to ZV3_MAX_THREADS: the reading, the transform and the maximum
 * magnitudes split over them; from 2, the arithmetic coder runs on a thread of its own beside the
 * tree walk; from 3, the walk splits over the others. The coded bytes are the same for any number. */
ZV3_API zv3_status zv3_encoder_set_threads(zv3_encoder* encoder, int threads);
/* A NULL callback removes it. */
ZV3_API zv3_status zv3_encoder_set_progress(zv3_encoder* encoder, zv3_progress_callback callback, void* user);
ZV3_API zv3_status zv3_encoder_set_notice(zv3_encoder* encoder, zv3_notice_callback callback, void* user);

/* Codes `count` samples, frame after frame, each frame line after line, each line pixel after
 * pixel, of 1 (samples up to 255) or 2 bytes per pixel, into the coded file, byte for byte as the
 * encoder program writes it for the same frames and values. */
ZV3_API zv3_status zv3_encoder_encode(zv3_encoder* encoder, const uint16_t* samples, size_t count, int pixels_per_line,
                                      int lines, int frames, int bytes_per_pixel);
/* The coded file of the last encoding that succeeded, held by the encoder until it encodes again or
 * is destroyed; sets *size (NULL and 0 before any). */
ZV3_API const uint8_t* zv3_encoder_output(const zv3_encoder* encoder, size_t* size);
/* The message of the last call that failed, as the codec's programs print it ("" after none). */
ZV3_API const char* zv3_encoder_error(const zv3_encoder* encoder);

/* Every field of a coded file's header. */
typedef struct zv3_header {
    int pixels_per_line;
    int lines;
    int frames;
    int bytes_per_pixel;
    int first_frame;
    int last_frame;
    int bit_planes;
    int smoothing;
    int mean;
    int mean_shift;
    int spatial_levels;
    int temporal_levels;
    bool counted; /* the form that records its step count (marker 'S') instead of the open-ended one */
} zv3_header;

/* The decoder. */
typedef struct zv3_decoder zv3_decoder;

/* A new decoder with the defaults (the full rate, the machine's memory, one thread); NULL when there
 * is no memory for it. */
ZV3_API zv3_decoder* zv3_decoder_create(void);
ZV3_API void zv3_decoder_destroy(zv3_decoder* decoder); /* NULL is accepted */

/* Bits per pixel; 0 or less decodes every bit plane (all of a lossless coding); NaN is refused. */
ZV3_API zv3_status zv3_decoder_set_rate(zv3_decoder* decoder, double rate);
/* Above 0: the coded size to stop at, in place of the rate's; 0 or less: none. */
ZV3_API zv3_status zv3_decoder_set_byte_budget(zv3_decoder* decoder, int64_t bytes);
/* Refuse (ZV3_LIMIT_EXCEEDED) volumes whose decoding needs more bytes; 0: the machine's memory. */
ZV3_API zv3_status zv3_decoder_set_max_bytes(zv3_decoder* decoder, uint64_t bytes);
/* Threads of the inverse transform and of moving the frames out, clamped to 1 to ZV3_MAX_THREADS;
 * the decoded values are the same for any number. */
ZV3_API zv3_status zv3_decoder_set_threads(zv3_decoder* decoder, int threads);
ZV3_API zv3_status zv3_decoder_set_progress(zv3_decoder* decoder, zv3_progress_callback callback, void* user);
ZV3_API zv3_status zv3_decoder_set_notice(zv3_decoder* decoder, zv3_notice_callback callback, void* user);

/* Reads and checks the header of `size` coded bytes. */
ZV3_API zv3_status zv3_decoder_read_header(zv3_decoder* decoder, const uint8_t* data, size_t size, zv3_header* header);
/* The same, and checks that decoding it fits the decoder's memory bound: for a caller who then
 * takes storage for the header's volume. */
ZV3_API zv3_status zv3_decoder_prepare(zv3_decoder* decoder, const uint8_t* data, size_t size, zv3_header* header);
/* Decodes at the decoder's rate into `count` samples (the header's volume, in the encoder's order),
 * reading only the prefix of `data` that the rate needs. */
ZV3_API zv3_status zv3_decoder_decode(zv3_decoder* decoder, const uint8_t* data, size_t size, uint16_t* samples,
                                      size_t count);
/* How many coded bytes the last decoding read. */
ZV3_API size_t zv3_decoder_bytes_read(const zv3_decoder* decoder);
/* The bit planes that the last decoding completed, and the coded bytes read when each was complete,
 * in order: a decoding with a budget one byte above an entry decodes every plane up to that one from
 * that many bytes. 0 for a plane beyond the count. */
ZV3_API size_t zv3_decoder_plane_count(const zv3_decoder* decoder);
ZV3_API size_t zv3_decoder_plane_end(const zv3_decoder* decoder, size_t plane);
/* The message of the last call that failed ("" after none). */
ZV3_API const char* zv3_decoder_error(const zv3_decoder* decoder);

#ifdef __cplusplus
}
#include "zv3/zv3.hpp"
#endif

#endif
