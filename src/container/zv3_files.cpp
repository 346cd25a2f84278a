#include "zv3_files.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <future>
#include <limits>
#include <numeric>

#include "nifti_io.h"
#include "output_file.h"
#include "volume_streams.h"
#include "zv3_container.h"

namespace {
// The most memory a stream's decoding may take: a damaged or hostile container that claims more is
// refused before any storage is taken (the format allows streams of 8192 x 8192 x 255).
constexpr size_t DECODING_LIMIT = size_t(4) << 30;

// A budget that no stream reaches: lossless coding codes every bit plane, and decoding a complete
// stream reads it to its end.
constexpr long EVERY_PLANE = std::numeric_limits<long>::max();

[[noreturn]] void Fail(const std::string& message)
{
    throw Codec_Error(message);
}

uint64_t Source_Voxels(const Source_Info& s)
{
    return s.nx * s.ny * s.nz * s.volumes;
}

uint64_t Stream_Voxels(const Source_Info& s, const Stream_Record& r)
{
    return s.nx * s.ny * r.slices;
}

// The budget of `rate` bits per source voxel of a stream, by the library's rule.
long Rate_Budget(float rate, uint64_t voxels)
{
    return std::max(2L, long(zv3_rate_budget(rate, voxels)));
}

// The budget a stream is decoded with: the rate's (or every plane), never beyond what it was coded with.
long Decoding_Budget(const Source_Info& source, const Stream_Record& r, std::optional<float> rate)
{
    long budget = rate && *rate > 0 ? Rate_Budget(*rate, Stream_Voxels(source, r)) : EVERY_PLANE;
    if (r.byte_budget > 0) budget = std::min<long>(budget, long(r.byte_budget));
    return budget;
}

// A progress bar on standard error, only where a person watches it.
class Progress_Bar {
  public:
    Progress_Bar(const char* what, size_t total, bool quiet)
        : what(what), total(total), shown(!quiet && isatty(STDERR_FILENO))
    {
        draw(0);
    }
    ~Progress_Bar()
    {
        if (shown) std::fputs("\r\033[K", stderr);
    }
    void draw(size_t done) const
    {
        if (!shown || total == 0) return;
        constexpr int WIDTH = 30;
        const int filled = int(WIDTH * done / total);
        std::fprintf(stderr, "\r%s [%.*s%*s] %3d%%", what, filled, "##############################", WIDTH - filled, "",
                     int(100 * done / total));
        std::fflush(stderr);
    }

  private:
    const char* what;
    size_t total;
    bool shown;
};

double Seconds_Since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void Summary(const Tool_Options& tool, const std::string& in, const std::string& out, uint64_t in_bytes,
             uint64_t out_bytes, uint64_t voxels, uint64_t coded_bytes, std::chrono::steady_clock::time_point start)
{
    if (tool.quiet) return;
    std::fprintf(stderr, "%s -> %s: %llu bytes in, %llu bytes out, %.3f bits/voxel, %.1f %% of the input, %.2f s\n",
                 in.c_str(), out.c_str(), static_cast<unsigned long long>(in_bytes),
                 static_cast<unsigned long long>(out_bytes), voxels ? 8.0 * double(coded_bytes) / double(voxels) : 0.0,
                 in_bytes ? 100.0 * double(out_bytes) / double(in_bytes) : 0.0, Seconds_Since(start));
}

// The threads of each coding when `threads` are shared by `streams` codings at once.
int Threads_Per_Stream(unsigned threads, size_t streams)
{
    return int(std::max<size_t>(1, threads / std::clamp<size_t>(streams, 1, std::max(1u, threads))));
}

zv3::Volume Decode_Stream(const Container_Reader& reader, size_t index, long budget, size_t* bytes_read = nullptr,
                          int threads = 1)
{
    const std::vector<uint8_t> coded = reader.read_stream(index);
    zv3::Decode_Options options;
    options.byte_budget = budget;
    options.bytes_read = bytes_read;
    options.max_bytes = DECODING_LIMIT;
    options.threads = threads;
    return zv3::decode(coded.data(), coded.size(), options);
}

// Runs task(k) for every k below `count` on up to `threads` threads, the caller's among them; the
// first failure stops the tasks not yet started and is thrown once the running ones are done.
template <class Task>
void For_Each_At_Once(size_t count, unsigned threads, const Task& task)
{
    std::atomic<size_t> next{0};
    const auto work = [&] {
        try {
            for (size_t k; (k = next++) < count;) task(k);
        } catch (...) {
            next = count;
            throw;
        }
    };
    std::vector<std::future<void>> helpers;
    for (size_t t = 1; t < std::min<size_t>(threads, count); ++t)
        helpers.push_back(std::async(std::launch::async, work));
    work();
    for (std::future<void>& helper : helpers) helper.get();
}

// Decodes every stream of volume `v` (streams [first, last)) into the stored bytes of the volume,
// up to `threads` streams at once; returns the coded bytes read.
uint64_t Decode_Volume(const Container_Reader& reader, size_t first, size_t last, std::optional<float> rate,
                       std::vector<uint8_t>& bytes, unsigned threads = 1)
{
    const Container_Metadata& m = reader.metadata();
    // The slabs cover every slice: no byte needs a value before they are placed, and each stream
    // places its own slices, so that streams decoded at once never write the same bytes.
    bytes.resize(m.source.nx * m.source.ny * m.source.nz * m.source.bytes_per_voxel);
    std::vector<uint64_t> read(last - first);
    const int inner = Threads_Per_Stream(threads, read.size());
    For_Each_At_Once(read.size(), threads, [&](size_t k) {
        const Stream_Record& r = m.streams[first + k];
        size_t stream_read = 0;
        Place_Stream(m.source,
                     Decode_Stream(reader, first + k, Decoding_Budget(m.source, r, rate), &stream_read, inner), r,
                     bytes);
        read[k] = std::min<uint64_t>(stream_read, r.length);
    });
    return std::accumulate(read.begin(), read.end(), uint64_t(0));
}

// Calls `body(volume, first stream, end of its streams)` for every volume of a container.
template <class Body>
void For_Volumes(const Container_Metadata& m, Body body)
{
    for (size_t i = 0; i < m.streams.size();) {
        size_t end = i;
        while (end < m.streams.size() && m.streams[end].volume == m.streams[i].volume) ++end;
        body(m.streams[i].volume, i, end);
        i = end;
    }
}

FILE* Open_Output(const Output_File& output, const std::string& name)
{
    FILE* file = std::fopen(output.temporary().c_str(), "wb");
    if (file == nullptr) Fail("cannot write " + name + ": check that its folder is writable");
    return file;
}

void Close_Output(FILE* file, const std::string& name)
{
    if (std::fclose(file) != 0) Fail("cannot write " + name + ": is the disk full?");
}

// Decodes what was written and compares it with the source, volume by volume.
void Verify(const std::string& container, const std::string& source_path, unsigned threads)
{
    const Container_Reader reader(container);
    Nifti_Reader source(source_path);
    std::vector<uint8_t> original, decoded;
    For_Volumes(reader.metadata(), [&](uint32_t v, size_t first, size_t last) {
        source.read_volume(original);
        Decode_Volume(reader, first, last, std::nullopt, decoded, threads);
        if (decoded != original)
            Fail("verification failed: volume " + std::to_string(v) + " of " + source_path +
                 " does not decode to its source; the output was not written");
    });
}
}  // namespace

void Compress(const std::string& in, const std::string& out, const Compress_Options& options, const Tool_Options& tool)
{
    if (options.verify && options.rate)
        Fail("verification compares a lossless coding with its source: it cannot be asked with a rate");
    const auto start = std::chrono::steady_clock::now();
    Nifti_Reader reader(in);
    Output_File output(out, tool.force);
    Container_Metadata layout;
    layout.source = reader.info();
    const zv3::Levels* fixed = options.levels ? &*options.levels : nullptr;
    const uint64_t step = Slab_Step(fixed), most_slabs = (layout.source.nz + step - 1) / step;
    if (options.slabs > most_slabs)
        Fail(in + ": its volumes of " + std::to_string(layout.source.nz) + " slices cannot be cut into " +
             std::to_string(options.slabs) + " slabs of " + std::to_string(step) +
             " slices or more (the frames that the temporal levels come in): give --slabs " +
             std::to_string(most_slabs) + " or fewer");
    layout.slab_slices = Slabs(layout.source.nz, options.slabs, uint32_t(step)).front().second;
    layout.streams = Plan_Streams(layout.source, fixed, options.slabs);
    FILE* file = Open_Output(output, out);
    Container_Writer writer(file, out, layout);

    zv3::Encode_Options coding;
    coding.smoothing = options.smoothing;
    coding.threads = Threads_Per_Stream(tool.threads, layout.streams.size());
    Progress_Bar bar("compressing", layout.streams.size(), tool.quiet);
    // Streams are coded on up to `threads` threads and written in order, so that the bytes do not
    // depend on the thread count and only so many streams are held at once.
    std::deque<std::future<std::vector<uint8_t>>> coding_now;
    size_t written = 0;
    auto write_oldest = [&] {
        writer.write_stream(written, coding_now.front().get());
        coding_now.pop_front();
        bar.draw(++written);
    };
    std::vector<uint8_t> bytes;
    size_t next = 0;
    for (uint64_t v = 0; v < layout.source.volumes; ++v) {
        reader.read_volume(bytes);
        Check_Values(layout.source, bytes, v, in);
        for (; next < layout.streams.size() && layout.streams[next].volume == v; ++next) {
            Stream_Record& stream = writer.metadata().streams[next];
            zv3::Volume volume = Stream_Volume(layout.source, bytes, stream, in);
            zv3::Encode_Options stream_coding = coding;
            stream_coding.levels = {stream.spatial_levels, stream.temporal_levels};
            if (options.rate) {
                stream_coding.byte_budget = Rate_Budget(*options.rate, Stream_Voxels(layout.source, stream));
                stream.byte_budget = uint64_t(stream_coding.byte_budget);
            }
            stream.complete = options.rate ? 0 : 1;
            if (coding_now.size() >= std::max(1u, tool.threads)) write_oldest();
            coding_now.push_back(
                std::async(tool.threads > 1 ? std::launch::async : std::launch::deferred,
                           [volume = std::move(volume), stream_coding] { return zv3::encode(volume, stream_coding); }));
        }
    }
    // The last streams are coded without the source's bytes beside them.
    std::vector<uint8_t>().swap(bytes);
    while (!coding_now.empty()) write_oldest();
    writer.metadata().source.tail = reader.info().tail;
    writer.finish();
    Close_Output(file, out);
    if (options.verify) Verify(output.temporary(), in, tool.threads);
    output.commit();

    uint64_t coded = 0;
    for (const Stream_Record& r : writer.metadata().streams) coded += r.length;
    Summary(tool, in, out, reader.file_bytes(), std::filesystem::file_size(out), Source_Voxels(layout.source), coded,
            start);
}

void Decompress(const std::string& in, const std::string& out, std::optional<float> rate, const Tool_Options& tool)
{
    const auto start = std::chrono::steady_clock::now();
    Check_Nifti_Name(out);
    const Container_Reader reader(in);
    const Container_Metadata& m = reader.metadata();
    if (double(m.source.nx) * double(m.source.ny) * double(m.source.nz) * 8 > double(DECODING_LIMIT))
        Fail(in + ": its volumes of " + std::to_string(m.source.nx) + " x " + std::to_string(m.source.ny) + " x " +
             std::to_string(m.source.nz) + " voxels need more memory than a decompression may take");
    Output_File output(out, tool.force);
    {
        Nifti_Writer writer(output.temporary(), m.source);
        Progress_Bar bar("decompressing", m.source.volumes, tool.quiet);
        std::vector<uint8_t> bytes;
        For_Volumes(m, [&](uint32_t v, size_t first, size_t last) {
            Decode_Volume(reader, first, last, rate, bytes, tool.threads);
            writer.write_volume(bytes);
            bar.draw(v + 1);
        });
        writer.finish();
    }
    output.commit();
    Summary(tool, in, out, reader.file_size(), std::filesystem::file_size(out), Source_Voxels(m.source),
            reader.file_size(), start);
}

namespace {
const char* Datatype_Name(int16_t code)
{
    switch (code) {
    case 2:
        return "uint8";
    case 4:
        return "int16";
    case 8:
        return "int32";
    case 16:
        return "float32";
    case 64:
        return "float64";
    case 256:
        return "int8";
    case 512:
        return "uint16";
    case 768:
        return "uint32";
    case 1024:
        return "int64";
    case 1280:
        return "uint64";
    default:
        return "unknown";
    }
}

std::string Source_Kind(const Source_Info& s)
{
    return std::string("NIfTI-") + char('0' + s.nifti_version) + (s.pair ? " .hdr/.img pair" : " .nii") +
           (s.gzipped ? ", gzipped" : "");
}
}  // namespace

std::string Json_String(const std::string& text)
{
    std::string out = "\"";
    for (const unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

void Info(const std::string& in, bool json)
{
    const Container_Reader reader(in);
    const Container_Metadata& m = reader.metadata();
    // Every chunk's CRC is checked too: what info reports must be there to decode.
    for (size_t i = 0; i < m.streams.size(); ++i) reader.read_stream(i);
    const Source_Info& s = m.source;
    uint64_t coded = 0;
    for (const Stream_Record& r : m.streams) coded += r.length;
    const double bpv = 8.0 * double(coded) / double(std::max<uint64_t>(1, Source_Voxels(s)));
    const bool lossless =
        std::all_of(m.streams.begin(), m.streams.end(), [](const Stream_Record& r) { return r.complete; });
    if (json) {
        std::printf("{\n  \"file\": %s,\n  \"bytes\": %llu,\n  \"source\": {\"format\": \"%s\", \"datatype\": \"%s\", "
                    "\"byte_order\": \"%s\", \"dimensions\": [%llu, %llu, %llu], \"volumes\": %llu, "
                    "\"header_bytes\": %zu},\n  \"lossless\": %s,\n  \"bits_per_voxel\": %.4f,\n  \"streams\": [",
                    Json_String(in).c_str(), static_cast<unsigned long long>(reader.file_size()),
                    Source_Kind(s).c_str(), Datatype_Name(s.datatype), s.big_endian ? "big-endian" : "little-endian",
                    static_cast<unsigned long long>(s.nx), static_cast<unsigned long long>(s.ny),
                    static_cast<unsigned long long>(s.nz), static_cast<unsigned long long>(s.volumes), s.header.size(),
                    lossless ? "true" : "false", bpv);
        for (size_t i = 0; i < m.streams.size(); ++i) {
            const Stream_Record& r = m.streams[i];
            std::printf("%s\n    {\"volume\": %u, \"first_slice\": %u, \"slices\": %u, \"coded_size\": [%u, %u, %u], "
                        "\"bytes_per_pixel\": %u, \"levels\": [%u, %u], \"value_offset\": %lld, \"bytes\": %llu, "
                        "\"bits_per_voxel\": %.4f, \"lossless\": %s}",
                        i ? "," : "", r.volume, r.first_slice, r.slices, r.width, r.height, r.frames, r.pel_bytes,
                        r.spatial_levels, r.temporal_levels, static_cast<long long>(r.value_offset),
                        static_cast<unsigned long long>(r.length),
                        8.0 * double(r.length) / double(std::max<uint64_t>(1, Stream_Voxels(s, r))),
                        r.complete ? "true" : "false");
        }
        std::printf("\n  ]\n}\n");
        return;
    }
    std::printf("%s: %llu bytes, %s, %.4f bits/voxel\n", in.c_str(),
                static_cast<unsigned long long>(reader.file_size()), lossless ? "lossless" : "lossy", bpv);
    std::printf("source: %s, %s, %s, %llu x %llu x %llu voxels, %llu volume(s), %zu header bytes\n",
                Source_Kind(s).c_str(), Datatype_Name(s.datatype), s.big_endian ? "big-endian" : "little-endian",
                static_cast<unsigned long long>(s.nx), static_cast<unsigned long long>(s.ny),
                static_cast<unsigned long long>(s.nz), static_cast<unsigned long long>(s.volumes), s.header.size());
    std::printf(
        "stream  volume  slices     coded size    bytes/pixel  levels  value offset        bytes  bits/voxel\n");
    for (size_t i = 0; i < m.streams.size(); ++i) {
        const Stream_Record& r = m.streams[i];
        std::printf(
            "%6zu  %6u  %3u-%-3u  %4u x %4u x %3u  %11u  %3u,%-3u %12lld %12llu  %10.4f%s\n", i, r.volume,
            r.first_slice, r.first_slice + r.slices - 1, r.width, r.height, r.frames, r.pel_bytes, r.spatial_levels,
            r.temporal_levels, static_cast<long long>(r.value_offset), static_cast<unsigned long long>(r.length),
            8.0 * double(r.length) / double(std::max<uint64_t>(1, Stream_Voxels(s, r))), r.complete ? "" : "  (lossy)");
    }
}

void Truncate(const std::string& in, const std::string& out, float rate, const Tool_Options& tool)
{
    const auto start = std::chrono::steady_clock::now();
    const Container_Reader reader(in);
    Container_Metadata layout = reader.metadata();
    Output_File output(out, tool.force);
    FILE* file = Open_Output(output, out);
    Container_Writer writer(file, out, layout);
    uint64_t coded = 0;
    for (size_t i = 0; i < layout.streams.size(); ++i) {
        // The prefix is what a decoding at the rate reads: the same bytes give the same values.
        Stream_Record& r = writer.metadata().streams[i];
        const long budget = Decoding_Budget(layout.source, r, rate);
        size_t read = 0;
        Decode_Stream(reader, i, budget, &read);
        const std::vector<uint8_t> prefix = reader.read_stream(i, read);
        // A decoding that the budget never stopped is the decoding without one, so the prefix keeps
        // the record: a lossless stream cut at a rate above the one it took stays lossless.
        if (read >= uint64_t(budget)) {
            r.byte_budget = uint64_t(budget);
            r.complete = 0;
        }
        writer.write_stream(i, prefix);
        coded += prefix.size();
    }
    writer.finish();
    Close_Output(file, out);
    output.commit();
    Summary(tool, in, out, reader.file_size(), std::filesystem::file_size(out), Source_Voxels(layout.source), coded,
            start);
}

std::vector<Sweep_Point> Sweep(const std::string& in, const std::string& reference, float first, float last, float step)
{
    if (!(step > 0) || !(first <= last) || (last - first) / step > 10000)
        Fail("the rates FIRST:LAST:STEP must rise from FIRST to LAST in at most 10000 steps of STEP > 0");
    const Container_Reader reader(in);
    const Container_Metadata& m = reader.metadata();
    std::printf("%10s %12s %12s %12s\n", "rate", "bits/voxel", "PSNR dB", "max error");
    std::vector<Sweep_Point> points;
    for (int k = 0;; ++k) {
        const float rate = first + float(k) * step;
        if (rate > last + step * 1e-3f) break;
        Nifti_Reader source(reference);
        if (source.info().nx != m.source.nx || source.info().ny != m.source.ny || source.info().nz != m.source.nz ||
            source.info().volumes != m.source.volumes)
            Fail(reference + " does not have the dimensions of the volume in " + in);
        double squared = 0, low = INFINITY, high = -INFINITY;
        int64_t max_error = 0;
        uint64_t bytes_read = 0;
        std::vector<uint8_t> bytes;
        For_Volumes(m, [&](uint32_t v, size_t begin, size_t end) {
            source.read_volume(bytes);
            const std::vector<int64_t> original = Volume_Values(source.info(), bytes, v, reference);
            bytes_read += Decode_Volume(reader, begin, end, rate, bytes);
            const std::vector<int64_t> values = Volume_Values(m.source, bytes, v, in);
            for (size_t j = 0; j < values.size(); ++j) {
                const int64_t e = values[j] - original[j];
                squared += double(e) * double(e);
                max_error = std::max(max_error, e < 0 ? -e : e);
                low = std::min(low, double(original[j]));
                high = std::max(high, double(original[j]));
            }
        });
        const double voxels = double(Source_Voxels(m.source)), mse = squared / voxels, peak = high - low;
        const double psnr = mse > 0 ? 10 * std::log10(peak * peak / mse) : INFINITY;
        points.push_back({rate, 8.0 * double(bytes_read) / voxels, psnr, max_error});
        std::printf("%10.4f %12.4f %12.4f %12lld\n", rate, points.back().bits_per_voxel, psnr,
                    static_cast<long long>(max_error));
    }
    return points;
}

Decoded_Volume Decode_Volume_At(const std::string& in, uint64_t volume, std::optional<float> rate)
{
    const Container_Reader reader(in);
    const Container_Metadata& m = reader.metadata();
    if (volume >= m.source.volumes)
        Fail(in + " holds " + std::to_string(m.source.volumes) + " volume(s): there is no volume " +
             std::to_string(volume));
    Decoded_Volume decoded{m.source.nx, m.source.ny, m.source.nz, {}, 0};
    For_Volumes(m, [&](uint32_t v, size_t first, size_t last) {
        if (v != volume) return;
        std::vector<uint8_t> bytes;
        decoded.bits_per_voxel = 8.0 * double(Decode_Volume(reader, first, last, rate, bytes)) /
                                 double(decoded.nx * decoded.ny * decoded.nz);
        decoded.values = Volume_Values(m.source, bytes, v, in);
    });
    return decoded;
}

void Extract(const std::string& in, const std::string& out, size_t stream, const Tool_Options& tool)
{
    const Container_Reader reader(in);
    if (stream >= reader.metadata().streams.size())
        Fail(in + " has " + std::to_string(reader.metadata().streams.size()) + " stream(s): there is no stream " +
             std::to_string(stream));
    const std::vector<uint8_t> coded = reader.read_stream(stream);
    Output_File output(out, tool.force);
    FILE* file = Open_Output(output, out);
    const bool written = std::fwrite(coded.data(), 1, coded.size(), file) == coded.size();
    Close_Output(file, out);
    if (!written) Fail("cannot write " + out + ": is the disk full?");
    output.commit();
}
