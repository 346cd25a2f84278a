// The plan of a file's coding, made in one place from the source's geometry and the options before
// a stream is coded: every stream's volumes and slices, its layout, the size its frames pad to, its
// levels where they are fixed, the kind asked and its byte budget. Compress then carries it out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "stream_kinds.h"
#include "zv3/zv3.h"
#include "zv3_container.h"

// How the slices of a file become frames: a layout, its tiles, and the volumes of a stream.
struct Layout_Choice {
    Stream_Layout layout = Stream_Layout::slices;
    uint16_t tiles_x = 1, tiles_y = 1;
    uint32_t volumes = 1;  // volumes a stream holds at most (1 for slices)
    bool operator==(const Layout_Choice&) const = default;
};

struct Plan_Options {
    std::optional<float> rate;          // bits per voxel; none: lossless
    std::optional<zv3::Levels> levels;  // none: chosen from each stream's samples
    uint64_t slabs = 0;                 // slabs per volume of the slices layout; 0: as few as the limits allow
    Layout_Choice layout;
    Kind_Options kinds;
};

struct Coding_Plan {
    Container_Metadata layout;  // the source, the nominal slab slices, the records as planned
    std::vector<long> budgets;  // of each stream: the byte budget of the rate (0: lossless)
    Kind_Options kinds;
};

// Refuses (naming `file`) slabs, levels and layouts that do not fit the source.
Coding_Plan Plan_Coding(const Source_Info& source, const Plan_Options& options, const std::string& file);

// The budget of `rate` bits per source voxel of a stream, by the library's rule.
long Stream_Budget(float rate, const Source_Info& source, const Stream_Record& r);
uint64_t Stream_Voxels(const Source_Info& source, const Stream_Record& r);

// The volumes of a stream group, of all its streams' frames, take at most this much memory.
constexpr uint64_t GROUP_BYTES = uint64_t(256) << 20;

// The layouts worth a trial coding for a source: one slice a frame always; where slices are
// narrower or lower than the format's smallest side, a mosaic of as many as reach it (the slices of
// a volume, then of the next ones); for several volumes, each volume's slices side by side as one
// frame (so that the frames are the time points) and each slice's time series, tiled as the mosaic.
std::vector<Layout_Choice> Layout_Candidates(const Source_Info& source);

// The layout of that name for a source: the candidate of it, else its tiles that reach the
// format's smallest side.
Layout_Choice Forced_Layout(const Source_Info& source, Stream_Layout layout);
// The layout a name of `--layout` gives (slices, mosaic, series; auto: none), or false.
bool Layout_Named(const std::string& name, std::optional<Stream_Layout>& layout);
extern const char* const LAYOUT_NAMES;  // the names, for messages
