#include "coding_plan.h"

#include <algorithm>
#include <cmath>

#include "stream_layout.h"
#include "volume_streams.h"

namespace {
using std::to_string;

[[noreturn]] void Fail(const std::string& message)
{
    throw Codec_Error(message);
}

uint32_t Padded_Side(uint64_t side)
{
    return uint32_t(std::max<uint64_t>(side, MIN_FRAME_SIDE));
}

// The levels of frames that run across time points: the most temporal levels whose frames pad the
// series by at most 7 %, and up to 3 spatial levels. Lossless, on fMRI-like series from example4d
// as time mosaics (bench/layouts.py): 64 x 64 x 24 x 60 at 3,5 (64 frames) 10.6 % smaller than at
// 4,1, at 2,6 (128 frames) 77 % larger; 128 x 96 x 24 x 100 at 3,3 (104 frames) 7.1 % smaller than
// at 4,1, at 2,4 (112 frames) 2.1 %, at 2,5 (128 frames) 10 % larger.
std::optional<zv3::Levels> Time_Levels(uint32_t width, uint32_t height, uint32_t frames)
{
    for (int t = 7; t >= 1; --t) {
        const uint32_t padded = Padded_Frames(frames, t);
        if (100 * uint64_t(padded) > 107 * uint64_t(frames)) continue;
        std::optional<zv3::Levels> best;
        for (const zv3::Levels& l : zv3::allowed_levels(int(width), int(height), int(padded)))
            if (l.temporal == t && l.spatial <= 3 && (!best || l.spatial > best->spatial)) best = l;
        if (best) return best;
    }
    return std::nullopt;
}

// Fixes the record's coded size from its frames, and its levels where they are fixed or its frames
// run across time points.
void Fit_Frames(const Source_Info& source, Stream_Record& r, std::optional<zv3::Levels> fixed, size_t index)
{
    const Frame_Geometry g = Layout_Frames(source, r);
    r.width = Padded_Side(g.width);
    r.height = Padded_Side(g.height);
    if (!fixed && r.volume_count > 1) fixed = Time_Levels(r.width, r.height, uint32_t(g.frames));
    if (!fixed) return;
    Check_Levels(r.width, r.height, uint32_t(g.frames), *fixed, index);
    r.spatial_levels = uint8_t(fixed->spatial);
    r.temporal_levels = uint8_t(fixed->temporal);
    r.frames = Padded_Frames(uint32_t(g.frames), fixed->temporal);
}

uint64_t Volume_Bytes(const Source_Info& s)
{
    return s.nx * s.ny * s.nz * s.bytes_per_voxel;
}

// The streams of one slice a frame: the slabs of every volume.
std::vector<Stream_Record> Slice_Streams(const Source_Info& source, const Plan_Options& options, uint32_t step)
{
    std::vector<Stream_Record> streams;
    const auto slabs = Slabs(source.nz, options.slabs, step);
    for (uint64_t v = 0; v < source.volumes; ++v)
        for (const auto& [first, slices] : slabs)
            streams.push_back({.volume = uint32_t(v), .first_slice = first, .slices = slices});
    return streams;
}

// The streams of tiles: groups of volumes, each cut into equal slabs of slices whose tiles fill
// at most the frames of a slab.
std::vector<Stream_Record> Tiled_Streams(const Source_Info& source, const Layout_Choice& choice, uint32_t& slab)
{
    const uint64_t per_frame = uint64_t(choice.tiles_x) * choice.tiles_y;
    const uint64_t most_slices = std::min<uint64_t>(source.nz, MAX_SLAB_SLICES * per_frame / choice.volumes);
    if (most_slices == 0)
        Fail("a stream of " + to_string(choice.volumes) + " volumes of " + to_string(per_frame) +
             " slices a frame has more frames than the format codes");
    const uint64_t slabs = (source.nz + most_slices - 1) / most_slices;
    slab = uint32_t((source.nz + slabs - 1) / slabs);
    std::vector<Stream_Record> streams;
    for (uint64_t v = 0; v < source.volumes; v += choice.volumes) {
        const uint32_t count = uint32_t(std::min<uint64_t>(choice.volumes, source.volumes - v));
        for (uint64_t first = 0; first < source.nz; first += slab)
            streams.push_back({.volume = uint32_t(v),
                               .first_slice = uint32_t(first),
                               .slices = uint32_t(std::min<uint64_t>(slab, source.nz - first)),
                               .layout = uint8_t(choice.layout),
                               .volume_count = count,
                               .tiles_x = choice.tiles_x,
                               .tiles_y = choice.tiles_y});
    }
    return streams;
}

// The most volumes of a group whose volumes give `tiles_per_volume` tiles, `per_frame` a frame:
// within GROUP_BYTES (one at least) and the frames of a slab.
uint32_t Group_Volumes(const Source_Info& s, uint64_t tiles_per_volume, uint64_t per_frame)
{
    const uint64_t by_memory = std::max<uint64_t>(1, GROUP_BYTES / std::max<uint64_t>(1, Volume_Bytes(s)));
    const uint64_t by_frames = MAX_SLAB_SLICES * per_frame / tiles_per_volume;
    return uint32_t(std::clamp<uint64_t>(std::min({by_memory, by_frames, s.volumes}), 1, UINT32_MAX));
}

// The tiles of a frame that hold `count` slices with the fewest places left over, and among those
// the squarest frame; none where no frame of them fits the format's side.
std::optional<Layout_Choice> Tiles_For(const Source_Info& s, uint64_t count)
{
    std::optional<Layout_Choice> best;
    double best_shape = 0;
    for (uint64_t x = 1; x <= std::min<uint64_t>(count, ZV3_MAX_SIDE / s.nx); ++x) {
        const uint64_t y = (count + x - 1) / x;
        if (y * s.ny > ZV3_MAX_SIDE) continue;
        const double shape = std::fabs(std::log(double(x * s.nx) / double(y * s.ny)));
        const uint64_t spare = x * y - count, best_spare = best ? uint64_t(best->tiles_x) * best->tiles_y - count : 0;
        if (!best || spare < best_spare || (spare == best_spare && shape < best_shape)) {
            best = Layout_Choice{Stream_Layout::mosaic, uint16_t(x), uint16_t(y), 1};
            best_shape = shape;
        }
    }
    return best;
}
}  // namespace

uint64_t Stream_Voxels(const Source_Info& s, const Stream_Record& r)
{
    return s.nx * s.ny * r.slices * r.volume_count;
}

long Stream_Budget(float rate, const Source_Info& source, const Stream_Record& r)
{
    return std::max(2L, long(zv3_rate_budget(rate, Stream_Voxels(source, r))));
}

Coding_Plan Plan_Coding(const Source_Info& source, const Plan_Options& options, const std::string& file)
{
    if (source.nx > MAX_FRAME_SIDE || source.ny > MAX_FRAME_SIDE)
        Fail("slices of " + to_string(source.nx) + " x " + to_string(source.ny) + " voxels are larger than the " +
             to_string(MAX_FRAME_SIDE) + " x " + to_string(MAX_FRAME_SIDE) + " the codec takes");
    const zv3::Levels* fixed = options.levels ? &*options.levels : nullptr;
    const uint64_t step = Slab_Step(fixed), most_slabs = (source.nz + step - 1) / step;
    if (options.slabs > most_slabs)
        Fail(file + ": its volumes of " + to_string(source.nz) + " slices cannot be cut into " +
             to_string(options.slabs) + " slabs of " + to_string(step) +
             " slices or more (the frames that the temporal levels come in): give --slabs " + to_string(most_slabs) +
             " or fewer");
    const Layout_Choice& choice = options.layout;
    if (choice.layout != Stream_Layout::slices && options.slabs > 0)
        Fail(file + ": --slabs cuts the slices of one slice a frame; a layout of tiles (" +
             Layout_Name(uint8_t(choice.layout)) + ") is cut by its frames alone");
    Coding_Plan plan;
    plan.kinds = options.kinds;
    plan.layout.source = source;
    if (choice.layout == Stream_Layout::slices) {
        plan.layout.slab_slices = Slabs(source.nz, options.slabs, uint32_t(step)).front().second;
        plan.layout.streams = Slice_Streams(source, options, uint32_t(step));
    } else {
        plan.layout.streams = Tiled_Streams(source, choice, plan.layout.slab_slices);
    }
    for (size_t k = 0; k < plan.layout.streams.size(); ++k) {
        Stream_Record& r = plan.layout.streams[k];
        const std::string problem = Layout_Problem(source, r);
        if (!problem.empty()) Fail(file + ": stream " + to_string(k) + ": " + problem);
        Fit_Frames(source, r, options.levels, k);
        plan.budgets.push_back(options.rate ? Stream_Budget(*options.rate, source, r) : 0);
    }
    return plan;
}

std::vector<Layout_Choice> Layout_Candidates(const Source_Info& s)
{
    std::vector<Layout_Choice> candidates{{}};
    const Layout_Choice reach{Stream_Layout::mosaic, Tiles_To_Reach(s.nx), Tiles_To_Reach(s.ny), 1};
    const uint64_t reach_tiles = uint64_t(reach.tiles_x) * reach.tiles_y;
    // Small slices of several volumes fill the frames with the next volumes' slices.
    if (reach_tiles > 1) {
        Layout_Choice mosaic = reach;
        mosaic.volumes = Group_Volumes(s, s.nz, reach_tiles);
        candidates.push_back(mosaic);
    }
    if (s.volumes < 2) return candidates;
    if (std::optional<Layout_Choice> all = Tiles_For(s, s.nz)) {
        all->volumes = Group_Volumes(s, s.nz, uint64_t(all->tiles_x) * all->tiles_y);
        if (all->volumes > 1 && std::find(candidates.begin(), candidates.end(), *all) == candidates.end())
            candidates.push_back(*all);
    }
    Layout_Choice series = reach;
    series.layout = Stream_Layout::series;
    series.volumes = Group_Volumes(s, 1, reach_tiles);
    if (series.volumes > 1) candidates.push_back(series);
    return candidates;
}

Layout_Choice Forced_Layout(const Source_Info& source, Stream_Layout layout)
{
    const std::vector<Layout_Choice> candidates = Layout_Candidates(source);
    for (auto c = candidates.rbegin(); c != candidates.rend(); ++c)
        if (c->layout == layout) return *c;
    return {layout, Tiles_To_Reach(source.nx), Tiles_To_Reach(source.ny), 1};
}

const char* const LAYOUT_NAMES = "auto, slices, mosaic, series";

bool Layout_Named(const std::string& name, std::optional<Stream_Layout>& layout)
{
    if (name == "auto") {
        layout.reset();
        return true;
    }
    for (uint8_t k = 0; k < STREAM_LAYOUTS; ++k)
        if (name == Layout_Name(k)) {
            layout = Stream_Layout(k);
            return true;
        }
    return false;
}
