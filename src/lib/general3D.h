// Console prompts, fatal errors and warnings, and the processor-time stopwatch.
#pragma once

#include <cstdint>
#include <cstdio>

// Longest answer a prompt takes; longer lines are refused and asked again.
constexpr int LINE_SIZE = 80;

[[noreturn]] void Error(const char* message);
void Warning(const char* message);
void Test_Pointer(void* pointer, const char* origin);
char* Input_Line(const char* prompt, char* destination);
void Pause();
int Input_Int(const char* prompt);
float Input_Float(const char* prompt);
int Input_Answer(const char* question);
FILE* Open_File(const char* prompt, const char* mode);

// Prints an elapsed time in hours, minutes and seconds, as every stopwatch of the programs does.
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
