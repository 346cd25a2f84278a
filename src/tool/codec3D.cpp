// codec3D: NIfTI volumes in and out of .zv3 containers, losslessly or at a rate.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <new>
#include <thread>

#include "zv3_files.h"

namespace {
// "S,T" or "auto".
std::optional<zv3::Levels> Parse_Levels(const std::string& text)
{
    if (text == "auto") return std::nullopt;
    zv3::Levels levels{};
    char rest = 0;
    if (std::sscanf(text.c_str(), "%d,%d%c", &levels.spatial, &levels.temporal, &rest) != 2)
        throw CLI::ValidationError("--levels", "expected S,T (for example 2,3) or auto, not '" + text + "'");
    return levels;
}

void Add_Common(CLI::App& command, Tool_Options& tool)
{
    command.add_flag("-f,--force", tool.force, "Overwrite an existing output");
    command.add_flag("-q,--quiet", tool.quiet, "Print no progress and no summary");
}

// Splits "FIRST:LAST:STEP".
void Parse_Rates(const std::string& text, float& first, float& last, float& step)
{
    char rest = 0;
    if (std::sscanf(text.c_str(), "%f:%f:%f%c", &first, &last, &step, &rest) != 3)
        throw CLI::ValidationError("--rates", "expected FIRST:LAST:STEP (for example 0.25:2:0.25), not '" + text + "'");
}
}  // namespace

int main(int argc, char** argv)
{
    CLI::App app{"Compresses NIfTI volumes (.nii, .nii.gz, .hdr/.img) into .zv3 containers, losslessly or at a rate "
                 "in bits per voxel, and decompresses them. One lossless file decodes at any lower rate."};
    app.set_version_flag("--version", std::string("codec3D ") + zv3::version() + " (" + zv3::format_name() + ")");
    app.require_subcommand(1, 1);

    Tool_Options tool;
    tool.threads = std::max(1u, std::thread::hardware_concurrency());
    std::string in, out, reference, levels = "auto", rates;
    float rate = 0;
    size_t stream = 0;
    bool json = false;
    Compress_Options compress;

    CLI::App* c = app.add_subcommand("compress", "Compress a NIfTI file into a .zv3 container");
    c->add_option("IN", in, "NIfTI file (.nii, .nii.gz, .hdr or .img)")->required();
    c->add_option("OUT", out, "The .zv3 container to write")->required();
    CLI::Option* c_rate =
        c->add_option("--rate", rate, "Bits per voxel (default: lossless)")->check(CLI::PositiveNumber);
    c->add_option("--levels", levels, "Spatial and temporal levels S,T, or auto (default)");
    c->add_option("--smoothing", compress.smoothing, "Smoothing factor recorded in the streams")
        ->check(CLI::Range(0, 7));
    c->add_option("--threads", tool.threads, "Streams coded at once (default: the cores available)")
        ->check(CLI::Range(1u, 256u));
    c->add_flag("--verify", compress.verify, "Decode what was written and compare it with the source first");
    Add_Common(*c, tool);

    CLI::App* d = app.add_subcommand("decompress", "Decompress a .zv3 container into a NIfTI file");
    d->add_option("IN", in, "The .zv3 container")->required();
    d->add_option("OUT", out, "The NIfTI file to write (.nii or .nii.gz)")->required();
    CLI::Option* d_rate =
        d->add_option("--rate", rate, "Bits per voxel (default: everything coded)")->check(CLI::PositiveNumber);
    Add_Common(*d, tool);

    CLI::App* i = app.add_subcommand("info", "Describe a .zv3 container: the source, the streams, the rates");
    i->add_option("IN", in, "The .zv3 container")->required();
    i->add_flag("--json", json, "As JSON");

    CLI::App* t = app.add_subcommand("truncate", "Write the prefix of a container for a lower rate");
    t->add_option("IN", in, "The .zv3 container")->required();
    t->add_option("OUT", out, "The smaller .zv3 container")->required();
    t->add_option("--rate", rate, "Bits per voxel")->required()->check(CLI::PositiveNumber);
    Add_Common(*t, tool);

    CLI::App* s = app.add_subcommand("sweep", "Decode at a series of rates and compare with the source volume");
    s->add_option("IN", in, "The .zv3 container")->required();
    s->add_option("REFERENCE", reference, "The source NIfTI file")->required();
    s->add_option("--rates", rates, "FIRST:LAST:STEP in bits per voxel")->required();

    CLI::App* e = app.add_subcommand("extract", "Write one stream as the bare coded file that zeriduda3D decodes");
    e->add_option("IN", in, "The .zv3 container")->required();
    e->add_option("OUT", out, "The coded file to write")->required();
    e->add_option("--stream", stream, "Stream number (default 0; see info)");
    Add_Common(*e, tool);

    try {
        app.parse(argc, argv);
        compress.levels = Parse_Levels(levels);
        if (*c_rate) compress.rate = rate;
    } catch (const CLI::ParseError& error) {
        const int status = app.exit(error);
        return status == 0 ? 0 : 2;
    }
    try {
        if (app.got_subcommand(c)) {
            Compress(in, out, compress, tool);
        } else if (app.got_subcommand(d)) {
            Decompress(in, out, *d_rate ? std::optional<float>(rate) : std::nullopt, tool);
        } else if (app.got_subcommand(i)) {
            Info(in, json);
        } else if (app.got_subcommand(t)) {
            Truncate(in, out, rate, tool);
        } else if (app.got_subcommand(s)) {
            float first = 0, last = 0, step = 0;
            try {
                Parse_Rates(rates, first, last, step);
            } catch (const CLI::ParseError& error) {
                return app.exit(error) == 0 ? 0 : 2;
            }
            Sweep(in, reference, first, last, step);
        } else {
            Extract(in, out, stream, tool);
        }
    } catch (const zv3::Codec_Error& error) {
        std::fprintf(stderr, "codec3D: error: %s\n", error.what());
        return 1;
    } catch (const std::bad_alloc&) {
        std::fputs("codec3D: error: not enough memory\n", stderr);
        return 1;
    } catch (const std::exception& error) {  // file system errors
        std::fprintf(stderr, "codec3D: error: %s\n", error.what());
        return 1;
    }
    return 0;
}
