// The encoder program: its parameters, and the run that reads the frames and codes them.
#pragma once

#include "console3D.h"
#include "enc_coder.h"

// The parameters of a run, built on the header that the coded file carries.
struct Encoder_Parameters {
    Encoding_Settings settings;  // geometry, frames, levels, smoothing and the budget
    const char* seq_keyword = nullptr;
    const char* cod_file = nullptr;
    float bit_rate = 0;
    float rate_mult = 0;
    bool lossless = false;  // asked for with a rate of 0 or less
};

// Reads the parameters from the arguments (10 or 11 of them) or from the prompts, then derives
// rate_mult and byte_budget; refuses what the coded file could not describe.
Encoder_Parameters Read_Parameters(int argc, char** argv);
// Reads, transforms and codes the volume, printing the phases, times and the result.
void Encode_Volume(const Encoder_Parameters& parameters);
