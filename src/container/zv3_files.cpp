#include "zv3_files.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <future>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>

#include <zlib.h>

#include "coding_plan.h"
#include "gzip_replay.h"
#include "nifti_io.h"
#include "output_file.h"
#include "plane_index.h"
#include "stream_checks.h"
#include "stream_kinds.h"
#include "stream_layout.h"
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

// The budget a stream is decoded with: the rate's (or every plane), never beyond what it was coded with.
long Decoding_Budget(const Source_Info& source, const Stream_Record& r, std::optional<float> rate)
{
    // Label maps and float bits are always decoded whole: only the core coder's kinds take a rate.
    if (r.kind == uint8_t(Stream_Kind::labels) || r.kind == uint8_t(Stream_Kind::float_bits)) return EVERY_PLANE;
    long budget = rate && *rate > 0 ? Stream_Budget(*rate, source, r) : EVERY_PLANE;
    if (r.byte_budget > 0) budget = std::min<long>(budget, long(r.byte_budget));
    return budget;
}

void Tell_Steps(const Tool_Options& tool, size_t done, size_t total)
{
    if (tool.steps) tool.steps(done, total);
}

File_Result Result_Of(const Container_Metadata& m, uint64_t in_bytes, uint64_t out_bytes, uint64_t coded_bytes)
{
    File_Result result;
    result.in_bytes = in_bytes;
    result.out_bytes = out_bytes;
    result.voxels = Source_Voxels(m.source);
    result.coded_bytes = coded_bytes;
    result.streams = m.streams.size();
    for (const Stream_Record& r : m.streams) result.lossless_streams += r.complete;
    return result;
}

// The threads of each coding when `threads` are shared by `streams` codings at once.
int Threads_Per_Stream(unsigned threads, size_t streams)
{
    // The divisor is the number of codings that can really run at once. 8 threads over 3 streams
    // give 2 each, over 20 streams 1 each, and over a single stream all 8. The inner max keeps the
    // clamp's bounds in order when threads is 0, and the outer one then still returns 1.
    return int(std::max<size_t>(1, threads / std::clamp<size_t>(streams, 1, std::max(1u, threads))));
}

std::string Slab_Name(const Stream_Record& r, size_t index)
{
    const std::string volumes = r.volume_count == 1 ? "volume " + std::to_string(r.volume)
                                                    : "volumes " + std::to_string(r.volume) + " to " +
                                                          std::to_string(uint64_t(r.volume) + r.volume_count - 1);
    return "stream " + std::to_string(index) + " (" + volumes + ", slices " + std::to_string(r.first_slice) + " to " +
           std::to_string(r.first_slice + r.slices - 1) + ")";
}

// Runs `decode` on the `coded` bytes of stream `index`, with its errors named by the file and the
// stream; a plain image's coded header must be what its record says before its samples are trusted.
template <class Decode>
auto Decoding_Stream(const Container_Reader& reader, size_t index, const std::vector<uint8_t>& coded,
                     const Decode& decode)
{
    const Stream_Record& r = reader.metadata().streams[index];
    try {
        if (Plain_Image(r)) Check_Stream_Header(r, zv3::read_header(coded), index, reader.path());
        return decode();
    } catch (const Codec_Error& error) {
        if (error.out_of_memory || std::string(error.what()).starts_with(reader.path())) throw;
        throw Codec_Error(reader.path() + ": " + Slab_Name(r, index) + " cannot be decoded: " + error.what(),
                          error.code() == ZV3_BAD_ARGUMENT ? ZV3_BAD_DATA : error.code());
    }
}

// A lossless stream decoded whole must give back the samples whose checksum it recorded: the chunks'
// CRCs hold for coded bytes that were damaged before they were stored, or coded wrongly.
// `frames` are the stream's frames, of its Frames_Source and Frames_Record.
void Check_Source_Crc(const Container_Reader& reader, size_t index, long budget, const std::vector<uint8_t>& frames)
{
    const Stream_Record& r = reader.metadata().streams[index];
    const Source_Info& source = reader.metadata().source;
    Check_Slab_Crc(Frames_Source(source, r), Frames_Record(source, r), budget, frames,
                   reader.path() + ": " + Slab_Name(r, index));
}

// Runs task(k) for every k below `count` on up to `threads` threads, the caller's among them; the
// first failure stops the tasks not yet started and is thrown once the running ones are done.
template <class Task>
void For_Each_At_Once(size_t count, unsigned threads, const Task& task)
{
    std::atomic<size_t> next{0};
    const auto work = [&] {
        try {
            // The atomic increment gives each index to one thread only. Threads take the next
            // index as they become free, so a slow task does not hold up the others.
            for (size_t k; (k = next++) < count;) task(k);
        } catch (...) {
            // Moves the counter to the end, so other threads leave their loops after the task they
            // are in.
            next = count;
            throw;
        }
    };
    // Declared after the counter and the lambda so that it is destroyed first. If the caller's own
    // work throws, destroying these futures waits for the helpers, which still use the counter and
    // the task by reference.
    std::vector<std::future<void>> helpers;
    // Starts at 1 because the calling thread does a share itself. With one thread or one task no
    // helper is started and everything runs in the caller.
    for (size_t t = 1; t < std::min<size_t>(threads, count); ++t)
        helpers.push_back(std::async(std::launch::async, work));
    work();
    // get() rethrows a helper's exception here; without it a failure on another thread would go
    // unnoticed.
    for (std::future<void>& helper : helpers) helper.get();
}

uint64_t Volume_Bytes(const Source_Info& s)
{
    return s.nx * s.ny * s.nz * s.bytes_per_voxel;
}

// Decodes stream `index` into the stored bytes of its volumes (from its first volume, one after the
// other), its frames checked against their checksum; returns the coded bytes read. Each stream
// places its own tiles, so that streams decoded at once never write the same bytes. A plain image
// tells its plane ends where asked.
uint64_t Decode_Into(const Container_Reader& reader, size_t index, std::optional<float> rate, int threads,
                     std::vector<uint8_t>& volumes, std::vector<size_t>* plane_ends = nullptr)
{
    const Container_Metadata& m = reader.metadata();
    const Stream_Record& r = m.streams[index];
    const long budget = Decoding_Budget(m.source, r, rate);
    const std::vector<uint8_t> coded = reader.read_stream(index);
    const Source_Info source = Frames_Source(m.source, r);
    std::vector<uint8_t> frames;
    const uint64_t read = Decoding_Stream(reader, index, coded, [&] {
        frames.resize(Volume_Bytes(source));  // once a plain image's coded header agrees with its record
        return Decode_Stream_Into(source, Frames_Record(m.source, r), coded, budget, threads, DECODING_LIMIT, index,
                                  frames, plane_ends);
    });
    Check_Source_Crc(reader, index, budget, frames);
    Scatter_Frames(m.source, r, frames.data(), volumes.data());
    return read;
}

// Decodes every stream of a group of `count` volumes (streams [first, last)) into the stored bytes
// of the volumes, up to `threads` streams at once; returns the coded bytes read. The streams cover
// every slice: no byte needs a value before they are placed. Where given, `plane_ends` (one for
// each stream of the container) is told those of the plain images.
uint64_t Decode_Group(const Container_Reader& reader, uint32_t count, size_t first, size_t last,
                      std::optional<float> rate, std::vector<uint8_t>& bytes, unsigned threads = 1,
                      std::vector<std::vector<size_t>>* plane_ends = nullptr)
{
    bytes.resize(Volume_Bytes(reader.metadata().source) * count);
    std::vector<uint64_t> read(last - first);
    const int inner = Threads_Per_Stream(threads, read.size());
    For_Each_At_Once(read.size(), threads, [&](size_t k) {
        read[k] = Decode_Into(reader, first + k, rate, inner, bytes, plane_ends ? &(*plane_ends)[first + k] : nullptr);
    });
    return std::accumulate(read.begin(), read.end(), uint64_t(0));
}

// Calls `body(first volume, volume count, first stream, end of its streams)` for every group of
// volumes of a container, whose streams hold the same volumes (Check_Layout).
template <class Body>
void For_Groups(const Container_Metadata& m, Body body)
{
    for (size_t i = 0; i < m.streams.size();) {
        size_t end = i;
        while (end < m.streams.size() && m.streams[end].volume == m.streams[i].volume) ++end;
        body(m.streams[i].volume, m.streams[i].volume_count, i, end);
        i = end;
    }
}

// The stored bytes of the next `count` volumes of a source, one after the other.
void Read_Group(Nifti_Reader& reader, uint32_t count, std::vector<uint8_t>& group)
{
    std::vector<uint8_t> one;
    group.clear();
    for (uint32_t k = 0; k < count; ++k) {
        reader.read_volume(one);
        group.insert(group.end(), one.begin(), one.end());
    }
}

// A container named as a NIfTI file would pass for one, and be taken for its source by the next run.
void Check_Container_Name(const std::string& path)
{
    std::string lower = path;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    for (const char* nifti : {".nii", ".nii.gz", ".hdr", ".hdr.gz", ".img", ".img.gz"})
        if (lower.ends_with(nifti))
            Fail(path + ": a container must not be named as a NIfTI file (" + nifti + "); name it .zv3");
}

// The deflate format's largest ratio of bytes out to bytes in.
constexpr uint64_t MOST_DEFLATE_RATIO = 1032;

// A header that claims more voxels than its file can hold is refused before a record is made for each
// of its volumes.
void Check_Source_Size(const Nifti_Reader& reader, const std::string& in)
{
    const Source_Info& s = reader.info();
    const uint64_t room = s.gzipped ? reader.file_bytes() * MOST_DEFLATE_RATIO : reader.file_bytes();
    // Set_Geometry has checked that the product does not overflow.
    if (reader.volume_bytes() * s.volumes > room)
        Fail(in + ": its header claims " + std::to_string(s.volumes) + " volume(s) of " +
             std::to_string(reader.volume_bytes()) + " bytes, more than its " + std::to_string(reader.file_bytes()) +
             " bytes on disk can hold: the header is damaged or the file is truncated");
}

// Runs `write`, whose errors name the temporary file it writes, with errors that name the output.
template <class Write>
void Naming_Output(const Output_File& output, const std::string& out, const Write& write)
{
    try {
        write();
    } catch (const Codec_Error& error) {
        std::string message = error.what();
        for (size_t at; (at = message.find(output.temporary())) != std::string::npos;)
            message.replace(at, output.temporary().size(), out);
        throw Codec_Error(message, error.code());
    }
}

// Decodes every volume in order and hands each to `consume(volume, bytes)`. The streams of as many
// groups of volumes as there are threads (within GROUP_BYTES, one group at least) are decoded at
// once, one thread each where there are enough of them, so that a series of small volumes keeps
// every thread busy rather than splitting each small decoding over threads that wait on each other.
template <class Consume>
uint64_t Decode_Volumes(const Container_Reader& reader, std::optional<float> rate, unsigned threads, Consume consume)
{
    const Container_Metadata& m = reader.metadata();
    struct Span {
        uint32_t volume, count;
        size_t first, last;
    };
    std::vector<Span> spans;
    For_Groups(m, [&](uint32_t v, uint32_t count, size_t first, size_t last) {
        spans.push_back({v, count, first, last});
    });
    const uint64_t volume_bytes = Volume_Bytes(m.source), group_bytes = volume_bytes * spans.front().count;
    const size_t group =
        std::clamp<uint64_t>(GROUP_BYTES / std::max<uint64_t>(1, group_bytes), 1, std::max(1u, threads));
    std::vector<std::vector<uint8_t>> decoded(group);
    std::vector<uint8_t> volume;
    std::vector<uint64_t> read(m.streams.size());
    for (size_t start = 0; start < spans.size(); start += group) {
        const size_t count = std::min(group, spans.size() - start);
        std::vector<size_t> slot_of;  // of each stream of the batch: its group's place in `decoded`
        for (size_t k = 0; k < count; ++k) {
            decoded[k].resize(volume_bytes * spans[start + k].count);
            slot_of.insert(slot_of.end(), spans[start + k].last - spans[start + k].first, k);
        }
        const size_t first = spans[start].first;
        const int inner = Threads_Per_Stream(threads, slot_of.size());
        For_Each_At_Once(slot_of.size(), threads, [&](size_t k) {
            read[first + k] = Decode_Into(reader, first + k, rate, inner, decoded[slot_of[k]]);
        });
        for (size_t k = 0; k < count; ++k)
            for (uint32_t t = 0; t < spans[start + k].count; ++t) {
                const auto at = decoded[k].begin() + ptrdiff_t(t * volume_bytes);
                volume.assign(at, at + ptrdiff_t(volume_bytes));
                consume(spans[start + k].volume + t, volume);
            }
    }
    return std::accumulate(read.begin(), read.end(), uint64_t(0));
}

std::string Hex_32(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%08x", value);
    return text;
}

// How a decoding that does not give every value back is marked; none where every stream was coded
// losslessly and is read whole.
std::optional<Lossy_Mark> Decoding_Mark(const Container_Metadata& m, std::optional<float> rate)
{
    bool lossy = false, error_known = true, crc_known = !m.streams.empty();
    uint64_t read = 0, max_error = 0;
    uLong crc = crc32(0, nullptr, 0);
    for (const Stream_Record& r : m.streams) {
        const uint64_t budget = uint64_t(Decoding_Budget(m.source, r, rate));
        const bool whole = budget >= r.length;
        // A lossy stream read to the budget it was coded with decodes as its verification did, which
        // recorded its error; the coder may have written a little beyond that budget.
        const bool as_verified = r.complete ? whole : whole || (r.byte_budget > 0 && budget >= r.byte_budget);
        lossy = lossy || !r.complete || !whole;
        read += std::min(budget, r.length);
        if (!as_verified || (!r.complete && r.max_error == UNKNOWN_ERROR))
            error_known = false;
        else if (!r.complete)
            max_error = std::max(max_error, r.max_error);
        // A layout's checksum is of its frames, not of the source's bytes in their order.
        crc_known = crc_known && r.has_source_crc && r.layout == uint8_t(Stream_Layout::slices);
        crc = crc32_combine(crc, r.source_crc, z_off_t(Stream_Voxels(m.source, r) * m.source.bytes_per_voxel));
    }
    if (!lossy) return std::nullopt;
    char bits[32];
    std::snprintf(bits, sizeof bits, "%.4g",
                  8.0 * double(read) / double(std::max<uint64_t>(1, Source_Voxels(m.source))));
    const std::string error = error_known ? std::to_string(max_error) : "unknown";
    return Lossy_Mark{std::string("zv3 lossy: ") + bits + " bits/voxel, max error " + error,
                      std::string("zv3 lossy decoding: the voxels approximate the source's; rate ") + bits +
                          " bits/voxel; largest absolute error " + error + "; CRC-32 of the source's voxel data " +
                          (crc_known ? Hex_32(uint32_t(crc)) : "not recorded")};
}

// An output's file, closed on every way out: a failed coding must not keep its descriptor (and the
// room of its removed temporary) in a process that goes on, as the Python module's does.
struct File_Closer {
    void operator()(FILE* file) const { std::fclose(file); }
};
using Output_Stream = std::unique_ptr<FILE, File_Closer>;

Output_Stream Open_Output(const Output_File& output, const std::string& name)
{
    Output_Stream file(std::fopen(output.temporary().c_str(), "wb"));
    if (!file) Fail("cannot write " + name + ": check that its folder is writable");
    return file;
}

void Close_Output(Output_Stream file, const std::string& name)
{
    if (std::fclose(file.release()) != 0) Fail("cannot write " + name + ": " + std::strerror(errno));
}

// A coded stream, its progressive index and, where it was checked, the largest error of its
// decoding at its own budget.
struct Written_Stream {
    Coded_Stream stream;
    std::vector<Plane_Mark> planes;
    uint64_t max_error = UNKNOWN_ERROR;
};

// Indexes a stream's planes (with the errors there where `plane_errors` asks, a decoding for each;
// without those errors the verification's decoding gives the index, where it runs) and measures a
// lossy one's decoding at its budget against `original`, the stored bytes of its frames, which must
// succeed.
Written_Stream Finish_Stream(Coded_Stream coded, const Stream_Record& planned, const Source_Info& whole,
                             const Compress_Options& asked, const std::vector<uint8_t>& original, int threads,
                             size_t index, const std::string& file)
{
    const Source_Info source = Frames_Source(whole, planned);
    Stream_Record r = Frames_Record(whole, planned);
    r.kind_data = coded.kind_data;
    r.has_source_crc = r.has_source_crc && Quantization_Error(r) == 0;
    Written_Stream written{std::move(coded), {}};
    if (Plain_Image(r) && (asked.plane_errors || !asked.verify)) {
        std::optional<zv3::Volume> samples;
        if (asked.plane_errors) {
            Stream_Record fixed = r;
            samples = Padded_Volume(Slab_Samples(source, original, fixed, file, {}), source.nx, source.ny, fixed);
        }
        written.planes = Plane_Index(written.stream.bytes, r.byte_budget, samples ? &*samples : nullptr,
                                     uint32_t(source.nx), uint32_t(source.ny), r.slices, threads);
    }
    if (!asked.verify) return written;
    if (r.has_source_crc) {
        written.max_error = 0;  // what the verification of the whole file then confirms
        return written;
    }
    try {
        std::vector<uint8_t> decoded(original.size());
        const long budget = r.byte_budget > 0 ? long(r.byte_budget) : EVERY_PLANE;
        Decode_Stream_Into(source, r, written.stream.bytes, budget, threads, DECODING_LIMIT, index, decoded);
        Repeat_Last_Tile(whole, planned, decoded.data());
        written.max_error = Stored_Max_Error(source, original, decoded, 0, decoded.size() / source.bytes_per_voxel);
    } catch (const Codec_Error& error) {
        Fail("verification failed: " + Slab_Name(planned, index) + " of " + file + ", coded to " +
             std::to_string(written.stream.bytes.size()) + " bytes, does not decode at its rate: " + error.what() +
             "; the output was not written");
    }
    return written;
}

// Whether a decoding of a group of volumes matches its source: a lossless stream's frames byte for
// byte, a lossy one's with the largest error its record gives.
void Compare_Group(const Container_Metadata& m, size_t first, size_t last, const std::vector<uint8_t>& original,
                   const std::vector<uint8_t>& decoded, const std::string& source_path)
{
    for (size_t k = first; k < last; ++k) {
        const Stream_Record& r = m.streams[k];
        const std::string failed = "verification failed: " + Slab_Name(r, k) + " of " + source_path;
        const std::vector<uint8_t> frames = Gather_Frames(m.source, r, original.data());
        const uint64_t error = Stored_Max_Error(m.source, frames, Gather_Frames(m.source, r, decoded.data()), 0,
                                                frames.size() / m.source.bytes_per_voxel);
        if (r.has_source_crc && error != 0) Fail(failed + " does not decode to its source; the output was not written");
        if (!r.has_source_crc && error != r.max_error)
            Fail(failed + " decodes with a largest error of " + std::to_string(error) + ", not the " +
                 std::to_string(r.max_error) + " recorded; the output was not written");
    }
}

// Decodes what was written (the temporary file of `shown`) and compares it with the source, group
// by group; returns the plane ends that each stream's decoding told (none where not a plain image).
std::vector<std::vector<size_t>> Verify(const std::string& container, const std::string& shown,
                                        const std::string& source_path, unsigned threads)
{
    const Container_Reader reader(container, shown);
    Check_Layout(reader.metadata(), shown);
    Nifti_Reader source(source_path);
    std::vector<uint8_t> original, decoded;
    std::vector<std::vector<size_t>> plane_ends(reader.metadata().streams.size());
    For_Groups(reader.metadata(), [&](uint32_t, uint32_t count, size_t first, size_t last) {
        Read_Group(source, count, original);
        Decode_Group(reader, count, first, last, std::nullopt, decoded, threads, &plane_ends);
        Compare_Group(reader.metadata(), first, last, original, decoded, source_path);
    });
    return plane_ends;
}

// The index of the plain images that the verification decoded, written into the metadata of the
// container (the temporary file of `shown`) and read back: one decoding both checks a stream and
// finds where its planes end.
void Add_Index(Container_Writer& writer, const std::vector<std::vector<size_t>>& plane_ends,
               const std::string& container, const std::string& shown)
{
    std::vector<Stream_Record>& streams = writer.metadata().streams;
    for (size_t k = 0; k < streams.size(); ++k)
        if (Plain_Image(streams[k])) streams[k].planes = Plane_Marks(plane_ends[k], streams[k].length);
    writer.rewrite_metadata();
    const Container_Reader reader(container, shown);
    for (size_t k = 0; k < streams.size(); ++k)
        if (reader.metadata().streams[k].planes != streams[k].planes)
            Fail("verification failed: the index of stream " + std::to_string(k) + " of " + shown +
                 " does not read back as it was written; the output was not written");
}
// The coding of one planned stream of a group of volumes (their stored bytes, one after the other),
// its record fixed by its kind; the coding itself may run on any thread.
struct Stream_Coding {
    std::function<Coded_Stream()> code;
    Stream_Record record;         // as planned, fixed by its kind
    std::vector<uint8_t> frames;  // what a lossy or quantized coding is measured against; empty if none
};

Stream_Coding Prepare_Planned(const Coding_Plan& plan, size_t index, const uint8_t* volumes,
                              const zv3::Encode_Options& coding, const Compress_Options& options, const std::string& in)
{
    const Source_Info& source = plan.layout.source;
    const Stream_Record& planned = plan.layout.streams[index];
    const Source_Info frames_source = Frames_Source(source, planned);
    Stream_Record r = Frames_Record(source, planned);
    std::vector<uint8_t> frames = Gather_Frames(source, planned, volumes);
    Stream_Coding c{Prepare_Stream(frames_source, frames, r, plan.kinds, coding, plan.budgets[index], in), {}, {}};
    // The kind fixed the record's completeness: a complete stream's decoding must give back its
    // source's bytes (unless its kind data shows a quantization), a lossy one's is measured against them.
    r.has_source_crc = r.complete && Quantization_Error(r) == 0;
    if (r.has_source_crc) r.source_crc = Slab_Crc(frames_source, r, frames);
    if ((options.verify && (!r.has_source_crc || options.quantize)) || options.plane_errors)
        c.frames = std::move(frames);
    c.record = Source_Record(r, planned);
    return c;
}

// The volumes a trial codes: enough for the temporal levels of a series to show, and within 32 MiB
// of source bytes where volumes are large (two at least, for a series to show at all).
constexpr uint64_t TRIAL_VOLUMES = 8, TRIAL_BYTES = uint64_t(32) << 20;

// The lossless bytes of every stream of a plan of the first volumes of a source (`group`, one
// after the other).
uint64_t Trial_Bytes(const Coding_Plan& plan, const std::vector<uint8_t>& group, const Tool_Options& tool,
                     const std::string& in)
{
    zv3::Encode_Options coding;
    coding.threads = int(std::max(1u, tool.threads));
    // A cancellation stops the trial too.
    if (tool.progress) coding.progress = [&tool](double) { return tool.progress(0); };
    Compress_Options unverified;
    unverified.verify = false;
    const uint64_t volume_bytes = Volume_Bytes(plan.layout.source);
    uint64_t bytes = 0;
    for (size_t k = 0; k < plan.layout.streams.size(); ++k) {
        const uint8_t* volumes = group.data() + plan.layout.streams[k].volume * volume_bytes;
        bytes += Prepare_Planned(plan, k, volumes, coding, unverified, in).code().bytes.size();
    }
    return bytes;
}

// The layout, and where the kind is left open to a lossless coding of integers, the kind (the
// choice by the values, or labels) of the fewest bytes over the first volumes of the source, coded
// losslessly as the plan would code them; a trial only where more than one layout is possible.
void Measure_Layout(const std::string& in, Plan_Options& asked, const Source_Info& source, const Tool_Options& tool)
{
    const std::vector<Layout_Choice> candidates = Layout_Candidates(source);
    asked.layout = candidates.front();
    if (asked.slabs > 0 || candidates.size() == 1) return;
    Source_Info sample = source;
    sample.volumes =
        std::min(source.volumes, std::clamp<uint64_t>(TRIAL_BYTES / Volume_Bytes(source), 2, TRIAL_VOLUMES));
    Nifti_Reader reader(in);
    std::vector<uint8_t> group;
    Read_Group(reader, uint32_t(sample.volumes), group);
    Plan_Options trial = asked, best = asked;
    trial.rate.reset();
    uint64_t fewest = UINT64_MAX;
    const auto try_plan = [&] {
        std::optional<Coding_Plan> plan;
        try {
            plan = Plan_Coding(sample, trial, in);
        } catch (const Codec_Error&) {
            return;  // a layout that the levels asked do not fit
        }
        const uint64_t bytes = Trial_Bytes(*plan, group, tool, in);
        if (bytes < fewest) {
            fewest = bytes;
            best = trial;
        }
    };
    const std::vector<Layout_Choice> sampled = Layout_Candidates(sample);
    for (const Layout_Choice& choice : sampled) {
        trial.layout = choice;
        try_plan();
    }
    // A general-purpose coder sees long repeats that no layout brings to the core coder, most of
    // them in streams of many volumes (the last candidate's). Its streams decode only whole, so it
    // is taken only where it saves a quarter of the bytes or more.
    if (asked.kinds.choice == Kind_Choice::automatic && !asked.rate && !asked.kinds.quantize &&
        Stored_Form(source.datatype) != Value_Form::floating) {
        trial.layout = sampled.back();
        trial.kinds.choice = Kind_Choice::labels;
        fewest = fewest / 4 * 3;
        try_plan();
    }
    asked.kinds.choice = best.kinds.choice;
    // The sample's groups are of its volumes; the file's take as many as its own candidate.
    for (const Layout_Choice& choice : candidates)
        if (choice.layout == best.layout.layout && choice.tiles_x == best.layout.tiles_x &&
            choice.tiles_y == best.layout.tiles_y) {
            asked.layout = choice;
            return;
        }
}
}  // namespace

File_Result Compress(const std::string& in, const std::string& out, const Compress_Options& options,
                     const Tool_Options& tool)
{
    if (options.quantize && !(*options.quantize > 0 && std::isfinite(*options.quantize)))
        Fail("a quantization step must be a number above 0");
    Check_Container_Name(out);
    Nifti_Reader reader(in);
    Output_File output(out, tool.force, {in});
    const Source_Info& source = reader.info();
    // The search for the source's gzip settings reads the file again: beside the coding, given threads.
    std::future<std::vector<uint8_t>> gzip_settings =
        std::async(tool.threads > 1 ? std::launch::async : std::launch::deferred,
                   [&] { return source.gzipped ? Find_Gzip_Settings(reader.data_path()) : std::vector<uint8_t>(); });
    Check_Source_Size(reader, in);
    Plan_Options asked{options.rate, options.levels, options.slabs, {}, {options.kind, options.quantize}};
    if (options.layout)
        asked.layout = Forced_Layout(source, *options.layout);
    else
        Measure_Layout(in, asked, source, tool);
    const Coding_Plan plan = Plan_Coding(source, asked, in);
    const Container_Metadata& layout = plan.layout;
    Output_Stream file = Open_Output(output, out);
    Container_Writer writer(file.get(), out, layout);

    zv3::Encode_Options coding;
    coding.smoothing = options.smoothing;
    coding.progress = tool.progress;
    coding.threads = Threads_Per_Stream(tool.threads, layout.streams.size());
    Tell_Steps(tool, 0, layout.streams.size());
    // Streams are coded on up to `threads` threads and written in order, so that the bytes do not
    // depend on the thread count and only so many streams are held at once.
    std::deque<std::future<Written_Stream>> coding_now;
    size_t written = 0;
    auto write_oldest = [&] {
        Written_Stream coded = coding_now.front().get();
        Stream_Record& r = writer.metadata().streams[written];
        r.kind_data = std::move(coded.stream.kind_data);
        r.has_source_crc = r.has_source_crc && Quantization_Error(r) == 0;
        r.max_error = coded.max_error;
        r.planes = std::move(coded.planes);
        writer.write_stream(written, coded.stream.bytes);
        coding_now.pop_front();
        Tell_Steps(tool, ++written, layout.streams.size());
    };
    std::vector<uint8_t> group;
    for (size_t next = 0; next < layout.streams.size();) {
        Read_Group(reader, layout.streams[next].volume_count, group);
        for (const uint32_t volume = layout.streams[next].volume;
             next < layout.streams.size() && layout.streams[next].volume == volume; ++next) {
            Stream_Coding c = Prepare_Planned(plan, next, group.data(), coding, options, in);
            writer.metadata().streams[next] = c.record;
            if (coding_now.size() >= std::max(1u, tool.threads)) write_oldest();
            coding_now.push_back(std::async(
                tool.threads > 1 ? std::launch::async : std::launch::deferred,
                [c = std::move(c), &layout, &options, threads = coding.threads, index = next, &in] {
                    return Finish_Stream(c.code(), c.record, layout.source, options, c.frames, threads, index, in);
                }));
        }
    }
    // The last streams are coded without the source's bytes beside them.
    std::vector<uint8_t>().swap(group);
    while (!coding_now.empty()) write_oldest();
    writer.metadata().source.tail = reader.info().tail;
    writer.metadata().source.gzip_settings = gzip_settings.get();
    writer.finish();
    if (options.verify && !options.plane_errors)
        Add_Index(writer, Verify(output.temporary(), out, in, tool.threads), output.temporary(), out);
    Close_Output(std::move(file), out);
    if (options.verify && options.plane_errors) Verify(output.temporary(), out, in, tool.threads);
    if (tool.progress && !tool.progress(1.0)) Fail("the compression of " + in + " was cancelled");
    output.commit();

    uint64_t coded = 0;
    for (const Stream_Record& r : writer.metadata().streams) coded += r.length;
    File_Result result = Result_Of(writer.metadata(), reader.file_bytes(), std::filesystem::file_size(out), coded);
    result.verified = options.verify;
    return result;
}

File_Result Decompress(const std::string& in, const std::string& out, std::optional<float> rate,
                       const Tool_Options& tool)
{
    const Container_Reader reader(in);
    const Container_Metadata& m = reader.metadata();
    Check_Layout(m, in);
    const Nifti_Output form = Nifti_Output_For(out, m.source);
    Output_File output(out, tool.force, {in});
    std::optional<Output_File> data_output;  // the .img of a pair
    if (!form.data_path.empty()) data_output.emplace(form.data_path, tool.force, std::vector<std::string>{in});
    const std::optional<Lossy_Mark> mark = Decoding_Mark(m, rate);
    uint64_t read = 0;
    Naming_Output(output, out, [&] {
        const Nifti_Output temporary{output.temporary(), data_output ? data_output->temporary() : "", form.gzipped, out,
                                     form.data_path};
        Nifti_Writer writer(temporary, m.source, mark ? &*mark : nullptr);
        Tell_Steps(tool, 0, m.source.volumes);
        read = Decode_Volumes(reader, rate, tool.threads, [&](uint32_t v, const std::vector<uint8_t>& bytes) {
            writer.write_volume(bytes);
            Tell_Steps(tool, v + 1, m.source.volumes);
        });
        writer.finish();
    });
    if (data_output) data_output->commit();
    output.commit();
    const uint64_t written =
        std::filesystem::file_size(out) + (data_output ? std::filesystem::file_size(form.data_path) : 0);
    File_Result result = Result_Of(m, reader.file_size(), written, read);
    if (mark) result.lossy_mark = mark->descrip;
    return result;
}

Check_Result Check(const std::string& in, unsigned threads)
{
    const Container_Reader reader(in);
    const Container_Metadata& m = reader.metadata();
    Check_Layout(m, in);
    Decode_Volumes(reader, std::nullopt, threads, [](uint32_t, const std::vector<uint8_t>&) {});
    return {m, reader.file_size()};
}

// Used for display only; a code not listed here is reported as unknown and is not an error.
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

Container_Info Info(const std::string& in)
{
    const Container_Reader reader(in);
    Container_Info info;
    info.metadata = reader.metadata();
    info.bytes = reader.file_size();
    const Container_Metadata& m = info.metadata;
    // Every chunk's CRC is checked too: what info reports must be there to decode.
    for (size_t i = 0; i < m.streams.size(); ++i) reader.read_stream(i);
    const Source_Info& s = m.source;
    uint64_t coded = 0;
    for (const Stream_Record& r : m.streams) {
        coded += r.length;
        info.stream_bits_per_voxel.push_back(8.0 * double(r.length) /
                                             double(std::max<uint64_t>(1, Stream_Voxels(s, r))));
    }
    info.bits_per_voxel = 8.0 * double(coded) / double(std::max<uint64_t>(1, Source_Voxels(s)));
    info.lossless = std::all_of(m.streams.begin(), m.streams.end(), Decodes_Exactly);
    if (s.gzipped && !s.gzip_settings.empty())
        info.gzip_settings = Describe_Gzip_Settings(Unpack_Gzip_Settings(s.gzip_settings, "the source"));
    return info;
}

File_Result Truncate(const std::string& in, const std::string& out, float rate, const Tool_Options& tool)
{
    Check_Container_Name(out);
    const Container_Reader reader(in);
    Container_Metadata layout = reader.metadata();
    Check_Layout(layout, in);
    Output_File output(out, tool.force, {in});
    Output_Stream file = Open_Output(output, out);
    Container_Writer writer(file.get(), out, layout);
    uint64_t coded = 0;
    for (size_t i = 0; i < layout.streams.size(); ++i) {
        // The prefix is what a decoding at the rate reads: the same bytes give the same values.
        Stream_Record& r = writer.metadata().streams[i];
        const long budget = Decoding_Budget(layout.source, r, rate);
        // Label maps and float bits are kept whole; a background's mask always.
        const std::vector<uint8_t> whole = reader.read_stream(i);
        const Kind_Decoding d = Decoding_Stream(reader, i, whole, [&] {
            return Decode_Kind(Frames_Source(layout.source, r), Frames_Record(layout.source, r), whole, budget, 1,
                               DECODING_LIMIT, i);
        });
        const bool stopped = d.stopped;
        const std::vector<uint8_t> prefix(whole.begin(), whole.begin() + long(d.bytes_read));
        // A decoding that the budget never stopped is the decoding without one, so the prefix keeps
        // the record: a lossless stream cut at a rate above the one it took stays lossless.
        if (stopped) {
            // A cut below the stream's own budget decodes other values, with an error not known here;
            // the source's checksum stays, as what the values approximate, but is checked no more.
            if (r.byte_budget == 0 || uint64_t(budget) < r.byte_budget) r.max_error = UNKNOWN_ERROR;
            r.byte_budget = uint64_t(budget);
            r.complete = 0;
        }
        // Planes the prefix no longer holds whole leave the index.
        std::erase_if(r.planes, [&](const Plane_Mark& mark) { return mark.end > prefix.size(); });
        writer.write_stream(i, prefix);
        coded += prefix.size();
    }
    writer.finish();
    Close_Output(std::move(file), out);
    output.commit();
    return Result_Of(writer.metadata(), reader.file_size(), std::filesystem::file_size(out), coded);
}

namespace {
// A comparison with another volume's values says nothing of the coding.
void Check_Reference(const Source_Info& reference, const Source_Info& coded, const std::string& reference_path,
                     const std::string& in)
{
    const auto shape = [](const Source_Info& s) {
        return std::to_string(s.nx) + " x " + std::to_string(s.ny) + " x " + std::to_string(s.nz) + " voxels of " +
               Datatype_Name(s.datatype) + ", " + std::to_string(s.volumes) + " volume(s)";
    };
    if (shape(reference) != shape(coded))
        Fail(reference_path + " is not the source of " + in + ": it holds " + shape(reference) + ", the container " +
             shape(coded));
}
}  // namespace

std::vector<Sweep_Point> Sweep(const std::string& in, const std::string& reference, float first, float last, float step,
                               const std::function<void(const Sweep_Point&)>& each)
{
    if (!(step > 0) || !(first <= last) || (last - first) / step > 10000)
        Fail("the rates FIRST:LAST:STEP must rise from FIRST to LAST in at most 10000 steps of STEP > 0");
    const Container_Reader reader(in);
    const Container_Metadata& m = reader.metadata();
    Check_Layout(m, in);
    Check_Reference(Nifti_Reader(reference).info(), m.source, reference, in);
    std::vector<Sweep_Point> points;
    for (int k = 0;; ++k) {
        const float rate = first + float(k) * step;
        if (rate > last + step * 1e-3f) break;
        Nifti_Reader source(reference);
        double squared = 0, low = INFINITY, high = -INFINITY;
        int64_t max_error = 0;
        uint64_t bytes_read = 0;
        std::vector<uint8_t> bytes;
        For_Groups(m, [&](uint32_t v, uint32_t count, size_t begin, size_t end) {
            Read_Group(source, count, bytes);
            const std::vector<int64_t> original = Volume_Values(source.info(), bytes, v, reference);
            bytes_read += Decode_Group(reader, count, begin, end, rate, bytes);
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
        if (each) each(points.back());
    }
    return points;
}

Decoded_Volume Decode_Volume_At(const std::string& in, uint64_t volume, std::optional<float> rate)
{
    const Container_Reader reader(in);
    const Container_Metadata& m = reader.metadata();
    Check_Layout(m, in);
    if (volume >= m.source.volumes)
        Fail(in + " holds " + std::to_string(m.source.volumes) + " volume(s): there is no volume " +
             std::to_string(volume));
    Decoded_Volume decoded{m.source.nx, m.source.ny, m.source.nz, {}, 0};
    For_Groups(m, [&](uint32_t v, uint32_t count, size_t first, size_t last) {
        if (volume < v || volume >= v + count) return;
        std::vector<uint8_t> bytes;
        // A stream of several volumes is read whole for each: its bits count for all of them.
        decoded.bits_per_voxel = 8.0 * double(Decode_Group(reader, count, first, last, rate, bytes)) /
                                 double(decoded.nx * decoded.ny * decoded.nz * count);
        const uint64_t volume_bytes = bytes.size() / count;
        bytes.erase(bytes.begin(), bytes.begin() + ptrdiff_t((volume - v) * volume_bytes));
        bytes.resize(volume_bytes);
        decoded.values = Volume_Values(m.source, bytes, volume, in);
    });
    return decoded;
}

void Extract(const std::string& in, const std::string& out, size_t stream, const Tool_Options& tool)
{
    const Container_Reader reader(in);
    if (stream >= reader.metadata().streams.size())
        Fail(in + " has " + std::to_string(reader.metadata().streams.size()) + " stream(s): there is no stream " +
             std::to_string(stream));
    const uint8_t kind = reader.metadata().streams[stream].kind;
    if (kind != uint8_t(Stream_Kind::image))
        Fail(in + ": stream " + std::to_string(stream) + " is of the kind " + Kind_Name(kind) +
             ", not the core coder's alone: it has no bare coded file");
    const std::vector<uint8_t> coded = reader.read_stream(stream);
    Output_File output(out, tool.force, {in});
    Output_Stream file = Open_Output(output, out);
    // An empty stream has no storage to write from.
    const bool written = coded.empty() || std::fwrite(coded.data(), 1, coded.size(), file.get()) == coded.size();
    Close_Output(std::move(file), out);
    if (!written) Fail("cannot write " + out + ": is the disk full?");
    output.commit();
}
