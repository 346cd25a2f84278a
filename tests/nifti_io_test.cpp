/*
 * Checks reading and writing NIfTI files against bytes assembled by nifti_support.h. A round-trip
 * case writes its source to a temporary folder, passes each volume from Nifti_Reader to
 * Nifti_Writer, and compares the copy with the case as a single file. A refusal case builds a file
 * the reader must reject and compares the whole error message, path included. The remaining tests
 * cover outputs the writer refuses or abandons, a .hdr without its image, and the padding of a
 * pair's header when it becomes one file.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "nifti_io.h"
#include "nifti_support.h"
#include "test_support.h"

namespace {

using namespace std::string_view_literals;

std::string Text(const std::vector<uint8_t>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// The fields stand in the order of Expected_Fields, as the tuples are compared element by element;
// the casts to int match the ints there.
auto Fields(const Source_Info& s)
{
    return std::tuple(int(s.nifti_version), int(s.pair), int(s.gzipped), int(s.big_endian), int(s.datatype),
                      int(s.bytes_per_voxel), s.nx, s.ny, s.nz, s.volumes, Text(s.header));
}

// `pair` and `gzipped` are passed in rather than taken from the case, because the copy is checked
// against the same case as a single file. Missing dimensions count as 1: dims {7, 5} give nz = 1
// and one volume.
auto Expected_Fields(const Nifti_Case& c, bool pair, bool gzipped)
{
    return std::tuple(c.version, int(pair), int(gzipped), int(c.big_endian), c.datatype, c.bytes_per_voxel,
                      uint64_t(Dim(c, 1)), uint64_t(Dim(c, 2)), uint64_t(Dim(c, 3)), Volumes(c), Header(c, !pair));
}

class Nifti_Round_Trip : public testing::TestWithParam<Nifti_Case> {};

TEST_P(Nifti_Round_Trip, ReadsTheSourceAndWritesItBackAsOneFileByteForByte)
{
    const Nifti_Case& c = GetParam();
    Temp_Folder folder("nifti_io_test");
    const uint64_t disk_bytes = Write_Source(c, folder);

    // The name opened need not exist: PairByItsGzippedImage opens source.img while the folder
    // holds source.img.gz and source.hdr.
    Nifti_Reader reader(folder.file(c.open));
    EXPECT_EQ(Fields(reader.info()), Expected_Fields(c, Is_Pair(c), Is_Gzipped(c)));
    // The size on disk: compressed bytes for a gzipped file, and both files together for a pair.
    EXPECT_EQ(reader.file_bytes(), disk_bytes);
    const std::string out = folder.file(std::string("copy") + c.output);
    const std::string voxels = Voxels(c);
    {
        // The inner scope destroys the writer before the copy is read back.
        Nifti_Writer writer(out, reader.info());
        std::vector<uint8_t> bytes;
        for (uint64_t v = 0; v < reader.info().volumes; ++v) {
            reader.read_volume(bytes);
            // Volumes lie end to end in `voxels`: for uint16 dims {4, 3, 2, 3} each takes 48
            // bytes, so volume 2 starts at byte 96.
            ASSERT_EQ(Text(bytes), voxels.substr(v * Volume_Bytes(c), Volume_Bytes(c))) << "volume " << v;
            writer.write_volume(bytes);
        }
        // Compared after the loop, since the tail follows the last volume. finish() is given no
        // tail, yet the copy must end with it: the writer can get it only through the info passed
        // to its constructor.
        EXPECT_EQ(Text(reader.info().tail), c.tail);
        writer.finish();
    }
    // Content() gunzips a .nii.gz and passes a plain .nii through, so one comparison serves both
    // outputs.
    EXPECT_EQ(Content(out), Nii_Bytes(c));

    Nifti_Reader again(out);
    EXPECT_EQ(Fields(again.info()), Expected_Fields(c, false, c.output == ".nii.gz"sv));
    if (Is_Pair(c)) {
        EXPECT_EQ(Text(again.info().header), Text(Single_File_Header(reader.info())));
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, Nifti_Round_Trip,
    testing::Values(
        Nifti_Case{"Uint8", 1, DT_UINT8, 1, {5, 4, 3}},
        Nifti_Case{"Int16LittleEndian", 1, DT_INT16, 2, {4, 3, 2}},
        Nifti_Case{"Int16BigEndian", 1, DT_INT16, 2, {4, 3, 2}, true},
        Nifti_Case{"Float32In2D", 1, DT_FLOAT32, 4, {7, 5}},
        Nifti_Case{"FourDimensionsOfThreeVolumes", 1, DT_UINT16, 2, {4, 3, 2, 3}},
        Nifti_Case{"Extension", 1, DT_INT8, 1, {3, 3, 3}, false, "kept as it is"},
        Nifti_Case{"Tail", 1, DT_UINT8, 1, {2, 2, 2}, false, "", "bytes after the voxels"},
        Nifti_Case{"Nifti2FiveDimensions", 2, DT_INT32, 4, {3, 2, 2, 2, 2}},
        Nifti_Case{"Nifti2BigEndianExtension", 2, DT_FLOAT64, 8, {2, 2, 2}, true, "a NIfTI-2 comment"},
        Nifti_Case{"GzippedSource", 1, DT_UINT8, 1, {6, 5, 4}, false, "", "", Layout::Nii_Gz, "source.nii.gz"},
        Nifti_Case{"GzippedOutput", 1, DT_INT16, 2, {4, 3, 2, 2}, false, "", "", Layout::Nii, "source.nii", ".nii.gz"},
        Nifti_Case{"Pair", 1, DT_INT16, 2, {4, 3, 2}, false, "", "", Layout::Pair, "source.hdr"},
        Nifti_Case{"PairByItsGzippedImage", 1, DT_UINT16, 2, {3, 3, 2, 2}, true, "in the .hdr", "", Layout::Pair_Img_Gz,
                   "source.img"},
        Nifti_Case{"Nifti2PairBigEndianTail", 2, DT_INT16, 2, {3, 2, 2}, true, "", "extra", Layout::Pair, "source.hdr"}),
    [](const testing::TestParamInfo<Nifti_Case>& info) { return std::string(info.param.name); });
// clang-format on

std::string Failure(const std::function<void()>& action)
{
    // Only a Codec_Error becomes text; another exception escapes and fails the test. An action
    // that throws nothing returns "no error", which then differs from the expected message.
    try {
        action();
    } catch (const Codec_Error& error) {
        return error.what();
    }
    return "no error";
}

std::string Read_All(const std::string& path)
{
    // Opening and reading both happen inside the action, so a refusal at either point is reported.
    return Failure([&] {
        Nifti_Reader reader(path);
        std::vector<uint8_t> bytes;
        for (uint64_t v = 0; v < reader.info().volumes; ++v) reader.read_volume(bytes);
    });
}

// `make` runs inside the test, because the temporary folder does not exist yet when the cases are
// listed.
struct Bad_Source {
    const char* name;
    std::function<std::string(const Temp_Folder&)> make;  // the name the reader is given
    const char* message;                                  // after that name
};

const Nifti_Case Four_D{"FourD", 1, DT_UINT8, 1, {4, 3, 2, 3}};

std::string Write_Nii(const Temp_Folder& folder, const std::string& bytes)
{
    Write_File(folder.file("bad.nii"), bytes);
    return folder.file("bad.nii");
}

class Nifti_Refusal : public testing::TestWithParam<Bad_Source> {};

TEST_P(Nifti_Refusal, NamesTheFileAndSaysWhy)
{
    Temp_Folder folder("nifti_io_test");
    const std::string path = GetParam().make(folder);
    EXPECT_EQ(Read_All(path), path + GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Nifti_Refusal,
    testing::Values(
        Bad_Source{"Missing", [](const Temp_Folder& f) { return f.file("missing.nii"); },
                   " cannot be opened: No such file or directory"},
        Bad_Source{"Text", [](const Temp_Folder& f) { return Write_Nii(f, "a text file, not an image\n"); },
                   " is not a NIfTI-1 or NIfTI-2 file"},
        Bad_Source{"Truncated",
                   [](const Temp_Folder& f) {
                       // Four_D has 72 voxel bytes in three volumes of 24 and no tail, so dropping
                       // one byte leaves 23 for the third.
                       const std::string bytes = Nii_Bytes(Four_D);
                       return Write_Nii(f, bytes.substr(0, bytes.size() - 1));
                   },
                   " is truncated: volume 3 of 3 is incomplete"},
        Bad_Source{"VolumeOfTerabytesInASmallFile",
                   [](const Temp_Folder& f) {
                       // A header of 352 bytes with no voxels behind it, announcing 32767^3 bytes,
                       // about 35 terabytes. That still fits in 64 bits, so the file counts as
                       // truncated, not as overflowing.
                       return Write_Nii(f, Header({"", 1, DT_UINT8, 1, {32767, 32767, 32767}}, true));
                   },
                   " is truncated: volume 1 of 1 is incomplete"},
        Bad_Source{"DimensionsOverflow",
                   [](const Temp_Folder& f) {
                       // Seven dimensions at the int16 maximum multiply to almost 2^105.
                       return Write_Nii(f, Header({"", 1, DT_UINT8, 1, std::vector<int64_t>(7, 32767)}, true));
                   },
                   ": the dimensions in its header give more than 2^64 bytes of voxels; the header is damaged"},
        Bad_Source{"Complex64",
                   [](const Temp_Folder& f) {
                       // The voxels are all present, so the datatype is the only reason to refuse.
                       return Write_Nii(f, Nii_Bytes({"", 1, DT_COMPLEX64, 8, {2, 2, 2}}));
                   },
                   ": datatype COMPLEX64 is refused: complex values cannot be coded (only integers and 32- or 64-bit "
                   "floats can)"},
        Bad_Source{"Analyze",
                   [](const Temp_Folder& f) {
                       // Differs from a valid NIfTI-1 pair of Four_D only in its magic, which is
                       // four zero bytes instead of "ni1".
                       Write_File(f.file("old.hdr"), Fixed_Header<nifti_1_header>(Four_D, "\0\0\0\0"sv, 0));
                       Write_File(f.file("old.img"), Voxels(Four_D));
                       return f.file("old.hdr");
                   },
                   " is an ANALYZE 7.5 file, not NIfTI: convert it to NIfTI-1 first"}),
    [](const testing::TestParamInfo<Bad_Source>& info) { return std::string(info.param.name); });

TEST(Nifti_Writer, RefusesAnOutputItCannotWrite)
{
    Temp_Folder folder("nifti_io_test");
    const Nifti_Case c{"Uint8", 1, DT_UINT8, 1, {2, 2, 2}};
    Write_File(folder.file("source.nii"), Nii_Bytes(c));
    const Nifti_Reader reader(folder.file("source.nii"));
    // The first name has a wrong extension in a folder that exists; the second has a good
    // extension in a folder that does not. Constructing the writer must be enough to fail.
    for (const auto& [name, message] :
         {std::pair{folder.file("copy.img"), ": the output must be a .nii, .nii.gz or .hdr file"},
          std::pair{folder.file("no/copy.nii"), " cannot be created: No such file or directory"}})
        EXPECT_EQ(Failure([&] { Nifti_Writer writer(name, reader.info()); }), name + message);
}

TEST(Nifti_Writer, RemovesAnOutputThatIsNotFinished)
{
    Temp_Folder folder("nifti_io_test");
    const Nifti_Case c{"Uint8", 1, DT_UINT8, 1, {2, 2, 2}};
    Write_File(folder.file("source.nii"), Nii_Bytes(c));
    Nifti_Reader reader(folder.file("source.nii"));
    std::vector<uint8_t> bytes;
    reader.read_volume(bytes);
    {
        Nifti_Writer writer(folder.file("copy.nii"), reader.info());
        // This is the source's only volume, so the output lacks nothing but the call to finish().
        // Leaving the scope without it must delete the file.
        writer.write_volume(bytes);
        EXPECT_TRUE(std::filesystem::exists(folder.file("copy.nii")));
    }
    EXPECT_FALSE(std::filesystem::exists(folder.file("copy.nii")));
}

TEST(Nifti_Reader, RefusesAPairWithoutItsImage)
{
    Temp_Folder folder("nifti_io_test");
    Write_File(folder.file("lone.hdr"), Header(Four_D, false));
    EXPECT_EQ(Read_All(folder.file("lone.hdr")),
              folder.file("lone.hdr") + ": its data file " + folder.file("lone.img") + " (or .img.gz) is missing");
}

// A .hdr whose length is no multiple of 16: the voxels of the one file start at the next multiple,
// written as a float in the header's byte order, behind zeros.
TEST(Single_File_Header, PadsToAMultipleOfSixteen)
{
    Source_Info source;
    source.pair = 1;
    source.big_endian = 1;
    // 348 bytes of fixed header, 4 of extension flag and 16 of extension make 368; "abc" brings
    // them to 371.
    const std::string hdr = Header({"", 1, DT_UINT8, 1, {2, 2, 2}, true, "x"}, false) + "abc";
    source.header.assign(hdr.begin(), hdr.end());
    ASSERT_EQ(hdr.size(), 371u);

    // The next multiple of 16 is 384, hence 13 zeros. Besides the padding, only the magic and
    // vox_offset change.
    std::string expected = hdr + std::string(13, '\0');
    std::copy_n("n+1\0", 4, expected.begin() + offsetof(nifti_1_header, magic));
    std::copy_n("\x43\xC0\0\0", 4, expected.begin() + offsetof(nifti_1_header, vox_offset));  // 384.0f
    EXPECT_EQ(Text(Single_File_Header(source)), expected);

    // At 100 bytes the header ends before both vox_offset (byte 108) and the magic (byte 344).
    source.header.resize(100);
    EXPECT_EQ(Failure([&] { Single_File_Header(source); }),
              "the header of a NIfTI-1 pair is 100 bytes long, not 348 to 64 MiB; it is damaged");
}

}  // namespace
