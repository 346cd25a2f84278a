// The encoder program's command line: the input's NUL- or newline-ended strings are the arguments
// after the program's name, at most eleven, and missing ones are empty, so that the command-line
// form is read and never the prompts (which read standard input). Parameters or a Codec_Error.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "encoder3D.h"

namespace {

constexpr size_t MIN_ARGUMENTS = 10;  // argc 11
constexpr size_t MAX_ARGUMENTS = 11;  // argc 12: with the smoothing

std::vector<std::string> Arguments(const uint8_t* data, size_t size)
{
    std::vector<std::string> arguments;
    std::string current;
    for (size_t i = 0; i < size && arguments.size() < MAX_ARGUMENTS; ++i) {
        if (data[i] == '\0' || data[i] == '\n') {
            arguments.push_back(current);
            current.clear();
        } else {
            current.push_back(char(data[i]));
        }
    }
    if (!current.empty() && arguments.size() < MAX_ARGUMENTS) arguments.push_back(current);
    if (arguments.size() < MIN_ARGUMENTS) arguments.resize(MIN_ARGUMENTS);
    return arguments;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<std::string> arguments = Arguments(data, size);
    std::string program = "zivovavo3D";
    std::vector<char*> argv = {program.data()};
    for (std::string& argument : arguments) argv.push_back(argument.data());
    const int argc = int(argv.size());
    argv.push_back(nullptr);
    try {
        Read_Parameters(argc, argv.data());
    } catch (const Codec_Error&) {
    }
    return 0;
}
