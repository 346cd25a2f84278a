// NIfTI-1 and NIfTI-2 files in and out: .nii, .nii.gz and .hdr/.img pairs (the .img possibly
// gzipped), either byte order. The header is parsed by nifticlib; the bytes move through zlib, so
// that the header, its extensions and the voxel data are kept exactly as they are in the file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gzip_replay.h"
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
    // The file of the voxel data (the .nii, or the .img of a pair), whose gzip settings a compression looks for.
    const std::string& data_path() const { return path; }
    // Size of the source file(s) on disk, for ratios.
    uint64_t file_bytes() const { return disk_bytes; }

  private:
    void* data = nullptr;  // the gzFile of the voxel data (the .nii file, or the .img of a pair)
    std::string path;      // of the voxel data, which messages name
    Source_Info source;
    uint64_t volumes_read = 0;
    uint64_t disk_bytes = 0;
};

// Where a decompression writes: one .nii or .nii.gz file, or a pair's .hdr and its data file.
struct Nifti_Output {
    std::string path;       // the .nii, .nii.gz or .hdr
    std::string data_path;  // a pair's .img or .img.gz; empty for one file
    bool gzipped = false;   // the file of the voxels is gzip-compressed
};

// The output that a name asks for: .nii, .nii.gz, or .hdr with its .img (.img.gz where the source
// was a pair with gzipped data, so that a pair comes back as it was). Other names are refused.
Nifti_Output Nifti_Output_For(const std::string& path, const Source_Info& source);

// What a lossy decoding tells its readers, so that none takes its voxels for the source's: a text
// in descrip and a comment extension (code 6) with the rate, the largest error and the source's checksum.
struct Lossy_Mark {
    std::string descrip;
    std::string comment;
};

// Writes a NIfTI file from a source's kept header and its volumes in order: the header bytes as they
// were, or turned into those of the other form (one file from a pair, a pair from one file), marked
// where the decoding is lossy; then each volume's bytes; then the tail. A gzip output whose form is
// the source's is written with the source's gzip settings where they were found, so that a lossless
// decoding gives the source's bytes. A file that is not finished is removed.
class Nifti_Writer {
  public:
    // source is read again by finish()
    Nifti_Writer(const Nifti_Output& output, const Source_Info& source, const Lossy_Mark* mark = nullptr);
    Nifti_Writer(const std::string& path, const Source_Info& source);  // the output that path asks for
    ~Nifti_Writer();
    Nifti_Writer(const Nifti_Writer&) = delete;
    Nifti_Writer& operator=(const Nifti_Writer&) = delete;

    void write_volume(const std::vector<uint8_t>& bytes);
    void finish();  // writes the tail and closes the file(s); errors say what could not be written

  private:
    const Source_Info& source;
    std::unique_ptr<Gzip_Writer> header_file;  // a pair's .hdr; null for one file
    std::unique_ptr<Gzip_Writer> data_file;
};

// Refuses an output name that ends in none of .nii, .nii.gz and .hdr.
void Check_Nifti_Name(const std::string& path);

// The header bytes of one .nii file for the header of a .hdr/.img pair: the magic of a single file
// and a voxel offset behind the header and its extensions (a multiple of 16).
std::vector<uint8_t> Single_File_Header(const Source_Info& source);

// The .hdr of a pair for the header of one .nii file: the magic of a pair, a voxel offset of 0, the
// extensions kept.
std::vector<uint8_t> Pair_Header(const Source_Info& source);

// The header with descrip and a comment extension of the mark; `one_file`: its voxel offset moves
// behind the new extension.
std::vector<uint8_t> Marked_Header(std::vector<uint8_t> header, const Source_Info& source, bool one_file,
                                   const Lossy_Mark& mark);
