// Encoder side: maximum-magnitude pyramid, encoding transitions, coding runs and parameters.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "coded_file.h"
#include "coding_test_support.h"
#include "encoder3D.h"

using testing::ExitedWithCode;

namespace {

using Bytes = std::vector<unsigned char>;

// Decodes one symbol with a model in its initial state, as every model is at the start of a run.
int Fresh_Symbol(Decoder& coder, int alphabet)
{
    Adaptive_Model model;
    model.set_symbols(alphabet);
    return coder.decode_symbol(model);
}

class Coded_Output : public Coding_Test {
  protected:
    Coded_Output() : Coding_Test("encoder_test") {}
    void TearDown() override
    {
        if (data_file.closed == 0) data_file.close_file();
        if (reader.closed == 0) reader.close_file();
    }

    void open() { data_file.open_file(name.c_str()); }
    // Ends the code written so far and opens it for reading.
    Decoder& reread()
    {
        data_file.close_file();
        reader.open_file(name.c_str());
        return reader;
    }
    static Bytes bytes(const std::string& file)
    {
        std::ifstream in(file, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }

    Decoder reader;
};

// ---------------------------------------------------------------------------------------------
// Maximum-magnitude pyramid

TEST(Max_Image_Test, ZeroVolumeWeighsThePlaneOffsets)
{
    const struct {
        Image_Coord size;
        int levels, temporal;
    } cases[] = {
        {{128, 128, 2}, 1, 1},
        {{128, 128, 2}, 2, 1},
        {{128, 128, 8}, 3, 2},
        {{256, 128, 4}, 4, 2},
    };
    for (const auto& c : cases) {
        Zero_Volume(c.size, c.levels, c.temporal);
        const int L = c.levels;
        EXPECT_EQ(Calc_Max_Image(), L + 1) << "levels " << L;
        for (int z = 0; z < c.size.z; ++z) {
            // A set's maximum is the offset of its child group: one plane below, half a plane more under member 3.
            EXPECT_EQ(max_image(0, 1, z), L) << "levels " << L << " frame " << z;
            EXPECT_EQ(max_image(1, 0, z), L) << "levels " << L << " frame " << z;
            EXPECT_EQ(max_image(1, 1, z), L - 1) << "levels " << L << " frame " << z;
            if (z < c.size.z / 2) {
                EXPECT_EQ(max_image(0, 0, z), L + 1) << "levels " << L << " frame " << z;
            }
        }
    }
}

TEST(Max_Image_Test, SingleCoefficientReachesEveryAncestorEntry)
{
    struct Entry {
        int x, y, z, value;
    };
    const struct {
        const char* what;
        Image_Coord size;
        int levels, temporal;
        Entry coefficient;  // value of the one nonzero cell
        int planes;
        std::vector<Entry> entries;
    } cases[] = {
        // rx = 32: root member 3 at (1, 1) -> group (32, 32) -> member (33, 32) -> group (66, 64).
        {"finest level under member 3",
         {128, 128, 2},
         2,
         1,
         {66, 64, 0, 100},
         7,
         {{33, 32, 0, 7}, {1, 1, 0, 7}, {32, 32, 0, 0}, {1, 1, 1, 1}, {0, 1, 0, 2}, {0, 0, 0, 3}}},
        {"same place in the temporal child",
         {128, 128, 2},
         2,
         1,
         {66, 64, 1, 100},
         7,
         {{33, 32, 1, 7}, {1, 1, 1, 7}, {1, 1, 0, 1}, {0, 0, 0, 7}}},
        // A member 0 entry covers the descendants only, not the member itself.
        {"root band member", {128, 128, 2}, 2, 1, {0, 0, 0, -16}, 8, {{0, 0, 0, 3}, {0, 1, 0, 2}, {1, 1, 0, 1}}},
        {"root band member 3", {128, 128, 2}, 2, 1, {1, 1, 1, 5}, 6, {{0, 0, 0, 6}, {1, 1, 1, 1}}},
        // rz = 2, hz = 4: frame 1 -> frame 3 -> frames 6 and 7.
        {"two temporal levels",
         {128, 128, 8},
         2,
         2,
         {0, 0, 7, 1000},
         13,
         {{0, 0, 3, 13}, {0, 0, 1, 13}, {0, 0, 0, 3}, {0, 0, 2, 3}}},
        {"two temporal levels, spatial set",
         {128, 128, 8},
         2,
         2,
         {32, 0, 6, 3},
         4,
         {{1, 0, 6, 4}, {0, 0, 3, 4}, {0, 0, 1, 4}, {0, 0, 0, 3}}},
        // One spatial level: the children are the finest groups and get no entries of their own.
        {"one spatial level", {128, 128, 2}, 1, 1, {65, 64, 0, 9}, 4, {{1, 1, 0, 4}, {1, 0, 0, 1}, {0, 0, 0, 2}}},
    };
    for (const auto& c : cases) {
        Zero_Volume(c.size, c.levels, c.temporal);
        Cell(c.coefficient.x, c.coefficient.y, c.coefficient.z) = c.coefficient.value;
        EXPECT_EQ(Calc_Max_Image(), c.planes) << c.what;
        for (const Entry& e : c.entries)
            EXPECT_EQ(max_image(e.x, e.y, e.z), e.value) << c.what << " at " << e.x << ", " << e.y << ", " << e.z;
    }
}

TEST(Max_Image_Test, HalfSizeVolumeRefusesNarrowSources)
{
    image.reset({121, 128, 4}, 1, 1);  // allocated 128 wide
    pyramid_levels = 1;
    temporal_levels = 1;
    pyramid_dim = image.pyramid_dim;
    EXPECT_EQ(Calc_Max_Image(), 2);

    image.reset({120, 128, 4}, 1, 1);
    pyramid_dim = image.pyramid_dim;
    EXPECT_EXIT(Calc_Max_Image(), ExitedWithCode(1), "Error: < Image_BW > dimension is too small or negative");
    image.reset({128, 120, 4}, 1, 1);
    pyramid_dim = image.pyramid_dim;
    EXPECT_EXIT(Calc_Max_Image(), ExitedWithCode(1), "Error: < Image_BW > dimension is too small or negative");
}

// ---------------------------------------------------------------------------------------------
// Encoding transitions

class Transitions : public Coded_Output {
  protected:
    void SetUp() override
    {
        Coded_Output::SetUp();
        Zero_Volume({64, 64, 1}, 1, 1);
        max_image.allocate({64, 64, 1});
        open();
    }
    void members(int v0, int v1, int v2, int v3)
    {
        const int v[4] = {v0, v1, v2, v3};
        for (int i = 0; i < 4; ++i) Member(image, pos, i) = v[i];
    }
    const Image_Coord pos = {2, 4, 0};
};

TEST_F(Transitions, NodeInStateZeroCodesSixteenValuedSymbolAndSigns)
{
    members(5, -3, 0, -4);
    threshold = 4;
    int count = -1;
    EXPECT_EQ(Node_Transition(0, pos, &count), 0x41);
    EXPECT_EQ(count, 2);
    Output_Signs(count, 0x41, pos);
    EXPECT_EQ(data_file.symbol_count, 2u);

    Decoder& coded = reread();
    EXPECT_EQ(Fresh_Symbol(coded, 16), 0b1001);  // bit i is member i
    EXPECT_EQ(coded.decode_bits(2), 0b10);       // member 0 positive, member 3 negative
}

TEST_F(Transitions, NodeSymbolSkipsSignificantMembers)
{
    // Member 0 in state 1 (not tested), 1 and 3 in state 0, 2 in state 2.
    members(100, 8, -9, 7);
    threshold = 8;
    int count = -1;
    EXPECT_EQ(Node_Transition(0x21, pos, &count), 0x14);
    EXPECT_EQ(count, 2);
    Output_Signs(count, 0x14, pos);
    members(-1, 0, 2, -3);
    Output_Signs(3, 0x51, pos);

    Decoder& coded = reread();
    EXPECT_EQ(Fresh_Symbol(coded, 8), 0b101);  // bit 0 member 1, bit 1 member 3, bit 2 member 2
    EXPECT_EQ(coded.decode_bits(2), 0b10);
    EXPECT_EQ(coded.decode_bits(3), 0b101);  // signs in member order: 0, 2, 3
}

TEST_F(Transitions, DescendantSymbolAndGroupFlag)
{
    struct Symbol {
        int alphabet, value;
    };
    const struct {
        const char* what;
        int state;
        int entries[4];
        int result;
        std::vector<Symbol> coded;
    } cases[] = {
        {"nothing significant yet: no group flag", 0x00, {4, 3, 5, 0}, 0x22, {{16, 0b0101}}},
        {"open sets all insignificant: group flag 1 only", 0x01, {3, 1, 2, 3}, 0, {{2, 1}}},
        {"group flag 0, then state 0 members before state 1", 0x01, {4, 9, 0, 0}, 0x0a, {{2, 0}, {16, 0b1001}}},
        {"a set settled: no group flag", 0x06, {9, 4, 0, 4}, 0x88, {{8, 0b110}}},
        {"a set settled, nothing significant", 0x06, {9, 0, 1, 2}, 0, {{8, 0}}},
    };
    threshold_bits = 3;
    for (const auto& c : cases) {
        Setup_Models();
        if (data_file.closed == 1) open();
        for (int i = 0; i < 4; ++i) max_image(pos.x + SHF_x[i], pos.y + SHF_y[i], pos.z) = uint8_t(c.entries[i]);
        EXPECT_EQ(Desc_Transition(c.state, pos), c.result) << c.what;
        EXPECT_EQ(data_file.symbol_count, c.coded.size()) << c.what;
        Decoder& coded = reread();
        for (const Symbol& s : c.coded) EXPECT_EQ(Fresh_Symbol(coded, s.alphabet), s.value) << c.what;
        coded.close_file();
    }
}

TEST_F(Transitions, GroupFlagModelFollowsTheStateZeroCount)
{
    // Three members in state 0 select group model 3; its statistics show the flag was counted there.
    threshold_bits = 7;
    EXPECT_EQ(Desc_Transition(0x01, pos), 0);
    EXPECT_EQ(group_model[3].cum_freq[0], 3);
    for (int n : {0, 1, 2, 4}) EXPECT_EQ(group_model[n].cum_freq[0], 2) << n;
}

TEST_F(Transitions, RefinementBitsAreTheThresholdBitsOfTheMagnitudes)
{
    members(5, -6, 13, 7);
    threshold = 2;
    Process_Bits(0x15, pos);  // member 3 not significant before this plane
    threshold = 1;
    Process_Bits(0x40, pos);
    EXPECT_EQ(data_file.symbol_count, 4u);

    Decoder& coded = reread();
    for (int bit : {0, 1, 0, 1}) EXPECT_EQ(coded.decode_bits(1), bit);
}

// ---------------------------------------------------------------------------------------------
// Coding runs

// A zero volume, one level of each kind, 128 x 128 x 2: 1024 roots in frame 0, their temporal
// children in frame 1. Every set's maximum is its child group's offset, so the planes go:
//   plane 1: each root:  group flag 0, descendant symbol 1 (member 0); node tests code nothing;
//            each temporal child: descendant symbol 0 over members 1 to 3;
//   plane 0: each root, then each temporal child: descendant symbol 3 (members 1 and 2), whose
//            children are leaves above plane 0 and code nothing.
TEST_F(Coded_Output, ZeroVolumeCodesOnlyTheSetsThatItsOffsetsMakeSignificant)
{
    Zero_Volume({128, 128, 2}, 1, 1);
    threshold_bits = Calc_Max_Image();
    ASSERT_EQ(threshold_bits, 2);
    byte_budget = 1 << 30;
    open();
    code_time.start();
    Process_Image();
    EXPECT_EQ(threshold_bits, -1);
    EXPECT_EQ(code_time.running, 0);
    EXPECT_EQ(data_file.symbol_count, 5u * 1024);

    Decoder& coded = reread();
    Adaptive_Model group, root_desc, child_desc;
    group.set_symbols(2);
    root_desc.set_symbols(16);
    child_desc.set_symbols(8);
    int wrong = 0;
    for (int i = 0; i < 1024; ++i) {
        wrong += coded.decode_symbol(group) != 0;
        wrong += coded.decode_symbol(root_desc) != 1;
    }
    for (int i = 0; i < 1024; ++i) wrong += coded.decode_symbol(child_desc) != 0;
    for (int i = 0; i < 2048; ++i) wrong += coded.decode_symbol(child_desc) != 3;
    EXPECT_EQ(wrong, 0);
}

class Coding_Runs : public Coded_Output {
  protected:
    // 128 x 128 x 4 with two levels of each kind: larger values in the coarser bands.
    static void Random_Volume(unsigned seed)
    {
        Zero_Volume({128, 128, 4}, 2, 2);
        std::mt19937 rng(seed);
        for (int x = 0; x < 128; ++x)
            for (int y = 0; y < 128; ++y)
                for (int z = 0; z < 4; ++z) {
                    const int spread = x < 32 && y < 32 ? 400 : x < 64 && y < 64 ? 60 : 12;
                    Cell(x, y, z) = int(rng() % (2 * spread + 1)) - spread;
                }
    }
    // Codes `image` with a header, as the encoder program does; returns bytes_used before the flush.
    long code(const std::string& file, long budget)
    {
        threshold_bits = Calc_Max_Image();
        planes = threshold_bits;
        byte_budget = budget;
        data_file.open_file(file.c_str());
        Code_Header(data_file, {image.dimension, threshold_bits, 1, 0, 0, 0, pyramid_levels, temporal_levels, 0, 3});
        code_time.start();
        Process_Image();
        EXPECT_EQ(code_time.running, 0);
        const long before_flush = data_file.bytes_used;
        data_file.close_file();
        return before_flush;
    }
    int planes = 0;
};

TEST_F(Coding_Runs, AmpleBudgetCodesEveryPlane)
{
    Random_Volume(1);
    code(name, 1L << 40);
    EXPECT_EQ(threshold_bits, -1);
    EXPECT_EQ(planes, MyMagn_Val(400, 3));
    const Bytes file = bytes(name);
    EXPECT_EQ(long(file.size()), data_file.bytes_used);

    Decoder& coded = reader;
    coded.open_file(name.c_str());
    const Coded_Header h = Decode_Header(coded);
    EXPECT_EQ(h.dimension.x, 128);
    EXPECT_EQ(h.dimension.z, 4);
    EXPECT_EQ(h.threshold_bits, planes);
    EXPECT_EQ(h.pyramid_levels, 2);
    EXPECT_EQ(h.temporal_levels, 2);

    // Every run starts from nothing: the same volume gives the same file.
    const std::string again = folder.file("again");
    code(again, 1L << 40);
    EXPECT_EQ(bytes(again), file);
}

TEST_F(Coding_Runs, SmallBudgetStopsJustPastItWithAPrefixOfTheFullCode)
{
    Random_Volume(2);
    code(name, 1L << 40);
    const Bytes full = bytes(name);
    for (long budget : {40L, 300L, 2000L}) {
        const std::string lossy = folder.file("lossy" + std::to_string(budget));
        const long written = code(lossy, budget);
        const Bytes part = bytes(lossy);
        EXPECT_GE(threshold_bits, 0) << budget;
        EXPECT_GE(written, budget);
        EXPECT_LE(long(part.size()), budget + 4);
        ASSERT_LT(part.size(), full.size());
        // Bytes written before the flush are those of the lossless code.
        EXPECT_EQ(Bytes(part.begin(), part.begin() + written), Bytes(full.begin(), full.begin() + written)) << budget;
    }
}

TEST_F(Coding_Runs, NoPlaneCodesNothing)
{
    Random_Volume(3);
    Calc_Max_Image();
    threshold_bits = 0;
    byte_budget = 1L << 40;
    open();
    code_time.start();
    Process_Image();
    EXPECT_EQ(threshold_bits, -1);
    EXPECT_EQ(data_file.symbol_count, 0u);
}

// ---------------------------------------------------------------------------------------------
// Parameters

struct Arguments {
    int count() const { return int(text.size()); }
    char** vector()
    {
        pointers.clear();
        for (std::string& w : text) pointers.push_back(w.data());
        return pointers.data();
    }

    std::vector<std::string> text;
    std::vector<char*> pointers;
};

Arguments Command(const char* x, const char* y, const char* first, const char* last, const char* rate = "0.5",
                  const char* levels = "5", const char* temporal = "2")
{
    return {{"zivovavo3D", "head", "head.cod", x, y, first, last, "1", rate, levels, temporal}, {}};
}

TEST(Parameters_Test, TenArgumentsLeaveSmoothingAtZero)
{
    Arguments smoothed{{"zivovavo3D", "head", "head.cod", "640", "480", "0", "19", "1", "0.5", "5", "2", "3"}, {}};
    int first = -1, last = -1;
    Read_Parameters(smoothed.count(), smoothed.vector(), first, last);
    EXPECT_EQ(smoothing, 3);

    Arguments args = Command("640", "480", "0", "19");
    Read_Parameters(args.count(), args.vector(), first, last);
    EXPECT_EQ(smoothing, 0);
    EXPECT_EQ(seq_keyword, args.text[1].data());  // the arguments themselves, not copies
    EXPECT_EQ(cod_file, args.text[2].data());
    EXPECT_EQ(dimension.x, 640);
    EXPECT_EQ(dimension.y, 480);
    EXPECT_EQ(dimension.z, 20);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(last, 19);
    EXPECT_EQ(pel_bytes, 1);
    EXPECT_EQ(bit_rate, 0.5f);
    EXPECT_EQ(pyramid_levels, 5);
    EXPECT_EQ(temporal_levels, 2);
    EXPECT_EQ(rate_mult, static_cast<float>(8.0 / (640.0 * 480 * 20)));
    EXPECT_EQ(byte_budget, 383999);
}

TEST(Parameters_Test, RateZeroOrBelowMeansFullRate)
{
    const struct {
        const char* rate;
        const char* pel_bytes;
        float expected;
        long budget;
    } cases[] = {
        {"0", "1", 8.0f, 6143999},
        {"-1", "1", 8.0f, 6143999},
        {"0", "2", 16.0f, 12287999},
        {"abc", "2", 16.0f, 12287999},
    };
    for (const auto& c : cases) {
        Arguments args{{"zivovavo3D", "head", "head.cod", "640", "480", "0", "19", c.pel_bytes, c.rate, "5", "2"}, {}};
        int first, last;
        Read_Parameters(args.count(), args.vector(), first, last);
        EXPECT_EQ(bit_rate, c.expected) << c.rate;
        EXPECT_EQ(byte_budget, c.budget) << c.rate;
    }
}

TEST(Parameters_Test, AcceptsTheLimitsOfTheHeader)
{
    struct {
        Arguments args;
        long budget;
    } cases[] = {
        {Command("8192", "64", "0", "3", "2", "1", "1"), 524287},
        {Command("64", "8192", "0", "3", "2", "7", "7"), 524287},
        {Command("128", "128", "0", "254", "1"), 522238},
        {Command("128", "128", "511", "511", "1"), 2047},
    };
    for (auto& c : cases) {
        int first, last;
        Read_Parameters(c.args.count(), c.args.vector(), first, last);
        EXPECT_EQ(byte_budget, c.budget) << c.args.text[3] << " x " << c.args.text[4];
    }
}

TEST(Parameters_Test, RefusesWhatTheHeaderCannotDescribe)
{
    struct {
        Arguments args;
        const char* message;
    } cases[] = {
        {Command("8193", "64", "0", "3"), "Image is too large!"},
        {Command("64", "8193", "0", "3"), "Image is too large!"},
        {Command("8193", "64", "0", "3", "0.5", "0"), "Image is too large!"},  // the size is tested first
        {Command("128", "128", "0", "3", "0.5", "0"), "number of spatial levels must be from 1 to 7"},
        {Command("128", "128", "0", "3", "0.5", "8"), "number of spatial levels must be from 1 to 7"},
        {Command("128", "128", "0", "3", "0.5", "2", "0"), "number of temporal levels must be from 1 to 7"},
        {Command("128", "128", "0", "3", "0.5", "2", "8"), "number of temporal levels must be from 1 to 7"},
        {Command("128", "128", "-1", "3"), "frame numbers must be from 0 to 511"},
        {Command("128", "128", "509", "512"), "frame numbers must be from 0 to 511"},
        {Command("128", "128", "0", "255"), "more than 255 frames cannot be coded"},
    };
    for (auto& c : cases) {
        int first, last;
        EXPECT_EXIT(Read_Parameters(c.args.count(), c.args.vector(), first, last), ExitedWithCode(1),
                    std::string("Error: ") + c.message)
            << c.args.text[3] << " x " << c.args.text[4] << ", frames " << c.args.text[5] << " to " << c.args.text[6];
    }
}

}  // namespace
