// NIfTI files and .zv3 containers as whole files: what the codec3D tool and the Python package run.
// Nothing here prints: each operation returns what it wrote or found, and its caller reports it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "coding_plan.h"
#include "stream_kinds.h"
#include "zv3/zv3.h"
#include "zv3_container.h"

// Told that `done` of the `total` steps of a run are done, from 0 on: a compression's streams, a
// decompression's volumes.
using Step_Progress = std::function<void(size_t done, size_t total)>;

struct Tool_Options {
    bool force = false;    // overwrite an existing output
    unsigned threads = 1;  // streams coded or decoded at once; what streams leave over goes to each coding
    // Told the share of each coding done; returning false cancels the compression, which then
    // throws and writes no output.
    zv3::Progress progress;
    Step_Progress steps;  // none: told nothing
};

// What a compression, decompression or truncation wrote.
struct File_Result {
    uint64_t in_bytes = 0, out_bytes = 0;  // the files' sizes, a pair's two files together
    uint64_t voxels = 0;                   // the source's, every volume
    uint64_t coded_bytes = 0;              // coded bytes written, or read by a decoding
    size_t streams = 0;
    // Coded or kept complete; under a rate, the label maps and float bits, never coded lossily.
    size_t lossless_streams = 0;
    bool verified = false;  // decoded and compared with its source before it was kept
    // A decoding that does not give every value back: the mark its output carries.
    std::optional<std::string> lossy_mark;
};

struct Compress_Options {
    std::optional<float> rate;          // bits per voxel; none: lossless
    std::optional<zv3::Levels> levels;  // none: the automatic choice
    int smoothing = 0;
    bool verify = true;         // decode what was written and compare it with the source before it is kept
    bool plane_errors = false;  // record the PSNR and largest error at each plane's end (a decoding each)
    uint64_t slabs = 0;         // slabs per volume, to be coded at once; 0: as few as the slab limit allows
    Kind_Choice kind = Kind_Choice::automatic;
    std::optional<double> quantize;       // floats rounded to multiples of this step, coded at any rate
    std::optional<Stream_Layout> layout;  // none: the layout of the fewest bytes on a trial of the first volumes
};

File_Result Compress(const std::string& in, const std::string& out, const Compress_Options& options,
                     const Tool_Options& tool);
File_Result Decompress(const std::string& in, const std::string& out, std::optional<float> rate,
                       const Tool_Options& tool);

// A container as info describes it, every chunk's CRC checked: what info reports must be there to decode.
struct Container_Info {
    Container_Metadata metadata;
    uint64_t bytes = 0;                         // the file's size
    double bits_per_voxel = 0;                  // coded bytes over the source's voxels
    std::vector<double> stream_bits_per_voxel;  // each stream's over its own voxels
    bool lossless = false;                      // every stream decodes exactly
    std::optional<std::string> gzip_settings;   // a gzipped source's, described; none where none were found
};
Container_Info Info(const std::string& in);
// A NIfTI datatype code's name ("int16"), "unknown" for others.
const char* Datatype_Name(int16_t code);
// Reads every stream of a container, checking every CRC, and decodes it: a lossless stream must give
// back its source's checksum, a lossy one must decode at its rate. Returns what the container holds.
struct Check_Result {
    Container_Metadata metadata;
    uint64_t bytes = 0;
};
Check_Result Check(const std::string& in, unsigned threads);
File_Result Truncate(const std::string& in, const std::string& out, float rate, const Tool_Options& tool);
// For each rate, the bits per voxel read, the PSNR and the largest error against the reference; each
// point is also given to `each` (where set) as soon as it is measured, as a sweep takes long.
struct Sweep_Point {
    float rate = 0;
    double bits_per_voxel = 0, psnr = 0;  // PSNR: infinite where the decoding is exact
    int64_t max_error = 0;
};
std::vector<Sweep_Point> Sweep(const std::string& in, const std::string& reference, float first, float last, float step,
                               const std::function<void(const Sweep_Point&)>& each = {});

// Volume `volume` of a container decoded at `rate` (none: everything coded), as decompress decodes it.
struct Decoded_Volume {
    uint64_t nx = 0, ny = 0, nz = 0;
    std::vector<int64_t> values;  // the stored values, x fastest, then y, then z
    double bits_per_voxel = 0;    // of the coded data read
};
Decoded_Volume Decode_Volume_At(const std::string& in, uint64_t volume, std::optional<float> rate);
void Extract(const std::string& in, const std::string& out, size_t stream, const Tool_Options& tool);
