// NIfTI files and .zv3 containers as whole files: what the codec3D tool and the Python package run.
#pragma once

#include <optional>
#include <string>

#include "zv3/zv3.h"

struct Tool_Options {
    bool force = false;    // overwrite an existing output
    bool quiet = false;    // no progress and no summary
    unsigned threads = 1;  // streams coded at once
};

struct Compress_Options {
    std::optional<float> rate;          // bits per voxel; none: lossless
    std::optional<zv3::Levels> levels;  // none: the automatic choice
    int smoothing = 0;
    bool verify = false;
};

void Compress(const std::string& in, const std::string& out, const Compress_Options& options, const Tool_Options& tool);
void Decompress(const std::string& in, const std::string& out, std::optional<float> rate, const Tool_Options& tool);
void Info(const std::string& in, bool json);
void Truncate(const std::string& in, const std::string& out, float rate, const Tool_Options& tool);
void Sweep(const std::string& in, const std::string& reference, float first, float last, float step);
void Extract(const std::string& in, const std::string& out, size_t stream, const Tool_Options& tool);
