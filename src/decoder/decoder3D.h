// The decoder program: its parameters, and one decoding of the coded file.
#pragma once

#include "console3D.h"
#include "dec_coder.h"

// The parameters of the current decoding, built on the header of the coded file.
struct Decoder_Parameters {
    Coded_Header header{};
    const char* cod_file = nullptr;
    const char* seq_keyword = nullptr;
    const char* new_keyword = nullptr;
    float bit_rate = 0;
    float rate_mult = 0;
    long byte_budget = 0;
};

// The program's volume and coded file, kept over all its decodings.
struct Decoder_Program {
    Image_BW image;
    Decoder data_file;
    Chronometer total_time;
};

// Opens the coded file, reads its header and sets the rate (asked for when interactive) and the budget.
void Start_Decoding(Decoder_Program& program, Decoder_Parameters& p, bool interactive);
// Decodes up to the budget, closes the coded file and inverts the transform.
void Recover_Volume(Decoder_Program& program, const Decoder_Parameters& p);
