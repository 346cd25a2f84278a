// What both programs agree on about a coded file: its header and how a rate becomes a byte budget.
#pragma once

#include "aritcode.h"
#include "image_bw3D.h"

struct Coded_Header {
    Image_Coord dimension;  // z from the 8-bit frame field
    int threshold_bits;
    int pel_bytes;
    int smoothing;
    int mean_shift;
    int mean;
    int pyramid_levels;
    int temporal_levels;
    int first_frame;
    int last_frame;
};

void Code_Header(Encoder& coder, const Coded_Header& header);
Coded_Header Decode_Header(Decoder& coder);
// Refuses, before any frame is read, what the header of a coded file could not describe.
void Check_Header_Limits(const Coded_Header& header);
// Refuses a header that no encoder writes, before any storage is taken.
void Check_Header(const Coded_Header& header);
// Tells the levels of a run, as both programs print them.
void Report_Levels(const Report& report, const Coded_Header& header);
// Makes `image` the zero volume that a decoding of `header` starts from.
void Prepare_Volume(Image_BW& image, const Coded_Header& header);

// Largest pixels per line and lines that the programs take (the header could carry 16383).
constexpr int MAX_SIDE = ZV3_MAX_SIDE;

// Bits per pixel that one byte of coded file stands for, of a volume or of so many pixels.
float Rate_Mult(const Image_Coord& dimension);
float Rate_Mult(double pixels);
// A rate of 0 or less asks for the full rate of the pixel size.
float Default_Rate(float bit_rate, int pel_bytes);
long Byte_Budget(float bit_rate, float rate_mult);

// The decoder's 16-bit read-ahead reads at most two bytes past the end of a complete code.
constexpr int READ_AHEAD_BYTES = 2;
