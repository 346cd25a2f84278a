#include "stream_layout.h"

#include <algorithm>
#include <cstring>

#include "zv3/zv3.h"

namespace {
using std::to_string;

uint64_t Tiles_Per_Frame(const Stream_Record& r)
{
    return uint64_t(r.tiles_x) * r.tiles_y;
}

// The volume (from r.volume) and slice (from r.first_slice) of tile k.
struct Tile {
    uint64_t volume, slice;
};
Tile Tile_Of(const Stream_Record& r, uint64_t k)
{
    if (r.layout == uint8_t(Stream_Layout::series)) return {k % r.volume_count, k / r.volume_count};
    return {k / r.slices, k % r.slices};
}

// Where place p of the frames starts, in bytes.
uint64_t Place_Start(const Source_Info& s, const Stream_Record& r, uint64_t p)
{
    const uint64_t w = s.bytes_per_voxel, per_frame = Tiles_Per_Frame(r), j = p % per_frame;
    const uint64_t frame_row = s.nx * r.tiles_x * w;
    return p / per_frame * frame_row * s.ny * r.tiles_y + (j / r.tiles_x * s.ny * frame_row) + j % r.tiles_x * s.nx * w;
}

// Whether `across` tiles of `side` voxels, `down` of them a column, are more than reach the
// format's smallest side and more than a frame of all `tiles` needs: one fewer still holds them.
bool Side_Beyond_Need(uint64_t across, uint64_t down, uint64_t side, uint64_t tiles)
{
    return across > Tiles_To_Reach(side) && (across - 1) * down >= tiles;
}

// Calls `copy(tile voxels, frame voxels, row bytes, whether the place holds its own tile)` for
// every row of every place of every frame, the tile of each place (the last one beyond the tiles).
template <class Copy>
void For_Tile_Rows(const Source_Info& s, const Stream_Record& r, Copy copy)
{
    const Frame_Geometry g = Layout_Frames(s, r);
    const uint64_t row = s.nx * s.bytes_per_voxel, slice = s.ny * row, volume = s.nz * slice;
    const uint64_t frame_row = g.width * s.bytes_per_voxel;
    for (uint64_t place = 0; place < g.frames * Tiles_Per_Frame(r); ++place) {
        const Tile tile = Tile_Of(r, std::min(place, g.tiles - 1));
        const uint64_t from = tile.volume * volume + (r.first_slice + tile.slice) * slice;
        const uint64_t to = Place_Start(s, r, place);
        for (uint64_t y = 0; y < s.ny; ++y) copy(from + y * row, to + y * frame_row, row, place < g.tiles);
    }
}
}  // namespace

uint16_t Tiles_To_Reach(uint64_t side)
{
    return uint16_t(side >= ZV3_MIN_SIDE ? 1 : (ZV3_MIN_SIDE + side - 1) / side);
}

Frame_Geometry Layout_Frames(const Source_Info& s, const Stream_Record& r)
{
    const uint64_t tiles = uint64_t(r.slices) * r.volume_count, per_frame = std::max<uint64_t>(1, Tiles_Per_Frame(r));
    return {s.nx * r.tiles_x, s.ny * r.tiles_y, (tiles + per_frame - 1) / per_frame, tiles};
}

std::string Layout_Problem(const Source_Info& s, const Stream_Record& r)
{
    if (r.layout >= STREAM_LAYOUTS) return "layout " + to_string(r.layout) + " is unknown here";
    if (r.tiles_x == 0 || r.tiles_y == 0 || r.volume_count == 0 || r.slices == 0)
        return "its layout has no tiles or no volumes";
    if (r.layout == uint8_t(Stream_Layout::slices) && (Tiles_Per_Frame(r) != 1 || r.volume_count != 1))
        return "a layout of one slice a frame holds " + to_string(r.tiles_x) + " x " + to_string(r.tiles_y) +
               " slices a frame of " + to_string(r.volume_count) + " volumes";
    const Frame_Geometry g = Layout_Frames(s, r);
    if (g.width > ZV3_MAX_SIDE || g.height > ZV3_MAX_SIDE || g.frames > ZV3_MAX_FRAMES)
        return "its layout makes " + to_string(g.frames) + " frames of " + to_string(g.width) + " x " +
               to_string(g.height) + ", beyond the format's " + to_string(ZV3_MAX_FRAMES) + " frames of " +
               to_string(ZV3_MAX_SIDE) + " x " + to_string(ZV3_MAX_SIDE);
    // Frames are decoded whole before their tiles are placed: spare rows or columns of places would
    // let a record of a few small slices claim frames of the format's largest side.
    if (Side_Beyond_Need(r.tiles_x, r.tiles_y, s.nx, g.tiles) || Side_Beyond_Need(r.tiles_y, r.tiles_x, s.ny, g.tiles))
        return "its frames of " + to_string(r.tiles_x) + " x " + to_string(r.tiles_y) + " tiles are larger than its " +
               to_string(g.tiles) + " slices and the format's smallest side need";
    return {};
}

Source_Info Frames_Source(const Source_Info& s, const Stream_Record& r)
{
    const Frame_Geometry g = Layout_Frames(s, r);
    Source_Info frames = s;
    frames.nx = g.width;
    frames.ny = g.height;
    frames.nz = g.frames;
    frames.volumes = 1;
    return frames;
}

Stream_Record Frames_Record(const Source_Info& s, const Stream_Record& r)
{
    Stream_Record frames = r;
    frames.first_slice = 0;
    frames.slices = uint32_t(Layout_Frames(s, r).frames);
    return frames;
}

Stream_Record Source_Record(const Stream_Record& coded, const Stream_Record& planned)
{
    Stream_Record r = coded;
    r.first_slice = planned.first_slice;
    r.slices = planned.slices;
    return r;
}

std::vector<uint8_t> Gather_Frames(const Source_Info& s, const Stream_Record& r, const uint8_t* volumes)
{
    const Frame_Geometry g = Layout_Frames(s, r);
    std::vector<uint8_t> frames(g.width * g.height * g.frames * s.bytes_per_voxel);
    // Rows of a frame beyond the tiles' height do not arise: every place holds a tile.
    For_Tile_Rows(s, r, [&](uint64_t from, uint64_t to, uint64_t bytes, bool) {
        std::memcpy(&frames[to], volumes + from, bytes);
    });
    return frames;
}

void Scatter_Frames(const Source_Info& s, const Stream_Record& r, const uint8_t* frames, uint8_t* volumes)
{
    For_Tile_Rows(s, r, [&](uint64_t from, uint64_t to, uint64_t bytes, bool tile) {
        if (tile) std::memcpy(volumes + from, frames + to, bytes);
    });
}

void Repeat_Last_Tile(const Source_Info& s, const Stream_Record& r, uint8_t* frames)
{
    const Frame_Geometry g = Layout_Frames(s, r);
    const uint64_t row = s.nx * s.bytes_per_voxel, frame_row = g.width * s.bytes_per_voxel;
    const uint64_t last = Place_Start(s, r, g.tiles - 1);
    for (uint64_t place = g.tiles; place < g.frames * Tiles_Per_Frame(r); ++place)
        for (uint64_t y = 0; y < s.ny; ++y)
            std::memcpy(frames + Place_Start(s, r, place) + y * frame_row, frames + last + y * frame_row, row);
}

const char* Layout_Name(uint8_t layout)
{
    switch (layout) {
    case uint8_t(Stream_Layout::slices):
        return "slices";
    case uint8_t(Stream_Layout::mosaic):
        return "mosaic";
    case uint8_t(Stream_Layout::series):
        return "series";
    default:
        return "unknown";
    }
}

std::string Layout_Text(const Stream_Record& r)
{
    if (r.layout == uint8_t(Stream_Layout::slices)) return "slices";
    std::string text = std::string(Layout_Name(r.layout)) + " " + to_string(r.tiles_x) + "x" + to_string(r.tiles_y);
    if (r.volume_count > 1) text += " of " + to_string(r.volume_count) + " volumes";
    return text;
}
