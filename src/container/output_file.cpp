#include "output_file.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>

#include "zv3/zv3.h"

namespace fs = std::filesystem;

namespace {
// The temporary files being written, for a signal handler: it may only read these and unlink.
constexpr int MAX_OPEN_OUTPUTS = 16;
std::atomic<const char*> open_temporaries[MAX_OPEN_OUTPUTS];

void Register(const char* name)
{
    for (auto& slot : open_temporaries) {
        const char* empty = nullptr;
        if (slot.compare_exchange_strong(empty, name)) return;
    }
}

void Unregister(const char* name)
{
    for (auto& slot : open_temporaries) {
        const char* mine = name;
        if (slot.compare_exchange_strong(mine, nullptr)) return;
    }
}

extern "C" void Remove_And_Reraise(int signal_number)
{
    for (auto& slot : open_temporaries)
        if (const char* name = slot.load()) unlink(name);
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

// The extension to keep on the temporary name: what tells a writer the kind of file.
std::string Extension_Of(const std::string& name)
{
    for (const char* ext : {".nii.gz", ".nii", ".zv3", ".cod"})
        if (name.size() >= std::string(ext).size() &&
            name.compare(name.size() - std::string(ext).size(), std::string::npos, ext) == 0)
            return ext;
    return "";
}
}  // namespace

Output_File::Output_File(const std::string& output, bool force) : path(output)
{
    if (!force && fs::exists(path)) throw zv3::Codec_Error(path + " exists: give -f to overwrite it");
    const fs::path target(path);
    if (fs::is_directory(target)) throw zv3::Codec_Error(path + " is a folder: name an output file");
    const std::string extension = Extension_Of(target.filename().string());
    std::string hidden(".");
    hidden.append(target.filename().string()).append(".XXXXXX").append(extension);
    std::string pattern = (target.parent_path() / hidden).string();
    const int fd = mkstemps(pattern.data(), int(extension.size()));
    if (fd < 0)
        throw zv3::Codec_Error("cannot create a file beside " + path +
                               ": check that its folder exists and is writable");
    // The output gets the permissions of a file made as usual, not the private ones of a temporary.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    close(fd);
    temporary_path = pattern;
    Register(temporary_path.c_str());
}

Output_File::~Output_File()
{
    Unregister(temporary_path.c_str());
    if (!committed) std::remove(temporary_path.c_str());
}

void Output_File::commit()
{
    if (std::rename(temporary_path.c_str(), path.c_str()) != 0)
        throw zv3::Codec_Error("cannot rename " + temporary_path + " to " + path);
    committed = true;
    Unregister(temporary_path.c_str());
}

void Remove_Temporaries_On_Signals()
{
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) std::signal(signal_number, Remove_And_Reraise);
}
