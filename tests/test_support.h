// Helpers that several test programs share.
#ifndef TEST_SUPPORT_H
#define TEST_SUPPORT_H

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "console3D.h"
#include "zv3/zv3.h"

// A fresh folder under the system temporary folder, removed with all it holds when the object goes.
// mkdtemp makes the name unique, so that tests running in parallel never share files.
class Temp_Folder {
  public:
    explicit Temp_Folder(const std::string& prefix)
    {
        std::string pattern = (std::filesystem::temp_directory_path() / (prefix + ".XXXXXX")).string();
        // A constructor cannot ASSERT; gtest reports the exception as a failure of the test that needed the folder.
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
        folder = pattern;
    }
    ~Temp_Folder()
    {
        std::error_code ignored;  // a destructor must not throw
        std::filesystem::remove_all(folder, ignored);
    }
    Temp_Folder(const Temp_Folder&) = delete;
    Temp_Folder& operator=(const Temp_Folder&) = delete;

    const std::filesystem::path& path() const { return folder; }
    std::string file(const std::string& name) const { return (folder / name).string(); }

  private:
    std::filesystem::path folder;
};

// splitmix64: seeded test data must stay the same on every platform and standard library, which the
// distributions of <random> do not promise.
struct Random {
    uint64_t state;
    uint64_t next()
    {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    int below(int n) { return static_cast<int>(next() % uint64_t(n)); }
    int32_t in(int64_t lo, int64_t hi) { return static_cast<int32_t>(lo + int64_t(next() % uint64_t(hi - lo + 1))); }
};

// Frame files as the programs name them: the keyword, "R" on a frame they write back, then the frame
// number in at least three digits.
inline std::string Frame_File_Name(const std::string& keyword, const char* mark, int n)
{
    char number[16];
    std::snprintf(number, sizeof number, "%03d", n);
    return keyword + mark + number;
}
inline std::string Source_Name(const std::string& keyword, int n)
{
    return Frame_File_Name(keyword, "", n);
}
inline std::string Saved_Name(const std::string& keyword, int n)
{
    return Frame_File_Name(keyword, "R", n);
}

// Anchored POSIX regex matching `text` and nothing else.
inline std::string Exactly(const std::string& text)
{
    std::string regex = "^";
    for (char c : text) {
        if (std::strchr("\\.[](){}*+?^$|", c) != nullptr) regex += '\\';
        regex += c;
    }
    return regex + "$";
}

// What a program prints on standard error when it ends with an error.
inline std::string Error_Text(const std::string& message)
{
    return "\n\n\a -> Error: " + message + "\n Execution terminated!\n";
}

// Runs `body` as the programs run their work, so that a death test sees an error end the process
// with the programs' text and status.
[[noreturn]] inline void As_Program(const std::function<void()>& body)
{
    std::exit(Guarded_Main([&] {
        body();
        return 0;
    }));
}

// Whether `body` throws the codec's error with this status code and exactly this message.
template <class Body>
testing::AssertionResult Throws(const Body& body, zv3_status code, const std::string& message)
{
    try {
        body();
    } catch (const Codec_Error& error) {
        if (error.code() == code && error.what() == message) return testing::AssertionSuccess();
        return testing::AssertionFailure() << "threw " << zv3_status_name(error.code()) << " \"" << error.what()
                                           << "\", not " << zv3_status_name(code) << " \"" << message << "\"";
    }
    return testing::AssertionFailure() << "threw nothing, not " << zv3_status_name(code) << " \"" << message << "\"";
}

inline void Write_File(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string Read_File(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

#endif
