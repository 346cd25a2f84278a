/*
 * Runs a program in a forked child whose three standard streams are unnamed temporary files, then
 * returns what it wrote and how it ended. The parent fills the input file before the fork and
 * reads the output files only after waiting, so it sees the whole output. A system call that fails
 * in the parent aborts the test process.
 */
#include "run_program.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {
[[noreturn]] void Fail(const char* what)
{
    std::perror(what);
    std::abort();
}

// Scratch files carry the streams, so no pipe can fill up and stall either side.
FILE* Scratch_File(const std::string& content)
{
    FILE* file = std::tmpfile();
    if (file == nullptr) Fail("tmpfile");
    if (!content.empty() && std::fwrite(content.data(), 1, content.size(), file) != content.size()) Fail("fwrite");
    // The child reads through the descriptor, not this buffer, so the bytes must reach the file
    // before the fork.
    std::fflush(file);
    std::rewind(file);
    return file;
}

std::string Contents(FILE* file)
{
    // The child's writes moved the file offset that it shares with this stream.
    std::rewind(file);
    std::string text;
    char buffer[65536];
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, got);
    std::fclose(file);
    return text;
}
}  // namespace

Program_Result Run_Program(const std::string& path, const std::vector<std::string>& arguments, const std::string& input,
                           const std::string& directory)
{
    FILE* in = Scratch_File(input);
    FILE* out = Scratch_File("");
    FILE* err = Scratch_File("");
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) Fail("fork");
    if (child == 0) {
        dup2(fileno(in), 0);
        dup2(fileno(out), 1);
        dup2(fileno(err), 2);
        // This comes before execv, so a relative program path is looked up from `directory`.
        if (chdir(directory.c_str()) != 0) _exit(126);
        std::vector<char*> argv{const_cast<char*>(path.c_str())};
        for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    if (waitpid(child, &status, 0) < 0) Fail("waitpid");
    std::fclose(in);
    Program_Result result{Contents(out), Contents(err), -1};
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}
