/*
 * Shared helpers that turn numbers into frame bytes and files and check command-line numbers. A
 * frame is built in memory through put_pixel and then handed whole to write_frame under a name
 * from frame_name. Failures surface as std::runtime_error.
 */
#include "frame_files.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace frame_tools {

std::string frame_name(const std::string& keyword, int n)
{
    const std::string digits = std::to_string(n);
    // The size test keeps the unsigned subtraction from wrapping for long numbers: 7 gives "007",
    // 1234 stays "1234".
    return keyword + std::string(digits.size() < 3 ? 3 - digits.size() : 0, '0') + digits;
}

void put_pixel(std::vector<char>& frame, std::int64_t value, int pel_bytes)
{
    const std::int64_t top = pel_bytes == 1 ? 255 : 65535;
    // Clamping before the narrowing makes values saturate, not wrap: with one byte, 300 becomes
    // 255 and -5 becomes 0.
    const auto v = static_cast<unsigned>(std::clamp<std::int64_t>(value, 0, top));
    if (pel_bytes == 2) frame.push_back(static_cast<char>(v >> 8));
    frame.push_back(static_cast<char>(v & 255));
}

void write_frame(const std::string& name, const std::vector<char>& frame)
{
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out.write(frame.data(), static_cast<std::streamsize>(frame.size()));
    // Closing flushes the buffer, so the test below also catches errors that show only then.
    out.close();
    if (!out) throw std::runtime_error("cannot write frame file " + name);
}

int parse_int(const char* text, const char* what)
{
    int value = 0;
    const char* end = text + std::strlen(text);
    const auto [last, error] = std::from_chars(text, end, value);
    // from_chars stops at the first character it cannot use, so "12x" leaves last short of end;
    // overflow sets error.
    if (error != std::errc() || last != end || last == text)
        throw std::runtime_error(std::string(what) + " must be an integer, not '" + text + "'");
    return value;
}

int parse_pel_bytes(const char* text)
{
    const int pel_bytes = parse_int(text, "pel_bytes");
    if (pel_bytes != 1 && pel_bytes != 2) throw std::runtime_error("pel_bytes must be 1 or 2");
    return pel_bytes;
}

}  // namespace frame_tools
