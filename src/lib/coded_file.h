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

// Largest pixels per line and lines that the programs take (the header could carry 16383).
constexpr int MAX_SIDE = 8192;

// Bits per pixel that one byte of coded file stands for.
float Rate_Mult(const Image_Coord& dimension);
// A rate of 0 or less asks for the full rate of the pixel size.
float Default_Rate(float bit_rate, int pel_bytes);
long Byte_Budget(float bit_rate, float rate_mult);
