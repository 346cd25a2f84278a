// The kinds of stream beside the core coder's: how each codes a slab of a volume and decodes it
// from bytes in memory. The layout of each kind's bytes and of its `kind_data`:
//
// image: the core coder's stream of the samples (value - value_offset); kind_data empty.
//
// The kinds of samples (image, image_with_background, labels) may end their kind_data with a
// scale of the values (9 bytes; Value_Scale): its form (u8: 1 integer step, 2 real step), then the
// step (i64, or the bits of an f64). Values are then value_offset + sample x step, or
// (value_offset + sample) x step rounded to the stored float type (`--quantize`, within half a
// step); without it, value_offset + sample.
//
// image_with_background: the voxels at the slab's lowest value (sample 0, the background) are
//   coded as a mask, then the samples with every background voxel set to one fill value by the
//   core coder; decoding sets the mask's voxels back to sample 0. The bytes: the mask's coding
//   first, so that every prefix of the stream that reaches the core coder's holds the whole mask,
//   then the core coder's stream. The mask is the voxels' 0/1 values (x fastest, then y, then the
//   slices), coded by the mask coder (mask_coder.h); files of the first form hold them as run
//   lengths (Run_Lengths, one byte a value) coded by the general-purpose coder, and end their
//   fields at 18. kind_data (little-endian):
//     0  fill sample                              u16
//     2  bytes of the mask's run lengths           u64  (0: not run lengths)
//     10 coded bytes of the mask                   u64  (the core coder's stream follows them)
//     18 the mask's coding: 1 the mask coder       u8
//     19 CRC-32 of the mask's 0/1 bytes            u32
//   A budget (byte_budget, a rate) counts the mask's bytes too.
//
// labels: the samples coded by the general-purpose coder, never lossily. kind_data:
//     0  form: 0 the samples (pel_bytes each, little-endian), 1 their run lengths   u8
//     1  bytes of the run lengths (0 for form 0)                                    u64
//   Run lengths where the mean run is 100 voxels or longer: on the sparsest atlases they code 2 to
//   22 % smaller, on the others up to 30 % larger.
//
// float_bits: the stored values' bits, lossless to the bit (NaN payloads, infinities, -0 too),
//   as order-preserving keys (floats: the sign bit set on positive values, every bit flipped on
//   negative ones; signed integers: the sign bit flipped), split into a high part, the top 16 bits
//   (8 for one-byte values) minus value_offset as samples of pel_bytes, and a low part, the other
//   bytes of each key as planes (the most significant first, each plane's voxels in the order of
//   their high parts, ties in voxel order), coded by the general-purpose coder. The bytes: the
//   high part's coding, then the low part's. kind_data:
//     0  the high part's coder: 0 the core coder (the record's geometry and levels), 1 the
//        general-purpose coder of the samples (pel_bytes each, little-endian), 2 the core coder
//        with a background, as image_with_background codes it                        u8
//     1  coded bytes of the high part                                                 u64
//     9  for coder 2: the 23 (first form: 18) bytes of image_with_background's kind_data
//   On inia19-t1-brain (80 % background): 4.43 bits per voxel, 1.3 of them the high part.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "volume_streams.h"
#include "zv3/zv3.h"
#include "zv3_container.h"

// What `--kind` asks: a kind for every stream, or the choice by the data.
enum class Kind_Choice { automatic, image, background, labels, float_bits };

// The choice that a name of `--kind` gives (auto, image, background, labels, float), or none.
std::optional<Kind_Choice> Kind_Named(const std::string& name);
extern const char* const KIND_NAMES;  // the names, for messages

// The shortest name of a stream kind, as info shows it.
const char* Kind_Name(uint8_t kind);

// The coded bytes of one stream and its kind's parameters.
struct Coded_Stream {
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> kind_data;
};

// Chooses the kind of one stream of a volume (its stored bytes), where `choice` leaves it open,
// and fixes the record's kind, value offset, pixel size, levels, budget and completeness; returns
// the coding, which any thread may run. `budget` above 0 is the stream's byte budget from a rate,
// which only the core coder's kinds take: the others are coded losslessly.
struct Kind_Options {
    Kind_Choice choice = Kind_Choice::automatic;
    std::optional<double> quantize;  // floats rounded to multiples of this step (above 0) and coded as samples
};
std::function<Coded_Stream()> Prepare_Stream(const Source_Info& source, const std::vector<uint8_t>& bytes,
                                             Stream_Record& stream, const Kind_Options& kinds,
                                             const zv3::Encode_Options& coding, long budget, const std::string& file);

// A stream of a kind other than image decoded from its coded bytes, up to `budget` bytes.
struct Kind_Decoding {
    std::vector<uint16_t> samples;  // labels and image_with_background: the slab's samples, x fastest
    std::vector<uint8_t> words;     // float_bits: the slab's stored values as little-endian words
    uint64_t bytes_read = 0;        // coded bytes that the decoding read
    bool stopped = false;           // the budget stopped the decoding before the stream's end
    Value_Scale scale;              // of the samples
};
// `max_bytes` bounds the memory that a damaged record may claim. Errors name stream `index`.
Kind_Decoding Decode_Kind(const Source_Info& source, const Stream_Record& stream, const std::vector<uint8_t>& coded,
                          long budget, int threads, size_t max_bytes, size_t index);
void Place_Kind(const Source_Info& source, const Kind_Decoding& decoded, const Stream_Record& stream,
                std::vector<uint8_t>& bytes);

// The core coder's plain streams, which every prefix decodes and the index marks.
bool Plain_Image(const Stream_Record& stream);

// The coded bytes at the start of a stream that every decoding of it takes whole: none of the core
// coder's, a background's mask, all of a general-purpose coding. A reader's first prefix holds them.
uint64_t Whole_Lead(const Stream_Record& stream);

// Decodes the coded bytes of stream `index`, of any kind, up to `budget` into the stored bytes of
// its volume; returns the coded bytes read. Each stream places its own slices, so that streams
// decoded at once never write the same bytes. A plain image's decoding tells `plane_ends` where
// given (zv3::Decode_Options::plane_ends).
uint64_t Decode_Stream_Into(const Source_Info& source, const Stream_Record& stream, const std::vector<uint8_t>& coded,
                            long budget, int threads, size_t max_bytes, size_t index, std::vector<uint8_t>& bytes,
                            std::vector<size_t>* plane_ends = nullptr);

// What info shows of a stream's kind: its name, and the step of its values where it has one.
std::string Kind_Text(const Stream_Record& stream);
// The largest error of a complete decoding of the stream: half a quantization's step, else 0.
double Quantization_Error(const Stream_Record& stream);
// Whether a stream decoded whole gives back its source's values: coded complete and not quantized.
bool Decodes_Exactly(const Stream_Record& stream);

// Refuses a core coder's stream whose header does not give the record's frames: a damaged or
// crafted container whose streams disagree with its metadata.
void Check_Core_Header(const zv3::Header& coded, const Source_Info& source, const Stream_Record& stream, size_t index);
