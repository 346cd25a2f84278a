// The stream kinds in memory: every kind's round trip, the automatic choice, forced kinds on
// values that do not suit them, a background stream cut short, and damaged kind fields.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "coding_plan.h"
#include "general_coder.h"
#include "stream_kinds.h"
#include "volume_streams.h"

namespace {
// The memory bound, 1 GiB, that Decode hands to Decode_Kind. MoreVoxelsThanMemory claims 2^30
// slices so as to pass it.
constexpr size_t LIMIT = size_t(1) << 30;

// A voxel's coordinates and its place in the volume, x running fastest: at 40 x 36 voxels a slice,
// index 77 is x 37, y 1, z 0.
struct Voxel {
    size_t x, y, z, index;
};

// A source of one volume of type T whose voxels take `value`.
template <class T>
std::vector<uint8_t> Volume_Bytes(const Source_Info& s, const std::function<T(const Voxel&)>& value)
{
    // T must be the type that the source's datatype and bytes_per_voxel describe. The buffer here
    // is sized by sizeof(T), Round_Trip's by bytes_per_voxel, and the tests compare the two
    // vectors whole.
    std::vector<uint8_t> bytes(s.nx * s.ny * s.nz * sizeof(T));
    for (size_t z = 0, k = 0; z < s.nz; ++z)
        for (size_t y = 0; y < s.ny; ++y)
            for (size_t x = 0; x < s.nx; ++x, ++k) {
                T v = value({x, y, z, k});
                // On a little-endian host the reversal gives the bytes of a big-endian file: an
                // int16 0x0102, held as 02 01, is stored as 01 02. The bytes go back into a T so
                // that one memcpy serves both orders.
                if (s.big_endian) {
                    auto raw = std::bit_cast<std::array<uint8_t, sizeof(T)>>(v);
                    std::reverse(raw.begin(), raw.end());
                    v = std::bit_cast<T>(raw);
                }
                std::memcpy(&bytes[k * sizeof(T)], &v, sizeof(T));
            }
    return bytes;
}

// The datatype is the NIfTI code, which has to agree with bytes_per_voxel: 2 is uint8 (1 byte), 4
// int16 (2), 8 int32 (4), 16 float32 (4) and 64 float64 (8).
Source_Info Source(int16_t datatype, uint16_t bytes_per_voxel, uint64_t nx, uint64_t ny, uint64_t nz,
                   bool big_endian = false)
{
    Source_Info s;
    s.datatype = datatype;
    s.bytes_per_voxel = bytes_per_voxel;
    s.nx = nx;
    s.ny = ny;
    s.nz = nz;
    s.big_endian = big_endian;
    return s;
}

// The two vectors run in parallel: bytes[k] is the coding of streams[k], and neither decodes
// without the other, as the record holds the kind and its parameters.
struct Coded {
    std::vector<Stream_Record> streams;
    std::vector<std::vector<uint8_t>> bytes;
};

// Codes a volume in memory: the plan gives the stream records, then each stream is coded in turn
// and its record completed. A budget of 0 codes without loss; `quantize` is the step that float
// values are rounded to, none by default.
Coded Code(const Source_Info& s, const std::vector<uint8_t>& volume, Kind_Choice choice, long budget = 0,
           std::optional<double> quantize = std::nullopt)
{
    const Kind_Options kinds{choice, quantize};
    Coded c;
    c.streams = Plan_Coding(s, {}, "source.nii").layout.streams;
    for (Stream_Record& r : c.streams) {
        // Prepare_Stream returns the work as a callable, and the trailing call runs it at once.
        // The kind depends on the volume and the choice, which the plan is not given, so the
        // record has its final kind only after this line.
        Coded_Stream coded = Prepare_Stream(s, volume, r, kinds, {}, budget, "source.nii")();
        r.kind_data = coded.kind_data;
        // Taken before the move below, which leaves coded.bytes without its contents.
        r.length = coded.bytes.size();
        c.bytes.push_back(std::move(coded.bytes));
    }
    return c;
}

// Decodes stream k into `volume`, as the container's readers do; returns the bytes read.
uint64_t Decode(const Source_Info& s, const Stream_Record& r, const std::vector<uint8_t>& bytes, long budget,
                std::vector<uint8_t>& volume)
{
    // An image stream without parameters is a bare core coding, which zv3 decodes directly. One
    // with parameters, such as a common step, takes the Decode_Kind path with the other kinds.
    if (r.kind == uint8_t(Stream_Kind::image) && r.kind_data.empty()) {
        zv3::Decode_Options options;
        options.byte_budget = budget;
        size_t read = 0;
        options.bytes_read = &read;
        // The header is checked against the record before the decoding, so frames that do not fit
        // are refused by their size alone. CoreFramesWiderThanAnyPadding gets its message here.
        Check_Core_Header(zv3::read_header(bytes), s, r, 0);
        const zv3::Volume v = zv3::decode(bytes.data(), bytes.size(), options);
        Place_Stream(s, v, r, volume);
        return read;
    }
    const Kind_Decoding d = Decode_Kind(s, r, bytes, budget, 1, LIMIT, 0);
    Place_Kind(s, d, r, volume);
    return d.bytes_read;
}

std::vector<uint8_t> Round_Trip(const Source_Info& s, const Coded& c)
{
    // Filled with 0xa5 rather than 0, so that a voxel which no stream places shows up as a
    // difference instead of passing for a background of zeros.
    std::vector<uint8_t> volume(s.nx * s.ny * s.nz * s.bytes_per_voxel, 0xa5);
    // At most the budget that a stream was coded with, as the container's readers decode.
    for (size_t k = 0; k < c.streams.size(); ++k)
        Decode(s, c.streams[k], c.bytes[k], c.streams[k].byte_budget ? long(c.streams[k].byte_budget) : LONG_MAX,
               volume);
    return volume;
}

// Shapes of test volumes.
double Radius(const Voxel& v, double cx, double cy, double cz)
{
    // The centre is a double, so each unsigned coordinate is converted before the subtraction: x =
    // 3 with cx = 20 gives -17, not a wrapped size_t.
    return std::sqrt((v.x - cx) * (v.x - cx) + (v.y - cy) * (v.y - cy) + (v.z - cz) * (v.z - cz));
}

// A hash of the voxel's index in place of a random generator. Unsigned 32-bit arithmetic wraps the
// same way everywhere, so a test volume is the same on each run and platform, and any voxel can be
// computed alone.
uint32_t Noise(size_t index)
{
    uint32_t h = uint32_t(index) * 2654435761u;
    h ^= h >> 15;
    return h * 2246822519u;
}

// One round trip: `volume` is called with `source` to make the bytes, `choice` is what the coder
// is asked for, and `expected` is the kind that each resulting stream must record.
struct Kind_Case {
    const char* name;
    Source_Info source;
    std::function<std::vector<uint8_t>(const Source_Info&)> volume;
    Kind_Choice choice;
    Stream_Kind expected;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// Kind_Case. Without it a failure would print the parameter as raw bytes.
void PrintTo(const Kind_Case& c, std::ostream* os)
{
    *os << c.name;
}

// These volumes have 40 x 36 x 12 = 17280 voxels. The shapes below are centred on (20, 18, 6), the
// middle of this size, so another size moves them off centre.
const Source_Info U8 = Source(2, 1, 40, 36, 12);
const Source_Info I16 = Source(4, 2, 40, 36, 12);
const Source_Info F32 = Source(16, 4, 40, 36, 12);
const Source_Info F64 = Source(64, 8, 40, 36, 12);
const Source_Info F32_Big = Source(16, 4, 40, 36, 12, true);
const Source_Info I32 = Source(8, 4, 40, 36, 12);

// Two values only, 0 and 1. The ball's radius of 9 exceeds the 6 slices on either side of its
// centre, so it is cut off by the first and last slices.
std::vector<uint8_t> Mask(const Source_Info& s)
{
    return Volume_Bytes<uint8_t>(s, [](const Voxel& v) { return uint8_t(Radius(v, 20, 18, 6) < 9); });
}

// Blocks of 7 x 5 x 3 voxels share a label. The largest label, at voxel (39, 35, 11), is 5 + 21 +
// 3 = 29, so the remainder by 40 changes nothing at this size.
std::vector<uint8_t> Labels_U8(const Source_Info& s)
{
    return Volume_Bytes<uint8_t>(s, [](const Voxel& v) { return uint8_t((v.x / 7 + 3 * (v.y / 5) + v.z / 3) % 40); });
}

std::vector<uint8_t> Labels_I16(const Source_Info& s)
{
    // The arithmetic is in size_t, and -1000 is converted to it too; the cast to int16_t brings
    // negative labels back. Voxel (17, 7, 6) gives (2 + 11) * 37 - 500 = -19, by way of 2^64 - 19.
    return Volume_Bytes<int16_t>(s, [](const Voxel& v) {
        return int16_t(Radius(v, 20, 18, 6) < 14 ? (v.x / 6 + 11 * (v.y / 4)) * 37 - 500 : -1000);
    });
}

// A head on a flat background: smooth values with noise inside a sphere.
std::vector<uint8_t> Head(const Source_Info& s)
{
    return Volume_Bytes<uint8_t>(s, [](const Voxel& v) {
        // The head's values are at least 60, so 0 marks the background and nothing else. The tests
        // that compare `== 0` voxel by voxel rely on this.
        return uint8_t(Radius(v, 20, 18, 6) < 15 ? 60 + v.x + v.y + Noise(v.index) % 24 : 0);
    });
}

// A head larger than the volume: the foreground reaches every side.
std::vector<uint8_t> Head_At_The_Edges(const Source_Info& s)
{
    // The corners stay background: (0, 0, 6) is about 26.9 from the centre, beyond the radius of
    // 23. The mask therefore has both values even though the head touches the volume's faces.
    return Volume_Bytes<uint8_t>(s, [](const Voxel& v) {
        return uint8_t(Radius(v, 20, 18, 6) < 23 ? 60 + v.x + v.y + Noise(v.index) % 24 : 0);
    });
}

// A shell with holes through it and a hollow inside.
std::vector<uint8_t> Shell(const Source_Info& s)
{
    return Volume_Bytes<uint8_t>(s, [](const Voxel& v) {
        const double r = Radius(v, 20, 18, 6);
        // The condition leaves z out, so a hole is a column one voxel wide that runs through each
        // slice the shell crosses. The shell's own values start at 30 and cannot be mistaken for
        // background.
        const bool hole = v.x % 8 == 3 && v.y % 6 == 2;
        return uint8_t(r > 6 && r < 15 && !hole ? 30 + v.x + Noise(v.index) % 60 : 0);
    });
}

// The lowest value is also the only one, so a background stream made of this has a foreground
// without a single voxel.
std::vector<uint8_t> Flat(const Source_Info& s)
{
    return Volume_Bytes<uint8_t>(s, [](const Voxel&) { return uint8_t(17); });
}

// Noise whose lowest value one voxel holds.
std::vector<uint8_t> Rare_Minimum(const Source_Info& s)
{
    // Voxel 77 holds 3 and the others at least 40, at most 40 + 39 + 35 + 89 = 203. Background
    // coding would gain next to nothing from a mask of one voxel, so the automatic choice must
    // stay with the image kind.
    return Volume_Bytes<uint8_t>(
        s, [](const Voxel& v) { return uint8_t(v.index == 77 ? 3 : 40 + v.x + v.y + Noise(v.index) % 90); });
}

std::vector<uint8_t> Smooth_I16(const Source_Info& s)
{
    // Also computed in size_t and narrowed: x = 0, y = 35 gives -700 plus noise. The values lie
    // between -700 and 1219, well inside int16_t.
    return Volume_Bytes<int16_t>(s, [](const Voxel& v) { return int16_t(30 * v.x - 20 * v.y + Noise(v.index) % 50); });
}

template <class F>
F Special(size_t index)
{
    using Lim = std::numeric_limits<F>;
    // Remainders 0 to 6 are the special values. Float_Map calls this for those alone, so the
    // default is for other callers.
    switch (index % 97) {
    case 0:
        return Lim::quiet_NaN();
    case 1:
        return -Lim::infinity();
    case 2:
        return Lim::infinity();
    case 3:
        // Equal to 0 when compared as a number but different in its sign bit, so only a comparison
        // of bytes notices its loss.
        return F(-0.0);
    case 4:
        return Lim::denorm_min();
    case 5:
        return -Lim::max();
    case 6: {  // a NaN with a payload and its sign set
        using U = std::conditional_t<sizeof(F) == 4, uint32_t, uint64_t>;
        // Sets low payload bits and the top bit: for float, the usual quiet NaN 0x7fc00000 becomes
        // 0xffc0002b. A coder that passed NaNs through arithmetic or made them uniform would lose
        // these bits.
        return std::bit_cast<F>(std::bit_cast<U>(Lim::quiet_NaN()) | U(0x2b) | (U(1) << (8 * sizeof(F) - 1)));
    }
    default:
        return F(0);
    }
}

// Fractional values on a background of zeros, with special values among them.
template <class F>
std::vector<uint8_t> Float_Map(const Source_Info& s)
{
    return Volume_Bytes<F>(s, [](const Voxel& v) {
        // Tested before the sphere, so special values fall both on the background of zeros and
        // among the fractional values, seven in each full run of 97 voxels.
        if (v.index % 97 < 7) return Special<F>(v.index);
        return Radius(v, 20, 18, 6) < 13 ? F(100.0 + 3.7 * v.x - 1.3 * v.y + 0.001 * (Noise(v.index) % 1000)) : F(0);
    });
}

std::vector<uint8_t> Wide_I32(const Source_Info& s)
{
    // The values span -70000 to 129999, more than 16-bit samples can tell apart. 997 and 200000
    // have no common factor, so there is no common step to divide out either, and the bits are
    // coded instead. The cast comes before the subtraction, which is thus signed.
    return Volume_Bytes<int32_t>(s, [](const Voxel& v) { return int32_t(v.index * 997 % 200000) - 70000; });
}

class Kinds : public testing::TestWithParam<Kind_Case> {};

TEST_P(Kinds, ComeBackToTheBit)
{
    // The budget is left at 0, so each stream must be complete. The volumes are compared as bytes,
    // which makes NaN payloads and the sign of zero count.
    const Kind_Case& c = GetParam();
    const std::vector<uint8_t> volume = c.volume(c.source);
    const Coded coded = Code(c.source, volume, c.choice);
    for (const Stream_Record& r : coded.streams) {
        EXPECT_EQ(Stream_Kind(r.kind), c.expected);
        EXPECT_EQ(r.complete, 1);
    }
    EXPECT_EQ(Round_Trip(c.source, coded), volume);
}

// The lambda at the end names each test after its case, so the names must be unique and hold only
// letters, digits and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(
    Cases, Kinds,
    testing::Values(
        Kind_Case{"MaskIsLabels", U8, Mask, Kind_Choice::automatic, Stream_Kind::labels},
        Kind_Case{"LabelMapUint8", U8, Labels_U8, Kind_Choice::automatic, Stream_Kind::labels},
        Kind_Case{"LabelMapInt16", I16, Labels_I16, Kind_Choice::automatic, Stream_Kind::labels},
        Kind_Case{"HeadOnBackground", U8, Head, Kind_Choice::automatic, Stream_Kind::image_with_background},
        Kind_Case{"RareMinimumIsAnImage", U8, Rare_Minimum, Kind_Choice::automatic, Stream_Kind::image},
        Kind_Case{"Float32WithSpecialValues", F32, Float_Map<float>, Kind_Choice::automatic, Stream_Kind::float_bits},
        Kind_Case{"Float64WithSpecialValues", F64, Float_Map<double>, Kind_Choice::automatic, Stream_Kind::float_bits},
        Kind_Case{"BigEndianFloat32", F32_Big, Float_Map<float>, Kind_Choice::automatic, Stream_Kind::float_bits},
        Kind_Case{"WideInt32AsBits", I32, Wide_I32, Kind_Choice::automatic, Stream_Kind::float_bits},
        // Kinds forced on values that do not suit them.
        Kind_Case{"LabelsOfNoise", U8, Rare_Minimum, Kind_Choice::labels, Stream_Kind::labels},
        Kind_Case{"ImageOfLabels", U8, Labels_U8, Kind_Choice::image, Stream_Kind::image},
        Kind_Case{"BackgroundOfARareMinimum", U8, Rare_Minimum, Kind_Choice::background,
                  Stream_Kind::image_with_background},
        Kind_Case{"BackgroundOfAMask", U8, Mask, Kind_Choice::background, Stream_Kind::image_with_background},
        Kind_Case{"BackgroundAtTheEdges", U8, Head_At_The_Edges, Kind_Choice::background,
                  Stream_Kind::image_with_background},
        Kind_Case{"BackgroundOfAShellWithHoles", U8, Shell, Kind_Choice::automatic, Stream_Kind::image_with_background},
        Kind_Case{"NothingButBackground", U8, Flat, Kind_Choice::background, Stream_Kind::image_with_background},
        Kind_Case{"FloatOfInt16", I16, Smooth_I16, Kind_Choice::float_bits, Stream_Kind::float_bits},
        Kind_Case{"FloatOfUint8", U8, Head, Kind_Choice::float_bits, Stream_Kind::float_bits}),
    [](const testing::TestParamInfo<Kind_Case>& info) { return std::string(info.param.name); });

// Long runs of one value code as run lengths; a flat volume and one of a single voxel's slab too.
TEST(Labels, SparseAndFlatVolumesComeBack)
{
    // The first volume is one row of nines in zeros: in voxel order 72800 zeros, 130 nines and
    // 73320 zeros, so two of its runs are longer than a 16-bit count can hold. The second is a
    // single run of 146250 voxels.
    const Source_Info s = Source(2, 1, 130, 125, 9);
    for (const auto& value : std::vector<std::function<uint8_t(const Voxel&)>>{
             [](const Voxel& v) { return uint8_t(v.z == 4 && v.y == 60 ? 9 : 0); }, [](const Voxel&) { return 5; }}) {
        const std::vector<uint8_t> volume = Volume_Bytes<uint8_t>(s, value);
        const Coded coded = Code(s, volume, Kind_Choice::labels);
        EXPECT_EQ(coded.streams[0].kind_data[0], 1) << "run lengths";
        EXPECT_EQ(Round_Trip(s, coded), volume);
    }
}

// A rate leaves label maps and float bits lossless, and a background stream's mask whole.
TEST(Kinds, AtARate)
{
    // A budget of 50 bytes is asked for but not applied to labels: the record keeps a byte_budget
    // of 0, which makes Round_Trip decode without a limit.
    const Coded labels = Code(U8, Labels_U8(U8), Kind_Choice::automatic, 50);
    EXPECT_EQ(labels.streams[0].complete, 1);
    EXPECT_EQ(labels.streams[0].byte_budget, 0u);
    EXPECT_EQ(Round_Trip(U8, labels), Labels_U8(U8));

    const Source_Info s = Source(2, 1, 130, 125, 10);
    const std::vector<uint8_t> head = Head(s);
    const Coded at_rate = Code(s, head, Kind_Choice::background, 2000);
    ASSERT_EQ(Stream_Kind(at_rate.streams[0].kind), Stream_Kind::image_with_background);
    // Shows that 2000 bytes did not suffice for the foreground. If the stream were complete, the
    // checks below would say nothing about a lossy one.
    EXPECT_EQ(at_rate.streams[0].complete, 0);
    // The mask's bytes count in the budget; the core coder stops once past its share and flushes.
    EXPECT_LE(at_rate.bytes[0].size(), 2000u + 8);
    // The foreground may differ from the source here, but it must not reach 0, nor may a
    // background voxel leave it: the mask decides which voxels are 0, whatever the loss.
    const std::vector<uint8_t> decoded = Round_Trip(s, at_rate);
    for (size_t k = 0; k < head.size(); ++k)
        ASSERT_EQ(decoded[k] == 0, head[k] == 0) << "voxel " << k << " is background in one of them";
}

// Every prefix of a lossless background stream that holds the mask decodes the background exactly,
// and the bytes that a budget reads decode alone as they do in the whole stream.
// The coded bytes of a background stream's mask: kind_data's u64 at 10.
uint64_t Mask_Bytes(const Stream_Record& r)
{
    // The field is little-endian, so the loop starts at its last byte, 17, and ends at byte 10: 2c
    // 01 followed by zeros gives 0x012c = 300. The record must have at least 18 bytes of
    // kind_data.
    uint64_t mask_bytes = 0;
    for (int b = 7; b >= 0; --b) mask_bytes = mask_bytes << 8 | r.kind_data[10 + size_t(b)];
    return mask_bytes;
}

TEST(Background, CutStreamsKeepTheMask)
{
    const Source_Info s = Source(2, 1, 130, 125, 10);
    const std::vector<uint8_t> head = Head(s);
    const Coded coded = Code(s, head, Kind_Choice::background);
    const Stream_Record& r = coded.streams[0];
    const uint64_t mask_bytes = Mask_Bytes(r);
    // Just behind the mask, a little into the core coding, and half of the stream: the budgets run
    // from almost no foreground to a good part of it.
    for (const long budget : {long(mask_bytes) + 2, long(mask_bytes) + 500, long(coded.bytes[0].size() / 2)}) {
        std::vector<uint8_t> whole(head.size()), cut(head.size());
        const uint64_t read = Decode(s, r, coded.bytes[0], budget, whole);
        EXPECT_GE(read, mask_bytes);
        // Exactly the bytes reported as read. Decoding them alone must give the same count and the
        // same voxels, which fails if the decoder uses bytes beyond its count or reports too few.
        const std::vector<uint8_t> prefix(coded.bytes[0].begin(), coded.bytes[0].begin() + ptrdiff_t(read));
        EXPECT_EQ(Decode(s, r, prefix, budget, cut), read);
        EXPECT_EQ(cut, whole) << "budget " << budget;
        for (size_t k = 0; k < head.size(); ++k) ASSERT_EQ(whole[k] == 0, head[k] == 0) << "voxel " << k;
    }
}

// A core coding behind the mask whose frames are not the record's is refused from its header,
// before its decoding takes memory for frames far larger than the stream's.
TEST(Background, CoreFramesOtherThanTheRecordsAreRefusedBeforeTheirDecoding)
{
    Coded coded = Code(U8, Head(U8), Kind_Choice::background);
    const Stream_Record& r = coded.streams[0];
    ASSERT_EQ(Stream_Kind(r.kind), Stream_Kind::image_with_background);
    std::vector<uint8_t>& bytes = coded.bytes[0];
    // Keeps the mask and drops the core coding behind it, so that the mask still decodes and the
    // refusal can only come from the frames appended next.
    bytes.resize(Mask_Bytes(r));
    const std::vector<uint8_t> large = zv3::encode({1024, 1024, 4, 1, 0, std::vector<uint16_t>(1024 * 1024 * 4, 7)});
    bytes.insert(bytes.end(), large.begin(), large.end());
    try {
        // The bound is 4 MiB, while the appended frames hold 4194304 samples of two bytes, 8 MiB.
        // The message expected below is about the frames' size, so the header has to be checked
        // before memory is at issue.
        Decode_Kind(U8, r, bytes, LONG_MAX, 1, size_t(4) << 20, 0);
        ADD_FAILURE() << "not refused";
    } catch (const zv3::Codec_Error& e) {
        EXPECT_STREQ(e.what(), ("stream 0 is damaged: its coded frames of 1024 x 1024 x 4 do not hold the slices "
                                "that the metadata gives it"));
    }
}

// A stream of the first form, its mask as run lengths by the general-purpose coder, still decodes.
TEST(Background, RunLengthMasksOfTheFirstFormDecode)
{
    const std::vector<uint8_t> head = Head(U8);
    Coded coded = Code(U8, head, Kind_Choice::background);
    Stream_Record& r = coded.streams[0];
    uint64_t mask_bytes = 0;
    // Read while kind_data still has the current form: this length tells where the core coding
    // starts in the old bytes, and it is needed again once the parameters are replaced.
    for (int b = 7; b >= 0; --b) mask_bytes = mask_bytes << 8 | r.kind_data[10 + size_t(b)];
    std::vector<uint16_t> mask(head.size());
    // 1 marks background, 0 foreground.
    for (size_t k = 0; k < head.size(); ++k) mask[k] = head[k] == 0;
    const std::vector<uint8_t> runs = Run_Lengths(mask, 1);
    std::vector<uint8_t> bytes = General_Compress(runs.data(), runs.size());
    const std::vector<uint8_t> fields = {r.kind_data[0], r.kind_data[1]};  // the fill
    r.kind_data = fields;
    // The first form's parameters are 18 bytes: two for the fill, then the size of the run lengths
    // and the size of their coding, each as a little-endian u64. The current form goes on beyond
    // these with its mask's form and checksum.
    for (const uint64_t field : {uint64_t(runs.size()), uint64_t(bytes.size())})
        for (int b = 0; b < 8; ++b) r.kind_data.push_back(uint8_t(field >> (8 * b)));
    // The old mask is left out and the core coding behind it is taken over unchanged, so the two
    // forms differ only in how the mask is stored.
    bytes.insert(bytes.end(), coded.bytes[0].begin() + ptrdiff_t(mask_bytes), coded.bytes[0].end());
    coded.bytes[0] = bytes;
    EXPECT_EQ(Round_Trip(U8, coded), head);
}

// Integers of a common step beyond the samples' span code as their quotients, in every kind of samples.
TEST(Scales, CommonStepsComeBackExactly)
{
    // The values are multiples of 1000 from -20000 up, too far apart for 16-bit samples, but their
    // quotients span less than 300. Voxel (20, 18, 6) gives 1000 * 194 - 20000 = 174000. Negative
    // values pass through size_t and come back in the cast.
    const std::vector<uint8_t> dose = Volume_Bytes<int32_t>(I32, [](const Voxel& v) {
        return int32_t(Radius(v, 20, 18, 6) < 12 ? 1000 * ((v.x * 7 + v.y * 3) % 300) - 20000 : -20000);
    });
    for (const Kind_Choice choice :
         {Kind_Choice::automatic, Kind_Choice::image, Kind_Choice::background, Kind_Choice::labels}) {
        const Coded coded = Code(I32, dose, choice);
        EXPECT_NE(Stream_Kind(coded.streams[0].kind), Stream_Kind::float_bits);
        // Compares the text from its first comma to its end. If no step were named and there were
        // no comma, substr would throw and the test would fail as well.
        EXPECT_EQ(Kind_Text(coded.streams[0]).substr(Kind_Text(coded.streams[0]).find(',')), ", step 1000");
        EXPECT_EQ(Round_Trip(I32, coded), dose);
    }
}

// Floats rounded to multiples of a step come back within half of it, at any rate; values that no
// step rounds are refused.
TEST(Scales, QuantizedFloatsAreWithinHalfTheStep)
{
    const Source_Info s = Source(16, 4, 40, 36, 12);
    const std::vector<uint8_t> map = Volume_Bytes<float>(s, [](const Voxel& v) {
        return Radius(v, 20, 18, 6) < 13 ? float(10.0 + 0.37 * v.x - 0.13 * v.y + 1e-4 * (Noise(v.index) % 1000)) : 0.f;
    });
    for (const long budget : {0L, 1500L}) {
        const Coded coded = Code(s, map, Kind_Choice::automatic, budget, 0.01);
        EXPECT_EQ(Quantization_Error(coded.streams[0]), 0.005);
        EXPECT_NE(Stream_Kind(coded.streams[0].kind), Stream_Kind::labels);
        const std::vector<uint8_t> decoded = Round_Trip(s, coded);
        double largest = 0;
        // k counts bytes, so it advances by the four of a float.
        for (size_t k = 0; k < map.size(); k += 4) {
            float a, b;
            std::memcpy(&a, &map[k], 4);
            std::memcpy(&b, &decoded[k], 4);
            largest = std::max(largest, double(std::fabs(a - b)));
        }
        // Without a budget the only loss is the rounding, at most 0.005; the extra 1e-5 allows for
        // single precision, whose neighbours near 20 are about 2e-6 apart. With 1500 bytes the
        // error has to be larger, or the budget would not have cut anything.
        if (budget == 0)
            EXPECT_LE(largest, 0.005 + 1e-5);
        else
            EXPECT_GT(largest, 0.005) << "the rate is reached";
    }
    // Steps so coarse that the rounded values are runs of one value still take the core coder.
    EXPECT_NE(Stream_Kind(Code(s, map, Kind_Choice::automatic, 0, 50.0).streams[0].kind), Stream_Kind::labels);
    std::vector<uint8_t> with_nan = map;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Byte 40 is the start of voxel 10, the one that the message must name.
    std::memcpy(&with_nan[40], &nan, 4);
    EXPECT_THROW(
        try { Code(s, with_nan, Kind_Choice::automatic, 0, 0.01); } catch (const zv3::Codec_Error& e) {
            EXPECT_NE(std::string(e.what()).find("cannot round (voxel 10"), std::string::npos) << e.what();
            // Thrown on after the message is checked, since EXPECT_THROW has to see the exception
            // itself to check its type.
            throw;
        },
        zv3::Codec_Error);
}

// One way to spoil a sound coding: `harm` changes the first stream's record or bytes after coding,
// and `message` is a part of the error text that decoding must then give.
struct Damage {
    const char* name;
    Kind_Choice choice;
    std::function<void(Stream_Record&, std::vector<uint8_t>&)> harm;
    const char* message;
};
void PrintTo(const Damage& d, std::ostream* os)
{
    *os << d.name;
}

class Damaged_Kinds : public testing::TestWithParam<Damage> {};

TEST_P(Damaged_Kinds, AreRefusedWithWhatIsWrong)
{
    const Damage& d = GetParam();
    // Float cases take the float map and the rest the head, so the labels cases also code a head,
    // which the automatic choice would not make labels.
    const std::vector<uint8_t> volume = d.choice == Kind_Choice::float_bits ? Float_Map<float>(F32) : Head(U8);
    const Source_Info& s = d.choice == Kind_Choice::float_bits ? F32 : U8;
    Coded coded = Code(s, volume, d.choice);
    d.harm(coded.streams[0], coded.bytes[0]);
    std::vector<uint8_t> out(volume.size());
    try {
        // No budget is set, so the decoder cannot stop early and miss damage near the end of the
        // stream, as in LabelsCut or FloatLowBytesCut.
        Decode(s, coded.streams[0], coded.bytes[0], LONG_MAX, out);
        ADD_FAILURE() << "not refused";
    } catch (const zv3::Codec_Error& e) {
        EXPECT_NE(std::string(e.what()).find(d.message), std::string::npos) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Damaged_Kinds,
    testing::Values(
        Damage{"LabelsFormUnknown", Kind_Choice::labels, [](Stream_Record& r, auto&) { r.kind_data[0] = 7; },
               "stream 0 is damaged: its label coding's parameters are not of this program"},
        Damage{"LabelsFieldsShort", Kind_Choice::labels, [](Stream_Record& r, auto&) { r.kind_data.pop_back(); },
               "stream 0 is damaged: its labels parameters (8 bytes) are not of this program"},
        Damage{"ScaleOfStepZero", Kind_Choice::labels,
               [](Stream_Record& r, auto&) {
                   // Labels parameters are 9 bytes by themselves; these 9 more make the 18 that
                   // the message reports.
                   const std::vector<uint8_t> step_zero{1, 0, 0, 0, 0, 0, 0, 0, 0};
                   r.kind_data.insert(r.kind_data.end(), step_zero.begin(), step_zero.end());
               },
               "stream 0 is damaged: its labels parameters (18 bytes) are not of this program"},
        Damage{"LabelsBytesFlipped", Kind_Choice::labels, [](Stream_Record&, auto& b) { b[b.size() / 2] ^= 0x40; },
               "stream 0 is damaged: its general-purpose coding does not give the"},
        Damage{"LabelsCut", Kind_Choice::labels, [](Stream_Record&, auto& b) { b.erase(b.end() - 3, b.end()); },
               "stream 0 is damaged"},
        Damage{"LabelsRunsClaimTooMuch", Kind_Choice::labels,
               [](Stream_Record& r, auto&) {
                   // Byte 0 selects run lengths, as the Labels test checks. Byte 8, the last of
                   // the nine, then makes the size they claim enormous, which must be refused
                   // before memory is taken for it.
                   r.kind_data[0] = 1;
                   r.kind_data[8] = 0x7f;
               },
               "its run lengths claim more bytes than its voxels take"},
        Damage{"BackgroundFieldsShort", Kind_Choice::background,
               [](Stream_Record& r, auto&) { r.kind_data.erase(r.kind_data.begin() + 10, r.kind_data.end()); },
               "stream 0 is damaged: its background parameters (10 bytes) are not of this program"},
        Damage{"MaskLongerThanTheStream", Kind_Choice::background, [](Stream_Record& r, auto&) { r.kind_data[17] = 1; },
               "its background mask claims more bytes than it holds"},
        Damage{"MaskBytesFlipped", Kind_Choice::background, [](Stream_Record&, auto& b) { b[5] ^= 0x10; },
               "stream 0 is damaged"},
        Damage{"MaskRunsInTheContextForm", Kind_Choice::background,
               [](Stream_Record& r, auto&) { r.kind_data[2] ^= 1; },
               "stream 0 is damaged: its background mask's coding is not of this program"},
        Damage{"MaskFormUnknown", Kind_Choice::background, [](Stream_Record& r, auto&) { r.kind_data[18] = 2; },
               "stream 0 is damaged: its background mask's coding is not of this program"},
        Damage{"MaskChecksumWrong", Kind_Choice::background, [](Stream_Record& r, auto&) { r.kind_data[20] ^= 4; },
               "stream 0 is damaged: its background mask does not match its checksum"},
        Damage{"MaskCut", Kind_Choice::background,
               [](Stream_Record& r, auto& b) {
                   // The count drops by one and the stream loses its first byte, so the core
                   // coding still begins where the count says: a mask of 300 bytes becomes its
                   // last 299. Only the mask is damaged.
                   r.kind_data[10] = uint8_t(r.kind_data[10] - 1);  // the mask's last byte made the core's
                   b.erase(b.begin());
               },
               "stream 0 is damaged"},
        Damage{"FloatCoderUnknown", Kind_Choice::float_bits, [](Stream_Record& r, auto&) { r.kind_data[0] = 9; },
               "stream 0 is damaged: its float coding's parameters are not of this program"},
        Damage{"FloatHighPartTooLong", Kind_Choice::float_bits, [](Stream_Record& r, auto&) { r.kind_data[8] = 1; },
               "its high part claims more bytes than it holds"},
        Damage{"FloatLowBytesCut", Kind_Choice::float_bits, [](Stream_Record&, auto& b) { b.pop_back(); },
               "stream 0 is damaged"},
        Damage{"CoreFramesWiderThanAnyPadding", Kind_Choice::image,
               [](Stream_Record& r, auto& b) {
                   // The record and the coded frames are both widened to 256, so they agree with
                   // each other. The refusal has to come from comparing the width with the 40
                   // voxels of the source.
                   r.width = 256;  // a writer pads 40 voxels to 128 at most
                   b = zv3::encode({256, int(r.height), int(r.frames), 1, 0,
                                    std::vector<uint16_t>(size_t(256) * r.height * r.frames, 9)});
               },
               "stream 0 is damaged: its coded frames of 256 x 121 x 12 do not hold the slices"},
        Damage{"SamplesOfThreeBytes", Kind_Choice::labels, [](Stream_Record& r, auto&) { r.pel_bytes = 3; },
               "stream 0 is damaged: its samples are of 3 bytes"},
        Damage{"MoreVoxelsThanMemory", Kind_Choice::labels, [](Stream_Record& r, auto&) { r.slices = 1u << 30; },
               "voxels need more memory than a decoding may take"}),
    [](const testing::TestParamInfo<Damage>& info) { return std::string(info.param.name); });

TEST(General_Coder, RoundTripsAndRefusesOtherSizes)
{
    std::vector<uint8_t> bytes(70000);
    // 51 bytes of each 251 are noise, 14200 of the 70000, and the rest are zeros. The noise hardly
    // compresses, which leaves the bound of 17500 bytes some room for the coder's own overhead.
    for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = uint8_t(k % 251 < 200 ? 0 : Noise(k));
    const std::vector<uint8_t> coded = General_Compress(bytes.data(), bytes.size());
    EXPECT_LT(coded.size(), bytes.size() / 4);
    EXPECT_EQ(General_Decompress(coded.data(), coded.size(), bytes.size(), "x"), bytes);
    // The size must match exactly: one byte less or more than was coded is an error, not a
    // shortened or padded result.
    EXPECT_THROW(General_Decompress(coded.data(), coded.size(), bytes.size() - 1, "x"), zv3::Codec_Error);
    EXPECT_THROW(General_Decompress(coded.data(), coded.size(), bytes.size() + 1, "x"), zv3::Codec_Error);
    // Nothing at all is valid input, even from a null pointer. Both temporaries live until the
    // whole expression ends, so the pointer stays valid; the size is taken from a second,
    // identical coding.
    EXPECT_EQ(General_Decompress(General_Compress(nullptr, 0).data(), General_Compress(nullptr, 0).size(), 0, "x"),
              std::vector<uint8_t>());
}

// The error that verification measures between stored floats: none where they are the same to the
// bit (NaN payloads and infinities too), the distance rounded up, and beyond any other where one of
// them is not finite, without converting a NaN to an integer.
TEST(Stored_Max_Error, FloatsAreMeasuredToTheBit)
{
    const Source_Info s = Source(16, 4, 4, 1, 1);
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const std::vector<float> source = {nan, -inf, -0.0f, 2.0f};
    // The second case is 1.5 away, from 2.0 to 0.5, and counts as 2. In the last two, one side is
    // a NaN or an infinity and the other is finite, which gives the largest error, INT64_MAX.
    const struct {
        std::vector<float> decoded;
        uint64_t error;
    } cases[] = {
        {{nan, -inf, -0.0f, 2.0f}, 0},
        {{nan, -inf, -0.0f, 0.5f}, 2},
        {{1.0f, -inf, -0.0f, 2.0f}, uint64_t(INT64_MAX)},
        {{nan, 0.0f, -0.0f, 2.0f}, uint64_t(INT64_MAX)},
    };
    // Copies the floats' bytes without converting them, so NaNs and the sign of -0.0 reach the
    // comparison as they are.
    auto bytes = [](const std::vector<float>& values) {
        std::vector<uint8_t> b(values.size() * sizeof(float));
        std::memcpy(b.data(), values.data(), b.size());
        return b;
    };
    for (const auto& c : cases) EXPECT_EQ(Stored_Max_Error(s, bytes(source), bytes(c.decoded), 0, 4), c.error);
}
}  // namespace
