// Replays saved inputs through a fuzz target without libFuzzer, so that the normal build's tests run
// the findings and seeds: every file named on the command line, and every file in the folders named
// there, in name order.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

namespace fs = std::filesystem;

// The files of a folder, or the file itself; empty with a message when the path names neither.
std::vector<fs::path> Inputs(const fs::path& argument)
{
    std::error_code failed;
    if (fs::is_regular_file(argument, failed)) return {argument};
    std::vector<fs::path> files;
    for (fs::directory_iterator entry(argument, failed), end; !failed && entry != end; entry.increment(failed))
        if (entry->is_regular_file()) files.push_back(entry->path());
    if (failed) std::fprintf(stderr, "cannot read %s: %s\n", argument.c_str(), failed.message().c_str());
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<uint8_t> Contents(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv)
{
    size_t replayed = 0;
    for (int i = 1; i < argc; ++i)
        for (const fs::path& file : Inputs(argv[i])) {
            std::fprintf(stderr, "Running %s\n", file.c_str());
            const std::vector<uint8_t> bytes = Contents(file);
            LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
            ++replayed;
        }
    std::printf("%zu inputs replayed\n", replayed);
    return replayed > 0 ? 0 : 1;  // nothing to replay is a wrong path, not a pass
}
