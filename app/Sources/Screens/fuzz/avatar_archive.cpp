// Feeds arbitrary bytes to the avatar import as a zip archive. Whatever the archive holds, nothing may appear
// outside the folder it is unpacked into.

#include "screens/AvatarArchive.h"

#include <QString>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size)
{
    namespace fs = std::filesystem;
    // The run works inside a folder of its own, so that a file written relative to the working folder shows too.
    static const fs::path base = [] {
        const fs::path path = fs::temp_directory_path() / ("plumora-archive-fuzz-" + std::to_string(::getpid()));
        fs::create_directories(path);
        if (::chdir(path.c_str()) != 0)
            __builtin_trap();
        return path;
    }();
    const fs::path root = base / "run";
    fs::remove_all(root);
    fs::create_directories(root / "unpacked");
    const fs::path archive = root / "avatar.zip";
    std::ofstream(archive, std::ios::binary).write(reinterpret_cast<const char*>(data), std::streamsize(size));
    const QString unpacked = QString::fromStdString((root / "unpacked").string());
    if (!plumora::unpackZip(QString::fromStdString(archive.string()), unpacked))
        plumora::gatherAvatarFiles(unpacked, QString::fromStdString((root / "model").string()));
    for (const auto& entry : fs::directory_iterator(root))
        if (const auto name = entry.path().filename(); name != "unpacked" && name != "avatar.zip" && name != "model")
            __builtin_trap();
    for (const auto& entry : fs::directory_iterator(base))
        if (entry.path().filename() != "run")
            __builtin_trap();
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_symlink())
            __builtin_trap();
    return 0;
}
