// The encoder program's state: its coder, the maximum-magnitude pyramid and the run's parameters.
#pragma once

#include <cstdint>
#include <vector>

#include "tree_coder.h"

extern Encoder data_file;  // the coded file, opened once by main

// Weighted magnitudes stay below 64, so one byte a cell holds them.
class Magnitude_Volume {
  public:
    void allocate(Image_Coord size);
    uint8_t& operator()(int x, int y, int z) { return cells[(size_t(x) * size.y + y) * size.z + z]; }

    Image_Coord size = {0, 0, 0};
    std::vector<uint8_t> cells;
};

// Largest weighted magnitude over the descendant set of each member that has descendants.
extern Magnitude_Volume max_image;
// Descendant maxima of the lowest band's temporal members while the temporal step runs.
extern Magnitude_Volume tmp_image;

// For the group anchored at (x, y), in every frame z: result[z] = the largest weighted magnitude of its
// members (weighted weight - 1) and of their spatial descendants depth - 1 generations deep. On the
// way it stores the maximum over each member's descendants in max_image.
void Max_Desc_Val(int depth, int weight, int x, int y, uint8_t* result);
int Calc_Max_Image();

// Parameters of a run, written by main.
extern char* seq_keyword;
extern char* cod_file;
extern Image_Coord dimension;
extern int pel_bytes;
extern float bit_rate;
extern float rate_mult;
extern int smoothing;
extern int mean;
extern int mean_shift;

// Reads the parameters from the arguments (10 or 11 of them) or from the prompts, then derives
// rate_mult and byte_budget; refuses what the coded file could not describe.
void Read_Parameters(int argc, char** argv, int& first_frame, int& last_frame);
// Reads, transforms and codes the volume.
void Encode_Volume(int first_frame, int last_frame);
