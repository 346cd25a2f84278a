/*
 * Raises the codec's errors, maps and trims large zeroed blocks, and turns progress texts and
 * processor time into reports. Allocation, freeing and trimming each derive the mapped length from
 * the requested byte count through Mapped_Size, so a block must come back with the same count it
 * was allocated with.
 */
#include "general3D.h"

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <sys/mman.h>
#include <unistd.h>

void Error(const char* message, zv3_status code)
{
    throw Codec_Error(message, code);
}

void Test_Pointer(void* pointer, const char* origin)
{
    if (pointer == nullptr) throw Codec_Error::memory(origin);
}

static constexpr size_t HUGE_PAGE = size_t(2) << 20;

// Blocks smaller than a huge page keep small pages: one huge page would be more than they need.
static size_t Mapped_Size(size_t bytes)
{
    // A request for 0 bytes becomes 1, since mmap refuses an empty mapping.
    if (bytes < HUGE_PAGE) return std::max<size_t>(bytes, 1);
    // Rounds up to whole huge pages, so 5 MiB becomes 6 MiB; 0 signals that rounding would
    // overflow, and Allocate_Large answers it with null.
    return bytes > SIZE_MAX - HUGE_PAGE ? 0 : (bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
}

static void* Map(size_t bytes)
{
    void* mapping = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return mapping == MAP_FAILED ? nullptr : mapping;
}

// A large block is mapped one huge page longer, then cut down to start on a huge page boundary.
void* Allocate_Large(size_t bytes)
{
    const size_t size = Mapped_Size(bytes);
    if (size < HUGE_PAGE) return size == 0 ? nullptr : Map(size);
    auto* start = static_cast<char*>(Map(size + HUGE_PAGE));
    if (start == nullptr) return nullptr;
    // If the mapping starts 0.5 MiB past a boundary, head is 1.5 MiB and the last 0.5 MiB is cut
    // off behind the block. Head stays below HUGE_PAGE, so that tail is never empty.
    const size_t head = (HUGE_PAGE - reinterpret_cast<uintptr_t>(start) % HUGE_PAGE) % HUGE_PAGE;
    if (head > 0) munmap(start, head);
    munmap(start + head + size, HUGE_PAGE - head);
#ifdef MADV_HUGEPAGE
    madvise(start + head, size, MADV_HUGEPAGE);
#endif
    return start + head;
}

void Free_Large(void* block, size_t bytes)
{
    if (block != nullptr) munmap(block, Mapped_Size(bytes));
}

void Release_Tail(void* block, size_t bytes, size_t kept)
{
    // Rounding up spares the page that holds the last kept byte: with 4096-byte pages, keeping
    // 5000 bytes releases from 8192 on.
    const size_t page = size_t(sysconf(_SC_PAGESIZE)), from = (kept + page - 1) / page * page;
    const size_t size = Mapped_Size(bytes);
    if (block != nullptr && from < size) madvise(static_cast<char*>(block) + from, size - from, MADV_DONTNEED);
}

void Report::say(const char* format, ...) const
{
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
    const int hours = static_cast<int>(seconds / 3600);
    seconds = seconds - static_cast<float>(hours) * 3600;
    const int minutes = static_cast<int>(seconds / 60);
    seconds = seconds - static_cast<float>(minutes) * 60;
    char text[256];
    int n = 0;
    auto add = [&](const char* format, auto... values) {
        // snprintf returns the length it wanted, so n is capped at the terminator's place and
        // later pieces cannot write past the buffer.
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
    // Unsigned subtraction stays right when the counter wraps once, provided the span is under
    // 2^32 ticks.
    return Tick_Seconds(Clock_Ticks() - start_ticks);
}
