// Writes a synthetic head phantom as raw codec frames: nested ellipsoids (scalp, skull,
// cerebrospinal fluid, grey and white matter, ventricles, small lesions) with a smooth
// texture and a little noise. Only integer hashing and exactly rounded floating-point
// operations are used, so the bytes are the same on every run and every platform.

#include "frame_files.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using frame_tools::parse_int;

constexpr std::uint64_t seed = 0x5eed'0f'4ead'2024ULL;
constexpr double edge_sharpness = 30;  // inverse width of the blended rim, in semi-axes
constexpr double noise_amplitude = 1.5;

struct Size {
    int x, y, z;
};

// Centre and semi-axes in coordinates normalised to -1 .. 1 over each axis of the volume
// (y grows towards the top of a frame); rotation is about the frame normal.
struct Ellipsoid {
    double cx, cy, cz, ax, ay, az, cos_t, sin_t, value, texture;

    // Coverage of a point from 0 to 1, with a thin blended rim so that edges are not jagged.
    double coverage(double x, double y, double z) const
    {
        const double dx = x - cx, dy = y - cy;
        const double u = (cos_t * dx + sin_t * dy) / ax, v = (cos_t * dy - sin_t * dx) / ay, w = (z - cz) / az;
        const double r2 = u * u + v * v + w * w;
        if (r2 >= 1) return 0;
        return std::min(1.0, (1 - std::sqrt(r2)) * edge_sharpness);
    }
};

// Painted in this order, each over what lies under it; all lie inside the scalp, so that
// tissue() can skip the background. cos/sin 0.9659/0.2588 tilt the ventricles by 15 degrees.
constexpr std::array head{
    Ellipsoid{0, 0, -0.3, 0.92, 0.94, 1.60, 1, 0, 90, 4},                     // scalp
    Ellipsoid{0, 0, -0.3, 0.87, 0.89, 1.53, 1, 0, 225, 3},                    // skull
    Ellipsoid{0, 0, -0.3, 0.81, 0.83, 1.45, 1, 0, 45, 0},                     // cerebrospinal fluid
    Ellipsoid{0, 0, -0.3, 0.78, 0.80, 1.41, 1, 0, 135, 10},                   // grey matter
    Ellipsoid{0, 0.03, -0.35, 0.62, 0.66, 1.20, 1, 0, 180, 8},                // white matter
    Ellipsoid{-0.11, 0.08, -0.25, 0.07, 0.30, 0.40, 0.9659, -0.2588, 40, 0},  // left ventricle
    Ellipsoid{0.11, 0.08, -0.25, 0.07, 0.30, 0.40, 0.9659, 0.2588, 40, 0},    // right ventricle
    Ellipsoid{0, -0.05, -0.6, 0.03, 0.12, 0.20, 1, 0, 40, 0},                 // third ventricle
    Ellipsoid{0.38, 0.30, 0.25, 0.06, 0.06, 0.12, 1, 0, 245, 0},              // bright lesion
    Ellipsoid{-0.42, -0.35, -0.45, 0.05, 0.05, 0.10, 1, 0, 95, 0},            // dark lesion
    Ellipsoid{0.25, -0.55, 0.5, 0.035, 0.035, 0.35, 1, 0, 60, 0},             // thin vessel across frames
};

std::uint64_t mix(std::uint64_t v)
{
    v += 0x9e3779b97f4a7c15ULL;
    v = (v ^ (v >> 30)) * 0xbf58476d1ce4e5b9ULL;
    v = (v ^ (v >> 27)) * 0x94d049bb133111ebULL;
    return v ^ (v >> 31);
}

// Uniform in -1 .. 1, from the 53 high bits of a hash of the seed, a stream and an index;
// each stream is an independent sequence.
double random_at(std::uint64_t stream, std::uint64_t index)
{
    return static_cast<double>(mix(mix(seed + stream) ^ index) >> 11) * 0x1p-52 - 1;
}

// Value noise: random values on a lattice of the given step, blended with smoothstep weights.
class Texture {
  public:
    Texture(Size s, int step, std::uint64_t stream)
        : step{step}, n{s.x / step + 2, s.y / step + 2, s.z / step + 2},
          lattice(static_cast<std::size_t>(n.x) * n.y * n.z)
    {
        for (std::size_t i = 0; i < lattice.size(); ++i) lattice[i] = random_at(stream, i);
    }

    double at(int x, int y, int z) const
    {
        const Axis ax = axis(x), ay = axis(y), az = axis(z);
        double sum = 0;
        for (int corner = 0; corner < 8; ++corner) {
            const int i = ax.cell + (corner & 1), j = ay.cell + (corner >> 1 & 1), k = az.cell + (corner >> 2);
            sum += ax.weight(corner & 1) * ay.weight(corner >> 1 & 1) * az.weight(corner >> 2) *
                   lattice[(static_cast<std::size_t>(k) * n.y + j) * n.x + i];
        }
        return sum;
    }

  private:
    struct Axis {
        int cell;
        double s;
        double weight(int upper) const { return upper ? s : 1 - s; }
    };

    Axis axis(int v) const
    {
        const double f = static_cast<double>(v % step) / step;
        return {v / step, f * f * (3 - 2 * f)};
    }

    int step;
    Size n;
    std::vector<double> lattice;
};

// A coarse and a fine octave of value noise.
struct Tissue_Texture {
    explicit Tissue_Texture(Size s) : coarse(s, 8, 1), fine(s, 3, 2) {}
    double at(int x, int y, int z) const { return coarse.at(x, y, z) + 0.5 * fine.at(x, y, z); }

    Texture coarse, fine;
};

double tissue(const Tissue_Texture& texture, Size s, int x, int y, int z)
{
    const double nx = (2.0 * x + 1) / s.x - 1, ny = 1 - (2.0 * y + 1) / s.y, nz = (2.0 * z + 1) / s.z - 1;
    if (head.front().coverage(nx, ny, nz) == 0) return 0;
    const double grain = texture.at(x, y, z);
    double value = 0;
    for (const Ellipsoid& e : head) {
        const double c = e.coverage(nx, ny, nz);
        if (c > 0) value += c * (e.value + e.texture * grain - value);
    }
    return value;
}

double intensity(const Tissue_Texture& texture, Size s, int x, int y, int z)
{
    const std::uint64_t index = (static_cast<std::uint64_t>(z) * s.y + y) * s.x + x;
    return tissue(texture, s, x, y, z) + noise_amplitude * (random_at(3, index) + random_at(4, index)) / 2;
}

std::vector<char> make_frame(const Tissue_Texture& texture, Size s, int z, int pel_bytes)
{
    const double scale = pel_bytes == 1 ? 1 : 16;  // 12-bit range for two-byte frames
    std::vector<char> frame;
    frame.reserve(static_cast<std::size_t>(s.x) * s.y * pel_bytes);
    for (int y = 0; y < s.y; ++y)
        for (int x = 0; x < s.x; ++x)
            frame_tools::put_pixel(
                frame, static_cast<std::int64_t>(std::floor(scale * intensity(texture, s, x, y, z) + 0.5)), pel_bytes);
    return frame;
}

int parse_extent(const char* text, const char* what, int largest)
{
    const int v = parse_int(text, what);
    if (v < 1 || v > largest) throw std::runtime_error(std::string(what) + " must be 1 .. " + std::to_string(largest));
    return v;
}

void write_phantom(const std::string& keyword, Size s, int pel_bytes)
{
    const Tissue_Texture texture(s);
    for (int z = 0; z < s.z; ++z)
        frame_tools::write_frame(frame_tools::frame_name(keyword, z), make_frame(texture, s, z, pel_bytes));
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2 && argc != 5 && argc != 6) {
        std::cerr << "usage: " << argv[0] << " keyword [width height frames [pel_bytes]]\n"
                  << "  defaults 184 224 64 1; writes frames keyword000 .. \n";
        return 1;
    }
    try {
        const Size s = argc == 2 ? Size{184, 224, 64}
                                 : Size{parse_extent(argv[2], "width", 8192), parse_extent(argv[3], "height", 8192),
                                        parse_extent(argv[4], "frames", 1000)};
        write_phantom(argv[1], s, argc == 6 ? frame_tools::parse_pel_bytes(argv[5]) : 1);
    } catch (const std::exception& e) {
        std::cerr << argv[0] << ": " << e.what() << '\n';
        return 1;
    }
    return 0;
}
