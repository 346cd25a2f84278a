#include "output_file.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "zv3/zv3.h"

namespace fs = std::filesystem;

namespace {
// The temporary files being written, for a signal handler: it may only read these and unlink.
constexpr int MAX_OPEN_OUTPUTS = 16;
std::atomic<const char*> open_temporaries[MAX_OPEN_OUTPUTS];

// Stores the pointer, not a copy: the string behind it must neither change nor die before
// Unregister.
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
        // Set anew for each slot, because a failed exchange overwrites it with what the slot held.
        const char* mine = name;
        if (slot.compare_exchange_strong(mine, nullptr)) return;
    }
}

extern "C" void Remove_And_Reraise(int signal_number)
{
    for (auto& slot : open_temporaries)
        if (const char* name = slot.load()) unlink(name);
    // The default action comes back first; otherwise the raise would lead to this handler again.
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

std::string Temporary_Prefix(const std::string& output)
{
    const fs::path target(output);
    std::string hidden(".");
    hidden.append(target.filename().string()).append(".codec3D-");
    return (target.parent_path() / hidden).string();
}

namespace {
[[noreturn]] void Fail(const std::string& message)
{
    throw zv3::Codec_Error(message);
}

bool Same_File(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// What may stand at the output's place: nothing, a link (replaced itself, never followed), or a
// regular file that is not an input.
void Check_Place(const std::string& path, bool force, const std::vector<std::string>& inputs)
{
    struct stat place;
    if (lstat(path.c_str(), &place) != 0) return;  // absent, or a folder that the temporary cannot be made in
    if (S_ISDIR(place.st_mode)) Fail(path + " is a folder: name an output file");
    if (!S_ISREG(place.st_mode) && !S_ISLNK(place.st_mode))
        Fail(path + " is not a regular file (a device, a FIFO or a socket): it is never replaced; name another output");
    struct stat input;
    for (const std::string& in : inputs)
        if (S_ISREG(place.st_mode) && stat(in.c_str(), &input) == 0 && Same_File(place, input))
            Fail(path + " is the input " + in + ": name another output");
    if (!force) Fail(path + " exists: give -f to overwrite it");
}

// A leftover: "<prefix><process id>-<6 characters><extension>", a regular file of a run whose
// process is gone.
bool Leftover(const std::string& name, const std::string& prefix, const std::string& extension)
{
    if (!name.starts_with(prefix) || !name.ends_with(extension)) return false;
    const std::string middle = name.substr(prefix.size(), name.size() - prefix.size() - extension.size());
    const size_t dash = middle.find('-');
    if (dash == 0 || dash == std::string::npos || middle.size() != dash + 7 ||
        middle.find_first_not_of("0123456789") != dash)
        return false;
    const long pid = std::strtol(middle.c_str(), nullptr, 10);
    return pid > 0 && pid != long(getpid()) && kill(pid_t(pid), 0) != 0 && errno == ESRCH;
}

void Remove_Leftovers(const std::string& path, const std::string& extension)
{
    const fs::path prefix(Temporary_Prefix(path));
    const std::string folder = prefix.parent_path().empty() ? "." : prefix.parent_path().string();
    std::error_code failed;
    for (fs::directory_iterator entry(folder, failed), end; !failed && entry != end; entry.increment(failed)) {
        const std::string name = entry->path().filename().string();
        if (Leftover(name, prefix.filename().string(), extension) && entry->is_regular_file(failed))
            unlink(entry->path().c_str());
    }
}

// Renames without replacing; where the file system cannot, a hard link does the same.
bool Rename_Without_Replacing(const std::string& from, const std::string& to)
{
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    if (link(from.c_str(), to.c_str()) != 0) return false;
    unlink(from.c_str());
    return true;
}
}  // namespace

Output_File::Output_File(const std::string& output, bool replace, const std::vector<std::string>& inputs)
    : path(output), force(replace)
{
    Check_Place(path, force, inputs);
    const std::string extension = Extension_Of(fs::path(path).filename().string());
    Remove_Leftovers(path, extension);
    std::string pattern = Temporary_Prefix(path) + std::to_string(getpid()) + "-XXXXXX" + extension;
    const int fd = mkstemps(pattern.data(), int(extension.size()));
    if (fd < 0) Fail("cannot create a file beside " + path + ": check that its folder exists and is writable");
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
    // The place is looked at again: what appeared since the start is not replaced by accident.
    Check_Place(path, true, {});
    errno = 0;
    const bool renamed =
        force ? std::rename(temporary_path.c_str(), path.c_str()) == 0 : Rename_Without_Replacing(temporary_path, path);
    if (!renamed && errno == EEXIST) Fail(path + " appeared while it was written: give -f to overwrite it");
    if (!renamed) Fail("cannot write " + path + ": " + std::strerror(errno));
    committed = true;
    Unregister(temporary_path.c_str());
}

void Remove_Temporaries_On_Signals()
{
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) std::signal(signal_number, Remove_And_Reraise);
}
