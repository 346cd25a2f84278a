// Adaptive model, arithmetic encoder and decoder: exact tables and bytes, errors, and round trips.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "aritcode.h"
#include "test_support.h"

namespace fs = std::filesystem;
using testing::ExitedWithCode;

namespace {

using Bytes = std::vector<unsigned char>;

class Coder_Files : public testing::Test {
  protected:
    static Bytes read(const std::string& name)
    {
        std::ifstream in(name, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    std::string write(const char* name, const Bytes& bytes) const
    {
        const std::string p = folder.file(name);
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return p;
    }

    const Temp_Folder folder{"aritcode_test"};
};

// The tree coder's own halving of the interval, for a refinement bit.
void Halve(Encoder& coder, int bit)
{
    const long mid = coder.low + ((coder.high - coder.low + 1) >> 1);
    if (bit)
        coder.low = mid;
    else
        coder.high = mid - 1;
    coder.update_interval();
}

std::vector<int> Table(const int* table, int n)
{
    return std::vector<int>(table, table + n);
}

// ---------------------------------------------------------------------------------------------
// Adaptive model

TEST(Adaptive_Model_Test, AlphabetOutsideTwoTo1024EndsTheProgram)
{
    for (int n : {0, 1, 1025, -3}) {
        Adaptive_Model model;
        EXPECT_EXIT(model.set_symbols(n), ExitedWithCode(1), "invalid number of < Adaptive_Model > symbols")
            << "n = " << n;
    }
}

TEST(Adaptive_Model_Test, TotalIsCappedAtThirtyTwoPerSymbolUpTo16383)
{
    const struct {
        int n, cap;
    } cases[] = {{2, 64}, {3, 96}, {16, 512}, {511, 16352}, {512, 16383}, {1024, 16383}};
    for (const auto& c : cases) {
        Adaptive_Model model;
        model.set_symbols(c.n);
        EXPECT_EQ(model.number_of_symbols, c.n);
        EXPECT_EQ(model.max_frequency, c.cap) << "n = " << c.n;
        EXPECT_EQ(model.cum_freq[0], c.n);
        EXPECT_EQ(model.cum_freq[c.n], 0);
    }
}

TEST(Adaptive_Model_Test, SameAlphabetKeepsTheBlockAndRestartsTheCounts)
{
    Adaptive_Model model;
    model.set_symbols(4);
    const int* block = model.cum_freq;
    long low = 0, high = 65535;
    model.new_interval(3, &low, &high);
    model.set_symbols(4);
    EXPECT_EQ(model.cum_freq, block);
    EXPECT_EQ(Table(model.freq, 5), (std::vector<int>{0, 1, 1, 1, 1}));
    EXPECT_EQ(Table(model.cum_freq, 5), (std::vector<int>{4, 3, 2, 1, 0}));
    EXPECT_EQ(Table(model.symbol_to_index, 4), (std::vector<int>{1, 2, 3, 4}));
}

TEST(Adaptive_Model_Test, FourSymbolExampleNarrowsAndMovesSymbolToFront)
{
    Adaptive_Model encoding, decoding;
    encoding.set_symbols(4);
    decoding.set_symbols(4);
    long low = 0, high = 65535;
    encoding.new_interval(2, &low, &high);
    EXPECT_EQ(low, 16384);
    EXPECT_EQ(high, 32767);

    long d_low = 0, d_high = 65535;
    EXPECT_EQ(decoding.select_symbol(16384, &d_low, &d_high), 2);
    EXPECT_EQ(d_low, 16384);
    EXPECT_EQ(d_high, 32767);

    for (const Adaptive_Model* m : {&encoding, &decoding}) {
        EXPECT_EQ(Table(m->freq, 5), (std::vector<int>{0, 2, 1, 1, 1}));
        EXPECT_EQ(Table(m->cum_freq, 5), (std::vector<int>{5, 3, 2, 1, 0}));
        EXPECT_EQ(m->index_to_symbol[1], 2);
        EXPECT_EQ(m->symbol_to_index[2], 1);
        EXPECT_EQ(m->symbol_to_index[0], 3);
        EXPECT_EQ(m->index_to_symbol[3], 0);
    }
}

TEST(Adaptive_Model_Test, CountsHalveOnTheUpdateAfterTheTotalReachesTheCap)
{
    Adaptive_Model model;
    model.set_symbols(2);
    for (int i = 0; i < 62; ++i) {
        long low = 0, high = 65535;
        model.new_interval(0, &low, &high);
    }
    EXPECT_EQ(Table(model.freq, 3), (std::vector<int>{0, 63, 1}));
    EXPECT_EQ(model.cum_freq[0], 64);

    long low = 0, high = 65535;
    model.new_interval(0, &low, &high);
    // The interval was cut with the total of 64, before halving.
    EXPECT_EQ(high, 65535);
    EXPECT_EQ(low, 65536 / 64);
    EXPECT_EQ(Table(model.freq, 3), (std::vector<int>{0, 33, 1}));
    EXPECT_EQ(Table(model.cum_freq, 3), (std::vector<int>{34, 1, 0}));
}

TEST(Adaptive_Model_Test, TablesStayConsistentUnderRandomUse)
{
    std::mt19937 rng(7);
    for (int n : {2, 5, 40, 1024}) {
        Adaptive_Model model;
        model.set_symbols(n);
        std::geometric_distribution<int> skewed(0.2);
        for (int step = 0; step < 20000; ++step) {
            const int symbol = std::min(n - 1, skewed(rng));
            long low = 0, high = 65535;
            model.new_interval(symbol, &low, &high);
            ASSERT_LE(low, high);
        }
        ASSERT_EQ(model.freq[0], 0);
        ASSERT_LE(model.cum_freq[0], model.max_frequency);
        ASSERT_EQ(model.cum_freq[n], 0);
        for (int i = 1; i <= n; ++i) {
            ASSERT_GE(model.freq[i], 1);
            if (i > 1) {
                ASSERT_GE(model.freq[i - 1], model.freq[i]) << "n = " << n << " index " << i;
            }
            ASSERT_EQ(model.cum_freq[i - 1], model.cum_freq[i] + model.freq[i]);
            ASSERT_EQ(model.symbol_to_index[model.index_to_symbol[i]], i);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Encoder: exact bytes

TEST_F(Coder_Files, EmptyOpenEndedCodeIsTwoBytes)
{
    Encoder coder;
    coder.open_file(folder.file("c").c_str());
    EXPECT_EQ(coder.bytes_used, 1);
    coder.close_file();
    EXPECT_EQ(read(folder.file("c")), (Bytes{0x6f, 0x02}));
    EXPECT_EQ(coder.bytes_used, 2);
}

TEST_F(Coder_Files, EmptyCountedCodeIsSixBytes)
{
    Encoder coder;
    coder.open_file();
    EXPECT_EQ(coder.bytes_used, 5);
    coder.close_file(folder.file("c").c_str());
    EXPECT_EQ(read(folder.file("c")), (Bytes{0x53, 0x00, 0x00, 0x00, 0x00, 0x02}));
    EXPECT_EQ(coder.bytes_used, 6);
}

TEST_F(Coder_Files, CodeBitsPacksTheFirstBitIntoBitZero)
{
    const struct {
        int n, value;
        Bytes file;
    } cases[] = {
        {8, 0x41, {0x6f, 0x82, 0x02}},
        {8, 0x1A5, {0x6f, 0xa5, 0x02}},  // bits above n are dropped
        {6, 0x2A, {0x6f, 0x95, 0x00}},   // the flush completes a byte: the final byte is 0
        {0, 0x7F, {0x6f, 0x02}},         // a step that codes nothing
    };
    for (const auto& c : cases) {
        Encoder coder;
        coder.open_file(folder.file("c").c_str());
        coder.code_bits(c.n, c.value);
        coder.close_file();
        EXPECT_EQ(read(folder.file("c")), c.file) << "n = " << c.n << " value " << c.value;
        EXPECT_EQ(coder.bytes_used, long(c.file.size()));
    }
}

TEST_F(Coder_Files, OwnHalvingCodesExactlyAsOneBitValues)
{
    std::mt19937 rng(3);
    std::vector<int> bits(3000);
    for (int& b : bits) b = rng() % 5 == 0;  // skewed, so that pending bits pile up
    Encoder by_bits, by_halving;
    by_bits.open_file(folder.file("a").c_str());
    by_halving.open_file(folder.file("b").c_str());
    for (int b : bits) {
        by_bits.code_bits(1, b);
        Halve(by_halving, b);
    }
    by_bits.close_file();
    by_halving.close_file();
    EXPECT_EQ(read(folder.file("a")), read(folder.file("b")));
}

TEST_F(Coder_Files, EncoderReopensAfterClosing)
{
    Encoder coder;
    coder.open_file();
    coder.code_bits(8, 0x41);
    coder.close_file(folder.file("a").c_str());
    coder.open_file(folder.file("b").c_str());
    coder.code_bits(8, 0x41);
    coder.close_file();
    EXPECT_EQ(read(folder.file("a")), (Bytes{0x53, 0, 0, 0, 1, 0x82, 0x02}));
    EXPECT_EQ(read(folder.file("b")), (Bytes{0x6f, 0x82, 0x02}));
}

// Every call that the state table refuses, from the state it refuses it in.
TEST_F(Coder_Files, EncoderRefusesCallsOutOfOrder)
{
    const std::string name = folder.file("c");
    const char* f = name.c_str();
    const struct {
        const char* what;
        std::function<void(Encoder&)> call;
        const char* message;
    } cases[] = {
        {"open-ended, open again by name",
         [f](Encoder& e) {
             e.open_file(f);
             e.open_file(f);
         },
         "file already open"},
        {"open-ended, open again counted",
         [f](Encoder& e) {
             e.open_file(f);
             e.open_file();
         },
         "file already open"},
        {"counted, open again by name",
         [f](Encoder& e) {
             e.open_file();
             e.open_file(f);
         },
         "file already open"},
        {"counted, open again counted",
         [](Encoder& e) {
             e.open_file();
             e.open_file();
         },
         "file already open"},
        {"open-ended, counted close",
         [f](Encoder& e) {
             e.open_file(f);
             e.close_file(f);
         },
         "invalid close file function"},
        {"counted, open-ended close",
         [](Encoder& e) {
             e.open_file();
             e.close_file();
         },
         "invalid command to close file"},
        {"open-ended closed, closed again",
         [f](Encoder& e) {
             e.open_file(f);
             e.close_file();
             e.close_file();
         },
         "file already closed"},
        {"counted closed, closed again",
         [f](Encoder& e) {
             e.open_file();
             e.close_file(f);
             e.close_file(f);
         },
         "file already closed"},
        {"counted closed, open-ended close",
         [f](Encoder& e) {
             e.open_file();
             e.close_file(f);
             e.close_file();
         },
         "invalid command to close file"},
        {"open-ended closed, counted close",
         [f](Encoder& e) {
             e.open_file(f);
             e.close_file();
             e.close_file(f);
         },
         "invalid close file function"},
        {"never opened, open-ended close", [](Encoder& e) { e.close_file(); }, "file already closed"},
        {"never opened, counted close", [f](Encoder& e) { e.close_file(f); }, "invalid close file function"},
    };
    for (const auto& c : cases) {
        auto coder = std::make_unique<Encoder>();
        EXPECT_EXIT(c.call(*coder), ExitedWithCode(1), std::string("Error: < Encoder > ") + c.message) << c.what;
    }
}

TEST_F(Coder_Files, UnwritableFilesEndTheProgram)
{
    const std::string missing = folder.file("no/such/folder");
    const char* message = "< Decoder > cannot write to file";
    {
        Encoder coder;
        EXPECT_EXIT(coder.open_file(missing.c_str()), ExitedWithCode(1), message);
        EXPECT_EXIT(coder.open_file(folder.path().c_str()), ExitedWithCode(1), message);
    }
    {
        Encoder coder;
        coder.open_file();
        coder.code_bits(8, 1);
        EXPECT_EXIT(coder.close_file(missing.c_str()), ExitedWithCode(1), message);
        coder.close_file(folder.file("ok").c_str());
    }
    if (fs::exists("/dev/full")) {
        Encoder full;
        EXPECT_EXIT(
            {
                full.open_file("/dev/full");
                full.close_file();
            },
            ExitedWithCode(1), message);
        EXPECT_EXIT(
            {
                full.open_file();
                full.close_file("/dev/full");
            },
            ExitedWithCode(1), message);
    }
}

// ---------------------------------------------------------------------------------------------
// Decoder

TEST_F(Coder_Files, DecoderOpensTheEmptyCodeReadingOneByteBeyondIt)
{
    Decoder coder;
    coder.open_file(write("c", {0x6f, 0x02}).c_str());
    EXPECT_EQ(coder.bytes_used, 3);
    EXPECT_EQ(coder.garbage_bytes, 1);
    EXPECT_EQ(coder.open_ended, 1);
    EXPECT_EQ(coder.symbol_limit, INT64_MAX);  // the open-ended form has no step limit
    EXPECT_EQ(coder.value, 0x40FF);            // code bits 0, 1, then zeros, then the 1 bits past the end
    coder.close_file();
    EXPECT_EQ(coder.symbol_limit, 0);
}

TEST_F(Coder_Files, DecoderReadsEightBitValue)
{
    Decoder coder;
    coder.open_file(write("c", {0x6f, 0x82, 0x02}).c_str());
    EXPECT_EQ(coder.bytes_used, 3);
    EXPECT_EQ(coder.decode_bits(8), 0x41);
    EXPECT_EQ(coder.bytes_used, 4);
    coder.close_file();
}

TEST_F(Coder_Files, DecodingPastTheEndGoesOnWithOneBitsForFourteenReads)
{
    const std::string name = write("c", {0x6f, 0x02});
    Decoder coder;
    coder.open_file(name.c_str());
    EXPECT_EQ(coder.decode_bits(8), 0x40);
    while (coder.garbage_bytes < 14) ASSERT_EQ(coder.decode_bits(8), 0xFF);
    EXPECT_EQ(coder.bytes_used, 1 + 1 + 14);
    // Each 8-bit step of 1 bits reads exactly one more byte: the fifteenth past the end.
    EXPECT_EXIT(coder.decode_bits(8), ExitedWithCode(1), "Error: < Decoder > end of file reached");
    coder.close_file();
}

TEST_F(Coder_Files, CountedCodeClosesItselfAtItsLastStep)
{
    const std::string name = folder.file("c");
    Encoder writer;
    writer.open_file();
    writer.code_bits(3, 5);
    writer.code_bits(10, 700);
    writer.code_bits(1, 1);
    writer.close_file(name.c_str());
    const Bytes file = read(name);
    ASSERT_GE(file.size(), 5u);
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 5), (Bytes{0x53, 0x00, 0x00, 0x00, 0x03}));

    Decoder coder;
    coder.open_file(name.c_str());
    EXPECT_EQ(coder.bytes_used, 7);
    EXPECT_EQ(coder.open_ended, 0);
    EXPECT_EQ(coder.symbol_limit, 3);
    EXPECT_EQ(coder.decode_bits(3), 5);
    EXPECT_EQ(coder.decode_bits(10), 700);
    EXPECT_EQ(coder.closed, 0);
    EXPECT_EQ(coder.decode_bits(1), 1);  // the step that closes still returns its value
    EXPECT_EQ(coder.closed, 1);
    EXPECT_EQ(coder.symbol_limit, 0);
    EXPECT_EXIT(coder.decode_bits(1), ExitedWithCode(1), "Error: < Decoder > file already closed");
    EXPECT_EXIT(coder.close_file(), ExitedWithCode(1), "Error: < Decoder > file already closed");

    // It opens again from the start.
    coder.open_file(name.c_str());
    EXPECT_EQ(coder.decode_bits(3), 5);
    coder.close_file();
}

TEST_F(Coder_Files, CountedFormKeepsItsWholeUnsignedCount)
{
    const struct {
        Bytes file;
        int64_t limit;
    } cases[] = {
        {{0x53, 0x01, 0x02, 0x03, 0x04, 0x00}, 0x01020304},
        {{0x53, 0xff, 0xff, 0xff, 0xff, 0x00}, 0xffffffffLL},
    };
    for (const auto& c : cases) {
        Decoder coder;
        coder.open_file(write("c", c.file).c_str());
        EXPECT_EQ(coder.symbol_limit, c.limit);
        coder.close_file();
    }
}

TEST_F(Coder_Files, DecoderRefusesBadFiles)
{
    const struct {
        const char* what;
        Bytes file;
        const char* message;
    } cases[] = {
        {"empty file", {}, "invalid < Decoder > file"},
        {"zero marker", {0x00, 0x02}, "invalid < Decoder > file"},
        {"lower-case s", {0x73, 0, 0, 0, 0, 0x02}, "invalid < Decoder > file"},
        {"upper-case O", {0x4f, 0x02}, "invalid < Decoder > file"},
        {"0xff", {0xff}, "invalid < Decoder > file"},
        {"marker only of the counted form", {0x53}, "< Encoder > cannot read from file"},
        {"count of 3 bytes", {0x53, 0, 0, 3}, "< Encoder > cannot read from file"},
    };
    for (const auto& c : cases) {
        const std::string name = write("bad", c.file);
        Decoder coder;
        EXPECT_EXIT(coder.open_file(name.c_str()), ExitedWithCode(1), std::string("Error: ") + c.message) << c.what;
    }
    Decoder coder;
    EXPECT_EXIT(coder.open_file(folder.file("missing").c_str()), ExitedWithCode(1),
                "< Encoder > cannot read from file");
    EXPECT_EXIT(coder.open_file(folder.file("no/such/folder").c_str()), ExitedWithCode(1),
                "< Encoder > cannot read from file");
    EXPECT_EXIT(coder.open_file(folder.path().c_str()), ExitedWithCode(1),
                "(< Encoder > cannot read from file|invalid < Decoder > file)");
}

TEST_F(Coder_Files, DecoderRefusesCallsOutOfOrder)
{
    const std::string name = write("c", {0x6f, 0x02});
    Decoder fresh;
    EXPECT_EXIT(fresh.close_file(), ExitedWithCode(1), "Error: < Decoder > file already closed");
    Decoder coder;
    coder.open_file(name.c_str());
    EXPECT_EXIT(coder.open_file(name.c_str()), ExitedWithCode(1), "Error: < Decoder > file already open");
    coder.close_file();
    EXPECT_EXIT(coder.close_file(), ExitedWithCode(1), "Error: < Decoder > file already closed");
}

// ---------------------------------------------------------------------------------------------
// Round trips

enum class Kind { symbol, bits, halving, halving_by_bits };

struct Step {
    Kind kind;
    int model;  // symbol: which model
    int n;      // bits: width
    int value;  // as given to the encoder
};

const int ALPHABETS[] = {2, 3, 5, 16, 17, 256, 1024};
constexpr int MODELS = int(std::size(ALPHABETS));

struct Model_Set {
    Model_Set()
    {
        for (int i = 0; i < MODELS; ++i) models[i].set_symbols(ALPHABETS[i]);
    }
    Adaptive_Model models[MODELS];
};

std::vector<Step> Random_Steps(unsigned seed, int count)
{
    std::mt19937 rng(seed);
    std::geometric_distribution<int> skewed(0.15);
    std::vector<Step> steps;
    // Markers around the payload show that the code is in step at both ends.
    steps.push_back({Kind::bits, 0, 14, 0x2A5A});
    for (int i = 0; i < count; ++i) {
        const unsigned pick = rng() % 10;
        if (pick < 5) {
            const int m = int(rng() % MODELS);
            const int n = ALPHABETS[m];
            const int s = rng() % 3 == 0 ? int(rng() % n) : std::min(n - 1, skewed(rng));
            steps.push_back({Kind::symbol, m, 0, s});
        } else if (pick < 8) {
            steps.push_back({Kind::bits, 0, int(rng() % 15), int(rng() & 0xFFFFF)});
        } else {
            const int bit = rng() % 4 == 0;  // skewed, so that pending bits pile up
            steps.push_back({pick == 8 ? Kind::halving : Kind::halving_by_bits, 0, 1, bit});
        }
    }
    steps.push_back({Kind::bits, 0, 13, 0x1357});
    return steps;
}

void Encode(Encoder& coder, const std::vector<Step>& steps)
{
    Model_Set set;
    for (const Step& s : steps) switch (s.kind) {
        case Kind::symbol:
            coder.code_symbol(s.value, set.models[s.model]);
            break;
        case Kind::bits:
            coder.code_bits(s.n, s.value);
            break;
        case Kind::halving:
        case Kind::halving_by_bits:
            Halve(coder, s.value);
            break;
        }
}

// Decodes every step and returns how many came back as they were coded.
int Decode(Decoder& coder, const std::vector<Step>& steps)
{
    Model_Set set;
    int matching = 0;
    for (const Step& s : steps) {
        int got = 0, want = s.value;
        switch (s.kind) {
        case Kind::symbol:
            got = coder.decode_symbol(set.models[s.model]);
            break;
        case Kind::bits:
            got = coder.decode_bits(s.n);
            want &= (1 << s.n) - 1;
            break;
        case Kind::halving: {
            const long range = coder.high - coder.low + 1;
            got = (2 * (coder.value - coder.low) + 1) / range != 0;
            const long mid = coder.low + (range >> 1);
            if (got)
                coder.low = mid;
            else
                coder.high = mid - 1;
            coder.update_interval();
            break;
        }
        case Kind::halving_by_bits:
            got = coder.decode_bits(1);
            break;
        }
        matching += got == want;
    }
    return matching;
}

TEST_F(Coder_Files, RandomMixesDecodeBackInBothForms)
{
    for (unsigned seed = 1; seed <= 12; ++seed) {
        const std::vector<Step> steps = Random_Steps(seed, 3000);
        const std::string open_ended = folder.file("o"), counted = folder.file("s");
        Encoder writer;
        writer.open_file(open_ended.c_str());
        Encode(writer, steps);
        writer.close_file();
        const Bytes o_file = read(open_ended);
        EXPECT_EQ(writer.bytes_used, long(o_file.size()));

        writer.open_file();
        Encode(writer, steps);
        writer.close_file(counted.c_str());
        const Bytes s_file = read(counted);
        EXPECT_EQ(writer.bytes_used, long(s_file.size()));
        ASSERT_GE(s_file.size(), 5u);
        // Same code after the marker(s); the counted form stores the number of steps.
        EXPECT_EQ(Bytes(o_file.begin() + 1, o_file.end()), Bytes(s_file.begin() + 5, s_file.end()));
        const uint32_t stored = uint32_t(s_file[1]) << 24 | s_file[2] << 16 | s_file[3] << 8 | s_file[4];
        EXPECT_EQ(stored, steps.size());

        Decoder reader;
        reader.open_file(open_ended.c_str());
        EXPECT_EQ(Decode(reader, steps), int(steps.size())) << "seed " << seed;
        // The read-ahead of 16 bits stays within two bytes past the end.
        EXPECT_LE(reader.bytes_used, long(o_file.size()) + 2);
        EXPECT_LE(reader.garbage_bytes, 2);
        reader.close_file();

        reader.open_file(counted.c_str());
        EXPECT_EQ(Decode(reader, steps), int(steps.size())) << "seed " << seed;
        EXPECT_EQ(reader.closed, 1);
    }
}

// Halvings that keep the half holding the middle of the interval never settle a bit: each owes an
// underflow bit, and the run owes far more than one group of output bits (24) carries.
TEST_F(Coder_Files, LongUnderflowRunsDecodeBack)
{
    const std::string name = folder.file("o");
    Encoder writer;
    writer.open_file(name.c_str());
    // A first symbol of three leaves a width that is no power of two, so halves need not end at the middle.
    std::vector<Step> steps = {{Kind::symbol, 1, 0, 1}};
    Model_Set set;
    writer.code_symbol(1, set.models[1]);
    int most_owed = 0;
    for (int i = 0; i < 400; ++i) {
        const long mid = writer.low + ((writer.high - writer.low + 1) >> 1);
        const int bit = mid <= 0x7FFF;
        writer.code_bits(1, bit);
        steps.push_back({Kind::bits, 0, 1, bit});
        most_owed = std::max(most_owed, writer.bits_to_follow);
    }
    steps.push_back({Kind::bits, 0, 13, 0x1357});
    writer.code_bits(13, 0x1357);
    writer.close_file();
    EXPECT_GT(most_owed, 24);

    Decoder reader;
    reader.open_file(name.c_str());
    EXPECT_EQ(Decode(reader, steps), int(steps.size()));
    reader.close_file();
}

}  // namespace
