/*
 * Reads whole files into strings and replaces files in one step. A write goes to a hidden
 * temporary file beside the target and is renamed over it only after every byte was written and
 * the file closed, so a reader of the target sees the old or the new content. A failure removes
 * the temporary file and throws. The prefix of the temporary names is shared with isPartialWrite,
 * which lets callers recognise leftovers.
 */
#include "base/WholeFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <sstream>
#include <system_error>

namespace vendrill {
namespace {

constexpr std::string_view partialPrefix = ".partial-";

/// A hidden name in the same folder, since a rename cannot cross file systems.
std::string temporaryNameBeside(const std::string& path)
{
    static std::atomic<unsigned> counter;
    // For a bare name rfind gives npos, and npos + 1 wraps to 0, so the folder is empty and the
    // name stays relative.
    const std::string folder = path.substr(0, path.rfind('/') + 1);
    return folder + std::string(partialPrefix) + std::to_string(getpid()) + '-' + std::to_string(counter++);
}

bool writeAll(int descriptor, std::string_view bytes)
{
    // A write may take only part of the bytes or be interrupted by a signal, so the rest is
    // offered again. On failure errno is left for the caller.
    while (!bytes.empty()) {
        const ssize_t written = write(descriptor, bytes.data(), bytes.size());
        if (written >= 0)
            bytes.remove_prefix(static_cast<size_t>(written));
        else if (errno != EINTR)
            return false;
    }
    return true;
}

} // namespace

std::optional<std::string> tryReadFile(const std::string& path)
{
    const std::unique_ptr<FILE, int (*)(FILE*)> file(fopen(path.c_str(), "rbe"), fclose);
    struct stat status {};
    if (!file || fstat(fileno(file.get()), &status) != 0 || S_ISDIR(status.st_mode))
        return std::nullopt;

    // The size is only a hint: files under /proc report none.
    std::string bytes(static_cast<size_t>(status.st_size) + 1, '\0');
    size_t filled = 0;
    // The spare byte lets a 10-byte file fill 10 of 11, which ends the loop after one read. A full
    // buffer means more may follow, so it doubles: a reported size of 0 starts at 1, then 2, 4 and
    // so on.
    while ((filled += fread(bytes.data() + filled, 1, bytes.size() - filled, file.get())) == bytes.size())
        bytes.resize(2 * bytes.size());
    if (ferror(file.get()))
        return std::nullopt;
    bytes.resize(filled);
    return bytes;
}

std::string readFile(const std::string& path)
{
    std::optional<std::string> bytes = tryReadFile(path);
    if (!bytes)
        throw std::runtime_error("Cannot read file " + path);
    return std::move(*bytes);
}

void writeFileAtomically(const std::string& path, std::string_view bytes, FileAccess access)
{
    const std::string temporary = temporaryNameBeside(path);
    // The umask still narrows 0666, as for an ordinary new file.
    const mode_t mode = access == FileAccess::ownerOnly ? 0600 : 0666;
    unlink(temporary.c_str()); // A killed process of the same number may have left one.
    const int descriptor = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (descriptor < 0)
        throw std::system_error(errno, std::generic_category(), "Cannot write file " + path);

    // The first error is kept in a variable because the later close and unlink may overwrite
    // errno.
    int error = writeAll(descriptor, bytes) ? 0 : errno;
    if (close(descriptor) != 0 && error == 0)
        error = errno;
    if (error == 0 && rename(temporary.c_str(), path.c_str()) != 0)
        error = errno;
    if (error != 0) {
        unlink(temporary.c_str());
        throw std::system_error(error, std::generic_category(), "Cannot write file " + path);
    }
}

void writeFileAtomically(const std::string& path, const std::function<void(std::ostream&)>& write)
{
    std::ostringstream stream;
    write(stream);
    if (!stream)
        throw std::runtime_error("Cannot write file " + path);
    writeFileAtomically(path, stream.view());
}

bool isPartialWrite(std::string_view fileName)
{
    return fileName.starts_with(partialPrefix);
}

} // namespace vendrill
