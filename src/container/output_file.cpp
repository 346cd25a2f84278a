#include "output_file.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "general3D.h"

namespace fs = std::filesystem;

namespace {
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
    if (!force && fs::exists(path)) Error((path + " exists: give -f to overwrite it").c_str());
    const fs::path target(path);
    if (fs::is_directory(target)) Error((path + " is a folder: name an output file").c_str());
    const std::string extension = Extension_Of(target.filename().string());
    std::string hidden(".");
    hidden.append(target.filename().string()).append(".XXXXXX").append(extension);
    std::string pattern = (target.parent_path() / hidden).string();
    const int fd = mkstemps(pattern.data(), int(extension.size()));
    if (fd < 0)
        Error(("cannot create a file beside " + path + ": check that its folder exists and is writable").c_str());
    // The output gets the permissions of a file made as usual, not the private ones of a temporary.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    close(fd);
    temporary_path = pattern;
}

Output_File::~Output_File()
{
    if (!committed) std::remove(temporary_path.c_str());
}

void Output_File::commit()
{
    if (std::rename(temporary_path.c_str(), path.c_str()) != 0)
        Error(("cannot rename " + temporary_path + " to " + path).c_str());
    committed = true;
}
