// The encoding side of the tree coder: the four transitions code the decisions, read from the
// coefficients and from the maximum-magnitude pyramid.
#pragma once

#include <cstdint>
#include <vector>

#include "coded_file.h"
#include "enc_pipeline.h"
#include "tree_coder.h"

// Weighted magnitudes stay below 64, so one byte a cell holds them. The cells are kept by groups
// (Narrow_Index), so that a group's descendant tests read one cache line.
class Magnitude_Volume {
  public:
    void allocate(Image_Coord size);
    uint8_t& operator()(int x, int y, int z) { return cells[index(x, y, z)]; }
    const uint8_t& operator()(int x, int y, int z) const { return cells[index(x, y, z)]; }
    // Stores line[z] at (x, y, z) for every frame z.
    void store_line(int x, int y, const uint8_t* line);

    Image_Coord size = {0, 0, 0};
    std::vector<uint8_t> cells;

  private:
    size_t index(int x, int y, int z) const { return Narrow_Index(size, x, y, z); }
};

class Parallel_Walk;

class Tree_Encoder : public Tree_Coder<Tree_Encoder> {
  public:
    Tree_Encoder(Image_BW& volume, Encoder& coder) : Tree_Coder(volume), data_file(coder) {}

    // For the group anchored at (x, y), in every frame z: result[z] = the largest weighted magnitude
    // of its members (weighted weight - 1) and of their spatial descendants depth - 1 generations
    // deep. On the way it stores the maximum over each member's descendants in max_image; `lines`
    // holds depth - 1 lines of frames for them.
    void Max_Desc_Val(int depth, int weight, int x, int y, uint8_t* result, uint8_t* lines);
    // Fills max_image for the levels and pyramid_dim set; returns the number of bit planes.
    int Calc_Max_Image();

    int Node_Transition(int state, const Image_Coord& pos, int* count);
    void Output_Signs(int count, int mask, const Image_Coord& pos);
    int Desc_Transition(int state, const Image_Coord& pos);
    // Asks for the maxima that Desc_Transition will read for the node's unsettled sets.
    [[gnu::always_inline]] void Prefetch_Sets(const Tree_Node& node)
    {
        if ((node.flags & Node_Flags::SETS_SETTLED) != Node_Flags::SETS_SETTLED)
            __builtin_prefetch(&(*maxima)(node.x, node.y, node.z));
    }
    void Process_Bits(int mask, const Image_Coord& pos);
    long coded_bytes() const { return pipeline ? pipeline->coded_bytes() : data_file.bytes_used; }
    bool Budget_Spent() { return steps ? steps->Budget_Check() : data_file.bytes_used >= byte_budget; }
    // Codes the run's passes: on the calling thread; with more threads, the coding on a thread of its
    // own; with more than two, the walk over the others as well.
    void Code_Passes(int threads);
    int Sorting_Pass();
    int Refinement_Pass();

    Encoder& data_file;
    // Largest weighted magnitude over the descendant set of each member that has descendants.
    Magnitude_Volume max_image;
    int threads = 1;  // threads of Calc_Max_Image, which gives the same maxima for any number
    // The maxima that the descendant tests read: max_image, or the coder's for a walker of its parts.
    const Magnitude_Volume* maxima = &max_image;
    Step_Writer* steps = nullptr;  // where the steps go when they are not coded at once

  private:
    void Code_Symbol(int symbol, Model_Table table, int m)
    {
        if (steps)
            steps->Put_Symbol(symbol, table, m);
        else
            data_file.code_symbol(symbol, Model(table, m));
    }
    void Code_Bits(int n, int value)
    {
        if (steps)
            steps->Put_Bits(n, value);
        else
            data_file.code_bits(n, value);
    }
    Step_Pipeline* pipeline = nullptr;  // while the coding runs on a thread of its own
    Parallel_Walk* walk = nullptr;      // while the walk runs on several threads

    // In unsigned arithmetic, which has a magnitude for every value.
    static unsigned Magnitude(int value)
    {
        return value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
    }
    // The group's members at pos, in member order.
    void Member_Values(const Image_Coord& pos, int values[4]) const
    {
        for (int i = 0; i < 4; ++i) values[i] = Member_Value(pos, i);
    }

    void Raise_To_Magnitudes(uint8_t* result, int x, int y, int weight);
    void Raise_To(uint8_t* result, const uint8_t* values) const;
    void Root_Group_Maxima(int x, int y, uint8_t* largest, uint8_t* lines);
};

// Encoding forms of the four steps that touch the coded data, inlined into the passes. Their loops
// test every member and mask out the untested ones: whether a member passes is the data's chance,
// and a branch on it would often be mispredicted.

inline int Tree_Encoder::Node_Transition(int state, const Image_Coord& pos, int* count)
{
    const int* bits = CONTEXTS.node_bits[state];
    int values[4];
    Member_Values(pos, values);
    int symbol = 0, result = 0, n = 0;
    for (int i = 0; i < 4; ++i) {
        const int passes = -int(bits[i] != 0 && Magnitude(values[i]) >= unsigned(threshold));
        symbol |= bits[i] & passes;
        result |= Significant_Bit(i) & passes;
        n -= passes;
    }
    Code_Symbol(symbol, Model_Table::node, CONTEXTS.model_number[state]);
    *count = n;
    return result;
}

inline void Tree_Encoder::Output_Signs(int count, int mask, const Image_Coord& pos)
{
    int values[4];
    Member_Values(pos, values);
    int signs = 0;
    for (int i = 0, k = 0; i < 4; ++i) {
        const int chosen = (mask >> (2 * i)) & 1;
        signs |= (chosen & int(values[i] < 0)) << k;
        k += chosen;
    }
    Code_Bits(count, signs);
}

inline int Tree_Encoder::Desc_Transition(int state, const Image_Coord& pos)
{
    const int* bits = CONTEXTS.desc_bits[state];
    const uint8_t* largest = &(*maxima)(pos.x, pos.y, pos.z);  // of the members in member order
    int symbol = 0, result = 0;
    for (int i = 0; i < 4; ++i) {
        const int passes = -int(bits[i] != 0 && largest[i] > threshold_bits);
        symbol |= bits[i] & passes;
        result |= Set_Bit(i) & passes;
    }
    // A group with no settled set and some member left codes first whether any set is significant.
    if (state != 0 && (state & Node_Flags::SETS_SETTLED) == 0) {
        Code_Symbol(result == 0 ? 1 : 0, Model_Table::group, CONTEXTS.count0[state]);
        if (result == 0) return 0;
    }
    Code_Symbol(symbol, Model_Table::desc, CONTEXTS.model_number[state]);
    return result;
}

inline void Tree_Encoder::Process_Bits(int mask, const Image_Coord& pos)
{
    int values[4];
    Member_Values(pos, values);
    for (int i = 0; i < 4; ++i)
        if (mask & Significant_Bit(i)) Code_Bits(1, (Magnitude(values[i]) & unsigned(threshold)) != 0);
}

// What an encoding codes: the source's geometry, the levels and the smoothing in `header` (the run
// fills in the planes and the mean), and where it stops.
struct Encoding_Settings {
    Coded_Header header{};
    long byte_budget = 0;
    int threads = 1;  // of the maximum magnitudes and the passes; the image has its own for the transform
};

// Transforms the volume read into `image` (on the image's threads, which read it too) and codes it
// into `data_file`, a named file or, for a null name, memory. Tells `report` the phases and their times, as the encoder
// program prints them. Returns whether every bit plane was coded before the budget.
bool Encode_Image(Image_BW& image, Encoder& data_file, Encoding_Settings& settings, const char* cod_file,
                  const Report& report, const Progress& progress = {});
