// The programs' console: prompts on standard input, how an error ends a program, warnings that
// wait for ENTER, and the processor-time stopwatch with its printed form.
#pragma once

#include <cstdio>
#include <functional>

#include "general3D.h"

// Prints an error as the programs end with it ("-> Error: ..." and "Execution terminated!").
void Report_Error(const Codec_Error& error);
// Runs a program's body: an error is printed and gives exit status 1.
int Guarded_Main(const std::function<int()>& body);
// The programs' sink: progress as it is on standard output, each notice as "\nNotice: ...\n" on standard error.
Report Console_Report();

void Warning(const char* message);
char* Input_Line(const char* prompt, char* destination);
void Pause();
int Input_Int(const char* prompt);
float Input_Float(const char* prompt);
int Input_Answer(const char* question);
FILE* Open_File(const char* prompt, const char* mode);

// Numbers on a command line, where nothing can be asked again: the whole argument, blanks around it
// aside, must be one number of the type, or the program ends with "invalid number for <name>: <argument>".
// An int in base 10.
int Argument_Int(const char* text, const char* name);
// A float in the forms strtod reads, rounded through a double as atof read it; infinities and NaN are refused.
float Argument_Float(const char* text, const char* name);

// The threads of a program's phases, which never change what it writes: the environment variable
// ZV3_THREADS (1 to 256) when it is set, else the cores available, at most DEFAULT_THREADS.
constexpr const char* THREADS_VARIABLE = "ZV3_THREADS";
constexpr int DEFAULT_THREADS = 8;
int Program_Threads();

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
