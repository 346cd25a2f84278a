#include "image_bw3D.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "general3D.h"
#include "parallel.h"

static const char* const M_MSG = "< Image_SP >";
static const char* const R_MSG = "< Image_BW > cannot read from file";
static const char* const W_MSG = "< Image_BW > cannot write to file";
static const char* const L_MSG = "< Image_BW > larger than specified dimension";

// Frames of one batch of the spatial passes: one cache line of cells along the frame axis.
static constexpr int FRAME_BATCH = 16;

int Pyramid_Size(int size)
{
    return size <= 255 ? (size + 7) & 0x3FF8 : (size + 15) & 0x3FF0;
}

static bool Same_Size(const Image_Coord& a, const Image_Coord& b)
{
    return a.x == b.x && a.y == b.y && a.z == b.z;
}

bool Image_BW::assign_mem(Image_Coord size, int pel_bytes)
{
    if (pel_bytes != 1 && pel_bytes != 2) Error("Invalid number of < Image_BW > bytes");
    if (pyramid_levels >= 0 && Same_Size(size, dimension) && !narrowed) return false;
    free_mem();
    if (size.x < ZV3_MIN_CODED_SIDE || size.y < ZV3_MIN_CODED_SIDE)
        Error("< Image_BW > dimension is too small or negative");
    // Larger sides would not fit the 14-bit allocated size.
    if (size.x > 16368 || size.y > 16368) Error("< Image_BW > dimension is too large");
    dimension = size;
    pyramid_dim = {Pyramid_Size(size.x), Pyramid_Size(size.y), size.z};

    const size_t columns = pyramid_dim.x, lines = pyramid_dim.y, depth = std::max(pyramid_dim.z, 0);
    // One block for all cells: a huge size fails at once instead of piece by piece.
    coeff = static_cast<int32_t***>(std::malloc(columns * sizeof(int32_t**)));
    Test_Pointer(coeff, M_MSG);
    rows = static_cast<int32_t**>(std::malloc(columns * lines * sizeof(int32_t*)));
    Test_Pointer(rows, M_MSG);
    cell_bytes = std::max<size_t>(columns * lines * depth, 1) * sizeof(int32_t);
    cells = static_cast<int32_t*>(Allocate_Large(cell_bytes));
    Test_Pointer(cells, M_MSG);
    for (size_t x = 0; x < columns; ++x) {
        coeff[x] = rows + x * lines;
        for (size_t y = 0; y < lines; ++y) coeff[x][y] = cells + (x * lines + y) * depth;
    }
    return true;
}

void Image_BW::free_mem()
{
    Free_Large(cells, cell_bytes);
    std::free(rows);
    std::free(coeff);
    cells = nullptr;
    rows = nullptr;
    coeff = nullptr;
    narrowed = false;
    pel_bytes = 0;
    pyramid_levels = -1;
    dimension = {0, 0, 0};
}

void Image_BW::tmp_reset(Image_Coord size)
{
    assign_mem(size, 1);
}

void Image_BW::reset(Image_Coord size, int levels, int temporal_levels)
{
    const bool fresh = assign_mem(size, 1);
    pel_bytes = 1;
    smoothing = 0;
    mean_shift = 0;
    mean = 0;
    pyramid_levels = levels;
    this->temporal_levels = temporal_levels;
    if (!fresh) std::memset(cells, 0, cell_bytes);
}

void Image_BW::Read_dim(int first, int last)
{
    first_frame = first;
    last_frame = last;
    frames = last - first + 1;
}

int Image_BW::max_levels(int n)
{
    if (n <= 0) return 0;
    const int k = __builtin_ctz(static_cast<unsigned>(n));
    const int odd_bits = 32 - __builtin_clz(static_cast<unsigned>(n >> k));
    return std::min(k, k - 3 + odd_bits);
}

void Image_BW::extend(int z)
{
    const int X = dimension.x, Y = dimension.y, PX = pyramid_dim.x, PY = pyramid_dim.y;
    auto v = [&](int x, int y) -> int32_t& { return coeff[x][y][z]; };
    for (int y = Y - 1; y <= PY - 2; ++y) {
        v(0, y + 1) = (v(0, y) + v(1, y)) / 2;
        v(X - 1, y + 1) = (v(X - 2, y) + v(X - 1, y)) / 2;
        for (int x = X - 2; x >= 1; --x) v(x, y + 1) = (v(x - 1, y) + v(x, y) + v(x + 1, y)) / 3;
    }
    for (int x = X - 1; x <= PX - 2; ++x) {
        v(x + 1, 0) = (v(x, 0) + v(x, 1)) / 2;
        v(x + 1, PY - 1) = (v(x, PY - 2) + v(x, PY - 1)) / 2;
        for (int y = PY - 2; y >= 1; --y) v(x + 1, y) = (v(x, y - 1) + v(x, y) + v(x, y + 1)) / 3;
    }
}

// Frame file names must fit the name buffer: a cut name would open another file.
void Image_BW::check_frame_names(const char* format, const char* keyword) const
{
    char name[LINE_SIZE];
    for (int i = 0; i < frames; ++i)
        if (std::snprintf(name, sizeof name, format, keyword, first_frame + i) >= int(sizeof name))
            Error("< Image_BW > keyword too long for a frame file name");
}

static void Frame_Name(char* name, const char* format, const char* keyword, int number)
{
    std::snprintf(name, LINE_SIZE, format, keyword, number);
}

static FILE* Open_Frame(const char* name)
{
    FILE* file = std::fopen(name, "rb");
    if (file == nullptr) Error(R_MSG);
    return file;
}

// Reads one whole frame file of dimension.x * dimension.y pixels and closes it.
void Image_BW::read_frame(FILE* file, unsigned char* bytes) const
{
    const size_t size = size_t(dimension.x) * dimension.y * pel_bytes;
    const bool whole = std::fread(bytes, 1, size, file) == size;
    const bool longer = whole && std::fgetc(file) != EOF;
    std::fclose(file);
    if (!whole) Error(R_MSG);
    if (longer) Error(L_MSG);
}

static int32_t Pixel(const unsigned char* bytes, size_t index, int pel_bytes)
{
    return pel_bytes == 2 ? (bytes[2 * index] << 8) | bytes[2 * index + 1] : bytes[index];
}

namespace {
// The pixels of a few frames in file order. The cells of one position over the frames lie side by
// side, so moving a batch of frames at once reads and writes each cache line of cells once.
class Frame_Batch {
  public:
    explicit Frame_Batch(const Image_BW& volume)
        : width(volume.dimension.x), height(volume.dimension.y), area(size_t(width) * height),
          count(int(std::clamp<size_t>(BATCH_BYTES / (std::max<size_t>(area, 1) * sizeof(int32_t)), 1, FRAME_BATCH))),
          pixels(count * area)
    {
    }
    int32_t* frame(int z) { return &pixels[(z % count) * area]; }
    int batch_start(int z) const { return z - z % count; }
    bool last_of_batch(int z, int frames) const { return z % count == count - 1 || z == frames - 1; }
    void load(const Image_BW& volume, int z0, int frames)
    {
        move(volume, z0, frames, [](int32_t& cell, int32_t& pixel) { pixel = cell; });
    }
    void store(Image_BW& volume, int z0, int frames)
    {
        move(volume, z0, frames, [](int32_t& cell, int32_t& pixel) { cell = pixel; });
    }

  private:
    static constexpr size_t BATCH_BYTES = size_t(8) << 20;
    static constexpr int MOVE_AHEAD = 8;
    // Columns hold disjoint cells: ranges of them go to the threads.
    template <class Move>
    void move(const Image_BW& volume, int z0, int frames, Move op)
    {
        const int n = std::min(count, frames - z0);
        Parallel_For(volume.threads, size_t(width), [&](size_t first, size_t end) {
            for (size_t x = first; x < end; ++x)
                for (int y = 0; y < height; ++y) {
                    // A column's lines of cells lie a whole frame count apart, too far for the
                    // hardware to guess.
                    if (y + MOVE_AHEAD < height) __builtin_prefetch(volume.coeff[x][y + MOVE_AHEAD] + z0);
                    int32_t* cells = volume.coeff[x][y] + z0;
                    for (int b = 0; b < n; ++b) op(cells[b], pixels[b * area + size_t(y) * width + x]);
                }
        });
    }

    int width, height;
    size_t area;
    int count;
    std::vector<int32_t> pixels;
};
}  // namespace

// `source(i, pixels)` fills frame i; the storage is made only once the first frame is there.
template <class Source>
void Image_BW::load_frames(int pel_bytes, int temporal_levels, int columns, int lines, Source source)
{
    std::optional<Frame_Batch> batch;  // sized by the first frame
    for (int i = 0; i < frames; ++i) {
        if (i == 0) {
            assign_mem({columns, lines, last_frame - first_frame + 1}, pel_bytes);
            pyramid_levels = 0;
            mean = 0;
            this->temporal_levels = temporal_levels;
            this->pel_bytes = pel_bytes;
            batch.emplace(*this);
        }
        source(i, batch->frame(i));
        if (!batch->last_of_batch(i, frames)) continue;
        const int z0 = batch->batch_start(i);
        batch->store(*this, z0, frames);
        for (int z = z0; z <= i; ++z) extend(z);
    }
}

// `sink(i, pixels)` takes frame i as the frame files hold it: negative values as 0, one-byte
// values at most 255, two-byte values modulo 2^16.
template <class Sink>
void Image_BW::store_frames(Sink sink)
{
    Frame_Batch batch(*this);
    const size_t area = size_t(dimension.x) * dimension.y;
    std::vector<int32_t> pixels(area);
    for (int i = 0; i < frames; ++i) {
        if (batch.batch_start(i) == i) batch.load(*this, i, frames);
        const int32_t* cells = batch.frame(i);
        for (size_t k = 0; k < area; ++k) {
            const int32_t v = std::max(cells[k], 0);
            pixels[k] = pel_bytes == 2 ? v & 0xFFFF : std::min(v, 255);
        }
        sink(i, pixels.data());
    }
}

void Image_BW::read_sequence(const char* keyword, int pel_bytes, int temporal_levels, int columns, int lines)
{
    pyramid_levels = 0;
    mean = 0;
    check_frame_names("%s%03d", keyword);
    std::vector<unsigned char> bytes;
    char name[LINE_SIZE];
    Frame_Name(name, "%s%03d", keyword, first_frame);
    FILE* file = frames > 0 ? Open_Frame(name) : nullptr;
    load_frames(pel_bytes, temporal_levels, columns, lines, [&](int i, int32_t* pixels) {
        if (i > 0) {
            Frame_Name(name, "%s%03d", keyword, first_frame + i);
            file = Open_Frame(name);
        }
        const size_t area = size_t(dimension.x) * dimension.y;
        bytes.resize(area * this->pel_bytes);
        read_frame(file, bytes.data());
        // One loop for each pixel size, which the compiler then does many pixels at a time.
        if (this->pel_bytes == 2)
            for (size_t k = 0; k < area; ++k) pixels[k] = Pixel(bytes.data(), k, 2);
        else
            for (size_t k = 0; k < area; ++k) pixels[k] = Pixel(bytes.data(), k, 1);
    });
}

void Image_BW::read_samples(const uint16_t* samples, int pel_bytes, int temporal_levels, int columns, int lines)
{
    pyramid_levels = 0;
    mean = 0;
    const size_t area = size_t(columns) * lines;
    load_frames(pel_bytes, temporal_levels, columns, lines,
                [&](int i, int32_t* pixels) { std::copy(samples + i * area, samples + (i + 1) * area, pixels); });
}

void Image_BW::write_sequence(const char* keyword)
{
    check_frame_names("%sR%03d", keyword);
    std::vector<unsigned char> bytes(size_t(dimension.x) * dimension.y * pel_bytes);
    char name[LINE_SIZE];
    store_frames([&](int i, const int32_t* pixels) {
        Frame_Name(name, "%sR%03d", keyword, first_frame + i);
        report.say("\n  File to be written %s\n", name);
        // Each frame file is written anew: appending to an old one would leave no frame file.
        FILE* file = std::fopen(name, "wb");
        if (file == nullptr) Error(W_MSG);
        unsigned char* out = bytes.data();
        for (size_t k = 0; k < size_t(dimension.x) * dimension.y; ++k) {
            if (pel_bytes == 2) *out++ = static_cast<unsigned char>(pixels[k] >> 8);
            *out++ = static_cast<unsigned char>(pixels[k]);
        }
        const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
        if (std::fclose(file) != 0 || !written) Error(W_MSG);
    });
}

void Image_BW::write_samples(uint16_t* samples)
{
    const size_t area = size_t(dimension.x) * dimension.y;
    store_frames([&](int i, const int32_t* pixels) { std::copy(pixels, pixels + area, samples + i * area); });
}

double Image_BW::compare(const char* keyword, float squared_peak)
{
    if (pyramid_levels != 0) Error("\tcannot compare < Image_BW >");
    check_frame_names("%s%03d", keyword);
    Frame_Batch batch(*this);
    std::vector<unsigned char> bytes(size_t(dimension.x) * dimension.y * pel_bytes);
    char name[LINE_SIZE];
    double total = 0;
    for (int i = 0; i < frames; ++i) {
        if (batch.batch_start(i) == i) batch.load(*this, i, frames);
        const int n = first_frame + i;
        Frame_Name(name, "%s%03d", keyword, n);
        report.say("\n  File to be compared: %s\n", name);
        read_frame(Open_Frame(name), bytes.data());
        const int32_t* pixels = batch.frame(i);
        float sum = 0;
        for (size_t k = 0; k < size_t(dimension.x) * dimension.y; ++k) {
            int64_t r = std::max(pixels[k], 0);
            if (pel_bytes == 1) r = std::min<int64_t>(r, 255);
            const int64_t e = Pixel(bytes.data(), k, pel_bytes) - r;
            if (e == 0) continue;  // adds nothing, exactly
            const double squared = static_cast<double>(e * e);
            sum = static_cast<float>(static_cast<double>(sum) + squared);
            total += squared;
        }
        const float mse = sum / static_cast<float>(dimension.x * dimension.y);
        if (mse > 0) {
            const float quotient = squared_peak / mse;
            const float psnr = static_cast<float>(std::log(static_cast<double>(quotient)) * 4.34294481904);
            report.say("\n  Frmae %d: MSE = %5.2f PSNR = %5.2f dB\n", n, mse, psnr);
        } else {
            report.say("\n No diffrence encountered in Frame %d\n", n);
        }
    }
    const double mse = total / (double(dimension.x) * dimension.y * frames);
    return 10 * std::log10(squared_peak / mse);
}

size_t Image_BW::pair_cells() const
{
    return 2 * size_t(pyramid_dim.y) * size_t(std::max(pyramid_dim.z, 0));
}

// A pair of columns holds its cells in both orders: each pair is rewritten on its own.
void Image_BW::regroup_pair(size_t pair, std::vector<int16_t>& copy)
{
    const int PY = pyramid_dim.y, PZ = pyramid_dim.z;
    auto* narrow = reinterpret_cast<int16_t*>(cells) + pair * copy.size();
    std::memcpy(copy.data(), narrow, copy.size() * sizeof(int16_t));
    const int x0 = 2 * int(pair);
    for (int x = x0; x < x0 + 2; ++x)
        for (int y = 0; y < PY; ++y)
            for (int z = 0; z < PZ; ++z)
                narrow[Narrow_Index(pyramid_dim, x - x0, y, z)] = copy[(size_t(x - x0) * PY + y) * PZ + z];
}

// The 32-bit cells of a pair of columns cover the 16-bit cells of pairs 2 * pair and 2 * pair + 1;
// its own are copied first.
void Image_BW::widen_pair(size_t pair, std::vector<int16_t>& copy)
{
    const int x0 = 2 * int(pair);
    std::memcpy(copy.data(), reinterpret_cast<const int16_t*>(cells) + pair * copy.size(),
                copy.size() * sizeof(int16_t));
    for (int x = x0; x < x0 + 2; ++x)
        for (int y = 0; y < pyramid_dim.y; ++y) {
            int32_t* line = coeff[x][y];
            for (int z = 0; z < pyramid_dim.z; ++z) line[z] = copy[Narrow_Index(pyramid_dim, x - x0, y, z)];
        }
}

int16_t* Image_BW::zero_narrow_cells()
{
    if (cells == nullptr || narrowed) return nullptr;
    Release_Tail(cells, cell_bytes, cell_bytes / 2);
    narrowed = true;
    return reinterpret_cast<int16_t*>(cells);
}

static constexpr size_t WIDEN_CHUNK = 16;

// Widens the 16-bit cells [first, end) of `bytes` to 32 bits in place; their 16-bit bytes must not
// overlap their 32-bit ones but within one chunk.
static void Widen_Range(unsigned char* bytes, size_t first, size_t end)
{
    for (size_t i = first; i < end; i += WIDEN_CHUNK) {
        const size_t n = std::min(WIDEN_CHUNK, end - i);
        int16_t narrow[WIDEN_CHUNK];
        int32_t wide[WIDEN_CHUNK];
        std::memcpy(narrow, bytes + i * sizeof(int16_t), n * sizeof(int16_t));
        for (size_t k = 0; k < n; ++k) wide[k] = narrow[k];
        std::memcpy(bytes + i * sizeof(int32_t), wide, n * sizeof(int32_t));
    }
}

// Pairs of columns [first, end), each with a copy of its 16-bit cells.
template <class Pair_Op>
static void For_Pairs(size_t first, size_t end, size_t pair_cells, Pair_Op op)
{
    std::vector<int16_t> copy(pair_cells);
    for (size_t pair = end; pair-- > first;) op(pair, copy);
}

// The 32-bit cells of pair a cover the 16-bit cells of pairs 2a and 2a + 1 only. So the upper half
// [lo, hi) of the pairs not yet widened lands past every 16-bit cell still to be read, and widens on
// the threads in any order; then the half below it, down to pair 0.
void Image_BW::widen_cells()
{
    if (!narrowed) return;
    auto widen = [&](size_t first, size_t end) {
        For_Pairs(first, end, pair_cells(),
                  [this](size_t pair, std::vector<int16_t>& copy) { widen_pair(pair, copy); });
    };
    for (size_t hi = size_t(pyramid_dim.x) / 2; hi > 1;) {
        const size_t lo = (hi + 1) / 2;
        Parallel_For(threads, hi - lo, [&](size_t first, size_t end) { widen(lo + first, lo + end); });
        hi = lo;
    }
    if (pyramid_dim.x > 0) widen(0, 1);
    narrowed = false;
}

// Narrows the n cells from cell i on (n at most CHUNK) unless one does not fit 16 bits. Byte copies,
// since the 16-bit cells overwrite 32-bit cells: the chunk is read whole before it is written.
template <size_t CHUNK>
static bool Narrow_Chunk(unsigned char* bytes, size_t i, size_t n)
{
    int32_t wide[CHUNK];
    int16_t narrow[CHUNK];
    std::memcpy(wide, bytes + i * sizeof(int32_t), n * sizeof(int32_t));
    uint32_t spread = 0;
    for (size_t k = 0; k < n; ++k) {
        spread |= static_cast<uint32_t>(wide[k]) + 0x8000u;
        narrow[k] = static_cast<int16_t>(wide[k]);
    }
    if (spread > 0xFFFFu) return false;
    std::memcpy(bytes + i * sizeof(int16_t), narrow, n * sizeof(int16_t));
    return true;
}

// Each chunk lands before the bytes of every later chunk, and is checked as it is narrowed. At one
// that does not fit, the cells before it are widened back a chunk of Widen_Range at a time, the last
// first, each onto bytes whose narrowed cells are wide again already.
int16_t* Image_BW::narrow_cells()
{
    if (cells == nullptr || narrowed) return nullptr;
    const size_t count = cell_bytes / sizeof(int32_t);
    constexpr size_t CHUNK = 64;
    static_assert(CHUNK % WIDEN_CHUNK == 0, "the cells narrowed are whole chunks of Widen_Range");
    auto* bytes = reinterpret_cast<unsigned char*>(cells);
    size_t i = 0;
    while (i + CHUNK <= count && Narrow_Chunk<CHUNK>(bytes, i, CHUNK)) i += CHUNK;
    if (i < count && (count - i >= CHUNK || !Narrow_Chunk<CHUNK>(bytes, i, count - i))) {
        for (size_t j = i; j > 0; j -= WIDEN_CHUNK) Widen_Range(bytes, j - WIDEN_CHUNK, j);
        return nullptr;
    }
    Release_Tail(cells, cell_bytes, count * sizeof(int16_t));
    Parallel_For(threads, size_t(pyramid_dim.x) / 2, [&](size_t first, size_t end) {
        For_Pairs(first, end, pair_cells(),
                  [this](size_t pair, std::vector<int16_t>& copy) { regroup_pair(pair, copy); });
    });
    narrowed = true;
    return reinterpret_cast<int16_t*>(cells);
}

// Sums are formed in 64 bits and stored modulo 2^32: coefficients of a damaged code may be
// anything, and their inverse must still be defined.
static int32_t Wrap(int64_t value)
{
    return static_cast<int32_t>(value);
}

// The line transforms on LANES lines at once, sample k of lane b at [k * LANES + b]: the lanes are
// independent, so the loops over them run side by side. Sums are formed in `Sum`.
template <int LANES, class Sum = int64_t>
static void SP_Transform_Lanes(int n, const int* x, int* low, int* high)
{
    auto d = [low](int k, int b) { return Sum(low[k * LANES + b]) - low[(k + 1) * LANES + b]; };
    for (int i = 0; i < n; ++i)
        for (int b = 0; b < LANES; ++b) {
            const Sum even = x[2 * i * LANES + b], odd = x[(2 * i + 1) * LANES + b];
            low[i * LANES + b] = Wrap((even + odd) >> 1);
            high[i * LANES + b] = Wrap(even - odd);
        }
    // Each prediction reads high[i + 1] before it is predicted itself.
    for (int b = 0; b < LANES; ++b) high[b] = Wrap(high[b] - (d(0, b) >> 2));
    for (int i = 1; i <= n - 2; ++i)
        for (int b = 0; b < LANES; ++b) {
            int* h = &high[i * LANES + b];
            *h = Wrap(*h - ((d(i, b) + 2 * (d(i - 1, b) + d(i, b) - h[LANES]) + 3) >> 3));
        }
    for (int b = 0; b < LANES; ++b) {
        int* h = &high[(n - 1) * LANES + b];
        *h = Wrap(*h - (d(n - 2, b) >> 2));
    }
}

template <int LANES, class Sum = int64_t>
static void SP_Recover_Lanes(int n, const int* low, int* high, int* x)
{
    auto d = [low](int k, int b) { return Sum(low[k * LANES + b]) - low[(k + 1) * LANES + b]; };
    for (int b = 0; b < LANES; ++b) {
        int* h = &high[(n - 1) * LANES + b];
        *h = Wrap(*h + (d(n - 2, b) >> 2));
    }
    for (int i = n - 2; i >= 1; --i)
        for (int b = 0; b < LANES; ++b) {
            int* h = &high[i * LANES + b];
            *h = Wrap(*h + ((d(i, b) + 2 * (d(i - 1, b) + d(i, b) - h[LANES]) + 3) >> 3));
        }
    for (int b = 0; b < LANES; ++b) high[b] = Wrap(high[b] + (d(0, b) >> 2));
    for (int i = 0; i < n; ++i)
        for (int b = 0; b < LANES; ++b) {
            const Sum h = high[i * LANES + b], a = low[i * LANES + b] + ((h + 1) >> 1);
            x[2 * i * LANES + b] = Wrap(a);
            x[(2 * i + 1) * LANES + b] = Wrap(a - h);
        }
}

void SP_Transform(int n, const int* x, int* low, int* high)
{
    SP_Transform_Lanes<1>(n, x, low, high);
}

void SP_Recover(int n, const int* low, int* high, int* x)
{
    SP_Recover_Lanes<1>(n, low, high, x);
}

bool Spatial_Levels_Fit(const Image_Coord& allocated, int levels)
{
    auto splits = [levels](int length) { return levels >= 0 && levels < 14 && length % (2 << levels) == 0; };
    return splits(allocated.x) && splits(allocated.y);
}

bool Temporal_Levels_Fit(int frames, int temporal_levels)
{
    if (temporal_levels == 0) return true;
    return temporal_levels > 0 && temporal_levels < 14 && frames % (1 << temporal_levels) == 0 &&
           (frames >> (temporal_levels - 1)) >= 4;
}

// Level counts that the allocated size cannot split are refused before any cell changes.
static void Check_Levels(const Image_Coord& size, int levels, int temporal_levels)
{
    if (!Spatial_Levels_Fit(size, levels)) Error("invalid number of < Image_BW > spatial levels for its dimension");
    if (!Temporal_Levels_Fit(size.z, temporal_levels))
        Error("invalid number of < Image_BW > temporal levels for its frames");
}

namespace {
// Lanes of a whole batch move by a copy of a fixed size, which is a few vector moves, not a call.
void Copy_Lanes(const int32_t* from, int batch, int32_t* to)
{
    if (batch == FRAME_BATCH)
        std::memcpy(to, from, FRAME_BATCH * sizeof(int32_t));
    else
        std::copy_n(from, batch, to);
}

// Applies `op` (input lines, output lines) to `count` lines of `length` samples in each of the frames
// z0 .. z0 + batch - 1 at once, a lane a frame; sample k of line j is at cell row
// j * line_step + k * sample_step, and its frames lie side by side there as in the lanes.
template <class Lines_Op>
void Batch_Lines(int32_t** rows, int z0, int batch, int count, int length, size_t line_step, size_t sample_step,
                 std::vector<int>& in, std::vector<int>& out, Lines_Op op)
{
    for (int j = 0; j < count; ++j) {
        const size_t base = j * line_step;
        for (int k = 0; k < length; ++k)
            Copy_Lanes(rows[base + k * sample_step] + z0, batch, &in[size_t(k) * FRAME_BATCH]);
        op(in.data(), out.data());
        for (int k = 0; k < length; ++k)
            Copy_Lanes(&out[size_t(k) * FRAME_BATCH], batch, rows[base + k * sample_step] + z0);
    }
}

// Whether every sample lies in [-2^26, 2^26): then no sum of the forward transform leaves 32 bits,
// nor any of the inverse, whose corrected high values stay below 2^28.
bool Short_Samples(const int* samples, size_t count)
{
    uint32_t spread = 0;
    for (size_t k = 0; k < count; ++k) spread |= static_cast<uint32_t>(samples[k]) + (uint32_t(1) << 26);
    return spread < uint32_t(1) << 27;
}

// Sums in 32 bits where they fit give the same values twice as many to a vector, and spare the
// 64-bit shifts that the vector units lack.
template <int LANES>
void Forward_Lines(int length, const int* in, int* out)
{
    if (Short_Samples(in, size_t(length) * LANES))
        SP_Transform_Lanes<LANES, int32_t>(length / 2, in, out, out + length / 2 * LANES);
    else
        SP_Transform_Lanes<LANES>(length / 2, in, out, out + length / 2 * LANES);
}

template <int LANES>
void Inverse_Lines(int length, int* in, int* out)
{
    if (Short_Samples(in, size_t(length) * LANES))
        SP_Recover_Lanes<LANES, int32_t>(length / 2, in, in + length / 2 * LANES, out);
    else
        SP_Recover_Lanes<LANES>(length / 2, in, in + length / 2 * LANES, out);
}
}  // namespace

// Spatial levels of every frame; frames are independent, so they are split in batches along z,
// which keeps the cells read together in one cache line, and the batches in ranges over the threads.
void Image_BW::spatial_levels(int levels, bool forward)
{
    const int PX = pyramid_dim.x, PY = pyramid_dim.y;
    const size_t longest = size_t(std::max(PX, PY)) * FRAME_BATCH;
    const size_t batches = (size_t(std::max(frames, 0)) + FRAME_BATCH - 1) / FRAME_BATCH;
    Parallel_For(threads, batches, [&](size_t first, size_t end) {
        std::vector<int> in(longest), out(longest);
        for (size_t k = first; k < end; ++k) {
            const int z0 = int(k) * FRAME_BATCH, batch = std::min(FRAME_BATCH, frames - z0);
            auto rows_pass = [&](int W, int H, auto op) {
                Batch_Lines(rows, z0, batch, H, W, 1, PY, in, out, [&](int* a, int* b) { op(W, a, b); });
            };
            auto columns_pass = [&](int W, int H, auto op) {
                Batch_Lines(rows, z0, batch, W, H, PY, 1, in, out, [&](int* a, int* b) { op(H, a, b); });
            };
            for (int step = 0; step < levels; ++step) {
                const int s = forward ? step : levels - 1 - step;
                const int W = PX >> s, H = PY >> s;
                if (forward) {
                    rows_pass(W, H, Forward_Lines<FRAME_BATCH>);
                    columns_pass(W, H, Forward_Lines<FRAME_BATCH>);
                } else {
                    columns_pass(W, H, Inverse_Lines<FRAME_BATCH>);
                    rows_pass(W, H, Inverse_Lines<FRAME_BATCH>);
                }
            }
        }
    });
}

// Positions are independent: each line of frames takes all its levels while it is in cache, so the
// volume is read and written once, and ranges of positions go to the threads.
void Image_BW::temporal_pass(int levels, bool forward)
{
    const int PZ = pyramid_dim.z;
    const size_t positions = size_t(pyramid_dim.x) * pyramid_dim.y;
    Parallel_For(threads, positions, [&](size_t first, size_t end) {
        std::vector<int> buffer(2 * size_t(std::max(PZ, 1)));
        int* copy = buffer.data();
        int* result = copy + PZ;
        for (size_t p = first; p < end; ++p) {
            int32_t* line = rows[p];
            for (int step = 0; step < levels; ++step) {
                const int L = PZ >> (forward ? step : levels - 1 - step);
                std::copy(line, line + L, copy);
                if (forward)
                    Forward_Lines<1>(L, copy, result);
                else
                    Inverse_Lines<1>(L, copy, result);
                std::copy(result, result + L, line);
            }
        }
    });
}

void Image_BW::for_lowest_band(int32_t offset)
{
    const int bx = pyramid_dim.x >> pyramid_levels, by = pyramid_dim.y >> pyramid_levels;
    const int bz = pyramid_dim.z >> temporal_levels;
    for (int x = 0; x < bx; ++x)
        for (int y = 0; y < by; ++y)
            for (int z = 0; z < bz; ++z) coeff[x][y][z] = Wrap(int64_t(coeff[x][y][z]) + offset);
}

static int32_t Mean_Offset(int mean, int mean_shift)
{
    return static_cast<int32_t>(static_cast<int64_t>(mean) << (2 * mean_shift));
}

void Image_BW::transform(int smoothing, int levels, int temporal_levels)
{
    if (pyramid_levels != 0) Error("cannot transform < Image_BW >");
    if (dimension.x < 32 || dimension.y < 32) Error("< Image_BW > is too small to transform");
    report.say("\n  Starting image 3D lossless transformation...\n");
    const uint32_t start = Clock_Ticks();
    if (std::min(max_levels(pyramid_dim.x), max_levels(pyramid_dim.y)) <= 2) Error("invalid < Image_BW > dimension");
    pyramid_levels = levels;
    this->temporal_levels = temporal_levels;
    this->smoothing = smoothing;
    if (smoothing < 0 || smoothing > ZV3_MAX_SMOOTHING) Error("invalid < Image_BW > smoothing factor");
    Check_Levels(pyramid_dim, levels, temporal_levels);

    temporal_pass(temporal_levels, true);
    spatial_levels(levels, true);

    const int bx = pyramid_dim.x >> levels, by = pyramid_dim.y >> levels, bz = pyramid_dim.z >> temporal_levels;
    int64_t sum = 0;
    for (int x = 0; x < bx; ++x)
        for (int y = 0; y < by; ++y)
            for (int z = 0; z < bz; ++z) sum += coeff[x][y][z];
    long double a = static_cast<long double>(sum) / (static_cast<long double>(bx) * by * bz);
    mean_shift = 0;
    while (a > 1000) {
        a = static_cast<float>(a * 0.25);
        ++mean_shift;
    }
    mean = static_cast<int32_t>(a + 0.5);
    for_lowest_band(-Mean_Offset(mean, mean_shift));
    report.elapsed("Image transformed in", Seconds_Since(start));
}

void Image_BW::recover(int levels, int temporal_levels)
{
    if (pyramid_levels <= 0) Error("cannot recover < Image_BW >");
    report.say("\n  Starting inverse transformation...\n");
    const uint32_t start = Clock_Ticks();
    Check_Levels(pyramid_dim, levels, temporal_levels);
    pyramid_levels = levels;
    this->temporal_levels = temporal_levels;
    for_lowest_band(Mean_Offset(mean, mean_shift));
    spatial_levels(levels, false);
    temporal_pass(temporal_levels, false);
    pyramid_levels = 0;
    report.elapsed(" Image transformed in", Seconds_Since(start));
}
