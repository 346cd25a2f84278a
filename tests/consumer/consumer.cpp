// Codes a generated volume in memory and back, and leaves its frames and coded file for comparison
// with the encoder program's.
#include <zv3/zv3.h>

#include <cstdio>
#include <string>

int main()
{
    zv3::Volume volume{128, 128, 8, 1, 0, {}};
    for (int z = 0; z < volume.frames; ++z) {
        std::string frame;
        for (int y = 0; y < volume.lines; ++y)
            for (int x = 0; x < volume.pixels_per_line; ++x) {
                // The mask keeps each sample within a byte, so the narrowing to char below loses
                // nothing. At x = 127, y = 127, z = 7 the sum is 381 + 635 + 49 + 9 = 1074, which
                // becomes 50.
                const auto value = static_cast<uint16_t>((x * 3 + y * 5 + z * 7 + (x * y) % 13) & 255);
                volume.samples.push_back(value);
                frame += static_cast<char>(value);
            }
        char name[16];
        // The eight frames go to f000 to f007 in the working directory; the buffer has room for
        // such a name and its terminator.
        std::snprintf(name, sizeof name, "f%03d", z);
        std::FILE* file = std::fopen(name, "wb");
        if (file == nullptr || std::fwrite(frame.data(), 1, frame.size(), file) != frame.size()) return 1;
        std::fclose(file);
    }
    zv3::Encode_Options options;
    options.levels = {2, 1};
    try {
        const std::vector<uint8_t> coded = zv3::encode(volume, options);
        std::FILE* file = std::fopen("memory.cod", "wb");
        if (file == nullptr || std::fwrite(coded.data(), 1, coded.size(), file) != coded.size()) return 1;
        std::fclose(file);
        // The samples must come back exactly: a single different value makes the program exit with
        // status 1.
        if (zv3::decode(coded).samples != volume.samples) {
            std::fputs("decoded volume differs\n", stderr);
            return 1;
        }
        std::printf("zv3 %s: %zu bytes\n", zv3::version(), coded.size());
    } catch (const zv3::Codec_Error& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
