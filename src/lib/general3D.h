// Console prompts, fatal errors and warnings, and the processor-time stopwatch.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>

#include "zv3/zv3.h"

// Longest answer a prompt takes; longer lines are refused and asked again.
constexpr int LINE_SIZE = 80;

// The one exception of the codec: the message of a fatal condition, or a failed allocation and its origin.
using zv3::Codec_Error;

[[noreturn]] void Error(const char* message);
void Test_Pointer(void* pointer, const char* origin);
// Prints an error as the programs end with it ("-> Error: ..." and "Execution terminated!").
void Report_Error(const Codec_Error& error);
// Runs a program's body: an error is printed and gives exit status 1.
int Guarded_Main(const std::function<int()>& body);

// Where a coding's progress texts and notices go; an empty sink drops them.
struct Report {
    std::function<void(const std::string&)> progress;  // the programs print it on standard output
    std::function<void(const std::string&)> notice;    // the programs print it on standard error

    void say(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    void warn(const std::string& text) const;
    void elapsed(const char* message, float seconds) const;  // as Elapsed_Text shows it
};
// The programs' sink: progress as it is on standard output, each notice as "\nNotice: ...\n" on standard error.
Report Console_Report();

void Warning(const char* message);
char* Input_Line(const char* prompt, char* destination);
void Pause();
int Input_Int(const char* prompt);
float Input_Float(const char* prompt);
int Input_Answer(const char* question);
FILE* Open_File(const char* prompt, const char* mode);

// An elapsed time in hours, minutes and seconds, as every stopwatch of the programs shows it.
std::string Elapsed_Text(const char* message, float seconds);
void Print_Elapsed(const char* message, float seconds);

class Chronometer {
  public:
    void start(const char* message = nullptr);
    void stop();
    void display(const char* message = nullptr) const;
    float elapsed_seconds() const;

    int running = 0;
    uint32_t start_clock = 0;
    uint32_t accumulated = 0;
};
