// Command-line tests of both programs: texts, exit statuses, coded files and frame files.
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "run_program.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// The path also appears inside the expected banner and usage texts, so those comparisons hold only
// while the program prints its name exactly as it was started here.
const std::string encoder = ENCODER_PATH;
const std::string decoder = DECODER_PATH;

// ---- data -----------------------------------------------------------------------------------------

struct Volume {
    // The frame numbers first and last are both inclusive, and pel_bytes is 1 or 2 for volumes
    // that are given pixels. The fields are filled by position in several tests, so their order
    // matters.
    int width, height, first, last, pel_bytes;
    std::vector<std::string> frames;  // raw frame files, first to last
    int count() const { return last - first + 1; }
    // The bits per pixel that one coded byte adds: 128 x 128 x 16 pixels give 8 / 262144, or
    // 1/32768, so 32768 bytes make a rate of 1. The quotient is formed in double and then narrowed
    // to float; the expected sizes and budgets are derived from that narrowed value.
    float rate_mult() const { return static_cast<float>(8.0 / (double(width) * height * count())); }
};

// Smooth waves between lo and hi plus seeded noise; clamping puts lo and hi themselves into the data.
Volume Make_Volume(int width, int height, int first, int last, int pel_bytes, uint64_t seed, int lo, int hi, int noise)
{
    Volume v{width, height, first, last, pel_bytes, {}};
    Random random{seed};
    for (int z = 0; z < v.count(); ++z) {
        std::string frame;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                // The product of sine and cosine lies between -1 and 1, so wave runs from about
                // -0.1 to 1.1 and overshoots the range at both ends. With lo 0 and hi 255 a peak
                // near 1.1 gives about 280, which the clamp below brings back to 255.
                const double wave = 0.5 + 0.6 * std::sin(x * 0.07 + z * 0.3) * std::cos(y * 0.05 - z * 0.2);
                // The draw is shifted down by noise to centre it on zero: noise 12 draws below 25
                // and subtracts 12. Noise 0 draws below 1 and leaves the wave as it is. The sum
                // can leave the range again, so the clamp has to come after it.
                int value = lo + static_cast<int>((hi - lo) * wave) + random.below(2 * noise + 1) - noise;
                value = std::min(std::max(value, lo), hi);
                // Two-byte pixels are stored high byte first: 4660, or 0x1234, becomes 0x12 and
                // then 0x34. Pixel() reads them back in the same order, so the two must change
                // together.
                if (pel_bytes == 2) frame += static_cast<char>(value >> 8);
                frame += static_cast<char>(value & 255);
            }
        v.frames.push_back(frame);
    }
    return v;
}

// One-byte pixels over the full range 0 to 255 with noise of 12 either way, which leaves a test to
// choose only the size, the frame numbers and the seed.
Volume Make_Volume_8(int width, int height, int first, int last, uint64_t seed)
{
    return Make_Volume(width, height, first, last, 1, seed, 0, 255, 12);
}

// The index counts pixels, not bytes, and is not checked: the frame must hold at least (index + 1)
// * pel_bytes bytes. A caller that compares decoded frames therefore relies on their having the
// size of the source frames.
int Pixel(const std::string& frame, size_t index, int pel_bytes)
{
    // The cast keeps bytes from 128 up positive where char is signed; without it 0xFF would read
    // as -1 and spoil both the value and the OR of the two halves.
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(frame[i]); };
    return pel_bytes == 2 ? byte(2 * index) << 8 | byte(2 * index + 1) : byte(index);
}

// ---- coded file header ------------------------------------------------------------------------------

constexpr int FIELD_BITS[14] = {6, 6, 8, 8, 8, 5, 1, 3, 4, 10, 3, 3, 9, 9};
using Header = std::array<int, 14>;

// The header's bits follow the marker byte, each field most significant bit first, each byte filled
// from its least significant bit.
Header Header_Of(const std::string& file)
{
    // The fields start at zero because each bit is shifted in from the right. The smoothing
    // factor, field 7, follows 42 earlier bits, so it is read from bits 2 to 4 of file byte 1 + 42
    // / 8 = 6; a factor of 5, binary 101, sets bits 2 and 4 there. A file too short for the header
    // makes at() throw instead of being read past its end.
    Header fields{};
    size_t bit = 0;
    for (int f = 0; f < 14; ++f)
        for (int k = 0; k < FIELD_BITS[f]; ++k, ++bit)
            fields[f] = 2 * fields[f] + ((static_cast<unsigned char>(file.at(1 + bit / 8)) >> (bit % 8)) & 1);
    return fields;
}

// The inverse of Header_Of, used to build headers the encoder would not write. The field widths
// add up to 83 bits, which need 11 bytes and leave the last 5 bits zero; with the marker the
// result is 12 bytes long. A value wider than its field silently loses its upper bits, so callers
// must pass values that fit.
std::string Coded_Header(const Header& fields)
{
    std::string bytes(11, '\0');
    size_t bit = 0;
    for (int f = 0; f < 14; ++f)
        for (int k = FIELD_BITS[f] - 1; k >= 0; --k, ++bit)
            if ((fields[f] >> k) & 1) bytes[bit / 8] = static_cast<char>(bytes[bit / 8] | (1 << (bit % 8)));
    return "o" + bytes;
}

// Builds the fields in file order, with the upper parts of width and height ahead of both lower
// bytes. A width of 8193 becomes 32 and 1, and 16383 is the largest size that the 6 + 8 bits can
// hold. The defaults for planes and mean are arbitrary values; the header test writes the same
// ones over the fields that depend on the data before it compares.
Header Header_For(int width, int height, int frames, int pel_bytes, int smoothing, int spatial, int temporal, int first,
                  int last, int planes = 12, int mean = 100)
{
    return {width >> 8, height >> 8, width & 255, height & 255, frames & 255, planes, pel_bytes - 1,
            smoothing,  0,           mean,        spatial,      temporal,     first,  last};
}

// ---- expected texts -------------------------------------------------------------------------------

// Timings vary from run to run, and so does the read-ahead in a reported rate; the words around them do not.
const std::string seconds_word = " seconds.", rate_word = "Rate =", rate_unit = " bits/pixel";

// The first character may be blank because the width pads short times: 3.14 prints as " 3.14". The
// length is tested first, so the indexing that follows stays inside the string.
bool Is_Time(const std::string& t)  // "%5.2f" below 100
{
    return t.size() == 5 && (t[0] == ' ' || std::isdigit(static_cast<unsigned char>(t[0]))) &&
           std::isdigit(static_cast<unsigned char>(t[1])) && t[2] == '.' &&
           std::isdigit(static_cast<unsigned char>(t[3])) && std::isdigit(static_cast<unsigned char>(t[4]));
}

// Makes two runs comparable by masking what varies: " 0.12 seconds." becomes "#.## seconds.", and
// "Rate = 1.000 bits/pixel" becomes "Rate =#.### bits/pixel". The expected texts in this section
// are written in the masked form, so program output must pass through here before it is compared
// with them.
std::string Without_Times(std::string text)
{
    // The test at >= 5 keeps the subtraction from wrapping below zero. The mask shortens the text
    // by one character, but the search resumes just after the old position, at most one character
    // into the word already handled, so that word is not matched twice.
    for (size_t at = text.find(seconds_word); at != std::string::npos; at = text.find(seconds_word, at + 1))
        if (at >= 5 && Is_Time(text.substr(at - 5, 5))) text.replace(at - 5, 5, "#.##");
    // A rate is masked only when its unit follows a six-character number. Six characters are
    // replaced by five, yet the search position stays valid because it lies ahead of the replaced
    // part.
    for (size_t at = text.find(rate_word); at != std::string::npos; at = text.find(rate_word, at + 1))
        if (text.compare(at + rate_word.size() + 6, rate_unit.size(), rate_unit) == 0)
            text.replace(at + rate_word.size(), 6, "#.###");
    return text;
}

// Finds rates by the same pattern that Without_Times masks, so it needs the raw output: on masked
// text there would be no number left to match or convert. The leading blank of a value such as "
// 1.000" is skipped by stod.
std::vector<double> Reported_Rates(const std::string& text)
{
    std::vector<double> rates;
    for (size_t at = text.find(rate_word); at != std::string::npos; at = text.find(rate_word, at + 1))
        if (text.compare(at + rate_word.size() + 6, rate_unit.size(), rate_unit) == 0)
            rates.push_back(std::stod(text.substr(at + rate_word.size(), 6)));
    return rates;
}

const std::string user_end = "\n Program terminated by user.\n";
const std::string no_input = Error_Text("line could not be read from < stdin >");
// Holds the masked time, so it matches only output that went through Without_Times.
const std::string total_line = " \n  Total execution time (I/O included) = #.## seconds.\n";

// A prompt ends without a line break, and since the answers come from a given input text they do
// not show up in the output. Expected prompts can therefore be joined directly, one after the
// other, even when a question is repeated.
std::string Prompt(const std::string& text)
{
    return "\n  " + text + " =? ";
}
std::string Question(const std::string& text)
{
    return "\n  " + text + "? (y/n) -> ";
}

std::string Encoder_Banner()
{
    return "\n\t* Please read the file `README' file for instructions.\n\n\t* Use `" + encoder +
           " -u' for command-line usage information\n\n";
}

// The wording differs from the encoder's banner: there is no "file" after README and no full stop
// after "instructions". One shared text would not match both programs.
std::string Decoder_Banner()
{
    return "\n\t* Please read the file `README' for instructions\n\n\t* Use `" + decoder +
           " -u' for command-line usage information\n\n";
}

// Kept apart from the other run lines because some refusals come after this line has been printed,
// and their expected output ends with it.
const std::string transform_start = "\n  Starting image 3D lossless transformation...\n";

// Used for both the encoder and the decoder. There is no line break at the end, because the text
// that follows in either program begins with one.
std::string Level_Lines(int spatial, int temporal)
{
    return "\n\tSpatial pyramid_levels = " + std::to_string(spatial) +
           "\n\tTemporal pyramid_levels = " + std::to_string(temporal);
}

// The complete output of a successful encoding after the banner and any prompts. The size and its
// rate are not masked, so they must match the real file exactly: 32768 bytes of a 128 x 128 x 16
// volume print as " 1.000 bits/pixel". The multiplier is the float of rate_mult() widened to
// double, which can differ in the last printed digit from a pure double calculation.
std::string Encoder_Run_Lines(int spatial, int temporal, long size, float rate_mult)
{
    char size_line[128];
    std::snprintf(size_line, sizeof size_line, "\n  Compressed file size = %ld bytes (%6.3f bits/pixel).\n", size,
                  size * double(rate_mult));
    return transform_start + " Image transformed in #.## seconds.\n" + Level_Lines(spatial, temporal) +
           "\n  Starting computation of maximum magnitudes...\n  Maximum magnitudes computed in #.## seconds.\n" +
           "\n  Starting image compression...\n  Image compressed in #.## seconds.\n" + size_line + total_line + " \n";
}

// Reads only the dimensions, the frame range and the pixel size, so a Volume without any frames
// will do.
std::string Size_Line(const Volume& v)
{
    char line[128];
    std::snprintf(line, sizeof line, "\n  Image size = %d x %d %d, %d byte(s)/pixel\n", v.width, v.height, v.count(),
                  v.pel_bytes);
    return line;
}

std::string Recovery_Lines(int spatial, int temporal)
{
    return "\n  Starting image recovery...\n  Image recovered in #.## seconds.\n" + Level_Lines(spatial, temporal) +
           "\n  Starting inverse transformation...\n  Image transformed in #.## seconds.\n";
}

// One line for each frame number in order; a range whose last number lies below its first gives an
// empty text.
std::string Written_Lines(const std::string& keyword, const Volume& v)
{
    std::string text;
    for (int n = v.first; n <= v.last; ++n) text += "\n  File to be written " + Saved_Name(keyword, n) + "\n";
    return text;
}

// What the comparison prints for decoded frames against the source, summing as it does: exact squares
// added to a single-precision running sum.
std::string Compare_Lines(const std::string& keyword, const Volume& source, const std::vector<std::string>& decoded,
                          float squared_peak)
{
    // The rate is already masked here, so it is checked separately through Reported_Rates where a
    // test cares about it.
    std::string text = "\n  Rate =#.### bits/pixel --> ";
    const size_t pixels = size_t(source.width) * source.height;
    for (int i = 0; i < source.count(); ++i) {
        const int n = source.first + i;
        text += "\n  File to be compared: " + Source_Name(keyword, n) + "\n";
        // The sum starts again for each frame, since the decoder reports frames one by one. It
        // must stay a float rounded after each pixel: a large sum drops low bits on the way, and a
        // double total could print a different last digit.
        float sum = 0;
        for (size_t p = 0; p < pixels; ++p) {
            // A 16-bit difference can reach 65535, whose square, 4294836225, does not fit a 32-bit
            // int; the 64-bit type keeps the square exact before it is added.
            const int64_t e = Pixel(source.frames[i], p, source.pel_bytes) - Pixel(decoded[i], p, source.pel_bytes);
            sum = static_cast<float>(double(sum) + double(e * e));
        }
        const float mse = sum / static_cast<float>(pixels);
        char line[128];
        // A frame without error takes the other branch, which avoids a division by zero. The
        // factor 4.34294481904 is 10 / ln 10 and turns the natural logarithm into decibels: an MSE
        // of 1 with a squared peak of 65025 gives about 48.13 dB. The spelling of both messages
        // follows the program's output letter by letter and has to stay as it is for the
        // comparison to match.
        if (mse > 0)
            std::snprintf(line, sizeof line, "\n  Frmae %d: MSE = %5.2f PSNR = %5.2f dB\n", n, mse,
                          static_cast<float>(std::log(double(squared_peak / mse)) * 4.34294481904));
        else
            std::snprintf(line, sizeof line, "\n No diffrence encountered in Frame %d\n", n);
        text += line;
    }
    return text;
}

// PSNR of the whole volume, as one line of the rate x PSNR file gives it.
double Volume_PSNR(const Volume& source, const std::vector<std::string>& decoded, float squared_peak)
{
    const size_t pixels = size_t(source.width) * source.height;
    // The error is pooled over all frames before the logarithm is taken, so two equally large
    // frames with mean squared errors 1 and 3 give the PSNR of 2, not the average of their two
    // PSNRs. Unlike the per-frame sum this one is kept in double.
    double total = 0;
    for (int i = 0; i < source.count(); ++i)
        for (size_t p = 0; p < pixels; ++p) {
            const double e = Pixel(source.frames[i], p, source.pel_bytes) - Pixel(decoded[i], p, source.pel_bytes);
            total += e * e;
        }
    return 10 * std::log10(squared_peak / (total / (double(pixels) * source.count())));
}

// Two columns nine characters wide with a blank between them, so a test can cut the rate off as
// the first ten characters of a line.
std::string Sweep_Line(double rate, double psnr)
{
    char line[64];
    std::snprintf(line, sizeof line, "%9.4f %9.4f\n", rate, psnr);
    return line;
}

// A line break at the end of the text adds no empty line: "a\nb\n" gives two lines. The number of
// lines is therefore the number of results written.
std::vector<std::string> Lines_Of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// ---- fixture ----------------------------------------------------------------------------------------

class Cli : public ::testing::Test {
  protected:
    bool Exists(const std::string& name) const { return fs::exists(folder.path() / name); }

    // The member has the same name as the helper it calls and hides it, so the leading :: is
    // needed to reach the helper. Names are taken relative to the test's own folder.
    void Write_File(const std::string& name, const std::string& content) const
    {
        ::Write_File(folder.file(name), content);
    }
    std::string Read_File(const std::string& name) const { return ::Read_File(folder.file(name)); }

    // Frame i gets the number first + i. Tests write the same keyword again to replace frames they
    // have changed or to switch to another volume.
    void Write_Volume(const std::string& keyword, const Volume& v) const
    {
        for (int i = 0; i < v.count(); ++i) Write_File(Source_Name(keyword, v.first + i), v.frames[i]);
    }
    // Reads the frames under the names the decoder gives its output, such as outR000, not under
    // the source names. Only the frame range of the volume is used.
    std::vector<std::string> Saved_Frames(const std::string& keyword, const Volume& v) const
    {
        std::vector<std::string> frames;
        for (int n = v.first; n <= v.last; ++n) frames.push_back(Read_File(Saved_Name(keyword, n)));
        return frames;
    }

    // The program is started with the test's folder, so plain names in the arguments refer to
    // files there. With the default empty input, a program that prompts unexpectedly meets the end
    // of its input and reports an error instead of waiting.
    Program_Result Encode(const std::vector<std::string>& arguments, const std::string& input = "") const
    {
        return Run_Program(encoder, arguments, input, folder.path().string());
    }
    Program_Result Decode(const std::vector<std::string>& arguments, const std::string& input = "") const
    {
        return Run_Program(decoder, arguments, input, folder.path().string());
    }

    // Gives the ten required arguments in command-line order and leaves out the optional smoothing
    // factor; a test that needs it appends an eleventh.
    static std::vector<std::string> Encoder_Arguments(const std::string& keyword, const std::string& coded,
                                                      const Volume& v, const std::string& rate, int spatial,
                                                      int temporal)
    {
        return {keyword,
                coded,
                std::to_string(v.width),
                std::to_string(v.height),
                std::to_string(v.first),
                std::to_string(v.last),
                std::to_string(v.pel_bytes),
                rate,
                std::to_string(spatial),
                std::to_string(temporal)};
    }

    // Writes the frames under `keyword` and codes them into `coded`; returns the coded file.
    std::string Encode_Volume(const std::string& keyword, const std::string& coded, const Volume& v,
                              const std::string& rate, int spatial, int temporal)
    {
        // The checks are EXPECT because GoogleTest's ASSERT macros can only be used in functions
        // that return void. They also demand an empty error output, so a run that is meant to
        // print a warning has to call Encode directly.
        Write_Volume(keyword, v);
        const Program_Result r = Encode(Encoder_Arguments(keyword, coded, v, rate, spatial, temporal));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        return Read_File(coded);
    }

    // GoogleTest constructs a new fixture object for each test, so files left by one test are not
    // found through the folder of another.
    const Temp_Folder folder{"cli_test"};
};

// ---- encoder: command line and prompts --------------------------------------------------------------

TEST_F(Cli, EncoderUsageForOneArgumentOfAnyText)
{
    const std::string usage = "\n* Usage:\n\n" + encoder +
                              " keyword  coded_file  pixels/line  number_lines  first_f last_f pel_bytes(usually = 1) "
                              "bpp_rate  t_level a_level [smoothing]\n\nFor lossless compression use bpp_rate = 0 \n\n";
    // The text of a single argument does not matter: an option, a word and an empty string all
    // lead to the usage text. The answer "y" stands ready so that a prompt would show up as extra
    // output.
    for (const std::string argument : {"-u", "frames", ""}) {
        SCOPED_TRACE(argument);
        const Program_Result r = Encode({argument}, "y\n");
        EXPECT_EQ(r.out, usage);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }
    // A usage request must not create a coded file or anything else.
    EXPECT_TRUE(fs::is_empty(folder.path()));
}

// In the order in which the questions are asked, which is also the order of the command-line
// arguments. The double blank in the second text is part of what the program prints.
const char* const ENCODER_PROMPTS[11] = {"Keyword of original image",
                                         "Keyword of  compressed image",
                                         "Number of pixel in horizontal direction",
                                         "Number of pixel in vertical direction",
                                         "First Frame Number",
                                         "Last Frame Number",
                                         "Number of bytes per pixel",
                                         "Rate (bits/pixel, 0 = lossless)",
                                         "Number of Transaxial Decomposition",
                                         "Number of Axial Decomposition",
                                         "Smoothing (0 = none, 7 = max)"};

// The parameter is the number of command-line arguments, each simply "1"; it has to be a count
// that leads to the prompts.
class Encoder_Prompts : public Cli, public ::testing::WithParamInterface<int> {};

// Answers with detours that the prompts must refuse and ask again; the result must be the same coded
// file as from the command line.
TEST_P(Encoder_Prompts, AskElevenQuestionsAndCodeAsTheCommandLine)
{
    const Volume v = Make_Volume_8(128, 128, 0, 15, 7);
    const std::string expected_file = Encode_Volume("f", "a.o", v, "0", 2, 2);

    // The 80 letters exceed the line limit and are refused without printing the prompt again, so
    // "f" still answers the first question. "abc" and the empty line are refused as a width before
    // 128 is taken, and "x" is refused as a rate before 0. " 128 lines" is accepted as the height,
    // because a prompt reads the leading number and ignores the rest, which a command-line
    // argument may not have.
    const std::string answers = std::string(80, 'k') + "\nf\nc.o\nabc\n\n128\n 128 lines\n0\n15\n1\nx\n0\n2\n2\n0\n";
    const std::vector<std::string> arguments(GetParam(), "1");
    const Program_Result r = Encode(arguments, answers);

    std::string prompts;
    for (int i = 0; i < 11; ++i) {
        // Follows from the refused answers: the width at index 2 is asked three times and the rate
        // at index 7 twice. Changing the answers means changing these counts and the number of
        // "Invalid data" messages below.
        const int asked = i == 2 ? 3 : i == 7 ? 2 : 1;
        for (int k = 0; k < asked; ++k) prompts += Prompt(ENCODER_PROMPTS[i]);
    }
    EXPECT_EQ(Without_Times(r.out),
              Encoder_Banner() + prompts + Encoder_Run_Lines(2, 2, long(expected_file.size()), v.rate_mult()));
    EXPECT_EQ(r.err, "Line longer than 79 characters: please repeat input.\n"
                     "Invalid data: please repeat input.Invalid data: please repeat input."
                     "Invalid data: please repeat input.");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(Read_File("c.o"), expected_file);
}

// Encoding from the command line takes 10 or 11 arguments, so 9 and 12 are the nearest counts
// outside. A count of 1 is missing because it prints the usage text.
INSTANTIATE_TEST_SUITE_P(ArgumentCounts, Encoder_Prompts, ::testing::Values(0, 9, 12));

// The parameter is the index of the prompt at which the run ends, counted from 0.
class Encoder_Prompt_End : public Cli, public ::testing::WithParamInterface<int> {};

// "!" ends the run quietly at any prompt, end of input ends it with an error; nothing is written.
TEST_P(Encoder_Prompt_End, ByUserOrEndOfInput)
{
    const char* const answers[11] = {"f", "c.o", "128", "128", "0", "15", "1", "0", "1", "1", "0"};
    std::string script, prompts;
    // One prompt more than there are answers is expected, since the run ends while waiting at the
    // last one: parameter 4 answers keyword, coded file, width and height, then stops at "First
    // Frame Number" with five prompts printed.
    for (int i = 0; i < GetParam(); ++i) script += std::string(answers[i]) + "\n";
    for (int i = 0; i <= GetParam(); ++i) prompts += Prompt(ENCODER_PROMPTS[i]);

    const Program_Result stopped = Encode({}, script + "!\n");
    EXPECT_EQ(stopped.out, Encoder_Banner() + prompts);
    EXPECT_EQ(stopped.err, user_end);
    EXPECT_EQ(stopped.status, 0);

    const Program_Result ended = Encode({}, script);
    EXPECT_EQ(ended.out, Encoder_Banner() + prompts);
    EXPECT_EQ(ended.err, no_input);
    EXPECT_EQ(ended.status, 1);
    EXPECT_TRUE(fs::is_empty(folder.path()));
}

// The first and last prompts, and prompts for text, whole numbers and the rate in between.
INSTANTIATE_TEST_SUITE_P(AtPrompt, Encoder_Prompt_End, ::testing::Values(0, 1, 4, 7, 10));

// ---- encoder: refused runs ----------------------------------------------------------------------------

enum class Frames_Change { none, remove_007, short_003, long_015 };

// One refused command line. The name becomes part of the test's name, so it must be unique and
// made of letters and digits. The change is applied to the frames of keyword "f" only, and the
// message is the bare text that Error_Text wraps.
struct Refusal {
    const char* name;
    std::vector<std::string> arguments;
    Frames_Change change;
    std::string printed;  // after the banner, timings replaced
    std::string message;
};

// GoogleTest finds this overload through the namespace of the type and uses it when it prints a
// parameter; without it a failing case would be shown as raw bytes.
void PrintTo(const Refusal& c, std::ostream* os)
{
    *os << c.name;
}

// A missing frame and a frame that is too short give the same message, and the decoder reports it
// for source frames too.
const std::string R_MSG = "< Image_BW > cannot read from file";
const std::string DIM_MSG = "< Image_BW > dimension is too small or negative";

// Fixes the keyword, the coded file and the lossless rate, so that a case shows only the values it
// is about. It always passes the smoothing factor and hence eleven arguments.
std::vector<std::string> Arguments_F(const std::string& width, const std::string& height, const std::string& first,
                                     const std::string& last, const std::string& pel_bytes, const std::string& spatial,
                                     const std::string& temporal, const std::string& smoothing = "0")
{
    return {"f", "c.o", width, height, first, last, pel_bytes, "0", spatial, temporal, smoothing};
}

// The printed text tells how far a run gets. Empty means refused before the transform,
// transform_start means refused by it, and width 120 passes it but fails at the maximum
// magnitudes. Height 8193 with bad levels shows that size is checked before levels; width 8192
// passes the limit and then fails on frames of 128 x 128 bytes. Objects at namespace scope in one
// source file are initialized in order of definition, so the strings used here must stay above the
// table.
const std::vector<Refusal> REFUSALS = {
    {"PelBytes0", Arguments_F("128", "128", "0", "15", "0", "1", "1"), Frames_Change::none, "",
     "Invalid number of < Image_BW > bytes"},
    {"PelBytes3", Arguments_F("128", "128", "0", "15", "3", "1", "1"), Frames_Change::none, "",
     "Invalid number of < Image_BW > bytes"},
    {"Smoothing8", Arguments_F("128", "128", "0", "15", "1", "1", "1", "8"), Frames_Change::none, transform_start,
     "invalid < Image_BW > smoothing factor"},
    {"SmoothingMinus1", Arguments_F("128", "128", "0", "15", "1", "1", "1", "-1"), Frames_Change::none, transform_start,
     "invalid < Image_BW > smoothing factor"},
    {"Width8193", Arguments_F("8193", "128", "0", "15", "1", "1", "1"), Frames_Change::none, "", "Image is too large!"},
    {"Height8193BeforeLevelCheck", Arguments_F("128", "8193", "0", "15", "1", "0", "9"), Frames_Change::none, "",
     "Image is too large!"},
    {"Width8192PassesTheLimit", Arguments_F("8192", "128", "0", "15", "1", "1", "1"), Frames_Change::none, "", R_MSG},
    {"Spatial0", Arguments_F("128", "128", "0", "15", "1", "0", "1"), Frames_Change::none, "",
     "number of spatial levels must be from 1 to 7"},
    {"Spatial8", Arguments_F("128", "128", "0", "15", "1", "8", "1"), Frames_Change::none, "",
     "number of spatial levels must be from 1 to 7"},
    {"Temporal0", Arguments_F("128", "128", "0", "15", "1", "1", "0"), Frames_Change::none, "",
     "number of temporal levels must be from 1 to 7"},
    {"Temporal8", Arguments_F("128", "128", "0", "15", "1", "1", "8"), Frames_Change::none, "",
     "number of temporal levels must be from 1 to 7"},
    {"FrameNumber512", Arguments_F("128", "128", "500", "512", "1", "1", "1"), Frames_Change::none, "",
     "frame numbers must be from 0 to 511"},
    {"FrameNumberMinus1", Arguments_F("128", "128", "-1", "15", "1", "1", "1"), Frames_Change::none, "",
     "frame numbers must be from 0 to 511"},
    {"Frames256", Arguments_F("128", "128", "0", "255", "1", "1", "1"), Frames_Change::none, "",
     "more than 255 frames cannot be coded"},
    {"EmptyFrameRange", Arguments_F("128", "128", "5", "4", "1", "1", "1"), Frames_Change::none, "",
     "< Image_BW > is too small to transform"},
    {"Width63", {"n", "c.o", "63", "128", "0", "1", "1", "0", "1", "1"}, Frames_Change::none, "", DIM_MSG},
    {"Width120InMaximumMagnitudes",
     {"w", "c.o", "120", "128", "0", "15", "1", "0", "1", "1"},
     Frames_Change::none,
     transform_start + " Image transformed in #.## seconds.\n" + Level_Lines(1, 1) +
         "\n  Starting computation of maximum magnitudes...\n",
     DIM_MSG},
    {"SpatialLevelsBeyondSize", Arguments_F("128", "128", "0", "15", "1", "7", "1"), Frames_Change::none,
     transform_start, "invalid number of < Image_BW > spatial levels for its dimension"},
    {"TemporalLevelsBeyondFrames", Arguments_F("128", "128", "0", "15", "1", "1", "4"), Frames_Change::none,
     transform_start, "invalid number of < Image_BW > temporal levels for its frames"},
    {"MissingFirstFrame", {"none", "c.o", "128", "128", "0", "15", "1", "0", "1", "1"}, Frames_Change::none, "", R_MSG},
    {"MissingMiddleFrame", Arguments_F("128", "128", "0", "15", "1", "1", "1"), Frames_Change::remove_007, "", R_MSG},
    {"FrameOneByteShort", Arguments_F("128", "128", "0", "15", "1", "1", "1"), Frames_Change::short_003, "", R_MSG},
    {"FrameOneByteLong", Arguments_F("128", "128", "0", "15", "1", "1", "1"), Frames_Change::long_015, "",
     "< Image_BW > larger than specified dimension"},
    {"KeywordTooLongForFrameNames",
     {std::string(77, 'f'), "c.o", "128", "128", "0", "15", "1", "0", "1", "1"},
     Frames_Change::none,
     "",
     "< Image_BW > keyword too long for a frame file name"},
};

class Encoder_Refusal : public Cli, public ::testing::WithParamInterface<Refusal> {};

// Every refusal comes before the coded file is opened, so an older file of that name survives.
TEST_P(Encoder_Refusal, EndsWithItsErrorAndLeavesTheCodedFile)
{
    const Refusal& c = GetParam();
    // All three volumes are written for each case, although a case reads at most one of them: "f"
    // is valid, "n" is 63 pixels wide and "w" 120. The change below then damages a frame of "f",
    // so it has to come after these lines.
    Write_Volume("f", Make_Volume_8(128, 128, 0, 15, 1));
    Write_Volume("n", Make_Volume_8(63, 128, 0, 1, 2));
    Write_Volume("w", Make_Volume_8(120, 128, 0, 15, 3));
    // The damaged frames are in the middle, near the start and at the end of the range 0 to 15.
    // Short means 16383 bytes instead of 16384, long means 16385, so a difference of a single byte
    // has to be noticed.
    switch (c.change) {
    case Frames_Change::none:
        break;
    case Frames_Change::remove_007:
        fs::remove(folder.path() / "f007");
        break;
    case Frames_Change::short_003:
        fs::resize_file(folder.path() / "f003", 128 * 128 - 1);
        break;
    case Frames_Change::long_015:
        Write_File("f015", Read_File("f015") + "x");
        break;
    }
    Write_File("c.o", "older coded file");

    const Program_Result r = Encode(c.arguments);
    EXPECT_EQ(Without_Times(r.out), Encoder_Banner() + c.printed);
    EXPECT_EQ(r.err, Error_Text(c.message));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(Read_File("c.o"), "older coded file");
}

INSTANTIATE_TEST_SUITE_P(Cases, Encoder_Refusal, ::testing::ValuesIn(REFUSALS),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- encoder: the coded file ------------------------------------------------------------------------

TEST_F(Cli, CodedFileStartsWithMarkerAndHeaderOfTheRun)
{
    // Width and height differ and the frames start at 100, so swapped size fields or a range
    // counted from 0 would show up in the header.
    const Volume v = Make_Volume(130, 200, 100, 107, 2, 5, 0, 65535, 300);
    Write_Volume("ct", v);
    const Program_Result ten = Encode(Encoder_Arguments("ct", "ten.o", v, "0", 2, 2));
    ASSERT_EQ(ten.status, 0) << ten.err;
    std::vector<std::string> eleven_arguments = Encoder_Arguments("ct", "eleven.o", v, "-1", 2, 2);
    eleven_arguments.push_back("5");
    const Program_Result eleven = Encode(eleven_arguments);
    ASSERT_EQ(eleven.status, 0) << eleven.err;

    const std::string ten_file = Read_File("ten.o"), eleven_file = Read_File("eleven.o");
    // Marker and header take 12 bytes together, so a longer file also holds coded data.
    ASSERT_GT(ten_file.size(), 12u);
    EXPECT_EQ(ten_file[0], 'o');
    // The three fields that depend on the pixels are given the defaults of Header_For after two of
    // them have been checked against limits; the other eleven can then be compared in one step.
    // Without this the expected header would need the encoder's own analysis of the data.
    Header h = Header_Of(ten_file);
    EXPECT_GE(h[5], 16);  // full-range 16-bit pixels need at least 16 bit planes
    EXPECT_LE(h[9], 1000);
    h[5] = 12;  // planes, mean shift and mean depend on the data
    h[8] = 0;
    h[9] = 100;
    EXPECT_EQ(h, Header_For(130, 200, 8, 2, 0, 2, 2, 100, 107));
    EXPECT_EQ(Header_Of(eleven_file)[7], 5);

    // The smoothing factor only travels in the header (bits 43 to 45, all in the file's seventh byte),
    // and a negative rate is lossless as 0 is.
    ASSERT_EQ(eleven_file.size(), ten_file.size());
    // Byte 6 is skipped because it holds the factor. ASSERT ends the test at the first difference,
    // where EXPECT could report thousands of bytes.
    for (size_t i = 0; i < ten_file.size(); ++i)
        if (i != 6) {
            ASSERT_EQ(ten_file[i], eleven_file[i]) << "byte " << i;
        }

    // The smoothing line appears only for a factor other than 0; the runs with factor 0 expect no
    // such line. The frames must still come back exactly, so the factor does not alter a lossless
    // decoding.
    const Program_Result d = Decode({"-s", "eleven.o", "out", "0"});
    EXPECT_EQ(Without_Times(d.out), Decoder_Banner() + Size_Line(v) + "  Coded with smoothing factor 5\n" +
                                        Recovery_Lines(2, 2) + total_line + Written_Lines("out", v) + " \n");
    EXPECT_EQ(d.status, 0);
    EXPECT_EQ(Saved_Frames("out", v), v.frames);
}

// The coder stops once the budget trunc(rate / rate_mult) - 1 is spent; the final flush adds little.
TEST_F(Cli, CodedFileAtALowRateStaysWithinItsBudget)
{
    const Volume v = Make_Volume_8(128, 128, 0, 15, 11);
    Write_Volume("f", v);
    for (const char* rate : {"0.25", "0.5", "1", "2"}) {
        SCOPED_TRACE(rate);
        const Program_Result r = Encode(Encoder_Arguments("f", "c.o", v, rate, 1, 1));
        ASSERT_EQ(r.status, 0) << r.err;
        const long size = long(Read_File("c.o").size());
        // Repeats the budget in the same float arithmetic: for this volume a rate of 0.25 gives
        // 0.25 x 32768 - 1 = 8191 bytes, and a file of 8191 to 8195 bytes is accepted. The
        // conversion to long cuts off any fraction.
        const long budget = long(std::strtof(rate, nullptr) / v.rate_mult()) - 1;
        EXPECT_GE(size, budget);
        EXPECT_LE(size, budget + 4);
        EXPECT_EQ(Without_Times(r.out), Encoder_Banner() + Encoder_Run_Lines(1, 1, size, v.rate_mult()));
        EXPECT_EQ(r.err, "");
    }
}

// Noise needs more than 16 bits per pixel: the budget of rate 0 ends the coding early, and the encoder
// says that the file is not lossless; where the planes fit, it says nothing.
TEST_F(Cli, LosslessCodingCutByTheBudgetIsReported)
{
    // Noise of 32767 either way covers the 16-bit range and leaves hardly anything to compress.
    // The second volume has no noise and stays within 0 to 4095, so its pixels use only 12 of
    // their 16 bits.
    const Volume noise = Make_Volume(128, 128, 0, 3, 2, 5, 0, 65535, 32767);
    const Volume smooth = Make_Volume(128, 128, 0, 3, 2, 6, 0, 4095, 0);
    const std::string warning =
        "\nWarning: the byte budget ends the coding before the last bit plane: the file is not lossless.\n";
    // Rate 16 is the same budget asked for outright, so the loss is no surprise and brings no
    // warning. The list needs tuples of one type, which is why the empty expectation is written as
    // std::string() and not as a literal. The volumes are passed by pointer to avoid copying them.
    for (const auto& [v, rate, expected] :
         {std::tuple{&noise, "0", warning}, std::tuple{&noise, "-1", warning}, std::tuple{&noise, "16", std::string()},
          std::tuple{&smooth, "0", std::string()}}) {
        SCOPED_TRACE(rate);
        Write_Volume("f", *v);
        const Program_Result r = Encode(Encoder_Arguments("f", "c.o", *v, rate, 1, 1));
        // The warning does not turn the run into a failure: the file is written and the status
        // stays 0.
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, expected);
    }
}

// 76 characters and three digits fill the 80-character name buffer; 77 are refused (see the refusals).
TEST_F(Cli, EncoderTakesTheLongestKeywordThatFits)
{
    const Volume v = Make_Volume_8(128, 128, 0, 15, 13);
    const std::string coded = Encode_Volume(std::string(76, 'k'), "c.o", v, "0", 1, 1);
    // Equal files also show that the keyword leaves no trace in the coded data.
    EXPECT_EQ(coded, Encode_Volume("k", "k.o", v, "0", 1, 1));
}

// ---- round trips --------------------------------------------------------------------------------------

struct Shape {
    // One volume and the levels it is coded with. The last three numbers go to Make_Volume and set
    // the pixel range and the noise.
    const char* name;
    int width, height, first, last, pel_bytes, spatial, temporal;
    int lo, hi, noise;
};

void PrintTo(const Shape& c, std::ostream* os)
{
    *os << c.name;
}

class Round_Trip : public Cli, public ::testing::WithParamInterface<Shape> {};

// Codes a volume without loss, then decodes it in both modes: saving must give the source bytes
// back, and comparing must find no difference in any frame.
TEST_P(Round_Trip, LosslessCodingGivesEveryFrameBack)
{
    const Shape& s = GetParam();
    const Volume v = Make_Volume(s.width, s.height, s.first, s.last, s.pel_bytes, 17, s.lo, s.hi, s.noise);
    Write_Volume("ct", v);
    const Program_Result e = Encode(Encoder_Arguments("ct", "c.o", v, "0", s.spatial, s.temporal));
    ASSERT_EQ(e.status, 0) << e.err;
    const std::string coded = Read_File("c.o");
    EXPECT_EQ(Without_Times(e.out),
              Encoder_Banner() + Encoder_Run_Lines(s.spatial, s.temporal, long(coded.size()), v.rate_mult()));
    EXPECT_EQ(e.err, "");
    // Lossless coding must still save space: the file has to be smaller than the raw frames
    // together.
    EXPECT_LT(coded.size(), v.frames[0].size() * v.count());

    const Program_Result saved = Decode({"-s", "c.o", "out", "0"});
    EXPECT_EQ(Without_Times(saved.out), Decoder_Banner() + Size_Line(v) + Recovery_Lines(s.spatial, s.temporal) +
                                            total_line + Written_Lines("out", v) + " \n");
    EXPECT_EQ(saved.err, "");
    EXPECT_EQ(saved.status, 0);
    const std::vector<std::string> frames = Saved_Frames("out", v);
    ASSERT_EQ(frames.size(), v.frames.size());
    // Comparing inside EXPECT_TRUE keeps a failure short; EXPECT_EQ would print both binary frames
    // in full.
    for (size_t i = 0; i < frames.size(); ++i) EXPECT_TRUE(frames[i] == v.frames[i]) << "frame " << v.first + i;

    // The source frames are passed as the decoded ones too, so the expected text is the "no
    // difference" line for each frame.
    const Program_Result compared = Decode({"c.o", "ct", "0"});
    EXPECT_EQ(Without_Times(compared.out), Decoder_Banner() + Size_Line(v) + Recovery_Lines(s.spatial, s.temporal) +
                                               Compare_Lines("ct", v, v.frames, 65025) + total_line + " \n");
    EXPECT_EQ(compared.err, "");  // no notice: the whole code was read
    EXPECT_EQ(compared.status, 0);
    // The reported rate counts the bytes read, up to two of read-ahead past the end.
    const std::vector<double> rates = Reported_Rates(compared.out);
    ASSERT_EQ(rates.size(), 1u);
    // The rate is printed with three decimals and can be off by 0.0005 from rounding alone; the
    // margin of 0.0006 is just wide enough for that.
    EXPECT_GE(rates[0], coded.size() * double(v.rate_mult()) - 0.0006);
    EXPECT_LE(rates[0], (coded.size() + 2) * double(v.rate_mult()) + 0.0006);
}

// Besides plain sizes there are odd widths and heights, full-range words, frame numbers 98 to 105
// that go from two digits to three, and 504 to 511, which ends at the highest number the encoder
// accepts.
INSTANTIATE_TEST_SUITE_P(
    Shapes, Round_Trip,
    ::testing::Values(Shape{"Byte128x128x16_1_1", 128, 128, 0, 15, 1, 1, 1, 0, 255, 12},
                      Shape{"Byte181x217x32_2_3", 181, 217, 0, 31, 1, 2, 3, 0, 255, 20},
                      Shape{"Byte256x256x64_3_2", 256, 256, 0, 63, 1, 3, 2, 0, 255, 8},
                      Shape{"Word128x136x16FullRange_2_2", 128, 136, 0, 15, 2, 2, 2, 0, 65535, 500},
                      Shape{"Byte121x130x8From98_2_2", 121, 130, 98, 105, 1, 2, 2, 0, 255, 12},
                      Shape{"Word200x128x8From504_2_1", 200, 128, 504, 511, 2, 2, 1, 1000, 4000, 40}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- decoder: command line --------------------------------------------------------------------------

TEST_F(Cli, DecoderUsageForOneArgumentOfAnyText)
{
    const std::string usage = "\n* Usage to compare the recovered image with the original:\n\n" + decoder +
                              "  coded_file original_sequence_keyword  bpp_rate\n"
                              "\n* Usage to save the recovered image:\n\n" +
                              decoder +
                              " -s  coded_file new_sequence_keyword bpp_rate"
                              "\n\nFor lossless recovery use bpp_rate = 0 \n\n";
    for (const std::string argument : {"-u", "c.o", ""}) {
        SCOPED_TRACE(argument);
        const Program_Result r = Decode({argument}, "y\n");
        EXPECT_EQ(r.out, usage);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }
}

TEST_F(Cli, DecoderRefusesAnOptionOtherThanSave)
{
    Encode_Volume("f", "c.o", Make_Volume_8(128, 128, 0, 15, 1), "0", 1, 1);
    // The option must be exactly "-s": a missing dash, a dash alone and text that merely contains
    // "-s" are refused. The coded file is valid, so nothing but the option can cause the error.
    for (const std::string option : {"-x", "s", "x-s", "-"}) {
        SCOPED_TRACE(option);
        const Program_Result r = Decode({option, "c.o", "out", "0"}, "y\n");
        EXPECT_EQ(r.out, Decoder_Banner());
        EXPECT_EQ(r.err, Error_Text("invalid command-line option"));
        EXPECT_EQ(r.status, 1);
        EXPECT_FALSE(Exists("outR000"));
    }
}

// Only 3 and 4 arguments are command lines; the usage texts' longer forms lead to the prompts.
TEST_F(Cli, DecoderPromptsForOtherArgumentCounts)
{
    // The lists have 0, 2, 7 and 8 elements. The runs get no input, so each ends at the first
    // question with the end-of-input error.
    const std::vector<std::vector<std::string>> lines = {
        {}, {"c.o", "f"}, {"c.o", "f", "0", "15", "0", "1", "1"}, {"-s", "c.o", "out", "0", "15", "0", "1", "1"}};
    for (const auto& arguments : lines) {
        SCOPED_TRACE(arguments.size());
        const Program_Result r = Decode(arguments);
        EXPECT_EQ(r.out, Decoder_Banner() + Question("Interactive mode"));
        EXPECT_EQ(r.err, no_input);
        EXPECT_EQ(r.status, 1);
    }
}

// Save mode takes the integer part of its rate, so 2.7 is 2 and 0.5 is lossless; saving again under
// the same keyword replaces the frames.
TEST_F(Cli, SaveModeUsesTheWholeBitsOfItsRateAndRewritesFrames)
{
    const Volume v = Make_Volume_8(128, 128, 0, 15, 21);
    Encode_Volume("f", "c.o", v, "0", 2, 2);
    ASSERT_EQ(Decode({"-s", "c.o", "two", "2"}).status, 0);
    ASSERT_EQ(Decode({"-s", "c.o", "cut", "2.7"}).status, 0);
    EXPECT_EQ(Saved_Frames("cut", v), Saved_Frames("two", v));
    // Makes sure that rate 2 really loses something. If it were lossless here, the equality above
    // would hold for any rate of 2 or more and prove nothing about the cut fraction.
    EXPECT_NE(Saved_Frames("two", v), v.frames);

    // The frames saved at rate 2 are still there, so finding the source pixels afterwards shows
    // that they were overwritten.
    ASSERT_EQ(Decode({"-s", "c.o", "two", "0.5"}).status, 0);
    EXPECT_EQ(Saved_Frames("two", v), v.frames);
}

// Comparison lines must agree, byte for byte, with the frames that saving at the same rate writes.
TEST_F(Cli, CompareModeUsesSquaredPeak65025AndNeverPrompts)
{
    // Both pixel sizes are measured against 65025, the square of 255, even when the pixels are 16
    // bits wide; only interactive mode asks for another peak.
    for (const int pel_bytes : {1, 2}) {
        SCOPED_TRACE(pel_bytes);
        // Values well inside the 16-bit range, so that a saved frame shows every decoded value.
        const Volume v =
            pel_bytes == 1 ? Make_Volume_8(128, 128, 0, 15, 31) : Make_Volume(128, 128, 0, 15, 2, 32, 2000, 60000, 300);
        Encode_Volume("f", "c.o", v, "0", 2, 2);
        // Rate 1 is used in both modes because saving drops the fraction of its rate; a whole
        // number makes both runs decode the same bits.
        ASSERT_EQ(Decode({"-s", "c.o", "one", "1"}).status, 0);
        const Program_Result r = Decode({"c.o", "f", "1"});
        EXPECT_EQ(Without_Times(r.out), Decoder_Banner() + Size_Line(v) + Recovery_Lines(2, 2) +
                                            Compare_Lines("f", v, Saved_Frames("one", v), 65025) + total_line + " \n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        const std::vector<double> rates = Reported_Rates(r.out);
        ASSERT_EQ(rates.size(), 1u);
        EXPECT_NEAR(rates[0], 1.0, 0.002);
    }
}

// ---- both programs: numbers on the command line ----------------------------------------------------

// A command line cannot be asked again: a value that is not one number of its type ends the run
// before any file is written, naming the argument as the usage text does.
TEST_F(Cli, EncoderRefusesAnArgumentThatIsNotOneNumber)
{
    Write_Volume("f", Make_Volume_8(128, 128, 0, 15, 1));
    const std::vector<std::string> good = {"f", "c.o", "128", "128", "0", "15", "1", "0", "1", "1", "0"};
    // Each case replaces one argument of the valid list. Covered are trailing text, an empty
    // string, a fraction and a hexadecimal number for integers, 4294967296 and -2147483649 outside
    // the 32-bit int, a letter O in place of zero, 1e39 beyond the largest float, and nan. "2
    // levels" is refused here although a prompt would take its leading number.
    const struct {
        size_t index;
        std::string name, text;
    } cases[] = {{2, "pixels/line", "128abc"}, {3, "number_lines", "3x"},       {4, "first_f", "4294967296"},
                 {5, "last_f", "15.0"},        {6, "pel_bytes", "-2147483649"}, {7, "bpp_rate", "O.5"},
                 {7, "bpp_rate", "1e39"},      {7, "bpp_rate", "nan"},          {8, "t_level", ""},
                 {9, "a_level", "2 levels"},   {10, "smoothing", "0x1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " " + c.text);
        std::vector<std::string> arguments = good;
        arguments[c.index] = c.text;
        const Program_Result r = Encode(arguments);
        EXPECT_EQ(r.out, Encoder_Banner());
        EXPECT_EQ(r.err, Error_Text("invalid number for " + c.name + ": " + c.text));
        EXPECT_EQ(r.status, 1);
        EXPECT_FALSE(Exists("c.o"));
    }
    // The unchanged list has to work, which shows that each refusal came from the replaced
    // argument and not from the rest of the line.
    const Program_Result r = Encode(good);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Exists("c.o"));
}

// Blanks around a number and the other spellings of the same value code the same file.
TEST_F(Cli, EncoderReadsEverySpellingOfANumberAsBefore)
{
    const Volume v = Make_Volume_8(128, 128, 0, 15, 5);
    const std::string plain = Encode_Volume("f", "plain.o", v, "0.5", 1, 2);
    const Program_Result r = Encode({"f", "spelled.o", " 128", "+128", "000", "15 ", "\t1", "5e-1", "01", "2\n"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(Read_File("spelled.o"), plain);
}

TEST_F(Cli, DecoderRefusesARateThatIsNotOneNumber)
{
    Encode_Volume("f", "c.o", Make_Volume_8(128, 128, 0, 15, 1), "0", 1, 1);
    // Each text is tried in both forms of the command line, since the rate is the third argument
    // of one and the fourth of the other. Infinity is refused although it is a value a float can
    // hold.
    for (const std::string rate : {"O.5", "0.5x", "3x", "1e39", "inf", ""}) {
        SCOPED_TRACE(rate);
        const Program_Result compared = Decode({"c.o", "f", rate});
        EXPECT_EQ(compared.out, Decoder_Banner());
        EXPECT_EQ(compared.err, Error_Text("invalid number for bpp_rate: " + rate));
        EXPECT_EQ(compared.status, 1);

        const Program_Result saved = Decode({"-s", "c.o", "out", rate});
        EXPECT_EQ(saved.out, Decoder_Banner());
        EXPECT_EQ(saved.err, Error_Text("invalid number for bpp_rate: " + rate));
        EXPECT_EQ(saved.status, 1);
        EXPECT_FALSE(Exists("outR000"));
    }
}

// The save form takes the integer part of the number: 1.9 is 1, as before, and 1e1 is 10, so lossless here.
TEST_F(Cli, DecoderReadsEverySpellingOfARate)
{
    const Volume v = Make_Volume_8(128, 128, 0, 15, 23);
    Encode_Volume("f", "c.o", v, "0", 2, 2);
    ASSERT_EQ(Decode({"-s", "c.o", "one", "1"}).status, 0);
    for (const std::string rate : {"1.9", " 1 ", "+1e0"}) {
        SCOPED_TRACE(rate);
        ASSERT_EQ(Decode({"-s", "c.o", "same", rate}).status, 0);
        EXPECT_EQ(Saved_Frames("same", v), Saved_Frames("one", v));
    }
    // The integer part of -0.5 is 0, which means lossless, and 10 bits per pixel are more than the
    // 8 bits of the raw pixels.
    for (const std::string rate : {"1e1", "-0.5"}) {
        SCOPED_TRACE(rate);
        ASSERT_EQ(Decode({"-s", "c.o", "all", rate}).status, 0);
        EXPECT_EQ(Saved_Frames("all", v), v.frames);
    }

    const Program_Result plain = Decode({"c.o", "f", "0.75"});
    EXPECT_EQ(plain.status, 0);
    // Comparing keeps the fraction of the rate, unlike saving. The hexadecimal form is 1.5 / 2 =
    // 0.75. The printed rate is masked, so it is the error values in the text that show equal
    // decodings.
    for (const std::string rate : {" .75", "7.5e-1 ", "0x1.8p-1"}) {
        SCOPED_TRACE(rate);
        const Program_Result r = Decode({"c.o", "f", rate});
        EXPECT_EQ(Without_Times(r.out), Without_Times(plain.out));
        EXPECT_EQ(r.status, 0);
    }
}

// ---- both programs: the thread count of the environment ---------------------------------------------

// Sets an environment variable for the programs started in its lifetime.
class Environment_Setting {
  public:
    // The last argument of setenv makes it replace a value that is already set.
    Environment_Setting(const char* name, const std::string& value) : name(name) { setenv(name, value.c_str(), 1); }
    // The variable is removed, not set back to an earlier value, so two settings of the same name
    // must not be nested: the end of the inner one would also end the outer one.
    ~Environment_Setting() { unsetenv(name); }

  private:
    // Only the pointer is kept, so the name has to outlive the object; the tests pass string
    // literals.
    const char* name;
};

TEST_F(Cli, ThreadCountNeverChangesTheBytesOrTheFrames)
{
    const Volume v = Make_Volume_8(181, 217, 0, 31, 31);
    // The function is called on the spot so that the setting ends with it. The lossy file on the
    // next line is then coded with the variable unset, that is with the program's own choice of
    // threads, while this one is coded with a single thread.
    const std::string serial = [&] {
        const Environment_Setting one("ZV3_THREADS", "1");
        return Encode_Volume("f", "serial.o", v, "0", 2, 3);
    }();
    const std::string lossy = Encode_Volume("f", "lossy.o", v, "0.5", 2, 3);
    // 256 is the largest count allowed, and the blanks around it are accepted as they are around
    // numbers on the command line.
    for (const std::string threads : {"2", "3", "8", " 256 "}) {
        SCOPED_TRACE(threads);
        const Environment_Setting setting("ZV3_THREADS", threads);
        EXPECT_EQ(Encode_Volume("f", "c.o", v, "0", 2, 3), serial);
        EXPECT_EQ(Encode_Volume("f", "l.o", v, "0.5", 2, 3), lossy);
        ASSERT_EQ(Decode({"-s", "c.o", "out", "0"}).status, 0);
        EXPECT_EQ(Saved_Frames("out", v), v.frames);
    }
}

TEST_F(Cli, ThreadCountOutOfRangeOrNotANumberEndsBothPrograms)
{
    const Volume v = Make_Volume_8(128, 128, 0, 15, 2);
    // The valid coded file is made before any setting exists, because with a bad value the encoder
    // would refuse to run.
    Encode_Volume("f", "c.o", v, "0", 1, 1);
    // 0 and 257 lie just outside the allowed range and are reported differently from text that is
    // no number. An empty value is an error too; it does not count as an unset variable.
    const struct {
        std::string value, message;
    } cases[] = {{"0", "ZV3_THREADS must be from 1 to 256: 0"},
                 {"257", "ZV3_THREADS must be from 1 to 256: 257"},
                 {"2x", "invalid number for ZV3_THREADS: 2x"},
                 {"", "invalid number for ZV3_THREADS: "}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const Environment_Setting setting("ZV3_THREADS", c.value);
        const Program_Result e = Encode(Encoder_Arguments("f", "new.o", v, "0", 1, 1));
        EXPECT_EQ(e.err, Error_Text(c.message));
        EXPECT_EQ(e.status, 1);
        EXPECT_FALSE(Exists("new.o"));
        const Program_Result d = Decode({"-s", "c.o", "out", "0"});
        EXPECT_EQ(d.err, Error_Text(c.message));
        EXPECT_EQ(d.status, 1);
        EXPECT_FALSE(Exists("outR000"));
    }
}

// ---- decoder: interactive mode ----------------------------------------------------------------------

TEST_F(Cli, InteractiveModeDecodesOneRateAfterAnother)
{
    const Volume v = Make_Volume(128, 128, 0, 15, 2, 41, 1000, 50000, 200);
    Encode_Volume("f", "c.o", v, "0", 2, 2);
    ASSERT_EQ(Decode({"-s", "c.o", "one", "1"}).status, 0);

    // "Y" is refused and "yes" accepted. Then follow the coded file, "y" and "f" for the
    // comparison, rate 1 and the peak 65535. The first result is saved as "out", "y" asks for
    // another rate, 0 decodes without loss, and two "n" decline saving and a third decoding.
    const std::string answers = "Y\nyes\nc.o\ny\nf\n1\n65535\ny\nout\ny\n0\nn\nn\n";
    const Program_Result r = Decode({}, answers);
    const float peak = 65535;
    // The size line and the rate prompt come again for each decoding, while the file names are
    // asked for only once.
    const std::string decoding = Size_Line(v) + Prompt("Code rate (bits/pixel, 0 = lossless)");
    EXPECT_EQ(Without_Times(r.out),
              Decoder_Banner() + Question("Interactive mode") + Question("Interactive mode") +
                  Prompt("Name of the codefile") + Question("Recovered sequence will be compared to original") +
                  Prompt("File with original Sequence") +
                  // first decoding: the peak is asked for once
                  decoding + Prompt("Peak value for PSNR computations") + Recovery_Lines(2, 2) +
                  Compare_Lines("f", v, Saved_Frames("one", v), peak * peak) + total_line +
                  Question("Save new image to disk") + Prompt("Name of the new image file") + Written_Lines("out", v) +
                  Question("Test new rate") +
                  // second decoding, lossless
                  decoding + Recovery_Lines(2, 2) + Compare_Lines("f", v, v.frames, peak * peak) + total_line +
                  Question("Save new image to disk") + Question("Test new rate") + " \n");
    EXPECT_EQ(r.err, "Please answer 'y' for 'yes' or 'n' for 'no'");
    EXPECT_EQ(r.status, 0);
    // The saved frames belong to the first decoding at rate 1 and must equal those the command
    // line writes at that rate; the lossless second decoding was not saved.
    EXPECT_EQ(Saved_Frames("out", v), Saved_Frames("one", v));
}

TEST_F(Cli, InteractiveModeWithoutComparisonOnlySaves)
{
    const Volume v = Make_Volume(128, 128, 0, 15, 2, 43, 0, 65535, 200);
    Encode_Volume("f", "c.o", v, "0", 1, 2);
    // Without a comparison there is no question for the original or the peak, and no rate line:
    // the total time follows the recovery directly.
    const Program_Result r = Decode({}, "y\nc.o\nn\n0\ny\nout\nn\n");
    EXPECT_EQ(Without_Times(r.out), Decoder_Banner() + Question("Interactive mode") + Prompt("Name of the codefile") +
                                        Question("Recovered sequence will be compared to original") + Size_Line(v) +
                                        Prompt("Code rate (bits/pixel, 0 = lossless)") + Recovery_Lines(1, 2) +
                                        total_line + Question("Save new image to disk") +
                                        Prompt("Name of the new image file") + Written_Lines("out", v) +
                                        Question("Test new rate") + " \n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(Saved_Frames("out", v), v.frames);
}

struct Decoder_Stop {
    const char* name;
    std::string answers;  // the answers before the prompt
    std::string prompt;   // the prompt where the run ends
};

void PrintTo(const Decoder_Stop& c, std::ostream* os)
{
    *os << c.name;
}

class Decoder_Prompt_End : public Cli, public ::testing::WithParamInterface<Decoder_Stop> {};

// Runs the same answers twice, once followed by "!" and once by the end of the input. Both runs
// must stop at the same prompt, but with status 0 and 1.
TEST_P(Decoder_Prompt_End, ByUserOrEndOfInput)
{
    Encode_Volume("f", "c.o", Make_Volume(128, 128, 0, 15, 2, 3, 0, 65535, 100), "0", 1, 1);
    const Decoder_Stop& c = GetParam();
    // Only the end of the output is compared, since a run that gets past a decoding has printed
    // timings and results before the prompt. The size test comes first because the subtraction
    // would wrap around for a shorter output.
    auto ends_with_prompt = [&](const std::string& out) {
        return out.size() >= c.prompt.size() &&
               out.compare(out.size() - c.prompt.size(), c.prompt.size(), c.prompt) == 0;
    };

    const Program_Result stopped = Decode({}, c.answers + "!\n");
    EXPECT_TRUE(ends_with_prompt(stopped.out)) << stopped.out;
    EXPECT_EQ(stopped.err, user_end);
    EXPECT_EQ(stopped.status, 0);

    const Program_Result ended = Decode({}, c.answers);
    EXPECT_TRUE(ends_with_prompt(ended.out)) << ended.out;
    EXPECT_EQ(ended.err, no_input);
    EXPECT_EQ(ended.status, 1);
}

// Answering "n" to the first question leads to the rate sweep, which the last four cases walk
// through. The cases from "Save" to "NewRate" pass through a complete decoding at rate 1 before
// they reach their prompt.
INSTANTIATE_TEST_SUITE_P(
    Prompts, Decoder_Prompt_End,
    ::testing::Values(Decoder_Stop{"InteractiveMode", "", Question("Interactive mode")},
                      Decoder_Stop{"Codefile", "y\n", Prompt("Name of the codefile")},
                      Decoder_Stop{"Compare", "y\nc.o\n", Question("Recovered sequence will be compared to original")},
                      Decoder_Stop{"Original", "y\nc.o\ny\n", Prompt("File with original Sequence")},
                      Decoder_Stop{"CodeRate", "y\nc.o\ny\nf\n", Prompt("Code rate (bits/pixel, 0 = lossless)")},
                      Decoder_Stop{"Peak", "y\nc.o\ny\nf\n1\n", Prompt("Peak value for PSNR computations")},
                      Decoder_Stop{"Save", "y\nc.o\nn\n1\n", Question("Save new image to disk")},
                      Decoder_Stop{"NewName", "y\nc.o\nn\n1\ny\n", Prompt("Name of the new image file")},
                      Decoder_Stop{"NewRate", "y\nc.o\nn\n1\nn\n", Question("Test new rate")},
                      Decoder_Stop{"ResultsFile", "n\nc.o\nf\n", Prompt("File with rate x PSNR results")},
                      Decoder_Stop{"FirstRate", "n\nc.o\nf\nr.txt\n", Prompt("First rate (bits/pixel)")},
                      Decoder_Stop{"LastRate", "n\nc.o\nf\nr.txt\n1\n", Prompt("Last rate  (bits/pixel)")},
                      Decoder_Stop{"Increment", "n\nc.o\nf\nr.txt\n1\n2\n", Prompt("Rate increment")}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- decoder: rate sweep ----------------------------------------------------------------------------

std::string Sweep_Prompts()
{
    // Ends with the results file so that a test can add the repeated prompt for a file that would
    // not open before going on to Rate_Prompts.
    return Question("Interactive mode") + Prompt("Name of the codefile") + Prompt("File with original Sequence") +
           Prompt("File with rate x PSNR results");
}

std::string Rate_Prompts()
{
    return Prompt("First rate (bits/pixel)") + Prompt("Last rate  (bits/pixel)") + Prompt("Rate increment");
}

struct Sweep {
    const char* name;
    std::string rates;  // first, last and increment answers, refused increments included
    // The first column of the results file, padded to nine characters as it is printed; the number
    // of entries is also the number of decodings expected.
    std::vector<std::string> lines_rates;
    std::string err;
};

void PrintTo(const Sweep& c, std::ostream* os)
{
    *os << c.name;
}

class Rate_Sweep : public Cli, public ::testing::WithParamInterface<Sweep> {};

TEST_P(Rate_Sweep, WritesOneLinePerRate)
{
    const Volume v = Make_Volume_8(128, 128, 0, 15, 51);
    Encode_Volume("f", "c.o", v, "0", 2, 2);
    const Sweep& c = GetParam();
    const Program_Result r = Decode({}, "n\nc.o\nf\nr.txt\n" + c.rates);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 0);
    const std::vector<std::string> lines = Lines_Of(Read_File("r.txt"));
    ASSERT_EQ(lines.size(), c.lines_rates.size()) << Read_File("r.txt");
    // Starting at 0 and comparing strictly demands that each higher rate gives a better PSNR than
    // the one before, without fixing the values themselves.
    double previous = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        // Nine characters of rate and the blank after it; the rest of the line is the PSNR.
        EXPECT_EQ(lines[i].substr(0, 10), c.lines_rates[i] + " ");
        const double psnr = std::stod(lines[i].substr(10));
        EXPECT_GT(psnr, previous);
        previous = psnr;
    }
    // One reported rate for each line shows that refused increments did not cause extra decodings.
    EXPECT_EQ(Reported_Rates(r.out).size(), lines.size());
}

// When the last rate lies below the first there is one decoding and the increment is not judged,
// so 0 and -10 pass. Otherwise it must be above 0, must change the rate and must end the sweep in
// time: 1e-9 added to 1 vanishes in single precision, and 0.00001 from 0.25 to 1 would take 75000
// steps, far above the limit of 10000. The accepted steps of 0.25 and 0.5 are exact in binary, so
// the last rate is reached precisely.
INSTANTIATE_TEST_SUITE_P(
    Cases, Rate_Sweep,
    ::testing::Values(
        Sweep{"HalfToTwoByHalf", "0.5\n2\n0.5\n", {"   0.5000", "   1.0000", "   1.5000", "   2.0000"}, ""},
        Sweep{"QuarterToTwoByQuarter",
              "0.25\n2\n0.25\n",
              {"   0.2500", "   0.5000", "   0.7500", "   1.0000", "   1.2500", "   1.5000", "   1.7500", "   2.0000"},
              ""},
        Sweep{"LastBelowFirstDecodesOnce", "2\n1\n0.5\n", {"   2.0000"}, ""},
        Sweep{"NonAdvancingIncrementAskedAgain",
              "0.5\n1\n0\n-1\n0.5\n",
              {"   0.5000", "   1.0000"},
              "The rate increment must be above 0: please repeat input.\n"
              "The rate increment must be above 0: please repeat input.\n"},
        Sweep{"IncrementLostInRoundingAskedAgain",
              "1\n2\n1e-9\n0.5\n",
              {"   1.0000", "   1.5000", "   2.0000"},
              "The rate increment is too small to change the rate: please repeat input.\n"},
        Sweep{"ZeroIncrementWhenLastBelowFirst", "1\n0.5\n0\n", {"   1.0000"}, ""},
        Sweep{"DownwardIncrementWhenLastBelowFirstDecodesOnce", "5\n1\n-10\n", {"   5.0000"}, ""},
        Sweep{"IncrementTooFineForTheBoundAskedAgain",
              "0.25\n1\n0.00001\n0.25\n",
              {"   0.2500", "   0.5000", "   0.7500", "   1.0000"},
              "The rate increment cannot end the sweep within 10000 decodings: please repeat input.\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A results file that cannot take its lines ends the sweep with an error, not with success.
TEST_F(Cli, SweepIntoAFullDiskFails)
{
    const Volume v = Make_Volume_8(128, 128, 0, 15, 51);
    Encode_Volume("f", "c.o", v, "0", 2, 2);
    // On Linux /dev/full can be opened, but writing to it fails for lack of space, so the error
    // can only come from writing the lines and not from opening the file.
    const Program_Result r = Decode({}, "n\nc.o\nf\n/dev/full\n1\n2\n0.5\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, Error_Text("cannot write to the rate x PSNR file"));
}

// The second value of a line is the PSNR of the whole volume; a lossless decoding has no error at all.
TEST_F(Cli, SweepLinesMatchTheSavedDecodings)
{
    const Volume v = Make_Volume_8(128, 128, 0, 15, 61);
    Encode_Volume("f", "c.o", v, "0", 2, 2);
    ASSERT_EQ(Decode({"-s", "c.o", "one", "1"}).status, 0);
    ASSERT_EQ(Decode({"-s", "c.o", "two", "2"}).status, 0);

    const Program_Result r = Decode({}, "n\nc.o\nf\nr.txt\n1\n2\n1\n");
    EXPECT_EQ(r.status, 0) << r.err;
    // Recomputes the PSNR from frames saved at the same whole rates, so the sweep and the save
    // mode must decode identically.
    EXPECT_EQ(Read_File("r.txt"), Sweep_Line(1, Volume_PSNR(v, Saved_Frames("one", v), 65025)) +
                                      Sweep_Line(2, Volume_PSNR(v, Saved_Frames("two", v), 65025)));

    // Rate 0 is the full 8 bits per pixel; the sweep asks again for a results file it cannot open.
    const Program_Result full = Decode({}, "n\nc.o\nf\nmissing/r.txt\nfull.txt\n0\n0\n1\n");
    EXPECT_EQ(Without_Times(full.out), Decoder_Banner() + Sweep_Prompts() + Prompt("File with rate x PSNR results") +
                                           Rate_Prompts() + Size_Line(v) + Recovery_Lines(2, 2) +
                                           Compare_Lines("f", v, v.frames, 65025) + total_line + " \n");
    EXPECT_EQ(full.err, "Cannot open file: repeat input or enter '!' to stop");
    EXPECT_EQ(full.status, 0);
    // With no error at all the ratio is a division by zero, which gives infinity in floating point
    // and prints as "inf", padded to nine characters like any other value.
    EXPECT_EQ(Read_File("full.txt"), "   8.0000       inf\n");
}

// The sweep steps from the rates asked, as its count does: a first rate of 0 decodes losslessly, and
// the rates after it are 0 plus the increments, not the lossless rate plus them.
TEST_F(Cli, SweepFromALosslessFirstRateStepsFromTheRateAsked)
{
    const Volume v = Make_Volume_8(128, 128, 0, 15, 63);
    Encode_Volume("f", "c.o", v, "0", 2, 2);
    ASSERT_EQ(Decode({"-s", "c.o", "one", "1"}).status, 0);
    ASSERT_EQ(Decode({"-s", "c.o", "two", "2"}).status, 0);

    const Program_Result r = Decode({}, "n\nc.o\nf\nr.txt\n0\n2\n1\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    // Three lines are expected. Stepping from the 8 bits shown in the first one would go to 9,
    // above the last rate 2, and end the sweep after a single line.
    EXPECT_EQ(Read_File("r.txt"), "   8.0000       inf\n" +
                                      Sweep_Line(1, Volume_PSNR(v, Saved_Frames("one", v), 65025)) +
                                      Sweep_Line(2, Volume_PSNR(v, Saved_Frames("two", v), 65025)));
}

// ---- decoder: reading past the coded data --------------------------------------------------------------

TEST_F(Cli, RateAboveTheCodedOneGivesNoticeThenEndOfFile)
{
    const Volume v = Make_Volume_8(128, 128, 0, 15, 71);
    const std::string coded = Encode_Volume("f", "c.o", v, "1", 1, 1);

    // Decoding at the rate of the encoding is the limit that must still pass without a notice.
    const Program_Result at_rate = Decode({"c.o", "f", "1"});
    EXPECT_EQ(at_rate.err, "");
    EXPECT_EQ(at_rate.status, 0);

    // A budget ten bytes past the end reads about that far into the end-of-file bits.
    char beyond[32];
    // By the budget formula, 11 bytes more than the file holds, less 1, give a budget ten bytes
    // past its end. Nine significant digits are enough to carry a float through text without
    // changing it.
    std::snprintf(beyond, sizeof beyond, "%.9g", (coded.size() + 11) * double(v.rate_mult()));
    const Program_Result past = Decode({"c.o", "f", beyond});
    EXPECT_EQ(past.err, "\nNotice: the rate exceeds the coded data; decoded values beyond it are not reliable.\n");
    EXPECT_EQ(past.status, 0);

    // Twice the coded rate asks for about as many bytes again as the file holds. Running that far
    // past the end is an error, where the small excess above gave only a notice.
    const Program_Result far = Decode({"c.o", "f", "2"});
    EXPECT_EQ(far.err, Error_Text("< Decoder > end of file reached"));
    EXPECT_EQ(far.status, 1);
}

// ---- decoder: bad coded files -------------------------------------------------------------------------

// Whatever the bits say, the decoder either completes or ends with an error: it never crashes.
void Expect_Clean_End(const Program_Result& r)
{
    // Status 0 is a completed run and 1 a reported error; any higher value fails the check.
    // Searching backwards from position 0 can only match at the very start, so the first check
    // below tests how the message begins and does not accept it further on.
    EXPECT_LT(r.status, 2) << r.err;
    if (r.status == 1) {
        EXPECT_EQ(r.err.rfind("\n\n\a -> Error: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find("\n Execution terminated!\n"), std::string::npos) << r.err;
    }
}

TEST_F(Cli, BadCodedFilesEndWithAMessage)
{
    const Volume v = Make_Volume_8(128, 128, 0, 15, 81);
    const std::string good = Encode_Volume("f", "good.o", v, "0", 2, 2);
    ASSERT_GT(good.size(), 1000u);
    const std::string invalid = Error_Text("invalid < Decoder > file");

    // The rate comes last and has a default, so a case needs to name it only when it should stop
    // before the end of the data.
    struct Case {
        std::string name, content, message;  // empty message: any clean end
        std::string rate = "0";
    };
    // The first four cases have no header at all or the wrong marker and must give one exact
    // message. The others are cut inside the header, right after its 12 bytes or within the data,
    // and only have to end in an orderly way.
    std::vector<Case> cases = {
        {"Empty", "", invalid},
        {"WrongMarker", "x" + good.substr(1), invalid},
        {"CapitalMarker", "O" + good.substr(1), invalid},
        {"MarkerOnly", "o", invalid},
        {"InsideHeader3", good.substr(0, 3), ""},
        {"InsideHeader8", good.substr(0, 8), ""},
        {"HeaderOnly", good.substr(0, 12), ""},
        {"BodyQuarter", good.substr(0, good.size() / 4), ""},
        {"BodyHalf", good.substr(0, good.size() / 2), ""},
        {"LastByteMissing", good.substr(0, good.size() - 1), ""},
    };
    // The fixed seed belongs to the cases: the random files are built from it, so a failing one
    // can be made again.
    Random random{99};
    for (int k = 0; k < 6; ++k) {
        // At least one byte follows, so none of these files is the bare marker, which is a case of
        // its own.
        std::string bytes(1 + random.below(3000), '\0');
        for (char& b : bytes) b = static_cast<char>(random.below(256));
        cases.push_back({"RandomAfterMarker" + std::to_string(k), "o" + bytes, ""});
        // A low rate stops inside the random body, so the garbage coefficients are inverted and compared.
        cases.push_back({"RandomAfterHeader" + std::to_string(k), good.substr(0, 12) + bytes, "", "0.02"});
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Write_File("c.o", c.content);
        const Program_Result r = Decode({"c.o", "f", c.rate});
        Expect_Clean_End(r);
        if (!c.message.empty()) {
            EXPECT_EQ(r.err, c.message);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, Decoder_Banner());
        }
    }

    const Program_Result missing = Decode({"none.o", "f", "0"});
    EXPECT_EQ(missing.err, Error_Text("< Encoder > cannot read from file"));
    EXPECT_EQ(missing.status, 1);
}

// Headers that no encoder writes are refused before the volume is made.
TEST_F(Cli, ImpossibleHeadersAreRefused)
{
    Random random{7};
    std::string body(4000, '\0');
    for (char& b : body) b = static_cast<char>(random.below(256));
    // Each header departs from a possible one of 128 x 128 pixels, 16 frames and two levels each
    // way in the aspect it is named after. Width 8193 is one above the limit and height 16383 the
    // largest the fields can hold. The odd case keeps its range of 0 to 14 in step with its 15
    // frames and uses one temporal level, so that only the odd count is left to refuse.
    const std::vector<std::pair<std::string, Header>> headers = {
        {"Width8193", Header_For(8193, 128, 16, 1, 0, 2, 2, 0, 15)},
        {"Height16383", Header_For(128, 16383, 16, 1, 0, 2, 2, 0, 15)},
        {"NoFrames", Header_For(128, 128, 0, 1, 0, 2, 2, 0, 15)},
        {"RangeLongerThanFrames", Header_For(128, 128, 16, 1, 0, 2, 2, 0, 31)},
        {"RangeBackwards", Header_For(128, 128, 16, 1, 0, 2, 2, 15, 0)},
        {"SpatialLevels0", Header_For(128, 128, 16, 1, 0, 0, 2, 0, 15)},
        {"SpatialLevels7", Header_For(128, 128, 16, 1, 0, 7, 2, 0, 15)},
        {"TemporalLevels0", Header_For(128, 128, 16, 1, 0, 2, 0, 0, 15)},
        {"TemporalLevels4Of16Frames", Header_For(128, 128, 16, 1, 0, 2, 4, 0, 15)},
        {"OddFrames", Header_For(128, 128, 15, 1, 0, 2, 1, 0, 14)},
    };
    for (const auto& [name, header] : headers) {
        SCOPED_TRACE(name);
        Write_File("c.o", Coded_Header(header) + body);
        const Program_Result r = Decode({"-s", "c.o", "out", "0"});
        EXPECT_EQ(r.out, Decoder_Banner());
        EXPECT_EQ(r.err, Error_Text("invalid < Decoder > file"));
        EXPECT_EQ(r.status, 1);
    }

    // A possible header over random bits decodes to some volume; the rate stops inside the bits.
    body.resize(40000);
    for (char& b : body) b = static_cast<char>(random.below(256));
    Write_File("c.o", Coded_Header(Header_For(128, 128, 16, 1, 3, 2, 2, 0, 15)) + body);
    const Program_Result r = Decode({"-s", "c.o", "out", "1"});
    const Volume v{128, 128, 0, 15, 1, {}};
    EXPECT_EQ(Without_Times(r.out), Decoder_Banner() + Size_Line(v) + "  Coded with smoothing factor 3\n" +
                                        Recovery_Lines(2, 2) + total_line + Written_Lines("out", v) + " \n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    // Random bits have no expected picture, so only the presence and the size of the 16 frames can
    // be checked.
    for (int n = 0; n < 16; ++n) EXPECT_EQ(fs::file_size(folder.path() / Saved_Name("out", n)), 128u * 128u);
}

// ---- decoder: frame files -------------------------------------------------------------------------------

TEST_F(Cli, ComparingWithMissingShortOrLongSourceFrames)
{
    const Volume v = Make_Volume_8(128, 128, 0, 15, 91);
    Encode_Volume("f", "c.o", v, "0", 1, 1);
    struct Case {
        const char* name;
        int frame;        // the frame that fails
        // Counted from a file one byte short, 16383 bytes: 0 leaves it at that, and 2 makes it
        // 16385, one byte too long.
        int size_change;  // -1 removes the file
        std::string message;
    };
    const Case cases[] = {{"MissingFirst", 0, -1, R_MSG},
                          {"MissingMiddle", 3, -1, R_MSG},
                          {"OneByteShort", 5, 0, R_MSG},
                          {"OneByteLong", 15, 2, "< Image_BW > larger than specified dimension"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Writes all frames again to undo the damage of the previous case; otherwise a frame
        // removed earlier would stop the decoder before it reached the one meant.
        Write_Volume("f", v);
        const std::string name = Source_Name("f", c.frame);
        if (c.size_change < 0)
            fs::remove(folder.path() / name);
        else
            fs::resize_file(folder.path() / name, 128 * 128 - 1 + c.size_change);
        const Program_Result r = Decode({"c.o", "f", "0"});
        EXPECT_EQ(r.err, Error_Text(c.message));
        EXPECT_EQ(r.status, 1);
        // The frames ahead of the bad one are compared normally and lossless decoding finds no
        // difference in them, so they are expected from a volume cut off at that point. If frame 0
        // fails, last becomes -1, the count is 0 and only the rate text remains, followed by the
        // name of the failing file.
        Volume before = v;
        before.last = c.frame - 1;
        before.frames.resize(c.frame);
        EXPECT_EQ(Without_Times(r.out), Decoder_Banner() + Size_Line(v) + Recovery_Lines(1, 1) +
                                            Compare_Lines("f", before, before.frames, 65025) +
                                            "\n  File to be compared: " + name + "\n");
    }
}

TEST_F(Cli, SavingWhereFramesCannotBeWritten)
{
    const Volume v = Make_Volume_8(128, 128, 0, 15, 93);
    Encode_Volume("f", "c.o", v, "0", 1, 1);

    const Program_Result r = Decode({"-s", "c.o", "missing/out", "0"});
    // The decoding is complete and its total time printed before the first frame is opened, so the
    // failure shows up only after the line that names that frame; no second name follows.
    EXPECT_EQ(Without_Times(r.out), Decoder_Banner() + Size_Line(v) + Recovery_Lines(1, 1) + total_line +
                                        "\n  File to be written missing/outR000\n");
    EXPECT_EQ(r.err, Error_Text("< Image_BW > cannot write to file"));
    EXPECT_EQ(r.status, 1);

    // 76 characters and "R000" would not fit the 80-character name buffer; 75 do.
    const Program_Result too_long = Decode({"-s", "c.o", std::string(76, 'k'), "0"});
    EXPECT_EQ(too_long.err, Error_Text("< Image_BW > keyword too long for a frame file name"));
    EXPECT_EQ(too_long.status, 1);
    // The refused keyword must not leave a file behind, not even one for the first frame.
    EXPECT_FALSE(Exists(Saved_Name(std::string(76, 'k'), 0)));
    const Program_Result longest = Decode({"-s", "c.o", std::string(75, 'k'), "0"});
    EXPECT_EQ(longest.status, 0) << longest.err;
    EXPECT_EQ(Saved_Frames(std::string(75, 'k'), v), v.frames);
}

}  // namespace
