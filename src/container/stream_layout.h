// How a stream's frames hold the voxels of its source. A stream holds slices [first_slice,
// first_slice + slices) of volumes [volume, volume + volume_count); each of those slices is a tile
// of nx x ny voxels, numbered in the layout's order:
//   slices, mosaic: each volume's slices in turn   k = (t - volume) x slices + (z - first_slice)
//   series:         each slice's time series       k = (z - first_slice) x volume_count + (t - volume)
// Frame f holds tiles f x T to f x T + T - 1 (T = tiles_x x tiles_y), tile j of them at column
// j % tiles_x and row j / tiles_x: frames of tiles_x x nx by tiles_y x ny voxels. The places of the
// last frame beyond the last tile repeat the last tile. A `slices` stream has one tile a frame and
// one volume: the frames are its slices, as in containers before layouts.
//
// Encoders, decoders and the WebAssembly page map frames and voxels through these functions alone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zv3_container.h"

// The frames of a stream before the coding pads them.
struct Frame_Geometry {
    uint64_t width = 0, height = 0;  // voxels
    uint64_t frames = 0;
    uint64_t tiles = 0;  // the source slices they hold
};
Frame_Geometry Layout_Frames(const Source_Info& source, const Stream_Record& r);

// Tiles of `side` voxels side by side that reach the format's smallest side.
uint16_t Tiles_To_Reach(uint64_t side);

// Why the record's layout fields describe no frames that the format codes (empty where they do):
// an unknown layout, tiles or volumes beside a `slices` layout, frames wider or higher than the
// format's side or more of them than its frames, or a row or column of tiles more than the
// format's smallest side and the stream's slices need. Its slices and volumes are checked elsewhere.
std::string Layout_Problem(const Source_Info& source, const Stream_Record& r);

// The stream as its kind codes it: a source of one volume whose slices are the stream's frames, and
// a record of them all (first slice 0); the other fields are the record's.
Source_Info Frames_Source(const Source_Info& source, const Stream_Record& r);
Stream_Record Frames_Record(const Source_Info& source, const Stream_Record& r);
// A record coded through Frames_Record, with its place in the source again.
Stream_Record Source_Record(const Stream_Record& coded, const Stream_Record& planned);

// The stored bytes of the stream's frames (x fastest, then y, then the frames), from `volumes`: the
// stored bytes of volumes volume, volume + 1, ... one after the other. And back: only the tiles are
// written, so that the streams of the same volumes never write the same bytes.
std::vector<uint8_t> Gather_Frames(const Source_Info& source, const Stream_Record& r, const uint8_t* volumes);
void Scatter_Frames(const Source_Info& source, const Stream_Record& r, const uint8_t* frames, uint8_t* volumes);

// Sets the places of the last frame beyond the last tile to the last tile, as Gather_Frames does:
// what a decoding of them is measured as, since no voxel of the source is there.
void Repeat_Last_Tile(const Source_Info& source, const Stream_Record& r, uint8_t* frames);

// The layout as info shows it: "slices", or "mosaic 4 x 6" / "series 1 x 1", and the volumes.
std::string Layout_Text(const Stream_Record& r);
const char* Layout_Name(uint8_t layout);
