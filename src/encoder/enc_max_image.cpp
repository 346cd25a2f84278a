// Maximum weighted magnitudes over the coefficient tree, so that a descendant test is one comparison.
#include <algorithm>

#include "encoder3D.h"

// Tabulates, for the coefficient tree, the largest weighted magnitude below each node.
// Calc_Max_Image first works inside each frame, where Max_Desc_Val fills the cells from the finest
// level up, then carries the maxima along z from later frames to earlier ones. Meanwhile tmp_image
// keeps what lies below a root group in time apart from the group's own values, and replaces the
// anchors' cells at the end.
Magnitude_Volume max_image;
Magnitude_Volume tmp_image;

void Magnitude_Volume::allocate(Image_Coord new_size)
{
    // The same limit as for any volume of the system: it bounds the encoder's sources from below.
    if (new_size.x < 64 || new_size.y < 64) Error("< Image_BW > dimension is too small or negative");
    size = new_size;
    // Besides sizing the table this zeroes every cell, so nothing stays from an earlier volume;
    // the cast keeps the product out of int range limits.
    cells.assign(size_t(size.x) * size.y * size.z, 0);
}

// Returns the maximum over the group of four at (x, y) and all below it, while storing for each
// member the maximum of its descendants alone. Members at depth 1 have none and get no cell, which
// is why half the side is enough.
int Max_Desc_Val(int depth, int weight, int x, int y, int z)
{
    int r = 0;
    for (int i = 0; i < 4; ++i) {
        const int px = x + SHF_x[i], py = y + SHF_y[i];
        r = std::max(r, MyMagn_Val(image.coeff[px][py][z], weight - 1));
        if (depth > 1) {
            const int m = Max_Desc_Val(depth - 1, weight - 1, 2 * px, 2 * py, z);
            max_image(px, py, z) = static_cast<uint8_t>(m);
            r = std::max(r, m);
        }
    }
    return r;
}

// Applies `f` to every group anchor (x, y) of the lowest band.
template <class F>
static void For_Root_Groups(int rx, int ry, F f)
{
    for (int x = 0; x < rx; x += 2)
        for (int y = 0; y < ry; y += 2) f(x, y);
}

static void Raise_Temporal(int x, int y, int z, int c)
{
    tmp_image(x, y, z) = static_cast<uint8_t>(c);
    max_image(x, y, z) = std::max<uint8_t>(max_image(x, y, z), static_cast<uint8_t>(c));
}

int Calc_Max_Image()
{
    const int PX = pyramid_dim.x, PY = pyramid_dim.y, PZ = pyramid_dim.z;
    const int rx = PX >> pyramid_levels, ry = PY >> pyramid_levels, rz = PZ >> temporal_levels, hz = PZ >> 1;
    max_image.allocate({PX / 2, PY / 2, PZ});
    tmp_image.allocate({PX / 2, PY / 2, PZ});
    const int root_weight = pyramid_levels + 1;
    int R = 0;
    for (int z = 0; z < PZ; ++z)
        For_Root_Groups(rx, ry, [&](int x, int y) {
            int c = 0;
            for (int i = 0; i < 4; ++i) c = std::max(c, MyMagn_Val(image.coeff[x + SHF_x[i]][y + SHF_y[i]][z], root_weight));
            // The anchor has no spatial descendants, so its cell carries the group's own maximum
            // for the passes along z.
            max_image(x, y, z) = static_cast<uint8_t>(c);
            R = std::max(R, MyMagn_Val(image.coeff[x][y][z], root_weight));
            int w = root_weight;
            for (int i = 1; i < 4; ++i) {
                const int px = x + SHF_x[i], py = y + SHF_y[i];
                R = std::max(R, MyMagn_Val(image.coeff[px][py][z], root_weight));
                // The last member's subtree weighs one less: with 3 levels the root weight is 4,
                // and coefficients below weigh 3, 2, 1 for members 1 and 2, but 2, 1, 0 for member
                // 3.
                if (i == 3) --w;
                const int m = Max_Desc_Val(pyramid_levels, w, x + SHF_x[i] * rx, y + SHF_y[i] * ry, z);
                max_image(px, py, z) = static_cast<uint8_t>(m);
                R = std::max(R, m);
            }
        });
    // Must run downwards: frame z reads frames 2z and 2z + 1, which have to include their own
    // descendants already. With 16 frames and 3 temporal levels, z goes from 7 to 2.
    for (int z = hz - 1; z >= rz; --z)
        For_Root_Groups(rx, ry, [&](int x, int y) {
            int c = 0;
            for (int k = 0; k < 8; ++k) c = std::max<int>(c, max_image(x + SHF_x[k], y + SHF_y[k], 2 * z + SHF_z[k]));
            Raise_Temporal(x, y, z, c);
        });
    for (int z = rz - 1; z >= 0; --z)
        For_Root_Groups(rx, ry, [&](int x, int y) {
            int c = 0;
            for (int i = 0; i < 4; ++i) c = std::max<int>(c, max_image(x + SHF_x[i], y + SHF_y[i], rz + z));
            Raise_Temporal(x, y, z, c);
        });
    // Drops the group's own magnitudes from the anchors, leaving only their descendants in time.
    for (int z = hz - 1; z >= 0; --z) For_Root_Groups(rx, ry, [&](int x, int y) { max_image(x, y, z) = tmp_image(x, y, z); });
    return R;
}
