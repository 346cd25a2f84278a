#include "gzip_replay.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "zv3_container.h"

namespace {

constexpr uint8_t SETTINGS_LAYOUT = 1;
constexpr size_t SETTINGS_FIELDS = 5;  // the bytes before the member's header
constexpr size_t FIXED_HEADER = 10;
constexpr size_t TRAILER = 8;  // CRC-32 and length of the content
constexpr int FHCRC = 2, FEXTRA = 4, FNAME = 8, FCOMMENT = 16, RESERVED_FLAGS = 0xe0;
constexpr unsigned PIECE = 256 * 1024;  // of content or coded bytes moved through zlib at once

// The file's bytes, mapped so that a large file costs no memory of its own.
class Mapped_File {
  public:
    explicit Mapped_File(const std::string& path)
    {
        const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) throw Codec_Error(path + " cannot be opened: " + std::strerror(errno));
        struct stat s {};
        if (fstat(fd, &s) != 0 || !S_ISREG(s.st_mode)) {
            close(fd);
            throw Codec_Error(path + " is not a regular file");
        }
        size = size_t(s.st_size);
        if (size > 0) {
            void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
            if (mapped == MAP_FAILED) {
                close(fd);
                throw Codec_Error(path + " cannot be read: " + std::strerror(errno));
            }
            data = static_cast<const uint8_t*>(mapped);
        }
        close(fd);
    }
    ~Mapped_File()
    {
        if (data != nullptr) munmap(const_cast<uint8_t*>(data), size);
    }
    Mapped_File(const Mapped_File&) = delete;
    Mapped_File& operator=(const Mapped_File&) = delete;

    const uint8_t* data = nullptr;
    size_t size = 0;
};

// The length of the gzip member header at the start of `bytes`, 0 where it is none or cut short.
size_t Header_Length(const uint8_t* bytes, size_t size)
{
    if (size < FIXED_HEADER || bytes[0] != 0x1f || bytes[1] != 0x8b || bytes[2] != 8) return 0;
    const int flags = bytes[3];
    if (flags & RESERVED_FLAGS) return 0;
    size_t at = FIXED_HEADER;
    if (flags & FEXTRA) {
        if (size < at + 2) return 0;
        at += 2 + (size_t(bytes[at]) | size_t(bytes[at + 1]) << 8);
    }
    for (const int text : {FNAME, FCOMMENT}) {
        if (!(flags & text)) continue;
        const uint8_t* end = at < size ? static_cast<const uint8_t*>(std::memchr(bytes + at, 0, size - at)) : nullptr;
        if (end == nullptr) return 0;
        at = size_t(end - bytes) + 1;
    }
    if (flags & FHCRC) at += 2;
    return at <= size ? at : 0;
}

uint32_t Little_32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

struct Inflater {
    Inflater()
    {
        if (inflateInit2(&z, -MAX_WBITS) != Z_OK) throw Codec_Error::memory("a gzip decoder");
    }
    ~Inflater() { inflateEnd(&z); }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
    z_stream z{};
};

struct Deflater {
    explicit Deflater(const Gzip_Settings& s)
    {
        if (deflateInit2(&z, s.level, Z_DEFLATED, -s.window_bits, s.memory_level, s.strategy) != Z_OK)
            throw Codec_Error::memory("a gzip coder");
    }
    ~Deflater() { deflateEnd(&z); }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;
    z_stream z{};
};

// Feeds the coded bytes from `coded` on to `z`, at most PIECE at once (zlib counts in 32 bits).
void Feed(z_stream& z, const uint8_t* coded, size_t size, size_t& fed)
{
    if (z.avail_in > 0 || fed == size) return;
    z.next_in = const_cast<uint8_t*>(coded + fed);
    z.avail_in = unsigned(std::min<size_t>(size - fed, PIECE));
    fed += z.avail_in;
}

// Where a raw deflate stream from `coded` ends, with the CRC-32 and length of its content; false
// where it does not end within `size` bytes or is damaged.
bool Deflate_End(const uint8_t* coded, size_t size, size_t& end, uint32_t& crc, uint32_t& length)
{
    Inflater in;
    std::vector<uint8_t> plain(PIECE);
    size_t fed = 0;
    crc = uint32_t(crc32(0, nullptr, 0));
    for (int result = Z_OK; result != Z_STREAM_END;) {
        Feed(in.z, coded, size, fed);
        in.z.next_out = plain.data();
        in.z.avail_out = PIECE;
        result = inflate(&in.z, Z_NO_FLUSH);
        if (result != Z_OK && result != Z_STREAM_END) return false;
        crc = uint32_t(crc32(crc, plain.data(), PIECE - in.z.avail_out));
        if (result == Z_OK && in.z.avail_in == 0 && fed == size && in.z.avail_out > 0) return false;
    }
    end = fed - in.z.avail_in;
    length = uint32_t(in.z.total_out);
    return true;
}

// Whether deflating the content of `coded` with `s` gives `coded` again. The two streams are
// compared as the new one comes out, so that settings that differ are dropped at their first block.
bool Reproduces(const uint8_t* coded, size_t size, const Gzip_Settings& s)
{
    Inflater in;
    Deflater out(s);
    std::vector<uint8_t> plain(PIECE), made(PIECE);
    size_t fed = 0, matched = 0;
    for (bool ended = false; !ended;) {
        Feed(in.z, coded, size, fed);
        in.z.next_out = plain.data();
        in.z.avail_out = PIECE;
        const int result = inflate(&in.z, Z_NO_FLUSH);
        if (result != Z_OK && result != Z_STREAM_END) return false;
        ended = result == Z_STREAM_END;
        out.z.next_in = plain.data();
        out.z.avail_in = PIECE - in.z.avail_out;
        int made_result = Z_OK;
        do {
            out.z.next_out = made.data();
            out.z.avail_out = PIECE;
            made_result = deflate(&out.z, ended ? Z_FINISH : Z_NO_FLUSH);
            const size_t n = PIECE - out.z.avail_out;
            if (matched + n > size || std::memcmp(coded + matched, made.data(), n) != 0) return false;
            matched += n;
        } while (out.z.avail_out == 0 || (ended && made_result != Z_STREAM_END));
    }
    return matched == size;
}

// The settings to try, the likeliest first: the level that the header's XFL names (zlib and
// Python's gzip write 2 for level 9 and 4 for level 1), the default strategy and memory level; then
// the filtered strategy, the strategies that ignore the level, and the largest memory level. Other
// memory levels and windows are left out: no common writer of NIfTI files takes them, and each
// setting tried costs a failed source about a hundredth of a second. So is level 0, whose stored
// blocks depend on how the writer handed its bytes to zlib.
std::vector<Gzip_Settings> Candidates(const std::vector<uint8_t>& header)
{
    const int hinted = header[8] == 2 ? 9 : header[8] == 4 ? 1 : 6;
    std::vector<int> levels{hinted};
    for (int level : {6, 1, 9, 5, 4, 3, 2, 7, 8})
        if (level != hinted) levels.push_back(level);
    std::vector<Gzip_Settings> tried;
    auto add = [&](int level, int strategy, int memory) { tried.push_back({level, strategy, memory, 15, header}); };
    for (int memory : {8, 9}) {
        for (int level : levels) add(level, Z_DEFAULT_STRATEGY, memory);
        for (int level : levels)
            if (level >= 4) add(level, Z_FILTERED, memory);  // the faster levels ignore it
        for (int strategy : {Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED}) add(strategy == Z_FIXED ? 6 : 1, strategy, memory);
    }
    return tried;
}

}  // namespace

std::vector<uint8_t> Find_Gzip_Settings(const std::string& path)
{
    const Mapped_File file(path);
    const size_t header = Header_Length(file.data, file.size);
    if (header == 0) return {};
    size_t end = 0;
    uint32_t crc = 0, length = 0;
    const uint8_t* coded = file.data + header;
    if (!Deflate_End(coded, file.size - header, end, crc, length)) return {};
    // One member and nothing after it: a second member or other bytes would not be made again.
    if (header + end + TRAILER != file.size || Little_32(coded + end) != crc || Little_32(coded + end + 4) != length)
        return {};
    for (const Gzip_Settings& s : Candidates({file.data, file.data + header}))
        if (Reproduces(coded, end, s)) return Pack_Gzip_Settings(s);
    return {};
}

std::vector<uint8_t> Pack_Gzip_Settings(const Gzip_Settings& s)
{
    std::vector<uint8_t> packed(SETTINGS_FIELDS + s.header.size());
    const uint8_t fields[SETTINGS_FIELDS] = {SETTINGS_LAYOUT, uint8_t(s.level), uint8_t(s.strategy),
                                             uint8_t(s.memory_level), uint8_t(s.window_bits)};
    std::copy_n(fields, SETTINGS_FIELDS, packed.begin());
    std::copy(s.header.begin(), s.header.end(), packed.begin() + SETTINGS_FIELDS);
    return packed;
}

Gzip_Settings Unpack_Gzip_Settings(const std::vector<uint8_t>& packed, const std::string& what)
{
    const auto damaged = [&] { return Codec_Error(what + ": its gzip settings are damaged", ZV3_BAD_DATA); };
    if (packed.size() < SETTINGS_FIELDS + FIXED_HEADER || packed[0] != SETTINGS_LAYOUT) throw damaged();
    Gzip_Settings s{packed[1], packed[2], packed[3], packed[4], {packed.begin() + SETTINGS_FIELDS, packed.end()}};
    if (s.level > 9 || s.strategy > Z_FIXED || s.memory_level < 1 || s.memory_level > 9 || s.window_bits < 9 ||
        s.window_bits > 15 || Header_Length(s.header.data(), s.header.size()) != s.header.size())
        throw damaged();
    return s;
}

std::string Describe_Gzip_Settings(const Gzip_Settings& s)
{
    static const char* const strategies[] = {"default", "filtered", "Huffman-only", "run-length", "fixed-code"};
    return "zlib level " + std::to_string(s.level) + ", " + strategies[s.strategy] + " strategy, memory level " +
           std::to_string(s.memory_level) + ", window 2^" + std::to_string(s.window_bits);
}

Gzip_Writer::Gzip_Writer(const std::string& name, const Gzip_Settings* settings, const std::string& output)
    : path(name), shown(output.empty() ? name : output)
{
    file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) throw Codec_Error(shown + " cannot be created: " + std::strerror(errno));
    if (settings == nullptr) return;
    auto deflater = std::make_unique<Deflater>(*settings);
    crc = uint32_t(crc32(0, nullptr, 0));
    put(settings->header.data(), settings->header.size());
    stream = deflater.release();
}

Gzip_Writer::~Gzip_Writer()
{
    delete static_cast<Deflater*>(stream);
    if (file != nullptr) {
        std::fclose(file);
        std::remove(path.c_str());
    }
}

void Gzip_Writer::put(const uint8_t* data, size_t size)
{
    if (size > 0 && std::fwrite(data, 1, size, file) != size)
        throw Codec_Error(shown + " cannot be written: " + std::strerror(errno));
}

void Gzip_Writer::deflate_some(int flush)
{
    z_stream& z = static_cast<Deflater*>(stream)->z;
    std::vector<uint8_t> made(PIECE);
    int result = Z_OK;
    do {
        z.next_out = made.data();
        z.avail_out = PIECE;
        result = deflate(&z, flush);
        put(made.data(), PIECE - z.avail_out);
    } while (z.avail_out == 0 || (flush == Z_FINISH && result != Z_STREAM_END));
}

void Gzip_Writer::write(const uint8_t* data, size_t size)
{
    if (stream == nullptr) return put(data, size);
    z_stream& z = static_cast<Deflater*>(stream)->z;
    for (size_t done = 0; done < size;) {
        const unsigned piece = unsigned(std::min<size_t>(size - done, PIECE));
        crc = uint32_t(crc32(crc, data + done, piece));
        length += piece;
        z.next_in = const_cast<uint8_t*>(data + done);
        z.avail_in = piece;
        deflate_some(Z_NO_FLUSH);
        done += piece;
    }
}

void Gzip_Writer::finish()
{
    if (stream != nullptr) {
        deflate_some(Z_FINISH);
        const uint8_t trailer[TRAILER] = {uint8_t(crc),          uint8_t(crc >> 8),    uint8_t(crc >> 16),
                                          uint8_t(crc >> 24),    uint8_t(length),      uint8_t(length >> 8),
                                          uint8_t(length >> 16), uint8_t(length >> 24)};
        put(trailer, TRAILER);
    }
    FILE* done = file;
    file = nullptr;
    if (std::fclose(done) != 0) {
        const int reason = errno;
        std::remove(path.c_str());
        throw Codec_Error(shown + " cannot be written: " + std::strerror(reason));
    }
}
