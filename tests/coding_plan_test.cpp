// The plan of a coding for a few geometries, without coding; and the mapping of each layout's
// frames to the voxels of its volumes, both ways.
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <tuple>
#include <vector>

#include "coding_plan.h"
#include "stream_layout.h"

namespace {
Source_Info Source(uint64_t nx, uint64_t ny, uint64_t nz, uint64_t volumes, uint16_t bytes = 2)
{
    return {.datatype = int16_t(bytes == 1 ? 2 : 4),
            .bytes_per_voxel = bytes,
            .nx = nx,
            .ny = ny,
            .nz = nz,
            .volumes = volumes,
            .header = {},
            .tail = {}};
}

// Each stream as (volume, volumes, first slice, slices, width, height, layout, tiles x, tiles y).
using Row = std::tuple<uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint8_t, uint16_t, uint16_t>;
std::vector<Row> Rows(const Coding_Plan& plan)
{
    std::vector<Row> rows;
    for (const Stream_Record& r : plan.layout.streams)
        rows.emplace_back(r.volume, r.volume_count, r.first_slice, r.slices, r.width, r.height, r.layout, r.tiles_x,
                          r.tiles_y);
    return rows;
}

constexpr uint8_t SLICES = uint8_t(Stream_Layout::slices), MOSAIC = uint8_t(Stream_Layout::mosaic),
                  SERIES = uint8_t(Stream_Layout::series);

Plan_Options With(Layout_Choice layout, std::optional<float> rate = std::nullopt)
{
    Plan_Options options;
    options.layout = layout;
    options.rate = rate;
    return options;
}

TEST(Coding_Plan, StreamsOfEachLayout)
{
    // A head: one slab a volume of at most 248 slices, frames as they are.
    EXPECT_EQ(Rows(Plan_Coding(Source(181, 217, 300, 1), {}, "f")),
              (std::vector<Row>{{0, 1, 0, 150, 181, 217, SLICES, 1, 1}, {0, 1, 150, 150, 181, 217, SLICES, 1, 1}}));
    // Small slices one a frame are padded to the format's side.
    EXPECT_EQ(Rows(Plan_Coding(Source(64, 64, 24, 2), {}, "f")),
              (std::vector<Row>{{0, 1, 0, 24, 121, 121, SLICES, 1, 1}, {1, 1, 0, 24, 121, 121, SLICES, 1, 1}}));
    // Every time point's 24 slices in one frame of 6 x 4 tiles: one stream of the 60 time points.
    EXPECT_EQ(Rows(Plan_Coding(Source(64, 64, 24, 60), With({Stream_Layout::mosaic, 6, 4, 248}), "f")),
              (std::vector<Row>{{0, 60, 0, 24, 384, 256, MOSAIC, 6, 4}}));
    // Each slice's series, 2 x 2 time points a frame: streams of as many slices as 248 frames hold.
    EXPECT_EQ(Rows(Plan_Coding(Source(64, 64, 5, 300), With({Stream_Layout::series, 2, 2, 200}), "f")),
              (std::vector<Row>{{0, 200, 0, 3, 128, 128, SERIES, 2, 2},
                                {0, 200, 3, 2, 128, 128, SERIES, 2, 2},
                                {200, 100, 0, 3, 128, 128, SERIES, 2, 2},
                                {200, 100, 3, 2, 128, 128, SERIES, 2, 2}}));
}

TEST(Coding_Plan, BudgetsAndFixedLevelsFollowTheLibrarysRules)
{
    const Source_Info s = Source(36, 36, 48, 2);
    Plan_Options options = With({Stream_Layout::mosaic, 7, 7, 2}, 0.5f);
    options.levels = zv3::Levels{2, 2};
    const Coding_Plan plan = Plan_Coding(s, options, "f");
    ASSERT_EQ(plan.layout.streams.size(), 1u);
    const Stream_Record& r = plan.layout.streams[0];
    // 96 tiles in 2 frames of 252 x 252, padded to the frames that two temporal levels take.
    EXPECT_EQ(std::tie(r.width, r.height, r.frames, r.spatial_levels, r.temporal_levels),
              std::make_tuple(252u, 252u, 8u, uint8_t(2), uint8_t(2)));
    // The budget is of the source's voxels, not of the padded frames.
    EXPECT_EQ(plan.budgets, std::vector<long>{long(zv3_rate_budget(0.5f, 36 * 36 * 48 * 2))});
    EXPECT_EQ(Plan_Coding(s, {}, "f").budgets, (std::vector<long>{0, 0}));
    // Frames of time points take the temporal levels that pad them by 7 % at most: 60 to 64, 100 to
    // 104; two frames, which no level count takes unpadded, are left to the values.
    for (const auto& [volumes, spatial, temporal, frames] :
         std::vector<std::tuple<uint32_t, uint8_t, uint8_t, uint32_t>>{
             {60, 3, 5, 64}, {100, 3, 3, 104}, {2, 0, 0, 0}}) {
        const Stream_Record t =
            Plan_Coding(Source(64, 64, 24, volumes), With({Stream_Layout::mosaic, 6, 4, 248}), "f").layout.streams[0];
        EXPECT_EQ(std::tie(t.spatial_levels, t.temporal_levels, t.frames), std::tie(spatial, temporal, frames))
            << volumes;
    }
}

TEST(Coding_Plan, RefusesWhatDoesNotFit)
{
    const auto refusal = [](const Source_Info& s, const Plan_Options& options) {
        try {
            Plan_Coding(s, options, "f.nii");
        } catch (const Codec_Error& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    Plan_Options slabs = With({Stream_Layout::mosaic, 2, 2, 1});
    slabs.slabs = 2;
    EXPECT_EQ(refusal(Source(64, 64, 24, 1), slabs),
              "f.nii: --slabs cuts the slices of one slice a frame; a layout of tiles (mosaic) is cut by its frames "
              "alone");
    EXPECT_EQ(
        refusal(Source(4000, 64, 24, 1), With({Stream_Layout::mosaic, 3, 2, 1})),
        "f.nii: stream 0: its layout makes 4 frames of 12000 x 128, beyond the format's 255 frames of 8192 x 8192");
    Plan_Options levels;
    levels.levels = zv3::Levels{9, 1};
    EXPECT_NE(refusal(Source(64, 64, 24, 1), levels).find("levels 9,1 do not fit stream 0"), std::string::npos);
}

TEST(Coding_Plan, CandidatesFitTheGeometry)
{
    // Large slices of one volume: nothing to try.
    EXPECT_EQ(Layout_Candidates(Source(181, 217, 181, 1)), std::vector<Layout_Choice>{{}});
    // Small slices: as many side by side as reach 121 pixels.
    EXPECT_EQ(Layout_Candidates(Source(36, 36, 48, 1)),
              (std::vector<Layout_Choice>{{}, {Stream_Layout::mosaic, 4, 4, 1}}));
    // A series: the frames of the reach, of all slices of a time point (the fewest spare tiles, the
    // squarest), and each slice's series.
    EXPECT_EQ(Layout_Candidates(Source(64, 64, 24, 60)),
              (std::vector<Layout_Choice>{{},
                                          {Stream_Layout::mosaic, 2, 2, 41},
                                          {Stream_Layout::mosaic, 6, 4, 60},
                                          {Stream_Layout::series, 2, 2, 60}}));
    // Large slices of many volumes: groups within the memory of a group.
    const std::vector<Layout_Choice> large = Layout_Candidates(Source(256, 256, 200, 400));
    ASSERT_EQ(large.size(), 3u);
    EXPECT_EQ(large[2], (Layout_Choice{Stream_Layout::series, 1, 1, 10}));
}

// Every layout that the trial may choose plans streams that the readers take: frames of no row or
// column of tiles more than the slices and the format's smallest side need, over small and odd
// slices, slices that fill no frame, and time points that fill the last frame in part.
TEST(Coding_Plan, EveryCandidateLayoutIsOneTheReadersTake)
{
    for (const uint64_t nx : {1, 3, 36, 64, 120, 200})
        for (const uint64_t ny : {1, 7, 64, 130})
            for (const auto& [nz, volumes] : {std::pair<uint64_t, uint64_t>{1, 1}, {5, 1}, {24, 7}, {3, 60}, {48, 2}})
                for (const Layout_Choice& choice : Layout_Candidates(Source(nx, ny, nz, volumes))) {
                    const Source_Info s = Source(nx, ny, nz, volumes);
                    for (const Stream_Record& r : Plan_Coding(s, With(choice), "f").layout.streams)
                        ASSERT_EQ(Layout_Problem(s, r), "") << nx << " x " << ny << " x " << nz << " x " << volumes;
                }
}

// Every voxel of the volumes is in exactly one tile of the streams of a group, and comes back.
TEST(Stream_Layouts, FramesHoldEveryVoxelOnceAndGiveItBack)
{
    const Source_Info s = Source(5, 3, 7, 4);
    std::vector<uint8_t> volumes;  // voxel k as the two bytes of k, none 0xFFFF
    for (size_t k = 0; k < s.nx * s.ny * s.nz * s.volumes; ++k)
        volumes.insert(volumes.end(), {uint8_t(k), uint8_t(k >> 8)});
    for (const Layout_Choice& choice : std::vector<Layout_Choice>{{},
                                                                  {Stream_Layout::mosaic, 3, 2, 4},
                                                                  {Stream_Layout::mosaic, 1, 1, 3},
                                                                  {Stream_Layout::series, 2, 3, 4},
                                                                  {Stream_Layout::series, 1, 2, 3}}) {
        const Coding_Plan plan = Plan_Coding(s, With(choice), "f");
        std::vector<uint8_t> back(volumes.size(), 0xFF);
        for (const Stream_Record& r : plan.layout.streams) {
            EXPECT_EQ(Layout_Problem(s, r), "");
            const size_t start = r.volume * s.nx * s.ny * s.nz * 2;
            const std::vector<uint8_t> frames = Gather_Frames(s, r, &volumes[start]);
            const Frame_Geometry g = Layout_Frames(s, r);
            ASSERT_EQ(frames.size(), g.width * g.height * g.frames * 2);
            Scatter_Frames(s, r, frames.data(), &back[start]);
        }
        EXPECT_EQ(back, volumes) << int(choice.layout) << " " << choice.tiles_x << "x" << choice.tiles_y;
    }
}

// The frames of a small series of two time points of two slices (tiles of 2 x 1 voxels), to the byte.
TEST(Stream_Layouts, TilesAreInTheLayoutsOrder)
{
    const Source_Info s = Source(2, 1, 2, 2, 1);
    const std::vector<uint8_t> volumes = {0, 1, 10, 11, 20, 21, 30, 31};  // t0 z0, t0 z1, t1 z0, t1 z1
    Stream_Record r{.slices = 2, .layout = MOSAIC, .volume_count = 2, .tiles_x = 3, .tiles_y = 1};
    // Each time point's slices in turn; the last frame's spare places repeat the last tile.
    EXPECT_EQ(Gather_Frames(s, r, volumes.data()),
              (std::vector<uint8_t>{0, 1, 10, 11, 20, 21, 30, 31, 30, 31, 30, 31}));
    r.layout = SERIES;
    EXPECT_EQ(Gather_Frames(s, r, volumes.data()),
              (std::vector<uint8_t>{0, 1, 20, 21, 10, 11, 30, 31, 30, 31, 30, 31}));
    r.tiles_x = 1;
    r.tiles_y = 2;
    EXPECT_EQ(Gather_Frames(s, r, volumes.data()), (std::vector<uint8_t>{0, 1, 20, 21, 10, 11, 30, 31}));
    std::vector<uint8_t> frames = {0, 1, 2, 3, 4, 5};
    r = {.slices = 2, .layout = MOSAIC, .volume_count = 1, .tiles_x = 3, .tiles_y = 1};
    Repeat_Last_Tile(s, r, frames.data());
    EXPECT_EQ(frames, (std::vector<uint8_t>{0, 1, 2, 3, 2, 3}));
}
}  // namespace
