// zv3: the 3D image-volume codec as a library. Codes a volume of 8- or 16-bit frames losslessly or
// at a rate in bits per pixel into one coded file that decodes at any lower rate. Every function
// is re-entrant: codings on several threads at once give the bytes each gives alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

// What the shared library exports: this interface and nothing of its inside.
#define ZV3_API __attribute__((visibility("default")))

namespace zv3 {

// The library's version, and the identity of the coded format it writes and reads.
constexpr int VERSION_MAJOR = 1;
constexpr int VERSION_MINOR = 0;
constexpr int VERSION_PATCH = 0;
ZV3_API const char* version();                // "1.0.0"
ZV3_API const char* format_name();            // the name of the coded format
constexpr unsigned char FORMAT_MARKER = 'o';  // first byte of every coded file that encode writes

// The one exception of the library: bad input, a failed allocation, a cancelled coding. The
// message is the text the codec's programs print.
class ZV3_API Codec_Error : public std::runtime_error {
  public:
    explicit Codec_Error(const std::string& message) : std::runtime_error(message) {}
    static Codec_Error memory(const char* origin);

    bool out_of_memory = false;
    std::string origin;  // what could not be allocated, when known
};

// A volume: samples frame after frame, each frame line after line, each line pixel after pixel.
struct Volume {
    int pixels_per_line = 0;
    int lines = 0;
    int frames = 0;
    int bytes_per_pixel = 1;  // 1 (samples up to 255) or 2
    int first_frame = 0;      // the number of the first frame, recorded in the coded file
    std::vector<uint16_t> samples;
};

// Told the share of the coding done (0 to 1) after every bit plane; returning false cancels the
// coding, which then throws.
using Progress = std::function<bool(double share)>;
// Receives the notices of a coding (for example a rate beyond the coded data).
using Notice = std::function<void(const std::string& text)>;

struct Levels {
    int spatial;
    int temporal;
};

struct Encode_Options {
    // Bits per pixel; 0 or less codes losslessly: every bit plane, however many bytes that takes.
    // (The encoder program at rate 0 stops at the budget of the full rate, 8 or 16 bits per pixel:
    // the same bytes whenever its file is lossless.)
    float rate = 0;
    long byte_budget = 0;  // above 0: the size to stop at, in place of the rate's
    Levels levels = {2, 1};
    int smoothing = 0;  // 0 to 7, recorded in the file
    Progress progress;
    Notice notice;
    // Threads of the coding (values below 1 count as 1, at most 256 are used): the reading, the
    // transform and the maximum magnitudes split over them; from 2, the arithmetic coder runs on a
    // thread of its own beside the tree walk; from 3, the walk splits over the others. The coded
    // bytes are the same for any number.
    int threads = 1;
};

// The level counts (spatial and temporal, 1 to 7 each) that a volume of this size can be coded with.
ZV3_API std::vector<Levels> allowed_levels(int pixels_per_line, int lines, int frames);

// The coded file, byte for byte as the encoder program writes it for the same frames and values.
ZV3_API std::vector<uint8_t> encode(const Volume& volume, const Encode_Options& options = {});

struct Decode_Options {
    float rate = 0;        // bits per pixel; 0 or less decodes the full rate of the pixel size
    long byte_budget = 0;  // above 0: the coded size to stop at, in place of the rate's
    size_t max_bytes = 0;  // refuse volumes whose decoding needs more; 0: the machine's memory
    Progress progress;
    Notice notice;
    size_t* bytes_read = nullptr;  // when set, told how many coded bytes the decoding read
    // When set, told the coded bytes read when each bit plane was complete, in order: a decoding with
    // a budget one byte above an entry decodes every plane up to that one from that many bytes.
    std::vector<size_t>* plane_ends = nullptr;
    // Threads of the inverse transform and of moving the frames out (values below 1 count as 1, at
    // most 256 are used); the decoded values are the same for any number.
    int threads = 1;
};

// Every field of a coded file's header.
struct Header {
    int pixels_per_line;
    int lines;
    int frames;
    int bytes_per_pixel;
    int first_frame;
    int last_frame;
    int bit_planes;
    int smoothing;
    int mean;
    int mean_shift;
    int spatial_levels;
    int temporal_levels;
    bool counted;  // the form that records its step count (marker 'S') instead of the open-ended one
};

// Reads and checks the header; throws Codec_Error on data that no encoder writes.
ZV3_API Header read_header(const uint8_t* data, size_t size);
inline Header read_header(const std::vector<uint8_t>& data)
{
    return read_header(data.data(), data.size());
}

// Decodes at a rate, reading only the prefix of `data` that the rate needs.
ZV3_API Volume decode(const uint8_t* data, size_t size, const Decode_Options& options = {});
inline Volume decode(const std::vector<uint8_t>& data, float rate = 0)
{
    Decode_Options options;
    options.rate = rate;
    return decode(data.data(), data.size(), options);
}
// The same into a caller's buffer of `count` samples, which must hold the header's volume.
ZV3_API void decode_into(const uint8_t* data, size_t size, uint16_t* samples, size_t count,
                         const Decode_Options& options = {});

// Bits per pixel of `bytes` coded bytes of a volume of this size, as the programs report a rate.
ZV3_API double bits_per_pixel(size_t bytes, int pixels_per_line, int lines, int frames);

}  // namespace zv3
