// Diagnostics of the codec: the error it throws, the sink of its progress texts and notices, and
// processor time for the reports of its phases.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "zv3/zv3_error.hpp"

// Longest name the codec forms for a frame file, terminator included; also the longest answer a
// prompt of the programs takes.
constexpr int LINE_SIZE = 80;

// The one exception of the codec: the message of a fatal condition and its status code, or a
// failed allocation and its origin. The public interface turns it into a status code.
using zv3::Codec_Error;

// Most errors are a caller's value out of bounds; the others say what they are.
[[noreturn]] void Error(const char* message, zv3_status code = ZV3_BAD_ARGUMENT);
void Test_Pointer(void* pointer, const char* origin);

// Zeroed storage for a large block, null when there is none, freed by Free_Large with the same
// size. Where the system has them it lies in huge pages: walks that jump about a volume then find
// their address translations cached instead of walking the page tables for most cells.
void* Allocate_Large(size_t bytes);
void Free_Large(void* block, size_t bytes);
// Gives the pages of such a block past its first `kept` bytes back to the system; they read as zero
// if touched again.
void Release_Tail(void* block, size_t bytes, size_t kept);

// Where a coding's progress texts and notices go; an empty sink drops them.
struct Report {
    std::function<void(const std::string&)> progress;  // the programs print it on standard output
    std::function<void(const std::string&)> notice;    // the programs print it on standard error

    void say(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    void warn(const std::string& text) const;
    void elapsed(const char* message, float seconds) const;  // as Elapsed_Text shows it
};

// An elapsed time in hours, minutes and seconds, as every stopwatch of the programs shows it.
std::string Elapsed_Text(const char* message, float seconds);

// Processor time in clock ticks, modulo 2^32; a number of ticks in seconds; the seconds since a time.
uint32_t Clock_Ticks();
float Tick_Seconds(uint32_t ticks);
float Seconds_Since(uint32_t start_ticks);
