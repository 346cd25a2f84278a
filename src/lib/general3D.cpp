/*
 * Raises failures as Codec_Error and hands progress and notice texts to the sinks of a Report.
 * Processor time is kept as 32-bit ticks: a start value from Clock_Ticks goes to Seconds_Since,
 * and Elapsed_Text spells out the seconds.
 */
#include "general3D.h"

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>

zv3::Codec_Error zv3::Codec_Error::memory(const char* origin)
{
    Codec_Error error("insufficient memory.");
    error.out_of_memory = true;
    if (origin != nullptr) error.origin = origin;
    return error;
}

void Error(const char* message)
{
    throw Codec_Error(message);
}

void Test_Pointer(void* pointer, const char* origin)
{
    if (pointer == nullptr) throw Codec_Error::memory(origin);
}

void Report::say(const char* format, ...) const
{
    // Without a sink nothing is formatted; with one, text beyond 511 characters is cut.
    if (!progress) return;
    va_list arguments;
    va_start(arguments, format);
    char text[512];
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    progress(text);
}

void Report::warn(const std::string& text) const
{
    if (notice) notice(text);
}

void Report::elapsed(const char* message, float seconds) const
{
    if (progress) progress(Elapsed_Text(message, seconds));
}

std::string Elapsed_Text(const char* message, float seconds)
{
    // Each step takes its whole units off the rest: 3725.5 seconds give 1 hour, 2 minutes and 5.50
    // seconds.
    const int hours = static_cast<int>(seconds / 3600);
    seconds = seconds - static_cast<float>(hours) * 3600;
    const int minutes = static_cast<int>(seconds / 60);
    seconds = seconds - static_cast<float>(minutes) * 60;
    char text[256];
    int n = 0;
    auto add = [&](const char* format, auto... values) {
        // snprintf returns the length it wanted, so the clamp to 255 keeps the next write inside
        // `text`.
        n = std::min<int>(n + std::snprintf(text + n, sizeof text - n, format, values...), sizeof text - 1);
    };
    if (message != nullptr) add(" %s ", message);
    if (hours != 0) add("%d hour%s", hours, hours > 1 ? "s, " : ", ");
    if (hours != 0 || minutes != 0) add("%d minute%s", minutes, minutes > 1 ? "s, and " : ", and ");
    add("%5.2f seconds.\n", seconds);
    return text;
}

uint32_t Clock_Ticks()
{
    return static_cast<uint32_t>(std::clock());
}

float Tick_Seconds(uint32_t ticks)
{
    return static_cast<float>(ticks) / static_cast<float>(CLOCKS_PER_SEC);
}

float Seconds_Since(uint32_t start_ticks)
{
    // The unsigned difference stays right when the tick count wraps once between the two readings.
    return Tick_Seconds(Clock_Ticks() - start_ticks);
}
