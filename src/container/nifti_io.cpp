#include "nifti_io.h"

#include <nifti2_io.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>

namespace {

using namespace std::string_view_literals;

// Headers with their extensions, and tails, are held in memory whole. The bound also keeps every
// voxel offset of a written header exact in the float of NIfTI-1 (integers up to 2^24, multiples of
// 16 up to 2^28).
constexpr uint64_t MAX_KEPT_BYTES = uint64_t(64) << 20;
constexpr uint64_t FIRST_PIECE = 64 * 1024;
constexpr uint64_t MAX_PIECE = uint64_t(1) << 30;  // gzread and gzwrite take an unsigned and return an int
constexpr int MSB_FIRST_ORDER = 2;                 // nifticlib's byteorder of big-endian files
constexpr size_t EXTENSION_FLAG_BYTES = 4;         // after the fixed header: nonzero first byte if extensions follow

gzFile Gz(void* file)
{
    return static_cast<gzFile>(file);
}

// What zlib says went wrong, without the name of the file that it puts in front.
std::string Gz_Failure(gzFile file, const std::string& path)
{
    int code = Z_OK;
    const std::string text = gzerror(file, &code);
    if (code == Z_ERRNO) return std::strerror(errno);
    return text.starts_with(path + ": ") ? text.substr(path.size() + 2) : text;
}

// Appends up to `count` bytes of the file to `bytes` and returns how many there were. The vector
// grows by what the file really holds, so that a size field cannot force a large allocation.
uint64_t Append(gzFile file, std::vector<uint8_t>& bytes, uint64_t count, const std::string& path)
{
    uint64_t done = 0;
    while (done < count) {
        const size_t start = bytes.size();
        const uint64_t piece = std::min({count - done, std::max<uint64_t>(start, FIRST_PIECE), MAX_PIECE});
        bytes.resize(start + piece);
        const int got = gzread(file, bytes.data() + start, unsigned(piece));
        if (got < 0) throw Codec_Error(path + " cannot be read: " + Gz_Failure(file, path));
        bytes.resize(start + unsigned(got));
        done += unsigned(got);
        if (uint64_t(got) < piece) break;
    }
    return done;
}

// Everything left in the file, refused beyond MAX_KEPT_BYTES with `refusal`.
std::vector<uint8_t> Read_Kept(gzFile file, const std::string& path, const std::string& refusal)
{
    std::vector<uint8_t> bytes;
    if (Append(file, bytes, MAX_KEPT_BYTES + 1, path) > MAX_KEPT_BYTES) throw Codec_Error(refusal);
    bytes.shrink_to_fit();
    return bytes;
}

gzFile Open_For_Reading(const std::string& path)
{
    gzFile file = gzopen(path.c_str(), "rb");
    if (file == nullptr) throw Codec_Error(path + " cannot be opened: " + std::strerror(errno));
    gzbuffer(file, 256 * 1024);  // fewer system calls on compressed input than the default 8 KiB
    return file;
}

struct Gz_Closer {
    void operator()(gzFile_s* file) const { gzclose(file); }
};
using Gz_Input = std::unique_ptr<gzFile_s, Gz_Closer>;

using Nifti_Image = std::unique_ptr<nifti_image, decltype(&nifti_image_free)>;

const char* Refusal(int datatype)
{
    switch (datatype) {
    case DT_COMPLEX64:
    case DT_COMPLEX128:
    case DT_COMPLEX256:
        return "complex values cannot be coded";
    case DT_RGB24:
    case DT_RGBA32:
        return "RGB colour voxels cannot be coded";
    case DT_BINARY:
        return "1-bit voxels cannot be coded";
    case DT_FLOAT128:
        return "128-bit floating-point values cannot be coded";
    default:
        return "it is not a NIfTI datatype";
    }
}

// nifticlib takes dim[0] of a header as the length of its dimension array and writes that far: a
// damaged count overruns its stack. The raw header is checked first, in the byte order that its
// size field (348 for NIfTI-1, 540 for NIfTI-2) shows; anything else is left for nifticlib to refuse.
void Check_Dimension_Count(const std::string& path)
{
    std::unique_ptr<char, decltype(&std::free)> header_name(nifti_findhdrname(path.c_str()), std::free);
    if (!header_name) return;
    gzFile file = gzopen(header_name.get(), "rb");
    if (file == nullptr) return;
    unsigned char h[48];  // up to NIfTI-1's dim[0] at byte 40
    const int got = gzread(file, h, sizeof h);
    gzclose(file);
    if (got != int(sizeof h)) return;
    auto field = [&](int at, int bytes, bool big) {
        uint64_t v = 0;
        for (int i = 0; i < bytes; ++i) v = v << 8 | h[big ? at + i : at + bytes - 1 - i];
        return bytes == 2 ? int64_t(int16_t(v)) : int64_t(v);
    };
    for (bool big : {false, true}) {
        const int64_t size = int64_t(int32_t(field(0, 4, big)));
        if (size != 348 && size != 540) continue;
        const int64_t count = size == 348 ? field(40, 2, big) : field(16, 8, big);
        if (count < 1 || count > 7)
            throw Codec_Error(path + ": its header gives " + std::to_string(count) +
                              " dimensions where NIfTI has 1 to 7: the header is damaged");
        return;
    }
}

// The header as nifticlib reads it, refused unless it is binary NIfTI-1 or NIfTI-2 of a codable datatype.
Nifti_Image Read_Header(const std::string& path)
{
    [[maybe_unused]] static const bool quiet = (nifti_set_debug_level(0), true);  // the level is global to nifticlib
    Check_Dimension_Count(path);
    Nifti_Image image(nifti_image_read(path.c_str(), 0), nifti_image_free);
    if (!image) {
        if (std::FILE* file = std::fopen(path.c_str(), "rb"))
            std::fclose(file);
        else
            throw Codec_Error(path + " cannot be opened: " + std::strerror(errno));
        const bool data_file = path.ends_with(".img") || path.ends_with(".img.gz");
        throw Codec_Error(path + " is not a NIfTI-1 or NIfTI-2 file" + (data_file ? " (or its .hdr is missing)" : ""));
    }
    if (image->nifti_type == NIFTI_FTYPE_ANALYZE)
        throw Codec_Error(path + " is an ANALYZE 7.5 file, not NIfTI: convert it to NIfTI-1 first");
    if (image->nifti_type == NIFTI_FTYPE_ASCII)
        throw Codec_Error(path + " is a NIfTI-1 ASCII file: only binary NIfTI-1 and NIfTI-2 files can be coded");
    if (!Codable_Datatype(image->datatype))
        throw Codec_Error(path + ": datatype " + nifti_datatype_string(image->datatype) +
                          " is refused: " + Refusal(image->datatype) + " (only integers and 32- or 64-bit floats can)");
    return image;
}

// nifticlib gives NIfTI-2 files the nifti_type of NIfTI-1 ones; its reading of the bare header tells them apart.
uint8_t Nifti_Version(const nifti_image& image)
{
    int version = 0;
    std::free(nifti_read_header(image.fname, &version, 0));
    return version == 2 ? 2 : 1;
}

// nifticlib keeps the name it was given for the data of a pair, which may be the .img of a .img.gz.
std::string Pair_Data_File(const nifti_image& image)
{
    const std::unique_ptr<char, decltype(&std::free)> found(nifti_findimgname(image.fname, image.nifti_type),
                                                            std::free);
    if (!found)
        throw Codec_Error(std::string(image.fname) + ": its data file " + image.iname + " (or .img.gz) is missing");
    return found.get();
}

uint64_t Times(uint64_t a, uint64_t b, const std::string& path)
{
    uint64_t product = 0;
    if (__builtin_mul_overflow(a, b, &product))
        throw Codec_Error(path +
                          ": the dimensions in its header give more than 2^64 bytes of voxels; the header is damaged");
    return product;
}

// Geometry from dim[]: a dimension beyond dim[0] is 1; every product is checked, so that
// volume_bytes() and volumes * volume_bytes() cannot overflow.
void Set_Geometry(Source_Info& source, const nifti_image& image, const std::string& path)
{
    const int64_t rank = image.dim[0];
    if (rank < 1 || rank > 7)
        throw Codec_Error(path + ": its header gives " + std::to_string(rank) + " dimensions, not 1 to 7");
    uint64_t size[8] = {0, 1, 1, 1, 1, 1, 1, 1};
    for (int64_t d = 1; d <= rank; ++d) {
        if (image.dim[d] < 1)
            throw Codec_Error(path + ": dimension " + std::to_string(d) + " is " + std::to_string(image.dim[d]) +
                              "; every dimension must be at least 1");
        size[d] = uint64_t(image.dim[d]);
    }
    source.nx = size[1];
    source.ny = size[2];
    source.nz = size[3];
    source.volumes = size[4];
    for (int d = 5; d <= 7; ++d) source.volumes = Times(source.volumes, size[d], path);
    const uint64_t volume =
        Times(Times(Times(source.nx, source.ny, path), source.nz, path), source.bytes_per_voxel, path);
    Times(volume, source.volumes, path);
}

void Put(std::vector<uint8_t>& bytes, size_t at, uint64_t value, size_t width, bool big_endian)
{
    for (size_t i = 0; i < width; ++i) bytes[at + (big_endian ? width - 1 - i : i)] = uint8_t(value >> (8 * i));
}

uint64_t File_Size(const std::string& path)
{
    std::error_code failed;
    const uint64_t size = std::filesystem::file_size(path, failed);
    return failed ? 0 : size;
}

}  // namespace

bool Codable_Datatype(int datatype)
{
    switch (datatype) {
    case DT_UINT8:
    case DT_INT8:
    case DT_UINT16:
    case DT_INT16:
    case DT_INT32:
    case DT_UINT32:
    case DT_INT64:
    case DT_UINT64:
    case DT_FLOAT32:
    case DT_FLOAT64:
        return true;
    default:
        return false;
    }
}

Nifti_Reader::Nifti_Reader(const std::string& name)
{
    const Nifti_Image image = Read_Header(name);
    const int type = image->nifti_type;
    source.nifti_version = Nifti_Version(*image);
    source.pair = type == NIFTI_FTYPE_NIFTI1_2 || type == NIFTI_FTYPE_NIFTI2_2;
    source.big_endian = image->byteorder == MSB_FIRST_ORDER;
    source.datatype = int16_t(image->datatype);
    source.bytes_per_voxel = uint16_t(image->nbyper);
    Set_Geometry(source, *image, name);
    path = source.pair ? Pair_Data_File(*image) : image->iname;
    const int64_t offset = image->iname_offset;
    if (offset < 0 || uint64_t(offset) > MAX_KEPT_BYTES)
        throw Codec_Error(path + ": its voxel data begin at byte " + std::to_string(offset) +
                          ", beyond the 64 MiB of header and extensions that can be kept; the header is damaged");

    Gz_Input input(Open_For_Reading(path));
    source.gzipped = !gzdirect(input.get());
    if (source.pair) {
        const std::string header_path = image->fname;
        source.header = Read_Kept(Gz_Input(Open_For_Reading(header_path)).get(), header_path,
                                  header_path + " is longer than the 64 MiB of header and extensions that can be kept");
        if (gzseek(input.get(), offset, SEEK_SET) != offset)
            throw Codec_Error(path + " is truncated: its voxel data should begin at byte " + std::to_string(offset));
        disk_bytes = File_Size(header_path);
    } else if (Append(input.get(), source.header, uint64_t(offset), path) < uint64_t(offset)) {
        throw Codec_Error(path + " is truncated: it ends before byte " + std::to_string(offset) +
                          ", where its voxel data begin");
    }
    disk_bytes += File_Size(path);
    data = input.release();
}

Nifti_Reader::~Nifti_Reader()
{
    if (data != nullptr) gzclose(Gz(data));
}

void Nifti_Reader::read_volume(std::vector<uint8_t>& bytes)
{
    const std::string of = " of " + std::to_string(source.volumes);
    if (volumes_read == source.volumes)
        throw Codec_Error(path + ": its " + std::to_string(source.volumes) + " volumes are read already");
    bytes.clear();
    // Uncompressed files as large as the volume take its room at once, without the copies of a
    // growing vector; the size fields of others are not trusted with an allocation.
    if (!source.gzipped && disk_bytes >= volume_bytes()) bytes.reserve(volume_bytes());
    if (Append(Gz(data), bytes, volume_bytes(), path) < volume_bytes())
        throw Codec_Error(path + " is truncated: volume " + std::to_string(volumes_read + 1) + of + " is incomplete");
    if (++volumes_read == source.volumes)
        source.tail =
            Read_Kept(Gz(data), path,
                      path + ": more than 64 MiB follow its voxel data, more than can be kept; remove them, or "
                             "check that the dimensions in its header are right");
}

void Check_Nifti_Name(const std::string& path)
{
    if (!path.ends_with(".nii.gz") && !path.ends_with(".nii") && !path.ends_with(".hdr"))
        throw Codec_Error(path + ": the output must be a .nii, .nii.gz or .hdr file");
}

Nifti_Output Nifti_Output_For(const std::string& path, const Source_Info& source)
{
    Check_Nifti_Name(path);
    if (!path.ends_with(".hdr")) return {path, "", path.ends_with(".gz")};
    const bool gzipped = source.pair && source.gzipped;
    return {path, path.substr(0, path.size() - 4) + (gzipped ? ".img.gz" : ".img"), gzipped};
}

Nifti_Writer::Nifti_Writer(const std::string& path, const Source_Info& kept)
    : Nifti_Writer(Nifti_Output_For(path, kept), kept)
{
}

Nifti_Writer::Nifti_Writer(const Nifti_Output& output, const Source_Info& kept, const Lossy_Mark* mark) : source(kept)
{
    const bool one_file = output.data_path.empty();
    std::vector<uint8_t> header = one_file == !source.pair ? source.header
                                  : one_file               ? Single_File_Header(source)
                                                           : Pair_Header(source);
    if (mark != nullptr) header = Marked_Header(std::move(header), source, one_file, *mark);
    // The source's settings make its gzip stream again only for the same form of file.
    const bool replay = output.gzipped && !source.gzip_settings.empty() && one_file == !source.pair;
    const Gzip_Settings settings = replay ? Unpack_Gzip_Settings(source.gzip_settings, output.path) : Gzip_Settings{};
    data_file =
        std::make_unique<Gzip_Writer>(one_file ? output.path : output.data_path, output.gzipped ? &settings : nullptr);
    if (!one_file) header_file = std::make_unique<Gzip_Writer>(output.path, nullptr);
    (one_file ? data_file : header_file)->write(header.data(), header.size());
}

Nifti_Writer::~Nifti_Writer() = default;

void Nifti_Writer::write_volume(const std::vector<uint8_t>& bytes)
{
    data_file->write(bytes.data(), bytes.size());
}

void Nifti_Writer::finish()
{
    data_file->write(source.tail.data(), source.tail.size());
    data_file->finish();
    if (header_file) header_file->finish();
}

std::vector<uint8_t> Single_File_Header(const Source_Info& source)
{
    const bool two = source.nifti_version == 2;
    const size_t fixed = two ? sizeof(nifti_2_header) : sizeof(nifti_1_header);
    const std::string kind = "the header of a NIfTI-" + std::to_string(source.nifti_version) + " pair";
    if (source.nifti_version != 1 && !two)
        throw Codec_Error(kind + " cannot be turned into one file: only NIfTI-1 and NIfTI-2 are known");
    if (source.header.size() < fixed || source.header.size() > MAX_KEPT_BYTES)
        throw Codec_Error(kind + " is " + std::to_string(source.header.size()) + " bytes long, not " +
                          std::to_string(fixed) + " to 64 MiB; it is damaged");
    std::vector<uint8_t> header = source.header;
    header.resize(std::max(header.size(), fixed + EXTENSION_FLAG_BYTES));  // zeros: no extensions
    const uint64_t offset = (header.size() + 15) / 16 * 16;
    header.resize(offset);
    const std::string_view magic = two ? "n+2\0\r\n\032\n"sv : "n+1\0"sv;
    const size_t magic_at = two ? offsetof(nifti_2_header, magic) : offsetof(nifti_1_header, magic);
    std::copy(magic.begin(), magic.end(), header.begin() + std::ptrdiff_t(magic_at));
    if (two)
        Put(header, offsetof(nifti_2_header, vox_offset), offset, 8, source.big_endian);
    else
        Put(header, offsetof(nifti_1_header, vox_offset), std::bit_cast<uint32_t>(float(offset)), 4, source.big_endian);
    return header;
}

std::vector<uint8_t> Pair_Header(const Source_Info& source)
{
    const bool two = source.nifti_version == 2;
    const size_t fixed = two ? sizeof(nifti_2_header) : sizeof(nifti_1_header);
    if (source.header.size() < fixed)
        throw Codec_Error("the header of a NIfTI-" + std::to_string(source.nifti_version) + " file is " +
                          std::to_string(source.header.size()) + " bytes long, shorter than NIfTI's; it is damaged");
    std::vector<uint8_t> header = source.header;
    const std::string_view magic = two ? "ni2\0\r\n\032\n"sv : "ni1\0"sv;
    const size_t magic_at = two ? offsetof(nifti_2_header, magic) : offsetof(nifti_1_header, magic);
    std::copy(magic.begin(), magic.end(), header.begin() + std::ptrdiff_t(magic_at));
    Put(header, two ? offsetof(nifti_2_header, vox_offset) : offsetof(nifti_1_header, vox_offset), 0, two ? 8 : 4,
        source.big_endian);
    return header;
}

namespace {
uint32_t Get_32(const std::vector<uint8_t>& bytes, size_t at, bool big_endian)
{
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) value |= uint32_t(bytes[at + (big_endian ? 3 - i : i)]) << (8 * i);
    return value;
}

// Where the chain of extensions behind the fixed header ends: each is its size (a multiple of 16,
// at least 16), its code, and its data.
size_t Extensions_End(const std::vector<uint8_t>& header, size_t fixed, bool big_endian)
{
    size_t at = fixed + EXTENSION_FLAG_BYTES;
    if (header[fixed] == 0) return at;
    while (at + 8 <= header.size()) {
        const uint32_t size = Get_32(header, at, big_endian);
        if (size < 16 || size % 16 != 0 || size > header.size() - at) break;
        at += size;
    }
    return at;
}
}  // namespace

std::vector<uint8_t> Marked_Header(std::vector<uint8_t> header, const Source_Info& source, bool one_file,
                                   const Lossy_Mark& mark)
{
    const bool two = source.nifti_version == 2;
    const size_t fixed = two ? sizeof(nifti_2_header) : sizeof(nifti_1_header);
    if (header.size() < fixed)
        throw Codec_Error("the kept header is " + std::to_string(header.size()) + " bytes long, shorter than NIfTI's");
    header.resize(std::max(header.size(), fixed + EXTENSION_FLAG_BYTES));
    constexpr size_t DESCRIP = 80;
    const size_t descrip_at = two ? offsetof(nifti_2_header, descrip) : offsetof(nifti_1_header, descrip);
    std::fill_n(header.begin() + std::ptrdiff_t(descrip_at), DESCRIP, 0);
    std::copy_n(mark.descrip.begin(), std::min(mark.descrip.size(), DESCRIP - 1),
                header.begin() + std::ptrdiff_t(descrip_at));

    constexpr uint32_t COMMENT_CODE = 6;
    std::vector<uint8_t> extension((8 + mark.comment.size() + 1 + 15) / 16 * 16);  // a text ended by a zero
    Put(extension, 0, extension.size(), 4, source.big_endian);
    Put(extension, 4, COMMENT_CODE, 4, source.big_endian);
    std::copy(mark.comment.begin(), mark.comment.end(), extension.begin() + 8);
    const size_t end = Extensions_End(header, fixed, source.big_endian);
    header[fixed] = 1;
    header.insert(header.begin() + std::ptrdiff_t(end), extension.begin(), extension.end());
    if (header.size() > MAX_KEPT_BYTES) throw Codec_Error("the marked header is longer than 64 MiB");
    if (one_file) {
        if (two)
            Put(header, offsetof(nifti_2_header, vox_offset), header.size(), 8, source.big_endian);
        else
            Put(header, offsetof(nifti_1_header, vox_offset), std::bit_cast<uint32_t>(float(header.size())), 4,
                source.big_endian);
    }
    return header;
}
