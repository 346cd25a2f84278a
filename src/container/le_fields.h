// Little-endian integer fields, as the container's metadata and the stream kinds' data store them.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

template <std::integral T>
void Put(std::vector<uint8_t>& out, T value)
{
    for (size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i)));
}

template <std::integral T>
T Get(const uint8_t* in)
{
    uint64_t value = 0;
    for (size_t i = 0; i < sizeof(T); ++i) value |= uint64_t(in[i]) << (8 * i);
    return static_cast<T>(static_cast<std::make_unsigned_t<T>>(value));
}
