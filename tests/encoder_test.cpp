// Encoder side: maximum-magnitude pyramid, encoding transitions, coding runs and parameters.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "coded_file.h"
#include "encoder3D.h"
#include "encoding_test_support.h"

using testing::ExitedWithCode;

namespace {

// Tests the encoder from the bottom up: the maximum-magnitude pyramid, single coding transitions,
// whole coding runs, and the reading of its command line. The volume and the coder come from a
// shared setup, with the maxima computed before a run because they decide the number of planes and
// which sets become significant. This fixture adds a decoder, so that code written to the test's
// file can be read back symbol by symbol. The code has to be closed before it is read, and a
// reader that a test leaves open is closed at teardown. Other tests compare whole codes byte for
// byte, from files or from memory.
class Coded_Output : public Coding_Test<Tree_Encoder, Encoder> {
  protected:
    Coded_Output() : Coding_Test("encoder_test") {}
    void TearDown() override
    {
        Coding_Test::TearDown();
        if (reader.closed == 0) reader.close_file();
    }

    void open() { data_file.open_file(name.c_str()); }
    // Ends the code written so far and opens it for reading.
    Decoder& reread()
    {
        // Closing writes out what the arithmetic coder still holds, so it has to come before the
        // reader opens the same file.
        data_file.close_file();
        reader.open_file(name.c_str());
        return reader;
    }

    Decoder reader;
};

// ---------------------------------------------------------------------------------------------
// Maximum-magnitude pyramid

class Max_Image_Test : public testing::Test, public Encoding_Setup {};

// With L spatial levels an all-zero volume still needs L + 1 planes, because the offsets count
// even where the coefficients are 0. For L = 4 that gives 5 planes, and the root entries are 5 for
// member 0, 4 for members 1 and 2, and 3 for member 3.
TEST_F(Max_Image_Test, ZeroVolumeWeighsThePlaneOffsets)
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
        EXPECT_EQ(coder.Calc_Max_Image(), L + 1) << "levels " << L;
        Magnitude_Volume& max_image = coder.max_image;
        for (int z = 0; z < c.size.z; ++z) {
            // A set's maximum is the offset of its child group: one plane below, half a plane more under member 3.
            EXPECT_EQ(max_image(0, 1, z), L) << "levels " << L << " frame " << z;
            EXPECT_EQ(max_image(1, 0, z), L) << "levels " << L << " frame " << z;
            EXPECT_EQ(max_image(1, 1, z), L - 1) << "levels " << L << " frame " << z;
            // Member 0 leads to a temporal child, which only frames in the first half have. With 8
            // frames and two temporal levels, frames 0 to 3 lead on and frames 4 to 7 end the
            // chain.
            if (z < c.size.z / 2) {
                EXPECT_EQ(max_image(0, 0, z), L + 1) << "levels " << L << " frame " << z;
            }
        }
    }
}

// One nonzero cell in a zero volume must raise the entries on its path to the root and leave the
// others at their offsets. The cases therefore list both kinds: with 100 at (66, 64, 0), entry (1,
// 1, 0) becomes 7 while (1, 1, 1) stays at 1.
TEST_F(Max_Image_Test, SingleCoefficientReachesEveryAncestorEntry)
{
    struct Entry {
        int x, y, z, value;
    };
    const struct {
        const char* what;
        Image_Coord size;
        int levels, temporal;
        Entry coefficient;  // value of the one nonzero cell
        // Result of Calc_Max_Image: the bit length of the magnitude plus the offset of its group.
        // In the finest band 100 has 7 bits and offset 0, which gives 7; in the root band of two
        // levels -16 has 5 bits and offset 3, which gives 8.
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
        // Each case rebuilds the volume, so the coefficient of the case before is gone and the
        // sizes may change.
        Zero_Volume(c.size, c.levels, c.temporal);
        Cell(c.coefficient.x, c.coefficient.y, c.coefficient.z) = c.coefficient.value;
        EXPECT_EQ(coder.Calc_Max_Image(), c.planes) << c.what;
        for (const Entry& e : c.entries)
            EXPECT_EQ(coder.max_image(e.x, e.y, e.z), e.value) << c.what << " at " << e.x << ", " << e.y << ", " << e.z;
    }
}

TEST_F(Max_Image_Test, HalfSizeVolumeRefusesNarrowSources)
{
    // The allocated width decides, not the width asked for: 121 is rounded up to 128 and passes
    // with the usual 2 planes of one level, while 120 is refused. The two refusals below test
    // width and height separately, each with the other side at 128.
    Zero_Volume({121, 128, 4}, 1, 1);  // allocated 128 wide
    EXPECT_EQ(coder.Calc_Max_Image(), 2);

    const std::string refusal = "< Image_BW > dimension is too small or negative";
    Zero_Volume({120, 128, 4}, 1, 1);
    EXPECT_TRUE(Throws([&] { coder.Calc_Max_Image(); }, ZV3_BAD_ARGUMENT, refusal));
    Zero_Volume({128, 120, 4}, 1, 1);
    EXPECT_TRUE(Throws([&] { coder.Calc_Max_Image(); }, ZV3_BAD_ARGUMENT, refusal));
}

// ---------------------------------------------------------------------------------------------
// Encoding transitions

class Transitions : public Coded_Output {
  protected:
    void SetUp() override
    {
        Coded_Output::SetUp();
        Zero_Volume({64, 64, 1}, 1, 1);
        // A 64 x 64 image is below what Calc_Max_Image accepts, so the maxima are allocated by
        // hand and each transition case fills in the four entries it needs.
        coder.max_image.allocate({64, 64, 1});
        open();
    }
    // Corner of the 2 x 2 group under test; its members lie at the offsets SHF_x and SHF_y from
    // here.
    const Image_Coord pos = {2, 4, 0};
};

// Each case from the coefficients and descendant maxima: the decisions, then the code read back.
TEST_F(Transitions, CodeTheDecisionsOfTheCoefficients)
{
    for (const Transition_Case& c : TRANSITION_CASES) {
        // Fresh statistics for each case: the models adapt as they code, so without this a case's
        // code would depend on the cases before it and would no longer match a reader that starts
        // anew.
        coder.Setup_Models();
        // SetUp has already opened the file for the first case; later cases find it closed by
        // reread() and open it again, which also restarts the symbol count checked below.
        if (data_file.closed == 1) open();
        for (int i = 0; i < 4; ++i) {
            Member(image, pos, i) = c.members[i];
            coder.max_image(pos.x + SHF_x[i], pos.y + SHF_y[i], pos.z) = uint8_t(c.entries[i]);
        }
        for (const Transition_Step& s : c.steps) {
            switch (s.kind) {
            case Transition_Step::NODE: {
                // Node and refinement steps work on the magnitude threshold, descendant steps on
                // the plane number in threshold_bits. The table keeps both in the same field, so
                // the kind of step decides where it goes.
                coder.threshold = s.threshold;
                // Starts at a value that is no valid count, so a transition that fails to set it
                // is noticed.
                int count = -1;
                EXPECT_EQ(coder.Node_Transition(s.state, pos, &count), s.result) << c.what;
                EXPECT_EQ(count, s.count) << c.what;
                break;
            }
            case Transition_Step::SIGNS:
                // Count and mask come from the table and not from the node step before, so a wrong
                // node decision does not spread into the signs.
                coder.Output_Signs(s.count, s.mask, pos);
                break;
            case Transition_Step::DESC:
                coder.threshold_bits = s.threshold;
                EXPECT_EQ(coder.Desc_Transition(s.state, pos), s.result) << c.what;
                break;
            case Transition_Step::REFINE:
                coder.threshold = s.threshold;
                coder.Process_Bits(s.mask, pos);
                break;
            }
        }
        // The table lists one entry for each coded symbol. Comparing the counts also catches
        // surplus symbols at the end, which reading back the expected ones would miss.
        EXPECT_EQ(data_file.symbol_count, c.code.size()) << c.what;

        Decoder& coded = reread();
        // The steps must be decoded in the order they were coded, since each one moves the
        // arithmetic decoder and adapts its model.
        for (const Coded_Step& s : c.code) EXPECT_EQ(Decode_Step(coded, s), s.value) << c.what;
        // The reader has to let go of the file before the next case writes to it.
        coded.close_file();
    }
}

TEST_F(Transitions, GroupFlagModelFollowsTheStateZeroCount)
{
    // Three members in state 0 select group model 3; its statistics show the flag was counted there.
    coder.threshold_bits = 7;
    EXPECT_EQ(coder.Desc_Transition(0x01, pos), 0);
    // An unused model of two symbols totals 2, one for each symbol, and counting one flag makes it
    // 3. The loop below shows that the other group models still stand at 2, so the flag went to
    // this one alone.
    EXPECT_EQ(coder.Model(Model_Table::group, 3).cum_freq[0], 3);
    for (int n : {0, 1, 2, 4}) EXPECT_EQ(coder.Model(Model_Table::group, n).cum_freq[0], 2) << n;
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
    // A set becomes significant at plane t when its maximum exceeds t. The root maxima here are 2,
    // 1, 1 and 0, so member 0 is found at plane 1, members 1 and 2 at plane 0, and member 3 at no
    // plane.
    coder.threshold_bits = coder.Calc_Max_Image();
    ASSERT_EQ(coder.threshold_bits, 2);
    // Far beyond the size of this code, so the run ends by running out of planes and not by its
    // budget.
    coder.byte_budget = 1 << 30;
    open();
    coder.Process_Image();
    EXPECT_EQ(coder.threshold_bits, -1);
    EXPECT_EQ(coder.LISP.LISP_head, nullptr);  // the run releases its list when it ends
    // Plane 1 takes two symbols for each root and one for each temporal child, plane 0 one for
    // each of both: 2 + 1 + 1 + 1 = 5 for each of the 1024 roots.
    EXPECT_EQ(data_file.symbol_count, 5u * 1024);

    Decoder& coded = reread();
    // These must mirror the encoder's choice of models, because a symbol decoded with other
    // statistics puts the decoder out of step. A root with four open members has 16 descendant
    // symbols; with member 0 settled, or absent as in a temporal child, three members leave 8.
    Adaptive_Model group, root_desc, child_desc;
    group.set_symbols(2);
    root_desc.set_symbols(16);
    child_desc.set_symbols(8);
    // Errors are summed up instead of checked one by one, as a single wrong symbol would spoil
    // those after it and flood the report.
    int wrong = 0;
    for (int i = 0; i < 1024; ++i) {
        wrong += coded.decode_symbol(group) != 0;
        wrong += coded.decode_symbol(root_desc) != 1;
    }
    for (int i = 0; i < 1024; ++i) wrong += coded.decode_symbol(child_desc) != 0;
    // Roots and temporal children share one model here, so both groups of 1024 are read in a
    // single loop. Symbol 3 sets bits 0 and 1, which stand for members 1 and 2.
    for (int i = 0; i < 2048; ++i) wrong += coded.decode_symbol(child_desc) != 3;
    EXPECT_EQ(wrong, 0);
}

// Fixture for whole runs. It writes files with a header in front, so that a run can be compared
// with another one byte for byte.
class Coding_Runs : public Coded_Output {
  protected:
    void Random_Volume(unsigned seed) { Random_Coefficients(*this, seed); }
    // Codes `image` with a header, as the encoder program does; returns bytes_used before the flush.
    long code(const std::string& file, long budget)
    {
        coder.threshold_bits = coder.Calc_Max_Image();
        // Kept aside because Process_Image counts threshold_bits down while it codes.
        planes = coder.threshold_bits;
        coder.byte_budget = budget;
        data_file.open_file(file.c_str());
        Code_Header(data_file, {image.dimension, coder.threshold_bits, 1, 0, 0, 0, coder.pyramid_levels,
                                coder.temporal_levels, 0, 3});
        coder.Process_Image();
        EXPECT_EQ(coder.LISP.LISP_head, nullptr);
        // Taken before close_file, which appends the coder's last bytes. Up to this point a
        // shortened code can be compared with the full one; the flushed bytes depend on where the
        // coding stopped.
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
    EXPECT_EQ(coder.threshold_bits, -1);
    // The largest magnitudes lie in the 32 x 32 corner, which is the root band for two levels and
    // has offset 3. Values from 256 to 400 all have 9 bits, so the exact maximum need not be drawn
    // to get 9 + 3 = 12 planes.
    EXPECT_EQ(planes, MyMagn_Val(400, 3));
    const std::string file = Read_File(name);
    EXPECT_EQ(long(file.size()), data_file.bytes_used);

    Decoder& coded = reader;
    // code() has already closed the file, so the reader opens it directly instead of through
    // reread().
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
    EXPECT_EQ(Read_File(again), file);
}

TEST_F(Coding_Runs, SmallBudgetStopsJustPastItWithAPrefixOfTheFullCode)
{
    Random_Volume(2);
    code(name, 1L << 40);
    const std::string full = Read_File(name);
    for (long budget : {40L, 300L, 2000L}) {
        const std::string lossy = folder.file("lossy" + std::to_string(budget));
        const long written = code(lossy, budget);
        const std::string part = Read_File(lossy);
        // Still at a plane of the image: the budget ended the run before the count reached -1, the
        // value after a complete run.
        EXPECT_GE(coder.threshold_bits, 0) << budget;
        EXPECT_GE(written, budget);
        // The slack of 4 bytes covers both the overshoot of the last symbols and the flush.
        EXPECT_LE(long(part.size()), budget + 4);
        // Stops here if the code was not shortened, as the prefix check below would then prove
        // nothing. The header does not hold the budget, so it is the same in both files and can be
        // part of the comparison.
        ASSERT_LT(part.size(), full.size());
        // Bytes written before the flush are those of the lossless code.
        EXPECT_EQ(part.substr(0, written), full.substr(0, written)) << budget;
    }
}

TEST_F(Coding_Runs, NoPlaneCodesNothing)
{
    Random_Volume(3);
    // Called for the maxima it builds; its plane count is dropped and replaced by 0. Process_Image
    // steps down before it codes, so it goes straight to -1 without a symbol.
    coder.Calc_Max_Image();
    coder.threshold_bits = 0;
    coder.byte_budget = 1L << 40;
    open();
    coder.Process_Image();
    EXPECT_EQ(coder.threshold_bits, -1);
    EXPECT_EQ(coder.LISP.LISP_head, nullptr);
    EXPECT_EQ(data_file.symbol_count, 0u);
}

// The passes and the maxima read 16-bit cells as they read the image's own.
TEST(Narrow_Cells, CodeTheSameAsTheImageCells)
{
    for (const auto& [size, levels, temporal] :
         {std::tuple{Image_Coord{128, 128, 4}, 2, 2}, std::tuple{Image_Coord{192, 128, 8}, 3, 1}}) {
        Memory_Coding wide(5, size, levels, temporal), narrow(5, size, levels, temporal, true);
        // Without this check both codings could run on the wide cells and the comparison would
        // pass without testing anything.
        ASSERT_NE(narrow.coder.narrow, nullptr);
        // The narrow cells were set before the maxima were computed, so this compares the pyramid
        // as well as the passes that follow.
        EXPECT_EQ(narrow.coder.threshold_bits, wide.coder.threshold_bits);
        wide.coder.Process_Image();
        narrow.coder.Process_Image();
        EXPECT_EQ(narrow.finish(), wide.finish()) << size.x << " x " << size.y << " x " << size.z;
    }
}

// A coding keeps all its state in its objects: another coding run between two of its passes
// changes neither code.
TEST(Reentrancy_Test, CodingRunBetweenThePassesOfAnotherLeavesBothCodesAsAlone)
{
    // Each call builds a new coding from the same seed, so a coding run alone and one run nested
    // start from equal states.
    auto first = [] { return Memory_Coding(1, {128, 128, 4}, 2, 2); };
    auto second = [] { return Memory_Coding(2, {192, 128, 4}, 3, 1); };
    Memory_Coding a_alone = first(), b_alone = second();
    a_alone.coder.Process_Image();
    b_alone.coder.Process_Image();
    const std::vector<unsigned char> a_code = a_alone.finish(), b_code = b_alone.finish();
    // If the two codes were equal, a mix-up between the codings could go unnoticed.
    ASSERT_NE(a_code, b_code);

    Memory_Coding a = first(), b = second();
    bool nested = false;
    // The callback runs between passes of the outer coding. The flag lets the inner one run just
    // once, in the first call, and returning true lets the outer run go on.
    a.coder.progress = [&](double) {
        if (!nested) {
            nested = true;
            b.coder.Process_Image();
        }
        return true;
    };
    a.coder.Process_Image();
    // Shows that the callback was called at all; otherwise both codings would simply have run
    // alone.
    EXPECT_TRUE(nested);
    EXPECT_EQ(a.finish(), a_code);
    EXPECT_EQ(b.finish(), b_code);
}

// ---------------------------------------------------------------------------------------------
// Parameters

struct Arguments {
    int count() const { return int(text.size()); }
    char** vector()
    {
        // Rebuilt at each call, since a copied or moved object holds its strings elsewhere and old
        // pointers would not refer to them. The result is valid while this object lives and its
        // text is unchanged.
        pointers.clear();
        for (std::string& w : text) pointers.push_back(w.data());
        return pointers.data();
    }

    std::vector<std::string> text;
    std::vector<char*> pointers;
};

// A command line of ten arguments after the program name, without smoothing and with one byte per
// pel.
Arguments Command(const char* x, const char* y, const char* first, const char* last, const char* rate = "0.5",
                  const char* levels = "5", const char* temporal = "2")
{
    return {{"zivovavo3D", "head", "head.cod", x, y, first, last, "1", rate, levels, temporal}, {}};
}

TEST(Parameters_Test, TenArgumentsLeaveSmoothingAtZero)
{
    Arguments smoothed{{"zivovavo3D", "head", "head.cod", "640", "480", "0", "19", "1", "0.5", "5", "2", "3"}, {}};
    EXPECT_EQ(Read_Parameters(smoothed.count(), smoothed.vector()).settings.header.smoothing, 3);

    Arguments args = Command("640", "480", "0", "19");
    const Encoder_Parameters p = Read_Parameters(args.count(), args.vector());
    const Coded_Header& h = p.settings.header;
    EXPECT_EQ(h.smoothing, 0);
    // The parameters point into the argument strings, so the arguments must outlive them.
    EXPECT_EQ(p.seq_keyword, args.text[1].data());  // the arguments themselves, not copies
    EXPECT_EQ(p.cod_file, args.text[2].data());
    EXPECT_EQ(h.dimension.x, 640);
    EXPECT_EQ(h.dimension.y, 480);
    // Both ends count: 19 - 0 + 1 = 20 frames.
    EXPECT_EQ(h.dimension.z, 20);
    EXPECT_EQ(h.first_frame, 0);
    EXPECT_EQ(h.last_frame, 19);
    EXPECT_EQ(h.pel_bytes, 1);
    EXPECT_EQ(p.bit_rate, 0.5f);
    EXPECT_EQ(h.pyramid_levels, 5);
    EXPECT_EQ(h.temporal_levels, 2);
    EXPECT_EQ(p.rate_mult, static_cast<float>(8.0 / (640.0 * 480 * 20)));
    // 640 * 480 * 20 pels at 0.5 bit are 3072000 bits or 384000 bytes; the budget is one byte
    // less.
    EXPECT_EQ(p.settings.byte_budget, 383999);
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
    };
    for (const auto& c : cases) {
        Arguments args{{"zivovavo3D", "head", "head.cod", "640", "480", "0", "19", c.pel_bytes, c.rate, "5", "2"}, {}};
        const Encoder_Parameters p = Read_Parameters(args.count(), args.vector());
        EXPECT_EQ(p.bit_rate, c.expected) << c.rate;
        EXPECT_EQ(p.settings.byte_budget, c.budget) << c.rate;
        EXPECT_TRUE(p.lossless) << c.rate;
    }
    // A rate that is no number is refused, not taken for 0.
    Arguments args{{"zivovavo3D", "head", "head.cod", "640", "480", "0", "19", "2", "abc", "5", "2"}, {}};
    EXPECT_THROW(Read_Parameters(args.count(), args.vector()), Codec_Error);
}

TEST(Parameters_Test, AcceptsTheLimitsOfTheHeader)
{
    // Values exactly on the limits: sides of 8192, levels 1 and 7, 255 frames, and frame number
    // 511. The first case has 8192 * 64 * 4 pels at 2 bits, which is 524288 bytes and a budget of
    // 524287.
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
        EXPECT_EQ(Read_Parameters(c.args.count(), c.args.vector()).settings.byte_budget, c.budget)
            << c.args.text[3] << " x " << c.args.text[4];
    }
}

TEST(Parameters_Test, RefusesWhatTheHeaderCannotDescribe)
{
    // Values one step past the limits accepted above. Frames 0 to 255 are 256 frames, so that
    // range is refused although both numbers are valid on their own.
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
        // Runs in a child process, because As_Program ends it as the program would; the whole
        // error stream has to match, not just a part of it.
        EXPECT_EXIT(As_Program([&] { Read_Parameters(c.args.count(), c.args.vector()); }), ExitedWithCode(1),
                    Exactly(Error_Text(c.message)))
            << c.args.text[3] << " x " << c.args.text[4] << ", frames " << c.args.text[5] << " to " << c.args.text[6];
    }
}

}  // namespace
