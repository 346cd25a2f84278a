// Helpers shared by the tools that produce raw frame sequences for the codec.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace frame_tools {

// Name of frame n of a sequence: keyword, then the number in at least three digits.
std::string frame_name(const std::string& keyword, int n);

// Appends one pixel, most significant byte first, after clamping it to the range of pel_bytes.
void put_pixel(std::vector<char>& frame, std::int64_t value, int pel_bytes);

// Writes one whole frame file; throws std::runtime_error when it cannot be written.
void write_frame(const std::string& name, const std::vector<char>& frame);

// Strict decimal integer conversion of a command-line argument; throws on anything else.
int parse_int(const char* text, const char* what);

int parse_pel_bytes(const char* text);

}  // namespace frame_tools
