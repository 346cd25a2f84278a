// Maximum weighted magnitudes over the coefficient tree, so that a descendant test is one comparison.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "enc_coder.h"
#include "parallel.h"

void Magnitude_Volume::allocate(Image_Coord new_size)
{
    // The same limit as for any volume of the system: it bounds the encoder's sources from below.
    if (new_size.x < ZV3_MIN_CODED_SIDE || new_size.y < ZV3_MIN_CODED_SIDE)
        Error("< Image_BW > dimension is too small or negative");
    size = new_size;
    cells.assign(size_t((size.x + 1) / 2) * size_t((size.y + 1) / 2) * size_t(std::max(size.z, 0)) * 4, 0);
}

void Magnitude_Volume::store_line(int x, int y, const uint8_t* line)
{
    uint8_t* cell = &(*this)(x, y, 0);
    for (int z = 0; z < size.z; ++z) cell[4 * z] = line[z];
}

// The bits of a magnitude below 2^24, as MyMagn_Val counts them: its float's exponent, which a loop
// computes for many at once where it counts leading zeros one by one.
static int Short_Bit_Length(unsigned magnitude)
{
    const float f = static_cast<float>(static_cast<int>(magnitude));
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return std::max(int(bits >> 23) - 126, 0);
}

// Raises result[z] to the largest weighted magnitude of the members of the group anchored at (x, y)
// in each frame z: that of the union of their magnitudes' bits.
void Tree_Encoder::Raise_To_Magnitudes(uint8_t* result, int x, int y, int weight)
{
    if (narrow != nullptr) {
        const int16_t* group = &narrow[Group_Index(x, y, 0)];  // frame after frame
        for (int z = 0; z < pyramid_dim.z; ++z) {
            const int16_t* m = group + 4 * z;
            const unsigned any = Magnitude(m[0]) | Magnitude(m[1]) | Magnitude(m[2]) | Magnitude(m[3]);
            result[z] = std::max(result[z], static_cast<uint8_t>(weight + Short_Bit_Length(any)));
        }
        return;
    }
    for (int z = 0; z < pyramid_dim.z; ++z) {
        unsigned any = 0;
        for (int i = 0; i < 4; ++i) any |= Magnitude(image.coeff[x + SHF_x[i]][y + SHF_y[i]][z]);
        result[z] = std::max(result[z], static_cast<uint8_t>(MyMagn_Val(int(any), weight)));
    }
}

void Tree_Encoder::Raise_To(uint8_t* result, const uint8_t* values) const
{
    for (int z = 0; z < pyramid_dim.z; ++z) result[z] = std::max(result[z], values[z]);
}

// All frames of a position are handled together: they lie side by side in memory.
void Tree_Encoder::Max_Desc_Val(int depth, int weight, int x, int y, uint8_t* result, uint8_t* lines)
{
    std::fill(result, result + pyramid_dim.z, 0);
    Raise_To_Magnitudes(result, x, y, weight - 1);
    if (depth <= 1) return;
    for (int i = 0; i < 4; ++i) {
        const int px = x + SHF_x[i], py = y + SHF_y[i];
        Max_Desc_Val(depth - 1, weight - 1, 2 * px, 2 * py, lines, lines + pyramid_dim.z);
        max_image.store_line(px, py, lines);
        Raise_To(result, lines);
    }
}

// Applies `f` to every group anchor (x, y) of the lowest band.
template <class F>
static void For_Root_Groups(int rx, int ry, F f)
{
    for (int x = 0; x < rx; x += 2)
        for (int y = 0; y < ry; y += 2) f(x, y);
}

// The maxima of the root group anchored at (x, y) and of its spatial trees; raises largest[z] to
// the largest of them in each frame. `lines` holds pyramid_levels lines of frames.
void Tree_Encoder::Root_Group_Maxima(int x, int y, uint8_t* largest, uint8_t* lines)
{
    const int rx = pyramid_dim.x >> pyramid_levels, ry = pyramid_dim.y >> pyramid_levels;
    const int root_weight = pyramid_levels + 1;
    std::fill(lines, lines + pyramid_dim.z, 0);
    Raise_To_Magnitudes(lines, x, y, root_weight);
    max_image.store_line(x, y, lines);  // member 0 holds the group's own maximum for now
    Raise_To(largest, lines);
    int w = root_weight;
    for (int i = 1; i < 4; ++i) {
        const int px = x + SHF_x[i], py = y + SHF_y[i];
        if (i == 3) --w;
        Max_Desc_Val(pyramid_levels, w, x + SHF_x[i] * rx, y + SHF_y[i] * ry, lines, lines + pyramid_dim.z);
        max_image.store_line(px, py, lines);
        Raise_To(largest, lines);
    }
}

int Tree_Encoder::Calc_Max_Image()
{
    const int PX = pyramid_dim.x, PY = pyramid_dim.y, PZ = pyramid_dim.z;
    const int rx = PX >> pyramid_levels, ry = PY >> pyramid_levels, rz = PZ >> temporal_levels, hz = PZ >> 1;
    max_image.allocate({PX / 2, PY / 2, PZ});
    // Root groups head disjoint trees: ranges of their columns go to the threads, each with its own
    // largest magnitudes per frame, which are merged in any order.
    std::vector<uint8_t> largest(PZ, 0);  // per frame, over the whole tree
    std::mutex merging;
    Parallel_For(threads, size_t(rx + 1) / 2, [&](size_t first, size_t end) {
        std::vector<uint8_t> part(PZ, 0), lines(size_t(std::max(pyramid_levels, 1)) * PZ);
        for (size_t column = first; column < end; ++column)
            for (int y = 0; y < ry; y += 2) Root_Group_Maxima(2 * int(column), y, part.data(), lines.data());
        const std::lock_guard<std::mutex> lock(merging);
        Raise_To(largest.data(), part.data());
    });
    // The temporal descendants' maxima of the root groups' first members, one a group and frame of
    // the first half: they become those members' entries once every frame has read the entries.
    const size_t root_rows = size_t(ry / 2);
    std::vector<uint8_t> temporal(size_t(rx / 2) * root_rows * size_t(std::max(hz, 0)));
    auto temporal_max = [&](int x, int y, int z) -> uint8_t& {
        return temporal[(size_t(x / 2) * root_rows + size_t(y / 2)) * hz + z];
    };
    auto raise_temporal = [&](int x, int y, int z, int c) {
        temporal_max(x, y, z) = static_cast<uint8_t>(c);
        max_image(x, y, z) = std::max<uint8_t>(max_image(x, y, z), static_cast<uint8_t>(c));
    };
    for (int z = hz - 1; z >= rz; --z)
        For_Root_Groups(rx, ry, [&](int x, int y) {
            int c = 0;
            for (int k = 0; k < 8; ++k) c = std::max<int>(c, max_image(x + SHF_x[k], y + SHF_y[k], 2 * z + SHF_z[k]));
            raise_temporal(x, y, z, c);
        });
    for (int z = rz - 1; z >= 0; --z)
        For_Root_Groups(rx, ry, [&](int x, int y) {
            int c = 0;
            for (int i = 0; i < 4; ++i) c = std::max<int>(c, max_image(x + SHF_x[i], y + SHF_y[i], rz + z));
            raise_temporal(x, y, z, c);
        });
    for (int z = hz - 1; z >= 0; --z)
        For_Root_Groups(rx, ry, [&](int x, int y) { max_image(x, y, z) = temporal_max(x, y, z); });
    return *std::max_element(largest.begin(), largest.end());
}
