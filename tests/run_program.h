// Runs a built program with arguments and scripted standard input, capturing what it prints.
#pragma once

#include <string>
#include <vector>

struct Program_Result {
    std::string out;  // standard output
    std::string err;  // standard error
    int status;       // exit status, or 128 + signal number when killed
};

// `input` is written to the program's standard input, which is then closed.
Program_Result Run_Program(const std::string& path, const std::vector<std::string>& arguments,
                           const std::string& input = "", const std::string& directory = ".");
