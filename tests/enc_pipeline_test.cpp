// The coding-step word and the coder pipeline: the steps of a walk coded on the coder's own thread
// give the serial coder's bytes, and stop where it stops.
#include "enc_pipeline.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "test_support.h"
#include "tree_coder.h"

namespace {

TEST(Step_Word, FieldsComeBackAsTheyWentIn)
{
    for (const Model_Table table : {Model_Table::group, Model_Table::node, Model_Table::desc})
        for (int m : {0, 4})
            for (int symbol : {0, 1, 15}) {
                const unsigned step = Step_Word::Symbol(symbol, table, m);
                EXPECT_EQ(Step_Word::Model(step), unsigned(int(table) + m));
                EXPECT_EQ(Step_Word::Symbol_Of(step), symbol);
                EXPECT_EQ(step & Step_Word::CHECK, 0u);
            }
    EXPECT_EQ(Step_Word::Model(Step_Word::Symbol(3, Model_Table::desc, SET_MODELS - 1)), unsigned(MODEL_COUNT - 1));
    for (int n = 0; n <= Step_Word::MAX_BITS; ++n) {
        const unsigned step = Step_Word::Bits(n, 0x3A5);  // wider than any count: taken modulo 2^n
        EXPECT_EQ(Step_Word::Model(step), Step_Word::RAW_BITS);
        EXPECT_EQ(Step_Word::Count(step), n);
        EXPECT_EQ(Step_Word::Value(step), 0x3A5 & ((1 << n) - 1));
        EXPECT_EQ(Step_Word::Model(step | Step_Word::CHECK), Step_Word::RAW_BITS);
    }
}

// Models of every size a step may name, fresh for each coding.
struct Model_Block {
    Model_Block()
    {
        for (int id = 0; id < MODEL_COUNT; ++id) models[id].set_symbols(2 << (id % 4));
    }
    Adaptive_Model models[MODEL_COUNT];
};

// A mix of symbols and bit groups, some of them wider than their count, as a walk could put them.
struct Step {
    int model;  // -1: bits
    int value;
    int n;
};
std::vector<Step> Random_Steps(size_t count, unsigned seed)
{
    std::mt19937 random(seed);
    std::vector<Step> steps;
    for (size_t k = 0; k < count; ++k) {
        const int model = int(random() % (MODEL_COUNT + 8)) - 8;
        if (model < 0)
            steps.push_back({-1, int(random() % 64), int(random() % (Step_Word::MAX_BITS + 1))});
        else
            steps.push_back({model, int(random() % unsigned(2 << (model % 4))), 0});
    }
    return steps;
}

// With checks after every `check_every` steps, the serial coder's bytes and whether it stopped.
std::pair<std::vector<unsigned char>, bool> Serial(const std::vector<Step>& steps, long budget, size_t check_every)
{
    Model_Block block;
    Encoder coder;
    coder.open_memory();
    bool stopped = false;
    for (size_t k = 0; k < steps.size() && !stopped; ++k) {
        const Step& s = steps[k];
        if (s.model < 0)
            coder.code_bits(s.n, s.value);
        else
            coder.code_symbol(s.value, block.models[s.model]);
        stopped = (k + 1) % check_every == 0 && coder.bytes_used >= budget;
    }
    coder.close_file();
    return {coder.memory, stopped};
}

std::pair<std::vector<unsigned char>, bool> Piped(const std::vector<Step>& steps, long budget, size_t check_every)
{
    Model_Block block;
    Encoder coder;
    coder.open_memory();
    bool stopped = false;
    {
        Step_Pipeline pipeline(coder, block.models, budget);
        for (size_t k = 0; k < steps.size(); ++k) {
            const Step& s = steps[k];
            if (s.model < 0)
                pipeline.Put_Bits(s.n, s.value);
            else
                pipeline.Put_Symbol(s.value, Model_Table::group, s.model);
            if ((k + 1) % check_every == 0 && pipeline.Budget_Check()) break;
        }
        stopped = pipeline.Finish();
    }
    coder.close_file();
    return {coder.memory, stopped};
}

// More steps than the queue's blocks hold at once, so that blocks come back and are filled again.
TEST(Step_Pipeline, CodesTheSerialCodersBytesAndStopsAtTheSameCheck)
{
    const std::vector<Step> steps = Random_Steps(600000, 1);
    const auto whole = Serial(steps, 1L << 40, 100);
    EXPECT_FALSE(whole.second);
    EXPECT_TRUE(Piped(steps, 1L << 40, 100) == whole);
    for (long budget : {1L, 5000L, long(whole.first.size()) / 2}) {
        SCOPED_TRACE(budget);
        const auto serial = Serial(steps, budget, 37);
        EXPECT_TRUE(serial.second);
        EXPECT_TRUE(Piped(steps, budget, 37) == serial);
    }
}

TEST(Step_Pipeline, MoreBitsThanAStepHoldsAreRefused)
{
    Model_Block block;
    Encoder coder;
    coder.open_memory();
    Step_Pipeline pipeline(coder, block.models, 1L << 40);
    EXPECT_TRUE(Throws([&] { pipeline.Put_Bits(Step_Word::MAX_BITS + 1, 0); }, ZV3_BAD_ARGUMENT,
                       "more bits than a coding step holds"));
    EXPECT_FALSE(pipeline.Finish());
}

// A part of a walk whose first check comes before its first step marks the step before it: the
// coding stops there, as the serial coding does.
TEST(Step_Pipeline, CheckBeforeAPartsFirstStepStopsAfterTheStepBefore)
{
    for (const bool checked : {false, true}) {
        SCOPED_TRACE(checked ? "checked" : "not checked");
        Encoder serial, coder;
        serial.open_memory();
        coder.open_memory();
        Step_Pipeline pipeline(coder, nullptr, 40);  // raw bits only
        Step_Buffer part(pipeline.stop_flag());
        for (int k = 0; k < 200; ++k) {
            serial.code_bits(4, k & 15);
            pipeline.Put_Bits(4, k & 15);
        }
        if (checked) {
            EXPECT_FALSE(part.Budget_Check());
        }
        for (int k = 0; k < 200; ++k) part.Put_Bits(4, k & 15);
        pipeline.Append(part);
        EXPECT_EQ(pipeline.Finish(), checked);
        if (checked) {
            EXPECT_EQ(coder.bytes_used, serial.bytes_used);
        } else {
            EXPECT_GT(coder.bytes_used, serial.bytes_used + 90);
        }
    }
}

}  // namespace
