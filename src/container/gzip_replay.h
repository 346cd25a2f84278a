// A gzip stream made again byte for byte. Most .nii.gz files come from zlib: the deflate settings
// (level, strategy, memory level, window) and the member's header (name, time, flags, system, extra
// fields) are found by recompressing the source's content, kept in a container, and used to write
// the same bytes on decompression.
//
// The settings as a container keeps them (`gzip_settings`), every field a byte but the header:
//   0   layout, 1
//   1   zlib level, 0 to 9
//   2   zlib strategy: 0 default, 1 filtered, 2 Huffman only, 3 run lengths, 4 fixed codes
//   3   zlib memory level, 1 to 9
//   4   window bits, 9 to 15
//   5   the gzip member's header as it was, to the end: ID1 ID2 CM FLG MTIME(4) XFL OS, then the
//       extra field, name, comment and header CRC that FLG announces
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct Gzip_Settings {
    int level = 6;
    int strategy = 0;
    int memory_level = 8;
    int window_bits = 15;
    std::vector<uint8_t> header{0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};  // what zlib's gzopen writes
};

// The packed settings that reproduce the gzip file at `path` exactly, checked by a full
// recompression; empty where none of the likely ones does (another compressor, several members,
// bytes after the member). Throws Codec_Error where the file cannot be read.
std::vector<uint8_t> Find_Gzip_Settings(const std::string& path);

std::vector<uint8_t> Pack_Gzip_Settings(const Gzip_Settings& settings);
// Refuses (Codec_Error naming `what`) packed settings that no search records.
Gzip_Settings Unpack_Gzip_Settings(const std::vector<uint8_t>& packed, const std::string& what);
// "zlib level 6, default strategy, memory level 8, window 2^15"
std::string Describe_Gzip_Settings(const Gzip_Settings& settings);

// A file written in pieces, plain or as one gzip member with the given settings. An unfinished
// file is removed by the destructor, so that no part of a file passes for all of it.
class Gzip_Writer {
  public:
    Gzip_Writer(const std::string& path, const Gzip_Settings* settings);  // settings null: plain
    ~Gzip_Writer();
    Gzip_Writer(const Gzip_Writer&) = delete;
    Gzip_Writer& operator=(const Gzip_Writer&) = delete;

    void write(const uint8_t* data, size_t size);
    void finish();  // the deflate stream's end and the trailer; closes the file

  private:
    void put(const uint8_t* data, size_t size);
    void deflate_some(int flush);

    std::string path;
    FILE* file = nullptr;
    void* stream = nullptr;  // the z_stream of a gzip file
    uint32_t crc = 0;
    uint32_t length = 0;  // of the content, modulo 2^32 as gzip's trailer keeps it
};
