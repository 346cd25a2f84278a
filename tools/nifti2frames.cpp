// Turns the slices of an uncompressed single-file NIfTI-1 volume into raw codec frames.
// Only the first 3D volume of the file is used; scaling fields are ignored, so the
// frames hold the stored integers, clamped to the range of the chosen pixel size.

#include "frame_files.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using frame_tools::parse_int;
using Header = std::array<unsigned char, 348>;

// One supported voxel format: the header's datatype code, the stored size in bytes and whether the
// integers are two's complement.
struct Voxel_Type {
    int code;
    int bytes;
    bool is_signed;
};

constexpr std::array voxel_types{
    Voxel_Type{2, 1, false},   Voxel_Type{256, 1, true}, Voxel_Type{4, 2, true},
    Voxel_Type{512, 2, false}, Voxel_Type{8, 4, true},   Voxel_Type{768, 4, false},
};

// The header fields needed to locate and decode voxels. After parse_header each dimension is 1 ..
// 32767, so with at most 4 bytes per voxel the 64-bit size products cannot overflow.
struct Volume {
    std::int64_t nx, ny, nz;
    Voxel_Type type;
    bool big_endian;
    std::int64_t data_offset;

    std::int64_t slice_bytes() const { return nx * ny * type.bytes; }
};

std::uint64_t unsigned_at(const unsigned char* p, int bytes, bool big_endian)
{
    std::uint64_t v = 0;
    // Takes the most significant byte first in either order: the little-endian bytes 5C 01 00 00
    // are read from the last one back and give 0x15C, which is 348.
    for (int i = 0; i < bytes; ++i) v = v << 8 | p[big_endian ? i : bytes - 1 - i];
    return v;
}

std::int64_t voxel_at(const unsigned char* p, const Voxel_Type& type, bool big_endian)
{
    const auto v = static_cast<std::int64_t>(unsigned_at(p, type.bytes, big_endian));
    const std::int64_t half = std::int64_t{1} << (8 * type.bytes - 1);
    // Sign extension by arithmetic: for one byte half is 128, so a stored 200 becomes 200 - 256 =
    // -56, while 100 stays 100.
    return type.is_signed && v >= half ? v - 2 * half : v;
}

std::int16_t short_at(const Header& h, int offset, bool big_endian)
{
    return static_cast<std::int16_t>(unsigned_at(h.data() + offset, 2, big_endian));
}

// This field has a known value, so it also reveals the byte order: 348 comes out right only when
// the bytes are read in the order they were written.
bool sizeof_hdr_is_348(const Header& h, bool big_endian)
{
    return unsigned_at(h.data(), 4, big_endian) == 348;
}

Voxel_Type find_type(int code, int bitpix)
{
    const auto* t =
        std::find_if(voxel_types.begin(), voxel_types.end(), [code](const Voxel_Type& v) { return v.code == code; });
    if (t == voxel_types.end())
        throw std::runtime_error("unsupported datatype " + std::to_string(code) +
                                 " (integer types 2, 4, 8, 256, 512, 768 only)");
    // The voxel size comes from the table; bitpix only has to agree with it, for example 16 for
    // datatype 4.
    if (bitpix != 8 * t->bytes)
        throw std::runtime_error("bitpix " + std::to_string(bitpix) + " does not match datatype " +
                                 std::to_string(code));
    return *t;
}

std::int64_t vox_offset_of(const Header& h, bool big_endian)
{
    const auto offset = std::bit_cast<float>(static_cast<std::uint32_t>(unsigned_at(h.data() + 108, 4, big_endian)));
    // The negated comparison also rejects NaN. The offset must be a whole number beyond the 348
    // header bytes, and the upper limit keeps the conversion to an integer in range.
    if (!(offset >= 348.0f) || offset != std::floor(offset) || offset > 1e9f)
        throw std::runtime_error("invalid vox_offset " + std::to_string(offset));
    return static_cast<std::int64_t>(offset);
}

Volume parse_header(const Header& h)
{
    if (!sizeof_hdr_is_348(h, false) && !sizeof_hdr_is_348(h, true))
        throw std::runtime_error("not a NIfTI-1 header (sizeof_hdr is not 348)");
    // Four bytes are compared, so the terminating zero of the magic must be present too.
    if (std::memcmp(h.data() + 344, "n+1", 4) != 0)
        throw std::runtime_error("not a single-file NIfTI-1 volume (magic is not \"n+1\")");
    // One of the two orders has matched by now, so failing little-endian means big-endian. All
    // later fields depend on this choice.
    const bool big = !sizeof_hdr_is_348(h, false);
    const int rank = short_at(h, 40, big);
    if (rank < 2 || rank > 7) throw std::runtime_error("invalid dim[0] " + std::to_string(rank));
    // A two-dimensional image counts as a volume of one slice, as its third extent is not read.
    // Extents beyond the third are ignored.
    Volume v{short_at(h, 42, big),
             short_at(h, 44, big),
             rank >= 3 ? short_at(h, 46, big) : 1,
             find_type(short_at(h, 70, big), short_at(h, 72, big)),
             big,
             vox_offset_of(h, big)};
    if (v.nx < 1 || v.ny < 1 || v.nz < 1) throw std::runtime_error("invalid volume dimensions");
    return v;
}

Volume read_volume_header(std::ifstream& in)
{
    Header h{};
    in.read(reinterpret_cast<char*>(h.data()), h.size());
    if (!in) throw std::runtime_error("file too short for a NIfTI-1 header");
    Volume v = parse_header(h);
    in.seekg(0, std::ios::end);
    // Checked before any voxel buffer is allocated, so a header with inflated dimensions fails
    // here. A failed tellg gives -1 and ends in the same error. The stream is left at the end of
    // the file, which is harmless because read_slices seeks to an absolute position.
    if (static_cast<std::int64_t>(in.tellg()) < v.data_offset + v.nz * v.slice_bytes())
        throw std::runtime_error("file is shorter than the volume its header describes");
    return v;
}

// Loads the slices as one contiguous block, still in file byte order; slice i of the result starts
// at i * slice_bytes(). The range must have passed check_slice_range, since count sets the buffer
// size and first the file position.
std::vector<unsigned char> read_slices(std::ifstream& in, const Volume& v, int first, int count)
{
    std::vector<unsigned char> data(static_cast<std::size_t>(count * v.slice_bytes()));
    in.seekg(v.data_offset + first * v.slice_bytes());
    in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!in) throw std::runtime_error("cannot read the voxel data");
    return data;
}

// NIfTI rows grow towards the top of the image, frame lines grow downwards.
std::vector<char> make_frame(const unsigned char* slice, const Volume& v, int pel_bytes)
{
    std::vector<char> frame;
    frame.reserve(static_cast<std::size_t>(v.nx * v.ny * pel_bytes));
    // Starting at the last stored row flips the image: with ny = 3 the rows are emitted as 2, 1,
    // 0, while columns keep their order.
    for (std::int64_t row = v.ny - 1; row >= 0; --row)
        for (std::int64_t col = 0; col < v.nx; ++col)
            frame_tools::put_pixel(frame, voxel_at(slice + (row * v.nx + col) * v.type.bytes, v.type, v.big_endian),
                                   pel_bytes);
    return frame;
}

void check_slice_range(const Volume& v, int first, int count)
{
    if (count < 1) throw std::runtime_error("count must be at least 1");
    // The sum is taken in 64 bits so that large arguments cannot overflow int. With 10 slices,
    // first 8 and count 2 pass, while count 3 reaches 11 and is refused.
    if (first < 0 || std::int64_t{first} + count > v.nz)
        throw std::runtime_error("slices " + std::to_string(first) + " .. " +
                                 std::to_string(std::int64_t{first} + count - 1) +
                                 " are outside the volume's slices 0 .. " + std::to_string(v.nz - 1));
}

// Runs the whole conversion: header, range check, pixel size, voxel data, then one file per slice.
// Everything that can be checked is checked before the first frame is written, but a later write
// error leaves the earlier frames on disk.
void convert(const char* path, const std::string& keyword, int first, int count, const char* pel_arg)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(std::string("cannot open ") + path);
    const Volume v = read_volume_header(in);
    check_slice_range(v, first, count);
    // Without an argument, one-byte voxels give one-byte pixels and wider ones two-byte pixels, so
    // four-byte values above 65535 saturate.
    const int pel_bytes = pel_arg ? frame_tools::parse_pel_bytes(pel_arg) : v.type.bytes == 1 ? 1 : 2;
    const std::vector<unsigned char> data = read_slices(in, v, first, count);
    // Frames are numbered from 0 whatever the first slice is: with first = 20, frame 000 holds
    // slice 20.
    for (int i = 0; i < count; ++i)
        frame_tools::write_frame(frame_tools::frame_name(keyword, i),
                                 make_frame(data.data() + i * v.slice_bytes(), v, pel_bytes));
    // Reached only after all frames are written; errors go to the other stream, so standard output
    // carries just the size.
    std::cout << v.nx << ' ' << v.ny << '\n';
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 5 && argc != 6) {
        std::cerr << "usage: " << argv[0] << " input.nii keyword first_slice count [pel_bytes]\n"
                  << "  writes slices first_slice .. first_slice+count-1 as frames keyword000 ..\n"
                  << "  and prints the frame size (pixels per line, lines)\n";
        return 1;
    }
    // The numeric arguments are parsed inside the try block, so a malformed number is reported
    // like any conversion error, with exit status 1. A null pel_arg asks convert to choose the
    // pixel size.
    try {
        convert(argv[1], argv[2], parse_int(argv[3], "first_slice"), parse_int(argv[4], "count"),
                argc == 6 ? argv[5] : nullptr);
    } catch (const std::exception& e) {
        std::cerr << argv[0] << ": " << e.what() << '\n';
        return 1;
    }
    return 0;
}
