// Pictures for codec3D: a rate-distortion plot of a sweep and a montage of one slice decoded at several
// rates. tools/codec3d_plots.py draws them, run as a child process of /usr/bin/python3 with its data as
// files in a temporary folder; it is looked for beside the program (an installed tree) and then in the
// source tree this program was built from.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "output_file.h"
#include "zv3_files.h"

// Fails with what to install unless /usr/bin/python3 with matplotlib can draw: asked before long work.
void Check_Plotting();

// PSNR against bits per voxel of the points of a sweep, into `out` (committed when drawn).
void Plot_Sweep(const std::vector<Sweep_Point>& points, const std::string& title, Output_File& out);

struct Slices_Options {
    std::optional<uint64_t> slice;  // along the third axis; none: the middle one
    uint64_t volume = 0;            // of a 4D file
    std::vector<float> rates;       // bits per voxel
};

// Slice `slice` of a container decoded at each rate and its error maps against the whole decoding (for a
// lossless container, the source), into `out`.
void Plot_Slices(const std::string& in, const Slices_Options& options, Output_File& out);
