// Context tables, model alphabets, symbol packing, the flags word, the budget's byte count and weighted
// magnitudes of the tree coder.
#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <tuple>
#include <vector>

#include "dec_coder.h"
#include "enc_coder.h"
#include "tree_coder.h"

namespace {

using Triple = std::tuple<int, int, int>;  // members in state 0, 1 and 2

Triple Counts(int state)
{
    int n[4] = {0, 0, 0, 0};
    for (int k = 0; k < 4; ++k) ++n[(state >> (2 * k)) & 3];
    return {n[0], n[1], n[2]};
}

// Position of each triple with N0 + N1 + N2 <= 4 in lexicographic order, minus 1.
std::map<Triple, int> Enumerated_Models()
{
    std::map<Triple, int> number;
    int position = 0;
    for (int a = 0; a <= 4; ++a)
        for (int b = 0; b <= 4 - a; ++b)
            for (int c = 0; c <= 4 - a - b; ++c) number[{a, b, c}] = position++ - 1;
    return number;
}

// The context tables are constant; the models belong to each coding's state.
class Tree_Tables : public testing::Test {
  protected:
    void SetUp() override { state.Setup_Models(); }

    Image_BW image;
    Tree_State state{image};
};

TEST_F(Tree_Tables, KnownStatesSelectKnownContexts)
{
    const struct {
        int state, count0, model;
    } cases[] = {
        {0x00, 4, 33}, {0x55, 0, 13}, {0xaa, 0, 3},  {0xff, 0, -1},
        {0x05, 2, 29}, {0x11, 2, 29}, {0x44, 2, 29}, {0x57, 0, 11},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CONTEXTS.count0[c.state], c.count0) << std::hex << c.state;
        EXPECT_EQ(CONTEXTS.model_number[c.state], c.model) << std::hex << c.state;
    }
}

TEST_F(Tree_Tables, ModelNumberIsTheLexicographicPositionOfTheStateCounts)
{
    const std::map<Triple, int> expected = Enumerated_Models();
    ASSERT_EQ(expected.size(), 35u);
    for (int s = 0; s < 256; ++s) {
        EXPECT_EQ(CONTEXTS.model_number[s], expected.at(Counts(s))) << "state " << std::hex << s;
        EXPECT_EQ(CONTEXTS.count0[s], std::get<0>(Counts(s))) << "state " << std::hex << s;
    }
}

TEST_F(Tree_Tables, ModelAlphabetsCoverTheMembersLeftToTest)
{
    for (const auto& [triple, m] : Enumerated_Models()) {
        if (m < 0) continue;
        const auto [n0, n1, n2] = triple;
        EXPECT_EQ(state.Model(Model_Table::node, m).number_of_symbols, n0 + n2 > 0 ? 1 << (n0 + n2) : 0)
            << "node model " << m;
        EXPECT_EQ(state.Model(Model_Table::desc, m).number_of_symbols, n0 + n1 > 0 ? 1 << (n0 + n1) : 0)
            << "desc model " << m;
    }
    // Nothing left to test: all members significant, or all sets settled and nothing significant.
    EXPECT_EQ(state.Model(Model_Table::node, 13).cum_freq, nullptr);
    EXPECT_EQ(state.Model(Model_Table::desc, 3).cum_freq, nullptr);
    for (int n = 0; n < GROUP_MODELS; ++n) EXPECT_EQ(state.Model(Model_Table::group, n).number_of_symbols, 2);
}

TEST_F(Tree_Tables, SetupRestartsTheModelStatistics)
{
    long low = 0, high = 65535;
    state.Model(Model_Table::node, 33).new_interval(9, &low, &high);
    state.Model(Model_Table::group, 2).new_interval(1, &low, &high);
    state.Setup_Models();
    for (const Adaptive_Model* m : {&state.Model(Model_Table::node, 33), &state.Model(Model_Table::group, 2)}) {
        EXPECT_EQ(m->cum_freq[0], m->number_of_symbols);
        for (int s = 0; s < m->number_of_symbols; ++s) EXPECT_EQ(m->symbol_to_index[s], s + 1);
    }
}

TEST_F(Tree_Tables, SymbolBitsPackStateZeroMembersFirst)
{
    // Member 0 in state 1, member 1 in state 0, member 2 in state 2, member 3 in state 0.
    const auto bits_of = [](const int(&bits)[4]) { return std::vector<int>(bits, bits + 4); };
    EXPECT_EQ(bits_of(CONTEXTS.node_bits[0x21]), (std::vector<int>{0, 1, 4, 2}));
    EXPECT_EQ(bits_of(CONTEXTS.desc_bits[0x21]), (std::vector<int>{4, 1, 0, 2}));
    EXPECT_EQ(bits_of(CONTEXTS.node_bits[0x00]), (std::vector<int>{1, 2, 4, 8}));
    EXPECT_EQ(bits_of(CONTEXTS.desc_bits[0x01]), (std::vector<int>{8, 1, 2, 4}));

    // Every state: tested members take the bits of the symbol's alphabet, state 0 first, each
    // group in member order.
    for (int s = 0; s < 256; ++s) {
        for (int settled : {1, 2}) {
            const int* bits = settled == 1 ? CONTEXTS.node_bits[s] : CONTEXTS.desc_bits[s];
            int next = 1;
            for (int zero_first : {1, 0})
                for (int i = 0; i < 4; ++i) {
                    const int member_state = (s >> (2 * i)) & 3;
                    if ((member_state == 0) != (zero_first == 1)) continue;
                    const bool tested = (member_state & settled) == 0;
                    EXPECT_EQ(bits[i], tested ? next : 0) << "state " << std::hex << s << " member " << i;
                    if (tested) next <<= 1;
                }
            if (next > 1) {
                const Adaptive_Model& model =
                    state.Model(settled == 1 ? Model_Table::node : Model_Table::desc, CONTEXTS.model_number[s]);
                EXPECT_EQ(model.number_of_symbols, next) << "state " << std::hex << s;
            }
        }
    }
}

// The passes compare the budget with the bytes that the coding's own coder has written or read so
// far, which move on as it codes.
TEST(Budget_Counter_Test, IsTheOwnCodersByteCountAsItGoes)
{
    Image_BW image;
    Encoder writer, other_writer;
    const Tree_Encoder encoding(image, writer), other_encoding(image, other_writer);
    writer.open_memory();
    other_writer.open_memory();
    EXPECT_EQ(encoding.coded_bytes(), 1);  // the marker
    for (int i = 0; i < 40; ++i) {
        writer.code_bits(8, 37 * i);
        EXPECT_EQ(encoding.coded_bytes(), writer.bytes_used) << "step " << i;
    }
    writer.close_file();
    EXPECT_EQ(encoding.coded_bytes(), long(writer.memory.size()));
    EXPECT_EQ(other_encoding.coded_bytes(), 1);  // another coding's coder has not moved

    Decoder reader;
    const Tree_Decoder decoding(image, reader);
    reader.open_memory(writer.memory.data(), writer.memory.size());
    const long opened = decoding.coded_bytes();
    EXPECT_EQ(opened, reader.bytes_used);
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(reader.decode_bits(8), (37 * i) & 0xff);
        EXPECT_EQ(decoding.coded_bytes(), reader.bytes_used) << "step " << i;
    }
    EXPECT_EQ(decoding.coded_bytes(), opened + 40);
    reader.close_file();
}

// Each field of the flags word reads back alone, whatever the others hold.
TEST(Node_Flags_Test, FieldsOfTheFlagsWordStayApart)
{
    using namespace Node_Flags;
    int significant = 0, settled = 0;
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(Significant_Bit(i) & Set_Bit(i), 0) << "member " << i;
        significant |= Significant_Bit(i);
        settled |= Set_Bit(i);
    }
    EXPECT_EQ(significant, SIGNIFICANT);
    EXPECT_EQ(settled, SETS_SETTLED);
    EXPECT_EQ(significant | settled, STATES);
    for (int levels = 0; levels <= 12; ++levels) {
        // The weight of a root node: a plane per level above the finest, and one for the lowest band.
        const int root = (levels + 1) << (WEIGHT_SHIFT + 1);
        EXPECT_EQ(Plane_Offset(root), levels + 1);
        for (int news : {0, 0x01, SIGNIFICANT}) {
            const int flags = root | STATES | news << NEW_SHIFT;
            EXPECT_EQ(Plane_Offset(flags), levels + 1) << "levels " << levels;
            EXPECT_EQ(New_Significance(flags), news) << "levels " << levels;
            EXPECT_EQ(flags & STATES, STATES);
        }
    }
}

TEST(Magnitude_Test, WeightPlusBitLength)
{
    const struct {
        int value, weight, expected;
    } cases[] = {
        {0, 5, 5}, {-3, 0, 2},  {7, 1, 4},    {8, 1, 5},   {1, 0, 1},    {-1, 3, 4},       {2, 0, 2},        {3, 6, 8},
        {4, 0, 3}, {-16, 2, 7}, {256, 1, 10}, {255, 0, 8}, {-255, 0, 8}, {INT_MAX, 0, 31}, {INT_MIN, 0, 32},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MyMagn_Val(c.value, c.weight), c.expected) << "value " << c.value << " weight " << c.weight;
}

}  // namespace
