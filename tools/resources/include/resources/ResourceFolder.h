#pragma once

// Stores files made in plain form into a resource folder the way the library reads it.

#include <filesystem>
#include <string>
#include <vector>

namespace vendrill::resources {

/// A fresh folder for one program's plain files, named after the program and the process, removed on every exit.
class ScratchFolder {
public:
    explicit ScratchFolder(const std::string& program);
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    std::string path() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

/// Every regular file under `plainFolder`, as resource names (folders joined by '/'), sorted.
std::vector<std::string> listResourceNames(const std::string& plainFolder);

/// Stores each file of `plainFolder` under its resource name into `resourceFolder` through the library's enciphered
/// resource manager, and reads each back to check that the library gets the same bytes. Throws on any failure.
void storeResources(const std::string& plainFolder, const std::string& resourceFolder);

} // namespace vendrill::resources
