// The encoder's command line and prompts, and the values derived from them.
#include <cstdio>
#include <cstdlib>

#include "encoder3D.h"

namespace {
// Answers at the prompts outlive the run, as arguments do.
char names[2][LINE_SIZE];

void From_Arguments(int argc, char** argv, Encoder_Parameters& p)
{
    Coded_Header& h = p.settings.header;
    p.seq_keyword = argv[1];
    p.cod_file = argv[2];
    h.dimension.x = std::atoi(argv[3]);
    h.dimension.y = std::atoi(argv[4]);
    h.first_frame = std::atoi(argv[5]);
    h.last_frame = std::atoi(argv[6]);
    h.pel_bytes = std::atoi(argv[7]);
    p.bit_rate = static_cast<float>(std::atof(argv[8]));
    h.pyramid_levels = std::atoi(argv[9]);
    h.temporal_levels = std::atoi(argv[10]);
    if (argc == 12) h.smoothing = std::atoi(argv[11]);
}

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

Encoder_Parameters Read_Parameters(int argc, char** argv)
{
    Encoder_Parameters p;
    if (argc == 11 || argc == 12)
        From_Arguments(argc, argv, p);
    else
        From_Prompts(p);
    Coded_Header& h = p.settings.header;
    h.dimension.z = h.last_frame - h.first_frame + 1;
    p.bit_rate = Default_Rate(p.bit_rate, h.pel_bytes);
    p.rate_mult = Rate_Mult(h.dimension);
    p.settings.byte_budget = Byte_Budget(p.bit_rate, p.rate_mult);
    Check_Header_Limits(h);
    return p;
}
