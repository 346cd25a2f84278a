/*
 * Writes and reads .zv3 containers, with one set of field visitors driving both directions so that
 * the two cannot disagree on order or width. On the writing side, bytes go out in sequence while a
 * running position records each stream's place; the metadata follows, and the prefix that points
 * to it comes last. Reading goes the other way: prefix, then metadata, then streams on request,
 * each step bounding the sizes that the next one relies on. The same field rules serve both sides,
 * so the writer refuses what the reader would refuse. Failures leave as Codec_Error.
 */
#include "zv3_container.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <concepts>
#include <cstring>
#include <type_traits>
#include <utility>

#include "le_fields.h"

namespace {

const uint8_t MAGIC[8] = {0x89, 'Z', 'V', '3', '\r', '\n', 0x1a, '\n'};
constexpr uint16_t VERSION = 3;         // the newest, read and written
constexpr uint16_t OLDEST_VERSION = 1;  // what is still read
constexpr uint64_t PREFIX_BYTES =
    CONTAINER_PREFIX_BYTES;  // magic, version, reserved, metadata length and offset, their CRC
constexpr uint64_t CRC_BYTES = 4;
// Beyond any file, and small enough that an offset plus a stored length cannot overflow.
constexpr uint64_t MAX_CODED_LENGTH = UINT64_MAX >> 2;

using std::to_string;

// crc32_z takes a size_t, where zlib's crc32 takes a 32-bit count, so a large buffer needs no
// splitting. Starting from 0 gives the standard CRC-32 of the bytes alone.
uint32_t Crc(const uint8_t* bytes, size_t size)
{
    return static_cast<uint32_t>(crc32_z(0, bytes, size));
}

// The fields of the metadata in their order, one list for writing and reading.
template <class Visit, class Source>
void Visit_Source(Visit& visit, Source& s, uint16_t version)
{
    visit(s.nifti_version);
    visit(s.pair);
    visit(s.gzipped);
    visit(s.big_endian);
    visit(s.datatype);
    visit(s.bytes_per_voxel);
    visit(s.nx);
    visit(s.ny);
    visit(s.nz);
    visit(s.volumes);
    visit(s.header);
    visit(s.tail);
    if (version < 2) return;
    visit(s.gzip_settings);
}

template <class Visit, class Mark>
void Visit_Mark(Visit& visit, Mark& m)
{
    visit(m.end);
    visit(m.max_error);
    visit(m.psnr_bits);
}

template <class Visit, class Record>
void Visit_Record(Visit& visit, Record& r, uint16_t version)
{
    visit(r.volume);
    visit(r.first_slice);
    visit(r.slices);
    visit(r.frames);
    visit(r.width);
    visit(r.height);
    visit(r.pel_bytes);
    visit(r.spatial_levels);
    visit(r.temporal_levels);
    visit(r.complete);
    visit(r.value_offset);
    visit(r.byte_budget);
    visit(r.offset);
    visit(r.length);
    if (version < 2) return;
    visit(r.kind);
    visit(r.has_source_crc);
    visit(r.source_crc);
    visit(r.max_error);
    visit(r.kind_data);
    visit(r.planes);
    if (version < 3) return;
    visit(r.layout);
    visit(r.volume_count);
    visit(r.tiles_x);
    visit(r.tiles_y);
}

// Version 3 only where a stream's frames are not one slice each: readers of version 2 read the rest.
uint16_t Written_Version(const Container_Metadata& m)
{
    const bool layouts = std::any_of(m.streams.begin(), m.streams.end(), [](const Stream_Record& r) {
        return r.layout != 0 || r.volume_count != 1 || r.tiles_x != 1 || r.tiles_y != 1;
    });
    return layouts ? 3 : 2;
}

// The visitor for writing: overloads pick the encoding from the field's type. An integer is
// appended bare, a vector behind a 64-bit count, so a tail of 3 bytes takes 8 + 3 = 11 bytes.
struct Metadata_Out {
    std::vector<uint8_t> bytes;

    template <std::integral T>
    void operator()(T value)
    {
        Put(bytes, value);
    }
    void operator()(const std::vector<uint8_t>& vector)
    {
        Put(bytes, uint64_t(vector.size()));
        bytes.insert(bytes.end(), vector.begin(), vector.end());
    }
    void operator()(const std::vector<Plane_Mark>& marks)
    {
        Put(bytes, uint64_t(marks.size()));
        for (const Plane_Mark& m : marks) Visit_Mark(*this, m);
    }
};

// Its size depends only on the byte vectors and the stream count, not on the values.
std::vector<uint8_t> Metadata_Bytes(const Container_Metadata& m, uint16_t version)
{
    Metadata_Out out;
    Visit_Source(out, m.source, version);
    out(m.slab_slices);
    // The cast could drop high bits of a huge stream count, but write_metadata refuses metadata of
    // that size before a byte of it is written.
    out(static_cast<uint32_t>(m.streams.size()));
    for (const Stream_Record& r : m.streams) Visit_Record(out, r, version);
    return out.bytes;
}

// Being noreturn, it lets checks such as the one in take() fall through to the good path without
// an else.
[[noreturn]] void Invalid(const std::string& name, const std::string& what)
{
    throw Codec_Error(name + ": the metadata is invalid: " + what, ZV3_BAD_DATA);
}

// Reads fields from the metadata, never past its end.
class Metadata_In {
  public:
    Metadata_In(const uint8_t* bytes, uint64_t size, const std::string& name) : bytes(bytes), size(size), name(name) {}

    template <std::integral T>
    void operator()(T& value)
    {
        value = Get<T>(take(sizeof(T)));
    }
    void operator()(std::vector<uint8_t>& vector)
    {
        uint64_t length = 0;
        (*this)(length);
        const uint8_t* start = take(length);  // checked against the metadata before the allocation
        vector.assign(start, start + length);
    }
    // Appends to the vector, where the byte overload replaces its content, so it expects an empty
    // one, as a new Stream_Record has.
    void operator()(std::vector<Plane_Mark>& marks)
    {
        uint64_t count = 0;
        (*this)(count);
        // Each mark is read before it is kept: a count beyond the metadata stops at its end.
        for (uint64_t k = 0; k < count; ++k) {
            Plane_Mark m;
            Visit_Mark(*this, m);
            marks.push_back(m);
        }
    }
    uint64_t left() const { return size - at; }

  private:
    const uint8_t* take(uint64_t count)
    {
        // `at` never exceeds `size`, so left() cannot wrap. Comparing the count with what is left,
        // instead of adding it to `at`, keeps a huge stored length from overflowing. With 100
        // bytes and `at` at 96, a 64-bit field asks for 8 of the 4 left and is refused.
        if (count > left()) Invalid(name, "its fields run past its " + to_string(size) + " bytes");
        const uint8_t* start = bytes + at;
        at += count;
        return start;
    }

    const uint8_t* bytes;
    uint64_t size;
    uint64_t at = 0;
    const std::string& name;
};

// The first field that the container's own rules refuse, or nothing.
std::string Field_Problem(const Container_Metadata& m)
{
    const Source_Info& s = m.source;
    if (s.nifti_version != 1 && s.nifti_version != 2)
        return "NIfTI version " + to_string(s.nifti_version) + " of the source (1 or 2)";
    if (s.pair > 1 || s.gzipped > 1 || s.big_endian > 1) return "a flag of the source is neither 0 nor 1";
    for (size_t k = 0; k < m.streams.size(); ++k) {
        const Stream_Record& r = m.streams[k];
        const std::string stream = "stream " + to_string(k);
        if (r.complete > 1) return "the completeness flag of " + stream + " is neither 0 nor 1";
        if (r.kind >= STREAM_KINDS) return "the kind of " + stream + " is " + to_string(r.kind) + ", unknown here";
        if (r.has_source_crc > 1) return "the source-checksum flag of " + stream + " is neither 0 nor 1";
        if (r.layout >= STREAM_LAYOUTS)
            return "the layout of " + stream + " is " + to_string(r.layout) + ", unknown here";
        // The sum is taken in 64 bits: volume 4294967295 with a count of 1 would wrap to 0 in 32
        // bits and pass. Volume 3 with a count of 2 needs a source of at least 5 volumes.
        if (r.volume_count == 0 || uint64_t(r.volume) + r.volume_count > s.volumes)
            return stream + " is of volume" +
                   (r.volume_count == 1 ? " " : "s " + to_string(r.volume_count) + " from ") + to_string(r.volume) +
                   ", but the source has " + to_string(s.volumes);
        // The end is exclusive, so first slice 8 with 4 slices fits a source of 12. The sum is
        // widened for the same reason as above.
        if (uint64_t(r.first_slice) + r.slices > s.nz)
            return stream + " holds slices " + to_string(r.first_slice) + " to " +
                   to_string(uint64_t(r.first_slice) + r.slices) + " (excluded), but the source has " + to_string(s.nz);
    }
    return {};
}

// Callers set errno to 0 before the operation that may fail, because a stdio function need not set
// it and a stale value would name the wrong cause. It is read first here, before other calls can
// change it.
[[noreturn]] void Cannot_Write(const std::string& name)
{
    const std::string why = errno != 0 ? std::strerror(errno) : "the write failed";
    throw Codec_Error("cannot write " + name + ": " + why +
                      "; check that its disk has room and that it is a regular file that may be written");
}

// Writes at the file's current position. stdio may buffer the bytes, so a full disk can stay
// unnoticed here until the fflush in write_metadata.
void Write_Bytes(FILE* file, const std::string& name, const uint8_t* bytes, size_t size)
{
    errno = 0;
    if (std::fwrite(bytes, 1, size, file) != size) Cannot_Write(name);
}

// Positioned reads leave the file's position alone, so that const readers may share the file.
void Read_At(FILE* file, const std::string& name, uint64_t offset, uint8_t* bytes, size_t size)
{
    while (size > 0) {
        const ssize_t got = pread(fileno(file), bytes, size, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw Codec_Error("cannot read " + name + ": " + std::strerror(errno));
        if (got == 0) throw Codec_Error("cannot read " + name + ": it became shorter while it was read");
        bytes += got;
        size -= size_t(got);
        offset += uint64_t(got);
    }
}

// Asks the open descriptor, not the path, so the size belongs to the very file that is read. A
// pipe or device is refused: it has no fixed size to check the prefix against, and pread needs a
// file that can seek.
uint64_t Regular_File_Size(FILE* file, const std::string& name)
{
    struct stat status;
    if (fstat(fileno(file), &status) != 0) throw Codec_Error("cannot read " + name + ": " + std::strerror(errno));
    if (!S_ISREG(status.st_mode)) throw Codec_Error(name + " is not a regular file: it cannot be a .zv3 container");
    return uint64_t(status.st_size);
}

// Checks the magic, the version and the prefix's CRC; the metadata must end the file.
Metadata_Place Read_Prefix(FILE* file, const std::string& name, uint64_t size)
{
    uint8_t prefix[PREFIX_BYTES];
    const size_t present = size_t(std::min(size, PREFIX_BYTES));
    Read_At(file, name, 0, prefix, present);
    return Parse_Prefix(prefix, present, size, name);
}

Container_Metadata Read_Metadata(FILE* file, const std::string& name, Metadata_Place place)
{
    // CRC_BYTES is 64 bits wide, so the sum cannot wrap. Parse_Prefix has already matched it to
    // the bytes left in the file, which bounds this allocation by the file's size.
    std::vector<uint8_t> bytes(place.length + CRC_BYTES);
    Read_At(file, name, place.offset, bytes.data(), bytes.size());
    return Parse_Metadata(bytes.data(), bytes.size(), place, name);
}

std::string What_Ends_Before(size_t stream)
{
    return stream == 0 ? "the prefix" : "stream " + to_string(stream - 1);
}

// The streams follow the prefix and each other without a gap, and the metadata follows the last one.
void Check_Streams(const std::string& name, const Container_Metadata& m, uint64_t metadata)
{
    uint64_t end = PREFIX_BYTES;
    for (size_t k = 0; k < m.streams.size(); ++k) {
        const Stream_Record& r = m.streams[k];
        if (r.offset != end)
            Invalid(name, "stream " + to_string(k) + " starts at byte " + to_string(r.offset) + ", not at byte " +
                              to_string(end) + " where " + What_Ends_Before(k) + " ends");
        // Must come before Stored_Length, whose sum could otherwise wrap and make an absurd length
        // look short. The test of `end` after it keeps the next offset within the file.
        if (r.length > MAX_CODED_LENGTH)
            Invalid(name, "stream " + to_string(k) + " is " + to_string(r.length) + " bytes long, more than any file");
        end = r.offset + Stored_Length(r.length);
        if (end > metadata)
            Invalid(name, "stream " + to_string(k) + " of " + to_string(m.streams.size()) + " runs to byte " +
                              to_string(end) + ", into the metadata at byte " + to_string(metadata));
    }
    if (end != metadata)
        Invalid(name, "the metadata starts at byte " + to_string(metadata) + ", not at byte " + to_string(end) +
                          " where " + What_Ends_Before(m.streams.size()) + " ends");
}

}  // namespace

uint64_t Stored_Length(uint64_t coded_length)
{
    // The comparison adds 1 for a last, shorter chunk, rounding up without an addition that could
    // overflow. 65536 bytes give one CRC and 65540 stored bytes, 65537 give two and 65545, and 0
    // gives 0.
    return coded_length + CRC_BYTES * (coded_length / CHUNK_BYTES + (coded_length % CHUNK_BYTES != 0));
}

Metadata_Place Parse_Prefix(const uint8_t* prefix, size_t present, uint64_t size, const std::string& name)
{
    if (size == 0) throw Codec_Error(name + " is empty: it is not a .zv3 container", ZV3_TRUNCATED_DATA);
    present = size_t(std::min<uint64_t>({present, size, PREFIX_BYTES}));
    // Compared over the bytes present, before the length is judged, so a short foreign file is
    // called no container instead of a truncated one. The zeros of an unfinished container fail
    // here too.
    if (std::memcmp(prefix, MAGIC, std::min(present, sizeof MAGIC)) != 0)
        throw Codec_Error(name + " is not a .zv3 container", ZV3_BAD_DATA);
    if (present < PREFIX_BYTES)
        throw Codec_Error(name + " is truncated: it ends at byte " + to_string(size) + ", within the first " +
                              to_string(PREFIX_BYTES) + " bytes of the container",
                          ZV3_TRUNCATED_DATA);
    const uint16_t version = Get<uint16_t>(prefix + 8);
    // Judged before the CRC, so a version outside the range is reported as such whatever the
    // checksum says.
    if (version < OLDEST_VERSION || version > VERSION)
        throw Codec_Error(name + " has container version " + to_string(version) + "; this program reads versions " +
                          to_string(OLDEST_VERSION) + " to " + to_string(VERSION));
    if (Crc(prefix, PREFIX_BYTES - CRC_BYTES) != Get<uint32_t>(prefix + PREFIX_BYTES - CRC_BYTES))
        throw Codec_Error(name + ": the container's first " + to_string(PREFIX_BYTES) +
                              " bytes are damaged (CRC mismatch)",
                          ZV3_BAD_DATA);
    const uint16_t reserved = Get<uint16_t>(prefix + 10);
    if (reserved != 0)
        throw Codec_Error(name + ": the reserved field of the container's prefix is " + to_string(reserved) + ", not 0",
                          ZV3_BAD_DATA);
    const Metadata_Place place{Get<uint64_t>(prefix + 16), Get<uint32_t>(prefix + 12), version};
    // The order matters: `size - place.offset` would wrap if the offset were beyond the size. In a
    // file of 200 bytes with the metadata at 100, its length must be exactly 96, leaving 4 for the
    // CRC.
    if (place.offset < PREFIX_BYTES || place.offset > size || size - place.offset != place.length + CRC_BYTES)
        throw Codec_Error(name + " is truncated or has bytes appended: its metadata of " + to_string(place.length) +
                              " bytes at byte " + to_string(place.offset) +
                              " and their CRC do not end the file at byte " + to_string(size) +
                              "; write or copy the file again",
                          ZV3_TRUNCATED_DATA);
    return place;
}

Container_Metadata Parse_Metadata(const uint8_t* bytes, size_t size, const Metadata_Place& place,
                                  const std::string& name)
{
    // Guards the next check, which reads the CRC from the 4 bytes after the metadata.
    if (size != uint64_t(place.length) + CRC_BYTES)
        throw Codec_Error(name + ": " + to_string(size) + " bytes given for metadata of " + to_string(place.length));
    if (Crc(bytes, place.length) != Get<uint32_t>(bytes + place.length))
        throw Codec_Error(name + ": the metadata is damaged (CRC mismatch)", ZV3_BAD_DATA);

    Container_Metadata m;
    // Set before the visits, which use it to decide which fields the bytes contain.
    m.version = place.version;
    Metadata_In in(bytes, place.length, name);
    Visit_Source(in, m.source, m.version);
    in(m.slab_slices);
    uint32_t count = 0;
    in(count);
    // Each record is read before it is kept: a count beyond the metadata stops at its end.
    for (uint32_t k = 0; k < count; ++k) {
        Stream_Record r;
        Visit_Record(in, r, m.version);
        m.streams.push_back(r);
    }
    // Bytes left over mean that the fields were read out of step with how they were written, so
    // the values already read cannot be relied on either.
    if (in.left() != 0) Invalid(name, to_string(in.left()) + " bytes are left after the last stream record");
    const std::string problem = Field_Problem(m);
    if (!problem.empty()) Invalid(name, problem);
    Check_Streams(name, m, place.offset);
    return m;
}

std::vector<uint8_t> Coded_Prefix(const uint8_t* stored, uint64_t size, uint64_t length, const std::string& what)
{
    std::vector<uint8_t> coded;
    // With a length of 100000 and 66540 bytes stored, the first chunk is checked and its 65536
    // bytes kept; the second starts at 65540, should hold 34464 but has 1000, and these are
    // appended unchecked, giving 66536. Stored bytes beyond the stream's own are ignored once
    // `length` is reached.
    for (uint64_t at = 0; at < size && coded.size() < length; at += CHUNK_BYTES + CRC_BYTES) {
        const uint64_t chunk_bytes = std::min<uint64_t>(CHUNK_BYTES, length - coded.size());
        const uint64_t present = std::min(chunk_bytes, size - at);
        // The size test stands first so that the CRC's 4 bytes are read only where they lie within
        // `stored`.
        if (present == chunk_bytes && (size - at < chunk_bytes + CRC_BYTES ||
                                       Crc(stored + at, chunk_bytes) != Get<uint32_t>(stored + at + chunk_bytes)))
            throw Codec_Error(what + " is damaged at byte offset " + to_string(at) + " (CRC mismatch)", ZV3_BAD_DATA);
        coded.insert(coded.end(), stored + at, stored + at + present);
    }
    return coded;
}

Container_Writer::Container_Writer(FILE* out, const std::string& file_name, Container_Metadata metadata)
    : file(out), name(file_name), layout(std::move(metadata))
{
    // Checked before the file is touched, so refused metadata leaves its content as it was.
    const std::string problem = Field_Problem(layout);
    if (!problem.empty()) throw Codec_Error("cannot write " + name + ": " + problem);
    errno = 0;
    if (std::fseek(file, 0, SEEK_SET) != 0) Cannot_Write(name);
    // A prefix of zeros until finish(): an unfinished file is no container.
    const std::vector<uint8_t> reserved(PREFIX_BYTES);
    Write_Bytes(file, name, reserved.data(), reserved.size());
    // From here on `position` is the end of what has been written: the offset of the next stream
    // and, after the last one, of the metadata.
    position = reserved.size();
}

void Container_Writer::write_stream(size_t index, const std::vector<uint8_t>& coded)
{
    // Nothing seeks between streams, so their order in the file is the order of the calls, and the
    // reader demands the order of the records. The caller must leave the file's position alone
    // until finish().
    if (index != next || index >= layout.streams.size())
        throw Codec_Error("cannot write " + name + ": stream " + to_string(index) +
                          " comes out of order (the next is " + to_string(next) + " of " +
                          to_string(layout.streams.size()) + ")");
    for (size_t at = 0; at < coded.size(); at += CHUNK_BYTES) {
        const size_t bytes = std::min<size_t>(CHUNK_BYTES, coded.size() - at);
        std::vector<uint8_t> crc;
        Put(crc, Crc(coded.data() + at, bytes));
        Write_Bytes(file, name, coded.data() + at, bytes);
        Write_Bytes(file, name, crc.data(), crc.size());
    }
    Stream_Record& r = layout.streams[index];
    // An empty stream writes no chunk and no CRC: its length is 0 and the next stream gets the
    // same offset, which Check_Streams accepts. Stored_Length must count chunks exactly as the
    // loop above cuts them, or later offsets would miss their streams.
    r.offset = position;
    r.length = coded.size();
    position += Stored_Length(coded.size());
    ++next;
}

void Container_Writer::finish()
{
    if (finished) throw Codec_Error("cannot finish " + name + " twice");
    if (next != layout.streams.size())
        throw Codec_Error("cannot finish " + name + ": stream " + to_string(next) + " of " +
                          to_string(layout.streams.size()) + " was not written");
    write_metadata();
    // Set after the write has succeeded, so a failed finish() does not open the way to
    // rewrite_metadata().
    finished = true;
}

void Container_Writer::rewrite_metadata()
{
    if (!finished) throw Codec_Error("cannot rewrite the metadata of " + name + " before it is finished");
    errno = 0;
    // write_metadata() writes where the file stands, and the earlier call left it just after the
    // prefix. `position` still marks the end of the streams, as writing metadata does not move it.
    if (std::fseek(file, long(position), SEEK_SET) != 0) Cannot_Write(name);
    write_metadata();
}

// The metadata after the streams, then the prefix that finds it; the file ends with the metadata.
void Container_Writer::write_metadata()
{
    // Checked again because metadata() hands out a mutable reference, so fields may have changed
    // since the constructor's check.
    const std::string problem = Field_Problem(layout);
    if (!problem.empty()) throw Codec_Error("cannot write " + name + ": " + problem);
    const uint16_t version = Written_Version(layout);
    std::vector<uint8_t> metadata = Metadata_Bytes(layout, version);
    // Beyond 2^32 streams the records alone are too large as well.
    if (metadata.size() > UINT32_MAX)
        throw Codec_Error("cannot write " + name + ": the source's header and tail and the stream records exceed the " +
                          to_string(UINT32_MAX) + " bytes of a container's metadata");
    // Taken before the CRC is appended, since the stored length excludes it.
    const uint32_t length = static_cast<uint32_t>(metadata.size());
    Put(metadata, Crc(metadata.data(), metadata.size()));
    Write_Bytes(file, name, metadata.data(), metadata.size());
    std::vector<uint8_t> head(MAGIC, MAGIC + sizeof MAGIC);
    // The width of each value fixes its place: 8 bytes of magic, then 2, 2, 4 and 8 make the 24
    // bytes that the CRC covers. Parse_Prefix reads at these offsets, so a changed type would
    // break it.
    Put(head, version);
    Put(head, uint16_t(0));
    Put(head, length);
    Put(head, position);
    Put(head, Crc(head.data(), head.size()));
    errno = 0;
    if (std::fseek(file, 0, SEEK_SET) != 0) Cannot_Write(name);
    Write_Bytes(file, name, head.data(), head.size());
    errno = 0;
    // Flushed first, so that buffered bytes are in the file before its length is set. The cut
    // removes what an older, longer content left behind: without it, rewriting shorter metadata
    // would leave bytes after its CRC, and Parse_Prefix would refuse the file. metadata.size()
    // includes the CRC by now.
    if (std::fflush(file) != 0 || ftruncate(fileno(file), off_t(position + metadata.size())) != 0) Cannot_Write(name);
}

Container_Reader::Container_Reader(const std::string& path, const std::string& shown)
    : name(shown.empty() ? path : shown)
{
    file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) throw Codec_Error("cannot open " + name + ": " + std::strerror(errno));
    try {
        size = Regular_File_Size(file, name);
        // The prefix is read and checked first, as the argument, so the metadata is fetched from a
        // place already known to fit the file.
        layout = Read_Metadata(file, name, Read_Prefix(file, name, size));
    } catch (...) {
        std::fclose(file);  // no destructor runs for an object that was never made
        throw;
    }
}

Container_Reader::~Container_Reader()
{
    // The reader owns the file, which is why it cannot be copied: two copies would close it twice.
    // A constructed reader has it open.
    std::fclose(file);
}

std::vector<uint8_t> Container_Reader::read_stream(size_t index, uint64_t bytes) const
{
    if (index >= layout.streams.size())
        throw Codec_Error(name + " has " + to_string(layout.streams.size()) + " streams; there is no stream " +
                          to_string(index));
    const Stream_Record& r = layout.streams[index];
    const uint64_t wanted = std::min(bytes, r.length);  // the length was checked against the file's size
    std::vector<uint8_t> coded;
    coded.reserve(wanted);
    std::vector<uint8_t> chunk;
    // At the top of the loop coded.size() is a multiple of CHUNK_BYTES, since a shorter insertion
    // ends the loop; that makes the chunk size below right. For 70000 bytes of a stream of 100000,
    // it takes all of the first chunk, then reads and checks the 34464 bytes of the second and
    // keeps 4464. Asking for 0 bytes reads and checks nothing.
    for (uint64_t at = r.offset; coded.size() < wanted; at += CHUNK_BYTES + CRC_BYTES) {
        // A chunk's CRC covers the whole chunk, however little of it is wanted.
        const uint64_t chunk_bytes = std::min<uint64_t>(CHUNK_BYTES, r.length - coded.size());
        chunk.resize(chunk_bytes + CRC_BYTES);
        Read_At(file, name, at, chunk.data(), chunk.size());
        if (Crc(chunk.data(), chunk_bytes) != Get<uint32_t>(chunk.data() + chunk_bytes))
            throw Codec_Error(name + ": stream " + to_string(index) + " is damaged at byte offset " + to_string(at) +
                                  " (CRC mismatch)",
                              ZV3_BAD_DATA);
        const uint64_t used = std::min(chunk_bytes, wanted - coded.size());
        coded.insert(coded.end(), chunk.begin(), chunk.begin() + used);
    }
    return coded;
}
