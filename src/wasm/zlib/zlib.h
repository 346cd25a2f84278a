// The one function of zlib that the container takes, for the WebAssembly build, where the system's
// zlib is absent: CRC-32 (the polynomial 0xEDB88320 of zlib, gzip and PNG), a byte at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

inline unsigned long crc32_z(unsigned long crc, const unsigned char* bytes, size_t size)
{
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    uint32_t c = ~uint32_t(crc);
    for (size_t i = 0; i < size; ++i) c = table[(c ^ bytes[i]) & 0xFF] ^ (c >> 8);
    return ~c;
}
