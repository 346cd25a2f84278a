// The .zv3 container: the coded streams of a NIfTI source, each checked by CRC-32, then what is kept
// of the source and its layout. Every integer is little-endian with the width its field names:
//
//   0   magic "\x89ZV3\r\n\x1a\n"                      8 bytes
//   8   container version (1 to 3: the oldest that holds its fields) u16
//   10  reserved, 0                                    u16
//   12  metadata length M                              u32
//   16  metadata offset O                              u64
//   24  CRC-32 of bytes 0 .. 23                        u32
//   28  each stream in order: its coded bytes in chunks of 64 KiB (the last one shorter), each chunk
//       followed by the CRC-32 of that chunk (u32)
//   O   metadata (below)                               M bytes
//   O+M CRC-32 of the metadata                         u32, the end of the file
//
// Metadata: the source (Source_Info, field by field in declaration order; byte vectors as a u64
// length then the bytes, vectors of records as a u64 count then the records), the nominal slab
// slices (u32), the stream count (u32), then each Stream_Record field by field in declaration order.
// The kinds' stream bytes and kind_data are laid out in stream_kinds.h.
// Fields marked "version 2" are absent from version 1 and those marked "version 3" from versions 1
// and 2, whose readers take their defaults; a writer writes version 3 only where a stream's layout
// needs it, so that files of one slice a frame stay readable by the readers of version 2. The
// metadata comes last because the tail of a source is known only once the source is read; the
// prefix is written last, so an unfinished file has none.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "zv3/zv3.h"

// A value's bits as those of another type of their size: the WebAssembly build's C++ library has
// no std::bit_cast.
template <class To, class From>
To Bit_Copy(const From& from)
{
    static_assert(sizeof(To) == sizeof(From));
    To to;
    std::memcpy(&to, &from, sizeof to);
    return to;
}

// The container's errors are the library's exception, with the message to print.
using zv3::Codec_Error;

// What is kept of the source file so that its decompression gives it back.
struct Source_Info {
    uint8_t nifti_version = 1;  // 1 or 2
    uint8_t pair = 0;           // 1: a .hdr/.img pair, 0: one .nii file
    uint8_t gzipped = 0;        // the source was gzip-compressed
    uint8_t big_endian = 0;     // byte order of the voxel data (and of the header)
    int16_t datatype = 0;       // NIfTI datatype code
    uint16_t bytes_per_voxel = 0;
    uint64_t nx = 0, ny = 0, nz = 0;  // the first three dimensions (1 where absent)
    uint64_t volumes = 1;             // product of dimensions 4 to 7: the time points, 3D volumes
    std::vector<uint8_t> header;      // every byte before the voxel data (.nii), or the whole .hdr file
    std::vector<uint8_t> tail;        // bytes after the voxel data of a .nii file
    // Version 2: how the source's gzip stream is made again byte for byte (its header, deflate
    // settings; their layout in gzip_replay.h); empty where not gzipped or no settings reproduce it.
    std::vector<uint8_t> gzip_settings{};
};

// How a stream's bytes code its slab. Version 1 knows only `image`.
enum class Stream_Kind : uint8_t {
    image = 0,                  // the core coder's stream of the samples
    image_with_background = 1,  // a lossless mask of the background, then the core coder's stream
    labels = 2,                 // a general-purpose lossless coding of the values
    float_bits = 3,             // float values split into parts coded apart, lossless to the bit
};
constexpr uint8_t STREAM_KINDS = 4;

// How a stream's frames hold the source's slices. Versions 1 and 2 know only `slices`.
enum class Stream_Layout : uint8_t {
    slices = 0,  // one slice a frame, of one volume
    mosaic = 1,  // slices side by side: each volume's slices in turn, then the next volume's
    series = 2,  // slices side by side: each slice's time series in turn, then the next slice's
};
constexpr uint8_t STREAM_LAYOUTS = 3;

// Where a bit plane's coding ends in a stream, and the error of a decoding that stops there.
struct Plane_Mark {
    uint64_t end = 0;        // coded bytes up to the end of the plane
    uint64_t max_error = 0;  // largest absolute error of the decoded source values
    uint64_t psnr_bits = 0;  // the PSNR in dB (double, as its bits); infinite where exact
    bool operator==(const Plane_Mark&) const = default;
};

// Marks an unknown error (a stream coded without its decoding checked).
constexpr uint64_t UNKNOWN_ERROR = UINT64_MAX;

// One coded stream: a slab of slices of one 3D volume, as the format codes it.
struct Stream_Record {
    uint32_t volume = 0;       // index of the 3D volume (time point)
    uint32_t first_slice = 0;  // first source slice of the slab
    uint32_t slices = 0;       // source slices in the slab
    uint32_t frames = 0;       // frames coded: the slices and their mirrored padding
    uint32_t width = 0;        // pixels per line coded: nx and its padding
    uint32_t height = 0;       // lines coded: ny and its padding
    uint8_t pel_bytes = 1;
    uint8_t spatial_levels = 0;
    uint8_t temporal_levels = 0;
    uint8_t complete = 0;      // 1: every bit plane is coded (lossless)
    int64_t value_offset = 0;  // source value of coded sample 0
    uint64_t byte_budget = 0;  // the budget the stream was coded or cut with; 0: none
    uint64_t offset = 0;       // where its first chunk starts in the file
    uint64_t length = 0;       // coded bytes, without the chunks' CRCs
    // Version 2:
    uint8_t kind = uint8_t(Stream_Kind::image);
    uint8_t has_source_crc = 0;          // 1: source_crc holds; a complete stream decoded whole must reproduce it
    uint32_t source_crc = 0;             // CRC-32 of the slab's stored source bytes, in the source's order
    uint64_t max_error = UNKNOWN_ERROR;  // largest absolute error of the whole stream's decoding
    std::vector<uint8_t> kind_data{};    // what the kind needs besides the coded bytes
    std::vector<Plane_Mark> planes{};    // the progressive index; empty where it was not recorded
    // Version 3: how the frames hold the source's voxels (stream_layout.h).
    uint8_t layout = 0;         // a Stream_Layout
    uint32_t volume_count = 1;  // volumes from `volume` whose slices the stream holds
    uint16_t tiles_x = 1;       // slices side by side in a frame
    uint16_t tiles_y = 1;       // rows of them
};

struct Container_Metadata {
    uint16_t version = 2;  // of the container read; a writer writes the oldest that holds its fields
    Source_Info source;
    uint32_t slab_slices = 0;
    std::vector<Stream_Record> streams;
};

constexpr uint32_t CHUNK_BYTES = 64 * 1024;

// Bytes of the stream in the file: its coded bytes and a CRC per chunk.
uint64_t Stored_Length(uint64_t coded_length);

// Writes a container into an open, seekable file, from its start: a prefix of zeros, the streams in
// order, then the metadata with their offsets and lengths, then the prefix. A layout that the reader
// would refuse is refused at once; fields that the coding decides (value offsets, levels, the
// source's tail) may change through metadata() until finish(), which checks them again.
class Container_Writer {
  public:
    Container_Writer(FILE* file, const std::string& name, Container_Metadata layout);
    // Stream `index` must be the next one; sets its offset and length.
    void write_stream(size_t index, const std::vector<uint8_t>& coded);
    void finish();  // writes the metadata and the prefix; the file is then complete (the caller closes it)
    // After finish(), writes the metadata again, as metadata() now holds it (a stream's index).
    void rewrite_metadata();
    Container_Metadata& metadata() { return layout; }

  private:
    void write_metadata();

    FILE* file;
    std::string name;  // for messages
    Container_Metadata layout;
    size_t next = 0;
    uint64_t position = 0;
    bool finished = false;
};

// Where the metadata lies: its offset and length, and the container's version, from the prefix.
struct Metadata_Place {
    uint64_t offset;
    uint32_t length;
    uint16_t version;
};
constexpr uint64_t CONTAINER_PREFIX_BYTES = 28;  // magic, version, reserved, metadata length and offset, their CRC

// Checks the magic, the version and the CRC of the first `present` bytes of a container of `size`
// bytes (named `name` in messages); the metadata must end the file.
Metadata_Place Parse_Prefix(const uint8_t* prefix, size_t present, uint64_t size, const std::string& name);
// The metadata from its bytes and their CRC (`size` is the place's length and 4), checked as the
// reader checks it, the streams' places against the metadata's.
Container_Metadata Parse_Metadata(const uint8_t* bytes, size_t size, const Metadata_Place& place,
                                  const std::string& name);
// The coded bytes of the `size` stored bytes at the start of a stream of `length` coded bytes (named
// `what` in messages): every whole chunk checked by its CRC, a last partial one taken as it is, so
// that a reader may decode a prefix before its chunk has arrived.
std::vector<uint8_t> Coded_Prefix(const uint8_t* stored, uint64_t size, uint64_t length, const std::string& what);

// Reads and checks a container: magic, version, the CRCs of the prefix and of the metadata, and that
// the file holds exactly the streams the metadata describes. Every read of coded bytes checks the CRC of each chunk it
// reads.
class Container_Reader {
  public:
    // `shown` names the file in messages (the output that a temporary file becomes).
    explicit Container_Reader(const std::string& path, const std::string& shown = "");
    ~Container_Reader();
    Container_Reader(const Container_Reader&) = delete;
    Container_Reader& operator=(const Container_Reader&) = delete;

    const Container_Metadata& metadata() const { return layout; }
    // The first `bytes` coded bytes of stream `index` (all of them when bytes is at least its length).
    // Reads are positioned, so several threads may read streams at once.
    std::vector<uint8_t> read_stream(size_t index, uint64_t bytes = UINT64_MAX) const;
    uint64_t file_size() const { return size; }
    const std::string& path() const { return name; }

  private:
    FILE* file = nullptr;
    std::string name;
    Container_Metadata layout;
    uint64_t size = 0;
};
