// The encoder's command line and prompts, and the values derived from them.
#include <cstdio>
#include <cstdlib>

#include "coded_file.h"
#include "encoder3D.h"

static char names[2][LINE_SIZE];
char* seq_keyword = names[0];
char* cod_file = names[1];
Image_Coord dimension;
int pel_bytes;
float bit_rate;
float rate_mult;
int smoothing;
int mean;
int mean_shift;

static void From_Arguments(int argc, char** argv, int& first_frame, int& last_frame)
{
    seq_keyword = argv[1];
    cod_file = argv[2];
    dimension.x = std::atoi(argv[3]);
    dimension.y = std::atoi(argv[4]);
    first_frame = std::atoi(argv[5]);
    last_frame = std::atoi(argv[6]);
    pel_bytes = std::atoi(argv[7]);
    bit_rate = static_cast<float>(std::atof(argv[8]));
    pyramid_levels = std::atoi(argv[9]);
    temporal_levels = std::atoi(argv[10]);
    if (argc == 12) smoothing = std::atoi(argv[11]);
}

static void From_Prompts(int& first_frame, int& last_frame)
{
    Input_Line("Keyword of original image", seq_keyword);
    Input_Line("Keyword of  compressed image", cod_file);
    dimension.x = Input_Int("Number of pixel in horizontal direction");
    dimension.y = Input_Int("Number of pixel in vertical direction");
    first_frame = Input_Int("First Frame Number");
    last_frame = Input_Int("Last Frame Number");
    pel_bytes = Input_Int("Number of bytes per pixel");
    bit_rate = Input_Float("Rate (bits/pixel, 0 = lossless)");
    pyramid_levels = Input_Int("Number of Transaxial Decomposition");
    temporal_levels = Input_Int("Number of Axial Decomposition");
    smoothing = Input_Int("Smoothing (0 = none, 7 = max)");
}

// The header carries 3 bits per level count, 8 bits of frame count and 9 bits per frame number,
// and the tree needs at least one level of each kind.
static void Check_Header_Limits(int first_frame, int last_frame)
{
    if (pyramid_levels < 1 || pyramid_levels > 7) Error("number of spatial levels must be from 1 to 7");
    if (temporal_levels < 1 || temporal_levels > 7) Error("number of temporal levels must be from 1 to 7");
    if (first_frame < 0 || first_frame > 511 || last_frame < 0 || last_frame > 511)
        Error("frame numbers must be from 0 to 511");
    if (dimension.z > 255) Error("more than 255 frames cannot be coded");
}

void Read_Parameters(int argc, char** argv, int& first_frame, int& last_frame)
{
    smoothing = 0;
    if (argc == 11 || argc == 12)
        From_Arguments(argc, argv, first_frame, last_frame);
    else
        From_Prompts(first_frame, last_frame);
    dimension.z = last_frame - first_frame + 1;
    bit_rate = Default_Rate(bit_rate, pel_bytes);
    rate_mult = Rate_Mult(dimension);
    if (dimension.x > MAX_SIDE || dimension.y > MAX_SIDE) Error("Image is too large!");
    byte_budget = Byte_Budget(bit_rate, rate_mult);
    Check_Header_Limits(first_frame, last_frame);
}
