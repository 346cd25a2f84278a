// The C interface of the WebAssembly decoder. A caller (the page's worker) holds one container at a
// time: it gives the container's first bytes and size, then the metadata's bytes, then any stream's
// stored bytes from its start, as many as it has; each decoding places the stream's slices into the
// stored voxel bytes of its volumes (one after the other), in the source's type and byte order, which a NIfTI reader
// takes after the source's header. Every call returns 0 or, after bad input, -1 with zv3w_error() saying why.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <zlib.h>

#include "plane_index.h"
#include "stream_checks.h"
#include "stream_kinds.h"
#include "stream_layout.h"
#include "volume_streams.h"
#include "zv3/zv3.h"
#include "zv3_container.h"

#define ZV3W_EXPORT extern "C" __attribute__((used, visibility("default")))

namespace {
// What a decoding may take: the page's volumes, well below the memory a tab is given.
constexpr size_t DECODING_LIMIT = size_t(1) << 30;

struct Session {
    std::string error;
    std::string name = "the container";
    uint64_t file_size = 0;
    Metadata_Place place{};
    Container_Metadata metadata;
    bool has_metadata = false;
    std::string description;
    uint32_t volume = UINT32_MAX;  // of the voxel bytes held
    std::vector<uint8_t> voxels;
    std::vector<uint16_t> samples;  // of the last bare coded file decoded
};

Session& Current()
{
    static Session session;
    return session;
}

template <class Step>
int Guarded(Step step)
{
    try {
        step(Current());
        return 0;
    } catch (const std::exception& e) {
        Current().error = e.what();
        return -1;
    }
}

void Add_Number(std::string& out, const char* key, double value)
{
    char text[64];
    if (std::isfinite(value))
        std::snprintf(text, sizeof text, "\"%s\": %.17g", key, value);
    else
        std::snprintf(text, sizeof text, "\"%s\": null", key);
    out += text;
}

// The metadata as the page reads it: the source's geometry and type, every stream's place and index.
// `exact`: a whole decoding gives the source's values back; a complete stream of floats rounded to a
// step does not.
std::string Description(const Container_Metadata& m)
{
    const Source_Info& s = m.source;
    std::string out = "{";
    Add_Number(out, "version", m.version);
    out += ", ";
    Add_Number(out, "nifti_version", s.nifti_version);
    out += std::string(", \"pair\": ") + (s.pair ? "true" : "false") + ", ";
    Add_Number(out, "datatype", s.datatype);
    out += ", ";
    Add_Number(out, "bytes_per_voxel", s.bytes_per_voxel);
    out += ", \"dimensions\": [" + std::to_string(s.nx) + ", " + std::to_string(s.ny) + ", " + std::to_string(s.nz) +
           "], ";
    Add_Number(out, "volumes", double(s.volumes));
    out += ", \"streams\": [";
    for (size_t k = 0; k < m.streams.size(); ++k) {
        const Stream_Record& r = m.streams[k];
        out += k ? ", {" : "{";
        const std::pair<const char*, double> fields[] = {{"volume", r.volume},
                                                         {"first_slice", r.first_slice},
                                                         {"slices", r.slices},
                                                         {"kind", r.kind},
                                                         {"complete", r.complete},
                                                         {"exact", double(Decodes_Exactly(r))},
                                                         {"offset", double(r.offset)},
                                                         {"length", double(r.length)},
                                                         {"stored", double(Stored_Length(r.length))},
                                                         {"lead", double(Whole_Lead(r))},
                                                         {"layout", r.layout},
                                                         {"volume_count", r.volume_count}};
        for (const auto& [key, value] : fields) {
            Add_Number(out, key, value);
            out += ", ";
        }
        out += "\"planes\": " + Planes_Json(r.planes) + "}";
    }
    return out + "]}";
}

const Container_Metadata& Metadata(const Session& s)
{
    if (!s.has_metadata) throw Codec_Error("the container's metadata has not been read");
    return s.metadata;
}

}  // namespace

ZV3W_EXPORT const char* zv3w_error()
{
    return Current().error.c_str();
}

// The container's first `present` bytes (28 are enough) and the size of the whole file.
ZV3W_EXPORT int zv3w_open(const uint8_t* prefix, int present, double file_size)
{
    return Guarded([&](Session& s) {
        s = Session{};
        s.file_size = uint64_t(std::max(0.0, file_size));
        s.place = Parse_Prefix(prefix, size_t(std::max(0, present)), s.file_size, s.name);
    });
}

// Where the metadata and its CRC lie: the range to read next.
ZV3W_EXPORT double zv3w_metadata_offset()
{
    return double(Current().place.offset);
}

ZV3W_EXPORT double zv3w_metadata_length()
{
    return double(Current().place.length) + 4;
}

ZV3W_EXPORT int zv3w_read_metadata(const uint8_t* bytes, double size)
{
    return Guarded([&](Session& s) {
        s.has_metadata = false;
        s.description.clear();
        // Voxels held were sized by the metadata read before: other metadata sizes them again.
        s.volume = UINT32_MAX;
        s.voxels.clear();
        Container_Metadata metadata = Parse_Metadata(bytes, size_t(size), s.place, s.name);
        // Its sizes, types and coverage agree before a stream is placed by them; metadata refused
        // here is not kept, so that no later decoding goes by it.
        Check_Layout(metadata, s.name);
        const Source_Info& source = metadata.source;
        uint32_t group = 1;  // the most volumes that one stream holds
        for (const Stream_Record& r : metadata.streams) group = std::max(group, r.volume_count);
        if (double(source.nx) * double(source.ny) * double(source.nz) * source.bytes_per_voxel * group >
            double(DECODING_LIMIT))
            throw Codec_Error("the container's volumes are larger than this page decodes");
        s.description = Description(metadata);
        s.metadata = std::move(metadata);
        s.has_metadata = true;
    });
}

// The metadata as JSON (see Description); empty before it is read.
ZV3W_EXPORT const char* zv3w_description()
{
    return Current().description.c_str();
}

// The source's bytes before its voxel data (.nii), or its whole .hdr file.
ZV3W_EXPORT const uint8_t* zv3w_header()
{
    return Current().metadata.source.header.data();
}

ZV3W_EXPORT int zv3w_header_size()
{
    return int(Current().metadata.source.header.size());
}

// Decodes stream `index` from the first `size` stored bytes of it (its chunks and their CRCs) into
// the voxel bytes of its volumes; a stream of other volumes starts them again.
ZV3W_EXPORT int zv3w_decode(int index, const uint8_t* stored, double size)
{
    return Guarded([&](Session& s) {
        const Container_Metadata& m = Metadata(s);
        if (index < 0 || size_t(index) >= m.streams.size())
            throw Codec_Error("the container has no stream of that number");
        const Stream_Record& r = m.streams[size_t(index)];
        const std::vector<uint8_t> coded =
            Coded_Prefix(stored, uint64_t(std::max(0.0, size)), r.length, "stream " + std::to_string(index));
        // A stream of several time points fills all of its volumes' voxels, one volume after the other.
        if (r.volume != s.volume) {
            s.voxels.assign(m.source.nx * m.source.ny * m.source.nz * m.source.bytes_per_voxel * r.volume_count, 0);
            s.volume = r.volume;
        }
        // A plain image's coded header must be what its record says before its samples are placed.
        if (Plain_Image(r)) Check_Stream_Header(r, zv3::read_header(coded), size_t(index), s.name);
        // The frames are decoded as a volume of their own, then their tiles placed in the volume's voxels.
        const Source_Info frames_source = Frames_Source(m.source, r);
        const Stream_Record frames_record = Frames_Record(m.source, r);
        std::vector<uint8_t> frames(frames_source.nx * frames_source.ny * frames_source.nz * m.source.bytes_per_voxel);
        const long budget = Prefix_Budget(coded.size(), r.length, r.byte_budget);
        Decode_Stream_Into(frames_source, frames_record, coded, budget, 1, DECODING_LIMIT, size_t(index), frames);
        // A whole stream coded losslessly gives its source's checksum, as a decompression checks it,
        // before the page calls it lossless.
        Check_Slab_Crc(frames_source, frames_record, budget, frames, s.name + ": stream " + std::to_string(index));
        Scatter_Frames(m.source, r, frames.data(), s.voxels.data());
    });
}

ZV3W_EXPORT const uint8_t* zv3w_volume()
{
    return Current().voxels.data();
}

ZV3W_EXPORT double zv3w_volume_size()
{
    return double(Current().voxels.size());
}

// CRC-32 of the voxel bytes held after those whose CRC-32 is `previous` (0: none): the volumes one
// after another give their file's, which a test compares with the source's.
ZV3W_EXPORT double zv3w_checksum(double previous)
{
    const std::vector<uint8_t>& v = Current().voxels;
    return double(crc32_z(uint32_t(previous), v.data(), v.size()));
}

// A bare coded file of the format decoded at `rate` bits per pixel (0: its full rate), as the
// library decodes it: its samples, frame after frame.
ZV3W_EXPORT int zv3w_decode_coded(const uint8_t* coded, double size, double rate)
{
    return Guarded([&](Session& s) {
        zv3::Decode_Options options;
        options.rate = float(rate);
        options.max_bytes = DECODING_LIMIT;
        s.samples = zv3::decode(coded, size_t(std::max(0.0, size)), options).samples;
    });
}

ZV3W_EXPORT const uint16_t* zv3w_samples()
{
    return Current().samples.data();
}

ZV3W_EXPORT double zv3w_sample_count()
{
    return double(Current().samples.size());
}
