/* A C program of another project, built against an installed zv3: codes 128 slices of a NIfTI-1
 * volume of bytes (the ch2 template) through the C interface, leaves the slices as frame files and
 * the coded file for comparison with the encoder program's, and checks that the coded file decodes
 * to every byte. Usage: consumer_c VOLUME.nii.gz */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>
#include <zv3/zv3.h>

/* The standard fixes two of these: a NIfTI-1 header is 348 bytes long, and its datatype code 2
   means unsigned bytes. The slices coded are 26 to 153. */
enum { FIRST_SLICE = 26, SLICES = 128, HEADER_BYTES = 348, NIFTI_UINT8 = 2 };

/* Returns 1 so that a caller can report and fail in one statement. */
static int fail(const char* what, const char* why)
{
    fprintf(stderr, "consumer_c: %s: %s\n", what, why);
    return 1;
}

/* The copy avoids an unaligned read through a cast pointer. The two bytes are taken in the host's
   order, without a swap. */
static short field_short(const unsigned char* header, int at)
{
    short value;
    memcpy(&value, header + at, sizeof value);
    return value;
}

/* Reads the slices FIRST_SLICE to FIRST_SLICE + SLICES - 1 of a volume of bytes into *samples. */
static int read_slices(const char* path, uint16_t** samples, int* width, int* height)
{
    unsigned char header[HEADER_BYTES];
    gzFile file = gzopen(path, "rb");
    if (file == NULL) return fail(path, "cannot be opened");
    /* Stays 1 until the samples are complete, so a jump to done reports a failure. */
    int status = 1;
    if (gzread(file, header, HEADER_BYTES) != HEADER_BYTES) goto done;
    float offset;
    /* In NIfTI-1 the start of the voxels is a float at byte 108. The dimensions are shorts at 42,
       44 and 46, the datatype one at 70. */
    memcpy(&offset, header + 108, sizeof offset);
    *width = field_short(header, 42);
    *height = field_short(header, 44);
    const int depth = field_short(header, 46);
    if (field_short(header, 70) != NIFTI_UINT8 || depth < FIRST_SLICE + SLICES || *width <= 0 || *height <= 0)
        goto done;
    const size_t slice = (size_t)*width * (size_t)*height;
    /* The position counts uncompressed bytes, so the 26 slices skipped are a plain product. */
    if (gzseek(file, (z_off_t)offset + (z_off_t)(slice * FIRST_SLICE), SEEK_SET) < 0) goto done;
    unsigned char* bytes = malloc(slice * SLICES);
    *samples = malloc(slice * SLICES * sizeof **samples);
    /* gzread returns how many bytes it delivered, so a volume that ends early fails here. */
    if (bytes != NULL && *samples != NULL && gzread(file, bytes, (unsigned)(slice * SLICES)) == (int)(slice * SLICES)) {
        /* The encoder takes 16-bit samples, so each byte is widened, its value unchanged. */
        for (size_t k = 0; k < slice * SLICES; ++k) (*samples)[k] = bytes[k];
        status = 0;
    }
    /* On success *samples stays allocated: it belongs to the caller, and main frees it. */
    free(bytes);
done:
    gzclose(file);
    return status ? fail(path, "is not a NIfTI-1 volume of bytes with enough slices") : 0;
}

/* The frame files of the encoder program: c000, c001, ..., one byte per pixel. */
static int write_frames(const uint16_t* samples, int width, int height)
{
    const size_t slice = (size_t)width * (size_t)height;
    unsigned char* frame = malloc(slice);
    if (frame == NULL) return fail("frames", "no memory");
    for (int z = 0; z < SLICES; ++z) {
        char name[16];
        snprintf(name, sizeof name, "c%03d", z);
        for (size_t k = 0; k < slice; ++k) frame[k] = (unsigned char)samples[z * slice + k];
        FILE* file = fopen(name, "wb");
        /* The && keeps fwrite from being called with a null file. */
        const int written = file != NULL && fwrite(frame, 1, slice, file) == slice;
        /* Buffered bytes may reach the disk only at fclose, so its result counts as well. */
        if (file != NULL && fclose(file) != 0) return fail(name, "cannot be written");
        if (!written) return fail(name, "cannot be written");
    }
    free(frame);
    return 0;
}

/* -1 means that progress has not been called yet. */
static int last_share_percent = -1;

static int progress(void* user, double share)
{
    (void)user;
    /* Adding 0.5 rounds to the nearest percent: 0.994 gives 99, 0.996 gives 100. */
    last_share_percent = (int)(share * 100 + 0.5);
    return 1;
}

/* Decodes the coded file whole and compares every sample. */
static int check_decoding(const uint8_t* coded, size_t size, const uint16_t* samples, size_t count)
{
    zv3_decoder* decoder = zv3_decoder_create();
    zv3_header header;
    uint16_t* decoded = malloc(count * sizeof *decoded);
    /* The chain stops at the first failure, so header.frames is read only after prepare has
       succeeded, and decode runs only on a stream with the expected 128 frames. */
    int status = decoded == NULL || zv3_decoder_set_threads(decoder, 4) != ZV3_OK ||
                 zv3_decoder_prepare(decoder, coded, size, &header) != ZV3_OK || header.frames != SLICES ||
                 zv3_decoder_decode(decoder, coded, size, decoded, count) != ZV3_OK;
    if (status) fprintf(stderr, "consumer_c: decoding: %s\n", zv3_decoder_error(decoder));
    if (!status && memcmp(decoded, samples, count * sizeof *decoded) != 0) status = fail("decoding", "differs");
    free(decoded);
    zv3_decoder_destroy(decoder);
    return status;
}

int main(int argc, char** argv)
{
    if (argc != 2) return fail("usage", "consumer_c VOLUME.nii.gz");
    uint16_t* samples = NULL;
    int width = 0, height = 0;
    /* The || runs write_frames only once read_slices has filled samples, width and height. */
    if (read_slices(argv[1], &samples, &width, &height) != 0 || write_frames(samples, width, height) != 0) return 1;
    const size_t count = (size_t)width * (size_t)height * SLICES;

    zv3_encoder* encoder = zv3_encoder_create();
    if (encoder == NULL) return fail("encoder", "no memory");
    /* Levels, threads and the progress callback are set before the encode call that they apply to. */
    int status = zv3_encoder_set_levels(encoder, 2, 3) != ZV3_OK || zv3_encoder_set_threads(encoder, 4) != ZV3_OK ||
                 zv3_encoder_set_progress(encoder, progress, NULL) != ZV3_OK ||
                 zv3_encoder_encode(encoder, samples, count, width, height, SLICES, 1) != ZV3_OK;
    if (status) {
        fprintf(stderr, "consumer_c: encoding: %s\n", zv3_encoder_error(encoder));
    } else {
        size_t size = 0;
        /* The encoder is destroyed only after the coded bytes have been written and decoded, and
           they are not freed here. */
        const uint8_t* coded = zv3_encoder_output(encoder, &size);
        FILE* file = fopen("memory_c.cod", "wb");
        status = file == NULL || fwrite(coded, 1, size, file) != size;
        if (file != NULL && fclose(file) != 0) status = 1;
        if (status) fail("memory_c.cod", "cannot be written");
        /* Each check runs only if those before it passed, so the first failure is the one
           reported. */
        if (!status) status = check_decoding(coded, size, samples, count);
        if (!status && last_share_percent != 100) status = fail("progress", "never reached 1");
        if (!status) printf("zv3 %s (C): %zu bytes\n", zv3_version(), size);
    }
    zv3_encoder_destroy(encoder);
    free(samples);
    return status;
}
