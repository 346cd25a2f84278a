// NIfTI files and .zv3 containers as whole files: what the codec3D tool and the Python package run.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "coding_plan.h"
#include "stream_kinds.h"
#include "zv3/zv3.h"
#include "zv3_container.h"

struct Tool_Options {
    bool force = false;    // overwrite an existing output
    bool quiet = false;    // no progress and no summary
    unsigned threads = 1;  // streams coded or decoded at once; what streams leave over goes to each coding
    // Told the share of each coding done; returning false cancels the compression, which then
    // throws and writes no output.
    zv3::Progress progress;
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

void Compress(const std::string& in, const std::string& out, const Compress_Options& options, const Tool_Options& tool);
void Decompress(const std::string& in, const std::string& out, std::optional<float> rate, const Tool_Options& tool);
void Info(const std::string& in, bool json);
// A string as a JSON string, quotes included, in ASCII: each byte from 0x7f as \u00XX, so that any
// file name, UTF-8 or not, gives valid JSON and comes back byte for byte as its code points.
std::string Json_String(const std::string& text);
// Reads every stream of a container, checking every CRC, and decodes it: a lossless stream must give
// back its source's checksum, a lossy one must decode at its rate. Returns what the container holds.
struct Check_Result {
    Container_Metadata metadata;
    uint64_t bytes = 0;
};
Check_Result Check(const std::string& in, unsigned threads);
void Truncate(const std::string& in, const std::string& out, float rate, const Tool_Options& tool);
// Prints, for each rate, the bits per voxel read, the PSNR and the largest error against the reference;
// returns the same.
struct Sweep_Point {
    float rate = 0;
    double bits_per_voxel = 0, psnr = 0;  // PSNR: infinite where the decoding is exact
    int64_t max_error = 0;
};
std::vector<Sweep_Point> Sweep(const std::string& in, const std::string& reference, float first, float last,
                               float step);

// Volume `volume` of a container decoded at `rate` (none: everything coded), as decompress decodes it.
struct Decoded_Volume {
    uint64_t nx = 0, ny = 0, nz = 0;
    std::vector<int64_t> values;  // the stored values, x fastest, then y, then z
    double bits_per_voxel = 0;    // of the coded data read
};
Decoded_Volume Decode_Volume_At(const std::string& in, uint64_t volume, std::optional<float> rate);
void Extract(const std::string& in, const std::string& out, size_t stream, const Tool_Options& tool);
