// One decoding of the coded file: header, tree decoder up to the budget, inverse transform.
#include <cstdio>

#include "coded_file.h"
#include "decoder3D.h"

// Runs one decoding through global state, in two calls whose order matters. Start_Decoding opens
// the coded file, copies its header into the globals, checks it and turns the rate into a byte
// budget. Recover_Volume then sizes the volume from those globals, lets Process_Image rebuild the
// coefficients from the coded data and inverts the transform.
static char names[3][LINE_SIZE];
char* seq_keyword = names[0];
char* cod_file = names[1];
char* new_keyword = names[2];
Image_Coord dimension;
int pel_bytes;
int smoothing;
int mean_shift;
int mean;
float rate_mult;
float bit_rate;

// The decoder's 16-bit read-ahead reads at most two bytes past the end of a complete code.
static constexpr int READ_AHEAD_BYTES = 2;

// Ties the header's fields to each other before the volume is sized by them: the frame range is
// inclusive, so frames 3 to 18 pass only with a size.z of 16.
void Check_Header(const Image_Coord& size, int first_frame, int last_frame)
{
    if (size.x > MAX_SIDE || size.y > MAX_SIDE || size.z == 0 || last_frame - first_frame + 1 != size.z)
        Error("invalid < Decoder > file");
    if (size.x < 64 || size.y < 64) return;  // the volume itself refuses these
    // The spatial levels are tested against the sides Pyramid_Size gives, not the image's own; the
    // depth is used as it stands.
    const Image_Coord allocated = {Pyramid_Size(size.x), Pyramid_Size(size.y), size.z};
    if (pyramid_levels < 1 || temporal_levels < 1 || !Spatial_Levels_Fit(allocated, pyramid_levels) ||
        !Temporal_Levels_Fit(size.z, temporal_levels))
        Error("invalid < Decoder > file");
}

static void Read_Header(int& first_frame, int& last_frame)
{
    const Coded_Header h = Decode_Header(data_file);
    dimension = h.dimension;
    threshold_bits = h.threshold_bits;
    pel_bytes = h.pel_bytes;
    smoothing = h.smoothing;
    mean_shift = h.mean_shift;
    mean = h.mean;
    pyramid_levels = h.pyramid_levels;
    temporal_levels = h.temporal_levels;
    first_frame = h.first_frame;
    last_frame = h.last_frame;
    rate_mult = Rate_Mult(dimension);
}

void Start_Decoding(bool interactive, int& first_frame, int& last_frame)
{
    data_file.open_file(cod_file);
    Read_Header(first_frame, last_frame);
    Check_Header(dimension, first_frame, last_frame);
    std::printf("\n  Image size = %d x %d %d, %d byte(s)/pixel\n", dimension.x, dimension.y, dimension.z, pel_bytes);
    if (smoothing != 0) std::printf("  Coded with smoothing factor %d\n", smoothing);
    if (interactive) bit_rate = Input_Float("Code rate (bits/pixel, 0 = lossless)");
    bit_rate = Default_Rate(bit_rate, pel_bytes);
    // Comes after Default_Rate, which replaces a rate of 0 or less by the lossless one; the budget
    // must follow from the replaced rate.
    byte_budget = Byte_Budget(bit_rate, rate_mult);
}

void Recover_Volume(int first_frame, int last_frame)
{
    code_time = Chronometer();
    total_time = Chronometer();
    total_time.start();
    image.reset(dimension, pel_bytes, mean, mean_shift, first_frame, last_frame, smoothing, pyramid_levels,
                temporal_levels);
    // Copied only after reset, which has just set up the volume for this header.
    pyramid_dim = image.pyramid_dim;
    code_time.start("\n  Starting image recovery...");
    Process_Image();
    code_time.display(" Image recovered in");
    std::printf("\n\tSpatial pyramid_levels = %d", pyramid_levels);
    std::printf("\n\tTemporal pyramid_levels = %d", temporal_levels);
    if (data_file.garbage_bytes > READ_AHEAD_BYTES)
        std::fputs("\nNotice: the rate exceeds the coded data; decoded values beyond it are not reliable.\n", stderr);
    // A counted code closes itself at its last step.
    if (data_file.closed == 0) data_file.close_file();
    image.recover(pyramid_levels, temporal_levels);
    total_time.stop();
}
