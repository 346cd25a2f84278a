// NIfTI files for tests, assembled byte by byte at the offsets of nifticlib's header structs: one
// .nii (plain or gzipped) or a .hdr/.img pair, either byte order, NIfTI-1 or NIfTI-2, with an
// extension and bytes after the voxels.
#ifndef NIFTI_SUPPORT_H
#define NIFTI_SUPPORT_H

#include <gtest/gtest.h>
#include <nifti/nifti1.h>
#include <nifti/nifti2.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "test_support.h"

static_assert(std::endian::native == std::endian::little, "the test files are assembled on a little-endian host");

enum class Layout { Nii, Nii_Gz, Pair, Pair_Img_Gz };

// A NIfTI file, its header assembled from these fields; its voxels are random (Voxels) or given.
struct Nifti_Case {
    const char* name;
    int version;
    int datatype;
    int bytes_per_voxel;
    std::vector<int64_t> dims;
    bool big_endian = false;
    std::string extension = "";  // the data of one comment extension; empty: none
    std::string tail = "";       // after the voxels of the .nii, or of the .img
    Layout layout = Layout::Nii;
    const char* open = "source.nii";  // the name the reader is given
    const char* output = ".nii";
    double scl_slope = 0, scl_inter = 0;  // kept in the header, never applied
};

// A case prints as its name, which the names of listed tests then show.
inline void PrintTo(const Nifti_Case& c, std::ostream* os)
{
    *os << c.name;
}

template <typename T>
void Put(std::string& bytes, size_t at, T value, bool big_endian)
{
    auto raw = std::bit_cast<std::array<char, sizeof(T)>>(value);
    if (big_endian) std::reverse(raw.begin(), raw.end());
    std::copy(raw.begin(), raw.end(), bytes.begin() + std::ptrdiff_t(at));
}

inline int64_t Dim(const Nifti_Case& c, size_t d)
{
    return d == 0 ? int64_t(c.dims.size()) : d <= c.dims.size() ? c.dims[d - 1] : 1;
}

template <typename Header>
std::string Fixed_Header(const Nifti_Case& c, std::string_view magic, int64_t vox_offset)
{
    using Dim_Type = std::remove_all_extents_t<decltype(Header::dim)>;
    using Real = std::remove_all_extents_t<decltype(Header::pixdim)>;
    const bool big = c.big_endian;
    std::string header(sizeof(Header), '\0');
    Put<int32_t>(header, offsetof(Header, sizeof_hdr), sizeof(Header), big);
    for (size_t d = 0; d < 8; ++d) {
        Put(header, offsetof(Header, dim) + d * sizeof(Dim_Type), Dim_Type(Dim(c, d)), big);
        Put(header, offsetof(Header, pixdim) + d * sizeof(Real), Real(1), big);
    }
    Put<int16_t>(header, offsetof(Header, datatype), int16_t(c.datatype), big);
    Put<int16_t>(header, offsetof(Header, bitpix), int16_t(8 * c.bytes_per_voxel), big);
    Put(header, offsetof(Header, vox_offset), decltype(Header::vox_offset)(vox_offset), big);
    Put(header, offsetof(Header, scl_slope), Real(c.scl_slope), big);
    Put(header, offsetof(Header, scl_inter), Real(c.scl_inter), big);
    std::copy(magic.begin(), magic.end(), header.begin() + offsetof(Header, magic));
    return header;
}

// One comment extension: its size (a multiple of 16) and code, then the text padded with zeros.
inline std::string Extension(const Nifti_Case& c)
{
    std::string extension(8, '\0');
    Put<int32_t>(extension, 4, 6, c.big_endian);  // the code of a comment
    extension += c.extension;
    extension.resize((extension.size() + 15) / 16 * 16, '\0');
    Put<int32_t>(extension, 0, int32_t(extension.size()), c.big_endian);
    return extension;
}

// The header of the case as one file (`single`) or as the .hdr of a pair, which many writers end at
// the fixed header when there are no extensions.
inline std::string Header(const Nifti_Case& c, bool single)
{
    using namespace std::string_view_literals;
    const std::string extensions = c.extension.empty() ? "" : Extension(c);
    const bool two = c.version == 2;
    const size_t flag_at = two ? sizeof(nifti_2_header) : sizeof(nifti_1_header);
    const int64_t vox_offset = single ? int64_t(flag_at + 4 + extensions.size()) : 0;
    std::string header =
        two ? Fixed_Header<nifti_2_header>(c, single ? "n+2\0\r\n\032\n"sv : "ni2\0\r\n\032\n"sv, vox_offset)
            : Fixed_Header<nifti_1_header>(c, single ? "n+1\0"sv : "ni1\0"sv, vox_offset);
    if (single || !extensions.empty())
        header += std::string(1, extensions.empty() ? '\0' : '\1') + std::string(3, '\0');
    return header + extensions;
}

inline uint64_t Volume_Bytes(const Nifti_Case& c)
{
    return uint64_t(Dim(c, 1) * Dim(c, 2) * Dim(c, 3) * c.bytes_per_voxel);
}

inline uint64_t Volumes(const Nifti_Case& c)
{
    return uint64_t(Dim(c, 4) * Dim(c, 5) * Dim(c, 6) * Dim(c, 7));
}

// Random voxel bytes, the same for the same datatype and rank.
inline std::string Voxels(const Nifti_Case& c)
{
    Random random{uint64_t(c.datatype) * 1000 + c.dims.size()};
    std::string voxels(Volume_Bytes(c) * Volumes(c), '\0');
    for (char& byte : voxels) byte = char(random.next());
    return voxels;
}

// The case as one .nii file holding `voxels`: the file a pair becomes, too.
inline std::string Nii_Bytes(const Nifti_Case& c, const std::string& voxels)
{
    return Header(c, true) + voxels + c.tail;
}

inline std::string Nii_Bytes(const Nifti_Case& c)
{
    return Nii_Bytes(c, Voxels(c));
}

inline void Write_Gzip(const std::string& path, const std::string& bytes)
{
    gzFile file = gzopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(gzwrite(file, bytes.data(), unsigned(bytes.size())), int(bytes.size()));
    ASSERT_EQ(gzclose(file), Z_OK);
}

// A file's bytes, gunzipped when it is gzip-compressed.
inline std::string Content(const std::string& path)
{
    gzFile file = gzopen(path.c_str(), "rb");
    std::string bytes;
    char buffer[4096];
    for (int got; file != nullptr && (got = gzread(file, buffer, sizeof buffer)) > 0;)
        bytes.append(buffer, size_t(got));
    if (file != nullptr) gzclose(file);
    return bytes;
}

inline bool Is_Pair(const Nifti_Case& c)
{
    return c.layout == Layout::Pair || c.layout == Layout::Pair_Img_Gz;
}

inline bool Is_Gzipped(const Nifti_Case& c)
{
    return c.layout == Layout::Nii_Gz || c.layout == Layout::Pair_Img_Gz;
}

// Writes the case's files (named source.*) holding `voxels`; returns their size on disk.
inline uint64_t Write_Source(const Nifti_Case& c, const Temp_Folder& folder, const std::string& voxels)
{
    const bool pair = Is_Pair(c);
    const std::string data_name = c.layout == Layout::Nii      ? "source.nii"
                                  : c.layout == Layout::Nii_Gz ? "source.nii.gz"
                                  : c.layout == Layout::Pair   ? "source.img"
                                                               : "source.img.gz";
    const std::string data = pair ? voxels + c.tail : Nii_Bytes(c, voxels);
    if (Is_Gzipped(c))
        Write_Gzip(folder.file(data_name), data);
    else
        Write_File(folder.file(data_name), data);
    if (pair) Write_File(folder.file("source.hdr"), Header(c, false));
    return std::filesystem::file_size(folder.file(data_name)) +
           (pair ? std::filesystem::file_size(folder.file("source.hdr")) : 0);
}

inline uint64_t Write_Source(const Nifti_Case& c, const Temp_Folder& folder)
{
    return Write_Source(c, folder, Voxels(c));
}

#endif
