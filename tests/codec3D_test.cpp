// codec3D from the command line: NIfTI files of every codable kind through .zv3 containers and back
// byte for byte, refusals before anything is written, levels, threads, rates, extracted streams
// decoded by zeriduda3D, and damaged containers.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>

#include "nifti_support.h"
#include "output_file.h"
#include "run_program.h"
#include "test_support.h"
#include "zv3_container.h"
#include "zv3_files.h"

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

// Fractional values on a background of zeros, with a negative zero among them.
double Fractional(const Voxel& v)
{
    return v.index == 3 ? -0.0 : v.x < 5 ? 0.0 : 0.37 * double(v.x) - 1.9 * double(v.y) + 1e-3 * double(v.index % 7);
}

// An int32 dose of multiples of 1000 beyond 65536 steps.
double Dose(const Voxel& v)
{
    return 1000.0 * double((v.x * v.y + v.z * 31) % 300);
}

// Regions of one label each.
double Label_Map(const Voxel& v)
{
    return double((v.x / 8 + 5 * (v.y / 6) + 2 * (v.z / 3)) % 23 * 37 - 200);
}

// A smooth head in a sphere on a background of zeros.
double Head_On_Background(const Voxel& v)
{
    const double dx = double(v.x) - 60, dy = double(v.y) - 60, dz = double(v.z) - 5;
    return dx * dx + dy * dy + 20 * dz * dz < 2500 ? 50 + std::round(80 + 60 * std::sin(0.1 * double(v.x + v.y))) : 0;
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
const Nifti_Case Uint8_Head_On_Background{"Uint8HeadOnBackground", 1, DT_UINT8, 1, {121, 121, 10}};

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

// A little-endian field of a file's bytes.
template <typename T>
T Get(const std::string& bytes, size_t at)
{
    T value{};
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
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

    // Into the form of the source, its files byte for byte: a pair as a pair, gzip bytes made again.
    const std::vector<std::string> files = c.layout == Layout::Nii      ? std::vector<std::string>{".nii"}
                                           : c.layout == Layout::Nii_Gz ? std::vector<std::string>{".nii.gz"}
                                           : c.layout == Layout::Pair   ? std::vector<std::string>{".hdr", ".img"}
                                                                        : std::vector<std::string>{".hdr", ".img.gz"};
    Must_Run(folder, {"decompress", "coded.zv3", "back" + files[0], "-q"});
    for (const std::string& extension : files)
        EXPECT_TRUE(Read_File(folder.file("back" + extension)) == Read_File(folder.file("source" + extension)))
            << "back" << extension << " differs from its source";

    if (c.layout == Layout::Nii) {  // one file as a pair, and that pair as one file again
        Must_Run(folder, {"decompress", "coded.zv3", "split.hdr", "-q"});
        Must_Run(folder, {"compress", "split.hdr", "split.zv3", "-q"});
        Must_Run(folder, {"decompress", "split.zv3", "joined.nii", "-q"});
        EXPECT_TRUE(Read_File(folder.file("joined.nii")) == expected);
    }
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
        Round_Trip{{"FourDimensionsOfThreeTimePoints", 1, DT_INT16, 2, {40, 40, 20, 3}}, Smooth(-1024, 2000), 1},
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
                   Smooth(-1024, 2000), 1},
        Round_Trip{{"Float32Fractional", 1, DT_FLOAT32, 4, {30, 30, 8, 2}}, Fractional, 1},
        Round_Trip{{"Float64FractionalBigEndian", 1, DT_FLOAT64, 8, {30, 30, 8}, true}, Fractional, 1},
        Round_Trip{{"Int32DoseSpanOver65536", 1, DT_INT32, 4, {30, 30, 8}}, Dose, 1},
        Round_Trip{{"Int16LabelMap", 1, DT_INT16, 2, {40, 30, 8}}, Label_Map, 1},
        Round_Trip{Uint8_Head_On_Background, Head_On_Background, 1}),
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
                Compress("source.nii", "out.zv3", {"--kind", "image"}),
                1,
                "source.nii: volume 0 holds values that are not integers (voxel 1); only integer values can be coded"},
        Refusal{"SpanOver65536",
                {"", 1, DT_INT32, 4, {20, 20, 4}},
                [](const Voxel& v) { return v.index == 5 ? 100000.0 : double(v.index == 6); },
                Compress("source.nii", "out.zv3", {"--kind", "labels"}),
                1,
                "source.nii: the values of volume 0 run from 0 to 100000, more than the 65536 steps"},
        Refusal{"UnknownKind", Small, Smooth(0, 9), Compress("source.nii", "out.zv3", {"--kind", "jpeg"}), 2,
                "--kind: give one of auto, image, background, labels, float, not jpeg"},
        Refusal{"QuantizeByZero", Small, Smooth(0, 9), Compress("source.nii", "out.zv3", {"--quantize", "0"}), 2,
                "--quantize: a step must be a number above 0, not 0"},
        Refusal{"QuantizeNotANumber",
                {"", 1, DT_FLOAT32, 4, {20, 20, 4}},
                [](const Voxel& v) { return v.index == 7 ? NAN : 0.5 * double(v.index); },
                Compress("source.nii", "out.zv3", {"--quantize", "0.5"}),
                1,
                "source.nii: volume 0 holds a value that --quantize 0.5 cannot round (voxel 7: infinite, not a "
                "number or too large); code it losslessly with --kind float"},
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
        Refusal{"ContainerNamedAsNifti", Small, Smooth(0, 9), Compress("source.nii", "out.nii.gz"), 1,
                "out.nii.gz: a container must not be named as a NIfTI file (.nii.gz); name it .zv3"},
        Refusal{"TruncatedContainerNamedAsNifti",
                Small,
                Smooth(0, 9),
                {"truncate", "existing.zv3", "cut.nii", "--rate", "1"},
                1,
                "cut.nii: a container must not be named as a NIfTI file (.nii); name it .zv3"},
        Refusal{"ContainerNamedAsImage", Small, Smooth(0, 9), Compress("source.nii", "OUT.IMG"), 1,
                "OUT.IMG: a container must not be named as a NIfTI file (.img); name it .zv3"},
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
        Refusal{"ViewOfNoContainer",
                Small,
                Smooth(0, 9),
                {"view", "existing.zv3", "--port", "0"},
                1,
                "existing.zv3 is not a .zv3 container"},
        Refusal{"ViewOnNoPort",
                Small,
                Smooth(0, 9),
                {"view", "existing.zv3", "--port", "70000"},
                2,
                "--port: Value 70000 not in range 0 to 65535"},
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
    Must_Run(folder, {"compress", "source.nii", "coded.zv3", "--kind", "image", "-q"});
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
    Must_Run(folder, {"compress", "source.nii", "coded.zv3", "--levels", "auto", "--kind", "image", "--layout",
                      "slices", "-q"});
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
                    Auto_Case{"WideFramesTakeFourSpatialLevels", Uint8_Head, Smooth(0, 255), "[[4, 1]]"},
                    Auto_Case{"HalfBackgroundPadsForFourSpatialLevels", Wide,
                              [](const Voxel& v) { return v.x < 100 ? 0.0 : Smooth(1, 255)(v); }, "[[4, 1]]"}),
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

    Must_Run(folder, Compress("source.nii", "default.zv3", {"--layout", "slices", "-q"}));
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
        // A lossy decoding's header is longer than the source's by its mark: the voxels end the file.
        const std::string file = Read_File(folder->file(nii));
        EXPECT_GE(file.size(), Header(Uint8_Head, true).size() + voxels.size());
        const std::string decoded = file.substr(file.size() - std::min(file.size(), voxels.size()));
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

// A lossy decoding says so in descrip and in a comment extension, before voxels that end the file;
// nifticlib reads it. A lossless decoding is the source's bytes.
TEST_F(Codec_Rates, ALossyDecodingIsMarkedAndALosslessOneIsNot)
{
    Must_Run(*folder, {"decompress", "lossless.zv3", "exact.nii", "-q"});
    EXPECT_TRUE(Read_File(folder->file("exact.nii")) == Read_File(folder->file("source.nii")));
    for (const std::vector<std::string>& decoding :
         {std::vector<std::string>{"decompress", "lossy.zv3", "marked.nii", "-q", "-f"},
          std::vector<std::string>{"decompress", "lossless.zv3", "marked.nii", "--rate", "2", "-q", "-f"}}) {
        Must_Run(*folder, decoding);
        const std::string file = Read_File(folder->file("marked.nii"));
        ASSERT_GT(file.size(), 400 + voxels.size());
        EXPECT_TRUE(file.substr(offsetof(nifti_1_header, descrip)).starts_with("zv3 lossy: ")) << decoding[1];
        const size_t voxel_offset = size_t(std::bit_cast<float>(Get<uint32_t>(file, 108)));
        EXPECT_EQ(voxel_offset, file.size() - voxels.size());
        EXPECT_EQ(file[348], 1);                  // extensions follow
        EXPECT_EQ(Get<uint32_t>(file, 356), 6u);  // the first is a comment
        EXPECT_TRUE(Has(file.substr(360, voxel_offset - 360), "largest absolute error"));
        Must_Run(*folder, {"compress", "marked.nii", "marked.zv3", "-q", "-f"});
    }
}

// The progressive index: where each bit plane ends, rising to the stream's end where it is lossless;
// the errors there only where --plane-errors decoded them.
TEST_F(Codec_Rates, InfoShowsWhereEachBitPlaneEnds)
{
    const char* index = "[(p['end'], p['max_error'], p['psnr']) for p in d['streams'][0]['planes']], "
                        "d['streams'][0]['bytes']";
    Must_Run(*folder, {"compress", "source.nii", "with_errors.zv3", "--plane-errors", "-q"});
    for (const char* container : {"lossless.zv3", "with_errors.zv3", "lossy.zv3"}) {
        SCOPED_TRACE(container);
        const std::string checks = Json(Info_Json(*folder, container),
                                        std::string("(lambda m, n: (len(m) > 3, all(a[0] < b[0] for a, b in zip(m, "
                                                    "m[1:])), m[-1][0] == n, m[-1][1], m[-1][2], "
                                                    "m[0][2] is None or m[0][2] < m[-2][2]))(") +
                                            index + ")");
        if (std::string(container) == "with_errors.zv3")
            EXPECT_EQ(checks, "(True, True, True, 0, None, True)");
        else if (std::string(container) == "lossless.zv3")
            EXPECT_EQ(checks, "(True, True, True, None, None, True)");
        else
            EXPECT_EQ(checks.substr(0, 18), "(True, True, False") << "a rate stops within a plane";
    }
    const Program_Result text = Codec(*folder, {"info", "with_errors.zv3"});
    EXPECT_TRUE(Has(text.out, "stream 0, bit planes: bytes to read, PSNR dB, max error")) << text.out;
    EXPECT_TRUE(Has(text.out, "exact 0")) << text.out;
    const Program_Result no_page = Codec(*folder, {"view", "lossless.zv3", "--page", "nowhere"});
    EXPECT_EQ(no_page.status, 1);
    EXPECT_TRUE(Has(no_page.err, "the viewer's page is not built in nowhere")) << no_page.err;
}

// The verification's decoding gives the index that a decoding of its own gives without it: of
// lossless and lossy streams, of several volumes and slabs.
TEST(Codec_Index, TheVerificationIndexesAsADecodingOfItsOwn)
{
    Temp_Folder folder("codec3D_test");
    Write_Case({"", 1, DT_INT16, 2, {30, 20, 16, 2}}, Smooth(-1000, 3000), folder);
    const char* planes = "[[p['end'] for p in s['planes']] for s in d['streams']]";
    for (const std::vector<std::string>& options : {std::vector<std::string>{}, {"--rate", "1"}, {"--slabs", "2"}}) {
        std::vector<std::string> verified = {"compress", "source.nii", "verified.zv3", "--kind", "image",
                                             "--layout", "slices",     "-q",           "-f"};
        verified.insert(verified.end(), options.begin(), options.end());
        Must_Run(folder, verified);
        std::vector<std::string> unverified = verified;
        unverified[2] = "unverified.zv3";
        unverified.push_back("--no-verify");
        Must_Run(folder, unverified);
        const std::string index = Json(Info_Json(folder, "verified.zv3"), planes);
        EXPECT_EQ(index, Json(Info_Json(folder, "unverified.zv3"), planes)) << options.size();
        EXPECT_GT(index.size(), 20u) << index;
    }
}

// What info, check and sweep print must reach their output: one that cannot be written (a full
// disk) fails with a message, never exit 0 with the report lost.
TEST_F(Codec_Rates, AReportThatCannotBeWrittenFails)
{
    for (const std::string command : {"info lossless.zv3", "info lossless.zv3 --json", "check lossless.zv3",
                                      "sweep lossy.zv3 source.nii --rates 0.5:1:0.5"}) {
        const Program_Result r =
            Run_Program("/bin/sh", {"-c", codec + " " + command + " > /dev/full"}, "", folder->path().string());
        EXPECT_EQ(r.status, 1) << command;
        EXPECT_TRUE(Has(r.err, "codec3D: error: the standard output cannot be written")) << command << ": " << r.err;
    }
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
    // The cut keeps the index of the planes it holds whole.
    const std::string planes = "[p['end'] for p in d['streams'][0]['planes'] if p['end'] <= " +
                               Json(Info_Json(*folder, cut + ".zv3"), "d['streams'][0]['bytes']") + "]";
    EXPECT_EQ(Json(Info_Json(*folder, cut + ".zv3"), planes), Json(Info_Json(*folder, container), planes));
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

// A background stream cut to any rate keeps its whole mask: the background decodes exactly, and
// no voxel of the head decodes as background.
TEST(Codec_Kinds, TruncatedBackgroundKeepsTheMask)
{
    Temp_Folder folder("codec3D_test");
    const std::string source =
        Nii_Bytes(Uint8_Head_On_Background, Write_Case(Uint8_Head_On_Background, Head_On_Background, folder));
    const std::string voxels = source.substr(source.size() - 121 * 121 * 10);
    Must_Run(folder, {"compress", "source.nii", "coded.zv3", "-q"});
    EXPECT_EQ(Json(Info_Json(folder, "coded.zv3"), "d['streams'][0]['kind']"), "background");
    for (const char* rate : {"0.05", "0.3"}) {
        Must_Run(folder, {"truncate", "coded.zv3", "cut.zv3", "--rate", rate, "-f", "-q"});
        Must_Run(folder, {"decompress", "cut.zv3", "cut.nii", "-f", "-q"});
        const std::string decoded = Read_File(folder.file("cut.nii"));
        ASSERT_GE(decoded.size(), source.size()) << "a lossy decoding's header is marked";
        const std::string values = decoded.substr(decoded.size() - voxels.size());
        EXPECT_NE(values, voxels) << "lossy at " << rate;
        for (size_t k = 0; k < voxels.size(); ++k)
            ASSERT_EQ(values[k] == 0, voxels[k] == 0) << "voxel " << k << " at " << rate;
    }
}

// A container of version 1, written before the stream kinds, decodes to its source.
TEST(Codec_Kinds, VersionOneContainerDecodes)
{
    Temp_Folder folder("codec3D_test");
    const std::string data = CONTAINER_DATA;
    Must_Run(folder, {"decompress", data + "/version1.zv3", "out.nii", "-q"});
    EXPECT_TRUE(Read_File(folder.file("out.nii")) == Read_File(data + "/version1_source.nii"));
    EXPECT_EQ(Json(Info_Json(folder, data + "/version1.zv3"), "d['streams'][0]['kind'], d['lossless']"), "image True");
}

// A label map is coded losslessly whatever the rate, and the summary says so.
TEST(Codec_Kinds, LabelMapsIgnoreARate)
{
    Temp_Folder folder("codec3D_test");
    const Nifti_Case labels{"", 1, DT_INT16, 2, {40, 30, 8}};
    const std::string source = Nii_Bytes(labels, Write_Case(labels, Label_Map, folder));
    const Program_Result r = Codec(folder, {"compress", "source.nii", "coded.zv3", "--rate", "0.1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Has(r.err, "1 of 1 streams coded losslessly in spite of --rate: label maps and float bits are never "
                           "coded lossily"))
        << r.err;
    EXPECT_EQ(Json(Info_Json(folder, "coded.zv3"), "d['lossless'], d['streams'][0]['kind']"), "True labels");
    Must_Run(folder, {"decompress", "coded.zv3", "out.nii", "--rate", "0.1", "-q"});
    EXPECT_TRUE(Read_File(folder.file("out.nii")) == source);
    const Program_Result extract = Codec(folder, {"extract", "coded.zv3", "out.cod"});
    EXPECT_EQ(extract.status, 1);
    EXPECT_TRUE(Has(extract.err, "stream 0 is of the kind labels, not the core coder's alone")) << extract.err;
}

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
    Must_Run(folder, {"compress", "source.nii", "coded.zv3", "--kind", "image", "--layout", "slices", "-q"});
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
        // Padded slices: more than one chunk of 64 KiB.
        Must_Run(*folder, {"compress", "source.nii", "coded.zv3", "--layout", "slices", "-q"});
        ASSERT_GT(fs::file_size(folder->file("coded.zv3")), 100000u);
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
    for (const char* command : {"", "compress", "decompress", "info", "check", "truncate", "sweep", "extract"}) {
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
    Must_Run(folder, {"compress", "source.nii", "coded.zv3", "--layout", "slices", "-q"});
    EXPECT_EQ(Json(Info_Json(folder, "coded.zv3"),
                   "d['file'], d['source']['datatype'], d['source']['byte_order'], d['source']['dimensions'], "
                   "d['source']['volumes'], [s['value_offset'] for s in d['streams']]"),
              "coded.zv3 int16 big-endian [40, 40, 20] 3 [-1024, -1024, -1024]");
}

// ---- 9. trust: source checksums, verification, crafted containers, outputs --------------------------

using Streams = std::vector<std::vector<uint8_t>>;

// Writes a container of `layout` and `streams` as a writer would, every CRC right.
void Write_Container(const std::string& path, const Container_Metadata& layout, const Streams& streams)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    Container_Writer writer(file, path, layout);
    for (size_t k = 0; k < streams.size(); ++k) writer.write_stream(k, streams[k]);
    writer.finish();
    ASSERT_EQ(std::fclose(file), 0);
}

Streams Read_Streams(const Container_Reader& reader)
{
    Streams streams;
    for (size_t k = 0; k < reader.metadata().streams.size(); ++k) streams.push_back(reader.read_stream(k));
    return streams;
}

// Decompress and check both refuse the container with `message`, and decompress leaves no file.
void Expect_Refused(const Temp_Folder& folder, const std::string& container, const std::string& message)
{
    const std::set<std::string> before = Files(folder);
    const Program_Result decompress = Codec(folder, {"decompress", container, "out.nii"});
    EXPECT_EQ(decompress.status, 1);
    EXPECT_TRUE(Has(decompress.err, message)) << decompress.err;
    EXPECT_EQ(Files(folder), before);
    const Program_Result check = Codec(folder, {"check", container});
    EXPECT_EQ(check.status, 1);
    EXPECT_TRUE(Has(check.err, message)) << check.err;
}

Pattern Mirror(const Pattern& pattern, double top)
{
    return [=](const Voxel& v) { return top - pattern(v); };
}

// Other samples coded under the chunk CRCs of their own stream, in the record of the first source:
// only the source's checksum tells them apart.
TEST(Codec_Source_Checksum, OtherSamplesUnderValidCrcsAreReported)
{
    Temp_Folder folder("codec3D_test");
    const Nifti_Case c{"", 1, DT_UINT8, 1, {30, 20, 6}};
    Write_Case(c, Smooth(0, 200), folder);
    Must_Run(folder, {"compress", "source.nii", "first.zv3", "--levels", "2,1", "--kind", "image", "-q"});
    Write_Case(c, Mirror(Smooth(0, 200), 200), folder);  // the same range, so the same offset and pixel size
    Must_Run(folder, {"compress", "source.nii", "other.zv3", "--levels", "2,1", "--kind", "image", "-q"});
    const Container_Reader first(folder.file("first.zv3")), other(folder.file("other.zv3"));
    ASSERT_NE(first.metadata().streams[0].source_crc, other.metadata().streams[0].source_crc);
    Write_Container(folder.file("forged.zv3"), first.metadata(), Read_Streams(other));

    EXPECT_EQ(Codec(folder, {"info", "forged.zv3"}).status, 0);  // every CRC of the file holds
    Expect_Refused(folder, "forged.zv3",
                   "codec3D: error: forged.zv3: stream 0 (volume 0, slices 0 to 5) does not decode to its source");
    const Program_Result both = Codec(folder, {"check", "first.zv3", "forged.zv3"});
    EXPECT_EQ(both.status, 1);
    EXPECT_EQ(both.out, "first.zv3: ok, 1 stream(s): 1 lossless, each matching its source checksum\n");
    // A decoding at a rate that reads the whole stream is checked too; one that stops short is not.
    EXPECT_EQ(Codec(folder, {"decompress", "first.zv3", "whole.nii", "--rate", "100", "-q"}).status, 0);
    EXPECT_EQ(Codec(folder, {"decompress", "forged.zv3", "whole.nii", "--rate", "100", "-q", "-f"}).status, 1);
    EXPECT_EQ(Codec(folder, {"decompress", "forged.zv3", "part.nii", "--rate", "1", "-q"}).status, 0);
}

TEST(Codec_Source_Checksum, InfoTellsLosslessFromLossyAndTheLargestError)
{
    Temp_Folder folder("codec3D_test");
    Write_Case({"", 1, DT_INT16, 2, {30, 20, 8, 2}}, Smooth(-1000, 3000), folder);
    // One stream a volume, so that each stream's error is its volume's.
    Must_Run(folder, {"compress", "source.nii", "lossless.zv3", "--layout", "slices", "-q"});
    Must_Run(folder, {"compress", "source.nii", "lossy.zv3", "--rate", "1", "--layout", "slices", "-q"});
    Must_Run(folder,
             {"compress", "source.nii", "unchecked.zv3", "--rate", "1", "--no-verify", "--layout", "slices", "-q"});
    const Container_Reader lossless(folder.file("lossless.zv3"));
    char crc[16];
    std::snprintf(crc, sizeof crc, "%08x", lossless.metadata().streams[0].source_crc);
    EXPECT_TRUE(Has(Codec(folder, {"info", "lossless.zv3"}).out, std::string("source CRC-32 ") + crc));
    EXPECT_EQ(Json(Info_Json(folder, "lossless.zv3"), "[s['max_error'] for s in d['streams']]"), "[0, 0]");

    // The largest error that the verification recorded is the one of the whole volume decoded.
    const std::string lossy = Json(Info_Json(folder, "lossy.zv3"), "[s['max_error'] for s in d['streams']]");
    const std::string source = Read_File(folder.file("source.nii")).substr(352);
    std::vector<int64_t> errors;
    for (uint64_t v = 0; v < 2; ++v) {
        const Decoded_Volume decoded = Decode_Volume_At(folder.file("lossy.zv3"), v, std::nullopt);
        int64_t most = 0;
        for (size_t k = 0; k < decoded.values.size(); ++k) {
            const int16_t original =
                int16_t(uint8_t(source[2 * (v * 4800 + k)]) | uint8_t(source[2 * (v * 4800 + k) + 1]) << 8);
            most = std::max(most, std::abs(decoded.values[k] - original));
        }
        errors.push_back(most);
    }
    EXPECT_EQ(lossy, "[" + std::to_string(errors[0]) + ", " + std::to_string(errors[1]) + "]");
    EXPECT_GT(errors[0], 0);
    const std::string text = Codec(folder, {"info", "lossy.zv3"}).out;
    EXPECT_TRUE(Has(text, "lossy streams carry no source checksum")) << text;
    EXPECT_TRUE(Has(text, "lossy: no source checksum, largest error " + std::to_string(errors[0]))) << text;
    EXPECT_TRUE(Has(Codec(folder, {"info", "unchecked.zv3"}).out, "lossy: no source checksum, largest error unknown"));
    EXPECT_EQ(Json(Info_Json(folder, "unchecked.zv3"), "[s['max_error'] for s in d['streams']]"), "[None, None]");
}

// Lossy coding of small and odd shapes at every rate: each stream decodes at its coded rate, which
// the verification of compress checks, and at every lower one.
struct Lossy_Case {
    const char* name;
    Nifti_Case source;
    Pattern pattern;
};
void PrintTo(const Lossy_Case& c, std::ostream* os)
{
    *os << c.name;
}

class Codec_Lossy : public testing::TestWithParam<Lossy_Case> {};

Pattern Noisy(double lo, double hi, uint64_t noise)
{
    const Pattern smooth = Smooth(lo, hi);
    return [=](const Voxel& v) { return smooth(v) + double(Random{v.index}.next() % noise); };
}

TEST_P(Codec_Lossy, DecodesAtItsRateAndEveryLowerOne)
{
    Temp_Folder folder("codec3D_test");
    Write_Case(GetParam().source, GetParam().pattern, folder);
    Tool_Options tool;
    tool.threads = 2;
    for (const float rate : {0.01f, 0.1f, 0.5f, 1.0f, 2.0f, 4.0f, 8.0f}) {
        const std::string out = folder.file("coded.zv3");
        Compress_Options options;
        options.rate = rate;
        tool.force = true;
        ASSERT_NO_THROW(Compress(folder.file("source.nii"), out, options, tool)) << rate;
        for (const float lower : {rate, rate / 2, rate / 8, 0.001f})
            EXPECT_NO_THROW(Decompress(out, folder.file("decoded.nii"), lower, tool))
                << "coded at " << rate << ", read at " << lower;
        ASSERT_NO_THROW(Check(out, 2)) << rate;
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, Codec_Lossy,
    testing::Values(
        Lossy_Case{"OneSliceOf128Bytes1", {"", 1, DT_UINT8, 1, {128, 128, 1}}, Noisy(0, 200, 50)},
        Lossy_Case{"OneSliceOf128Bytes2", {"", 1, DT_INT16, 2, {128, 128, 1}}, Noisy(-2000, 2000, 500)},
        Lossy_Case{"OneSmallSliceBytes2", {"", 1, DT_INT16, 2, {20, 20, 1}}, Noisy(-100, 900, 9)},
        Lossy_Case{"ManyShortVolumesBytes1", {"", 1, DT_UINT8, 1, {16, 16, 3, 30}}, Noisy(0, 240, 16)},
        Lossy_Case{"ManyShortVolumesBytes2", {"", 1, DT_INT16, 2, {64, 64, 5, 6}}, Noisy(-500, 1500, 60)},
        Lossy_Case{"FramesOf121PixelsBytes1", {"", 1, DT_UINT8, 1, {11, 11, 5}}, Noisy(0, 100, 30)},
        Lossy_Case{"FramesOf121PixelsBytes2", {"", 1, DT_UINT16, 2, {121, 1, 9}}, Noisy(0, 60000, 3000)},
        Lossy_Case{"FmriLikeBytes2", {"", 1, DT_INT16, 2, {64, 64, 24, 3}}, Noisy(0, 1200, 40)},
        Lossy_Case{"FlatBytes2", {"", 1, DT_INT16, 2, {40, 30, 4}}, [](const Voxel& v) { return v.x < 20 ? -1 : 600; }}),
    [](const testing::TestParamInfo<Lossy_Case>& info) { return std::string(info.param.name); });
// clang-format on

// The container's functions print nothing: what they wrote comes back as records, their steps
// through the callback, and the tool alone reports.
TEST(Container_Records, PrintNothingAndTellWhatWasWritten)
{
    Temp_Folder folder("codec3D_test");
    const Nifti_Case two_volumes{"", 1, DT_INT16, 2, {24, 20, 6, 2}};
    Write_Case(two_volumes, Noisy(-100, 900, 30), folder);
    const std::string source = folder.file("source.nii"), coded = folder.file("coded.zv3");
    Tool_Options tool;
    std::vector<std::pair<size_t, size_t>> steps;
    tool.steps = [&steps](size_t done, size_t total) { steps.emplace_back(done, total); };
    Compress_Options at_rate;
    at_rate.rate = 1.0f;
    at_rate.layout = Stream_Layout::slices;  // a stream a volume
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const File_Result written = Compress(source, coded, at_rate, tool);
    const std::vector<std::pair<size_t, size_t>> coding_steps = std::exchange(steps, {});
    const Container_Info info = Info(coded);
    const File_Result lower = Decompress(coded, folder.file("lower.nii"), 0.5f, tool);
    const File_Result cut = Truncate(coded, folder.file("cut.zv3"), 0.5f, tool);
    const std::vector<Sweep_Point> points = Sweep(coded, source, 0.5f, 1.0f, 0.5f);
    Compress_Options lossless;
    lossless.layout = Stream_Layout::slices;
    tool.steps = {};
    const File_Result exact = Compress(source, coded, lossless, Tool_Options{true, 1, {}, {}});
    const File_Result whole = Decompress(coded, folder.file("whole.nii"), std::nullopt, tool);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    const uint64_t voxels = 24 * 20 * 6 * 2;
    EXPECT_EQ(written.voxels, voxels);
    EXPECT_EQ(written.in_bytes, fs::file_size(source));
    EXPECT_EQ(written.streams, 2u);
    EXPECT_EQ(written.lossless_streams, 0u);
    EXPECT_TRUE(written.verified);
    EXPECT_FALSE(written.lossy_mark);
    EXPECT_EQ(coding_steps, (std::vector<std::pair<size_t, size_t>>{{0, 2}, {1, 2}, {2, 2}}));
    EXPECT_EQ(steps, (std::vector<std::pair<size_t, size_t>>{{0, 2}, {1, 2}, {2, 2}}));  // the volumes decoded

    EXPECT_EQ(info.bytes, written.out_bytes);
    EXPECT_FALSE(info.lossless);
    EXPECT_DOUBLE_EQ(info.bits_per_voxel, 8.0 * double(written.coded_bytes) / double(voxels));
    ASSERT_EQ(info.stream_bits_per_voxel.size(), 2u);
    EXPECT_DOUBLE_EQ(info.stream_bits_per_voxel[0], 8.0 * double(info.metadata.streams[0].length) / (24 * 20 * 6));

    EXPECT_LT(lower.coded_bytes, written.coded_bytes);
    EXPECT_EQ(lower.out_bytes, fs::file_size(folder.file("lower.nii")));
    ASSERT_TRUE(lower.lossy_mark);
    EXPECT_TRUE(lower.lossy_mark->starts_with("zv3 lossy: ")) << *lower.lossy_mark;
    EXPECT_EQ(cut.out_bytes, fs::file_size(folder.file("cut.zv3")));
    EXPECT_EQ(cut.coded_bytes, lower.coded_bytes);
    ASSERT_EQ(points.size(), 2u);
    EXPECT_DOUBLE_EQ(points[0].bits_per_voxel, 8.0 * double(lower.coded_bytes) / double(voxels));

    EXPECT_EQ(exact.lossless_streams, 2u);
    EXPECT_FALSE(whole.lossy_mark);
    EXPECT_EQ(whole.coded_bytes, exact.coded_bytes);
    EXPECT_EQ(Read_File(folder.file("whole.nii")), Read_File(source));
}

// pydicom's CT slice (128 x 128 x 1, int16) as dcm2niix converts it: at --rate 2 its stream was once
// 3 bytes that did not decode.
TEST(Codec_Lossy_Real, CtSliceDecodesAtItsRateAndBelow)
{
    const std::string dicom = "/usr/lib/python3/dist-packages/pydicom/data/test_files/CT_small.dcm";
    if (!fs::exists(dicom) || !fs::exists("/usr/bin/dcm2niix"))
        GTEST_SKIP() << "needs pydicom's test files and dcm2niix";
    Temp_Folder folder("codec3D_test");
    fs::create_directory(folder.file("dicom"));
    fs::copy_file(dicom, folder.file("dicom/ct.dcm"));
    ASSERT_EQ(Run_Program("/usr/bin/dcm2niix", {"-o", folder.path().string(), "-f", "ct", folder.file("dicom")}).status,
              0);
    Must_Run(folder, {"compress", "ct.nii", "ct.zv3", "--rate", "2", "-q"});
    EXPECT_GT(fs::file_size(folder.file("ct.zv3")), 4000u);
    for (const char* rate : {"2", "1", "0.5", "0.1"})
        EXPECT_EQ(Codec(folder, {"decompress", "ct.zv3", "ct.nii.gz", "--rate", rate, "-q", "-f"}).status, 0) << rate;
}

// Containers that a small writer following the container's layout makes, every CRC right, each with
// one thing that no writer of this tool makes: refused before a byte is placed.
struct Crafted {
    const char* name;
    std::function<void(Container_Metadata&, Streams&)> change;
    std::string message;  // a part of standard error
};
void PrintTo(const Crafted& c, std::ostream* os)
{
    *os << c.name;
}

class Codec_Crafted : public testing::TestWithParam<Crafted> {};

TEST_P(Codec_Crafted, IsRefusedBeforeAByteIsPlaced)
{
    Temp_Folder folder("codec3D_test");
    Write_Case({"", 1, DT_INT16, 2, {30, 20, 8, 2}}, Smooth(-1000, 3000), folder);
    Must_Run(folder, {"compress", "source.nii", "good.zv3", "--slabs", "2", "--levels", "1,1", "-q"});
    const Container_Reader good(folder.file("good.zv3"));
    Container_Metadata layout = good.metadata();
    ASSERT_EQ(layout.streams.size(), 4u);
    Streams streams = Read_Streams(good);
    GetParam().change(layout, streams);
    Write_Container(folder.file("crafted.zv3"), layout, streams);
    Expect_Refused(folder, "crafted.zv3", "codec3D: error: crafted.zv3: " + GetParam().message);
}

void Drop_Stream(Container_Metadata& m, Streams& streams, size_t k)
{
    m.streams.erase(m.streams.begin() + std::ptrdiff_t(k));
    streams.erase(streams.begin() + std::ptrdiff_t(k));
}

const std::string UNDESCRIBED = "the metadata does not describe its streams: ";

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, Codec_Crafted,
    testing::Values(
        Crafted{"TypeWiderThanItsBytes", [](Container_Metadata& m, Streams&) { m.source.datatype = DT_INT64; },
                UNDESCRIBED + "datatype 1024 has 8 bytes per voxel, not 2"},
        Crafted{"ZeroBytesPerVoxel", [](Container_Metadata& m, Streams&) { m.source.bytes_per_voxel = 0; },
                UNDESCRIBED + "datatype 4 has 2 bytes per voxel, not 0"},
        Crafted{"UnknownType", [](Container_Metadata& m, Streams&) { m.source.datatype = DT_COMPLEX64; },
                UNDESCRIBED + "datatype 32 is none that is coded"},
        Crafted{"WiderSlices", [](Container_Metadata& m, Streams&) { m.source.nx = 31; },
                UNDESCRIBED + "the kept header's dimensions are not the source's 31 x 20 x 8 x 2"},
        Crafted{"MoreVolumes", [](Container_Metadata& m, Streams&) { m.source.volumes = 3; },
                UNDESCRIBED + "the kept header's dimensions are not the source's 30 x 20 x 8 x 3"},
        Crafted{"KeptHeaderCut", [](Container_Metadata& m, Streams&) { m.source.header.resize(100); },
                UNDESCRIBED + "the kept header is not a NIfTI-1 header in the source's byte order"},
        Crafted{"SlicesOfOver8192", [](Container_Metadata& m, Streams&) { m.source.nx = 8193; },
                UNDESCRIBED + "slices of 8193 x 20 voxels, 8 slices and 2 volumes are no source that is coded"},
        Crafted{"VolumeBeyondTheMemoryBound",
                [](Container_Metadata& m, Streams&) {
                    m.source.nx = m.source.ny = 8192;
                    m.source.nz = 64;
                    m.source.datatype = DT_INT64;
                    m.source.bytes_per_voxel = 8;
                },
                "its volumes of 8192 x 8192 x 64 voxels of 8 bytes need more memory than a decompression may take"},
        Crafted{"ShorterCodedFrames", [](Container_Metadata& m, Streams&) { m.streams[1].height = 120; },
                UNDESCRIBED + "stream 1 is coded as 121 x 120 x 4 frames, not as at least 121 x 121 x its 4 slices"},
        Crafted{"TallerCodedFrames", [](Container_Metadata& m, Streams&) { m.streams[1].height = 122; },
                UNDESCRIBED + "stream 1 codes 121 x 121 x 4 frames of 2 byte(s) at levels 1,1, but its record says "
                              "121 x 122 x 4 of 2 at 1,1"},
        Crafted{"WiderCodedFrames", [](Container_Metadata& m, Streams&) { m.streams[0].width = 8193; },
                UNDESCRIBED + "stream 0 is coded as 8193 x 121 x 4 frames"},
        Crafted{"MoreSlicesThanFrames", [](Container_Metadata& m, Streams&) { m.streams[0].slices = 5; },
                UNDESCRIBED + "stream 0 is coded as 121 x 121 x 4 frames, not as at least 121 x 121 x its 5 slices"},
        Crafted{"FramesThatTheStreamDoesNotCode", [](Container_Metadata& m, Streams&) { m.streams[0].frames = 6; },
                UNDESCRIBED + "stream 0 codes 121 x 121 x 4 frames of 2 byte(s) at levels 1,1, but its record says "
                              "121 x 121 x 6 of 2 at 1,1"},
        Crafted{"OtherPixelSize", [](Container_Metadata& m, Streams&) { m.streams[2].pel_bytes = 1; },
                UNDESCRIBED + "stream 2 codes 121 x 121 x 4 frames of 2 byte(s)"},
        Crafted{"PixelSizeOfThree", [](Container_Metadata& m, Streams&) { m.streams[2].pel_bytes = 3; },
                UNDESCRIBED + "stream 2 has 3 bytes per pixel, not 1 or 2"},
        Crafted{"OtherLevels", [](Container_Metadata& m, Streams&) { m.streams[0].spatial_levels = 2; },
                UNDESCRIBED + "stream 0 codes 121 x 121 x 4 frames of 2 byte(s) at levels 1,1, but its record says "
                              "121 x 121 x 4 of 2 at 2,1"},
        Crafted{"MissingVolume",
                [](Container_Metadata& m, Streams& s) { Drop_Stream(m, s, 3); Drop_Stream(m, s, 2); },
                UNDESCRIBED + "its streams end at slice 8 of volume 0, but the source has 2 volumes of 8 slices"},
        Crafted{"NoStreams", [](Container_Metadata& m, Streams& s) { m.streams.clear(); s.clear(); },
                UNDESCRIBED + "it has no streams"},
        Crafted{"VolumesOutOfOrder",
                [](Container_Metadata& m, Streams&) {
                    for (Stream_Record& r : m.streams) r.volume = 1 - r.volume;
                },
                UNDESCRIBED + "stream 0 holds 4 slices from slice 0 of volume 1 where slice 0 of volume 0 comes next"},
        Crafted{"SlicesUncovered", [](Container_Metadata& m, Streams& s) { Drop_Stream(m, s, 1); },
                UNDESCRIBED + "stream 1 holds 4 slices from slice 0 of volume 1 where slice 4 of volume 0 comes next"},
        Crafted{"SlicesCoveredTwice", [](Container_Metadata& m, Streams&) { m.streams[1].first_slice = 0; },
                UNDESCRIBED + "stream 1 holds 4 slices from slice 0 of volume 0 where slice 4 of volume 0 comes next"},
        Crafted{"EmptyStream", [](Container_Metadata&, Streams& s) { s[1].clear(); },
                "stream 1 (volume 0, slices 4 to 7) cannot be decoded: invalid < Decoder > file"}),
    [](const testing::TestParamInfo<Crafted>& info) { return std::string(info.param.name); });
// clang-format on

// An empty stream is extracted as an empty file.
TEST(Codec_Crafted_Stream, EmptyStreamIsExtractedAsAnEmptyFile)
{
    Temp_Folder folder("codec3D_test");
    Write_Case(Small, Smooth(0, 9), folder);
    Must_Run(folder, {"compress", "source.nii", "good.zv3", "--kind", "image", "-q"});
    Write_Container(folder.file("empty.zv3"), Container_Reader(folder.file("good.zv3")).metadata(), {{}});
    const Program_Result r = Codec(folder, {"extract", "empty.zv3", "stream.cod"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Read_File(folder.file("stream.cod")), "");
}

// A header that claims far more voxels than its file holds is refused before a record is made for each.
TEST(Codec_Hostile_Nifti, TimePointsBeyondTheFileAreRefusedAtOnce)
{
    Temp_Folder folder("codec3D_test");
    for (const Nifti_Case& c : {Nifti_Case{"", 1, DT_UINT8, 1, {1, 1, 1, 32767}},
                                Nifti_Case{"", 2, DT_INT16, 2, {1, 1, 1, int64_t(1) << 31}}}) {
        Write_File(folder.file("source.nii"), Header(c, true) + std::string(100, '\1'));
        const Program_Result r = Codec(folder, {"compress", "source.nii", "out.zv3", "-f"});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(Has(r.err, "codec3D: error: source.nii: its header claims " + std::to_string(Dim(c, 4)) +
                                   " volume(s) of " + std::to_string(c.bytes_per_voxel) + " bytes, more than its"))
            << r.err;
    }
}

TEST(Codec_Sweep, RefusesAReferenceOfAnotherShapeOrType)
{
    Temp_Folder folder("codec3D_test");
    Write_Case({"", 1, DT_INT16, 2, {30, 20, 8, 2}}, Smooth(-1000, 3000), folder);
    Must_Run(folder, {"compress", "source.nii", "coded.zv3", "-q"});
    for (const Nifti_Case& other :
         {Nifti_Case{"", 1, DT_UINT16, 2, {30, 20, 8, 2}}, Nifti_Case{"", 1, DT_INT16, 2, {30, 20, 8, 3}},
          Nifti_Case{"", 1, DT_INT16, 2, {20, 30, 8, 2}}}) {
        Write_Case(other, Smooth(0, 3000), folder);
        const Program_Result r = Codec(folder, {"sweep", "coded.zv3", "source.nii", "--rates", "1:2:1"});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(Has(r.err, "codec3D: error: source.nii is not the source of coded.zv3: it holds ")) << r.err;
    }
}

TEST(Codec_Decompress_Rate, SummaryReportsTheRateRead)
{
    Temp_Folder folder("codec3D_test");
    Write_Case(Uint8_Head, Noisy(0, 200, 40), folder);
    Must_Run(folder, {"compress", "source.nii", "coded.zv3", "-q"});
    const Program_Result r = Codec(folder, {"decompress", "coded.zv3", "half.nii", "--rate", "0.5"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Has(r.err, " 0.50")) << r.err;  // of "0.50x bits/voxel"
}

// What stands where the output goes: only a regular file that is no input is ever replaced, and
// only with -f; a link is replaced itself, never followed.
struct Place_Case {
    const char* name;
    std::function<void(const Temp_Folder&)> make;  // makes out.zv3 (beside source.nii and kept.zv3)
    bool force;
    std::string message;  // empty: compress succeeds
};
void PrintTo(const Place_Case& c, std::ostream* os)
{
    *os << c.name;
}

class Codec_Output_Place : public testing::TestWithParam<Place_Case> {};

TEST_P(Codec_Output_Place, OnlyARegularFileThatIsNoInputIsReplaced)
{
    Temp_Folder folder("codec3D_test");
    Write_Case(Small, Smooth(0, 9), folder);
    Write_File(folder.file("kept.zv3"), "kept");
    GetParam().make(folder);
    struct stat before;
    ASSERT_EQ(lstat(folder.file("out.zv3").c_str(), &before), 0);
    std::vector<std::string> arguments{"compress", "source.nii", "out.zv3", "-q"};
    if (GetParam().force) arguments.push_back("-f");
    const Program_Result r = Codec(folder, arguments);
    EXPECT_EQ(Read_File(folder.file("kept.zv3")), "kept");
    struct stat after;
    ASSERT_EQ(lstat(folder.file("out.zv3").c_str(), &after), 0);
    if (GetParam().message.empty()) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(S_ISREG(after.st_mode));
        EXPECT_EQ(Codec(folder, {"check", "out.zv3"}).status, 0);
        return;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "codec3D: error: " + GetParam().message + "\n");
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_ino, before.st_ino);
}

void Make_Fifo(const Temp_Folder& folder)
{
    ASSERT_EQ(mkfifo(folder.file("out.zv3").c_str(), 0644), 0);
}
void Make_Folder(const Temp_Folder& folder)
{
    fs::create_directory(folder.file("out.zv3"));
}
void Make_Dangling_Link(const Temp_Folder& folder)
{
    fs::create_symlink("nowhere.zv3", folder.file("out.zv3"));
}
void Make_Link_To_Kept(const Temp_Folder& folder)
{
    fs::create_symlink("kept.zv3", folder.file("out.zv3"));
}
void Make_Input_Link(const Temp_Folder& folder)
{
    fs::create_hard_link(folder.file("source.nii"), folder.file("out.zv3"));
}

const std::string NOT_REGULAR = "out.zv3 is not a regular file (a device, a FIFO or a socket): it is never replaced; "
                                "name another output";

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, Codec_Output_Place,
    testing::Values(
        Place_Case{"Fifo", Make_Fifo, false, NOT_REGULAR},
        Place_Case{"FifoForced", Make_Fifo, true, NOT_REGULAR},
        Place_Case{"Folder", Make_Folder, false, "out.zv3 is a folder: name an output file"},
        Place_Case{"FolderForced", Make_Folder, true, "out.zv3 is a folder: name an output file"},
        Place_Case{"DanglingLink", Make_Dangling_Link, false, "out.zv3 exists: give -f to overwrite it"},
        Place_Case{"DanglingLinkForced", Make_Dangling_Link, true, ""},
        Place_Case{"LinkForced", Make_Link_To_Kept, true, ""},
        Place_Case{"TheInputForced", Make_Input_Link, true, "out.zv3 is the input source.nii: name another output"}),
    [](const testing::TestParamInfo<Place_Case>& info) { return std::string(info.param.name); });
// clang-format on

TEST(Codec_Output_Place, DeviceIsNeverReplaced)
{
    Temp_Folder folder("codec3D_test");
    Write_Case(Small, Smooth(0, 9), folder);
    for (const char* force : {"-q", "-f"}) {
        const Program_Result r = Codec(folder, {"compress", "source.nii", "/dev/null", force});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(Has(r.err, "/dev/null is not a regular file")) << r.err;
    }
    Must_Run(folder, {"compress", "source.nii", "coded.zv3", "-q"});
    fs::create_hard_link(folder.file("coded.zv3"), folder.file("same.nii"));
    const Program_Result r = Codec(folder, {"decompress", "coded.zv3", "same.nii", "-f"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "codec3D: error: same.nii is the input coded.zv3: name another output\n");
}

// A killed run's temporary is removed by the next run beside it; a running one's, another output's
// and another host's are not touched.
TEST(Codec_Output_Place, LeftoversOfKilledRunsAreRemoved)
{
    Temp_Folder folder("codec3D_test");
    Write_Case(Small, Smooth(0, 9), folder);
    std::FILE* limit = std::fopen("/proc/sys/kernel/pid_max", "r");
    ASSERT_NE(limit, nullptr);
    long pid_max = 0;
    ASSERT_EQ(std::fscanf(limit, "%ld", &pid_max), 1);
    std::fclose(limit);
    const auto leftover = [&](const std::string& output, long pid) {
        return fs::path(Temporary_Prefix(folder.file(output))).filename().string() + std::to_string(pid) +
               "-abcdef.zv3";
    };
    const std::string dead = leftover("out.zv3", pid_max + 1), running = leftover("out.zv3", getpid()),
                      other_output = leftover("other.zv3", pid_max + 1),
                      other_host = ".out.zv3.codec3D-elsewhere.example-" + std::to_string(pid_max + 1) + "-abcdef.zv3";
    for (const std::string& name : {dead, running, other_output, other_host}) Write_File(folder.file(name), "");
    Must_Run(folder, {"compress", "source.nii", "out.zv3", "-q"});
    EXPECT_EQ(Files(folder), (std::set<std::string>{"out.zv3", "source.nii", running, other_output, other_host}));
}

// A file that appears at the output's place while it is written is kept, without -f.
TEST(Codec_Output_Place, FileThatAppearsMeanwhileIsKept)
{
    Temp_Folder folder("codec3D_test");
    const std::string path = folder.file("out.zv3");
    Output_File output(path, false);
    Write_File(output.temporary(), "ours");
    Write_File(path, "theirs");
    try {
        output.commit();
        ADD_FAILURE() << "committed over a file that appeared";
    } catch (const Codec_Error& error) {
        EXPECT_EQ(std::string(error.what()), path + " appeared while it was written: give -f to overwrite it");
    }
    EXPECT_EQ(Read_File(path), "theirs");
}

// A write that fails (a file size limit stands for a full disk) names the output, not its temporary.
TEST(Codec_Output_Place, FailedWritesNameTheOutput)
{
    Temp_Folder folder("codec3D_test");
    Write_Case(Uint8_Head, Noisy(0, 200, 40), folder);
    Must_Run(folder, {"compress", "source.nii", "coded.zv3", "-q"});
    const std::string limited = "trap '' XFSZ; ulimit -f 8; exec \"$0\" \"$@\"";
    for (const std::vector<std::string>& command : {std::vector<std::string>{"compress", "source.nii", "out.zv3"},
                                                    std::vector<std::string>{"decompress", "coded.zv3", "out.nii"}}) {
        std::vector<std::string> arguments{"-c", limited, codec};
        arguments.insert(arguments.end(), command.begin(), command.end());
        const Program_Result r = Run_Program("/bin/sh", arguments, "", folder.path().string());
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(Has(r.err, command[2] + " cannot be written") || Has(r.err, "cannot write " + command[2])) << r.err;
        EXPECT_FALSE(Has(r.err, ".codec3D-")) << r.err;
    }
    EXPECT_EQ(Files(folder), (std::set<std::string>{"coded.zv3", "source.nii"}));
}

// ---- layouts ---------------------------------------------------------------------------------------

struct Layout_Case {
    Nifti_Case nifti;
    Pattern pattern;
    const char* layout;  // asked
    const char* shown;   // what info --json gives of the first stream: its layout and volume count
};
void PrintTo(const Layout_Case& c, std::ostream* os)
{
    *os << c.nifti.name;
}

class Codec_Layouts : public testing::TestWithParam<Layout_Case> {};

// Every layout gives the source back, and a prefix of its streams is a lower quality of every time
// point they hold: each decodes near its source, none exactly.
TEST_P(Codec_Layouts, RoundTripAndCutEveryTimePoint)
{
    const Nifti_Case& c = GetParam().nifti;
    Temp_Folder folder("codec3D_test");
    const std::string voxels = Write_Case(c, GetParam().pattern, folder);
    Must_Run(folder, {"compress", "source.nii", "coded.zv3", "--layout", GetParam().layout, "--kind", "image", "-q"});
    Must_Run(folder, {"decompress", "coded.zv3", "back.nii", "-q"});
    EXPECT_TRUE(Read_File(folder.file("back.nii")) == Nii_Bytes(c, voxels));
    EXPECT_EQ(Json(Info_Json(folder, "coded.zv3"), "d['streams'][0]['layout'], d['streams'][0]['volume_count']"),
              GetParam().shown);

    Must_Run(folder, {"truncate", "coded.zv3", "cut.zv3", "--rate", "1.5", "-q"});
    const Container_Reader source_header(folder.file("coded.zv3"));
    const Source_Info& s = source_header.metadata().source;
    const uint64_t volume_voxels = s.nx * s.ny * s.nz;
    for (uint64_t v = 0; v < s.volumes; ++v) {
        const Decoded_Volume cut = Decode_Volume_At(folder.file("cut.zv3"), v, std::nullopt);
        double error = 0, range = 0;
        for (uint64_t k = 0; k < volume_voxels; ++k) {
            const Voxel at{k % s.nx, k / s.nx % s.ny, k / (s.nx * s.ny), v, v * volume_voxels + k};
            const double original = GetParam().pattern(at);
            error += std::fabs(double(cut.values[k]) - original);
            range = std::max(range, std::fabs(original));
        }
        EXPECT_GT(error, 0) << "volume " << v << " decodes exactly from a cut";
        EXPECT_LT(error / double(volume_voxels), range / 8) << "volume " << v;
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, Codec_Layouts,
    testing::Values(
        Layout_Case{{"TimePointsAsFrames", 1, DT_INT16, 2, {64, 64, 6, 9}}, Noisy(100, 2000, 50), "mosaic",
                    "mosaic 9"},
        Layout_Case{{"SeriesOfSmallSlices", 1, DT_INT16, 2, {17, 21, 3, 20}}, Noisy(100, 3000, 200), "series",
                    "series 20"},
        Layout_Case{{"SeriesOfOddSizes", 1, DT_UINT8, 1, {30, 7, 5, 13}}, Smooth(0, 250), "series", "series 13"},
        Layout_Case{{"MosaicOfOneVolume", 1, DT_UINT8, 1, {37, 23, 11}}, Noisy(0, 200, 40), "mosaic", "mosaic 1"},
        Layout_Case{{"SlicesOfSeveralVolumes", 1, DT_INT16, 2, {20, 20, 4, 3}}, Smooth(-500, 500), "slices",
                    "slices 1"}),
    [](const testing::TestParamInfo<Layout_Case>& info) { return std::string(info.param.nifti.name); });
// clang-format on

// Flat regions, steps and a label map of several time points round-trip in the layout that the
// trial chooses, of any kind.
TEST(Codec_Layouts, StructuredSeriesRoundTripInTheLayoutChosen)
{
    const Pattern steps = [](const Voxel& v) { return double((v.x / 5 + v.y / 7 + v.t) % 4 * 60); };
    const Pattern flat = [](const Voxel& v) { return v.x < 10 ? 0.0 : 77.0 + double(v.t % 2); };
    for (const Pattern& pattern : {steps, flat}) {
        const Nifti_Case c{"", 1, DT_UINT8, 1, {33, 19, 7, 5}};
        Temp_Folder folder("codec3D_test");
        const std::string voxels = Write_Case(c, pattern, folder);
        Must_Run(folder, {"compress", "source.nii", "coded.zv3", "-q"});
        Must_Run(folder, {"decompress", "coded.zv3", "back.nii", "-q"});
        EXPECT_TRUE(Read_File(folder.file("back.nii")) == Nii_Bytes(c, voxels));
        EXPECT_EQ(Codec(folder, {"check", "coded.zv3"}).status, 0);
    }
}

// Layout fields that no writer makes are refused before a voxel is placed.
TEST(Codec_Layouts, DamagedLayoutFieldsAreRefused)
{
    Temp_Folder folder("codec3D_test");
    Write_Case({"", 1, DT_INT16, 2, {30, 20, 8, 2}}, Smooth(-1000, 3000), folder);
    Must_Run(folder, {"compress", "source.nii", "good.zv3", "--layout", "mosaic", "--kind", "image", "-q"});
    const Container_Reader good(folder.file("good.zv3"));
    ASSERT_EQ(good.metadata().streams.size(), 1u);
    const Streams streams = Read_Streams(good);
    const std::string undescribed = "codec3D: error: crafted.zv3: " + UNDESCRIBED + "stream 0: ";
    const std::vector<std::pair<std::function<void(Stream_Record&)>, std::string>> cases = {
        {[](Stream_Record& r) { r.tiles_x = 0; }, undescribed + "its layout has no tiles or no volumes"},
        {[](Stream_Record& r) { r.tiles_x = 300; },
         undescribed + "its layout makes 1 frames of 9000 x 80, beyond the format's 255 frames of 8192 x 8192"},
        {[](Stream_Record& r) { r.layout = uint8_t(Stream_Layout::slices); },
         undescribed + "a layout of one slice a frame holds 2 x 4 slices a frame of 2 volumes"},
        {[](Stream_Record& r) { r.volume_count = 1; },
         "codec3D: error: crafted.zv3: " + UNDESCRIBED + "its streams end at slice 8 of volume 0"},
        {[](Stream_Record& r) { ++r.width; }, "codec3D: error: crafted.zv3: " + UNDESCRIBED + "stream 0 codes "},
    };
    for (const auto& [change, message] : cases) {
        Container_Metadata layout = good.metadata();
        change(layout.streams[0]);
        Write_Container(folder.file("crafted.zv3"), layout, streams);
        SCOPED_TRACE(message);
        Expect_Refused(folder, "crafted.zv3", message);
    }
}

// Frames with rows or columns of tiles that neither the slices nor the format's smallest side need
// are refused from the record, before frames of up to the format's largest side are taken for a
// few small slices: a label map's coding has no coded header to be checked against first.
TEST(Codec_Layouts, FramesLargerThanTheirTilesNeedAreRefused)
{
    Temp_Folder folder("codec3D_test");
    Write_Case(
        {"", 1, DT_UINT8, 1, {30, 20, 8, 2}}, [](const Voxel& v) { return double(v.x / 10 + v.z); }, folder);
    Must_Run(folder, {"compress", "source.nii", "good.zv3", "--layout", "mosaic", "--kind", "labels", "-q"});
    const Container_Reader good(folder.file("good.zv3"));
    ASSERT_EQ(good.metadata().streams.size(), 1u);
    ASSERT_EQ(good.metadata().streams[0].tiles_x * good.metadata().streams[0].tiles_y, 8);
    const Streams streams = Read_Streams(good);
    const std::string refused = "codec3D: error: crafted.zv3: " + UNDESCRIBED + "stream 0: its frames of ";
    const std::vector<std::tuple<uint16_t, uint16_t, std::string>> cases = {
        {2, 9, refused + "2 x 9 tiles are larger than its 16 slices and the format's smallest side need"},
        {17, 1, refused + "17 x 1 tiles are larger than its 16 slices and the format's smallest side need"},
        {273, 409, refused + "273 x 409 tiles are larger than its 16 slices and the format's smallest side need"},
    };
    for (const auto& [across, down, message] : cases) {
        Container_Metadata layout = good.metadata();
        layout.streams[0].tiles_x = across;
        layout.streams[0].tiles_y = down;
        Write_Container(folder.file("crafted.zv3"), layout, streams);
        SCOPED_TRACE(message);
        Expect_Refused(folder, "crafted.zv3", message);
    }
}

}  // namespace
