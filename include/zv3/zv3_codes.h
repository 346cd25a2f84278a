/* What every caller of zv3 and the codec's core share: the status codes of its calls and the
 * limits of the coded format. Included by zv3.h. */
#ifndef ZV3_CODES_H
#define ZV3_CODES_H

/* The limits of the format. */
enum {
    ZV3_FORMAT_MARKER = 'o',    /* first byte of every coded file that an encoder writes */
    ZV3_MIN_SIDE = 121,         /* smallest pixels per line and lines that an encoding takes */
    ZV3_MIN_CODED_SIDE = 64,    /* smallest that a coded file may describe */
    ZV3_MAX_SIDE = 8192,        /* largest pixels per line and lines (the header could carry 16383) */
    ZV3_MAX_FRAMES = 255,       /* frames of one volume */
    ZV3_MAX_FRAME_NUMBER = 511, /* the numbers of the first and the last frame */
    ZV3_MAX_LEVELS = 7,         /* spatial and temporal levels, from 1 */
    ZV3_MAX_SMOOTHING = 7,      /* the smoothing of the transform, from 0 */
    ZV3_MAX_THREADS = 256       /* threads a coding starts at the most, whatever is asked */
};

/* The outcome of a call. A new code may be added after the last; names and values never change. */
typedef enum zv3_status {
    ZV3_OK = 0,
    ZV3_BAD_ARGUMENT = 1,   /* a value or volume outside what the library takes */
    ZV3_BAD_DATA = 2,       /* coded bytes that no encoder writes */
    ZV3_TRUNCATED_DATA = 3, /* coded bytes that end before what they describe */
    ZV3_OUT_OF_MEMORY = 4,  /* storage (or a thread) could not be had */
    ZV3_CANCELLED = 5,      /* the progress callback asked to stop */
    ZV3_LIMIT_EXCEEDED = 6  /* beyond the format's limits or the decoder's memory bound */
} zv3_status;

#endif
