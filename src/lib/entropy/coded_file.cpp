/*
 * Carries the header fields through the arithmetic coder and turns a bit rate into a byte count.
 * Code_Header and Decode_Header walk the same table of widths, 83 bits in all, so order and widths
 * must agree on both sides. One check tests the fields against fixed limits, the other tests them
 * against each other as well, and Prepare_Volume hands them to an image.
 */
#include "coded_file.h"

// Widths of the fourteen header fields, in coding order.
static const int FIELD_BITS[14] = {6, 6, 8, 8, 8, 5, 1, 3, 4, 10, 3, 3, 9, 9};

void Code_Header(Encoder& coder, const Coded_Header& h)
{
    // Width and height are split into 6 high and 8 low bits: 300 goes out as 1 and 44, and comes
    // back as 1 * 256 + 44. code_bits masks each value to its width, so a larger one would lose
    // its top bits silently.
    const int fields[14] = {
        h.dimension.x >> 8, h.dimension.y >> 8, h.dimension.x & 255, h.dimension.y & 255, h.dimension.z & 255,
        h.threshold_bits,   h.pel_bytes - 1,    h.smoothing,         h.mean_shift,        h.mean,
        h.pyramid_levels,   h.temporal_levels,  h.first_frame,       h.last_frame};
    for (int i = 0; i < 14; ++i) coder.code_bits(FIELD_BITS[i], fields[i]);
}

Coded_Header Decode_Header(Decoder& coder)
{
    int f[14];
    for (int i = 0; i < 14; ++i) f[i] = coder.decode_bits(FIELD_BITS[i]);
    return {{f[0] * 256 + f[2], f[1] * 256 + f[3], f[4]}, f[5], f[6] + 1, f[7], f[8], f[9], f[10], f[11], f[12], f[13]};
}

// The header carries 3 bits per level count, 8 bits of frame count and 9 bits per frame number,
// and the tree needs at least one level of each kind.
void Check_Header_Limits(const Coded_Header& h)
{
    if (h.dimension.x > MAX_SIDE || h.dimension.y > MAX_SIDE) Error("Image is too large!", ZV3_LIMIT_EXCEEDED);
    if (h.pyramid_levels < 1 || h.pyramid_levels > ZV3_MAX_LEVELS)
        Error("number of spatial levels must be from 1 to 7");
    if (h.temporal_levels < 1 || h.temporal_levels > ZV3_MAX_LEVELS)
        Error("number of temporal levels must be from 1 to 7");
    if (h.first_frame < 0 || h.first_frame > ZV3_MAX_FRAME_NUMBER || h.last_frame < 0 ||
        h.last_frame > ZV3_MAX_FRAME_NUMBER)
        Error("frame numbers must be from 0 to 511");
    // The depth has only 8 bits: 256 would be coded as 0, which Check_Header refuses.
    if (h.dimension.z > ZV3_MAX_FRAMES) Error("more than 255 frames cannot be coded", ZV3_LIMIT_EXCEEDED);
}

void Check_Header(const Coded_Header& h)
{
    const Image_Coord size = h.dimension;
    // Both frame numbers are inclusive: 0 to 15 needs a depth of 16.
    if (size.x > MAX_SIDE || size.y > MAX_SIDE || size.z == 0 || h.last_frame - h.first_frame + 1 != size.z)
        Error("invalid < Decoder > file", ZV3_BAD_DATA);
    if (size.x < ZV3_MIN_CODED_SIDE || size.y < ZV3_MIN_CODED_SIDE) return;  // the volume itself refuses these
    const Image_Coord allocated = {Pyramid_Size(size.x), Pyramid_Size(size.y), size.z};
    if (h.pyramid_levels < 1 || h.temporal_levels < 1 || !Spatial_Levels_Fit(allocated, h.pyramid_levels) ||
        !Temporal_Levels_Fit(size.z, h.temporal_levels))
        Error("invalid < Decoder > file", ZV3_BAD_DATA);
}

void Report_Levels(const Report& report, const Coded_Header& h)
{
    report.say("\n\tSpatial pyramid_levels = %d", h.pyramid_levels);
    report.say("\n\tTemporal pyramid_levels = %d", h.temporal_levels);
}

void Prepare_Volume(Image_BW& image, const Coded_Header& h)
{
    image.reset(h.dimension, h.pyramid_levels, h.temporal_levels);
    image.pel_bytes = h.pel_bytes;
    image.mean = h.mean;
    image.mean_shift = h.mean_shift;
    image.smoothing = h.smoothing;
    image.Read_dim(h.first_frame, h.last_frame);
}

float Rate_Mult(const Image_Coord& d)
{
    return Rate_Mult(double(d.x) * double(d.y) * double(d.z));
}

float Rate_Mult(double pixels)
{
    return static_cast<float>(8.0 / pixels);
}

float Default_Rate(float bit_rate, int pel_bytes)
{
    // Written as a negation so that a NaN is returned as it came, and Byte_Budget then caps it.
    if (!(bit_rate <= 0)) return bit_rate;
    return pel_bytes == 1 ? 8.0f : pel_bytes == 2 ? 16.0f : bit_rate;
}

long Byte_Budget(float bit_rate, float rate_mult)
{
    // A quotient beyond any file size (or not a number) would not convert to an integer.
    constexpr double LIMIT = 1e18;
    // With 256 x 256 x 16 pixels the multiplier is 2^-17, so a rate of 0.5 gives 65536, and 65535
    // is returned.
    double quotient = double(bit_rate) / double(rate_mult);
    if (!(quotient < LIMIT)) quotient = LIMIT;
    if (quotient < -LIMIT) quotient = -LIMIT;
    return static_cast<long>(quotient) - 1;
}
