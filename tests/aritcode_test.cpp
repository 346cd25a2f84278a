// Adaptive model, arithmetic encoder and decoder: exact tables and bytes, errors, round trips, and the
// memory forms against the file forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "aritcode.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<unsigned char>;

// The two places a decoder reads from.
enum class Source { file, memory };
const Source SOURCES[] = {Source::file, Source::memory};
const char* Name(Source source)
{
    return source == Source::file ? "file" : "memory";
}

class Coder_Files : public testing::Test {
  protected:
    static Bytes read(const std::string& name)
    {
        const std::string bytes = Read_File(name);
        return Bytes(bytes.begin(), bytes.end());
    }
    std::string write(const char* name, const Bytes& bytes) const
    {
        const std::string p = folder.file(name);
        Write_File(p, std::string(bytes.begin(), bytes.end()));
        return p;
    }
    // The memory form reads `bytes` in place, so they must outlive the opening.
    void open(Decoder& coder, Source source, const Bytes& bytes) const
    {
        if (source == Source::file)
            coder.open_file(write("in", bytes).c_str());
        else
            coder.open_memory(bytes.data(), bytes.size());
    }

    const Temp_Folder folder{"aritcode_test"};
};

// The encoder's counterpart of Decoder::decode_halving(): the interval halved by its own arithmetic.
void Halve(Coder_State& coder, int bit)
{
    const long mid = coder.low + ((coder.high - coder.low + 1) >> 1);
    if (bit)
        coder.low = mid;
    else
        coder.high = mid - 1;
    coder.update_interval();
}

// All that a decoder carries from one step to the next.
auto State(const Decoder& d)
{
    return std::tuple(d.low, d.high, d.value(), d.bytes_used, d.garbage_bytes, d.closed, d.symbol_count);
}

std::vector<int> Table(const int* table, int n)
{
    return std::vector<int>(table, table + n);
}

// ---------------------------------------------------------------------------------------------
// Adaptive model

TEST(Adaptive_Model_Test, AlphabetOutsideTwoTo1024IsRefused)
{
    for (int n : {0, 1, 1025, -3}) {
        Adaptive_Model model;
        EXPECT_TRUE(
            Throws([&] { model.set_symbols(n); }, ZV3_BAD_ARGUMENT, "invalid number of < Adaptive_Model > symbols"))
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

// The decoder's search meets the encoder's interval at both of its ends, where an off-by-one in a
// comparison shows and random code values seldom land: each step takes one end of the interval
// that the encoder gave the symbol, and the decoder must find that symbol and that interval.
TEST(Adaptive_Model_Test, EitherEndOfASymbolsIntervalSelectsIt)
{
    for (int n : {2, 3, 4, 5, 16, 17, 300}) {
        Adaptive_Model encoding, decoding;
        encoding.set_symbols(n);
        decoding.set_symbols(n);
        Random r{uint64_t(n)};
        for (int step = 0; step < 20000; ++step) {
            int symbol = 0;
            while (symbol < n - 1 && r.below(3) != 0) ++symbol;
            if (r.below(5) == 0) symbol = r.below(n);
            const long width = 0x4001 + r.below(0xC000), start = r.below(int(0x10000 - width + 1));
            long low = start, high = start + width - 1;
            encoding.new_interval(symbol, &low, &high);
            ASSERT_LE(low, high) << "n = " << n << " step " << step;
            long d_low = start, d_high = start + width - 1;
            const long value = step % 2 == 0 ? low : high;
            ASSERT_EQ(decoding.select_symbol(value, &d_low, &d_high), symbol) << "n = " << n << " step " << step;
            ASSERT_EQ(d_low, low);
            ASSERT_EQ(d_high, high);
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

TEST_F(Coder_Files, HalvingCodesAndDecodesExactlyAsOneBitValues)
{
    std::mt19937 rng(3);
    std::vector<int> skewed(3000);
    for (int& b : skewed) b = rng() % 5 == 0;  // skewed, so that pending bits pile up
    std::vector<int> one_then_zeros(25, 0);
    one_then_zeros[0] = 1;
    // Halvings alone keep the width a power of two. Symbols of three make it odd: four times the first
    // one gives an odd width that needs no renormalisation, and a 1 there followed by zeros leaves the
    // code exactly on the lower end of the upper half, where the comparison must still say 1.
    const struct {
        const char* what;
        int lead;  // times symbol 0 of three comes first
        const std::vector<int>& bits;
        bool on_the_middle;
    } cases[] = {
        {"bits alone", 0, skewed, false},
        {"after a symbol", 1, skewed, false},
        {"a 1 on the middle of an odd width", 4, one_then_zeros, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Adaptive_Model models[4];
        for (Adaptive_Model& m : models) m.set_symbols(3);
        Encoder by_bits, by_halving;
        by_bits.open_file(folder.file("a").c_str());
        by_halving.open_file(folder.file("b").c_str());
        for (int i = 0; i < c.lead; ++i) {
            by_bits.code_symbol(0, models[0]);
            by_halving.code_symbol(0, models[1]);
        }
        for (int b : c.bits) {
            by_bits.code_bits(1, b);
            Halve(by_halving, b);
        }
        by_bits.close_file();
        by_halving.close_file();
        EXPECT_EQ(read(folder.file("a")), read(folder.file("b")));

        // The decoder's halving finds each bit by a comparison where decode_bits(1) divides: the two
        // must leave the same interval and value behind at every step.
        Decoder dividing, halving;
        dividing.open_file(folder.file("a").c_str());
        halving.open_file(folder.file("a").c_str());
        for (int i = 0; i < c.lead; ++i) {
            ASSERT_EQ(dividing.decode_symbol(models[2]), 0);
            ASSERT_EQ(halving.decode_symbol(models[3]), 0);
        }
        bool met_the_middle = false;
        for (size_t i = 0; i < c.bits.size(); ++i) {
            met_the_middle |= 2 * (halving.value() - halving.low) + 1 == halving.high - halving.low + 1;
            ASSERT_EQ(dividing.decode_bits(1), c.bits[i]) << "bit " << i;
            ASSERT_EQ(halving.decode_halving(), c.bits[i]) << "bit " << i;
            ASSERT_EQ(State(halving), State(dividing)) << "bit " << i;
        }
        if (c.on_the_middle) {
            EXPECT_TRUE(met_the_middle);
        }
        dividing.close_file();
        halving.close_file();
    }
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
        {"memory, open again in memory",
         [](Encoder& e) {
             e.open_memory();
             e.open_memory();
         },
         "file already open"},
        {"memory, open again by name",
         [f](Encoder& e) {
             e.open_memory();
             e.open_file(f);
         },
         "file already open"},
        {"open-ended, open again in memory",
         [f](Encoder& e) {
             e.open_file(f);
             e.open_memory();
         },
         "file already open"},
        {"counted, open again in memory",
         [](Encoder& e) {
             e.open_file();
             e.open_memory();
         },
         "file already open"},
        {"memory, counted close",
         [f](Encoder& e) {
             e.open_memory();
             e.close_file(f);
         },
         "invalid close file function"},
        {"memory closed, closed again",
         [](Encoder& e) {
             e.open_memory();
             e.close_file();
             e.close_file();
         },
         "file already closed"},
    };
    for (const auto& c : cases) {
        auto coder = std::make_unique<Encoder>();
        EXPECT_TRUE(Throws([&] { c.call(*coder); }, ZV3_BAD_ARGUMENT, std::string("< Encoder > ") + c.message))
            << c.what;
    }
}

TEST_F(Coder_Files, UnwritableFilesAreAnError)
{
    const std::string missing = folder.file("no/such/folder");
    const std::string message = "< Encoder > cannot write to file";
    {
        Encoder coder;
        EXPECT_TRUE(Throws([&] { coder.open_file(missing.c_str()); }, ZV3_BAD_ARGUMENT, message));
        EXPECT_TRUE(Throws([&] { coder.open_file(folder.path().c_str()); }, ZV3_BAD_ARGUMENT, message));
    }
    {
        Encoder coder;
        coder.open_file();
        coder.code_bits(8, 1);
        EXPECT_TRUE(Throws([&] { coder.close_file(missing.c_str()); }, ZV3_BAD_ARGUMENT, message));
    }
    if (fs::exists("/dev/full")) {
        EXPECT_TRUE(Throws(
            [] {
                Encoder full;
                full.open_file("/dev/full");
                full.close_file();
            },
            ZV3_BAD_ARGUMENT, message));
        EXPECT_TRUE(Throws(
            [] {
                Encoder full;
                full.open_file();
                full.close_file("/dev/full");
            },
            ZV3_BAD_ARGUMENT, message));
    }
}

// ---------------------------------------------------------------------------------------------
// Decoder, reading a file or the same bytes in memory

TEST_F(Coder_Files, DecoderOpensTheEmptyCodeReadingOneByteBeyondIt)
{
    const Bytes code = {0x6f, 0x02};
    for (Source source : SOURCES) {
        SCOPED_TRACE(Name(source));
        Decoder coder;
        open(coder, source, code);
        EXPECT_EQ(coder.bytes_used, 3);
        EXPECT_EQ(coder.garbage_bytes, 1);
        EXPECT_EQ(coder.open_ended, 1);
        EXPECT_EQ(coder.symbol_limit, INT64_MAX);  // the open-ended form has no step limit
        EXPECT_EQ(coder.value(), 0x40FF);          // code bits 0, 1, then zeros, then the 1 bits past the end
        coder.close_file();
        EXPECT_EQ(coder.symbol_limit, 0);
    }
}

TEST_F(Coder_Files, DecoderReadsEightBitValue)
{
    const Bytes code = {0x6f, 0x82, 0x02};
    for (Source source : SOURCES) {
        SCOPED_TRACE(Name(source));
        Decoder coder;
        open(coder, source, code);
        EXPECT_EQ(coder.bytes_used, 3);
        EXPECT_EQ(coder.decode_bits(8), 0x41);
        EXPECT_EQ(coder.bytes_used, 4);
        coder.close_file();
    }
}

TEST_F(Coder_Files, DecodingPastTheEndGoesOnWithOneBitsForFourteenReads)
{
    const Bytes code = {0x6f, 0x02};
    for (Source source : SOURCES) {
        SCOPED_TRACE(Name(source));
        Decoder coder;
        open(coder, source, code);
        EXPECT_EQ(coder.decode_bits(8), 0x40);
        while (coder.garbage_bytes < 14) ASSERT_EQ(coder.decode_bits(8), 0xFF);
        EXPECT_EQ(coder.bytes_used, 1 + 1 + 14);
        // Each 8-bit step of 1 bits reads exactly one more byte: the fifteenth past the end.
        EXPECT_TRUE(Throws([&] { coder.decode_bits(8); }, ZV3_TRUNCATED_DATA, "< Decoder > end of file reached"));
        coder.close_file();
    }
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

    for (Source source : SOURCES) {
        SCOPED_TRACE(Name(source));
        Decoder coder;
        open(coder, source, file);
        EXPECT_EQ(coder.bytes_used, 7);
        EXPECT_EQ(coder.open_ended, 0);
        EXPECT_EQ(coder.symbol_limit, 3);
        EXPECT_EQ(coder.decode_bits(3), 5);
        EXPECT_EQ(coder.decode_bits(10), 700);
        EXPECT_EQ(coder.closed, 0);
        EXPECT_EQ(coder.decode_bits(1), 1);  // the step that closes still returns its value
        EXPECT_EQ(coder.closed, 1);
        EXPECT_EQ(coder.symbol_limit, 0);
        EXPECT_TRUE(Throws([&] { coder.decode_bits(1); }, ZV3_BAD_ARGUMENT, "< Decoder > file already closed"));
        EXPECT_TRUE(Throws([&] { coder.close_file(); }, ZV3_BAD_ARGUMENT, "< Decoder > file already closed"));

        // It opens again from the start.
        open(coder, source, file);
        EXPECT_EQ(coder.decode_bits(3), 5);
        coder.close_file();
    }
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
    for (const auto& c : cases)
        for (Source source : SOURCES) {
            Decoder coder;
            open(coder, source, c.file);
            EXPECT_EQ(coder.symbol_limit, c.limit) << Name(source);
            coder.close_file();
        }
}

TEST_F(Coder_Files, DecoderRefusesBadFiles)
{
    const struct {
        const char* what;
        Bytes file;
        zv3_status code;
        const char* message;
    } cases[] = {
        {"empty file", {}, ZV3_BAD_DATA, "invalid < Decoder > file"},
        {"zero marker", {0x00, 0x02}, ZV3_BAD_DATA, "invalid < Decoder > file"},
        {"lower-case s", {0x73, 0, 0, 0, 0, 0x02}, ZV3_BAD_DATA, "invalid < Decoder > file"},
        {"upper-case O", {0x4f, 0x02}, ZV3_BAD_DATA, "invalid < Decoder > file"},
        {"0xff", {0xff}, ZV3_BAD_DATA, "invalid < Decoder > file"},
        {"marker only of the counted form", {0x53}, ZV3_TRUNCATED_DATA, "< Encoder > cannot read from file"},
        {"count of 3 bytes", {0x53, 0, 0, 3}, ZV3_TRUNCATED_DATA, "< Encoder > cannot read from file"},
    };
    const Bytes good = {0x6f, 0x82, 0x02};
    for (const auto& c : cases)
        for (Source source : SOURCES) {
            Decoder coder;
            EXPECT_TRUE(Throws([&] { open(coder, source, c.file); }, c.code, c.message))
                << c.what << ", " << Name(source);
            // A refused opening leaves the decoder closed, free to open good code.
            open(coder, source, good);
            EXPECT_EQ(coder.decode_bits(8), 0x41) << c.what << ", " << Name(source);
            coder.close_file();
        }
    Decoder coder;
    const std::string cannot_read = "< Encoder > cannot read from file";
    EXPECT_TRUE(Throws([&] { coder.open_file(folder.file("missing").c_str()); }, ZV3_BAD_ARGUMENT, cannot_read));
    EXPECT_TRUE(Throws([&] { coder.open_file(folder.file("no/such/folder").c_str()); }, ZV3_BAD_ARGUMENT, cannot_read));
    // A folder opens on some systems and then reads nothing.
    EXPECT_TRUE(Throws([&] { coder.open_file(folder.path().c_str()); }, ZV3_BAD_ARGUMENT, cannot_read) ||
                Throws([&] { coder.open_file(folder.path().c_str()); }, ZV3_BAD_DATA, "invalid < Decoder > file"));
}

TEST_F(Coder_Files, DecoderRefusesCallsOutOfOrder)
{
    const Bytes code = {0x6f, 0x02};
    const std::string already_open = "< Decoder > file already open";
    const std::string already_closed = "< Decoder > file already closed";
    Decoder fresh;
    EXPECT_TRUE(Throws([&] { fresh.close_file(); }, ZV3_BAD_ARGUMENT, already_closed));
    for (Source first : SOURCES)
        for (Source second : SOURCES) {
            SCOPED_TRACE(std::string(Name(first)) + " open, then " + Name(second));
            Decoder coder;
            open(coder, first, code);
            EXPECT_TRUE(Throws([&] { open(coder, second, code); }, ZV3_BAD_ARGUMENT, already_open));
            coder.close_file();
            EXPECT_TRUE(Throws([&] { coder.close_file(); }, ZV3_BAD_ARGUMENT, already_closed));
        }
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

void Encode_Step(Coder_State& coder, Model_Set& set, const Step& s)
{
    switch (s.kind) {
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

void Encode(Encoder& coder, const std::vector<Step>& steps)
{
    Model_Set set;
    for (const Step& s : steps) Encode_Step(coder, set, s);
}

int Decode_Step(Decoder& coder, Model_Set& set, const Step& s)
{
    switch (s.kind) {
    case Kind::symbol:
        return coder.decode_symbol(set.models[s.model]);
    case Kind::bits:
        return coder.decode_bits(s.n);
    case Kind::halving:
        return coder.decode_halving();
    case Kind::halving_by_bits:
        return coder.decode_bits(1);
    }
    return -1;
}

// The value of a step as it comes back.
int Wanted(const Step& s)
{
    return s.kind == Kind::bits ? s.value & ((1 << s.n) - 1) : s.value;
}

// Decodes every step and returns how many came back as they were coded.
int Decode(Decoder& coder, const std::vector<Step>& steps)
{
    Model_Set set;
    int matching = 0;
    for (const Step& s : steps) matching += Decode_Step(coder, set, s) == Wanted(s);
    return matching;
}

// Decodes the steps with both decoders side by side, expecting the same value and state at every
// step and the same error at the same step. Returns how many steps came back as they were coded, up
// to the error (its text in `error`, empty when there is none) or to where the two part.
int Decode_Alike(Decoder& a, Decoder& b, const std::vector<Step>& steps, std::string* error)
{
    Model_Set set_a, set_b;
    int matching = 0;
    error->clear();
    for (size_t i = 0; i < steps.size(); ++i) {
        int got_a = 0, got_b = 0;
        std::string error_b;
        try {
            got_a = Decode_Step(a, set_a, steps[i]);
        } catch (const Codec_Error& e) {
            *error = e.what();
        }
        try {
            got_b = Decode_Step(b, set_b, steps[i]);
        } catch (const Codec_Error& e) {
            error_b = e.what();
        }
        EXPECT_EQ(*error, error_b) << "step " << i;
        if (!error->empty() || !error_b.empty()) break;
        EXPECT_EQ(got_a, got_b) << "step " << i;
        EXPECT_EQ(State(a), State(b)) << "step " << i;
        if (got_a != got_b || State(a) != State(b)) break;
        matching += got_a == Wanted(steps[i]);
    }
    return matching;
}

// The open-ended and the counted code of `steps`, as files `o` and `s` of the folder.
void Code_Both_Forms(const Temp_Folder& folder, const std::vector<Step>& steps)
{
    Encoder writer;
    writer.open_file(folder.file("o").c_str());
    Encode(writer, steps);
    writer.close_file();
    writer.open_file();
    Encode(writer, steps);
    writer.close_file(folder.file("s").c_str());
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

// Steps from a generator that every platform runs alike, for codes whose bytes are pinned: symbols
// of every alphabet, skewed so that the models reorder their symbols and halve their counts, values of
// every width up to 14, the most that an interval always holds, and skewed halvings that leave bits owed.
std::vector<Step> Portable_Steps(uint64_t seed, int count)
{
    Random r{seed};
    std::vector<Step> steps;
    for (int i = 0; i < count; ++i) {
        const int pick = r.below(10);
        if (pick < 6) {
            const int m = r.below(MODELS), n = ALPHABETS[m];
            int s = 0;
            if (r.below(4) == 0)
                s = r.below(n);
            else
                while (s < n - 1 && r.below(6) != 0) ++s;
            steps.push_back({Kind::symbol, m, 0, s});
        } else if (pick < 8) {
            steps.push_back({Kind::bits, 0, r.below(15), int(r.next() & 0xFFFF)});
        } else {
            steps.push_back({Kind::halving, 0, 1, r.below(5) == 0});
        }
    }
    return steps;
}

uint64_t Fnv1a(const Bytes& bytes)
{
    uint64_t h = 0xcbf29ce484222325;
    for (unsigned char b : bytes) h = (h ^ b) * 0x100000001b3;
    return h;
}

// The coded bytes are the format: these codes long enough for the largest models to halve their
// counts keep the size and the hash they had, and decode back.
TEST_F(Coder_Files, PortableMixesKeepTheirExactBytes)
{
    const struct {
        uint64_t seed;
        int count;
        size_t size;
        uint64_t hash;
    } cases[] = {
        {1, 1000, 496, 13657727524770006645u},
        {2, 30000, 13954, 12316975303462675005u},
        {3, 400000, 182963, 16991680430530368007u},
    };
    for (const auto& c : cases) {
        const std::vector<Step> steps = Portable_Steps(c.seed, c.count);
        Encoder writer;
        writer.open_memory();
        Encode(writer, steps);
        writer.close_file();
        EXPECT_EQ(writer.memory.size(), c.size) << "seed " << c.seed;
        EXPECT_EQ(Fnv1a(writer.memory), c.hash) << "seed " << c.seed;
        Decoder reader;
        reader.open_memory(writer.memory.data(), writer.memory.size());
        EXPECT_EQ(Decode(reader, steps), int(steps.size())) << "seed " << c.seed;
        reader.close_file();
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

// The renormalisation as the textbook coder does it, one doubling at a time: a settled bit while
// the interval lies in one half, an underflow step while it straddles the middle within the
// quarters around it.
struct Doubled {
    int settled = 0, underflow = 0;
    long low, high;
};
Doubled Plain_Renormalisation(long low, long high)
{
    using namespace Coder_Interval;
    Doubled d{0, 0, low, high};
    for (;;) {
        if (d.high < HALF) {
            ++d.settled;
        } else if (d.low >= HALF) {
            d.low -= HALF;
            d.high -= HALF;
            ++d.settled;
        } else if (d.low >= FIRST_QTR && d.high < HALF + FIRST_QTR) {
            d.low -= FIRST_QTR;
            d.high -= FIRST_QTR;
            ++d.underflow;
        } else {
            return d;
        }
        d.low = 2 * d.low;
        d.high = 2 * d.high + 1;
    }
}

// The closed forms of both sides against the loop, on every pair of ends around the halves and
// quarters and a sample of all the others (the whole of the 2^31 intervals agrees as well; too
// slow for a unit test).
TEST(Coder_Interval_Test, ClosedFormRenormalisationIsThePlainLoops)
{
    using namespace Coder_Interval;
    std::vector<long> ends;
    for (long edge : {0L, FIRST_QTR, HALF, HALF + FIRST_QTR, TOP_VALUE + 1})
        for (long d = -3; d <= 3; ++d)
            if (edge + d >= 0 && edge + d <= TOP_VALUE) ends.push_back(edge + d);
    std::vector<std::pair<long, long>> intervals;
    for (long low : ends)
        for (long high : ends)
            if (low < high) intervals.emplace_back(low, high);
    std::mt19937 random(21);
    while (intervals.size() < 3000000) {
        const long a = long(random() & 0xFFFF), b = long(random() & 0xFFFF);
        if (a != b) intervals.emplace_back(std::min(a, b), std::max(a, b));
    }
    for (const auto& [low, high] : intervals) {
        const Doubled plain = Plain_Renormalisation(low, high);
        const int settled = Settled_Bits(low, high);
        const int underflow = Underflow_Bits(low, high, settled);
        long closed_low = low, closed_high = high;
        Renormalise(closed_low, closed_high, Doublings(low, high));
        if (settled != plain.settled || underflow != plain.underflow ||
            Doublings(low, high) != plain.settled + plain.underflow || closed_low != plain.low ||
            closed_high != plain.high)
            FAIL() << "interval " << low << " to " << high << ": closed form " << settled << " settled, " << underflow
                   << " underflow, " << closed_low << " to " << closed_high << "; the loop " << plain.settled << ", "
                   << plain.underflow << ", " << plain.low << " to " << plain.high;
    }
}

// Runs of steps on a copy of the coder's state code the bytes of the same steps one at a time: runs
// of growing length, every other one stopped halfway and followed by a step of its own, over a mix
// with an underflow run that owes more bits than one group of output bits carries.
TEST(Encoder_Runs, StepsOnACopyOfTheStateCodeTheBytesOfSingleSteps)
{
    std::vector<Step> steps = Portable_Steps(2, 3000);
    Encoder single;
    single.open_memory();
    Model_Set single_set;
    std::vector<long> used;
    int most_owed = 0;
    const auto code = [&](const Step& s) {
        Encode_Step(single, single_set, s);
        used.push_back(single.bytes_used);
        most_owed = std::max(most_owed, single.bits_to_follow);
    };
    for (const Step& s : steps) code(s);
    for (int i = 0; i < 200; ++i) {
        const long mid = single.low + ((single.high - single.low + 1) >> 1);
        steps.push_back({Kind::bits, 0, 1, mid <= 0x7FFF});
        code(steps.back());
    }
    for (const Step& s : Portable_Steps(3, 3000)) {
        steps.push_back(s);
        code(s);
    }
    single.close_file();
    EXPECT_GT(most_owed, 32);

    Encoder runs;
    runs.open_memory();
    Model_Set set;
    size_t next = 0, length = 1;
    for (int run = 0; next < steps.size(); ++run, length = 2 * length + 1) {
        const bool stopped = run % 2 == 1;
        const size_t stop = std::min(steps.size(), next + (stopped ? length / 2 : length));
        const bool finished = runs.code_steps([&](Coder_State& state) {
            for (; next < stop; ++next) Encode_Step(state, set, steps[next]);
            return !stopped;
        });
        EXPECT_EQ(finished, !stopped);
        ASSERT_EQ(runs.bytes_used, used[next - 1]) << "step " << next;
        if (stopped && next < steps.size()) {
            Encode_Step(runs, set, steps[next]);
            ASSERT_EQ(runs.bytes_used, used[next++]) << "step " << next;
        }
    }
    runs.close_file();
    EXPECT_EQ(runs.symbol_count, uint32_t(steps.size()));
    EXPECT_EQ(runs.memory, single.memory);
}

TEST_F(Coder_Files, MemoryFormCodesTheBytesOfTheNamedFile)
{
    const std::string name = folder.file("o");
    // The empty code, random mixes, and one that passes through the coder's byte buffer several times.
    std::vector<std::vector<Step>> codes = {{}};
    for (unsigned seed = 1; seed <= 12; ++seed) codes.push_back(Random_Steps(seed, 3000));
    codes.push_back(Random_Steps(99, 40000));
    Encoder in_memory;  // one coder for all: each opening must start its memory afresh
    for (size_t c = 0; c < codes.size(); ++c) {
        Encoder to_file;
        to_file.open_file(name.c_str());
        in_memory.open_memory();
        EXPECT_EQ(in_memory.bytes_used, to_file.bytes_used);
        Model_Set file_models, memory_models;
        for (const Step& s : codes[c]) {
            Encode_Step(to_file, file_models, s);
            Encode_Step(in_memory, memory_models, s);
            // The passes weigh the budget against the count as it goes, not only at the end.
            ASSERT_EQ(in_memory.bytes_used, to_file.bytes_used) << "code " << c;
        }
        to_file.close_file();
        in_memory.close_file();
        EXPECT_EQ(in_memory.file, nullptr);
        EXPECT_EQ(in_memory.memory, read(name)) << "code " << c;
        EXPECT_EQ(in_memory.bytes_used, long(in_memory.memory.size())) << "code " << c;
    }
    EXPECT_GT(in_memory.memory.size(), 3 * 4096u);
}

TEST_F(Coder_Files, MemoryDecodesAsTheFileInBothForms)
{
    for (unsigned seed = 1; seed <= 6; ++seed) {
        const std::vector<Step> steps = Random_Steps(seed, 3000);
        Code_Both_Forms(folder, steps);
        for (const char* form : {"o", "s"}) {
            const std::string name = folder.file(form);
            const Bytes code = read(name);
            Decoder from_file, from_memory;
            from_file.open_file(name.c_str());
            from_memory.open_memory(code.data(), code.size());
            EXPECT_EQ(State(from_memory), State(from_file));
            std::string error;
            EXPECT_EQ(Decode_Alike(from_file, from_memory, steps, &error), int(steps.size()))
                << "seed " << seed << ", form " << form;
            EXPECT_EQ(error, "");
            if (from_file.closed == 0) from_file.close_file();
            if (from_memory.closed == 0) from_memory.close_file();
        }
    }
}

// Cut code reads on as 1 bits from memory as from the file, up to the same end-of-file error.
TEST_F(Coder_Files, CutCodeDecodesAlikeFromMemoryUpToTheEndOfFileError)
{
    const std::vector<Step> steps = Random_Steps(5, 3000);
    Code_Both_Forms(folder, steps);
    const struct {
        const char* form;
        size_t header;
    } forms[] = {{"o", 1}, {"s", 5}};
    for (const auto& f : forms) {
        const Bytes whole = read(folder.file(f.form));
        for (size_t cut : {f.header, f.header + 1, f.header + 2, whole.size() / 2, whole.size() - 1}) {
            SCOPED_TRACE(std::string("form ") + f.form + ", cut at " + std::to_string(cut));
            const Bytes code(whole.begin(), whole.begin() + long(cut));
            Decoder from_file, from_memory;
            from_file.open_file(write("cut", code).c_str());
            from_memory.open_memory(code.data(), code.size());
            std::string error;
            Decode_Alike(from_file, from_memory, steps, &error);
            // Half the code is far more than the bounded stretch of 1 bits stands in for.
            if (cut <= whole.size() / 2) {
                EXPECT_EQ(error, "< Decoder > end of file reached");
            }
            EXPECT_EQ(State(from_memory), State(from_file));
        }
    }
}

// The coder as first written: one bit at a time into a byte, each byte written when it fills.
class Plain_Coder {
  public:
    void code_bits(int n, int value)
    {
        const long v = value & ((1 << n) - 1), range = high - low + 1;
        high = low - 1 + (((v + 1) * range) >> n);
        low = low + ((v * range) >> n);
        for (;;) {
            if (high < 32768) {
                bit_plus_follow(0);
            } else if (low >= 32768) {
                bit_plus_follow(1);
                low -= 32768;
                high -= 32768;
            } else if (low >= 16384 && high <= 0xBFFF) {
                ++bits_to_follow;
                low -= 16384;
                high -= 16384;
            } else {
                break;
            }
            low = 2 * low;
            high = 2 * high + 1;
        }
    }
    Bytes close()
    {
        ++bits_to_follow;
        bit_plus_follow(low >= 16384);
        code.push_back(static_cast<unsigned char>(bit_buffer >> bits_to_go));
        return code;
    }

  private:
    void put(int bit)
    {
        bit_buffer = (bit_buffer >> 1) | (bit ? 0x80 : 0);
        if (--bits_to_go == 0) {
            code.push_back(static_cast<unsigned char>(bit_buffer));
            bits_to_go = 8;
        }
    }
    void bit_plus_follow(int bit)
    {
        put(bit);
        for (; bits_to_follow > 0; --bits_to_follow) put(!bit);
    }

    Bytes code{'o'};
    long low = 0, high = 65535;
    int bits_to_follow = 0, bit_buffer = 0, bits_to_go = 8;
};

// The encoder hands its bytes on in blocks of 4096: codes ending at every place around the first
// two block ends, so that words, the last bytes and the flush meet the block's end in every order,
// after runs of plain bits and after long runs of owed bits (the runs that flat regions make).
TEST_F(Coder_Files, CodesEndingAtEveryPlaceAroundABlocksEndAreThePlainCoders)
{
    const std::string name = folder.file("o");
    for (const bool owed_runs : {false, true}) {
        for (const long end : {4096L, 8192L}) {
            for (long target = end - 12; target <= end + 12; ++target) {
                SCOPED_TRACE("owed runs " + std::to_string(owed_runs) + ", " + std::to_string(target) + " bytes");
                Plain_Coder plain;
                Encoder to_file, in_memory;
                to_file.open_file(name.c_str());
                in_memory.open_memory();
                Random r{uint64_t(target)};
                for (int i = 0; in_memory.bytes_used < target; ++i) {
                    // A half that keeps the middle of the interval owes a bit; every 300th settles them.
                    const long mid = in_memory.low + ((in_memory.high - in_memory.low + 1) >> 1);
                    const int bit = owed_runs && i % 300 != 0 ? mid <= 0x7FFF : r.below(2);
                    for (Coder_State* coder :
                         {static_cast<Coder_State*>(&to_file), static_cast<Coder_State*>(&in_memory)})
                        coder->code_bits(1, bit);
                    plain.code_bits(1, bit);
                }
                to_file.close_file();
                in_memory.close_file();
                const Bytes expected = plain.close();
                EXPECT_EQ(in_memory.memory, expected);
                EXPECT_EQ(read(name), expected);
            }
        }
    }
}

// A coder whose writes failed can code again: the error lets go of the file.
TEST_F(Coder_Files, FailedWriteLeavesTheEncoderReadyToOpenAgain)
{
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full to fill";
    Encoder coder;
    coder.open_file("/dev/full");
    std::string message;
    try {
        for (int i = 0; i < 100000; ++i) coder.code_bits(16, i * 40503);
        coder.close_file();
    } catch (const Codec_Error& error) {
        message = error.what();
    }
    EXPECT_EQ(message, "< Encoder > cannot write to file");
    EXPECT_EQ(coder.closed, 1);
    coder.open_memory();
    coder.code_bits(8, 0x5a);
    coder.close_file();
    EXPECT_GT(coder.memory.size(), 1u);
}

}  // namespace
