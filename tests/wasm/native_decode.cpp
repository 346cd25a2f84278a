// The native side of the WebAssembly decoder's test: decodes as node_decode.mjs does, into files of
// the same names, with the native library; or, for the benchmark, prints the best time of five
// lossless decodings of a bare coded file on one thread.
//   native_decode OUT_DIR (FILE.cod:RATE | FILE.zv3)...
//   native_decode --time FILE.cod
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "plane_index.h"
#include "stream_checks.h"
#include "stream_kinds.h"
#include "stream_layout.h"
#include "volume_streams.h"
#include "zv3/zv3.h"
#include "zv3_container.h"

namespace {
// 1 GiB. Decode_Container hands it to the decoding of each stream; Time_Decoding and Decode_Coded
// do not use it.
constexpr size_t DECODING_LIMIT = size_t(1) << 30;  // the WebAssembly decoder's

void Write(const std::filesystem::path& file, const void* data, size_t size)
{
    std::ofstream(file, std::ios::binary).write(static_cast<const char*>(data), std::streamsize(size));
}

// Decodes growing prefixes of each stream and writes the volume's whole voxel buffer after each
// step. Consecutive streams with the same volume number share that buffer, so a later stream's
// files also hold what the earlier ones last placed there.
void Decode_Container(const std::string& input, const std::filesystem::path& out)
{
    const Container_Reader reader(input);
    const Container_Metadata& m = reader.metadata();
    const std::string name = std::filesystem::path(input).filename().string();
    std::vector<uint8_t> voxels;
    uint32_t volume = UINT32_MAX;
    for (size_t k = 0; k < m.streams.size(); ++k) {
        const Stream_Record& r = m.streams[k];
        // A change of volume number sizes the buffer again and zeroes it, so slabs not yet decoded
        // are written as zeros.
        if (r.volume != volume)
            voxels.assign(m.source.nx * m.source.ny * m.source.nz * m.source.bytes_per_voxel * r.volume_count, 0);
        volume = r.volume;
        std::vector<uint64_t> steps;
        for (const Plane_Mark& mark : r.planes) steps.push_back(mark.end);
        // Streams without an index are read in doubling prefixes beyond what they take whole, as the
        // page reads them.
        if (steps.empty()) {
            // The first prefix is at least 1/256 of the rest, which bounds the doublings to eight.
            // With a lead of 0 and a length of 100000 the steps are 1024, 2048 and so on to 65536,
            // then 100000.
            const uint64_t lead = Whole_Lead(r);
            for (uint64_t n = std::max<uint64_t>(1024, (r.length - lead + 255) / 256); lead + n < r.length; n *= 2)
                steps.push_back(lead + n);
            // The loop stops short of the length, so the whole stream is added here exactly once,
            // as the last step.
            steps.push_back(r.length);
        }
        for (size_t step = 0; step < steps.size(); ++step) {
            const std::vector<uint8_t> coded = reader.read_stream(k, steps[step]);
            if (Plain_Image(r)) Check_Stream_Header(r, zv3::read_header(coded), k, name);
            const Source_Info frames_source = Frames_Source(m.source, r);
            std::vector<uint8_t> frames(frames_source.nx * frames_source.ny * frames_source.nz *
                                        m.source.bytes_per_voxel);
            // The frames are decoded into a buffer of their own size on one thread, then
            // Scatter_Frames places them in the volume.
            Decode_Stream_Into(frames_source, Frames_Record(m.source, r), coded,
                               Prefix_Budget(coded.size(), r.length, r.byte_budget), 1, DECODING_LIMIT, k, frames);
            Scatter_Frames(m.source, r, frames.data(), voxels.data());
            Write(out / (name + "_" + std::to_string(k) + "_" + std::to_string(step) + ".voxels"), voxels.data(),
                  voxels.size());
        }
    }
}

// A file that does not open gives an empty vector, not an error here.
std::vector<uint8_t> Read(const std::string& file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Reading the file stays outside the timed part. The least of the five times is kept, since other
// load on the machine can only lengthen a run.
void Time_Decoding(const std::string& file)
{
    const std::vector<uint8_t> coded = Read(file);
    double best = INFINITY;
    for (int k = 0; k < 5; ++k) {
        const auto start = std::chrono::steady_clock::now();
        zv3::decode(coded);
        best =
            std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::printf("%.1f\n", best);
}

// Splits at the last colon, so a path may hold colons itself: "a:b.cod:0.5" is the file "a:b.cod"
// at rate 0.5. The rate's text goes into the output name as it was typed.
void Decode_Coded(const std::string& input, const std::filesystem::path& out)
{
    const size_t colon = input.rfind(':');
    const std::string file = input.substr(0, colon), rate = input.substr(colon + 1);
    const std::vector<uint8_t> coded = Read(file);
    const zv3::Volume v = zv3::decode(coded, std::stof(rate));
    std::vector<uint8_t> bytes;
    // Two bytes per sample, low byte first on every host, even for one-byte volumes: 0x0102 is
    // written as 02 01.
    for (const uint16_t s : v.samples) bytes.insert(bytes.end(), {uint8_t(s), uint8_t(s >> 8)});
    Write(out / (std::filesystem::path(file).filename().string() + "_" + rate + ".samples"), bytes.data(),
          bytes.size());
}
}  // namespace

int main(int argc, char** argv)
{
    try {
        if (argc == 3 && std::string(argv[1]) == "--time") {
            Time_Decoding(argv[2]);
            return 0;
        }
        // argv[1] is the output directory, so inputs start at 2. The first exception ends the run
        // with status 1, and the files written before it stay.
        for (int i = 2; i < argc; ++i) {
            const std::string input = argv[i];
            if (input.ends_with(".zv3"))
                Decode_Container(input, argv[1]);
            else
                Decode_Coded(input, argv[1]);
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "native_decode: %s\n", e.what());
        return 1;
    }
}
