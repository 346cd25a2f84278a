/*
 * Draws pictures by handing decoded numbers to a Python script in a child process. Both plotting
 * functions follow one path: they write their data into a temporary folder, run the script on it
 * with the output's temporary name, and commit the output after the script has succeeded. Failures
 * along the way are thrown as exceptions, so a failed drawing never reaches the commit, and the
 * folder is removed as the stack unwinds. The script runs to its end before the folder goes out of
 * scope, so its input files exist as long as it needs them.
 */
#include "plots.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "report.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {
constexpr const char* PYTHON = "/usr/bin/python3";  // Debian's, whose packages bring matplotlib
constexpr const char* SCRIPT = "codec3d_plots.py";
constexpr int MISSING_MATPLOTLIB = 3;  // the script's exit status when matplotlib cannot be imported
const char* const INSTALL = "apt-get install python3-matplotlib";

[[noreturn]] void Fail(const std::string& message)
{
    throw zv3::Codec_Error(message);
}

// Beside the program in an installed tree; else in the source tree, found from this file's own path.
fs::path Script()
{
    // With an error code, a failed read of the link leaves `program` empty instead of throwing,
    // and the search goes on to the source tree.
    std::error_code error;
    const fs::path program = fs::read_symlink("/proc/self/exe", error);
    if (!error && fs::exists(program.parent_path() / SCRIPT)) return program.parent_path() / SCRIPT;
    // Three parents lead from src/tool/plots.cpp to the root of the tree: src/tool, then src, then
    // the root.
    const fs::path source = fs::path(__FILE__).parent_path().parent_path().parent_path() / "tools" / SCRIPT;
    if (fs::exists(source)) return source;
    Fail(std::string("cannot find ") + SCRIPT + " beside " + program.string() + " nor at " + source.string() +
         ": install it beside codec3D");
}

// Runs the script with `arguments` and no shell between; its messages go to our standard error.
void Run_Script(const std::vector<std::string>& arguments)
{
    const std::string script = Script().string();
    std::vector<std::string> words{PYTHON, script};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // The pointers refer to the strings' own buffers, so `words` must not grow or change from here
    // until the spawn has returned.
    for (std::string& word : words) argv.push_back(word.data());
    // The argument array ends at a null pointer, since no count is passed with it.
    argv.push_back(nullptr);
    pid_t child = 0;
    // posix_spawn returns its error number rather than setting errno, hence the strerror of
    // `error` below. It takes the path as given, without a search of PATH, and the null file
    // actions leave the child our standard streams.
    const int error = posix_spawn(&child, PYTHON, nullptr, nullptr, argv.data(), environ);
    if (error != 0)
        Fail(std::string("cannot run ") + PYTHON + " (" + std::strerror(error) +
             "): drawing needs python3 and python3-matplotlib (" + INSTALL + ")");
    int status = 0;
    // A signal handled by this process can interrupt the wait while the child still runs; that
    // case waits again, and other errors end it.
    while (waitpid(child, &status, 0) < 0)
        if (errno != EINTR) Fail(std::string("lost the drawing process: ") + std::strerror(errno));
    // The exit status has a meaning only after a normal exit, so WIFEXITED is tested before
    // WEXITSTATUS is read; a child killed by a signal falls through to the last message.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
    if (WIFEXITED(status) && WEXITSTATUS(status) == MISSING_MATPLOTLIB)
        Fail(std::string("drawing needs python3-matplotlib: install it (") + INSTALL + ")");
    Fail(script + " failed (" +
         (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                            : "signal " + std::to_string(WTERMSIG(status))) +
         "); its message is above");
}

// A folder of its own under TMPDIR (or /tmp), removed with what it holds.
class Temporary_Folder {
  public:
    Temporary_Folder()
    {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = (fs::path(base && *base ? base : "/tmp") / "codec3D.XXXXXX").string();
        // mkdtemp writes the name it chose over the six X's, so it needs the string's writable
        // buffer, and `pattern` is the real path afterwards.
        if (mkdtemp(pattern.data()) == nullptr)
            Fail("cannot create a temporary folder like " + pattern + ": set TMPDIR to a writable folder");
        path = pattern;
    }
    // Errors in removing are dropped: this may run while an exception is on its way, and a second
    // one thrown here would end the program.
    ~Temporary_Folder()
    {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    // Two copies would own one folder, and the first to go would delete it under the other.
    Temporary_Folder(const Temporary_Folder&) = delete;
    Temporary_Folder& operator=(const Temporary_Folder&) = delete;
    std::string operator/(const std::string& name) const { return (path / name).string(); }

  private:
    fs::path path;
};

void Write_Text(const std::string& path, const std::string& text)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) Fail("cannot write " + path);
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    // fclose comes first in the condition so that the file is closed even after a short write. Its
    // result counts too, since buffered bytes may reach the disk only then.
    if (std::fclose(file) != 0 || !written) Fail("cannot write " + path + ": is the disk full?");
}

// The values of slice `k`, as little-endian doubles, line after line.
void Write_Slice(const std::string& path, const Decoded_Volume& volume, uint64_t k)
{
    static_assert(std::endian::native == std::endian::little, "the plot script reads little-endian doubles");
    const uint64_t pixels = volume.nx * volume.ny;
    // Slices lie one after another, so slice k starts at k * nx * ny: with 4 x 3 pixels, slice 2
    // starts at value 24 and gives 12 values, or 96 bytes. The caller must keep k below the
    // volume's nz.
    const auto first = volume.values.begin() + std::ptrdiff_t(k * pixels);
    const std::vector<double> slice(first, first + std::ptrdiff_t(pixels));
    Write_Text(path, std::string(reinterpret_cast<const char*>(slice.data()), slice.size() * sizeof(double)));
}

}  // namespace

void Check_Plotting()
{
    Run_Script({"check"});
}

void Plot_Sweep(const std::vector<Sweep_Point>& points, const std::string& title, Output_File& out)
{
    const Temporary_Folder folder;
    std::string table = "series\tbits_per_voxel\tpsnr_db\tmax_error\n";
    for (const Sweep_Point& p : points) {
        char line[128];
        std::snprintf(line, sizeof line, "zv3\t%.6f\t%.6f\t%lld\n", p.bits_per_voxel, p.psnr,
                      static_cast<long long>(p.max_error));
        table += line;
    }
    Write_Text(folder / "sweep.tsv", table);
    // The script draws into the output's temporary file; Run_Script throws unless it exits with 0,
    // so the commit below is reached only with a finished drawing.
    Run_Script({"rd", folder / "sweep.tsv", out.temporary(), "--title", title});
    out.commit();
}

void Plot_Slices(const std::string& in, const Slices_Options& options, Output_File& out)
{
    constexpr size_t MOST_RATES = 8;  // a column each: beyond that the slices get too small to read
    // Checked before the first decoding, so that a refused request costs no long work.
    if (options.rates.size() > MOST_RATES)
        Fail("give at most " + std::to_string(MOST_RATES) + " rates: the picture has a column for each");
    const Decoded_Volume whole = Decode_Volume_At(in, options.volume, std::nullopt);
    // Without a slice asked for, the middle one is taken: index 2 of 5 slices, and also index 2 of
    // 4.
    const uint64_t k = options.slice.value_or(whole.nz / 2);
    if (k >= whole.nz)
        Fail(in + " has " + std::to_string(whole.nz) + " slices (0 to " + std::to_string(whole.nz - 1) +
             "): there is no slice " + std::to_string(k));
    const Temporary_Folder folder;
    Write_Slice(folder / "source.f64", whole, k);
    // The range is taken over the whole volume, not the slice shown, so the peak in the manifest
    // is the same whichever slice is drawn.
    const auto [low, high] = std::minmax_element(whole.values.begin(), whole.values.end());
    std::string images;
    for (size_t i = 0; i < options.rates.size(); ++i) {
        // Declared inside the loop, so that one rate's volume is released before the next is
        // decoded; only `whole` stays in memory throughout.
        const Decoded_Volume decoded = Decode_Volume_At(in, options.volume, options.rates[i]);
        const std::string name = "rate" + std::to_string(i) + ".f64";
        Write_Slice(folder / name, decoded, k);
        char image[96];
        // The label is the bits per voxel that the decoding reports, not the rate asked for, to
        // four significant digits: 1.23456 becomes 1.235.
        std::snprintf(image, sizeof image, "%s{\"bits_per_voxel\": %.4g, \"file\": \"%s\"}", i ? ", " : "",
                      decoded.bits_per_voxel, name.c_str());
        images += image;
    }
    const std::string title = fs::path(in).filename().string() + ", slice " + std::to_string(k) + " of " +
                              std::to_string(whole.nz) +
                              (options.volume ? ", volume " + std::to_string(options.volume) : "") +
                              ": decoded at each rate, and the errors against the whole decoding";
    Write_Text(folder / "manifest.json",
               "{\"title\": " + Json_String(title) + ", \"width\": " + std::to_string(whole.nx) +
                   ", \"height\": " + std::to_string(whole.ny) + ", \"peak\": " + std::to_string(*high - *low) +
                   ", \"source\": \"source.f64\", \"rows\": [{\"name\": \"zv3\", \"images\": [" + images + "]}]}\n");
    Run_Script({"montage", folder / "manifest.json", out.temporary()});
    out.commit();
}
