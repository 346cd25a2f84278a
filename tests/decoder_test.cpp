// Decoder side: decoding transitions rebuild the coefficients, decoding runs, and header checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "coding_test_support.h"
#include "decoder3D.h"

using testing::ExitedWithCode;

namespace {

// Writes chosen coding steps with an Encoder, for the decoding forms to read back.
class Scripted_Code : public Coding_Test<Tree_Decoder, Decoder> {
  protected:
    Scripted_Code() : Coding_Test("decoder_test") {}

    // `script` codes the steps; the counted form makes the decoder close at the last of them, so
    // that any further step ends the program.
    void write(const std::function<void(Encoder&)>& script, bool counted = false)
    {
        Encoder coder;
        if (counted) {
            coder.open_file();
            script(coder);
            coder.close_file(name.c_str());
        } else {
            coder.open_file(name.c_str());
            script(coder);
            coder.close_file();
        }
    }
    void write(const std::vector<Coded_Step>& code)
    {
        write([&](Encoder& e) { Code_Steps(e, code); });
    }
    void open() { data_file.open_file(name.c_str()); }
};

struct Models {
    explicit Models(std::initializer_list<int> alphabets)
    {
        for (int n : alphabets) {
            list.emplace_back(std::make_unique<Adaptive_Model>());
            list.back()->set_symbols(n);
        }
    }
    Adaptive_Model& operator[](int i) { return *list[i]; }
    std::vector<std::unique_ptr<Adaptive_Model>> list;
};

// ---------------------------------------------------------------------------------------------
// Decoding transitions

class Decoding_Transitions : public Scripted_Code {
  protected:
    void SetUp() override
    {
        Scripted_Code::SetUp();
        Zero_Volume({64, 64, 1}, 1, 1);
    }
    int member(int i) { return Member(image, pos, i); }
    std::array<int, 4> members() { return {member(0), member(1), member(2), member(3)}; }
    const Image_Coord pos = {2, 4, 0};
};

// Each case from its code: the same decisions as the encoder took, and the members rebuilt.
TEST_F(Decoding_Transitions, DecodeTheDecisionsAndRebuildTheMembers)
{
    for (const Transition_Case& c : TRANSITION_CASES) {
        write(c.code);
        coder.Setup_Models();
        open();
        for (int i = 0; i < 4; ++i) Member(image, pos, i) = c.held[i];
        for (const Transition_Step& s : c.steps) {
            switch (s.kind) {
            case Transition_Step::NODE: {
                int count = -1;
                EXPECT_EQ(coder.Node_Transition(s.state, pos, &count), s.result) << c.what;
                EXPECT_EQ(count, s.count) << c.what;
                break;
            }
            case Transition_Step::SIGNS:
                coder.act_value = s.act_value;
                coder.Output_Signs(s.count, s.mask, pos);
                EXPECT_EQ(members(), s.rebuilt) << c.what;
                break;
            case Transition_Step::DESC:
                EXPECT_EQ(coder.Desc_Transition(s.state, pos), s.result) << c.what;
                break;
            case Transition_Step::REFINE:
                coder.threshold = s.threshold;
                coder.Process_Bits(s.mask, pos);
                EXPECT_EQ(members(), s.rebuilt) << c.what << " at " << s.threshold;
                break;
            }
        }
        EXPECT_EQ(data_file.symbol_count, int64_t(c.code.size())) << c.what;
        data_file.close_file();
    }
}

TEST_F(Decoding_Transitions, NewMemberTakesTheLowerMiddleOfItsInterval)
{
    const struct {
        int threshold, value;
    } cases[] = {{1, 1}, {2, 2}, {4, 5}, {8, 11}, {1024, 1535}};
    for (const auto& c : cases) {
        image.reset({64, 64, 1}, 1, 1);
        write(STATE_ZERO_NODE.code);  // members 0 and 3, member 3 negative
        coder.Setup_Models();
        open();
        const int L = 1;
        Tree_Node node = Tree_Node::At(pos, L << 9);
        coder.threshold_bits = L + __builtin_ctz(c.threshold);
        coder.Node_Test(&node);
        EXPECT_EQ(coder.threshold, c.threshold);
        EXPECT_EQ(coder.act_value, c.value) << "threshold " << c.threshold;
        EXPECT_EQ(member(0), c.value);
        EXPECT_EQ(member(3), -c.value);
        EXPECT_EQ(member(1) | member(2), 0);
        EXPECT_EQ(int(node.flags), L << 9 | 0x41 << 16);  // folded in only by the refinement pass
        EXPECT_EQ(data_file.symbol_count, 2);
        data_file.close_file();
    }
}

TEST_F(Decoding_Transitions, ExhaustedNodeReadsNothing)
{
    write([](Encoder& e) { e.code_bits(8, 0xFF); });
    open();
    Tree_Node node = Tree_Node::At(pos, 3 << 9);
    coder.threshold_bits = 2;
    coder.Node_Test(&node);
    EXPECT_EQ(int(node.flags), 3 << 9 | 0x55);
    EXPECT_EQ(data_file.symbol_count, 0);
}

TEST_F(Decoding_Transitions, RefinementMovesToTheMiddleOfTheHalfKept)
{
    const struct {
        int start, threshold, bit, result;
    } cases[] = {
        {5, 2, 0, 4},   {4, 1, 1, 5},   {11, 4, 1, 13}, {11, 4, 0, 9},  {2, 1, 0, 2},
        {-5, 2, 1, -6}, {-5, 2, 0, -4}, {-5, 1, 0, -5}, {-5, 1, 1, -6}, {-11, 4, 1, -13},
    };
    write([&](Encoder& e) {
        for (const auto& c : cases) e.code_bits(1, c.bit);
    });
    open();
    for (const auto& c : cases) {
        Member(image, pos, 2) = c.start;
        coder.threshold = c.threshold;
        coder.Process_Bits(0x10, pos);
        EXPECT_EQ(member(2), c.result) << c.start << " at " << c.threshold << " with " << c.bit;
    }
}

// ---------------------------------------------------------------------------------------------
// Decoding runs

class Decoding_Runs : public Scripted_Code {
  protected:
    // 128 x 128 x 2 with one level of each kind: 1024 roots in frame 0 (x outer, y inner).
    void SetUp() override
    {
        Scripted_Code::SetUp();
        Zero_Volume({128, 128, 2}, 1, 1);
        coder.byte_budget = 1L << 40;
    }
    void run()
    {
        open();
        coder.Process_Image();
        EXPECT_EQ(coder.LISP.LISP_head, nullptr);  // the run releases its list when it ends
    }
    long Magnitude_Sum()
    {
        const Image_Coord& size = coder.pyramid_dim;
        long sum = 0;
        for (int x = 0; x < size.x; ++x)
            for (int y = 0; y < size.y; ++y)
                for (int z = 0; z < size.z; ++z) sum += std::labs(Cell(x, y, z));
        return sum;
    }
};

// What the encoder writes for a zero volume of this shape: two planes of descendant symbols.
TEST_F(Decoding_Runs, ZeroVolumeCodeDecodesToZeroReadingEveryStep)
{
    write(
        [](Encoder& e) {
            Models m{2, 16, 8};
            for (int i = 0; i < 1024; ++i) {
                e.code_symbol(0, m[0]);
                e.code_symbol(1, m[1]);
            }
            for (int i = 0; i < 1024; ++i) e.code_symbol(0, m[2]);
            for (int i = 0; i < 2048; ++i) e.code_symbol(3, m[2]);
        },
        true);
    coder.threshold_bits = 2;
    run();
    EXPECT_EQ(coder.threshold_bits, -1);
    EXPECT_EQ(data_file.closed, 1);  // closed itself at the last coded step, and read no further
    EXPECT_EQ(Magnitude_Sum(), 0);
}

// Plane 0 only. Root (0, 0) splits member 3 into the group at (64, 64), whose members 0 and 2
// become +1 and -1; root (0, 2) splits member 0 into its temporal child, which later splits its
// member 3 into (64, 66, 1), whose member 3 becomes -1. All other roots code group flag 1.
TEST_F(Decoding_Runs, SplitsFollowListOrderAndRebuildTheNewMembers)
{
    write(
        [](Encoder& e) {
            Models m{2, 16, 16, 8};  // group flag, root sets, leaf nodes, temporal child sets
            e.code_symbol(0, m[0]);
            e.code_symbol(0b1000, m[1]);
            e.code_symbol(0b0101, m[2]);
            e.code_bits(2, 0b10);
            e.code_symbol(0, m[0]);
            e.code_symbol(0b0001, m[1]);
            for (int i = 2; i < 1024; ++i) e.code_symbol(1, m[0]);
            e.code_symbol(0b100, m[3]);
            e.code_symbol(0b1000, m[2]);
            e.code_bits(1, 1);
        },
        true);
    coder.threshold_bits = 1;
    run();
    EXPECT_EQ(coder.threshold_bits, -1);
    EXPECT_EQ(data_file.closed, 1);
    EXPECT_EQ(Cell(64, 64, 0), 1);
    EXPECT_EQ(Cell(65, 64, 0), -1);
    EXPECT_EQ(Cell(65, 67, 1), -1);
    EXPECT_EQ(Magnitude_Sum(), 3);
}

// Planes 1 and 0. In plane 1 root (0, 0) splits member 1 into a leaf at the end of the list,
// which tests nothing significant and is removed by the refinement pass. In plane 0 the root
// splits member 0: its temporal child, appended where the leaf was, must still be reached by
// the descendant loop and read its own symbol, the last of the code.
TEST_F(Decoding_Runs, NodeAppendedAfterTheLastWasRemovedIsStillVisited)
{
    write(
        [](Encoder& e) {
            Models m{2, 16, 16, 8};  // group flag, root sets, leaf nodes, sets with member 0 open or closed
            e.code_symbol(0, m[0]);
            e.code_symbol(0b0010, m[1]);
            e.code_symbol(0, m[2]);
            for (int i = 1; i < 1024; ++i) e.code_symbol(1, m[0]);
            e.code_symbol(0b001, m[3]);
            for (int i = 1; i < 1024; ++i) e.code_symbol(1, m[0]);
            e.code_symbol(0, m[3]);
        },
        true);
    coder.threshold_bits = 2;
    run();
    EXPECT_EQ(coder.threshold_bits, -1);
    EXPECT_EQ(data_file.closed, 1);
    EXPECT_EQ(Magnitude_Sum(), 0);
}

TEST_F(Decoding_Runs, NoPlaneReadsNothing)
{
    write([](Encoder& e) { e.code_bits(8, 0x55); });
    coder.threshold_bits = 0;
    run();
    EXPECT_EQ(coder.threshold_bits, -1);
    EXPECT_EQ(data_file.symbol_count, 0);
}

// Any bits decode to something; the budget stops the run before the data run out.
TEST_F(Decoding_Runs, ArbitraryBitsDecodeWithinTheVolumeUpToTheBudget)
{
    Zero_Volume({128, 128, 4}, 2, 2);
    for (unsigned seed = 1; seed <= 4; ++seed) {
        image.reset({128, 128, 4}, 2, 2);
        write([seed](Encoder& e) {
            std::mt19937 rng(seed);
            for (int i = 0; i < 3000; ++i) e.code_bits(8, int(rng()));
        });
        coder.threshold_bits = 12;
        coder.byte_budget = 2000;
        run();
        EXPECT_GE(coder.threshold_bits, 0) << seed;
        EXPECT_GE(data_file.bytes_used, coder.byte_budget);
        EXPECT_EQ(data_file.garbage_bytes, 0);
        long largest = 0;
        for (int x = 0; x < 128; ++x)
            for (int y = 0; y < 128; ++y)
                for (int z = 0; z < 4; ++z) largest = std::max(largest, std::labs(Cell(x, y, z)));
        EXPECT_GT(largest, 0);
        EXPECT_LT(largest, 1 << 12);
        data_file.close_file();
    }
}

// Whatever the coded data, a member found significant at threshold t stays below 2t: with 15
// planes, 16-bit cells take every value that 32-bit cells do.
TEST_F(Decoding_Runs, ArbitraryBitsOfFifteenPlanesDecodeAlikeInNarrowCells)
{
    const Image_Coord size{128, 128, 4};
    write([](Encoder& e) {
        std::mt19937 rng(7);
        for (int i = 0; i < 40000; ++i) e.code_bits(8, int(rng()));
    });
    auto decode = [&](bool narrow) {
        Zero_Volume(size, 2, 2);
        coder.narrow = narrow ? image.zero_narrow_cells() : nullptr;
        coder.threshold_bits = 15;
        coder.byte_budget = 30000;
        run();
        data_file.close_file();
        image.widen_cells();
        std::vector<int32_t> cells;
        for (int x = 0; x < size.x; ++x)
            for (int y = 0; y < size.y; ++y)
                for (int z = 0; z < size.z; ++z) cells.push_back(Cell(x, y, z));
        return cells;
    };
    const std::vector<int32_t> wide = decode(false);
    EXPECT_EQ(decode(true), wide);
    int32_t largest = 0;
    for (int32_t v : wide) largest = std::max(largest, std::abs(v));
    EXPECT_GE(largest, 1 << 13);
}

// ---------------------------------------------------------------------------------------------
// Header checks

TEST(Header_Check_Test, RefusesHeadersNoEncoderWrites)
{
    const struct {
        const char* what;
        Image_Coord size;
        int first, last, levels, temporal;
        bool valid;
    } cases[] = {
        {"256 x 256 x 16", {256, 256, 16}, 0, 15, 5, 2, true},
        {"8192 wide", {8192, 64, 4}, 0, 3, 5, 1, true},
        {"frame range elsewhere", {128, 128, 8}, 100, 107, 6, 2, true},
        {"allocated 128 wide", {121, 121, 4}, 0, 3, 6, 1, true},
        {"192 splits 5 times", {192, 128, 4}, 0, 3, 5, 1, true},
        {"200 splits twice", {200, 128, 4}, 0, 3, 2, 1, true},
        {"below 64, any levels", {32, 40, 1}, 7, 7, 0, 0, true},
        {"8193 wide", {8193, 128, 4}, 0, 3, 1, 1, false},
        {"8193 high", {128, 8193, 4}, 0, 3, 1, 1, false},
        {"8193 high, narrow", {32, 8193, 4}, 0, 3, 1, 1, false},
        {"no frames", {128, 128, 0}, 0, -1, 1, 1, false},
        {"no frames, narrow", {32, 32, 0}, 0, -1, 1, 1, false},
        {"range longer than the frames", {128, 128, 4}, 0, 4, 1, 1, false},
        {"range shorter, narrow", {32, 32, 4}, 0, 2, 1, 1, false},
        {"no spatial level", {128, 128, 4}, 0, 3, 0, 1, false},
        {"128 does not split 7 times", {128, 128, 4}, 0, 3, 7, 1, false},
        {"192 does not split 6 times", {192, 128, 4}, 0, 3, 6, 1, false},
        {"480 does not split 5 times", {640, 480, 20}, 0, 19, 5, 2, false},
        {"200 does not split 3 times", {200, 128, 4}, 0, 3, 3, 1, false},
        {"no temporal level", {128, 128, 4}, 0, 3, 1, 0, false},
        {"6 frames, 2 temporal levels", {128, 128, 6}, 0, 5, 1, 2, false},
        {"4 frames, 2 temporal levels", {128, 128, 4}, 0, 3, 1, 2, false},
        {"2 frames, 1 temporal level", {128, 128, 2}, 0, 1, 1, 1, false},
        {"8 frames, 3 temporal levels", {128, 128, 8}, 0, 7, 1, 3, false},
    };
    for (const auto& c : cases) {
        Coded_Header header{};
        header.dimension = c.size;
        header.first_frame = c.first;
        header.last_frame = c.last;
        header.pyramid_levels = c.levels;
        header.temporal_levels = c.temporal;
        if (c.valid) {
            EXPECT_NO_THROW(Check_Header(header)) << c.what;
        } else {
            EXPECT_TRUE(Throws([&] { Check_Header(header); }, ZV3_BAD_DATA, "invalid < Decoder > file")) << c.what;
        }
    }
}

}  // namespace
