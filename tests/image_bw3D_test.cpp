// Image volume: storage and extension, the S+P transform and its inverse, frame files, samples in memory and
// comparison.
#include "image_bw3D.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "coded_file.h"
#include "console3D.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

using testing::ExitedWithCode;

// ---- helpers -------------------------------------------------------------------------------------

const std::string READ_FAILURE = "< Image_BW > cannot read from file";
const std::string TOO_LONG = "< Image_BW > larger than specified dimension";
const std::string LONG_NAME = "< Image_BW > keyword too long for a frame file name";
// The plain texts are compared with the messages of thrown errors; the versions wrapped by
// Error_Text are what a death test expects on the merged output of a program that ends with the
// error.
const std::string R_ERROR = Error_Text(READ_FAILURE);
const std::string W_ERROR = Error_Text("< Image_BW > cannot write to file");
const std::string L_ERROR = Error_Text(TOO_LONG);
const std::string NAME_ERROR = Error_Text(LONG_NAME);
const std::string SPATIAL_ERROR = Error_Text("invalid number of < Image_BW > spatial levels for its dimension");
const std::string TEMPORAL_ERROR = Error_Text("invalid number of < Image_BW > temporal levels for its frames");
const std::string FORWARD_START = "\n  Starting image 3D lossless transformation...\n";
const std::string INVERSE_START = "\n  Starting inverse transformation...\n";

// In a death test, sends stdout unbuffered to stderr, so that one regex sees both streams in order.
void Merge_Streams()
{
    // Text still in the buffer must leave through the old descriptor before dup2 redirects it. The
    // buffer is then switched off, because otherwise stdout text would reach the pipe later than
    // stderr text printed after it.
    std::fflush(stdout);
    dup2(STDERR_FILENO, STDOUT_FILENO);
    std::setvbuf(stdout, nullptr, _IONBF, 0);
}

// Runs the body with stdout captured and returns what it printed. GoogleTest allows one capture at
// a time, so the body must not start another. The flush moves buffered text into the capture
// before it is read.
std::string Stdout_Of(const std::function<void()>& body)
{
    testing::internal::CaptureStdout();
    body();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// Every cell of the allocated size, in storage order.
std::vector<int32_t> Cells(const Image_BW& image)
{
    std::vector<int32_t> cells;
    cells.reserve(size_t(image.pyramid_dim.x) * image.pyramid_dim.y * image.pyramid_dim.z);
    // z runs fastest, so cell (x, y, z) lands at index (x * Y + y) * Z + z, with the allocated
    // sizes. In a volume of 64 x 72 x 20, cell (1, 2, 3) is at (72 + 2) * 20 + 3 = 1483. Tests
    // that correct single coefficients in such a vector rely on this order.
    for (int x = 0; x < image.pyramid_dim.x; ++x)
        for (int y = 0; y < image.pyramid_dim.y; ++y)
            for (int z = 0; z < image.pyramid_dim.z; ++z) cells.push_back(image.coeff[x][y][z]);
    return cells;
}

// Sets each allocated cell, the extension region included, to value(x, y, z). The calls come in
// the same order as in Cells, so a callback that draws from a seeded Random gives the same volume
// on each run.
template <class Value>
void Fill(Image_BW& image, Value value)
{
    for (int x = 0; x < image.pyramid_dim.x; ++x)
        for (int y = 0; y < image.pyramid_dim.y; ++y)
            for (int z = 0; z < image.pyramid_dim.z; ++z) image.coeff[x][y][z] = value(x, y, z);
}

// A zeroed volume in the pixel domain holding frames first .. first + size.z - 1.
void Pixel_Volume(Image_BW& image, Image_Coord size, int pel_bytes = 1, int first = 0)
{
    // Zero spatial levels mark the cells as pixels, which transform and compare require. The reset
    // comes first because it puts pel_bytes back to 1 and would undo the next assignment. With
    // first = 5 and 8 frames, Read_dim gets the range 5 to 12.
    image.reset(size, 0, 0);
    image.pel_bytes = pel_bytes;
    image.Read_dim(first, first + size.z - 1);
}

using Pixels = std::function<int(int x, int y)>;

// A raw frame file: lines from the top, pixels from the left, most significant byte first.
std::string Frame_Bytes(int width, int height, int pel_bytes, const Pixels& value)
{
    std::string bytes;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // Values should lie in 0 to 255, or 0 to 65535 for two bytes, since higher bits are
            // dropped. In two bytes 258 becomes 0x01 0x02.
            const int v = value(x, y);
            if (pel_bytes == 2) bytes += static_cast<char>(v >> 8);
            bytes += static_cast<char>(v & 255);
        }
    return bytes;
}

// Each test gets a short private directory, so that keyword lengths are under control.
class Frame_Files : public testing::Test {
  protected:
    std::string Keyword(const std::string& name) const { return folder.file(name); }
    // A keyword in this directory of exactly `length` characters.
    std::string Keyword_Of_Length(size_t length, char letter = 'k') const
    {
        // Joining an empty name appends the separator to the directory. `length` must be at least
        // the length of this prefix, because the unsigned subtraction below would wrap around
        // otherwise.
        const std::string prefix = (folder.path() / "").string();
        return prefix + std::string(length - prefix.size(), letter);
    }
    // Counts each entry of the directory, so a test can show that a refused save left no file
    // behind.
    size_t File_Count() const { return std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()); }

    const Temp_Folder folder{"ibw"};
};

// ---- storage -------------------------------------------------------------------------------------

TEST(Pyramid_Size, MultipleOf8UpTo255And16Above)
{
    // Pairs of image side and allocated side. 100 is rounded up to 13 * 8 = 104 and 257 to 17 * 16
    // = 272, while sides that are already multiples, such as 120 or 8192, stay as they are. The
    // step changes at 256: 255 still goes to the next multiple of 8.
    const int cases[][2] = {{64, 64},   {100, 104}, {120, 120},   {121, 128},   {255, 256},
                            {256, 256}, {257, 272}, {1000, 1008}, {8192, 8192}, {16368, 16368}};
    for (const auto& c : cases) EXPECT_EQ(Pyramid_Size(c[0]), c[1]) << c[0];
}

TEST(Max_Levels, GreatestHalvingKeepingFourSamples)
{
    // 72 halves to 36, 18 and 9, so it allows 3 levels, and 64 stops at 4 samples after 4 levels.
    // Sides below 4 give negative counts and not 0, which tells them apart from 4, 5 and 7, where
    // 0 levels are possible.
    const int cases[][2] = {{64, 4},   {72, 3}, {96, 4}, {104, 3}, {128, 5}, {192, 5}, {200, 3}, {256, 6}, {272, 4},
                            {1008, 4}, {8, 1},  {4, 0},  {5, 0},   {7, 0},   {2, -1},  {3, -1},  {1, -2}};
    for (const auto& c : cases) EXPECT_EQ(Image_BW::max_levels(c[0]), c[1]) << c[0];
    for (int n = 4; n <= 4096; ++n) {
        // Finds the answer by plain search: one more level is accepted while n divides evenly and
        // leaves 4 samples or more. For 96 the quotients are 48, 24, 12 and 6; the next one, 3, is
        // too small, so the result is 4.
        int best = 0;
        while (n % (2 << best) == 0 && n / (2 << best) >= 4) ++best;
        ASSERT_EQ(Image_BW::max_levels(n), best) << n;
    }
}

TEST(Image_BW, StorageIsOneBlockIndexedColumnRowFrame)
{
    // A new volume owns no cells and says so with -1 levels and a null pointer. tmp_reset then
    // provides storage but leaves the levels at -1 and pel_bytes at 0, so the volume does not yet
    // count as holding pixels.
    Image_BW image;
    EXPECT_EQ(image.pyramid_levels, -1);
    EXPECT_EQ(image.coeff, nullptr);
    image.tmp_reset({100, 72, 3});
    EXPECT_EQ(image.pyramid_levels, -1);
    EXPECT_EQ(image.pel_bytes, 0);
    EXPECT_EQ(image.dimension.x, 100);
    EXPECT_EQ(image.dimension.y, 72);
    EXPECT_EQ(image.dimension.z, 3);
    EXPECT_EQ(image.pyramid_dim.x, 104);
    EXPECT_EQ(image.pyramid_dim.y, 72);
    EXPECT_EQ(image.pyramid_dim.z, 3);
    // Comparing addresses shows that the three-level pointer table leads into a single block
    // without gaps: one step in z is 1 cell, in y 3 cells and in x 72 * 3 = 216 cells.
    const int32_t* base = &image.coeff[0][0][0];
    for (int x = 0; x < 104; ++x)
        for (int y = 0; y < 72; ++y)
            for (int z = 0; z < 3; ++z) ASSERT_EQ(&image.coeff[x][y][z], base + (x * 72 + y) * 3 + z);
}

TEST(Image_BW, AssignMemRefusals)
{
    // Sides from 64 to 16368 are accepted, and 63 and 16369 are the nearest refused values. The
    // case of 10 x 10 with 3 bytes breaks two rules at once and fixes which of them is reported.
    const std::string bytes = "Invalid number of < Image_BW > bytes";
    const std::string small = "< Image_BW > dimension is too small or negative";
    const std::string large = "< Image_BW > dimension is too large";
    struct Case {
        Image_Coord size;
        int pel_bytes;
        const std::string& message;
    } cases[] = {
        {{64, 64, 1}, 0, bytes},    {{10, 10, 1}, 3, bytes},  // the bytes come before the size
        {{63, 64, 1}, 1, small},    {{64, 63, 1}, 2, small},    {{-64, 64, 1}, 1, small},
        {{16369, 64, 1}, 1, large}, {{64, 16369, 1}, 1, large},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        Image_BW image;
        EXPECT_TRUE(Throws([&] { image.assign_mem(c.size, c.pel_bytes); }, ZV3_BAD_ARGUMENT, c.message));
    }
    // The greatest accepted width, which is a multiple of 16 already and is therefore allocated
    // without extension.
    Image_BW largest;
    largest.assign_mem({16368, 64, 1}, 2);
    EXPECT_EQ(largest.pyramid_dim.x, 16368);
}

TEST(Image_BW, ResetOfTheSameSizeKeepsStorageAndClearsEveryCell)
{
    Image_BW image;
    image.reset({100, 72, 4}, 2, 3);
    // Keeping the pointer is how the test notices an allocation: the same address after the next
    // reset means that the storage was reused.
    int32_t*** storage = image.coeff;
    // Sevens in all cells, the extension region too, make any cell that the reset skips visible.
    Fill(image, [](int, int, int) { return 7; });
    image.pel_bytes = 2;
    image.mean = 500;
    image.mean_shift = 2;
    image.smoothing = 5;
    image.Read_dim(0, 1);  // fewer frames than the storage holds: the others are cleared too
    image.reset({100, 72, 4}, 4, 1);
    EXPECT_EQ(image.coeff, storage);
    EXPECT_EQ(image.pyramid_levels, 4);
    EXPECT_EQ(image.temporal_levels, 1);
    // The reset does not keep the former 2 bytes per sample; a caller that needs them has to set
    // pel_bytes afterwards, as Pixel_Volume does.
    EXPECT_EQ(image.pel_bytes, 1);
    EXPECT_EQ(image.mean, 0);
    EXPECT_EQ(image.mean_shift, 0);
    EXPECT_EQ(image.smoothing, 0);
    const std::vector<int32_t> cells = Cells(image);
    EXPECT_EQ(cells, std::vector<int32_t>(cells.size(), 0));

    // What a decoding starts from: the header's values on the same storage.
    Prepare_Volume(image, {.dimension = {100, 72, 4},
                           .threshold_bits = 0,
                           .pel_bytes = 2,
                           .smoothing = 7,
                           .mean_shift = 15,
                           .mean = 999,
                           .pyramid_levels = 3,
                           .temporal_levels = 2,
                           .first_frame = 98,
                           .last_frame = 101});
    // Same dimension, so the preparation must not allocate. The number of frames follows from the
    // range in the header: 101 - 98 + 1 = 4.
    EXPECT_EQ(image.coeff, storage);
    EXPECT_EQ(image.pel_bytes, 2);
    EXPECT_EQ(image.mean, 999);
    EXPECT_EQ(image.mean_shift, 15);
    EXPECT_EQ(image.smoothing, 7);
    EXPECT_EQ(image.pyramid_levels, 3);
    EXPECT_EQ(image.temporal_levels, 2);
    EXPECT_EQ(image.first_frame, 98);
    EXPECT_EQ(image.last_frame, 101);
    EXPECT_EQ(image.frames, 4);

    // Another size replaces the block. Afterwards all 64 * 128 * 8 = 65536 cells must be zero,
    // although the former volume had other values and another shape.
    image.reset({64, 128, 8}, 1, 0);
    EXPECT_EQ(image.pyramid_dim.x, 64);
    EXPECT_EQ(image.pyramid_dim.y, 128);
    EXPECT_EQ(image.pyramid_dim.z, 8);
    const std::vector<int32_t> resized = Cells(image);
    EXPECT_EQ(resized, std::vector<int32_t>(64 * 128 * 8, 0));
}

TEST(Image_BW, AssignMemOfTheSameSizeKeepsAValidVolume)
{
    Image_BW image;
    Pixel_Volume(image, {64, 64, 2}, 2);
    image.coeff[5][6][1] = 4321;
    // Asking for the size already in place does nothing at all: the cells survive, and the 1 byte
    // requested here does not replace the 2 bytes of the volume. A caller that wants cleared cells
    // has to use reset.
    image.assign_mem({64, 64, 2}, 1);
    EXPECT_EQ(image.coeff[5][6][1], 4321);
    EXPECT_EQ(image.pel_bytes, 2);
    EXPECT_EQ(image.pyramid_levels, 0);
}

// A volume large enough for huge pages, whose released half must not take any value with it.
TEST(Image_BW, NarrowCellsKeepEveryValueInOrderOrRefuseWhenOneDoesNotFit)
{
    Image_BW image;
    // 512 * 512 * 6 cells of 4 bytes take 6 MiB, and their 16-bit copies need half of that. Both
    // sides are multiples of 16, so there is no extension region to leave out of the comparison.
    const Image_Coord size{512, 512, 6};
    Pixel_Volume(image, size, 2);
    // Spreads values over -32768 to 32767, the whole range of a 16-bit cell. The sum before the
    // remainder is not negative, so the remainder lies in 0 to 65535 and the shifted value always
    // fits.
    auto value = [](int x, int y, int z) { return (x * 977 + y * 131 + z * 7919) % 65536 - 32768; };
    for (int x = 0; x < size.x; ++x)
        for (int y = 0; y < size.y; ++y)
            for (int z = 0; z < size.z; ++z) image.coeff[x][y][z] = value(x, y, z);
    // Counts the mismatches and leaves the verdict to the caller, so that a broken layout gives
    // one failure and not one for each of the 1.5 million cells.
    auto wrong_cells = [&](auto cell) {
        int wrong = 0;
        for (int x = 0; x < size.x; ++x)
            for (int y = 0; y < size.y; ++y)
                for (int z = 0; z < size.z; ++z) wrong += cell(x, y, z) != value(x, y, z);
        return wrong;
    };
    // The first chunk, one in the middle, the last: a refusal leaves every cell as it was.
    for (const Image_Coord& at : {Image_Coord{3, 4, 5}, Image_Coord{256, 100, 2}, Image_Coord{511, 511, 5}}) {
        // The nearest values on either side that 16 bits cannot hold. One such cell anywhere must
        // make narrow_cells return null.
        for (const int32_t large : {32768, -32769}) {
            image.coeff[at.x][at.y][at.z] = large;
            EXPECT_EQ(image.narrow_cells(), nullptr);
            EXPECT_EQ(image.coeff[at.x][at.y][at.z], large);
            // Puts the fitting value back before the whole volume is checked; a cell narrowed by
            // the refused attempt would then show up as a mismatch.
            image.coeff[at.x][at.y][at.z] = value(at.x, at.y, at.z);
            EXPECT_EQ(wrong_cells([&](int x, int y, int z) { return image.coeff[x][y][z]; }), 0)
                << at.x << ", " << at.y << ", " << at.z;
        }
    }

    // With all values in range the call succeeds. From here on the cells have to be read through
    // Narrow_Index, since they no longer lie in the order of `coeff`.
    const int16_t* narrow = image.narrow_cells();
    ASSERT_NE(narrow, nullptr);
    EXPECT_EQ(wrong_cells([&](int x, int y, int z) { return narrow[Narrow_Index(image.pyramid_dim, x, y, z)]; }), 0);
    EXPECT_EQ(image.narrow_cells(), nullptr);  // once only
    // The block holds no volume now: the same size takes fresh storage.
    EXPECT_TRUE(image.assign_mem(size, 1));
    // assign_mem returned true, which means new storage, and the last cell of it reads 0, not the
    // value it held before the narrowing.
    EXPECT_EQ(image.coeff[511][511][5], 0);
}

// Every cell moves from the groups' order to a place that overlaps other cells' 16-bit bytes; a
// volume large enough for huge pages and the threads, and small ones.
TEST(Image_BW, ZeroNarrowCellsWidenInPlaceToEveryValue)
{
    struct Case {
        Image_Coord size;
        int threads;
    };
    for (const Case& c : {Case{{512, 512, 6}, 4}, Case{{64, 64, 1}, 1}, Case{{64, 64, 3}, 3}}) {
        Image_BW image;
        image.threads = c.threads;
        Pixel_Volume(image, c.size);
        // The sides in these cases are their own allocated sizes, so the product counts all cells
        // of the block.
        const size_t count = size_t(c.size.x) * c.size.y * c.size.z;
        // 40503 is odd, so any 65536 indices in a row give all 65536 values once, and a swapped
        // cell is hard to miss. For i = 0 the unsigned subtraction wraps, and the conversion to 16
        // bits turns it into -32768; i = 1 gives 40503 - 32768 = 7735.
        auto value = [](size_t i) { return int16_t(i * 40503 % 65536 - 32768); };
        int16_t* narrow = image.zero_narrow_cells();
        ASSERT_NE(narrow, nullptr);
        EXPECT_EQ(image.zero_narrow_cells(), nullptr);  // once only
        EXPECT_EQ(std::count(narrow, narrow + count, 0), long(count));
        // Hands each cell position to `f` with the value for its storage index. Writing and
        // checking both use it, so they agree on the expected value without a second volume to
        // compare with.
        auto for_cells = [&](auto f) {
            for (int x = 0; x < c.size.x; ++x)
                for (int y = 0; y < c.size.y; ++y)
                    for (int z = 0; z < c.size.z; ++z) f(x, y, z, value((size_t(x) * c.size.y + y) * c.size.z + z));
        };
        // Writing goes through Narrow_Index, while the check after widening reads `coeff`. A cell
        // that ends at the wrong place therefore counts as wrong.
        for_cells([&](int x, int y, int z, int16_t v) { narrow[Narrow_Index(image.pyramid_dim, x, y, z)] = v; });
        image.widen_cells();
        int wrong = 0;
        for_cells([&](int x, int y, int z, int16_t v) { wrong += image.coeff[x][y][z] != v; });
        EXPECT_EQ(wrong, 0) << c.size.x << " x " << c.size.y << " x " << c.size.z;
        // False means that the existing storage was kept, so the widened block is accepted as an
        // ordinary volume of this size.
        EXPECT_FALSE(image.assign_mem(c.size, 1));  // a whole volume again
    }
}

TEST(Image_BW, FreeMemMarksEmptyAndKeepsTheRest)
{
    // Freeing has to give the same state with and without storage, so releasing a volume that was
    // never allocated must work too.
    for (bool with_storage : {true, false}) {
        SCOPED_TRACE(with_storage);
        Image_BW image;
        if (with_storage) image.reset({64, 64, 2}, 3, 1);
        // The fields are set by hand so that both passes start from equal values, even where no
        // reset has filled them in.
        image.pyramid_dim = {64, 64, 2};
        image.pel_bytes = 2;
        image.pyramid_levels = 3;
        image.mean = 17;
        image.mean_shift = 3;
        image.Read_dim(10, 11);
        image.free_mem();
        EXPECT_EQ(image.coeff, nullptr);
        EXPECT_EQ(image.pel_bytes, 0);
        EXPECT_EQ(image.pyramid_levels, -1);
        EXPECT_EQ(image.dimension.x, 0);
        EXPECT_EQ(image.dimension.y, 0);
        EXPECT_EQ(image.dimension.z, 0);
        // The allocated size, the mean and the frame range outlive the storage. What marks the
        // volume as empty is the null pointer, the zero dimension and the level count of -1.
        EXPECT_EQ(image.pyramid_dim.x, 64);
        EXPECT_EQ(image.pyramid_dim.z, 2);
        EXPECT_EQ(image.mean, 17);
        EXPECT_EQ(image.mean_shift, 3);
        EXPECT_EQ(image.first_frame, 10);
        EXPECT_EQ(image.frames, 2);
    }
}

// ---- extension -----------------------------------------------------------------------------------

// The image's last line (or column) rises 10, 20, 30 ...; the new ones are smoothed copies of it.
TEST(Extend, NewLinesAndColumnsAreTruncatedMeansOfTheirNeighbours)
{
    struct Case {
        Image_Coord size;
        bool down;  // extend below the image, else to its right
    } cases[] = {{{64, 100, 2}, true}, {{100, 64, 2}, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.down);
        Image_BW image;
        Pixel_Volume(image, c.size);
        // 12345 stands in the cells that the extension has not reached yet; none of the means
        // calculated below can equal it.
        Fill(image, [](int, int, int) { return 12345; });
        // v(i, j): i along the edge, j across it.
        auto v = [&](int i, int j, int z) -> int32_t& { return c.down ? image.coeff[i][j][z] : image.coeff[j][i][z]; };
        const int length = 64, last = 99;
        for (int i = 0; i < length; ++i)
            for (int j = 0; j <= last; ++j) {
                // Frame 0 gets the rising edge 10 to 640, with other values in front of it that
                // must not influence the result. Frame 1 starts with -5 and -6, followed by zeros,
                // to test the division of negative sums.
                v(i, j, 0) = j == last ? 10 * (i + 1) : i + j;
                v(i, j, 1) = j == last ? (i == 0 ? -5 : i == 1 ? -6 : 0) : 0;
            }
        image.extend(0);
        for (int i = 0; i < length; ++i) {
            // Inside, the mean of three neighbours in steps of 10 is the middle one. The ends have
            // two neighbours: (10 + 20) / 2 = 15 and (630 + 640) / 2 = 635.
            const int expected = i == 0 ? 15 : i == length - 1 ? 635 : 10 * (i + 1);
            EXPECT_EQ(v(i, last + 1, 0), expected) << i;
            for (int j = 0; j <= last; ++j) ASSERT_EQ(v(i, j, 0), j == last ? 10 * (i + 1) : i + j);
            // Frames are extended one at a time.
            for (int j = last + 1; j < 104; ++j) ASSERT_EQ(v(i, j, 1), 12345);
        }
        // The second new line is made from the first new one and not from the image's edge, so the
        // smoothing builds up with the distance: 35 / 2 gives 17.
        EXPECT_EQ(v(0, last + 2, 0), 17);    // (15 + 20) / 2
        EXPECT_EQ(v(1, last + 2, 0), 21);    // (15 + 20 + 30) / 3
        EXPECT_EQ(v(62, last + 2, 0), 628);  // (620 + 630 + 635) / 3
        EXPECT_EQ(v(63, last + 2, 0), 632);  // (630 + 635) / 2
        for (int j = last + 1; j < 104; ++j) EXPECT_NE(v(10, j, 0), 12345) << j;

        // Division truncates toward zero.
        image.extend(1);
        // Rounding down would give -6 here and -4 on the next line. Integer division in C++ cuts
        // toward zero, and the extension has to keep to that.
        EXPECT_EQ(v(0, last + 1, 1), -5);  // -11 / 2
        EXPECT_EQ(v(1, last + 1, 1), -3);  // -11 / 3
        EXPECT_EQ(v(2, last + 1, 1), -2);  // -6 / 3
        EXPECT_EQ(v(3, last + 1, 1), 0);
    }
}

TEST(Extend, FillsTheCornerAndLeavesAFullFrameAlone)
{
    Image_BW image;
    Pixel_Volume(image, {100, 100, 1});
    // Both sides grow from 100 to 104. Means of equal values are that value, so after the
    // extension all cells must be -7; a 12345 left in the corner, where new columns meet new
    // lines, would show at once.
    Fill(image, [](int x, int y, int) { return x < 100 && y < 100 ? -7 : 12345; });
    image.extend(0);
    const std::vector<int32_t> cells = Cells(image);
    EXPECT_EQ(cells, std::vector<int32_t>(104 * 104, -7));

    // 64 and 128 are allocated as they are. With no line or column to add, extending must not
    // change a single cell.
    Image_BW full;
    Pixel_Volume(full, {64, 128, 2});
    Random random{1};
    Fill(full, [&](int, int, int) { return random.in(-1000, 1000); });
    const std::vector<int32_t> before = Cells(full);
    full.extend(0);
    full.extend(1);
    EXPECT_EQ(Cells(full), before);
}

// ---- line transform ------------------------------------------------------------------------------

TEST(SP_Line, KnownLinesAndTheirInverse)
{
    struct Case {
        // `low` holds the means of the pairs and `high` the differences less a prediction. In the
        // first case 10 and 20 give the mean 15 and the difference -10; a quarter of the step
        // between the first two means, (15 - 35) / 4 = -5, is taken off, and -5 remains.
        std::vector<int> x, low, high;
    } cases[] = {
        {{10, 20, 30, 40, 50, 60, 70, 80}, {15, 35, 55, 75}, {-5, 0, 0, -5}},
        {{1, 2, 3, 4}, {1, 3}, {0, 0}},
        // Means round toward minus infinity: (-3 + 0) gives -2, (0 + 3) gives 1.
        {{-3, 0, 0, 3}, {-2, 1}, {-2, -2}},
        // The middle prediction uses the next difference before it is predicted itself.
        {{5, 1, 0, 8, 9, 2}, {3, 4, 5}, {5, -6, 8}},
        // Extreme samples: their sums and differences must not overflow.
        {{INT_MAX, INT_MAX, INT_MIN, INT_MIN}, {INT_MAX, INT_MIN}, {-1073741823, -1073741823}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.x));
        // The length passed to both functions is the number of pairs: 2 * n samples on one side, n
        // means and n coded differences on the other.
        const int n = int(c.low.size());
        std::vector<int> low(n), high(n), back(2 * n);
        SP_Transform(n, c.x.data(), low.data(), high.data());
        EXPECT_EQ(low, c.low);
        // Has to be checked before SP_Recover runs, because the inverse overwrites `high` with its
        // own results.
        EXPECT_EQ(high, c.high);
        SP_Recover(n, low.data(), high.data(), back.data());
        EXPECT_EQ(back, c.x);
        // The inverse leaves the plain differences behind in `high`.
        for (int i = 0; i < n; ++i) EXPECT_EQ(int64_t(high[i]), int64_t(c.x[2 * i]) - c.x[2 * i + 1]) << i;
    }
}

TEST(SP_Line, RecoverUndoesTransformForAnyLength)
{
    Random random{42};
    // One-byte samples, two-byte samples and signed values up to 2^28. The fixed seed makes a
    // failing line come back on the next run.
    const int64_t ranges[][2] = {{0, 255}, {0, 65535}, {-(1 << 28), 1 << 28}};
    for (const auto& range : ranges)
        for (int n : {2, 3, 4, 5, 8, 13, 32, 100})
            for (int trial = 0; trial < 20; ++trial) {
                // Lengths run from 4 to 200 samples. The shortest, with n = 2, has no pair between
                // its two ends, and n = 3 is the first with one in the middle.
                std::vector<int> x(2 * n), low(n), high(n), back(2 * n);
                for (int& v : x) v = random.in(range[0], range[1]);
                SP_Transform(n, x.data(), low.data(), high.data());
                SP_Recover(n, low.data(), high.data(), back.data());
                ASSERT_EQ(back, x) << "n " << n << " range " << range[0];
            }
}

// Damaged code can put anything into the cells; the inverse must stay defined (checked by the sanitizers).
TEST(SP_Line, ArbitraryCoefficientsRecoverWithoutFault)
{
    Random random{7};
    for (int trial = 0; trial < 200; ++trial) {
        const int n = 2 + trial % 9;
        std::vector<int> low(n), high(n), x(2 * n);
        for (int i = 0; i < n; ++i) {
            // Odd trials alternate the extreme values, so neighbouring means differ by 2^32 - 1,
            // the widest step that 32-bit numbers can make. Even trials draw from the full range.
            low[i] = trial % 2 ? (i % 2 ? INT_MAX : INT_MIN) : random.in(INT_MIN, INT_MAX);
            high[i] = random.in(INT_MIN, INT_MAX);
        }
        // The results are not compared, as such coefficients need not come from any image. What
        // counts is that neither direction runs into undefined arithmetic.
        SP_Recover(n, low.data(), high.data(), x.data());
        SP_Transform(n, x.data(), low.data(), high.data());
    }
    Image_BW image;
    // The largest mean and shift a header holds.
    Prepare_Volume(image, {.dimension = {64, 64, 8},
                           .threshold_bits = 0,
                           .pel_bytes = 1,
                           .smoothing = 0,
                           .mean_shift = 15,
                           .mean = 1023,
                           .pyramid_levels = 5,
                           .temporal_levels = 2,
                           .first_frame = 0,
                           .last_frame = 7});
    // Filled after the preparation, which would clear the cells. Five spatial levels on 64 x 64
    // and two temporal ones on 8 frames are the most that these sizes allow.
    Fill(image, [&](int, int, int) { return random.in(INT_MIN, INT_MAX); });
    image.recover(5, 2);
    EXPECT_EQ(image.pyramid_levels, 0);
}

// ---- volume transform ----------------------------------------------------------------------------

struct Volume_Case {
    // Image size before rounding up to the allocated size, and then the inclusive range from which
    // the cells are drawn.
    int width, height, frames;
    int64_t lo, hi;
    int max_spatial, max_temporal;  // the most levels the allocated size allows
};

class Round_Trip : public testing::TestWithParam<Volume_Case> {};

// Every allowed level count gives every cell back, the extension region included.
TEST_P(Round_Trip, RecoverAfterTransformIsExact)
{
    const Volume_Case& c = GetParam();
    // The seed depends on the case alone, so each case draws the same cells on each run, whether
    // it runs by itself or with the others.
    Random random{uint64_t(c.width * 1000003 + c.frames * 31 + c.hi)};
    Image_BW image;
    for (int levels = 1; levels <= c.max_spatial; ++levels)
        for (int temporal = 0; temporal <= c.max_temporal; ++temporal) {
            SCOPED_TRACE(testing::Message() << "levels " << levels << " temporal " << temporal);
            Pixel_Volume(image, {c.width, c.height, c.frames}, 2, 5);
            // Random values also go into the extension region instead of real extension data. The
            // transform works on the allocated size, so it has to be exact there as well.
            Fill(image, [&](int, int, int) { return random.in(c.lo, c.hi); });
            const std::vector<int32_t> pixels = Cells(image);
            image.transform(0, levels, temporal);
            ASSERT_EQ(image.pyramid_levels, levels);
            ASSERT_EQ(image.temporal_levels, temporal);
            // Guards against a transform that does nothing, which would pass the comparison at the
            // end of the loop.
            ASSERT_NE(Cells(image), pixels);
            const int mean = image.mean, shift = image.mean_shift;
            image.recover(levels, temporal);
            ASSERT_EQ(image.pyramid_levels, 0);
            // Recovering adds the mean back to the cells but leaves the recorded mean and shift
            // alone; it is the level count of 0 that says the cells are pixels again.
            ASSERT_EQ(image.mean, mean);
            ASSERT_EQ(image.mean_shift, shift);
            ASSERT_EQ(Cells(image), pixels);
        }
}

// The limits follow from the allocated sides: 64 / 2^5 = 2 samples remain, and 104 / 2^2 = 26. Of
// the frames, 12 / 2^2 = 3 remain. 181 x 217 is allocated as 184 x 224, so it has an extension on
// both sides.
const Volume_Case ROUND_TRIPS[] = {
    {64, 64, 8, 0, 255, 5, 2},           {64, 64, 12, -(1 << 24), 1 << 24, 5, 2},
    {64, 64, 32, 0, 65535, 5, 4},        {100, 72, 6, -(1 << 20), 1 << 20, 2, 1},
    {100, 72, 16, 0, 65535, 2, 3},       {181, 217, 8, 0, 255, 2, 2},
    {181, 217, 16, -65535, 65535, 2, 3},
};

std::string Case_Name(const Volume_Case& c)
{
    // GoogleTest takes letters, digits and underscores in these names, so a negative lower bound
    // is written as a word. The case from -2^24 to 2^24 with 12 frames becomes
    // 64x64x12_signed16777216. Two cases must not give the same name.
    return std::to_string(c.width) + "x" + std::to_string(c.height) + "x" + std::to_string(c.frames) +
           (c.lo < 0 ? "_signed" : "_") + std::to_string(c.hi);
}

// GoogleTest finds this by the argument's type and prints the case's name in messages, not the
// bytes of the struct.
void PrintTo(const Volume_Case& c, std::ostream* os)
{
    *os << Case_Name(c);
}

INSTANTIATE_TEST_SUITE_P(Sizes, Round_Trip, testing::ValuesIn(ROUND_TRIPS),
                         [](const testing::TestParamInfo<Volume_Case>& info) { return Case_Name(info.param); });

// One line at a time, in the documented order (the inverse in the reverse order), with 64-bit sums:
// the tree coder relies on where each band lies.
std::vector<int32_t> Reference_Pyramid(const Image_BW& image, int levels, int temporal, bool forward)
{
    const int PX = image.pyramid_dim.x, PY = image.pyramid_dim.y, PZ = image.pyramid_dim.z;
    // Works on a copy, so the volume stays as it was and can be handed to the real transform
    // afterwards.
    std::vector<int32_t> cells = Cells(image);
    auto at = [&](int x, int y, int z) -> int32_t& { return cells[(size_t(x) * PY + y) * PZ + z]; };
    // Scratch lines long enough for any of the three directions; shorter lines use the front part.
    std::vector<int> in(std::max({PX, PY, PZ})), out(in.size());
    // Transforms one line, whatever its direction. The whole line is read before a cell is
    // written. Going forward, the means land in the first half and the coded differences in the
    // second; the inverse takes its two inputs from these halves.
    auto line = [&](int length, auto&& cell) {
        for (int k = 0; k < length; ++k) in[k] = cell(k);
        if (forward)
            SP_Transform(length / 2, in.data(), out.data(), out.data() + length / 2);
        else
            SP_Recover(length / 2, in.data(), in.data() + length / 2, out.data());
        for (int k = 0; k < length; ++k) cell(k) = out[k];
    };
    // The forward order, or the reverse.
    auto in_order = [forward](auto first, auto second) {
        // The second transform works on the results of the first, and rounding makes the order
        // matter. To undo them exactly, the inverse has to start with the step that ran last.
        if (forward) {
            first();
            second();
        } else {
            second();
            first();
        }
    };
    auto temporal_levels = [&] {
        // Each forward level handles the front half left by the one before it. With 20 frames and
        // two levels the lengths are 20 and then 10; the inverse takes 10 first and then 20.
        for (int step = 0; step < temporal; ++step)
            for (int x = 0; x < PX; ++x)
                for (int y = 0; y < PY; ++y)
                    line(PZ >> (forward ? step : temporal - 1 - step), [&](int k) -> int32_t& { return at(x, y, k); });
    };
    auto spatial_levels = [&] {
        for (int z = 0; z < image.frames; ++z)
            for (int step = 0; step < levels; ++step) {
                // The region shrinks by half on both sides with each level: 64 x 72, then 32 x 36.
                // The inverse counts `s` down, beginning with the smallest region.
                const int s = forward ? step : levels - 1 - step, W = PX >> s, H = PY >> s;
                // Within a level, lines along x come before lines along y when going forward, and
                // after them in the inverse.
                in_order(
                    [&] {
                        for (int y = 0; y < H; ++y) line(W, [&](int k) -> int32_t& { return at(k, y, z); });
                    },
                    [&] {
                        for (int x = 0; x < W; ++x) line(H, [&](int k) -> int32_t& { return at(x, k, z); });
                    });
            }
    };
    // Time comes before space in the forward direction. The mean is left out here, so tests of the
    // forward transform subtract it themselves from the lowest band.
    in_order(temporal_levels, spatial_levels);
    return cells;
}

TEST(Transform, CoefficientsLieWhereTheTreeCoderLooks)
{
    // 20 frames: more than one batch of frames, and not a whole number of them.
    Image_BW image;
    Pixel_Volume(image, {64, 72, 20});
    Random random{3};
    Fill(image, [&](int, int, int) { return random.in(0, 4095); });
    // Calculated before the transform, which replaces the pixels in the same storage.
    std::vector<int32_t> expected = Reference_Pyramid(image, 2, 2, true);
    image.transform(0, 2, 2);
    EXPECT_EQ(image.mean_shift, 1);
    // The recorded mean is scaled down by a power of four, and shifting by twice mean_shift undoes
    // that. Samples up to 4095 average about 2047, so the mean is near 512 and the offset near 512
    // * 4 = 2048.
    const int32_t offset = image.mean << (2 * image.mean_shift);
    // Two levels in each direction leave a lowest band of 64 / 4 = 16 by 72 / 4 = 18 by 20 / 4 = 5
    // cells. The mean is removed there and nowhere else.
    for (int x = 0; x < 16; ++x)
        for (int y = 0; y < 18; ++y)
            for (int z = 0; z < 5; ++z) expected[(size_t(x) * 72 + y) * 20 + z] -= offset;
    EXPECT_EQ(Cells(image), expected);
}

// A volume of 64 x 72 x 20 cells drawn from `range`, for the tests of both directions' 32-bit sums.
void Random_Volume(Image_BW& image, const int64_t (&range)[2], unsigned seed)
{
    // Both sides are multiples of 8, so the allocated size is the image size and the fill covers
    // the volume exactly.
    Pixel_Volume(image, {64, 72, 20});
    Random random{seed};
    Fill(image, [&](int, int, int) { return random.in(range[0], range[1]); });
}

// Lines of small samples are summed in 32 bits, the others in 64: near the bound and past it, with
// lines of either kind in one volume, every coefficient is the 64-bit one.
TEST(Transform, LargeSamplesGiveTheCoefficientsOfWideSums)
{
    const int64_t ranges[][2] = {
        {0, (1 << 26) - 1}, {(1 << 26) - 64, (1 << 26) + 64}, {-(1 << 28), (1 << 29) - 1}, {0, INT_MAX}};
    for (const auto& range : ranges) {
        SCOPED_TRACE(testing::Message() << "samples " << range[0] << " to " << range[1]);
        Image_BW image;
        Random_Volume(image, range, 11);
        // The expected values have to be taken from the untouched samples, before the transform
        // overwrites them.
        std::vector<int32_t> expected = Reference_Pyramid(image, 2, 2, true);
        image.transform(0, 2, 2);
        // 64 bits keep the shifted mean exact, even for samples up to INT_MAX.
        const int64_t offset = int64_t(image.mean) << (2 * image.mean_shift);
        for (int x = 0; x < 16; ++x)
            for (int y = 0; y < 18; ++y)
                for (int z = 0; z < 5; ++z) {
                    int32_t& cell = expected[(size_t(x) * 72 + y) * 20 + z];
                    // Subtracts modulo 2^32. Unsigned arithmetic wraps in a defined way, where a
                    // signed subtraction of values this large could overflow.
                    cell = int32_t(uint32_t(cell) - uint32_t(offset));
                }
        EXPECT_EQ(Cells(image), expected);
    }
}

// The same for the inverse: coefficients that any coded data may give, near the bound and past it.
TEST(Recover, LargeCoefficientsGiveTheValuesOfWideSums)
{
    const int64_t ranges[][2] = {{-4096, 4095},
                                 {(1 << 26) - 64, (1 << 26) + 64},
                                 {-(1 << 26), (1 << 26) - 1},
                                 {-(1 << 29), (1 << 29) - 1},
                                 {INT_MIN, INT_MAX}};
    for (const auto& range : ranges) {
        SCOPED_TRACE(testing::Message() << "coefficients " << range[0] << " to " << range[1]);
        Image_BW image;
        Random_Volume(image, range, 5);
        // The reference adds no mean, and none is needed: the volume comes fresh from a reset,
        // which leaves the mean at 0, so recover has nothing to add either.
        const std::vector<int32_t> expected = Reference_Pyramid(image, 2, 2, false);
        // Declares the random cells to be coefficients. With the 0 set by the reset, recover would
        // refuse the volume as pixels.
        image.pyramid_levels = 2;
        image.recover(2, 2);
        EXPECT_EQ(Cells(image), expected);
    }
}

// A volume of constant 8 x 8 blocks has those constants as its lowest band after three levels.
TEST(Transform, MeanOfTheLowestBandIsScaledDownBelow1000)
{
    struct Case {
        const char* average;
        std::vector<int> band;  // 10 x 8 cells, column by column
        int mean_shift, mean;
    };
    // Eighty cells of `value`, with the last `count` replaced by `other`, which sets the average.
    // 79 * 2500 + 2532 = 200032, and divided by 80 that is 2500.4.
    auto band = [](int value, int count, int other) {
        std::vector<int> cells(80, value);
        std::fill(cells.begin() + (80 - count), cells.end(), other);
        return cells;
    };
    // An average above 1000 is divided by 4 until it no longer is, then rounded by adding one half
    // and cutting. 2500.4 becomes 625.1 after one step, so 625. 65535 needs four steps to reach
    // 255.996, so 256. -3.7 gives -3.2 after the half is added, and cutting leaves -3.
    const Case cases[] = {
        {"2500.4", band(2500, 1, 2532), 1, 625}, {"1000", band(1000, 0, 0), 0, 1000},
        {"999.5", band(999, 40, 1000), 0, 1000}, {"1000.6", band(1000, 1, 1048), 1, 250},
        {"65535", band(65535, 0, 0), 4, 256},    {"-3.7", band(-4, 24, -3), 0, -3},  // rounding cuts toward zero
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.average);
        Image_BW image;
        Pixel_Volume(image, {80, 64, 1});
        // Blocks of 8 x 8 equal pixels: the mean of two equal values is that value, so three
        // halvings lead to the 10 x 8 constants without rounding. The index runs down a block
        // column first, as the band is stored.
        Fill(image, [&](int x, int y, int) { return c.band[(x / 8) * 8 + y / 8]; });
        image.transform(0, 3, 0);
        EXPECT_EQ(image.mean_shift, c.mean_shift);
        EXPECT_EQ(image.mean, c.mean);
        // What remains is the distance from the scaled mean: in the first case 2500 - 625 * 4 = 0,
        // and 32 in the single cell of 2532.
        for (int x = 0; x < 10; ++x)
            for (int y = 0; y < 8; ++y)
                EXPECT_EQ(image.coeff[x][y][0], c.band[x * 8 + y] - (c.mean << (2 * c.mean_shift))) << x << "," << y;
    }
}

TEST(Transform, PrintsItsStartAndTimeLines)
{
    Image_BW image;
    Pixel_Volume(image, {64, 64, 4});
    image.report = Console_Report();
    const std::string forward = Stdout_Of([&] { image.transform(0, 1, 1); });
    // The time differs from run to run, so the fixed text before it and the 10 characters after it
    // are compared and the number is left open. rfind from position 0 tests how the string begins.
    EXPECT_EQ(forward.rfind(FORWARD_START + " Image transformed in ", 0), 0u) << forward;
    EXPECT_EQ(forward.substr(forward.size() - 10), " seconds.\n") << forward;
    const std::string inverse = Stdout_Of([&] { image.recover(1, 1); });
    EXPECT_EQ(inverse.rfind(INVERSE_START + "  Image transformed in ", 0), 0u) << inverse;
    EXPECT_EQ(inverse.substr(inverse.size() - 10), " seconds.\n") << inverse;
}

TEST(Transform, SmoothingIsRecordedButChangesNoCoefficient)
{
    Random random{11};
    Image_BW image;
    std::vector<int32_t> first;
    for (int smoothing = 0; smoothing <= 7; ++smoothing) {
        // A copy of the generator, which itself is not advanced, so all eight passes draw the same
        // pixels and can differ through the smoothing factor alone.
        Random same = random;
        Pixel_Volume(image, {64, 64, 4});
        Fill(image, [&](int, int, int) { return same.in(0, 255); });
        image.transform(smoothing, 3, 1);
        EXPECT_EQ(image.smoothing, smoothing);
        // The pass without smoothing supplies the reference for the other seven.
        if (smoothing == 0) first = Cells(image);
        EXPECT_EQ(Cells(image), first) << smoothing;
    }
}

TEST(Transform, ZeroSpatialLevelsStillRunTheTemporalLevelsAndRemoveTheMean)
{
    Image_BW image;
    Pixel_Volume(image, {64, 64, 8});
    // Each line through the frames is 0 to 7. One temporal level makes the means 0, 2, 4 and 6,
    // whose average 3 is the mean expected below.
    Fill(image, [](int, int, int z) { return z; });
    image.transform(0, 0, 1);
    EXPECT_EQ(image.pyramid_levels, 0);
    EXPECT_EQ(image.temporal_levels, 1);
    EXPECT_EQ(image.mean, 3);
    // Means 0, 2, 4, 6 less the mean 3, then fully predicted differences.
    const std::vector<int32_t> line = {-3, -1, 1, 3, 0, 0, 0, 0};
    for (int x = 0; x < 64; ++x)
        for (int y = 0; y < 64; ++y)
            ASSERT_EQ(std::vector<int32_t>(image.coeff[x][y], image.coeff[x][y] + 8), line) << x << "," << y;
    // The level count of 0 also marks pixels, so recover cannot tell this volume from one that was
    // not transformed, and refuses it although a temporal level was run.
    EXPECT_TRUE(Throws([&] { image.recover(0, 1); }, ZV3_BAD_ARGUMENT, "cannot recover < Image_BW >"));
}

// The decoder recovers from a fresh volume that only knows the header's values.
TEST(Recover, NeedsOnlyTheHeaderValues)
{
    Image_BW source;
    Pixel_Volume(source, {100, 72, 8}, 2, 40);
    Random random{5};
    Fill(source, [&](int, int, int) { return random.in(0, 65535); });
    const std::vector<int32_t> pixels = Cells(source);
    // Overwrites the source, which is why the pixels were copied before.
    source.transform(3, 2, 2);
    // Makes sure that the samples are large enough to scale the mean. With a shift of 0 the test
    // would not show that the shift from the header is used.
    ASSERT_GT(source.mean_shift, 0);

    Image_BW decoded;
    Prepare_Volume(decoded, {.dimension = {100, 72, 8},
                             .threshold_bits = 0,
                             .pel_bytes = 2,
                             .smoothing = 3,
                             .mean_shift = source.mean_shift,
                             .mean = source.mean,
                             .pyramid_levels = 2,
                             .temporal_levels = 2,
                             .first_frame = 40,
                             .last_frame = 47});
    // Copies the coefficients, the extension region included, after the preparation has cleared
    // the cells. Nothing else passes from the source to the new volume but the header values.
    Fill(decoded, [&](int x, int y, int z) { return source.coeff[x][y][z]; });
    decoded.recover(2, 2);
    EXPECT_EQ(decoded.pyramid_levels, 0);
    EXPECT_EQ(Cells(decoded), pixels);
}

TEST(Transform, Refusals)
{
    const std::string not_pixels = Error_Text("cannot transform < Image_BW >");
    const std::string smoothing = Error_Text("invalid < Image_BW > smoothing factor");
    struct Case {
        const char* name;
        Image_Coord size;
        int levels, temporal, smoothing;
        // The complete output expected from the child process. A refusal because of the volume's
        // state comes before the start line; wrong dimensions, factors and level counts are
        // reported after it.
        std::string output;
        // Runs on a fresh pixel volume to bring it into the state under test; null leaves it as
        // pixels.
        std::function<void(Image_BW&)> prepare;
    } cases[] = {
        {"storage only", {64, 64, 4}, 1, 0, 0, not_pixels, [](Image_BW& i) { i.pyramid_levels = -1; }},
        {"coefficients", {64, 64, 4}, 1, 0, 0, not_pixels, [](Image_BW& i) { i.transform(0, 2, 1); }},
        // An allocated side that halves at most twice into lines of 4 or more.
        {"allocated size",
         {64, 64, 4},
         1,
         0,
         0,
         FORWARD_START + Error_Text("invalid < Image_BW > dimension"),
         [](Image_BW& i) { i.pyramid_dim.x = 36; }},
        {"smoothing 8", {64, 64, 4}, 1, 0, 8, FORWARD_START + smoothing, nullptr},
        {"smoothing -1", {64, 64, 4}, 1, 0, -1, FORWARD_START + smoothing, nullptr},
        {"smoothing first", {64, 64, 4}, 9, 5, 8, FORWARD_START + smoothing, nullptr},
        {"64 by 6 levels", {64, 64, 4}, 6, 0, 0, FORWARD_START + SPATIAL_ERROR, nullptr},
        {"72 rows by 3 levels", {128, 72, 4}, 3, 0, 0, FORWARD_START + SPATIAL_ERROR, nullptr},
        {"104 columns by 3 levels", {100, 128, 4}, 3, 0, 0, FORWARD_START + SPATIAL_ERROR, nullptr},
        {"negative levels", {64, 64, 4}, -1, 0, 0, FORWARD_START + SPATIAL_ERROR, nullptr},
        {"8 frames by 3", {64, 64, 8}, 1, 3, 0, FORWARD_START + TEMPORAL_ERROR, nullptr},
        {"6 frames by 2", {64, 64, 6}, 1, 2, 0, FORWARD_START + TEMPORAL_ERROR, nullptr},
        {"4 frames by 2", {64, 64, 4}, 1, 2, 0, FORWARD_START + TEMPORAL_ERROR, nullptr},
        {"5 frames by 1", {64, 64, 5}, 1, 1, 0, FORWARD_START + TEMPORAL_ERROR, nullptr},
        {"negative temporal", {64, 64, 4}, 1, -1, 0, FORWARD_START + TEMPORAL_ERROR, nullptr},
    };
    // 64 columns allow 5 levels, as a sixth would leave one sample. 72 rows and 104 columns would
    // end at 9 and 13, odd lengths, after a third level. Frames must divide evenly and leave at
    // least two: 6 / 4 and 5 / 2 do not divide, and 8 / 8 and 4 / 4 leave one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Image_BW image;
        Pixel_Volume(image, c.size);
        if (c.prepare) c.prepare(image);
        // Set after `prepare`, which may run a transform of its own whose lines do not belong to
        // the expected output.
        image.report = Console_Report();
        // The refusal ends the program with status 1, so it runs in a child process. The streams
        // are merged inside it, and the order of start line and error message is part of the
        // check.
        EXPECT_EXIT(As_Program([&] {
                        Merge_Streams();
                        image.transform(c.smoothing, c.levels, c.temporal);
                    }),
                    ExitedWithCode(1), Exactly(c.output));
    }
}

TEST(Recover, Refusals)
{
    const std::string not_coefficients = Error_Text("cannot recover < Image_BW >");
    struct Case {
        const char* name;
        Image_Coord size;
        // `state` is the level count the volume is marked with: 0 for pixels, -1 for storage
        // without a volume, and a positive number for coefficients.
        int state, levels, temporal;
        std::string output;
    } cases[] = {
        {"pixels", {64, 64, 8}, 0, 1, 1, not_coefficients},
        {"empty", {64, 64, 8}, -1, 1, 1, not_coefficients},
        {"64 by 6 levels", {64, 64, 8}, 5, 6, 1, INVERSE_START + SPATIAL_ERROR},
        {"8 frames by 3", {64, 64, 8}, 5, 5, 3, INVERSE_START + TEMPORAL_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Image_BW image;
        // Marks zeroed cells with the wanted state without running a transform. The cells' values
        // do not matter, since each case is refused before they are used.
        image.reset(c.size, c.state, 1);
        image.Read_dim(0, c.size.z - 1);
        image.report = Console_Report();
        EXPECT_EXIT(As_Program([&] {
                        Merge_Streams();
                        image.recover(c.levels, c.temporal);
                    }),
                    ExitedWithCode(1), Exactly(c.output));
    }
}

// ---- frame files ---------------------------------------------------------------------------------

TEST_F(Frame_Files, ReadAndSaveNamedFramesMostSignificantByteFirst)
{
    struct Case {
        int pel_bytes, first, last, width, height;
    } cases[] = {
        {2, 98, 101, 100, 72},
        {1, 999, 1000, 64, 121},
        // Frames move between files and cells in batches: more frames than a batch of small ones,
        // and a frame so large that a batch holds only two.
        {2, 5, 22, 64, 70},
        {1, 0, 2, 1024, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first);
        // The frame number is appended to this keyword with at least three digits: ct2_98 and
        // frame 98 make ct2_98098, while frame 1000 uses all four digits and makes ct1_9991000.
        const std::string keyword = Keyword("ct" + std::to_string(c.pel_bytes) + "_" + std::to_string(c.first));
        const int mask = c.pel_bytes == 2 ? 0xFFFF : 0xFF;
        // The factors make neighbouring columns, rows and frames differ, so swapped axes or frames
        // show up. The mask keeps the value within the bytes of a pixel, and the files then hold
        // it unchanged.
        auto value = [&](int x, int y, int i) { return (x * 263 + y * 1031 + i * 7919 + 1) & mask; };
        for (int n = c.first; n <= c.last; ++n) {
            std::string bytes =
                Frame_Bytes(c.width, c.height, c.pel_bytes, [&](int x, int y) { return value(x, y, n - c.first); });
            // Pixel (0, 0) of the first frame: 0x01 0x02 is 258, a single 0xFF is 255.
            if (n == c.first) bytes.replace(0, c.pel_bytes, c.pel_bytes == 2 ? "\x01\x02" : "\xFF");
            Write_File(Source_Name(keyword, n), bytes);
        }
        Image_BW image;
        // The range must be set before reading, because read_sequence takes no frame numbers and
        // derives the names and the depth from it.
        image.Read_dim(c.first, c.last);
        image.read_sequence(keyword.c_str(), c.pel_bytes, 3, c.width, c.height);
        const int frames = c.last - c.first + 1;
        EXPECT_EQ(image.pyramid_levels, 0);
        EXPECT_EQ(image.mean, 0);
        EXPECT_EQ(image.pel_bytes, c.pel_bytes);
        EXPECT_EQ(image.temporal_levels, 3);
        EXPECT_EQ(image.dimension.x, c.width);
        EXPECT_EQ(image.dimension.y, c.height);
        EXPECT_EQ(image.dimension.z, frames);
        EXPECT_EQ(image.coeff[0][0][0], c.pel_bytes == 2 ? 258 : 255);
        for (int i = 0; i < frames; ++i)
            for (int y = 0; y < c.height; ++y)
                for (int x = (i == 0 && y == 0) ? 1 : 0; x < c.width; ++x)
                    ASSERT_EQ(image.coeff[x][y][i], value(x, y, i));

        // Every frame arrives with its extension region made.
        Image_BW extended;
        // Builds the expected cells separately: the image area is copied, the rest is set to 0,
        // and extend is called frame by frame. Comparing all cells then covers the extension made
        // while reading.
        extended.tmp_reset(image.dimension);
        Fill(extended, [&](int x, int y, int z) { return x < c.width && y < c.height ? image.coeff[x][y][z] : 0; });
        for (int i = 0; i < frames; ++i) extended.extend(i);
        EXPECT_EQ(Cells(image), Cells(extended));

        const std::string saved = Keyword("out" + std::to_string(c.pel_bytes) + "_" + std::to_string(c.first));
        std::string expected_out;
        // One line per frame is expected, in ascending order; a batch must not change the order of
        // the messages.
        for (int n = c.first; n <= c.last; ++n) expected_out += "\n  File to be written " + Saved_Name(saved, n) + "\n";
        image.report = Console_Report();
        EXPECT_EQ(Stdout_Of([&] { image.write_sequence(saved.c_str()); }), expected_out);
        for (int n = c.first; n <= c.last; ++n)
            EXPECT_EQ(Read_File(Saved_Name(saved, n)), Read_File(Source_Name(keyword, n))) << n;
    }
    // Each case has as many saved files as source files: 4, 2, 18 and 3 frames, twice, make 54.
    // More would mean that a stray file was written.
    EXPECT_EQ(File_Count(), 2u * (4 + 2 + 18 + 3));
    EXPECT_TRUE(fs::exists(folder.path() / "ct2_98098"));
    EXPECT_TRUE(fs::exists(folder.path() / "ct2_98101"));
    EXPECT_TRUE(fs::exists(folder.path() / "out2_98R098"));
    EXPECT_TRUE(fs::exists(folder.path() / "ct1_9991000"));
    EXPECT_TRUE(fs::exists(folder.path() / "out1_999R1000"));
}

TEST_F(Frame_Files, SavedPixelsAreClampedOrCutToTheirBytes)
{
    struct Case {
        int pel_bytes;
        // Placed in the second row, one value per pixel. One byte limits 300 to 255, whereas two
        // bytes keep the low 16 bits: 65536 becomes 0 and 0x12345 becomes 0x2345. Negative values
        // become 0 in both.
        std::vector<int32_t> values;
        std::string bytes;
    } cases[] = {
        {1, {-3, 300, 255, 0, 17, INT_MIN, INT_MAX}, std::string("\x00\xFF\xFF\x00\x11\x00\xFF", 7)},
        {2,
         {-3, 65535, 65536, 258, 0x12345, INT_MIN, INT_MAX},
         std::string("\x00\x00\xFF\xFF\x00\x00\x01\x02\x23\x45\x00\x00\xFF\xFF", 14)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pel_bytes);
        Image_BW image;
        // A width of 65 is allocated as 72, so seven columns of 99999 lie next to the image. The
        // exact file size and the zero row show that none of them gets into the file.
        Pixel_Volume(image, {65, 64, 1}, c.pel_bytes, 4);
        Fill(image, [](int, int, int) { return 99999; });  // the extension region is not saved
        for (int x = 0; x < 65; ++x)
            for (int y = 0; y < 64; ++y) image.coeff[x][y][0] = y == 1 && x < int(c.values.size()) ? c.values[x] : 0;
        const std::string keyword = Keyword("clamp");
        image.write_sequence(keyword.c_str());
        const std::string file = Read_File(Saved_Name(keyword, 4));
        ASSERT_EQ(file.size(), size_t(65 * 64 * c.pel_bytes));
        // Row 1 begins after the 65 pixels of row 0, which makes 65 or 130 bytes.
        EXPECT_EQ(file.substr(65 * c.pel_bytes, c.bytes.size()), c.bytes);
        EXPECT_EQ(file.substr(0, 65 * c.pel_bytes), std::string(65 * c.pel_bytes, '\0'));
    }
}

// Samples in memory are the frame files' pixels in the same order: reading and saving either way
// gives the same cells and the same saved pixels, clamped alike.
TEST_F(Frame_Files, SamplesInMemoryMatchTheFrameFiles)
{
    struct Case {
        int pel_bytes, first, last, width, height;
    } cases[] = {
        {1, 3, 5, 100, 72},
        {2, 40, 40, 181, 64},
        // More frames than one batch.
        {2, 0, 17, 64, 70},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.pel_bytes << " byte(s), frames " << c.first << " to " << c.last);
        const int frames = c.last - c.first + 1;
        const size_t area = size_t(c.width) * c.height;
        Random random{uint64_t(c.width * 31 + frames)};
        // Ordered by frame, then line, then pixel, one 16-bit value per sample even when a pixel
        // has one byte.
        std::vector<uint16_t> samples(area * frames);
        for (uint16_t& v : samples) v = uint16_t(random.in(0, c.pel_bytes == 2 ? 65535 : 255));
        // Turns frame `i` of a sample array into the bytes of its file. It serves both to write
        // the source files and to check the saved ones.
        auto frame_bytes = [&](const std::vector<uint16_t>& from, int i) {
            return Frame_Bytes(c.width, c.height, c.pel_bytes,
                               [&](int x, int y) { return from[i * area + size_t(y) * c.width + x]; });
        };
        const std::string keyword = Keyword("mem" + std::to_string(c.first));
        for (int i = 0; i < frames; ++i) Write_File(Source_Name(keyword, c.first + i), frame_bytes(samples, i));

        Image_BW from_files, from_memory;
        from_files.Read_dim(c.first, c.last);
        from_files.read_sequence(keyword.c_str(), c.pel_bytes, 1, c.width, c.height);
        from_memory.Read_dim(c.first, c.last);
        from_memory.read_samples(samples.data(), c.pel_bytes, 1, c.width, c.height);
        // Compares the extension regions too, so both ways of reading must extend the frames
        // alike.
        EXPECT_EQ(Cells(from_memory), Cells(from_files));
        for (const Image_BW* image : {&from_files, &from_memory}) {
            EXPECT_EQ(image->pyramid_levels, 0);
            EXPECT_EQ(image->temporal_levels, 1);
            EXPECT_EQ(image->pel_bytes, c.pel_bytes);
            EXPECT_EQ(image->mean, 0);
            EXPECT_EQ(image->dimension.x, c.width);
            EXPECT_EQ(image->dimension.y, c.height);
            EXPECT_EQ(image->dimension.z, frames);
        }

        // Unchanged cells give the samples back; a guard behind the last frame stays.
        std::vector<uint16_t> back(samples.size() + 8, 0xABCD);
        // Writes exactly the image's samples. The eight extra elements at the end must keep
        // 0xABCD, which shows that nothing is written past the last frame.
        from_memory.write_samples(back.data());
        EXPECT_EQ(std::vector<uint16_t>(back.begin(), back.begin() + samples.size()), samples);
        EXPECT_EQ(std::vector<uint16_t>(back.begin() + samples.size(), back.end()), std::vector<uint16_t>(8, 0xABCD));

        // Decoded cells may lie anywhere: both ways save negative values as 0, one-byte values above
        // 255 as 255 and two-byte values modulo 2^16.
        const int32_t edges[] = {INT_MIN, -65536, -1, 0, 255, 256, 65535, 65536, 65537, 0x12345, INT_MAX};
        std::vector<uint16_t> expected(samples.size());
        for (int i = 0; i < frames; ++i)
            for (int y = 0; y < c.height; ++y)
                for (int x = 0; x < c.width; ++x) {
                    const size_t k = i * area + size_t(y) * c.width + x;
                    // The first eleven samples take the listed edge values. The others are drawn
                    // from -70000 to 140000, which goes beyond both ends of 16 bits.
                    const int32_t v = k < std::size(edges) ? edges[k] : random.in(-70000, 140000);
                    from_files.coeff[x][y][i] = from_memory.coeff[x][y][i] = v;
                    // 65537 is expected as 255 with one byte and as 1 with two, and negative
                    // values as 0. The test for negative values must come first, since masking -1
                    // would give 65535.
                    expected[k] = uint16_t(v < 0 ? 0 : c.pel_bytes == 1 ? std::min(v, 255) : v & 0xFFFF);
                }
        from_memory.write_samples(back.data());
        EXPECT_EQ(std::vector<uint16_t>(back.begin(), back.begin() + samples.size()), expected);
        const std::string saved = Keyword("saved" + std::to_string(c.first));
        from_files.write_sequence(saved.c_str());
        for (int i = 0; i < frames; ++i)
            EXPECT_EQ(Read_File(Saved_Name(saved, c.first + i)), frame_bytes(expected, i)) << i;
    }
}

TEST_F(Frame_Files, SavingAgainRewritesEachFrameFile)
{
    const std::string keyword = Keyword("again");
    // Longer than a frame of 64 * 64 = 4096 bytes. Writing over its beginning without shortening
    // the file would leave a tail of z characters and fail the comparison.
    Write_File(Saved_Name(keyword, 0), std::string(100000, 'z'));
    Image_BW image;
    Pixel_Volume(image, {64, 64, 2}, 1, 0);
    // The second pass replaces files that already have the right length, so their content must
    // change too.
    for (int value : {1, 2}) {
        Fill(image, [&](int, int, int) { return value; });
        image.write_sequence(keyword.c_str());
        for (int n : {0, 1}) EXPECT_EQ(Read_File(Saved_Name(keyword, n)), std::string(64 * 64, char(value))) << n;
    }
}

TEST_F(Frame_Files, EmptyFrameRangeReadsNothing)
{
    Image_BW image;
    // A last frame just before the first gives 4 - 5 + 1 = 0 frames.
    image.Read_dim(5, 4);
    image.read_sequence(Keyword("none").c_str(), 1, 0, 64, 64);
    EXPECT_EQ(image.frames, 0);
    // The volume counts as pixels although it has no cells. Saving and comparing must therefore
    // cope with the null pointer, and with no frames they have nothing to do.
    EXPECT_EQ(image.pyramid_levels, 0);
    EXPECT_EQ(image.coeff, nullptr);
    EXPECT_EQ(image.dimension.x, 0);
    // Nothing to save or compare either; in a child process, so that a crash fails this check alone.
    image.report = Console_Report();
    EXPECT_EXIT(As_Program([&] {
                    Merge_Streams();
                    image.write_sequence(Keyword("none").c_str());
                    image.compare(Keyword("none").c_str(), 65025);
                }),
                ExitedWithCode(0), "^$");
    EXPECT_EQ(File_Count(), 0u);
    // Transforming is refused, unlike saving and comparing, and the message appears without the
    // start line.
    EXPECT_EXIT(As_Program([&] {
                    Merge_Streams();
                    image.transform(0, 1, 0);
                }),
                ExitedWithCode(1), Exactly(Error_Text("< Image_BW > is too small to transform")));
}

TEST_F(Frame_Files, ReadRefusals)
{
    // Two bytes per pixel, 8192 bytes in all. Read with one byte per pixel, the same file is twice
    // as long as the 4096 bytes expected, which gives the length error.
    const std::string frame = Frame_Bytes(64, 64, 2, [](int x, int y) { return x * y; });
    struct Case {
        const char* name;
        std::vector<std::string> files;  // frames 7 and 8; absent if empty
        int pel_bytes, columns;
        std::string message;
    } cases[] = {
        {"first missing", {}, 2, 64, READ_FAILURE},
        {"second missing", {frame}, 2, 64, READ_FAILURE},
        {"one byte short", {frame, frame.substr(1)}, 2, 64, READ_FAILURE},
        {"empty file", {frame, ""}, 2, 64, READ_FAILURE},
        {"one byte long", {frame, frame + "x"}, 2, 64, TOO_LONG},
        {"one byte per pixel", {frame, frame}, 1, 64, TOO_LONG},
        {"three bytes per pixel", {frame, frame}, 3, 64, "Invalid number of < Image_BW > bytes"},
        {"narrow", {frame, frame}, 2, 63, "< Image_BW > dimension is too small or negative"},
        {"wide", {frame, frame}, 2, 16369, "< Image_BW > dimension is too large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Empties the directory between cases; a frame left by an earlier case would hide that a
        // file is missing.
        fs::remove_all(folder.path());
        fs::create_directories(folder.path());
        const std::string keyword = Keyword("mr");
        for (size_t i = 0; i < c.files.size(); ++i) Write_File(Source_Name(keyword, 7 + int(i)), c.files[i]);
        Image_BW image;
        image.Read_dim(7, 8);
        // The files for a width of 63 or 16369 have the wrong length as well, but the message
        // names the dimension, so that check has to come before any file is measured.
        EXPECT_TRUE(Throws([&] { image.read_sequence(keyword.c_str(), c.pel_bytes, 0, c.columns, 64); },
                           ZV3_BAD_ARGUMENT, c.message));
    }
}

TEST_F(Frame_Files, FrameNamesMustFitInto79Characters)
{
    const std::string frame(64 * 64, '\x05');
    // 76 + 3 digits fit; a fourth digit does not, and no frame may be read before that is known.
    const std::string fits = Keyword_Of_Length(76);
    // Frame 1000 exists too, so the refusal further down comes from the length of its name, 76 + 4
    // = 80, and not from a missing file.
    for (int n : {998, 999, 1000}) Write_File(Source_Name(fits, n), frame);
    Image_BW image;
    image.report = Console_Report();  // no progress may come before the refusal
    image.Read_dim(998, 999);
    image.read_sequence(fits.c_str(), 1, 0, 64, 64);
    EXPECT_EQ(image.coeff[63][63][1], 5);
    image.Read_dim(998, 1000);
    // Frames 998 and 999 would fit, yet nothing may be printed: the names of the whole range are
    // checked before the first frame is touched.
    EXPECT_EQ(Stdout_Of([&] {
                  EXPECT_TRUE(
                      Throws([&] { image.read_sequence(fits.c_str(), 1, 0, 64, 64); }, ZV3_BAD_ARGUMENT, LONG_NAME));
              }),
              "");
    EXPECT_EXIT(As_Program([&] {
                    Merge_Streams();
                    image.compare(fits.c_str(), 65025);
                }),
                ExitedWithCode(1), Exactly(NAME_ERROR));
    // One character more than the longest keyword that fits: 77 + 3 = 80.
    const std::string too_long = Keyword_Of_Length(77);
    image.Read_dim(0, 0);
    EXPECT_TRUE(Throws([&] { image.read_sequence(too_long.c_str(), 1, 0, 64, 64); }, ZV3_BAD_ARGUMENT, LONG_NAME));

    // Saved names carry an R: 75 characters of keyword fit with three digits.
    const size_t files = File_Count();
    // 75 + 1 for the R + 3 digits = 79, the limit.
    const std::string save = Keyword_Of_Length(75);
    image.Read_dim(998, 999);
    // The refused reads have left the cells alone, so the volume still holds the fives read at
    // first, and saving gives the same frame again.
    Stdout_Of([&] { image.write_sequence(save.c_str()); });
    EXPECT_EQ(Read_File(Saved_Name(save, 999)), frame);
    EXPECT_EQ(File_Count(), files + 2);
    // Frame 999 would fit with 79 characters and frame 1000 would not, with 80. The other letter
    // makes a keyword without files, so a frame saved before the refusal would raise the file
    // count.
    image.Read_dim(999, 1000);
    EXPECT_EXIT(As_Program([&] {
                    Merge_Streams();
                    image.write_sequence(Keyword_Of_Length(75, 'q').c_str());
                }),
                ExitedWithCode(1), Exactly(NAME_ERROR));
    image.Read_dim(998, 999);
    EXPECT_EXIT(As_Program([&] {
                    Merge_Streams();
                    image.write_sequence(Keyword_Of_Length(76).c_str());
                }),
                ExitedWithCode(1), Exactly(NAME_ERROR));
    // Still just the two frames saved above: a save that is refused for one name must not write
    // the others.
    EXPECT_EQ(File_Count(), files + 2);
}

TEST_F(Frame_Files, SavingWhereNoFileCanBeMadeIsAnError)
{
    Image_BW image;
    Pixel_Volume(image, {64, 64, 1});
    image.report = Console_Report();
    // The parent directory does not exist, so the file cannot be created. The name is announced
    // before the attempt, and the expected output has that line in front of the error.
    const std::string keyword = (folder.path() / "no such folder" / "out").string();
    EXPECT_EXIT(As_Program([&] {
                    Merge_Streams();
                    image.write_sequence(keyword.c_str());
                }),
                ExitedWithCode(1), Exactly("\n  File to be written " + Saved_Name(keyword, 0) + "\n" + W_ERROR));
}

// ---- comparison ----------------------------------------------------------------------------------

std::string Compared(const std::string& keyword, int n)
{
    return "\n  File to be compared: " + Source_Name(keyword, n) + "\n";
}
std::string Same(int n)
{
    // Must match the printed text character for character, spelling included.
    return "\n No diffrence encountered in Frame " + std::to_string(n) + "\n";
}

TEST_F(Frame_Files, CompareReportsEveryFrameInOrder)
{
    // More frames than one batch of frames.
    const std::string keyword = Keyword("seq");
    // 24 - 7 + 1 = 18 frames. Numbering from 7 also tells file numbers from positions in the
    // volume: position 1 is frame 8 and position 17 is frame 24.
    const int first = 7, last = 24;
    for (int n = first; n <= last; ++n)
        Write_File(Source_Name(keyword, n), Frame_Bytes(100, 64, 1, [&](int x, int y) { return (x + y + n) & 255; }));
    Image_BW image;
    image.Read_dim(first, last);
    image.read_sequence(keyword.c_str(), 1, 0, 100, 64);
    image.report = Console_Report();
    // The extension region takes no part.
    for (int x = 100; x < 104; ++x)
        for (int y = 0; y < 64; ++y)
            for (int z = 0; z <= last - first; ++z) image.coeff[x][y][z] = -1000;
    double psnr = 0;
    // 65025 is 255 * 255, the squared peak of one-byte samples.
    std::string out = Stdout_Of([&] { psnr = image.compare(keyword.c_str(), 65025); });
    std::string expected;
    for (int n = first; n <= last; ++n) expected += Compared(keyword, n) + Same(n);
    EXPECT_EQ(out, expected);
    // Without any error the ratio has no finite value, and compare returns infinity.
    EXPECT_EQ(psnr, std::numeric_limits<double>::infinity());

    // The whole volume's PSNR averages the squared errors of all frames.
    for (int x = 0; x < 100; ++x)
        for (int y = 0; y < 64; y += 2) {
            // Every second row is changed, half of the pixels. An error of 2 gives a mean square
            // of 4 / 2 = 2 in frame 8, and an error of 4 gives 16 / 2 = 8 in frame 24.
            image.coeff[x][y][1] += 2;
            image.coeff[x][y][17] -= 4;
        }
    out = Stdout_Of([&] { psnr = image.compare(keyword.c_str(), 65025); });
    expected.clear();
    for (int n = first; n <= last; ++n)
        expected += Compared(keyword, n) + (n == 8    ? "\n  Frmae 8: MSE =  2.00 PSNR = 45.12 dB\n"
                                            : n == 24 ? "\n  Frmae 24: MSE =  8.00 PSNR = 39.10 dB\n"
                                                      : Same(n));
    EXPECT_EQ(out, expected);
    // The mean square over the volume is (2 + 8) / 18, as all frames have the same size. Averaging
    // the PSNR values of the frames would give another result, and infinity because of the equal
    // ones.
    EXPECT_NEAR(psnr, 10 * std::log10(65025.0 * 18 / 10), 1e-9);
}

TEST_F(Frame_Files, CompareMeasuresTheClampedDifference)
{
    struct Case {
        const char* name;
        int pel_bytes, size;
        float squared_peak;
        Pixels source;
        std::function<int(int x, int y, int s)> decoded;  // s: the source pixel
        // The text printed for a frame that differs; it is left empty where clamping makes the
        // frames equal.
        std::string line;
        // The returned value is checked against this and the printed line against `line`, and they
        // can differ. In the case of the single-precision sum, 4095 errors of 1 are lost after
        // 4096^2 = 2^24, so 4096.00 is printed, while the exact mean is about 4096.9998.
        double mse;  // over the frame, in double precision
    } cases[] = {
        {"all off by one", 1, 64, 65025, [](int x, int y) { return (x * 3 + y) % 200; },
         [](int, int, int s) { return s + 1; }, "MSE =  1.00 PSNR = 48.13 dB", 1},
        {"all off by five", 1, 64, 65025, [](int x, int) { return 100 + x; }, [](int, int, int s) { return s - 5; },
         "MSE = 25.00 PSNR = 34.15 dB", 25},
        {"peak of 12 bits", 2, 64, 16769025, [](int x, int y) { return x * 64 + y; },
         [](int, int, int s) { return s ^ 1; }, "MSE =  1.00 PSNR = 72.25 dB", 1},
        {"one pixel off by one", 1, 256, 65025, [](int, int) { return 9; },
         [](int x, int y, int s) { return s + (x == 200 && y == 100); }, "MSE =  0.00 PSNR = 96.30 dB", 1.0 / 65536},
        {"two bytes are not limited", 2, 64, 65025, [](int, int) { return 10; },
         [](int x, int y, int s) { return x == 3 && y == 2 ? s + 65536 : s; }, "MSE = 1048576.00 PSNR = -12.08 dB",
         1048576},
        // From 2^24 on, a single-precision sum no longer grows by one.
        {"single-precision sum", 2, 64, 65025, [](int x, int y) { return x == 0 && y == 0 ? 4096 : 500; },
         [](int x, int y, int s) { return x == 0 && y == 0 ? 0 : s + 1; }, "MSE = 4096.00 PSNR = 12.01 dB",
         (16777216.0 + 4095) / 4096},
        {"one byte is clamped", 1, 64, 65025, [](int x, int) { return x % 2 ? 255 : 0; },
         [](int x, int, int) { return x % 2 ? 300 : -4; }, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string keyword = Keyword("cmp");
        Write_File(Source_Name(keyword, 3), Frame_Bytes(c.size, c.size, c.pel_bytes, c.source));
        Image_BW image;
        Pixel_Volume(image, {c.size, c.size, 1}, c.pel_bytes, 3);
        Fill(image, [&](int x, int y, int) { return x < c.size && y < c.size ? c.decoded(x, y, c.source(x, y)) : 0; });
        image.report = Console_Report();
        double psnr = 0;
        const std::string out = Stdout_Of([&] { psnr = image.compare(keyword.c_str(), c.squared_peak); });
        // A tiny error still counts as a difference: one pixel in 65536 is printed as 0.00 but
        // with its PSNR, not as an equal frame.
        EXPECT_EQ(out, Compared(keyword, 3) + (c.mse > 0 ? "\n  Frmae 3: " + c.line + "\n" : Same(3)));
        if (c.mse > 0)
            EXPECT_NEAR(psnr, 10 * std::log10(c.squared_peak / c.mse), 1e-9);
        else
            EXPECT_EQ(psnr, std::numeric_limits<double>::infinity());
    }
}

TEST_F(Frame_Files, CompareRefusals)
{
    const std::string keyword = Keyword("src");
    const std::string frame(64 * 64, '\x20');
    // Frame 0 is intact in all cases, so its two lines appear before the error about frame 1. Only
    // the volume marked as coefficients is refused before any file is opened.
    Write_File(Source_Name(keyword, 0), frame);
    struct Case {
        const char* name;
        int levels;
        std::string second_frame;  // absent if "missing"
        std::string output;
    } cases[] = {
        {"coefficients", 2, frame, Error_Text("\tcannot compare < Image_BW >")},
        {"missing", 0, "missing", Compared(keyword, 0) + Same(0) + Compared(keyword, 1) + R_ERROR},
        {"short", 0, frame.substr(1), Compared(keyword, 0) + Same(0) + Compared(keyword, 1) + R_ERROR},
        {"long", 0, frame + " ", Compared(keyword, 0) + Same(0) + Compared(keyword, 1) + L_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The directory is shared by the cases, so the second frame of the case before has to go,
        // above all for the one in which it is missing.
        fs::remove(Source_Name(keyword, 1));
        if (c.second_frame != "missing") Write_File(Source_Name(keyword, 1), c.second_frame);
        Image_BW image;
        // The level count alone decides whether the cells pass as pixels; with 2 the comparison is
        // refused although the values would match.
        image.reset({64, 64, 2}, c.levels, 0);
        image.Read_dim(0, 1);
        // 0x20 is the byte that fills the source frame, so frame 0 compares as equal.
        Fill(image, [](int, int, int) { return 0x20; });
        image.report = Console_Report();
        EXPECT_EXIT(As_Program([&] {
                        Merge_Streams();
                        image.compare(keyword.c_str(), 65025);
                    }),
                    ExitedWithCode(1), Exactly(c.output));
    }
}

}  // namespace
