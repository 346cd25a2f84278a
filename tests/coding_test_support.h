// What the encoder and decoder tests share: a volume with a coder over it, a fixture whose every
// test codes into a file of its own, and the transition cases that each side checks in its direction.
#ifndef CODING_TEST_SUPPORT_H
#define CODING_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "test_support.h"
#include "tree_coder.h"

// A volume, its coded data and a coder over both: Coder is Tree_Encoder with an Encoder, or
// Tree_Decoder with a Decoder. Each object is a coding of its own.
template <class Coder, class Data>
struct Coding_Setup {
    // The models adapt, so every setup starts from fresh ones.
    Coding_Setup() { coder.Setup_Models(); }

    // A zero volume, with the coder's levels and allocated size set to match it.
    void Zero_Volume(Image_Coord size, int levels, int temporal)
    {
        image.reset(size, levels, temporal);
        coder.pyramid_levels = levels;
        coder.temporal_levels = temporal;
        coder.pyramid_dim = image.pyramid_dim;
    }
    int32_t& Cell(int x, int y, int z) { return image.coeff[x][y][z]; }

    Image_BW image;
    Data data_file;
    Coder coder{image, data_file};
};

template <class Coder, class Data>
class Coding_Test : public testing::Test, public Coding_Setup<Coder, Data> {
  protected:
    explicit Coding_Test(const std::string& prefix) : folder(prefix), name(folder.file("coded")) {}
    void TearDown() override
    {
        if (this->data_file.closed == 0) this->data_file.close_file();
    }

    const Temp_Folder folder;
    const std::string name;  // the coded file
};

// ---------------------------------------------------------------------------------------------
// Transition cases: what the encoder reads, the decisions both sides take, the code between them
// and what the decoder rebuilds from it.

// One step of the code: a symbol of a model in its initial state (every model of a coding is, the
// first time it is used), or raw bits.
struct Coded_Step {
    bool raw;
    int size;  // symbols of the model, or number of bits
    int value;
};
inline Coded_Step Symbol(int alphabet, int value)
{
    return {false, alphabet, value};
}
inline Coded_Step Bits(int n, int value)
{
    return {true, n, value};
}

inline void Code_Steps(Encoder& coder, const std::vector<Coded_Step>& code)
{
    for (const Coded_Step& s : code) {
        if (s.raw) {
            coder.code_bits(s.size, s.value);
        } else {
            Adaptive_Model model;
            model.set_symbols(s.size);
            coder.code_symbol(s.value, model);
        }
    }
}

inline int Fresh_Symbol(Decoder& coder, int alphabet)
{
    Adaptive_Model model;
    model.set_symbols(alphabet);
    return coder.decode_symbol(model);
}

inline int Decode_Step(Decoder& coder, const Coded_Step& s)
{
    return s.raw ? coder.decode_bits(s.size) : Fresh_Symbol(coder, s.size);
}

// One call of a transition on the group of a case, and the decisions it takes.
struct Transition_Step {
    enum Kind { NODE, SIGNS, DESC, REFINE } kind;
    int state;                   // NODE, DESC: the state byte of the group
    int mask;                    // SIGNS, REFINE: the members taking part, as significance bits
    int threshold;               // NODE, REFINE: the threshold; DESC: the plane (threshold_bits)
    int result;                  // NODE, DESC: the decision returned
    int count;                   // NODE: the members found significant; SIGNS: the signs coded
    int act_value;               // SIGNS: the magnitude that the decoder gives the new members
    std::array<int, 4> rebuilt;  // SIGNS, REFINE: the members that the decoder holds after the step
};
inline Transition_Step Node(int state, int threshold, int result, int count)
{
    return {Transition_Step::NODE, state, 0, threshold, result, count, 0, {}};
}
inline Transition_Step Signs(int count, int mask, int act_value, std::array<int, 4> rebuilt)
{
    return {Transition_Step::SIGNS, 0, mask, 0, 0, count, act_value, rebuilt};
}
inline Transition_Step Desc(int state, int plane, int result)
{
    return {Transition_Step::DESC, state, 0, plane, result, 0, 0, {}};
}
inline Transition_Step Refine(int mask, int threshold, std::array<int, 4> rebuilt)
{
    return {Transition_Step::REFINE, 0, mask, threshold, 0, 0, 0, rebuilt};
}

struct Transition_Case {
    const char* what;
    std::array<int, 4> members;  // the coefficients that the encoder reads
    std::array<int, 4> entries;  // the members' descendant maxima (max_image) that the encoder reads
    std::array<int, 4> held;     // the members that the decoder holds before the steps
    std::vector<Transition_Step> steps;
    std::vector<Coded_Step> code;  // what the steps code, in order
};

// Also the code of the decoder's test of the value that a new member takes.
inline const Transition_Case STATE_ZERO_NODE = {"state 0: sixteen-valued node symbol, then the signs",
                                                {5, -3, 0, -4},
                                                {},
                                                {},
                                                {Node(0x00, 4, 0x41, 2), Signs(2, 0x41, 5, {5, 0, 0, -5})},
                                                // bit i is member i; member 0 positive, member 3 negative
                                                {Symbol(16, 0b1001), Bits(2, 0b10)}};

inline const std::vector<Transition_Case> TRANSITION_CASES = {
    STATE_ZERO_NODE,
    // Member 0 in state 1 (not tested), 1 and 3 in state 0, 2 in state 2; the decoder leaves member 0 as it is.
    {"node symbol skips significant members",
     {100, 8, -9, 7},
     {},
     {100, 0, 0, 0},
     {Node(0x21, 8, 0x14, 2), Signs(2, 0x14, 11, {100, 11, -11, 0})},
     // bit 0 member 1, bit 1 member 3, bit 2 member 2
     {Symbol(8, 0b101), Bits(2, 0b10)}},
    {"signs in member order", {-1, 0, 2, -3}, {}, {}, {Signs(3, 0x51, 2, {-2, 0, 2, -2})}, {Bits(3, 0b101)}},
    {"nothing significant yet: no group flag", {}, {4, 3, 5, 0}, {}, {Desc(0x00, 3, 0x22)}, {Symbol(16, 0b0101)}},
    {"open sets all insignificant: group flag 1 only, which ends the test",
     {},
     {3, 1, 2, 3},
     {},
     {Desc(0x01, 3, 0)},
     {Symbol(2, 1)}},
    {"group flag 0, then state 0 members before state 1",
     {},
     {4, 9, 0, 0},
     {},
     {Desc(0x01, 3, 0x0a)},
     {Symbol(2, 0), Symbol(16, 0b1001)}},
    {"a set settled: no group flag", {}, {9, 4, 0, 4}, {}, {Desc(0x06, 3, 0x88)}, {Symbol(8, 0b110)}},
    {"a set settled, nothing significant", {}, {9, 0, 1, 2}, {}, {Desc(0x06, 3, 0)}, {Symbol(8, 0)}},
    // Members 0 to 2 significant before plane 2, member 3 found in it; the decoder moves each value
    // to the lower middle of the half that its bit keeps.
    {"refinement bits are the threshold bits of the magnitudes",
     {5, -6, 13, 7},
     {},
     {5, -5, 13, 2},
     {Refine(0x15, 2, {4, -6, 12, 2}), Refine(0x40, 1, {4, -6, 12, 3})},
     {Bits(1, 0), Bits(1, 1), Bits(1, 0), Bits(1, 1)}},
    // Member 1 is 5: significant at 4 with value 5, then bits 0 at 2 and 1 at 1.
    {"refinement follows member order of the mask",
     {0, 5, 0, -6},
     {},
     {0, 5, 0, -5},
     {Refine(0x44, 2, {0, 4, 0, -6}), Refine(0x44, 1, {0, 5, 0, -6})},
     {Bits(1, 0), Bits(1, 1), Bits(1, 1), Bits(1, 0)}},
};

#endif
