/*
 * Turns the container's records and the results of coding into text for people and JSON for
 * programs. Progress and summaries go to standard error, while info and the sweep's table go to
 * standard output, so that the latter can be piped on without the former mixed in. Print_Info
 * chooses between two printers that walk the same stream records and share the small helpers for
 * the source's kind and for unknown values. The sweep's heading and points are printed by separate
 * calls, heading first, and line up through equal column widths.
 */
#include "report.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>

#include "plane_index.h"
#include "stream_kinds.h"
#include "stream_layout.h"

// Whether to draw is settled once, here: output sent to a file or pipe gets no bar. The pointer
// `what` is kept, not its text, so the string must outlive the bar.
Progress_Bar::Progress_Bar(const char* what, bool quiet) : what(what), shown(!quiet && isatty(STDERR_FILENO)) {}

// Returns to the start of the line and erases to its end, so that the next message starts on an
// empty line. A bar that never drew writes nothing.
Progress_Bar::~Progress_Bar()
{
    if (drawn) std::fputs("\r\033[K", stderr);
}

void Progress_Bar::draw(size_t done, size_t total) const
{
    // A total of zero is left out before the divisions below.
    if (!shown || total == 0) return;
    constexpr int WIDTH = 30;
    // Multiplying before dividing keeps the fraction in whole numbers: 1 of 3 gives 30 * 1 / 3 =
    // 10 marks and 33%. `done` must not exceed `total`, or the padding's width turns negative.
    const int filled = int(WIDTH * done / total);
    // The precision cuts the string of 30 marks to `filled`, and the empty string padded to the
    // remaining width fills the rest. The string must hold as many marks as WIDTH.
    std::fprintf(stderr, "\r%s [%.*s%*s] %3d%%", what, filled, "##############################", WIDTH - filled, "",
                 int(100 * done / total));
    // The line has no newline, so it is flushed to show at once whatever the stream's buffering.
    std::fflush(stderr);
    drawn = true;
}

void Print_Summary(const std::string& in, const std::string& out, const File_Result& r, double seconds)
{
    // Bits per voxel count the coded bytes, while the percentage compares the whole output with
    // the input: 1000000 bytes in and 250000 out give 25.0 %. A count of zero voxels or input
    // bytes prints 0 instead of dividing by it.
    std::fprintf(stderr, "%s -> %s: %llu bytes in, %llu bytes out, %.3f bits/voxel, %.1f %% of the input, %.2f s\n",
                 in.c_str(), out.c_str(), static_cast<unsigned long long>(r.in_bytes),
                 static_cast<unsigned long long>(r.out_bytes),
                 r.voxels ? 8.0 * double(r.coded_bytes) / double(r.voxels) : 0.0,
                 r.in_bytes ? 100.0 * double(r.out_bytes) / double(r.in_bytes) : 0.0, seconds);
}

void Print_Lossless_Streams(const File_Result& r)
{
    if (r.lossless_streams == 0) return;
    std::fprintf(stderr,
                 "%zu of %zu streams coded losslessly in spite of --rate: label maps and float bits are "
                 "never coded lossily\n",
                 r.lossless_streams, r.streams);
}

namespace {
// How a decoding of the stream is known to be right: a lossless one by its source's checksum, a
// lossy one only by the largest error that the coding measured.
std::string Check_Text(const Stream_Record& r)
{
    char crc[16];
    std::snprintf(crc, sizeof crc, "%08x", r.source_crc);
    // The checksum is named only for a complete stream that has one: 0x1a2b shows as 00001a2b.
    // Otherwise the text falls back to the largest error, where the UNKNOWN_ERROR marker must
    // become a word and not be printed as a number.
    if (r.has_source_crc && r.complete) return std::string("source CRC-32 ") + crc;
    const std::string error = r.max_error == UNKNOWN_ERROR ? "unknown" : std::to_string(r.max_error);
    return (r.complete ? "no source checksum" : "lossy: no source checksum") + std::string(", largest error ") + error;
}

// `value` is built by the caller even when it is not known, and then dropped. The result goes into
// the JSON without quotes, so `value` must be a JSON value already, such as a number.
std::string Json_Or_Null(bool known, const std::string& value)
{
    return known ? value : "null";
}

// Whether the source's gzip bytes come back: where no settings were found, the same content does.
std::string Gzip_Text(const Container_Info& info)
{
    if (!info.metadata.source.gzipped) return "";
    if (!info.gzip_settings) return ", gzipped (its gzip bytes cannot be made again: restored with the same content)";
    return ", gzipped (" + *info.gzip_settings + ")";
}

// A mark's PSNR and largest error, apart by `between`; where unknown, "?"; where exact, `exact`.
std::string Mark_Errors(const Plane_Mark& mark, const char* between, const char* exact)
{
    // The marker is tested before the PSNR is worked out, so that an unknown error is not taken
    // for a measured one.
    if (mark.max_error == UNKNOWN_ERROR) return std::string("?") + between + "?";
    const double psnr = Psnr_Of(mark);
    char text[64];
    // An infinite PSNR means no error at all; it prints as the caller's word and a 0, since "inf"
    // would say less to a reader. With " " and "exact" this gives "exact 0".
    if (std::isinf(psnr))
        std::snprintf(text, sizeof text, "%s%s0", exact, between);
    else
        std::snprintf(text, sizeof text, "%.2f%s%llu", psnr, between, static_cast<unsigned long long>(mark.max_error));
    return text;
}

std::string Quantized_Text(const Stream_Record& r)
{
    char text[80];
    // Nine significant digits are enough to tell any two 32-bit floats apart.
    std::snprintf(text, sizeof text, "  (quantized: errors up to %.9g)", Quantization_Error(r));
    return text;
}

std::string Source_Kind(const Container_Info& info)
{
    const Source_Info& s = info.metadata.source;
    // The version is turned into a single digit by adding it to '0', so 1 gives "NIfTI-1"; this
    // holds for versions 0 to 9.
    return std::string("NIfTI-") + char('0' + s.nifti_version) + (s.pair ? " .hdr/.img pair" : " .nii") +
           Gzip_Text(info);
}

// A stream's volume, or the first and last of its volumes.
std::string Volumes_Text(const Stream_Record& r)
{
    const std::string first = std::to_string(r.volume);
    // The sum is made in 64 bits so that it cannot wrap at 32. The last volume is included: volume
    // 4 with a count of 3 gives "4-6".
    return r.volume_count == 1 ? first : first + "-" + std::to_string(uint64_t(r.volume) + r.volume_count - 1);
}

void Print_Info_Json(const std::string& in, const Container_Info& info)
{
    const Container_Metadata& m = info.metadata;
    const Source_Info& s = m.source;
    // The object is left open inside its "streams" array; the loop adds the elements and the last
    // printf closes both. The file's name passes through Json_String because it may hold quotes,
    // backslashes or bytes outside ASCII.
    std::printf("{\n  \"file\": %s,\n  \"bytes\": %llu,\n  \"source\": {\"format\": \"%s\", \"datatype\": \"%s\", "
                "\"byte_order\": \"%s\", \"dimensions\": [%llu, %llu, %llu], \"volumes\": %llu, "
                "\"header_bytes\": %zu},\n  \"lossless\": %s,\n  \"bits_per_voxel\": %.4f,\n  \"streams\": [",
                Json_String(in).c_str(), static_cast<unsigned long long>(info.bytes), Source_Kind(info).c_str(),
                Datatype_Name(s.datatype), s.big_endian ? "big-endian" : "little-endian",
                static_cast<unsigned long long>(s.nx), static_cast<unsigned long long>(s.ny),
                static_cast<unsigned long long>(s.nz), static_cast<unsigned long long>(s.volumes), s.header.size(),
                info.lossless ? "true" : "false", info.bits_per_voxel);
    for (size_t i = 0; i < m.streams.size(); ++i) {
        const Stream_Record& r = m.streams[i];
        // The comma is printed before each element but the first, so none trails the last.
        // `stream_bits_per_voxel` is read by the same index as the streams and must have an entry
        // for each of them.
        std::printf("%s\n    {\"volume\": %u, \"first_slice\": %u, \"slices\": %u, \"coded_size\": [%u, %u, %u], "
                    "\"bytes_per_pixel\": %u, \"levels\": [%u, %u], \"value_offset\": %lld, \"bytes\": %llu, "
                    "\"bits_per_voxel\": %.4f, \"lossless\": %s, \"kind\": \"%s\", \"quantization_error\": %.9g, "
                    "\"source_crc\": %s, \"max_error\": %s, \"layout\": \"%s\", \"volume_count\": %u, "
                    "\"tiles\": [%u, %u], \"planes\": %s}",
                    i ? "," : "", r.volume, r.first_slice, r.slices, r.width, r.height, r.frames, r.pel_bytes,
                    r.spatial_levels, r.temporal_levels, static_cast<long long>(r.value_offset),
                    static_cast<unsigned long long>(r.length), info.stream_bits_per_voxel[i],
                    Decodes_Exactly(r) ? "true" : "false", Kind_Text(r).c_str(), Quantization_Error(r),
                    Json_Or_Null(r.has_source_crc, std::to_string(r.source_crc)).c_str(),
                    Json_Or_Null(r.max_error != UNKNOWN_ERROR, std::to_string(r.max_error)).c_str(),
                    Layout_Name(r.layout), r.volume_count, r.tiles_x, r.tiles_y, Planes_Json(r.planes).c_str());
    }
    std::printf("\n  ]\n}\n");
}

void Print_Info_Text(const std::string& in, const Container_Info& info)
{
    const Container_Metadata& m = info.metadata;
    const Source_Info& s = m.source;
    std::printf("%s: %llu bytes, %s, %.4f bits/voxel\n", in.c_str(), static_cast<unsigned long long>(info.bytes),
                info.lossless ? "lossless" : "lossy", info.bits_per_voxel);
    std::printf("source: %s, %s, %s, %llu x %llu x %llu voxels, %llu volume(s), %zu header bytes\n",
                Source_Kind(info).c_str(), Datatype_Name(s.datatype), s.big_endian ? "big-endian" : "little-endian",
                static_cast<unsigned long long>(s.nx), static_cast<unsigned long long>(s.ny),
                static_cast<unsigned long long>(s.nz), static_cast<unsigned long long>(s.volumes), s.header.size());
    if (!info.lossless)
        std::printf("lossy streams carry no source checksum: their decodings are approximate, within the largest "
                    "error shown\n");
    std::printf("stream  volume  slices     coded size    bytes/pixel  levels  value offset        bytes  bits/voxel  "
                "layout  kind  check\n");
    for (size_t i = 0; i < m.streams.size(); ++i) {
        const Stream_Record& r = m.streams[i];
        // The last slice is included in the range: 8 slices from 16 print as 16-23. The widths
        // here must be kept in step with the heading above.
        std::printf("%6zu  %6s  %3u-%-3u  %4u x %4u x %3u  %11u  %3u,%-3u %12lld %12llu  %10.4f  %s  %s  %s%s\n", i,
                    Volumes_Text(r).c_str(), r.first_slice, r.first_slice + r.slices - 1, r.width, r.height, r.frames,
                    r.pel_bytes, r.spatial_levels, r.temporal_levels, static_cast<long long>(r.value_offset),
                    static_cast<unsigned long long>(r.length), info.stream_bits_per_voxel[i], Layout_Text(r).c_str(),
                    Kind_Text(r).c_str(), Check_Text(r).c_str(),
                    Quantization_Error(r) > 0 ? Quantized_Text(r).c_str() : "");
    }
    for (size_t i = 0; i < m.streams.size(); ++i) {
        // Streams without plane marks get no table, rather than a heading with nothing under it.
        if (m.streams[i].planes.empty()) continue;
        std::printf("stream %zu, bit planes: bytes to read, PSNR dB, max error\n", i);
        // Planes are numbered from 1 for the reader, while `p` counts from 0. The byte count shown
        // is the mark's `end`.
        for (size_t p = 0; p < m.streams[i].planes.size(); ++p)
            std::printf("  %3zu %12llu  %s\n", p + 1, static_cast<unsigned long long>(m.streams[i].planes[p].end),
                        Mark_Errors(m.streams[i].planes[p], " ", "exact").c_str());
    }
}
}  // namespace

void Print_Info(const std::string& in, const Container_Info& info, bool json)
{
    if (json)
        Print_Info_Json(in, info);
    else
        Print_Info_Text(in, info);
}

void Print_Sweep_Heading()
{
    // Widths of 10, 12, 12 and 12, the same as in Print_Sweep_Point; change them together.
    std::printf("%10s %12s %12s %12s\n", "rate", "bits/voxel", "PSNR dB", "max error");
}

void Print_Sweep_Point(const Sweep_Point& point)
{
    std::printf("%10.4f %12.4f %12.4f %12lld\n", point.rate, point.bits_per_voxel, point.psnr,
                static_cast<long long>(point.max_error));
}

std::string Json_String(const std::string& text)
{
    std::string out = "\"";
    for (const unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20 || c >= 0x7f) {
            // Six characters and the closing null fit in eight, since a byte never needs more than
            // the four padded digits.
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}
