#include "mask_coder.h"

#include <algorithm>
#include <array>

#include "zv3/zv3.h"

namespace {
// A probability of 0, learnt at the rate 1/(n + 2) of the n bits seen so far, down to
// 1/(ADAPTATION_LIMIT + 2): close to a count of the context's bits while it is young, and still
// following a shape that changes over the slices. Held in 28 bits, coded in 16: most voxels are
// deep inside or outside, where a bit costs a few thousandths of a bit.
constexpr uint32_t ADAPTATION_LIMIT = 126;
constexpr uint32_t PROBABILITY_BITS = 16, HELD_BITS = 28, HELD_ONE = 1u << HELD_BITS;

struct Bit_Model {
    uint32_t zero = HELD_ONE / 2;  // probability of a 0
    uint32_t seen = 0;
    uint32_t coded() const { return std::clamp<uint32_t>(zero >> (HELD_BITS - PROBABILITY_BITS), 1, 0xffff); }
    void update(bool bit)
    {
        const uint32_t rate = seen + 2;
        if (bit)
            zero -= zero / rate;
        else
            zero += (HELD_ONE - zero) / rate;
        if (seen < ADAPTATION_LIMIT) ++seen;
    }
};

// The range coder's lowest range: renormalised a byte at a time when the range drops below it.
constexpr uint32_t TOP = 1u << 24;

// Where the range splits between a 0 (below) and a 1.
uint32_t Bound(uint32_t range, const Bit_Model& m)
{
    return (range >> PROBABILITY_BITS) * m.coded();
}

// Narrows the range to the bit's part and learns the bit; returns the bound.
uint32_t Narrow(uint32_t& range, Bit_Model& m, bool bit)
{
    const uint32_t bound = Bound(range, m);
    range = bit ? range - bound : bound;
    m.update(bit);
    return bound;
}

class Mask_Encoder {
  public:
    void code(Bit_Model& m, bool bit)
    {
        const uint32_t bound = Narrow(range, m, bit);
        if (bit) low += bound;
        while (range < TOP) {
            range <<= 8;
            shift_low();
        }
    }
    std::vector<uint8_t> finish()
    {
        for (int k = 0; k < 5; ++k) shift_low();
        return std::move(out);
    }

  private:
    // A carry reaches the bytes held back: the last one written and the 0xff bytes after it.
    void shift_low()
    {
        if (uint32_t(low) < 0xff000000u || (low >> 32) != 0) {
            const uint8_t carry = uint8_t(low >> 32);
            for (uint8_t held = cache; pending > 0; --pending, held = 0xff) out.push_back(uint8_t(held + carry));
            cache = uint8_t(low >> 24);
        }
        ++pending;
        low = (low & 0x00ffffffu) << 8;
    }
    uint64_t low = 0;
    uint32_t range = UINT32_MAX;
    uint8_t cache = 0;
    uint64_t pending = 1;  // the cache and the 0xff bytes after it, not yet written
    std::vector<uint8_t> out;
};

class Mask_Decoder {
  public:
    Mask_Decoder(const uint8_t* coded, size_t size) : coded(coded), size(size)
    {
        for (int k = 0; k < 5; ++k) code_value = code_value << 8 | next();
    }
    bool code(Bit_Model& m)
    {
        const bool bit = code_value >= Bound(range, m);
        const uint32_t bound = Narrow(range, m, bit);
        if (bit) code_value -= bound;
        while (range < TOP) {
            range <<= 8;
            code_value = code_value << 8 | next();
        }
        return bit;
    }
    bool overran() const { return at > size; }

  private:
    // Past the end: zeros, counted, so that a cut or damaged coding shows at the end.
    uint8_t next() { return at < size ? coded[at++] : (++at, 0); }
    const uint8_t* coded;
    size_t size, at = 0;
    uint32_t range = UINT32_MAX, code_value = 0;
};

// The slice before and the slice being coded, each with a border of background: two lines before
// and one after, two columns each side, so that every neighbour of a context is in them. Two slices
// and no more, so that a decoding holds little beside the mask it gives back, whatever its shape.
struct Bordered {
    size_t width, height, area;
    std::vector<uint8_t> voxels;
    Bordered(size_t nx, size_t ny)
        : width(nx + 4), height(ny + 3), area(width * height), voxels(Mask_Slices_Bytes(nx, ny), 1)
    {
    }
    uint8_t* at(size_t x, size_t y) { return &voxels[area + (y + 2) * width + x + 2]; }
    void next_slice() { std::copy_n(voxels.begin() + ptrdiff_t(area), area, voxels.begin()); }
};

// Codes or decodes every voxel in order; `coder(model, k)` codes or decodes voxel k and returns it.
template <class Coder>
void Walk(const Coder& coder, size_t nx, size_t ny, size_t nz)
{
    std::array<Bit_Model, 1 << 12> models{};
    Bordered b(nx, ny);
    const ptrdiff_t w = ptrdiff_t(b.width), a = ptrdiff_t(b.area);
    // The neighbours: x-1, x-2, the three above, two lines up; in the slice before: the same
    // voxel, x+1, x-1, the lines below and above, and the one below to the right.
    const std::array<ptrdiff_t, 12> near = {-1, -2,     -w - 1, -w,     -w + 1, -2 * w,
                                            -a, -a + 1, -a + w, -a - 1, -a - w, -a + w + 1};
    for (size_t z = 0, k = 0; z < nz; ++z, b.next_slice())
        for (size_t y = 0; y < ny; ++y)
            for (size_t x = 0; x < nx; ++x, ++k) {
                uint8_t* v = b.at(x, y);
                uint32_t context = 0;
                for (size_t n = 0; n < near.size(); ++n) context |= uint32_t(v[near[n]]) << n;
                *v = coder(models[context], k);
            }
}
}  // namespace

size_t Mask_Slices_Bytes(size_t nx, size_t ny)
{
    return 2 * (nx + 4) * (ny + 3);
}

std::vector<uint8_t> Code_Mask(const std::vector<uint8_t>& mask, size_t nx, size_t ny, size_t nz)
{
    Mask_Encoder encoder;
    Walk(
        [&](Bit_Model& m, size_t k) {
            const bool bit = mask[k] != 0;
            encoder.code(m, bit);
            return bit;
        },
        nx, ny, nz);
    return encoder.finish();
}

std::vector<uint8_t> Decode_Mask(const uint8_t* coded, size_t size, size_t nx, size_t ny, size_t nz,
                                 const std::string& what)
{
    Mask_Decoder decoder(coded, size);
    std::vector<uint8_t> mask(nx * ny * nz);
    Walk([&](Bit_Model& m, size_t k) { return mask[k] = decoder.code(m); }, nx, ny, nz);
    if (decoder.overran()) throw zv3::Codec_Error(what + " is damaged: its background mask runs past its bytes");
    return mask;
}
