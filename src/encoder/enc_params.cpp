// The encoder's command line and prompts, and the values derived from them.
#include <cstdint>
#include <cstdio>

#include "encoder3D.h"

namespace {
// Answers at the prompts outlive the run, as arguments do.
char names[2][LINE_SIZE];

// Reads argv[1] to argv[10] unconditionally, so the caller must have checked argc. The two names
// are kept as pointers into argv, not copied.
void From_Arguments(int argc, char** argv, Encoder_Parameters& p)
{
    Coded_Header& h = p.settings.header;
    p.seq_keyword = argv[1];
    p.cod_file = argv[2];
    h.dimension.x = Argument_Int(argv[3], "pixels/line");
    h.dimension.y = Argument_Int(argv[4], "number_lines");
    h.first_frame = Argument_Int(argv[5], "first_f");
    h.last_frame = Argument_Int(argv[6], "last_f");
    h.pel_bytes = Argument_Int(argv[7], "pel_bytes");
    p.bit_rate = Argument_Float(argv[8], "bpp_rate");
    h.pyramid_levels = Argument_Int(argv[9], "t_level");
    h.temporal_levels = Argument_Int(argv[10], "a_level");
    // Without the last argument, smoothing keeps the value the header was constructed with.
    if (argc == 12) h.smoothing = Argument_Int(argv[11], "smoothing");
}

// Fills the same fields as From_Arguments, except that smoothing is always asked for.
void From_Prompts(Encoder_Parameters& p)
{
    Coded_Header& h = p.settings.header;
    Input_Line("Keyword of original image", names[0]);
    p.seq_keyword = names[0];
    Input_Line("Keyword of  compressed image", names[1]);
    p.cod_file = names[1];
    h.dimension.x = Input_Int("Number of pixel in horizontal direction");
    h.dimension.y = Input_Int("Number of pixel in vertical direction");
    h.first_frame = Input_Int("First Frame Number");
    h.last_frame = Input_Int("Last Frame Number");
    h.pel_bytes = Input_Int("Number of bytes per pixel");
    p.bit_rate = Input_Float("Rate (bits/pixel, 0 = lossless)");
    h.pyramid_levels = Input_Int("Number of Transaxial Decomposition");
    h.temporal_levels = Input_Int("Number of Axial Decomposition");
    h.smoothing = Input_Int("Smoothing (0 = none, 7 = max)");
}

}  // namespace

// Gathers the raw values from either source, then derives the rest in a fixed order: depth from
// the frame range, rate from the pixel size, multiplier from the dimensions, budget from rate and
// multiplier. The limits are checked last, on the completed header.
Encoder_Parameters Read_Parameters(int argc, char** argv)
{
    Encoder_Parameters p;
    p.settings.threads = Program_Threads();
    if (argc == 11 || argc == 12)
        From_Arguments(argc, argv, p);
    else
        From_Prompts(p);
    Coded_Header& h = p.settings.header;
    // Frame numbers far apart, which the limits refuse next, must not overflow on the way.
    h.dimension.z = static_cast<int>(int64_t(h.last_frame) - h.first_frame + 1);
    // Recorded before the next line replaces a rate of 0 or less, after which a lossless request
    // could no longer be told by its sign.
    p.lossless = p.bit_rate <= 0;
    p.bit_rate = Default_Rate(p.bit_rate, h.pel_bytes);
    // Needs dimension.z, set above: frames 3 to 18 give 16.
    p.rate_mult = Rate_Mult(h.dimension);
    p.settings.byte_budget = Byte_Budget(p.bit_rate, p.rate_mult);
    Check_Header_Limits(h);
    return p;
}
