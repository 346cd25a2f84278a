// The decoder program's state: its coder and the parameters of the current decoding.
#pragma once

#include "tree_coder.h"

extern Decoder data_file;  // the coded file, opened anew for every decoding

extern char* cod_file;
extern char* seq_keyword;
extern char* new_keyword;
extern Image_Coord dimension;
extern int pel_bytes;
extern int smoothing;
extern int mean_shift;
extern int mean;
extern float rate_mult;
extern float bit_rate;

// Opens the coded file, reads its header and sets the rate (asked for when interactive) and the budget.
void Start_Decoding(bool interactive, int& first_frame, int& last_frame);
// Decodes up to the budget, closes the coded file and inverts the transform.
void Recover_Volume(int first_frame, int last_frame);
// Refuses a header that no encoder writes, before any storage is taken.
void Check_Header(const Image_Coord& size, int first_frame, int last_frame);
