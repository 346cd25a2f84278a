// A NIfTI file from anywhere: every volume read ends in the volumes and the tail or in a
// Codec_Error. Of a gzip form, the settings found make the file again byte for byte, and a file
// that zlib wrote has them found. The first byte of the input says how the rest is laid out (its value modulo 4):
//   0  a .nii file;
//   1  a .nii.gz file: the rest compressed with zlib;
//   2  a .nii.gz file holding the rest as it is: a gzip stream, perhaps damaged or cut short;
//   3  a .hdr/.img pair: the next two bytes (little-endian) give the length of the .hdr, the .img
//      holds what follows it.
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "fuzz_support.h"
#include "gzip_replay.h"
#include "nifti_io.h"
#include "zv3/zv3.h"

namespace {

// The reader grows its buffers by what the file holds, so the input's size bounds a run; this keeps a
// run fast where the gzip form expands a small input.
constexpr uint64_t MAX_READ_BYTES = uint64_t(64) << 20;

const std::string& Write_Gzipped(const Scratch_File& file, const uint8_t* data, size_t size)
{
    gzFile out = gzopen(file.path.c_str(), "wb1");
    const bool written = out != nullptr && (size == 0 || gzwrite(out, data, unsigned(size)) == int(size));
    if (out == nullptr || gzclose(out) != Z_OK || !written) Scratch_File::Harness_Failure(file.path);
    return file.path;
}

const std::string& Write_Pair(const Scratch_File& header, const Scratch_File& image, const uint8_t* data, size_t size)
{
    if (size < 2) return header.write(data, size);
    const size_t header_bytes = std::min(size - 2, size_t(data[0] | data[1] << 8));
    image.write(data + 2 + header_bytes, size - 2 - header_bytes);
    return header.write(data + 2, header_bytes);
}

void Read_Volumes(const std::string& path)
{
    Nifti_Reader reader(path);
    const Source_Info& source = reader.info();
    std::vector<uint8_t> bytes;
    uint64_t read = 0;
    for (uint64_t v = 0; v < source.volumes && read <= MAX_READ_BYTES; ++v) {
        reader.read_volume(bytes);
        Require(bytes.size() == reader.volume_bytes(), "a volume read has the bytes of a volume");
        read += bytes.size();
    }
}

void Replay_Gzip(const std::string& path, const Scratch_File& again, bool written_by_zlib)
{
    const std::vector<uint8_t> packed = Find_Gzip_Settings(path);
    Require(!packed.empty() || !written_by_zlib, "a gzip file that zlib wrote has its settings found");
    if (packed.empty()) return;
    const Gzip_Settings settings = Unpack_Gzip_Settings(packed, path);
    std::vector<uint8_t> content;
    gzFile in = gzopen(path.c_str(), "rb");
    Require(in != nullptr, "a gzip file whose settings are found opens");
    for (int got = 1; got > 0 && content.size() <= MAX_READ_BYTES;) {
        uint8_t piece[65536];
        got = gzread(in, piece, sizeof piece);
        Require(got >= 0, "a gzip file whose settings are found reads");
        content.insert(content.end(), piece, piece + got);
    }
    gzclose(in);
    if (content.size() > MAX_READ_BYTES) return;
    {
        Gzip_Writer writer(again.path, &settings);
        writer.write(content.data(), content.size());
        writer.finish();
    }
    std::FILE* a = std::fopen(path.c_str(), "rb");
    std::FILE* b = std::fopen(again.path.c_str(), "rb");
    bool same = a != nullptr && b != nullptr;
    for (int x = 0, y = 0; same && (x != EOF || y != EOF);) {
        x = std::fgetc(a);
        y = std::fgetc(b);
        same = x == y;
    }
    if (a != nullptr) std::fclose(a);
    if (b != nullptr) std::fclose(b);
    Require(same, "the settings found make the gzip file again byte for byte");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const Scratch_File plain(".nii"), gzipped(".nii.gz"), header(".hdr"), image(".img"), again(".again.gz");
    if (size == 0) return 0;
    const uint8_t* rest = data + 1;
    const size_t left = size - 1;
    try {
        switch (data[0] % 4) {
        case 0:
            Read_Volumes(plain.write(rest, left));
            break;
        case 1:
            Replay_Gzip(Write_Gzipped(gzipped, rest, left), again, left <= MAX_READ_BYTES);
            Read_Volumes(gzipped.path);
            break;
        case 2:
            Replay_Gzip(gzipped.write(rest, left), again, false);
            Read_Volumes(gzipped.path);
            break;
        default:
            Read_Volumes(Write_Pair(header, image, rest, left));
        }
    } catch (const Codec_Error&) {
    }
    return 0;
}
