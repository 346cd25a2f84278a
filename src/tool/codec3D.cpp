// codec3D: NIfTI volumes in and out of .zv3 containers, losslessly or at a rate.
#include <CLI/CLI.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <thread>
#include <utility>

#include "output_file.h"
#include "plots.h"
#include "report.h"
#include "view.h"
#include "zv3_files.h"

namespace {
// Numbers above 0 (and below 10^6): `what` is "rate" or "step", as the messages name them.
CLI::Validator Above_Zero_Of(const std::string& what, const std::string& shown)
{
    // The parser takes an empty string as a pass and any other text as the error message. The name
    // is captured by value because the validator outlives this call.
    return CLI::Validator(
        [what](const std::string& text) {
            char* end = nullptr;
            const double value = std::strtod(text.c_str(), &end);
            // The end pointer must have reached the end of the text, so "0.5x" is refused. An
            // empty text converts to 0 and fails the comparison with 0, and a NaN fails both
            // comparisons. The upper bound itself is refused too.
            return *end == '\0' && value > 0 && value < 1e6 ? std::string()
                                                            : "a " + what + " must be a number above 0, not " + text;
        },
        shown);
}

// Rates are bits per voxel above 0.
const CLI::Validator Above_Zero = Above_Zero_Of("rate", "RATE > 0");

// These names must stay the same as those given to add_subcommand in main and those in the message
// below. A subcommand missing here would be refused before the parser sees it.
const char* const COMMANDS[] = {"compress", "decompress", "info",    "check", "truncate",
                                "sweep",    "slices",     "extract", "view"};

// An unknown command is named, where the option parser would only ask for one.
bool Known_Command(int argc, char** argv)
{
    // With no argument, or an option first such as --help or --version, the parser gives the
    // answer.
    if (argc < 2 || argv[1][0] == '-') return true;
    for (const char* command : COMMANDS)
        if (std::string(command) == argv[1]) return true;
    std::fprintf(stderr,
                 "codec3D: unknown command '%s': give one of compress, decompress, info, check, truncate, "
                 "sweep, slices, extract, view (see codec3D --help)\n",
                 argv[1]);
    return false;
}
// "S,T" or "auto".
std::optional<zv3::Levels> Parse_Levels(const std::string& text)
{
    // An empty result stands for auto and leaves the choice of levels to the compression.
    if (text == "auto") return std::nullopt;
    zv3::Levels levels{};
    char rest = 0;
    // The trailing %c detects leftover text: "2,3" converts two items and passes, "2,3x" converts
    // three and "2" only one, and both are refused. Only the form is checked here, not the range
    // of the levels.
    if (std::sscanf(text.c_str(), "%d,%d%c", &levels.spatial, &levels.temporal, &rest) != 2)
        throw CLI::ValidationError("--levels", "expected S,T (for example 2,3) or auto, not '" + text + "'");
    return levels;
}

void Add_Common(CLI::App& command, Tool_Options& tool, bool& quiet)
{
    // The flags write straight into main's variables, which must therefore live until the parsing
    // is done.
    command.add_flag("-f,--force", tool.force, "Overwrite an existing output");
    command.add_flag("-q,--quiet", quiet, "Print no progress and no summary");
}

// Runs `write` (a compression, decompression or truncation) with the steps it tells drawn as
// `what`'s bar, wiped before its summary follows; returns what it wrote.
template <class Write>
File_Result Reporting(const char* what, const std::string& in, const std::string& out, bool quiet, Tool_Options tool,
                      const Write& write)
{
    // The clock starts before the bar is made, so the time in the summary covers the whole of
    // `write`.
    const auto start = std::chrono::steady_clock::now();
    File_Result result;
    {
        const Progress_Bar bar(what, quiet);
        // The callback holds a reference to the bar, which ends with this block. It is set on this
        // function's own copy of the options, so the caller's copy never keeps a callback to a bar
        // that is gone. If `write` throws, the bar is also destroyed before main prints the error.
        tool.steps = [&bar](size_t done, size_t total) { bar.draw(done, total); };
        result = write(tool);
    }
    if (!quiet)
        Print_Summary(in, out, result, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return result;
}

// What check found of the streams: how many of each kind, the kinds it has.
std::string Checked_Streams(const std::vector<Stream_Record>& streams)
{
    size_t matched = 0, unchecked = 0;
    for (const Stream_Record& r : streams) {
        // A flag adds 0 or 1. The two counts exclude each other, because the second requires that
        // there is no source checksum.
        matched += r.has_source_crc;
        unchecked += r.complete && !r.has_source_crc;
    }
    // What remains is neither complete nor has a source checksum. Since the two counts never
    // overlap, the subtraction cannot go below 0. With 5 streams, 3 matched and 1 unchecked, 1 is
    // lossy.
    const size_t lossy = streams.size() - matched - unchecked;
    std::string text = std::to_string(streams.size()) + " stream(s)";
    // The first kind that is present follows a colon and later ones a comma. Kinds with a count of
    // 0 leave no trace, so an empty list of streams ends after "0 stream(s)".
    const char* separator = ": ";
    const auto add = [&](size_t count, const char* what) {
        if (count == 0) return;
        text += separator + std::to_string(count) + what;
        separator = ", ";
    };
    add(matched, " lossless, each matching its source checksum");
    add(unchecked, " lossless without a source checksum (an older container)");
    add(lossy, " lossy, each decoding at its rate");
    return text;
}

// Each container on its own line: what was checked, or why it failed; 1 if any failed.
int Check_Files(const std::vector<std::string>& files, unsigned threads)
{
    int status = 0;
    // The try block sits inside the loop, so a container that fails with one of the two errors
    // below does not keep the next ones from being checked. Other exceptions leave the loop and
    // end the run in main.
    for (const std::string& file : files) try {
            // Check runs while the arguments are evaluated, before anything is printed, so a
            // container that fails gets no "ok" line.
            std::printf("%s: ok, %s\n", file.c_str(), Checked_Streams(Check(file, threads).metadata.streams).c_str());
        } catch (const zv3::Codec_Error& error) {
            std::fprintf(stderr, "codec3D: error: %s\n", error.what());
            status = 1;
        } catch (const std::bad_alloc&) {
            // This exception carries no file name, so the message adds it.
            std::fprintf(stderr, "codec3D: error: %s: not enough memory to check it\n", file.c_str());
            status = 1;
        }
    return status;
}

// The run's status once what it printed is out: a report cut short (a full disk) is no result.
int With_Output_Written(int status)
{
    // errno is cleared so that a reason is printed only if the flush itself set one, and not a
    // leftover from an earlier call.
    errno = 0;
    // Both tests are needed: the flush shows a failure of the last buffered output, while ferror
    // remembers one from an earlier write whose buffer is already gone.
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return status;
    std::fprintf(stderr, "codec3D: error: the standard output cannot be written%s%s\n", errno ? ": " : "",
                 errno ? std::strerror(errno) : "");
    return 1;
}

std::string Base_Name(const std::string& path)
{
    // Only the last part of the path is kept, "b.nii" of "a/b.nii", for the title of the sweep's
    // plot.
    return std::filesystem::path(path).filename().string();
}

// Splits "FIRST:LAST:STEP".
void Parse_Rates(const std::string& text, float& first, float& last, float& step)
{
    char rest = 0;
    // As with the levels, a fourth item converted means leftover text: "0.25:2:0.25" gives exactly
    // three, and a unit behind it would give four. The exception is a parse error, which the sweep
    // branch of main turns into exit status 2.
    if (std::sscanf(text.c_str(), "%f:%f:%f%c", &first, &last, &step, &rest) != 3)
        throw CLI::ValidationError("--rates", "expected FIRST:LAST:STEP (for example 0.25:2:0.25), not '" + text + "'");
}
}  // namespace

// Sets up the subcommands, parses the command line and runs the one that was chosen. The exit
// status is 0 for success, 2 for a command line that cannot be used, and 1 for a run that failed
// or whose printed output could not be written.
int main(int argc, char** argv)
{
    // This comes before any output is opened, so an interruption is covered from the start.
    Remove_Temporaries_On_Signals();
    CLI::App app{"Compresses NIfTI volumes (.nii, .nii.gz, .hdr/.img) into .zv3 containers, losslessly or at a rate "
                 "in bits per voxel, and decompresses them. One lossless file decodes at any lower rate."};
    app.set_version_flag("--version", std::string("codec3D ") + zv3::version() + " (" + zv3::format_name() + ")");
    // Exactly one subcommand is accepted. This is what lets several of them bind their options to
    // the same variables, such as `in`, `out` and `rate`, without one overwriting another's value.
    app.require_subcommand(1, 1);

    Tool_Options tool;
    // hardware_concurrency may return 0 when the number of cores is unknown, hence the lower bound
    // of 1. The range check on --threads applies to a number the user gives, not to this default.
    tool.threads = std::max(1u, std::thread::hardware_concurrency());
    std::string in, out, reference, levels = "auto", rates, plot;
    float rate = 0;
    size_t stream = 0;
    bool json = false, quiet = false;
    Compress_Options compress;

    CLI::App* c = app.add_subcommand("compress", "Compress a NIfTI file into a .zv3 container");
    c->add_option("IN", in, "NIfTI file (.nii, .nii.gz, .hdr or .img)")->required();
    c->add_option("OUT", out, "The .zv3 container to write")->required();
    // The option is kept because the variable alone cannot tell whether a rate was given. After
    // parsing, the option converts to true only if it was present.
    CLI::Option* c_rate = c->add_option("--rate", rate, "Bits per voxel (default: lossless)")->check(Above_Zero);
    c->add_option("--levels", levels, "Spatial and temporal levels S,T, or auto (default)");
    c->add_option("--smoothing", compress.smoothing, "Smoothing factor recorded in the streams")
        ->check(CLI::Range(0, 7));
    c->add_option("--threads", tool.threads,
                  "Threads: streams coded at once, the rest shared by their codings (default: the cores available)")
        ->check(CLI::Range(1u, 256u));
    c->add_option("--slabs", compress.slabs,
                  "Cut each volume into N slabs along the slices, coded and decoded at once on --threads: faster "
                  "on several cores, a little larger (the 181 slices of a head: 2 slabs +0.05 %, 4 slabs +0.4 %, 8 "
                  "slabs +1.1 %) "
                  "(default: as few as 248 slices a slab allow)")
        ->check(CLI::Range(uint64_t(1), uint64_t(65535)));
    // The name is bound as text and turned into a kind after parsing. The check below lets only
    // known names through to that step.
    std::string kind = "auto";
    c->add_option("--kind", kind,
                  "How every stream is coded: auto (default: by the values), image (the core coder), background "
                  "(the core coder with the lowest value's voxels filled and kept as a lossless mask), labels (a "
                  "lossless general-purpose coder, never at a rate), float (the values' bits, lossless to the bit)")
        ->check([](const std::string& name) {
            return Kind_Named(name) ? std::string() : "give one of " + std::string(KIND_NAMES) + ", not " + name;
        });
    std::string layout = "auto";
    c->add_option("--layout", layout,
                  "How slices become frames: auto (default: the fewest bytes on a trial of the first volumes), "
                  "slices (one a frame, small ones padded), mosaic (each volume's slices side by side: for 4D "
                  "data all of a time point's slices in one frame, so that the frames are the time points), series "
                  "(each slice's time series as the frames)")
        ->check([](const std::string& name) {
            // The return value says whether the name is known, and the layout itself goes into the
            // second argument. Here that is a scratch variable, as the real conversion follows
            // after parsing.
            std::optional<Stream_Layout> named;
            return Layout_Named(name, named) ? std::string()
                                             : "give one of " + std::string(LAYOUT_NAMES) + ", not " + name;
        });
    double quantize = 0;
    CLI::Option* c_quantize =
        c->add_option("--quantize", quantize,
                      "Round float values to multiples of STEP (the largest error STEP/2, which info states) and "
                      "code them by the core coder, which decodes at any rate (default: floats are coded "
                      "losslessly to the bit)")
            ->check(Above_Zero_Of("step", "STEP > 0"));
    // The exclamation mark makes --no-verify the negative form of the same flag, so both write to
    // one variable.
    c->add_flag("--verify,!--no-verify", compress.verify,
                "Decode what was written and compare it with the source (a lossy coding: decode each stream at "
                "its rate and record its largest error) before the output appears (the default); --no-verify "
                "skips it");
    c->add_flag("--plane-errors", compress.plane_errors,
                "Record in the progressive index the PSNR and the largest error at the end of each bit plane, which "
                "a viewer shows (a decoding for each plane: slower)");
    Add_Common(*c, tool, quiet);

    CLI::App* d = app.add_subcommand("decompress", "Decompress a .zv3 container into a NIfTI file");
    d->add_option("IN", in, "The .zv3 container")->required();
    d->add_option("OUT", out,
                  "The NIfTI file to write: .nii, .nii.gz, or .hdr with its .img (.img.gz where the source's was)")
        ->required();
    // Decompress shares the rate variable with compress but needs an option of its own, since
    // presence is recorded per option.
    CLI::Option* d_rate =
        d->add_option("--rate", rate, "Bits per voxel (default: everything coded)")->check(Above_Zero);
    d->add_option("--threads", tool.threads,
                  "Threads: the streams (slabs) of a volume decoded at once, the rest shared by their decodings "
                  "(default: the cores available)")
        ->check(CLI::Range(1u, 256u));
    Add_Common(*d, tool, quiet);

    CLI::App* i = app.add_subcommand("info", "Describe a .zv3 container: the source, the streams, the rates");
    i->add_option("IN", in, "The .zv3 container")->required();
    i->add_flag("--json", json, "As JSON");

    // A vector as the target lets this positional argument take several files in one run.
    std::vector<std::string> checked;
    CLI::App* k = app.add_subcommand("check", "Read and decode every stream of .zv3 containers, verifying every "
                                              "checksum (a lossless stream's against its source's); exit 1 if any "
                                              "fails");
    k->add_option("FILE", checked, "The .zv3 containers")->required();
    k->add_option("--threads", tool.threads,
                  "Threads: the streams of a volume decoded at once (default: the cores "
                  "available)")
        ->check(CLI::Range(1u, 256u));

    CLI::App* t = app.add_subcommand("truncate", "Write the prefix of a container for a lower rate");
    t->add_option("IN", in, "The .zv3 container")->required();
    t->add_option("OUT", out, "The smaller .zv3 container")->required();
    // The rate is required here, so there is no need to keep the option and ask later whether it
    // was given.
    t->add_option("--rate", rate, "Bits per voxel")->required()->check(Above_Zero);
    Add_Common(*t, tool, quiet);

    CLI::App* s = app.add_subcommand("sweep", "Decode at a series of rates and compare with the source volume");
    s->add_option("IN", in, "The .zv3 container")->required();
    s->add_option("REFERENCE", reference, "The source NIfTI file")->required();
    // The series stays text at this point; the sweep branch splits it, and so other commands never
    // parse an empty one.
    s->add_option("--rates", rates, "FIRST:LAST:STEP in bits per voxel")->required();
    s->add_option("--plot", plot, "Also draw PSNR against bits per voxel into this PNG (needs python3-matplotlib)");
    s->add_flag("-f,--force", tool.force, "Overwrite an existing plot");

    Slices_Options slices;
    CLI::App* sl = app.add_subcommand("slices", "Draw one slice decoded at several rates, with its error maps, into "
                                                "a PNG (needs python3-matplotlib)");
    sl->add_option("IN", in, "The .zv3 container")->required();
    sl->add_option("--slice", slices.slice, "Slice number along the third axis (default: the middle one)");
    // The delimiter splits one argument into several values, so "0.5,1,2" gives three rates, and
    // the validator sees each of them by itself.
    sl->add_option("--rates", slices.rates, "R1,R2,... in bits per voxel")
        ->required()
        ->delimiter(',')
        ->check(Above_Zero);
    sl->add_option("--volume", slices.volume, "Volume of a 4D file (default 0)");
    sl->add_option("--out", out, "The PNG to write")->required();
    sl->add_flag("-f,--force", tool.force, "Overwrite an existing PNG");

    CLI::App* e = app.add_subcommand("extract", "Write one stream as the bare coded file that zeriduda3D decodes");
    e->add_option("IN", in, "The .zv3 container")->required();
    e->add_option("OUT", out, "The coded file to write")->required();
    e->add_option("--stream", stream, "Stream number (default 0; see info)");
    Add_Common(*e, tool, quiet);

    View_Options view;
    CLI::App* v = app.add_subcommand("view", "Serve a .zv3 container and the viewer's page on this machine, to watch "
                                             "it arrive in a browser");
    v->add_option("IN", in, "The .zv3 container")->required();
    v->add_option("--port", view.port, "Port to listen on (default 8030; 0: any free one)")
        ->check(CLI::Range(0, 65535));
    v->add_option("--listen", view.listen,
                  "Address to listen on (default 127.0.0.1: this machine only; another opens the file to others)");
    v->add_option("--page", view.page, "Folder of the built page (default: the installed or built one)");

    try {
        // This must come before the parsing, whose own message would not name the unknown command.
        if (!Known_Command(argc, argv)) return 2;
        app.parse(argc, argv);
        // These conversions run whichever subcommand was chosen. The texts start as "auto", which
        // is accepted, so the commands without these options pass through unharmed.
        compress.levels = Parse_Levels(levels);
        // The result can be dereferenced because the option's check has refused unknown names and
        // the default is a known one.
        compress.kind = *Kind_Named(kind);
        Layout_Named(layout, compress.layout);
        // The step and the rate are copied only when they were given. Otherwise the members of
        // `compress` stay as they were, and a later test of compress.rate is false for a lossless
        // run.
        if (*c_quantize) compress.quantize = quantize;
        if (*c_rate) compress.rate = rate;
    } catch (const CLI::ParseError& error) {
        // The parser reports help and version requests as exceptions too. exit prints the text and
        // returns 0 for them; its various other codes are all mapped to 2, which keeps 1 for runs
        // that failed.
        const int status = app.exit(error);
        return status == 0 ? 0 : 2;
    }
    try {
        if (app.got_subcommand(c)) {
            const File_Result written = Reporting("compressing", in, out, quiet, tool, [&](const Tool_Options& told) {
                return Compress(in, out, compress, told);
            });
            // Streams that stayed lossless are worth naming only when a rate was asked for;
            // without one the user expects them.
            if (compress.rate && !quiet) Print_Lossless_Streams(written);
        } else if (app.got_subcommand(d)) {
            // An empty optional asks for everything that was coded, which a rate of 0 could not
            // express clearly.
            const std::optional<float> at = *d_rate ? std::optional<float>(rate) : std::nullopt;
            Reporting("decompressing", in, out, quiet, tool,
                      [&](const Tool_Options& told) { return Decompress(in, out, at, told); });
        } else if (app.got_subcommand(i)) {
            Print_Info(in, Info(in), json);
        } else if (app.got_subcommand(k)) {
            // This branch returns by itself because its status may be 1 without an exception,
            // while the common return at the end passes 0.
            return With_Output_Written(Check_Files(checked, tool.threads));
        } else if (app.got_subcommand(t)) {
            Reporting("truncating", in, out, quiet, tool,
                      [&](const Tool_Options& told) { return Truncate(in, out, rate, told); });
        } else if (app.got_subcommand(s)) {
            float first = 0, last = 0, step = 0;
            // The inner handler is needed because a parse error is also a std::exception. The
            // outer handlers would catch it as a failed run and return 1 instead of 2.
            try {
                Parse_Rates(rates, first, last, step);
            } catch (const CLI::ParseError& error) {
                return app.exit(error) == 0 ? 0 : 2;
            }
            std::optional<Output_File> picture;
            if (!plot.empty()) {
                // The picture is opened and the plotting checked before the sweep starts, so a
                // problem with either shows up before the time for the decodings is spent.
                picture.emplace(plot, tool.force);
                Check_Plotting();
            }
            const std::vector<Sweep_Point> points =
                Sweep(in, reference, first, last, step, [heading = true](const Sweep_Point& point) mutable {
                    // The callback keeps its own flag, hence `mutable`. exchange returns true on
                    // the first call and false afterwards, so the heading appears once, with the
                    // first point, and not at all if the sweep fails before it.
                    if (std::exchange(heading, false)) Print_Sweep_Heading();
                    Print_Sweep_Point(point);
                });
            // Without --plot the optional is empty and the printed points are the whole result.
            if (picture) Plot_Sweep(points, Base_Name(in) + " against " + Base_Name(reference), *picture);
        } else if (app.got_subcommand(sl)) {
            // The order is the same as for a sweep: the output and the plotting come first, the
            // decodings after them.
            Output_File picture(out, tool.force);
            Check_Plotting();
            Plot_Slices(in, slices, picture);
        } else if (app.got_subcommand(v)) {
            View(in, view, argv[0]);
        } else {
            // Extract is what remains once the eight other subcommands have been tested. A new
            // subcommand needs a branch of its own above, or it would end up here.
            Extract(in, out, stream, tool);
        }
    } catch (const zv3::Codec_Error& error) {
        std::fprintf(stderr, "codec3D: error: %s\n", error.what());
        return 1;
    } catch (const std::bad_alloc&) {
        // This handler must stand before the one for std::exception, from which bad_alloc derives
        // and which would print the library's terse text instead.
        std::fputs("codec3D: error: not enough memory\n", stderr);
        return 1;
    } catch (const std::exception& error) {  // file system errors
        std::fprintf(stderr, "codec3D: error: %s\n", error.what());
        return 1;
    }
    // Branches that have not returned by themselves end here, so a summary or report that could
    // not be written out still turns success into 1.
    return With_Output_Written(0);
}
