// How the 3D volumes of a NIfTI source become the format's coded streams and come back: slabs of
// slices, padding to the sizes the format takes, the level counts, and the shift of the values
// into the unsigned range of one or two bytes per pixel.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zv3/zv3.h"
#include "zv3_container.h"

// Smallest pixels per line and lines that the format codes; narrower frames repeat their edge.
constexpr uint32_t MIN_FRAME_SIDE = ZV3_MIN_SIDE;
// The largest slices the format codes.
constexpr uint64_t MAX_FRAME_SIDE = ZV3_MAX_SIDE;
// Most slices in a slab: the largest multiple of 8 that the format's 255 frames take, so that up
// to three temporal levels never pad a slab beyond them.
constexpr uint32_t MAX_SLAB_SLICES = ZV3_MAX_FRAMES / 8 * 8;

// The slices that slabs cut on request come in: the frames that the `fixed` temporal levels pad
// to a multiple of, else the most that `--levels auto` pads to (for two temporal levels).
uint32_t Slab_Step(const zv3::Levels* fixed);

// The first slice and the slice count of each slab of a volume of nz slices. As few as the slab
// limit allows: equal slabs, the last one shorter. More when `requested` is above that (slabs coded
// and decoded at once; at most nz / step, rounded up): that many, each a whole number of `step`
// slices but the last one, as equal as that allows, the longer ones first, so that the slabs pad to
// no more frames than one slab of the volume would.
std::vector<std::pair<uint32_t, uint32_t>> Slabs(uint64_t nz, uint64_t requested, uint32_t step);

// Frames coded for `slices` slices with `temporal` levels: the next multiple of 2^temporal that
// keeps at least 4 frames for the last temporal split.
uint32_t Padded_Frames(uint32_t slices, int temporal);

// Checks level counts given for a stream of this size; errors name the stream and list the allowed ones.
void Check_Levels(uint32_t width, uint32_t height, uint32_t slices, zv3::Levels levels, size_t stream);

// The streams of a source: the geometry of every slab (Slabs with `slabs` requested) of every
// volume, with the level counts when they are `fixed` (checked), else to be chosen from the values.
std::vector<Stream_Record> Plan_Streams(const Source_Info& source, const zv3::Levels* fixed, uint64_t slabs);

// Bytes of one stored value of a NIfTI datatype that can be coded; 0 for any other.
uint16_t Stored_Bytes(int16_t datatype);

// Refuses the stored values of one volume that cannot be coded: floats that are not integers
// (fractional, non-finite, negative zero) and uint64 values above 2^63.
void Check_Values(const Source_Info& source, const std::vector<uint8_t>& bytes, uint64_t volume,
                  const std::string& file);
// The stored values of one volume as integers, checked as Check_Values does: for comparisons.
std::vector<int64_t> Volume_Values(const Source_Info& source, const std::vector<uint8_t>& bytes, uint64_t volume,
                                   const std::string& file);

// The samples of a stream (its slab padded), straight from the stored bytes of its volume (which
// Check_Values has passed), after fixing the stream's value offset and pixel size from its values,
// and its levels and frames where the plan left them open; refuses a span of more than 65536 values.
zv3::Volume Stream_Volume(const Source_Info& source, const std::vector<uint8_t>& bytes, Stream_Record& stream,
                          const std::string& file);
// The level counts that `--levels auto` would choose for a volume coded as it is, frames unpadded
// (what the Python package's encode takes for no levels); refuses a volume that no levels fit.
zv3::Levels Automatic_Levels(const zv3::Volume& volume);
// The largest difference between the stored values that the samples a stream was coded from and a
// decoding of them stand for, over the slab's voxels (its padding aside).
uint64_t Slab_Max_Error(const Source_Info& source, const Stream_Record& stream, const zv3::Volume& coded,
                        const zv3::Volume& decoded);
// The largest difference between the stored values of two volumes' bytes, over `count` voxels from `first`.
uint64_t Stored_Max_Error(const Source_Info& source, const std::vector<uint8_t>& a, const std::vector<uint8_t>& b,
                          size_t first, size_t count);
// Puts a decoded stream's values back into the stored bytes of its volume (sized for the volume),
// in the source's type and byte order; a lossy decoding's values beyond the type's range are held at its ends.
void Place_Stream(const Source_Info& source, const zv3::Volume& decoded, const Stream_Record& stream,
                  std::vector<uint8_t>& bytes);
