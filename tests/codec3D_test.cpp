// codec3D from the command line: NIfTI files of every codable kind through .zv3 containers and back
// byte for byte, refusals before anything is written, levels, threads, rates, extracted streams
// decoded by zeriduda3D, and damaged containers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "nifti_support.h"
#include "run_program.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

const std::string codec = CODEC_PATH;
const std::string decoder = DECODER_PATH;
const std::string python = "/usr/bin/python3";

// ---- source volumes -----------------------------------------------------------------------------

struct Voxel {
    uint64_t x, y, z, t, index;
};
using Pattern = std::function<double(const Voxel&)>;

// Waves from lo to hi that clamping makes reach both, drifting with the time point.
Pattern Smooth(double lo, double hi)
{
    return [=](const Voxel& v) {
        const double wave = 0.5 + 0.6 * std::sin(0.1 * double(v.x) + 0.2 * double(v.t)) *
                                      std::cos(0.07 * double(v.y) + 0.05 * double(v.z));
        return lo + std::round((hi - lo) * std::clamp(wave, 0.0, 1.0));
    };
}

// Uniform noise over every value of 16 bits: no bit plane is left to skip.
double Noise_16(const Voxel& v)
{
    return double(Random{v.index}.next() % 65536);
}

// The stored bytes of `value` in the case's datatype and byte order.
void Put_Value(std::string& bytes, size_t at, const Nifti_Case& c, double value)
{
    switch (c.datatype) {
    case DT_FLOAT32:
    case DT_COMPLEX64:  // the imaginary part stays 0
        Put(bytes, at, float(value), c.big_endian);
        break;
    case DT_FLOAT64:
        Put(bytes, at, value, c.big_endian);
        break;
    default: {
        const uint64_t raw = uint64_t(int64_t(value));
        const int b = c.bytes_per_voxel;
        for (int i = 0; i < b; ++i) bytes[at + size_t(c.big_endian ? b - 1 - i : i)] = char(raw >> (8 * i));
    }
    }
}

std::string Voxel_Bytes(const Nifti_Case& c, const Pattern& pattern)
{
    const uint64_t nx = uint64_t(Dim(c, 1)), ny = uint64_t(Dim(c, 2)), nz = uint64_t(Dim(c, 3));
    const uint64_t count = nx * ny * nz * Volumes(c);
    std::string bytes(count * uint64_t(c.bytes_per_voxel), '\0');
    for (uint64_t k = 0; k < count; ++k)
        Put_Value(bytes, k * uint64_t(c.bytes_per_voxel), c,
                  pattern({k % nx, k / nx % ny, k / nx / ny % nz, k / nx / ny / nz, k}));
    return bytes;
}

// The case's source files in `folder` (source.*); returns the voxel bytes.
std::string Write_Case(const Nifti_Case& c, const Pattern& pattern, const Temp_Folder& folder)
{
    const std::string voxels = Voxel_Bytes(c, pattern);
    Write_Source(c, folder, voxels);
    return voxels;
}

const Nifti_Case Uint8_Head{"Uint8Padded", 1, DT_UINT8, 1, {91, 109, 91}};

// ---- running the programs -------------------------------------------------------------------------

// codec3D run in `folder`, so that its messages name the files as they are given here.
Program_Result Codec(const Temp_Folder& folder, const std::vector<std::string>& arguments)
{
    return Run_Program(codec, arguments, "", folder.path().string());
}

// Runs codec3D and expects success.
void Must_Run(const Temp_Folder& folder, const std::vector<std::string>& arguments)
{
    const Program_Result r = Codec(folder, arguments);
    ASSERT_EQ(r.status, 0) << r.err;
}

// Prints Python expressions over `d`, the JSON document `json` parsed, separated by spaces: a parser
// checks the document as well as reading it.
std::string Json(const std::string& json, const std::string& expression)
{
    const Program_Result r =
        Run_Program(python, {"-c", "import json, sys; d = json.load(sys.stdin); print(" + expression + ")"}, json);
    EXPECT_EQ(r.status, 0) << r.err << json;
    return r.out.substr(0, r.out.find('\n'));
}

std::string Info_Json(const Temp_Folder& folder, const std::string& container)
{
    const Program_Result r = Codec(folder, {"info", container, "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

// Every name in the folder, hidden temporaries included.
std::set<std::string> Files(const Temp_Folder& folder)
{
    std::set<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder.path()))
        names.insert(entry.path().filename().string());
    return names;
}

bool Has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// ---- 1. lossless round trips ------------------------------------------------------------------------

// Cases print as their names: the names of listed tests stay short and the same from run to run.
struct Round_Trip {
    Nifti_Case nifti;
    Pattern pattern;
    size_t streams;
};
void PrintTo(const Round_Trip& c, std::ostream* os)
{
    *os << c.nifti.name;
}

class Codec_Round_Trip : public testing::TestWithParam<Round_Trip> {};

// The decompressed file is the source file byte for byte; a pair comes back as the one .nii file of
// its header and voxels, which compresses in turn.
TEST_P(Codec_Round_Trip, DecompressesToTheSourceFileByteForByte)
{
    const Nifti_Case& c = GetParam().nifti;
    Temp_Folder folder("codec3D_test");
    const std::string expected = Nii_Bytes(c, Write_Case(c, GetParam().pattern, folder));
    const std::string out = std::string("out") + c.output;
    Must_Run(folder, {"compress", c.open, "coded.zv3", "--verify", "-q"});
    Must_Run(folder, {"decompress", "coded.zv3", out, "-q"});

    const std::string written = Read_File(folder.file(out));
    const bool gzipped = out.ends_with(".nii.gz");
    EXPECT_EQ(written.starts_with("\x1f\x8b"), gzipped);
    EXPECT_TRUE(Content(folder.file(out)) == expected) << "the decompressed file differs from the source";
    const std::string info = Info_Json(folder, "coded.zv3");
    EXPECT_EQ(Json(info, "len(d['streams']), d['lossless']"), std::to_string(GetParam().streams) + " True");

    if (Is_Pair(c)) {
        Must_Run(folder, {"compress", out, "again.zv3", "-q"});
        Must_Run(folder, {"decompress", "again.zv3", "again.nii", "-q"});
        EXPECT_TRUE(Read_File(folder.file("again.nii")) == expected);
    }
}

// A name that is no UTF-8, with a quote, still gives valid JSON that holds every byte of it.
TEST(Codec_Info, JsonHoldsAnyFileName)
{
    Temp_Folder folder("codec3D_test");
    Write_Case(Uint8_Head, Smooth(0, 255), folder);
    const std::string name = "caf\xe9 \"1\"\x7f.zv3";
    Must_Run(folder, {"compress", "source.nii", name, "-q"});
    EXPECT_EQ(Json(Info_Json(folder, name), "d['file'].encode('latin-1') == b'caf\\xe9 \"1\"\\x7f.zv3'"), "True");
}

Nifti_Case Ct(const char* name, bool big_endian)
{
    return {name, 1, DT_INT16, 2, {64, 64, 24}, big_endian};
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, Codec_Round_Trip,
    testing::Values(
        Round_Trip{Uint8_Head, Smooth(0, 255), 1},
        Round_Trip{Ct("Int16CtLittleEndian", false), Smooth(-1024, 2000), 1},
        Round_Trip{Ct("Int16CtBigEndian", true), Smooth(-1024, 2000), 1},
        Round_Trip{{"Uint16Scaled", 1, DT_UINT16, 2, {50, 40, 10}, false, "", "", Layout::Nii, "source.nii", ".nii",
                    0.5, -100}, Smooth(0, 4000), 1},
        Round_Trip{{"Float32Integers", 1, DT_FLOAT32, 4, {30, 30, 8}}, Smooth(-3000, 3000), 1},
        Round_Trip{{"Float64BigEndian", 1, DT_FLOAT64, 8, {30, 30, 8}, true}, Smooth(-500, 500), 1},
        Round_Trip{{"Int8", 1, DT_INT8, 1, {30, 30, 8}}, Smooth(-128, 127), 1},
        Round_Trip{{"Uint32LargeOffset", 1, DT_UINT32, 4, {30, 30, 8}}, Smooth(3e9, 3e9 + 1000), 1},
        Round_Trip{{"Int32SpanOf65536", 1, DT_INT32, 4, {30, 30, 8}}, Smooth(-30000, 35535), 1},
        Round_Trip{{"FourDimensionsOfThreeTimePoints", 1, DT_INT16, 2, {40, 40, 20, 3}}, Smooth(-1024, 2000), 3},
        Round_Trip{{"TwoSlabs", 1, DT_UINT8, 1, {121, 121, 316}}, Smooth(0, 255), 2},
        Round_Trip{{"SingleSlice", 1, DT_UINT8, 1, {50, 60}}, Smooth(0, 200), 1},
        Round_Trip{{"ExtensionAndTail", 1, DT_INT16, 2, {30, 30, 8}, false, "kept as it is", "after the voxels"},
                   Smooth(-50, 50), 1},
        Round_Trip{{"Nifti2BigEndian", 2, DT_INT16, 2, {30, 30, 8}, true, "a NIfTI-2 comment"}, Smooth(-50, 5000), 1},
        Round_Trip{{"Pair", 1, DT_INT16, 2, {30, 30, 8}, false, "", "", Layout::Pair, "source.hdr"},
                   Smooth(-50, 5000), 1},
        Round_Trip{{"PairWithExtensionByItsGzippedImage", 1, DT_UINT16, 2, {30, 30, 8}, true, "in the .hdr", "",
                    Layout::Pair_Img_Gz, "source.img"}, Smooth(0, 5000), 1},
        Round_Trip{{"Noise16Bits", 1, DT_UINT16, 2, {121, 121, 16}}, Noise_16, 1},
        Round_Trip{{"GzippedSource", 1, DT_UINT8, 1, {40, 30, 8}, false, "", "", Layout::Nii_Gz, "source.nii.gz"},
                   Smooth(0, 255), 1},
        Round_Trip{{"GzippedOutput", 1, DT_INT16, 2, {40, 30, 8}, false, "", "", Layout::Nii, "source.nii", ".nii.gz"},
                   Smooth(-1024, 2000), 1}),
    [](const testing::TestParamInfo<Round_Trip>& info) { return std::string(info.param.nifti.name); });
// clang-format on

// ---- 2. refusals --------------------------------------------------------------------------------------

struct Refusal {
    const char* name;
    Nifti_Case source;  // written as source.nii
    Pattern pattern;
    std::vector<std::string> arguments;
    int status;
    std::string message;  // a part of standard error
};
void PrintTo(const Refusal& c, std::ostream* os)
{
    *os << c.name;
}

class Codec_Refusal : public testing::TestWithParam<Refusal> {};

TEST_P(Codec_Refusal, SaysWhyAndWritesNothing)
{
    const Refusal& c = GetParam();
    Temp_Folder folder("codec3D_test");
    Write_Case(c.source, c.pattern, folder);
    Write_File(folder.file("existing.zv3"), "kept");
    const std::set<std::string> before = Files(folder);

    const Program_Result r = Codec(folder, c.arguments);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(Has(r.err, c.message)) << r.err;
    if (c.status == 1) {
        EXPECT_TRUE(r.err.starts_with("codec3D: error: ")) << r.err;
    }
    EXPECT_EQ(Files(folder), before);
    EXPECT_EQ(Read_File(folder.file("existing.zv3")), "kept");
}

const Nifti_Case Small{"", 1, DT_UINT8, 1, {20, 20, 4}};

std::vector<std::string> Compress(const std::string& in, const std::string& out,
                                  const std::vector<std::string>& options = {})
{
    std::vector<std::string> arguments{"compress", in, out};
    arguments.insert(arguments.end(), options.begin(), options.end());
    return arguments;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Codec_Refusal,
    testing::Values(
        Refusal{"NonIntegerFloat32",
                {"", 1, DT_FLOAT32, 4, {20, 20, 4}},
                [](const Voxel& v) { return 0.5 * double(v.index); },
                Compress("source.nii", "out.zv3"),
                1,
                "source.nii: volume 0 holds values that are not integers (voxel 1); only integer values can be coded"},
        Refusal{"SpanOver65536",
                {"", 1, DT_INT32, 4, {20, 20, 4}},
                [](const Voxel& v) { return v.index == 5 ? 100000.0 : 0.0; },
                Compress("source.nii", "out.zv3"),
                1,
                "source.nii: the values of volume 0 run from 0 to 100000, more than the 65536 steps"},
        Refusal{"Complex64",
                {"", 1, DT_COMPLEX64, 8, {20, 20, 4}},
                Smooth(0, 9),
                Compress("source.nii", "out.zv3"),
                1,
                "source.nii: datatype COMPLEX64 is refused: complex values cannot be coded"},
        Refusal{"MissingInput", Small, Smooth(0, 9), Compress("missing.nii", "out.zv3"), 1,
                "missing.nii cannot be opened: No such file or directory"},
        Refusal{"ExistingOutput", Small, Smooth(0, 9), Compress("source.nii", "existing.zv3"), 1,
                "existing.zv3 exists: give -f to overwrite it"},
        Refusal{"MissingOutputFolder", Small, Smooth(0, 9), Compress("source.nii", "nowhere/out.zv3"), 1,
                "nowhere/out.zv3: check that its folder exists"},
        Refusal{"UnknownSubcommand",
                Small,
                Smooth(0, 9),
                {"transcode", "source.nii", "out.zv3"},
                2,
                "codec3D: unknown command 'transcode': give one of compress"},
        Refusal{"LevelsNotAPair", Small, Smooth(0, 9), Compress("source.nii", "out.zv3", {"--levels", "9x"}), 2,
                "--levels: expected S,T (for example 2,3) or auto, not '9x'"},
        Refusal{"NegativeRate", Small, Smooth(0, 9), Compress("source.nii", "out.zv3", {"--rate", "-1"}), 2,
                "--rate: a rate must be a number above 0, not -1"},
        Refusal{"VerifyWithARate", Small, Smooth(0, 9), Compress("source.nii", "out.zv3", {"--rate", "1", "--verify"}),
                2, "--verify: checks a lossless coding: it cannot be given with --rate"},
        Refusal{"MissingArgument", Small, Smooth(0, 9), {"compress", "source.nii"}, 2, "OUT is required"},
        Refusal{"NoSlabs", Small, Smooth(0, 9), Compress("source.nii", "out.zv3", {"--slabs", "0"}), 2,
                "--slabs: Value 0 not in range 1 to 65535"},
        Refusal{"TooManySlabs", Small, Smooth(0, 9), Compress("source.nii", "out.zv3", {"--slabs", "2"}), 1,
                "source.nii: its volumes of 4 slices cannot be cut into 2 slabs of 4 slices or more (the frames that "
                "the temporal levels come in): give --slabs 1 or fewer"},
        Refusal{"LevelsOutsideTheFormatWithSlabs", Small, Smooth(0, 9),
                Compress("source.nii", "out.zv3", {"--levels", "2,40", "--slabs", "1"}), 1,
                "levels 2,40 do not fit stream 0"},
        Refusal{"NoDecodingThreads",
                Small,
                Smooth(0, 9),
                {"decompress", "existing.zv3", "out.nii", "--threads", "0"},
                2,
                "--threads: Value 0 not in range 1 to 256"},
        Refusal{"TruncateWithoutRate",
                Small,
                Smooth(0, 9),
                {"truncate", "existing.zv3", "out.zv3"},
                2,
                "--rate is required"}),
    [](const testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

// Every command that writes keeps an existing output unless -f is given, and -f replaces it.
TEST(Codec_Output, IsOverwrittenOnlyWithForce)
{
    Temp_Folder folder("codec3D_test");
    Write_Case(Small, Smooth(0, 99), folder);
    Must_Run(folder, {"compress", "source.nii", "coded.zv3", "-q"});
    const std::vector<std::vector<std::string>> commands = {{"compress", "source.nii", "out"},
                                                            {"decompress", "coded.zv3", "out"},
                                                            {"truncate", "coded.zv3", "out", "--rate", "1"},
                                                            {"extract", "coded.zv3", "out"}};
    const std::vector<std::string> outputs = {"out.zv3", "out.nii", "out.zv3", "out.cod"};
    for (size_t k = 0; k < commands.size(); ++k) {
        std::vector<std::string> arguments = commands[k];
        arguments[2] = outputs[k];
        Write_File(folder.file(outputs[k]), "kept");
        const std::set<std::string> before = Files(folder);
        const Program_Result refused = Codec(folder, arguments);
        EXPECT_EQ(refused.status, 1) << arguments[0];
        EXPECT_EQ(refused.err, "codec3D: error: " + outputs[k] + " exists: give -f to overwrite it\n");
        EXPECT_EQ(Files(folder), before);
        EXPECT_EQ(Read_File(folder.file(outputs[k])), "kept");

        arguments.push_back("-f");
        Must_Run(folder, arguments);
        EXPECT_NE(Read_File(folder.file(outputs[k])), "kept") << arguments[0];
        EXPECT_EQ(Files(folder), before);
        fs::remove(folder.file(outputs[k]));
    }
}

// ---- 3. levels ----------------------------------------------------------------------------------------

// 181 pixels per line allow at most 2 spatial levels, where the automatic choice looks at the values.
const Nifti_Case Wide{"", 1, DT_UINT8, 1, {181, 121, 16}};

std::string Levels_Of(const Temp_Folder& folder, const std::string& container)
{
    return Json(Info_Json(folder, container), "[s['levels'] for s in d['streams']]");
}

TEST(Codec_Levels, FixedLevelsThatFitAreCoded)
{
    Temp_Folder folder("codec3D_test");
    Write_Case(Wide, Smooth(0, 255), folder);
    Must_Run(folder, {"compress", "source.nii", "coded.zv3", "--levels", "1,3", "-q"});
    EXPECT_EQ(Levels_Of(folder, "coded.zv3"), "[[1, 3]]");
}

TEST(Codec_Levels, LevelsThatDoNotFitAreRefusedWithTheAllowedOnes)
{
    Temp_Folder folder("codec3D_test");
    Write_Case(Wide, Smooth(0, 255), folder);
    const std::set<std::string> before = Files(folder);
    const Program_Result r = Codec(folder, {"compress", "source.nii", "coded.zv3", "--levels", "3,1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "codec3D: error: levels 3,1 do not fit stream 0 (16 slices, coded as frames of 181 x 121); "
                     "give --levels auto or one of: 1,1 2,1 1,2 2,2 1,3 2,3 1,4 2,4 1,5 2,5 1,6 2,6\n");
    EXPECT_EQ(Files(folder), before);
}

struct Auto_Case {
    const char* name;
    Nifti_Case nifti;
    Pattern pattern;
    const char* levels;
};
void PrintTo(const Auto_Case& c, std::ostream* os)
{
    *os << c.name;
}

class Codec_Auto_Levels : public testing::TestWithParam<Auto_Case> {};

TEST_P(Codec_Auto_Levels, FollowTheValues)
{
    Temp_Folder folder("codec3D_test");
    Write_Case(GetParam().nifti, GetParam().pattern, folder);
    Must_Run(folder, {"compress", "source.nii", "coded.zv3", "--levels", "auto", "-q"});
    EXPECT_EQ(Levels_Of(folder, "coded.zv3"), GetParam().levels);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Codec_Auto_Levels,
    testing::Values(Auto_Case{"SmoothGainsATemporalLevel", Wide, Smooth(0, 255), "[[2, 2]]"},
                    Auto_Case{"LabelsDoNot", Wide,
                              [](const Voxel& v) { return double((v.x / 20 + v.y / 30 + v.z / 4) % 5 * 40); },
                              "[[2, 1]]"},
                    Auto_Case{"MostlyBackgroundTakesOneOfEach", Wide,
                              [](const Voxel& v) { return v.x < 5 && v.y < 5 ? 7.0 : 0.0; }, "[[1, 1]]"},
                    Auto_Case{"WideFramesTakeFourSpatialLevels", Uint8_Head, Smooth(0, 255), "[[4, 1]]"}),
    [](const testing::TestParamInfo<Auto_Case>& info) { return std::string(info.param.name); });

// ---- 4. threads -------------------------------------------------------------------------------------

TEST(Codec_Threads, GiveTheSameBytesForAnyCount)
{
    Temp_Folder folder("codec3D_test");
    Write_Case({"", 1, DT_INT16, 2, {40, 40, 20, 3}}, Smooth(-1024, 2000), folder);
    // Lossless, checked by decoding; and at a rate, where each stream stops at its own budget.
    for (const std::vector<std::string>& options : {std::vector<std::string>{"--verify"}, {"--rate", "2"}}) {
        for (const char* threads : {"1", "3"}) {
            std::vector<std::string> arguments =
                Compress("source.nii", std::string("threads") + threads + ".zv3", {"--threads", threads, "-q", "-f"});
            arguments.insert(arguments.end(), options.begin(), options.end());
            Must_Run(folder, arguments);
        }
        EXPECT_TRUE(Read_File(folder.file("threads1.zv3")) == Read_File(folder.file("threads3.zv3"))) << options[0];
    }
}

// Slabs coded and decoded at once: the same bytes on any number of threads, one stream per slab,
// and the source back; one slab is what compress writes without the option.
TEST(Codec_Threads, SlabsGiveTheSameBytesAndTheSourceForAnyCount)
{
    Temp_Folder folder("codec3D_test");
    const Nifti_Case source{"", 1, DT_INT16, 2, {40, 40, 20, 2}};
    const std::string expected = Nii_Bytes(source, Write_Case(source, Smooth(-1024, 2000), folder));
    for (const char* threads : {"1", "3"}) {
        const std::string name = std::string("slabs") + threads;
        Must_Run(folder, Compress("source.nii", name + ".zv3", {"--slabs", "3", "--threads", threads, "-q"}));
        Must_Run(folder, {"decompress", name + ".zv3", name + ".nii", "--threads", threads, "-q"});
        EXPECT_TRUE(Read_File(folder.file(name + ".nii")) == expected) << threads << " threads";
    }
    EXPECT_TRUE(Read_File(folder.file("slabs1.zv3")) == Read_File(folder.file("slabs3.zv3")));
    EXPECT_EQ(
        Json(Info_Json(folder, "slabs1.zv3"), "[(s['volume'], s['first_slice'], s['slices']) for s in d['streams']]"),
        "[(0, 0, 8), (0, 8, 8), (0, 16, 4), (1, 0, 8), (1, 8, 8), (1, 16, 4)]");

    Must_Run(folder, Compress("source.nii", "default.zv3", {"-q"}));
    Must_Run(folder, Compress("source.nii", "one.zv3", {"--slabs", "1", "-q"}));
    EXPECT_TRUE(Read_File(folder.file("default.zv3")) == Read_File(folder.file("one.zv3")));
}

// ---- 5. rates -----------------------------------------------------------------------------------------

// One lossless and one lossy container of a noisy head, shared by the tests of rates.
class Codec_Rates : public testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        folder = std::make_unique<Temp_Folder>("codec3D_test");
        voxels = Write_Case(Uint8_Head, Noisy_Head, *folder);
        Must_Run(*folder, {"compress", "source.nii", "lossless.zv3", "-q"});
        Must_Run(*folder, {"compress", "source.nii", "lossy.zv3", "--rate", "1", "-q"});
    }
    static void TearDownTestSuite() { folder.reset(); }

    // Waves and noise: what is coded at a rate loses some of each.
    static double Noisy_Head(const Voxel& v)
    {
        static const Pattern smooth = Smooth(0, 240);
        return smooth(v) + double(Random{v.index}.next() % 16);
    }

    // PSNR of a decompressed .nii against the source, with the range of the source as the peak.
    static double Psnr(const std::string& nii)
    {
        const std::string decoded = Read_File(folder->file(nii)).substr(Header(Uint8_Head, true).size());
        EXPECT_EQ(decoded.size(), voxels.size());
        double squared = 0;
        for (size_t k = 0; k < voxels.size() && k < decoded.size(); ++k) {
            const double e = double(uint8_t(decoded[k])) - double(uint8_t(voxels[k]));
            squared += e * e;
        }
        const auto [low, high] =
            std::minmax_element(voxels.begin(), voxels.end(), [](char a, char b) { return uint8_t(a) < uint8_t(b); });
        const double peak = double(uint8_t(*high)) - double(uint8_t(*low));
        return squared > 0 ? 10 * std::log10(peak * peak / (squared / double(voxels.size()))) : INFINITY;
    }

    static uint64_t Voxel_Count() { return voxels.size(); }

    static std::unique_ptr<Temp_Folder> folder;
    static std::string voxels;
};

std::unique_ptr<Temp_Folder> Codec_Rates::folder;
std::string Codec_Rates::voxels;

TEST_F(Codec_Rates, ARateGivesItsSizeAndIsReportedLossy)
{
    const double bits = 8.0 * double(fs::file_size(folder->file("lossy.zv3"))) / double(Voxel_Count());
    EXPECT_NEAR(bits, 1.0, 0.02);
    const std::string info = Info_Json(*folder, "lossy.zv3");
    EXPECT_EQ(Json(info, "d['lossless'], [s['lossless'] for s in d['streams']]"), "False [False]");
    EXPECT_NEAR(std::stod(Json(info, "d['bits_per_voxel']")), 1.0, 0.01);
    EXPECT_TRUE(Has(Codec(*folder, {"info", "lossy.zv3"}).out, "lossy"));
}

// Decompressing at rising rates gives a rising PSNR, the one the sweep reports, up to the exact volume.
TEST_F(Codec_Rates, PsnrRisesWithTheRateAsTheSweepReports)
{
    const Program_Result sweep = Codec(*folder, {"sweep", "lossless.zv3", "source.nii", "--rates", "0.5:6.5:2"});
    ASSERT_EQ(sweep.status, 0) << sweep.err;
    std::istringstream lines(sweep.out);
    std::string line;
    std::getline(lines, line);  // the column names
    double previous = 0;
    for (const char* rate : {"0.5", "2.5", "4.5", "6.5"}) {
        const std::string nii = std::string("at") + rate + ".nii";
        Must_Run(*folder, {"decompress", "lossless.zv3", nii, "--rate", rate, "-q"});
        const double psnr = Psnr(nii);
        EXPECT_GT(psnr, previous) << rate;
        previous = psnr;

        ASSERT_TRUE(std::getline(lines, line)) << sweep.out;
        std::istringstream fields(line);
        std::string swept_rate, bits, swept_psnr;
        fields >> swept_rate >> bits >> swept_psnr;
        EXPECT_EQ(std::stod(swept_rate), std::stod(rate));
        if (std::isinf(psnr))
            EXPECT_EQ(swept_psnr, "inf");
        else
            EXPECT_NEAR(std::strtod(swept_psnr.c_str(), nullptr), psnr, 1e-3) << line;
    }
    EXPECT_TRUE(std::isinf(previous)) << "the whole lossless stream is exact";
}

struct Cut {
    const char* container;  // lossless or lossy, .zv3
    const char* rate;
    const char* lossless;  // what info says of the cut file: True where the rate was never reached
};
void PrintTo(const Cut& c, std::ostream* os)
{
    *os << c.container << " at " << c.rate;
}

class Codec_Truncate : public Codec_Rates, public testing::WithParamInterface<Cut> {};

// The prefix that truncate keeps decodes to what the whole container gives at the rate, above the
// rate it was coded at too.
TEST_P(Codec_Truncate, DecodesAsTheContainerAtTheRate)
{
    const std::string container = std::string(GetParam().container) + ".zv3", rate = GetParam().rate;
    const std::string cut = std::string(GetParam().container) + "_at_" + rate;
    Must_Run(*folder, {"truncate", container, cut + ".zv3", "--rate", rate, "-q"});
    Must_Run(*folder, {"decompress", cut + ".zv3", cut + ".nii", "-q"});
    Must_Run(*folder, {"decompress", container, cut + "_whole.nii", "--rate", rate, "-q"});
    EXPECT_TRUE(Read_File(folder->file(cut + ".nii")) == Read_File(folder->file(cut + "_whole.nii")));
    EXPECT_LE(fs::file_size(folder->file(cut + ".zv3")), fs::file_size(folder->file(container)));
    EXPECT_EQ(Json(Info_Json(*folder, cut + ".zv3"), "d['lossless'], d['streams'][0]['lossless']"),
              std::string(GetParam().lossless) + " " + GetParam().lossless);
}

INSTANTIATE_TEST_SUITE_P(Cases, Codec_Truncate,
                         testing::Values(Cut{"lossless", "0.5", "False"}, Cut{"lossless", "2", "False"},
                                         Cut{"lossless", "7.5", "True"}, Cut{"lossy", "0.5", "False"},
                                         Cut{"lossy", "3", "False"}),
                         [](const testing::TestParamInfo<Cut>& info) {
                             std::string name = std::string(info.param.container) + "At" + info.param.rate;
                             std::replace(name.begin(), name.end(), '.', '_');
                             return name;
                         });

// ---- 6. extract ---------------------------------------------------------------------------------------

struct Extract_Case {
    Nifti_Case nifti;
    Pattern pattern;
};
void PrintTo(const Extract_Case& c, std::ostream* os)
{
    *os << c.nifti.name;
}

class Codec_Extract : public testing::TestWithParam<Extract_Case> {};

// The source slice of frame f of a slab: the slices, then their mirror image, back and forth.
uint64_t Mirrored(uint64_t f, uint64_t slices)
{
    const uint64_t period = std::max<uint64_t>(1, 2 * (slices - 1)), r = f % period;
    return r < slices ? r : period - r;
}

// The frames zeriduda3D decodes from the extracted stream are the padded slab, shifted by the
// stream's value offset: narrow lines and frames repeat their last pixel and line, and the frames
// beyond the slices mirror them.
TEST_P(Codec_Extract, GivesTheCodedFileOfTheStream)
{
    const Nifti_Case& c = GetParam().nifti;
    Temp_Folder folder("codec3D_test");
    Write_Case(c, GetParam().pattern, folder);
    Must_Run(folder, {"compress", "source.nii", "coded.zv3", "-q"});
    Must_Run(folder, {"extract", "coded.zv3", "stream.cod", "--stream", "0"});
    std::istringstream fields(Json(Info_Json(folder, "coded.zv3"),
                                   "*d['streams'][0]['coded_size'], *(d['streams'][0][key] for key in "
                                   "('slices', 'bytes_per_pixel', 'value_offset'))"));
    uint64_t width = 0, height = 0, frames = 0, slices = 0, pel_bytes = 0;
    int64_t offset = 0;
    fields >> width >> height >> frames >> slices >> pel_bytes >> offset;
    ASSERT_TRUE(fields) << fields.str();

    const Program_Result decoded = Run_Program(decoder, {"-s", "stream.cod", "frame", "0"}, "", folder.path().string());
    ASSERT_EQ(decoded.status, 0) << decoded.err;
    const uint64_t nx = uint64_t(Dim(c, 1)), ny = uint64_t(Dim(c, 2));
    for (uint64_t f = 0; f < frames; ++f) {
        const std::string frame = Read_File(folder.file(Saved_Name("frame", int(f))));
        ASSERT_EQ(frame.size(), width * height * pel_bytes) << "frame " << f;
        const uint64_t z = Mirrored(f, slices);
        size_t mismatches = 0;
        for (uint64_t y = 0; y < height; ++y)
            for (uint64_t x = 0; x < width; ++x) {
                const size_t at = (y * width + x) * pel_bytes;
                const int64_t sample =
                    pel_bytes == 2 ? uint8_t(frame[at]) << 8 | uint8_t(frame[at + 1]) : uint8_t(frame[at]);
                const uint64_t sx = std::min(x, nx - 1), sy = std::min(y, ny - 1);
                mismatches += sample + offset != int64_t(GetParam().pattern({sx, sy, z, 0, (z * ny + sy) * nx + sx}));
            }
        EXPECT_EQ(mismatches, 0u) << "frame " << f;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Codec_Extract,
                         testing::Values(Extract_Case{Uint8_Head, Smooth(20, 255)},
                                         Extract_Case{Ct("Int16Ct", false), Smooth(-1024, 2000)}),
                         [](const testing::TestParamInfo<Extract_Case>& info) {
                             return std::string(info.param.nifti.name);
                         });

TEST(Codec_Extract_Stream, BeyondTheCountIsRefused)
{
    Temp_Folder folder("codec3D_test");
    Write_Case(Small, Smooth(0, 9), folder);
    Must_Run(folder, {"compress", "source.nii", "coded.zv3", "-q"});
    const std::set<std::string> before = Files(folder);
    const Program_Result r = Codec(folder, {"extract", "coded.zv3", "stream.cod", "--stream", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "codec3D: error: coded.zv3 has 1 stream(s): there is no stream 1\n");
    EXPECT_EQ(Files(folder), before);
}

// ---- 7. damaged containers ----------------------------------------------------------------------------

struct Damage {
    const char* name;
    std::function<std::string(const std::string& container, const std::string& source)> make;
    std::string message;  // after "codec3D: error: damaged.zv3"
};
void PrintTo(const Damage& c, std::ostream* os)
{
    *os << c.name;
}

std::string Flipped(std::string bytes, size_t at)
{
    bytes.at(at) = char(bytes[at] ^ 0x10);
    return bytes;
}

const std::string truncated = " is truncated or has bytes appended: its metadata of ";

class Codec_Damage : public testing::TestWithParam<Damage> {
  protected:
    static void SetUpTestSuite()
    {
        folder = std::make_unique<Temp_Folder>("codec3D_test");
        Write_Case(Uint8_Head, Smooth(0, 255), *folder);
        Must_Run(*folder, {"compress", "source.nii", "coded.zv3", "-q"});
        ASSERT_GT(fs::file_size(folder->file("coded.zv3")), 100000u);  // more than one chunk of 64 KiB
    }
    static void TearDownTestSuite() { folder.reset(); }

    static std::unique_ptr<Temp_Folder> folder;
};

std::unique_ptr<Temp_Folder> Codec_Damage::folder;

TEST_P(Codec_Damage, IsRefusedNamingTheFileAndLeavesNoOutput)
{
    Temp_Folder work("codec3D_test");
    Write_File(work.file("damaged.zv3"),
               GetParam().make(Read_File(folder->file("coded.zv3")), Read_File(folder->file("source.nii"))));
    const std::set<std::string> before = Files(work);
    const std::string expected = "codec3D: error: damaged.zv3" + GetParam().message;

    const Program_Result decompress = Codec(work, {"decompress", "damaged.zv3", "out.nii"});
    EXPECT_EQ(decompress.status, 1);
    EXPECT_TRUE(decompress.err.starts_with(expected)) << decompress.err;
    const Program_Result info = Codec(work, {"info", "damaged.zv3"});
    EXPECT_EQ(info.status, 1);
    EXPECT_TRUE(info.err.starts_with(expected)) << info.err;
    const Program_Result cut = Codec(work, {"truncate", "damaged.zv3", "out.zv3", "--rate", "0.5"});
    EXPECT_EQ(cut.status, 1);
    EXPECT_TRUE(cut.err.starts_with(expected)) << cut.err;
    EXPECT_EQ(Files(work), before);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, Codec_Damage,
    testing::Values(
        Damage{"TruncatedInThePrefix", [](const std::string& c, const std::string&) { return c.substr(0, 20); },
               " is truncated: it ends at byte 20, within the first 28 bytes of the container"},
        Damage{"TruncatedInAStream", [](const std::string& c, const std::string&) { return c.substr(0, c.size() / 2); },
               truncated},
        Damage{"LastFourBytesMissing",
               [](const std::string& c, const std::string&) { return c.substr(0, c.size() - 4); }, truncated},
        Damage{"FlippedBitInThePrefix", [](const std::string& c, const std::string&) { return Flipped(c, 17); },
               ": the container's first 28 bytes are damaged (CRC mismatch)"},
        Damage{"FlippedBitInTheMetadata",
               [](const std::string& c, const std::string&) { return Flipped(c, c.size() - 30); },
               ": the metadata is damaged (CRC mismatch)"},
        Damage{"FlippedBitInTheSecondChunkOfAStream",
               [](const std::string& c, const std::string&) { return Flipped(c, 28 + 70000); },
               // the second chunk: after the prefix, the first chunk of 64 KiB and its CRC
               ": stream 0 is damaged at byte offset 65568 (CRC mismatch)"},
        Damage{"NiftiFile", [](const std::string&, const std::string& source) { return source; },
               " is not a .zv3 container"},
        Damage{"Empty", [](const std::string&, const std::string&) { return std::string(); },
               " is empty: it is not a .zv3 container"}),
    [](const testing::TestParamInfo<Damage>& info) { return std::string(info.param.name); });
// clang-format on

// ---- 8. help, version, JSON ---------------------------------------------------------------------------

TEST(Codec_Texts, HelpAndVersionSucceed)
{
    Temp_Folder folder("codec3D_test");
    const Program_Result version = Codec(folder, {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_TRUE(version.out.starts_with("codec3D ")) << version.out;
    for (const char* command : {"", "compress", "decompress", "info", "truncate", "sweep", "extract"}) {
        std::vector<std::string> arguments{"--help"};
        if (*command != '\0') arguments.insert(arguments.begin(), command);
        const Program_Result help = Codec(folder, arguments);
        EXPECT_EQ(help.status, 0) << command;
        EXPECT_TRUE(Has(help.out, "Usage:")) << command << help.out;
    }
}

TEST(Codec_Texts, InfoJsonIsJsonOfTheSource)
{
    Temp_Folder folder("codec3D_test");
    Write_Case({"", 1, DT_INT16, 2, {40, 40, 20, 3}, true}, Smooth(-1024, 2000), folder);
    Must_Run(folder, {"compress", "source.nii", "coded.zv3", "-q"});
    EXPECT_EQ(Json(Info_Json(folder, "coded.zv3"),
                   "d['file'], d['source']['datatype'], d['source']['byte_order'], d['source']['dimensions'], "
                   "d['source']['volumes'], [s['value_offset'] for s in d['streams']]"),
              "coded.zv3 int16 big-endian [40, 40, 20] 3 [-1024, -1024, -1024]");
}

}  // namespace
