/*
 * Handles a program's console: prompts, command-line numbers, error endings and a stopwatch.
 * Interactive input goes through Input_Line, which reads into the shared buffer `line`; the typed
 * prompts then parse that buffer and ask again until it fits. Command-line and environment values
 * cannot be asked for again, so a bad one raises an error instead. Guarded_Main is meant to wrap
 * the program's body, turning such errors into a printed message and exit status 1.
 */
#include "console3D.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include "parallel.h"

// The last line read from standard input; every prompt overwrites it.
static char line[LINE_SIZE];

void Report_Error(const Codec_Error& error)
{
    std::fputs("\n\n\a -> Error: ", stderr);
    std::fputs(error.what(), stderr);
    if (!error.origin.empty()) std::fprintf(stderr, "\nOrigin = %s\n", error.origin.c_str());
    std::fputs("\n Execution terminated!\n", stderr);
}

// Only Codec_Error and std::bad_alloc are caught; an exception of another type passes through to
// the caller.
int Guarded_Main(const std::function<int()>& body)
{
    try {
        return body();
    } catch (const Codec_Error& error) {
        Report_Error(error);
    } catch (const std::bad_alloc&) {
        Report_Error(Codec_Error::memory(nullptr));
    }
    return 1;
}

Report Console_Report()
{
    return {[](const std::string& text) { std::fputs(text.c_str(), stdout); },
            [](const std::string& text) { std::fprintf(stderr, "\nNotice: %s\n", text.c_str()); }};
}

void Warning(const char* message)
{
    std::fputs("\n\n\a -> Warning: ", stderr);
    std::fputs(message, stderr);
    Pause();
}

// A null prompt prints nothing, which lets callers that have already shown their own text use
// Input_Line(nullptr, nullptr).
static void Show_Prompt(const char* prompt)
{
    if (prompt == nullptr) return;
    std::printf("\n  %s =? ", prompt);
    std::fflush(stdout);
}

// Reads one line into `line`; returns false when it was too long (its rest is discarded).
static bool Read_Line()
{
    int length = 0;
    bool too_long = false;
    int c;
    while ((c = std::getchar()) != EOF && c != '\n') {
        // The last byte is kept for the terminating zero. Characters beyond it are still consumed,
        // so they cannot turn up as the answer to the next prompt.
        if (length < LINE_SIZE - 1)
            line[length++] = static_cast<char>(c);
        else
            too_long = true;
    }
    // End of input with nothing read must be an error, or the prompts that ask again would loop
    // forever. A last line without a newline is still accepted.
    if (c == EOF && length == 0 && !too_long) Error("line could not be read from < stdin >");
    line[length] = '\0';
    // An overlong line that starts with '!' still counts, so the user can always stop the program.
    return !too_long || line[0] == '!';
}

// The result points into the shared buffer and holds only until the next prompt, Pause and Warning
// included. A non-null `destination` needs room for LINE_SIZE bytes.
char* Input_Line(const char* prompt, char* destination)
{
    Show_Prompt(prompt);
    // A cut line could name another file, so a long line is refused as a whole.
    while (!Read_Line()) std::fprintf(stderr, "Line longer than %d characters: please repeat input.\n", LINE_SIZE - 1);
    if (destination != nullptr) std::strcpy(destination, line);
    if (line[0] == '!') {
        std::fputs("\n Program terminated by user.\n", stderr);
        std::exit(0);
    }
    return line;
}

void Pause()
{
    Input_Line("Press ENTER to continue", nullptr);
}

// Prompts until the line starts with a number in `format`; the rest of the line is ignored.
template <class Number>
static Number Input_Number(const char* prompt, const char* format)
{
    for (;;) {
        Show_Prompt(prompt);
        Input_Line(nullptr, nullptr);
        Number value;
        // "12abc" gives 12 with "%d", while an empty line converts nothing and is asked again.
        if (std::sscanf(line, format, &value) == 1) return value;
        std::fputs("Invalid data: please repeat input.", stderr);
    }
}

int Input_Int(const char* prompt)
{
    return Input_Number<int>(prompt, "%d");
}

float Input_Float(const char* prompt)
{
    return Input_Number<float>(prompt, "%f");
}

int Input_Answer(const char* question)
{
    for (;;) {
        std::printf("\n  %s? (y/n) -> ", question);
        std::fflush(stdout);
        Input_Line(nullptr, nullptr);
        // Only the first character counts and case matters: "yes" gives 1, "Y" is asked again.
        if (line[0] == 'y') return 1;
        if (line[0] == 'n') return 0;
        std::fputs("Please answer 'y' for 'yes' or 'n' for 'no'", stderr);
    }
}

FILE* Open_File(const char* prompt, const char* mode)
{
    for (;;) {
        Show_Prompt(prompt);
        Input_Line(nullptr, nullptr);
        // The whole line is the file name, blanks included. The caller owns the returned file and
        // must close it.
        if (FILE* file = std::fopen(line, mode)) return file;
        std::fputs("Cannot open file: repeat input or enter '!' to stop", stderr);
    }
}

// Blanks may follow a number as the conversions let them lead it: both come from quoting, not from the number.
static bool Only_Blanks(const char* rest)
{
    while (std::isspace(static_cast<unsigned char>(*rest))) ++rest;
    return *rest == '\0';
}

[[noreturn]] static void Invalid_Argument(const char* text, const char* name)
{
    Error(("invalid number for " + std::string(name) + ": " + text).c_str());
}

int Argument_Int(const char* text, const char* name)
{
    char* end = nullptr;
    // strtol sets errno on overflow but never clears it, so a stale ERANGE would refuse a good
    // number.
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    // Both range tests are needed: where long has 64 bits, 3000000000 fits it and only INT_MAX
    // refuses it; where long has 32 bits, strtol clips to INT_MAX and only ERANGE tells.
    if (end == text || !Only_Blanks(end) || errno == ERANGE || value < INT_MIN || value > INT_MAX)
        Invalid_Argument(text, name);
    return static_cast<int>(value);
}

float Argument_Float(const char* text, const char* name)
{
    char* end = nullptr;
    // Through a double, as the rates were always read; an underflow to 0 is a rate of 0, not an error.
    const float value = static_cast<float>(std::strtod(text, &end));
    if (end == text || !Only_Blanks(end) || !std::isfinite(value)) Invalid_Argument(text, name);
    return value;
}

int Program_Threads()
{
    const char* asked = std::getenv(THREADS_VARIABLE);
    // hardware_concurrency may return 0 when the count is unknown, which the clamp raises to 1; 16
    // cores give 8.
    if (asked == nullptr) return std::clamp(int(std::thread::hardware_concurrency()), 1, DEFAULT_THREADS);
    const int threads = Argument_Int(asked, THREADS_VARIABLE);
    if (threads < 1 || threads > MAX_THREADS)
        Error((std::string(THREADS_VARIABLE) + " must be from 1 to " + std::to_string(MAX_THREADS) + ": " + asked)
                  .c_str());
    return threads;
}

void Print_Elapsed(const char* message, float seconds)
{
    std::fputs(Elapsed_Text(message, seconds).c_str(), stdout);
}

void Chronometer::start(const char* message)
{
    if (message != nullptr) std::printf("%s\n", message);
    if (running == 1) {
        Warning("chronometer already on!");
        return;
    }
    // `accumulated` is not cleared, so successive start and stop pairs add up.
    start_clock = Clock_Ticks();
    running = 1;
}

void Chronometer::stop()
{
    if (running != 1) {
        Warning("chronometer already off!");
        return;
    }
    accumulated += Clock_Ticks() - start_clock;
    running = 0;
}

float Chronometer::elapsed_seconds() const
{
    // Adds the current run without stopping it, so the time can be read while the chronometer is
    // on.
    return Tick_Seconds(accumulated + (running == 1 ? Clock_Ticks() - start_clock : 0));
}

void Chronometer::display(const char* message) const
{
    Print_Elapsed(message, elapsed_seconds());
}
