// What the fuzz targets share: the check of a property, and a file for readers that take a path.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

// A property that every accepted input must keep; its failure is a finding, as a crash is.
inline void Require(bool holds, const char* property)
{
    if (holds) return;
    std::fprintf(stderr, "fuzz target: %s does not hold\n", property);
    std::abort();
}

// A file of the process: every run writes its input there again, and it is removed when the process
// ends normally. The process id keeps the parallel workers of one target apart.
class Scratch_File {
  public:
    explicit Scratch_File(const std::string& suffix) : path("/tmp/zv3_fuzz_" + std::to_string(getpid()) + suffix) {}
    ~Scratch_File() { std::remove(path.c_str()); }
    Scratch_File(const Scratch_File&) = delete;
    Scratch_File& operator=(const Scratch_File&) = delete;

    const std::string& write(const uint8_t* data, size_t size) const
    {
        std::FILE* file = std::fopen(path.c_str(), "wb");
        const bool written = file != nullptr && std::fwrite(data, 1, size, file) == size;
        if (file == nullptr || std::fclose(file) != 0 || !written) Harness_Failure(path);
        return path;
    }

    // The harness itself cannot go on: no finding of the code under test, so it says so plainly.
    [[noreturn]] static void Harness_Failure(const std::string& path)
    {
        std::fprintf(stderr, "fuzz harness: cannot write %s\n", path.c_str());
        std::abort();
    }

    const std::string path;
};
