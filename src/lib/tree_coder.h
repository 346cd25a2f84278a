// State, context tables, models and passes of the bit-plane tree coder, shared by both programs.
// Each program supplies its `data_file` and its form of the four transitions at the end of this file.
#pragma once

#include "aritcode.h"
#include "general3D.h"
#include "image_bw3D.h"

// One 2x2 group of coefficients in one frame.
struct Tree_Node {
    Image_Coord pos;  // anchor: even column and row
    int32_t flags;    // member states (bits 0-7), weight in half planes (8-15), new significance (16-23)
    Tree_Node* next;
};

// Corners of a 2x2x2 block; entries 0 to 3 are the members of a group.
inline constexpr int SHF_x[8] = {0, 0, 1, 1, 0, 0, 1, 1};
inline constexpr int SHF_y[8] = {0, 1, 0, 1, 0, 1, 0, 1};
inline constexpr int SHF_z[8] = {0, 0, 0, 0, 1, 1, 1, 1};

extern Image_BW image;           // coefficients: read by the encoder, rebuilt by the decoder
extern int threshold_bits;       // plane counter, set by main to the number of planes
extern int min_bits;             // lowest plane coded
extern int threshold;            // threshold of the node being tested or refined
extern int act_value;            // magnitude of a member that has just become significant
extern long byte_budget;         // coded-file size at which the passes stop, set by main
extern int pyramid_levels;       // spatial levels, set by main
extern int temporal_levels;      // temporal levels, set by main
extern Image_Coord pyramid_dim;  // allocated size of `image`, set by main
extern Image_Coord root_dim;     // size of the lowest band, set by Process_Image
extern int root_code;            // flags of a root node, set by Process_Image
extern Tree_Node* LISP_head;     // sentinel of the node list
extern Tree_Node* LISP_end;      // last node of the list
extern int count0[256];          // members in state 0, by state byte
extern int model_number[256];    // model of a state byte, -1 when nothing is left to test
// Bit of each member in the node and in the descendant symbol of a state byte, 0 where the member
// is not tested: members in state 0 first, then the other tested ones, each group in member order.
extern int node_bits[256][4];
extern int desc_bits[256][4];
extern Adaptive_Model group_model[5];
extern Adaptive_Model node_model[34];
extern Adaptive_Model desc_model[34];
extern Chronometer code_time;   // started by main, stopped by Process_Image
extern Chronometer total_time;  // the whole run, driven by main

// Bytes written (encoder) or read (decoder) so far: each program binds it to its data_file.
extern const long& coded_bytes;

int MyMagn_Val(int value, int weight);
void Setup_Models();
void Setup_Contexts();
void Process_Image();
int Sorting_Pass();
int Refinement_Pass();
void Node_Test(Tree_Node* node);
void Desc_Test(Tree_Node* node);

// Member i of the group anchored at pos.
inline int32_t& Member(Image_BW& volume, const Image_Coord& pos, int i)
{
    return volume.coeff[pos.x + SHF_x[i]][pos.y + SHF_y[i]][pos.z];
}

// The steps that touch the coded data: the encoder program codes them, the decoder program reads them.
int Node_Transition(int state, const Image_Coord& pos, int* count);
void Output_Signs(int count, int mask, const Image_Coord& pos);
int Desc_Transition(int state, const Image_Coord& pos);
void Process_Bits(int mask, const Image_Coord& pos);
