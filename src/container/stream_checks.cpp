/*
 * Tests what a container claims in two steps before decoding and one after it. Check_Layout needs
 * only the metadata: it settles the source first, since the later size limits divide by its sides
 * and voxel bytes, then walks the streams in order against the position that the earlier ones
 * reached. Check_Stream_Header compares a stream's parsed header with its record, and
 * Check_Slab_Crc looks at the samples once they are placed. Nothing is kept between calls; a
 * failure leaves as a zv3::Codec_Error, with ZV3_BAD_DATA for contradictions and without it for
 * sizes beyond the memory limit.
 */
#include "stream_checks.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

#include "stream_layout.h"
#include "volume_streams.h"
#include "zv3/zv3.h"

namespace {
using std::to_string;

// Does not return, so the code after a check may rely on what the check established.
[[noreturn]] void Refuse(const std::string& file, const std::string& what)
{
    throw zv3::Codec_Error(file + ": the metadata does not describe its streams: " + what, ZV3_BAD_DATA);
}

// "volume 3", or "volumes 3 to 9".
std::string Volumes_Text(uint64_t first, uint64_t count)
{
    return count == 1 ? "volume " + to_string(first)
                      : "volumes " + to_string(first) + " to " + to_string(first + count - 1);
}

std::string Stream_Name(size_t index)
{
    return "stream " + to_string(index);
}

// A field of the kept header in the source's byte order; 0 beyond its end.
int64_t Header_Field(const Source_Info& s, size_t at, size_t width)
{
    // The zero cannot arise for the fields read below once Check_Kept_Header has found the header
    // long enough.
    if (at + width > s.header.size()) return 0;
    uint64_t v = 0;
    // Builds the value from its least significant byte up, which a big-endian field holds last:
    // bytes 01 00 at width 2 give 0 | 1 << 8 = 256.
    for (size_t i = 0; i < width; ++i) v |= uint64_t(s.header[at + (s.big_endian ? width - 1 - i : i)]) << (8 * i);
    // The fields are signed: FF FF must become -1, not 65535, so that a negative rank or side
    // fails the comparisons.
    if (width == 2) return int16_t(v);
    if (width == 4) return int32_t(v);
    return int64_t(v);
}

// The dimensions and datatype that the kept header gives, as the source's reader took them.
void Check_Kept_Header(const Source_Info& s, const std::string& file)
{
    const bool two = s.nifti_version == 2;
    // The two NIfTI versions place the same fields differently; version 2 also widens each
    // dimension from 2 to 8 bytes.
    const size_t size = two ? 540 : 348, dims_at = two ? 16 : 40, dim_bytes = two ? 8 : 2, type_at = two ? 12 : 70;
    // The header starts with its own size, which also proves the byte order: 348 read the wrong
    // way round is 1543569408.
    if (s.header.size() < size || Header_Field(s, 0, 4) != int64_t(size))
        Refuse(file,
               "the kept header is not a NIfTI-" + to_string(s.nifti_version) + " header in the source's byte order");
    const int64_t rank = Header_Field(s, dims_at, dim_bytes);
    // Entry 0 stands for the rank and is not used; dimensions beyond the rank stay 1, so a header
    // of rank 3 gives one volume.
    uint64_t dims[8] = {0, 1, 1, 1, 1, 1, 1, 1};
    // The clamp keeps a damaged rank from running past the array; the rank itself is refused
    // below.
    for (int64_t d = 1; d <= std::clamp<int64_t>(rank, 0, 7); ++d)
        dims[d] = uint64_t(Header_Field(s, dims_at + size_t(d) * dim_bytes, dim_bytes));
    uint64_t volumes = 1;
    // All dimensions after the third count as volumes: 10 x 3 in the fourth and fifth make 30.
    for (int d = 4; d <= 7; ++d) volumes *= dims[d];
    if (rank < 1 || rank > 7 || dims[1] != s.nx || dims[2] != s.ny || dims[3] != s.nz || volumes != s.volumes)
        Refuse(file, "the kept header's dimensions are not the source's " + to_string(s.nx) + " x " + to_string(s.ny) +
                         " x " + to_string(s.nz) + " x " + to_string(s.volumes));
    if (Header_Field(s, type_at, 2) != s.datatype)
        Refuse(file, "the kept header's datatype is not the source's " + to_string(s.datatype));
}

void Check_Source(const Source_Info& s, const std::string& file)
{
    const uint16_t stored = Stored_Bytes(s.datatype);
    if (stored == 0) Refuse(file, "datatype " + to_string(s.datatype) + " is none that is coded");
    if (s.bytes_per_voxel != stored)
        Refuse(file, "datatype " + to_string(s.datatype) + " has " + to_string(stored) + " bytes per voxel, not " +
                         to_string(s.bytes_per_voxel));
    if (s.nx < 1 || s.ny < 1 || s.nx > MAX_FRAME_SIDE || s.ny > MAX_FRAME_SIDE || s.nz < 1 || s.volumes < 1)
        Refuse(file, "slices of " + to_string(s.nx) + " x " + to_string(s.ny) + " voxels, " + to_string(s.nz) +
                         " slices and " + to_string(s.volumes) + " volumes are no source that is coded");
    // Dividing the limit avoids a product with an unchecked slice count, which could overflow.
    // With slices of 512 x 512 voxels of 2 bytes, 8192 slices pass and 8193 do not.
    if (s.nz > VOLUME_LIMIT / (s.nx * s.ny * stored))
        throw zv3::Codec_Error(file + ": its volumes of " + to_string(s.nx) + " x " + to_string(s.ny) + " x " +
                               to_string(s.nz) + " voxels of " + to_string(stored) +
                               " bytes need more memory than a decompression may take");
    Check_Kept_Header(s, file);
}

// The coded size of a stream (of its frames' source and record): its frames padded to the format's
// smallest side and to the frames its levels take.
// Only the core coder's kinds code frames of the record's size; the others' decodings check their
// own bytes against the slab.
void Check_Coded_Size(const Source_Info& s, const Stream_Record& r, size_t index, const std::string& file)
{
    // Applies to every kind, so it comes before the return for those that the core coder does not
    // code.
    if (r.pel_bytes != 1 && r.pel_bytes != 2)
        Refuse(file, Stream_Name(index) + " has " + to_string(r.pel_bytes) + " bytes per pixel, not 1 or 2");
    if (r.kind != uint8_t(Stream_Kind::image) && r.kind != uint8_t(Stream_Kind::image_with_background)) return;
    const uint64_t width = std::max<uint64_t>(s.nx, MIN_FRAME_SIDE), height = std::max<uint64_t>(s.ny, MIN_FRAME_SIDE);
    // Frames may be padded beyond the format's smallest side, for more spatial levels.
    if (r.width < width || r.height < height || r.width > MAX_FRAME_SIDE || r.height > MAX_FRAME_SIDE ||
        r.frames < r.slices || r.frames > 255)
        Refuse(file, Stream_Name(index) + " is coded as " + to_string(r.width) + " x " + to_string(r.height) + " x " +
                         to_string(r.frames) + " frames, not as at least " + to_string(width) + " x " +
                         to_string(height) + " x its " + to_string(r.slices) + " slices");
}
}  // namespace

// For 40 slices and 5 volumes, slabs of 25 and 15 slices with a volume count of 3 fill volumes 0
// to 2; a slab of 40 with a count of 2 then starts at volume 3 and ends the source at 3 + 2 = 5.
void Check_Layout(const Container_Metadata& m, const std::string& file)
{
    const Source_Info& s = m.source;
    Check_Source(s, file);
    if (m.streams.empty()) Refuse(file, "it has no streams");
    // The streams of a group of volumes follow each other from slice 0 to its last; the groups come
    // in order, each decoded into its volumes' bytes at once.
    uint64_t volume = 0, count = m.streams[0].volume_count, next_slice = 0;
    for (size_t k = 0; k < m.streams.size(); ++k) {
        const Stream_Record& r = m.streams[k];
        // The last group is complete, so this stream opens the next one and its own record sets
        // that group's volume count; the group's other streams must repeat it.
        if (next_slice == s.nz) {
            volume += count;
            count = r.volume_count;
            next_slice = 0;
        }
        if (r.volume != volume || r.volume_count != count || r.first_slice != next_slice || r.slices == 0)
            Refuse(file, Stream_Name(k) + " holds " + to_string(r.slices) + " slices from slice " +
                             to_string(r.first_slice) + " of " + Volumes_Text(r.volume, r.volume_count) +
                             " where slice " + to_string(next_slice) + " of " + Volumes_Text(volume, count) +
                             " comes next");
        const std::string problem = Layout_Problem(s, r);
        if (!problem.empty()) Refuse(file, Stream_Name(k) + ": " + problem);
        // Check_Source has held one volume within the limit, so the quotient is at least 1:
        // volumes of 1 GiB may be grouped by up to 4.
        if (count > VOLUME_LIMIT / (s.nx * s.ny * s.nz * s.bytes_per_voxel))
            throw zv3::Codec_Error(file + ": " + Stream_Name(k) + " holds " + to_string(count) +
                                   " volumes, more than a decompression may hold at once");
        Check_Coded_Size(Frames_Source(s, r), Frames_Record(s, r), k, file);
        next_slice += r.slices;  // within the source: the reader refuses slabs beyond it
    }
    // The loop compares a stream only with those before it, so a last group cut short or missing
    // volumes show only here.
    if (volume + count != s.volumes || next_slice != s.nz)
        Refuse(file, "its streams end at slice " + to_string(next_slice) + " of volume " +
                         to_string(volume + count - 1) + ", but the source has " + to_string(s.volumes) +
                         " volumes of " + to_string(s.nz) + " slices");
}

// Compares the coded, padded frame size, not the source's, and requires equality in every field.
void Check_Stream_Header(const Stream_Record& r, const zv3::Header& h, size_t index, const std::string& file)
{
    if (uint64_t(h.pixels_per_line) != r.width || uint64_t(h.lines) != r.height || uint64_t(h.frames) != r.frames ||
        h.bytes_per_pixel != r.pel_bytes || h.spatial_levels != r.spatial_levels ||
        h.temporal_levels != r.temporal_levels)
        Refuse(file, Stream_Name(index) + " codes " + to_string(h.pixels_per_line) + " x " + to_string(h.lines) +
                         " x " + to_string(h.frames) + " frames of " + to_string(h.bytes_per_pixel) +
                         " byte(s) at levels " + to_string(h.spatial_levels) + "," + to_string(h.temporal_levels) +
                         ", but its record says " + to_string(r.width) + " x " + to_string(r.height) + " x " +
                         to_string(r.frames) + " of " + to_string(r.pel_bytes) + " at " + to_string(r.spatial_levels) +
                         "," + to_string(r.temporal_levels));
}

// `volume` must begin at the stream's own volume and hold the whole slab, as neither is tested
// here. With slices of 8192 bytes, 5 slices from slice 10 cover bytes 81920 to 122879.
uint32_t Slab_Crc(const Source_Info& source, const Stream_Record& r, const std::vector<uint8_t>& volume)
{
    const size_t slice = source.nx * source.ny * source.bytes_per_voxel;
    // crc32_z takes a size_t length; a slab of the full 4 GiB would not fit the 32-bit length of
    // crc32.
    return uint32_t(crc32_z(0, volume.data() + r.first_slice * slice, r.slices * slice));
}

void Check_Slab_Crc(const Source_Info& source, const Stream_Record& r, long budget, const std::vector<uint8_t>& volume,
                    const std::string& what)
{
    // A budget equal to the length still counts as partial: for 1000 bytes, 1001 is whole and 1000
    // is not.
    const bool whole = budget == std::numeric_limits<long>::max() || uint64_t(budget) > r.length;
    // The checksum comes last because it reads the whole slab. A return also covers streams that
    // cannot be compared, so it does not prove a match.
    if (!r.has_source_crc || !r.complete || !whole || Slab_Crc(source, r, volume) == r.source_crc) return;
    throw zv3::Codec_Error(what + " does not decode to its source: the checksum of its samples differs from the one "
                                  "recorded when it was coded losslessly",
                           ZV3_BAD_DATA);
}
