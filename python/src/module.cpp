// _codec3d: the codec library and the container layer for Python. Every coding runs without the
// GIL, so that threads code at once; errors become Python exceptions with the library's messages.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "stream_layout.h"
#include "volume_streams.h"
#include "zv3/zv3.h"
#include "zv3_container.h"
#include "zv3_files.h"

namespace py = pybind11;

namespace {
using Level_Pair = std::pair<int, int>;  // (spatial, temporal), as Python sees zv3::Levels

// The library's status codes as Python exceptions: Codec_Error, a ValueError, with a subclass for
// each code; the one of a failed allocation is a MemoryError too. Made once, kept for the process.
PyObject* error_classes[ZV3_LIMIT_EXCEEDED + 1];

// PyErr_NewExceptionWithDoc gives a new reference, and add_object takes one of its own for the
// module. The returned reference is not dropped, so the pointers in error_classes stay valid even
// if Python code deletes the module attribute. `bases` may be one class or a tuple of classes.
PyObject* New_Error_Class(py::module_& m, const char* name, PyObject* bases, const char* doc)
{
    PyObject* type = PyErr_NewExceptionWithDoc((std::string("codec3d.") + name).c_str(), doc, bases, nullptr);
    if (type == nullptr) throw py::error_already_set();
    m.add_object(name, py::handle(type));
    return type;
}

// Fills error_classes with the status code as the index, so an entry must stand at the number of
// its zv3_status. The base class comes first because the others derive from it; its slot, ZV3_OK,
// also serves as the fallback in Translate for a code outside the table.
void Make_Error_Classes(py::module_& m)
{
    PyObject* base = New_Error_Class(m, "Codec_Error", PyExc_ValueError,
                                     "An error of the codec; its message is the text the codec's programs print.");
    // Two bases let a failed allocation be caught as Codec_Error or as MemoryError. The tuple only
    // has to live until the class is made, since the class keeps its own references to its bases.
    const py::tuple memory_bases = py::make_tuple(py::handle(base), py::handle(PyExc_MemoryError));
    error_classes[ZV3_OK] = base;
    error_classes[ZV3_BAD_ARGUMENT] =
        New_Error_Class(m, "Bad_Argument_Error", base, "A value the codec does not take.");
    error_classes[ZV3_BAD_DATA] = New_Error_Class(m, "Bad_Data_Error", base, "Coded bytes that no encoder writes.");
    // Derives from Bad_Data_Error, so a handler for bad data catches truncated data too. The
    // ZV3_BAD_DATA slot must therefore be filled before this line.
    error_classes[ZV3_TRUNCATED_DATA] = New_Error_Class(m, "Truncated_Data_Error", error_classes[ZV3_BAD_DATA],
                                                        "Coded bytes that end before what they describe.");
    error_classes[ZV3_OUT_OF_MEMORY] =
        New_Error_Class(m, "Out_Of_Memory_Error", memory_bases.ptr(), "Storage the coding could not have.");
    error_classes[ZV3_CANCELLED] = New_Error_Class(m, "Cancelled_Error", base, "A coding cancelled on request.");
    error_classes[ZV3_LIMIT_EXCEEDED] =
        New_Error_Class(m, "Limit_Exceeded_Error", base, "Beyond the format's limits or the decoding's memory bound.");
}

// Called by pybind11 with a C++ exception that left a bound function. A type not caught here
// leaves through the rethrow, and pybind11 passes it on to the next translator, which is how
// py::value_error and the like keep their usual meaning.
void Translate(std::exception_ptr error)
{
    try {
        if (error) std::rethrow_exception(error);
    } catch (const zv3::Codec_Error& e) {
        const auto code = size_t(e.code());
        // The origin, when known, is put in brackets after the message: "insufficient memory."
        // with origin "x" becomes "insufficient memory. (x)".
        const std::string text = e.origin.empty() ? e.what() : std::string(e.what()) + " (" + e.origin + ")";
        // The table has seven entries, for codes 0 to 6. A code of 7, from a status added later,
        // takes the base class instead of reading past the end.
        PyErr_SetString(code < std::size(error_classes) ? error_classes[code] : error_classes[ZV3_OK], text.c_str());
    } catch (const std::filesystem::filesystem_error& e) {
        // filesystem_error derives from std::runtime_error, so without this branch pybind11 would
        // raise a RuntimeError, which callers handling OSError for file trouble would miss.
        PyErr_SetString(PyExc_OSError, e.what());
    }
}

// Checked after every bit plane, so that Ctrl-C cancels a coding that runs without the GIL.
bool Not_Interrupted(double)
{
    // The coding calls this with the GIL released, and PyErr_CheckSignals runs Python signal
    // handlers, so the GIL is taken for the length of the check.
    py::gil_scoped_acquire gil;
    // On an interrupt the Python exception stays pending on this thread while false travels back
    // through the library as ZV3_CANCELLED. Without_Gil then finds the pending exception and
    // raises it.
    return PyErr_CheckSignals() == 0;
}

// Runs `work` without the GIL. A coding cancelled by a signal raises the signal's exception
// (KeyboardInterrupt) in place of the library's.
template <class Work>
auto Without_Gil(Work work)
{
    try {
        // Declared inside the try block so that its destructor takes the GIL back before a handler
        // below runs, as those handlers use the Python API. `work` itself must not touch Python
        // objects unless it acquires the GIL, as Not_Interrupted does.
        py::gil_scoped_release release;
        return work();
    } catch (const zv3::Codec_Error& e) {
        // Both conditions are needed: a cancellation with no Python exception pending stays a
        // Cancelled_Error. error_already_set takes the pending exception over and clears it from
        // the interpreter.
        if (e.code() == ZV3_CANCELLED && PyErr_Occurred()) throw py::error_already_set();
        throw;
    }
}

// Notices of a coding, gathered without the GIL and then given to Python as RuntimeWarnings.
class Notices {
  public:
    zv3::Notice sink()
    {
        // The function keeps a pointer to this object, so the Notices must stay in place and
        // outlive the coding. It only appends to a C++ vector, which needs no GIL.
        return [this](const std::string& text) { texts.push_back(text); };
    }
    void warn() const
    {
        // Needs the GIL, so it is called after the coding. PyErr_WarnEx returns nonzero when a
        // warning filter turns the warning into an error; that error is then raised, the remaining
        // texts are dropped and the caller's result is not returned. Stack level 2 names the
        // caller of the Python function that called this module, as a compiled function has no
        // Python frame.
        for (const std::string& text : texts)
            if (PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 2) != 0) throw py::error_already_set();
    }

  private:
    std::vector<std::string> texts;
};

// The bytes of a contiguous bytes-like object (bytes, bytearray, memoryview, a uint8 array), held
// while a coding reads them without the GIL.
class Byte_View {
  public:
    explicit Byte_View(const py::object& object)
    {
        // PyBUF_SIMPLE asks for plain contiguous bytes without shape or item type, so a strided
        // view is refused with Python's own error. While the buffer is held a bytearray cannot be
        // resized, which keeps the pointer valid during a coding without the GIL. If this throws,
        // the destructor does not run, so only a buffer really obtained is released.
        if (PyObject_GetBuffer(object.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
    }
    // Releasing a buffer needs the GIL, so a Byte_View belongs outside the work given to
    // Without_Gil, as in Decode.
    ~Byte_View() { PyBuffer_Release(&view); }
    // A copy would release the same buffer a second time.
    Byte_View(const Byte_View&) = delete;
    Byte_View& operator=(const Byte_View&) = delete;
    const uint8_t* data() const { return static_cast<const uint8_t*>(view.buf); }
    size_t size() const { return size_t(view.len); }

  private:
    Py_buffer view{};
};

// Writes a shape as Python prints a tuple: "(4, 256, 256)", and "(5,)" with the trailing comma for
// one dimension.
std::string Shape_Text(const py::array& array)
{
    std::string text = "(";
    for (py::ssize_t d = 0; d < array.ndim(); ++d) text += (d ? ", " : "") + std::to_string(array.shape(d));
    return text + (array.ndim() == 1 ? ",)" : ")");
}

template <class Sample>
void Copy_Samples(const py::array& array, std::vector<uint16_t>& samples)
{
    // Only the byte order or the layout can differ here: the conversion is exact. numpy's own
    // failure (a MemoryError for a broadcast array too large to copy) is raised as it is.
    const py::array_t<Sample, py::array::c_style | py::array::forcecast> c(array);
    // Widens uint8 samples to uint16 without changing their values. The copy makes the volume
    // independent of the numpy array, so the coding can read it without the GIL while Python code
    // changes the array.
    samples.assign(c.data(), c.data() + c.size());
}

// The volume of an array of shape (frames, lines, pixels per line): uint8 gives one byte per pixel,
// uint16 two, in either byte order and any layout; other dtypes are refused rather than narrowed.
zv3::Volume Volume_Of(const py::object& object)
{
    // ensure also converts sequences such as nested lists; on failure it clears numpy's error and
    // gives an empty handle, which the next line turns into a TypeError. A list of Python integers
    // becomes a signed array and is refused by the dtype test.
    const py::array array = py::array::ensure(object);
    if (!array) throw py::type_error("encode takes a numpy array of uint8 or uint16 samples");
    const py::dtype dtype = array.dtype();
    if (dtype.kind() != 'u' || (dtype.itemsize() != 1 && dtype.itemsize() != 2))
        throw py::type_error("encode takes uint8 or uint16 samples, not " + dtype.attr("name").cast<std::string>() +
                             ": convert with array.astype(numpy.uint16) (or numpy.uint8) if the values fit");
    if (array.ndim() != 3)
        throw py::value_error("encode takes an array of shape (frames, lines, pixels per line), not one of shape " +
                              Shape_Text(array));
    // Done before the casts to int below, which would cut a side of 2^32 + 128 down to 128 and let
    // a wrong size through. The number of dimensions must be known to be 3 by now.
    for (py::ssize_t d = 0; d < 3; ++d)
        if (array.shape(d) > INT_MAX)
            throw py::value_error("an array of shape " + Shape_Text(array) + " is far larger than the codec takes");
    // numpy's slowest axis comes first, the Volume's fields start with the fastest: shape (32,
    // 256, 320) gives 320 pixels per line, 256 lines and 32 frames. The first frame's number is 0.
    zv3::Volume volume{int(array.shape(2)), int(array.shape(1)), int(array.shape(0)), int(dtype.itemsize()), 0, {}};
    if (volume.bytes_per_pixel == 1)
        Copy_Samples<uint8_t>(array, volume.samples);
    else
        Copy_Samples<uint16_t>(array, volume.samples);
    return volume;
}

// Each pair's opening bracket comes with its separator: (2, 1) and (3, 1) give "(2, 1), (3, 1)".
// An empty list gives "none", which Checked_Levels shows when the size takes no levels at all.
std::string Levels_Text(const std::vector<zv3::Levels>& levels)
{
    std::string text;
    for (const zv3::Levels& l : levels)
        text += (text.empty() ? "(" : ", (") + std::to_string(l.spatial) + ", " + std::to_string(l.temporal) + ")";
    return text.empty() ? "none" : text;
}

// Looks the pair up in the library's list for this size, so that a wrong pair is refused before
// the coding starts, with the allowed pairs in the message. It raises a Python exception and so
// needs the GIL.
zv3::Levels Checked_Levels(const zv3::Volume& v, const Level_Pair& levels)
{
    const std::vector<zv3::Levels> allowed = zv3::allowed_levels(v.pixels_per_line, v.lines, v.frames);
    for (const zv3::Levels& l : allowed)
        if (l.spatial == levels.first && l.temporal == levels.second) return l;
    throw py::value_error("levels (" + std::to_string(levels.first) + ", " + std::to_string(levels.second) +
                          ") do not fit a volume of shape (" + std::to_string(v.frames) + ", " +
                          std::to_string(v.lines) + ", " + std::to_string(v.pixels_per_line) +
                          "); allowed (spatial, temporal): " + Levels_Text(allowed));
}

void Check_Rate(double rate)
{
    // Written as a negated comparison because NaN compares false with everything and is refused
    // this way too. Negative rates, which the C interface takes as lossless, are refused here; 0
    // is the one value for lossless.
    if (!(rate >= 0) || std::isinf(rate))
        throw py::value_error("rate must be 0 or a positive number of bits per pixel, not " +
                              py::repr(py::float_(rate)).cast<std::string>());
}

void Check_Smoothing(int smoothing)
{
    if (smoothing < 0 || smoothing > 7) throw py::value_error("smoothing must be 0 to 7");
}

py::bytes Encode(const py::object& array, double rate, const std::optional<Level_Pair>& levels, int smoothing)
{
    Check_Rate(rate);
    Check_Smoothing(smoothing);
    // From here the samples are a C++ copy, so the work below needs no Python object.
    const zv3::Volume volume = Volume_Of(array);
    Notices notices;
    zv3::Encode_Options options;
    options.rate = float(rate);
    options.smoothing = smoothing;
    options.progress = Not_Interrupted;
    options.notice = notices.sink();
    if (levels) options.levels = Checked_Levels(volume, *levels);
    const std::vector<uint8_t> coded = Without_Gil([&] {
        // Choosing levels from the sample values runs without the GIL, beside the coding. Levels
        // given by the caller were checked above, while the GIL was still held for the error
        // message.
        if (!levels) options.levels = Automatic_Levels(volume);
        return zv3::encode(volume, options);
    });
    notices.warn();
    return py::bytes(reinterpret_cast<const char*>(coded.data()), coded.size());
}

template <class Sample>
py::array Array_Of(const zv3::Volume& v)
{
    // A new array_t is contiguous in C order, so one running pointer puts the samples, stored
    // frame after frame and line after line, in their places. The cast to uint8_t loses nothing
    // for a volume of one byte per pixel, whose samples go up to 255.
    py::array_t<Sample> array({v.frames, v.lines, v.pixels_per_line});
    Sample* out = array.mutable_data();
    for (const uint16_t s : v.samples) *out++ = static_cast<Sample>(s);
    return array;
}

py::array Decode(const py::object& data, double rate)
{
    Check_Rate(rate);
    // Holds the caller's buffer until the function returns, past the end of the decoding that
    // reads it without the GIL.
    const Byte_View bytes(data);
    Notices notices;
    zv3::Decode_Options options;
    options.rate = float(rate);
    options.progress = Not_Interrupted;
    options.notice = notices.sink();
    const zv3::Volume volume = Without_Gil([&] { return zv3::decode(bytes.data(), bytes.size(), options); });
    notices.warn();
    return volume.bytes_per_pixel == 1 ? Array_Of<uint8_t>(volume) : Array_Of<uint16_t>(volume);
}

py::dict Read_Header(const py::object& data)
{
    const Byte_View bytes(data);
    const zv3::Header h = zv3::read_header(bytes.data(), bytes.size());
    py::dict d;
    d["pixels_per_line"] = h.pixels_per_line;
    d["lines"] = h.lines;
    d["frames"] = h.frames;
    d["bytes_per_pixel"] = h.bytes_per_pixel;
    d["first_frame"] = h.first_frame;
    d["last_frame"] = h.last_frame;
    d["bit_planes"] = h.bit_planes;
    d["smoothing"] = h.smoothing;
    d["mean"] = h.mean;
    d["mean_shift"] = h.mean_shift;
    d["spatial_levels"] = h.spatial_levels;
    d["temporal_levels"] = h.temporal_levels;
    d["counted"] = h.counted;
    return d;
}

std::vector<Level_Pair> Allowed_Levels(const std::vector<long long>& shape)
{
    if (shape.size() != 3) throw py::value_error("allowed_levels takes a shape (frames, lines, pixels per line)");
    std::vector<Level_Pair> pairs;
    // Sides arrive as long long so that a size beyond int gives an empty list, as any other size
    // the codec cannot take, and is not cut down by the casts below.
    for (const long long side : shape)
        if (side < 0 || side > INT_MAX) return pairs;
    for (const zv3::Levels& l : zv3::allowed_levels(int(shape[2]), int(shape[1]), int(shape[0])))
        pairs.emplace_back(l.spatial, l.temporal);
    return pairs;
}

Tool_Options File_Tool(bool force, unsigned threads)
{
    Tool_Options tool;
    tool.force = force;
    // 0 threads means as many as the machine has. hardware_concurrency may return 0 when it cannot
    // tell, hence the lower bound of 1.
    tool.threads = threads > 0 ? threads : std::max(1u, std::thread::hardware_concurrency());
    return tool;
}

// The rate of a whole file: none (everything), or a positive number of bits per voxel.
std::optional<float> File_Rate(std::optional<double> rate)
{
    // None alone asks for everything here; unlike in Check_Rate, a rate of 0 is refused, and so
    // are NaN and infinity.
    if (!rate) return std::nullopt;
    if (!(*rate > 0) || std::isinf(*rate))
        throw py::value_error("rate must be None or a positive number of bits per voxel, not " +
                              py::repr(py::float_(*rate)).cast<std::string>());
    return float(*rate);
}

// Runs `work` (a whole file's coding) on a thread of its own while this one watches for signals,
// taking the GIL now and then: a Ctrl-C cancels the coding through its progress callback, and its
// exception (KeyboardInterrupt) is raised once the work has stopped, which then writes no output.
template <class Work>
void Run_Cancellable(Work work, std::atomic<bool>& cancelled)
{
    // Declared outside the block so that the result can be fetched after the GIL is back. The
    // block is left normally only once the work is ready, so `work` may refer to locals of the
    // caller.
    std::future<void> running;
    {
        py::gil_scoped_release release;
        running = std::async(std::launch::async, work);
        while (running.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
            // After an interrupt the loop only waits for the work to stop. Another check would run
            // Python handlers while the first exception is still pending on this thread.
            if (cancelled) continue;
            py::gil_scoped_acquire gil;
            // Python runs its signal handlers on the main thread, so this must be asked from the
            // calling thread and not from the worker. The flag is how the worker learns of it, and
            // the exception stays pending until it is thrown below.
            if (PyErr_CheckSignals() != 0) cancelled = true;
        }
    }
    try {
        running.get();
    } catch (const zv3::Codec_Error&) {
        // The flag is set only with a Python exception pending, so the interrupt takes the place
        // of the library's cancellation error. Without the flag the codec's own error goes on.
        if (cancelled) throw py::error_already_set();
        throw;
    }
    // The work may have ended before it saw the flag; the interrupt is still raised, as a pending
    // exception must not be left behind a normal return.
    if (cancelled) throw py::error_already_set();
}

// A write that failed for want of room (the system's text of ENOSPC or EDQUOT in the message) is
// raised as the OSError that any other write to a full disk gives, not as bad input.
template <class Work>
void Writing(const std::string& path, Work work)
{
    try {
        work();
    } catch (const zv3::Codec_Error& e) {
        const std::string message = e.what();
        // A Codec_Error carries no errno, so the cause is recognised by the system's text in its
        // message. A message holding the text of ENOSPC becomes an OSError with that errno and the
        // path; one that holds neither text is thrown on unchanged.
        for (const int code : {ENOSPC, EDQUOT}) {
            if (message.find(std::strerror(code)) == std::string::npos) continue;
            // PyErr_SetFromErrnoWithFilename reads errno, which other calls may have changed since
            // the write failed.
            errno = code;
            PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
            throw py::error_already_set();
        }
        throw;
    }
}

// What a compression or decompression wrote, as codec3D's summary tells it.
py::dict Result_Dict(const File_Result& r)
{
    py::dict d;
    d["in_bytes"] = r.in_bytes;
    d["out_bytes"] = r.out_bytes;
    d["voxels"] = r.voxels;
    d["coded_bytes"] = r.coded_bytes;
    d["streams"] = r.streams;
    d["lossless_streams"] = r.lossless_streams;
    d["verified"] = r.verified;
    // Both branches must have one type, so the string is wrapped as a py::object; an absent mark
    // becomes None.
    d["lossy_mark"] = r.lossy_mark ? py::object(py::str(*r.lossy_mark)) : py::none();
    return d;
}

py::dict Compress_File(const std::string& src, const std::string& dst, std::optional<double> rate,
                       std::optional<Level_Pair> levels, int smoothing, bool verify, bool force, unsigned threads,
                       const std::string& kind, std::optional<double> quantize, const std::string& layout)
{
    Compress_Options options;
    // Layout_Named stores the layout in the options and returns false for a name it does not know.
    // The arguments are checked before the work starts, so a bad one raises a ValueError without a
    // coding begun.
    if (!Layout_Named(layout, options.layout))
        throw py::value_error("layout must be one of " + std::string(LAYOUT_NAMES) + ", not '" + layout + "'");
    if (quantize && !(*quantize > 0 && std::isfinite(*quantize)))
        throw py::value_error("quantize must be None or a step above 0");
    options.quantize = quantize;
    const std::optional<Kind_Choice> choice = Kind_Named(kind);
    if (!choice) throw py::value_error("kind must be one of " + std::string(KIND_NAMES) + ", not '" + kind + "'");
    options.kind = *choice;
    options.rate = File_Rate(rate);
    // Passed on without the check that Encode makes, as the volume's size is not known before the
    // source file is read.
    if (levels) options.levels = zv3::Levels{levels->first, levels->second};
    Check_Smoothing(smoothing);
    options.smoothing = smoothing;
    options.verify = verify;
    Tool_Options tool = File_Tool(force, threads);
    std::atomic<bool> cancelled{false};
    // Runs during the coding and reads only the atomic flag, so unlike Not_Interrupted it needs no
    // GIL. The flag outlives it because Run_Cancellable waits for the work to end.
    tool.progress = [&cancelled](double) { return !cancelled; };
    File_Result result;
    // Writing is outermost so that it sees the error after Run_Cancellable has the GIL back.
    // `result` is filled on the worker thread and read only after the wait for it.
    Writing(dst, [&] { Run_Cancellable([&] { result = Compress(src, dst, options, tool); }, cancelled); });
    return Result_Dict(result);
}

py::dict Decompress_File(const std::string& src, const std::string& dst, std::optional<double> rate, bool force)
{
    const std::optional<float> bits = File_Rate(rate);
    const Tool_Options tool = File_Tool(force, 1);
    File_Result result;
    Writing(dst, [&] { Without_Gil([&] { result = Decompress(src, dst, bits, tool); }); });
    return Result_Dict(result);
}

py::dict Stream_Dict(const Stream_Record& r)
{
    py::dict d;
    d["volume"] = r.volume;
    d["first_slice"] = r.first_slice;
    d["slices"] = r.slices;
    // In the order of numpy shapes, slowest axis first, like the arrays of encode and decode.
    d["coded_shape"] = py::make_tuple(r.frames, r.height, r.width);
    d["bytes_per_pixel"] = r.pel_bytes;
    d["levels"] = py::make_tuple(r.spatial_levels, r.temporal_levels);
    d["value_offset"] = r.value_offset;
    d["bytes"] = r.length;
    d["lossless"] = Decodes_Exactly(r);
    d["kind"] = Kind_Name(r.kind);
    d["quantization_error"] = Quantization_Error(r);
    d["layout"] = Layout_Name(r.layout);
    d["volume_count"] = r.volume_count;
    d["tiles"] = py::make_tuple(r.tiles_x, r.tiles_y);
    return d;
}

py::dict Check_File(const std::string& path)
{
    // The reading and decoding happen here without the GIL; a failure leaves as an exception, so
    // the dict below is built only for a container that passed.
    const auto [m, size] = Without_Gil([&] { return Check(path, std::max(1u, std::thread::hardware_concurrency())); });
    py::list streams;
    bool lossless = true;
    for (const Stream_Record& r : m.streams) {
        streams.append(Stream_Dict(r));
        // One stream that does not decode exactly makes the whole container lossy; with no streams
        // the value stays true.
        lossless = lossless && Decodes_Exactly(r);
    }
    const Source_Info& s = m.source;
    py::dict d;
    d["path"] = path;
    d["bytes"] = size;
    d["nifti_version"] = s.nifti_version;
    // The comparison with 0 makes Python see True or False in place of a number, here and for the
    // other flags.
    d["pair"] = s.pair != 0;
    d["gzipped"] = s.gzipped != 0;
    d["gzip_replay"] = !s.gzip_settings.empty();  // its gzip bytes come back, not only its content
    d["big_endian"] = s.big_endian != 0;
    d["datatype"] = s.datatype;
    d["dimensions"] = py::make_tuple(s.nx, s.ny, s.nz);
    d["volumes"] = s.volumes;
    d["lossless"] = lossless;
    d["streams"] = streams;
    return d;
}
}  // namespace

PYBIND11_MODULE(_codec3d, m)
{
    m.doc() = "The compiled part of codec3d: the codec library and the .zv3 container layer.";
    // The classes must exist before the translator can be called, as it reads them from the table.
    // pybind11 tries the translator registered last first, so a Codec_Error reaches Translate
    // before the built-in rule that makes a std::runtime_error a RuntimeError.
    Make_Error_Classes(m);
    py::register_exception_translator(Translate);
    m.def(
        "version", [] { return std::string(zv3::version()); }, "The codec library's version.");
    m.def("encode", Encode, py::arg("array"), py::arg("rate") = 0.0, py::arg("levels") = py::none(),
          py::arg("smoothing") = 0,
          R"(Codes a volume into the bytes of a coded file.

array: numpy array of shape (frames, lines, pixels per line), dtype uint8 (one byte per
  pixel) or uint16 (two); other layouts and byte orders are copied, other dtypes refused.
rate: bits per pixel; 0 codes every bit plane (lossless).
levels: (spatial, temporal), one of allowed_levels(array.shape); None chooses them from the
  values as the codec3D tool does.
smoothing: 0 to 7, recorded in the file.

The bytes are those the encoder program writes for the same frames and values.)");
    m.def("decode", Decode, py::arg("data"), py::arg("rate") = 0.0,
          R"(Decodes coded bytes (any bytes-like object) into an array (frames, lines, pixels per line).

rate: bits per pixel, reading only the prefix of the data that the rate needs. 0 decodes every
bit plane: the whole of a lossless coding, exactly. A coding made
at a rate decodes at that rate or any lower one; beyond it the data runs out: a few bytes beyond
give a RuntimeWarning that the values are not reliable, more a ValueError ("end of file reached").
The dtype is uint8 for one byte per pixel, else uint16.)");
    m.def("read_header", Read_Header, py::arg("data"), "Every field of a coded file's header, as a dict.");
    m.def("allowed_levels", Allowed_Levels, py::arg("shape"),
          "The (spatial, temporal) level pairs that a volume of shape (frames, lines, pixels per line) takes.");
    // The arguments up to `threads` have no defaults and must be passed; None for `rate` or
    // `levels` arrives as an empty optional.
    m.def("compress_file", Compress_File, py::arg("src"), py::arg("dst"), py::arg("rate"), py::arg("levels"),
          py::arg("smoothing"), py::arg("verify"), py::arg("force"), py::arg("threads"), py::arg("kind") = "auto",
          py::arg("quantize") = py::none(), py::arg("layout") = "auto",
          "Compresses a NIfTI file into a .zv3 container, as the codec3D tool does.");
    m.def("decompress_file", Decompress_File, py::arg("src"), py::arg("dst"), py::arg("rate"), py::arg("force"),
          "Decompresses a .zv3 container into a NIfTI file, as the codec3D tool does.");
    m.def("check", Check_File, py::arg("path"),
          "Opens a .zv3 container and reads and decodes every stream, checking every CRC and the source checksum "
          "of every lossless stream.");
}
