// NIfTI-1 and NIfTI-2 files in and out: .nii, .nii.gz and .hdr/.img pairs (the .img possibly
// gzipped), either byte order. The header is parsed by nifticlib; the bytes move through zlib, so
// that the header, its extensions and the voxel data are kept exactly as they are in the file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zv3_container.h"

// Datatypes whose values can be coded when they are integers: the NIfTI codes of uint8, int8,
// uint16, int16, int32, uint32, int64, uint64, float32 and float64.
bool Codable_Datatype(int datatype);

// Reads a NIfTI file volume after volume (a volume: nx * ny * nz voxels, the 3D image of one time
// point), with only one volume's bytes in memory. Errors (Codec_Error) name the file and say why:
// not a NIfTI file, truncated, a datatype that cannot be coded (complex, RGB, ...).
class Nifti_Reader {
  public:
    explicit Nifti_Reader(const std::string& path);
    ~Nifti_Reader();
    Nifti_Reader(const Nifti_Reader&) = delete;
    Nifti_Reader& operator=(const Nifti_Reader&) = delete;

    // The source's geometry, datatype, byte order and header bytes; its tail once every volume is read.
    const Source_Info& info() const { return source; }
    uint64_t volume_bytes() const { return source.nx * source.ny * source.nz * source.bytes_per_voxel; }
    // The raw bytes of the next volume, in the file's byte order; after the last volume the tail of a
    // .nii file is read into info().tail.
    void read_volume(std::vector<uint8_t>& bytes);
    // Size of the source file(s) on disk, for ratios.
    uint64_t file_bytes() const { return disk_bytes; }

  private:
    void* data = nullptr;  // the gzFile of the voxel data (the .nii file, or the .img of a pair)
    std::string path;      // of the voxel data, which messages name
    Source_Info source;
    uint64_t volumes_read = 0;
    uint64_t disk_bytes = 0;
};

// Writes a .nii (or, by its name, .nii.gz) file from a source's kept header and its volumes in
// order: the header bytes of a .nii source as they were, or a pair's .hdr turned into the header of
// one file; then each volume's bytes; then the tail. A file that is not finished is removed.
class Nifti_Writer {
  public:
    Nifti_Writer(const std::string& path, const Source_Info& source);  // source is read again by finish()
    ~Nifti_Writer();
    Nifti_Writer(const Nifti_Writer&) = delete;
    Nifti_Writer& operator=(const Nifti_Writer&) = delete;

    void write_volume(const std::vector<uint8_t>& bytes);
    void finish();  // writes the tail and closes the file; errors say what could not be written

  private:
    void* file = nullptr;  // a gzFile: transparent (plain) for .nii
    std::string path;
    const Source_Info& source;
};

// Refuses an output name that ends neither in .nii nor in .nii.gz.
void Check_Nifti_Name(const std::string& path);

// The header bytes of one .nii file for the header of a .hdr/.img pair: the magic of a single file
// and a voxel offset behind the header and its extensions (a multiple of 16).
std::vector<uint8_t> Single_File_Header(const Source_Info& source);
