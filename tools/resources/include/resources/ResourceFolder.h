#pragma once

// Stores files made in plain form into a resource folder the way the library reads it.

#include <json/value.h>
#include <opencv2/core.hpp>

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
    const std::string& program() const { return program_; }

private:
    std::string program_;
    std::filesystem::path path_;
};

/// Write a plain file, with the folders it needs; throw when it cannot be written.
void writePlainImage(const std::string& path, const cv::Mat& image);
void writePlainText(const std::string& path, const std::string& text);

/// The JSON document of a file; throws naming the file when it cannot be read or is not valid JSON.
Json::Value readJsonFile(const std::string& path);

/// The model writer names a mesh's texture by its file name, but the library asks its resource manager for the name in
/// the header, which must therefore be the texture's whole resource name: replaces `fileName` there by `resourceName`.
void nameTextureByResource(const std::string& path, const std::string& fileName, const std::string& resourceName);

/// Every regular file under `plainFolder`, as resource names (folders joined by '/'), sorted.
std::vector<std::string> listResourceNames(const std::string& plainFolder);

/// Stores each file of `plainFolder` under its resource name into `resourceFolder` through the library's enciphered
/// resource manager, and reads each back to check that the library gets the same bytes. Throws on any failure.
///
/// Several programs store into one folder, each under its own `owner` name. The folder keeps the list of what each
/// owner stored last (in its hidden folder `storedListsFolder`), and every file that no owner's last store made is
/// removed, so that the library never finds a file that is no longer made.
void storeResources(const std::string& plainFolder, const std::string& resourceFolder, const std::string& owner);

/// The same, owned by the program of the scratch folder.
void storeResources(const ScratchFolder& plain, const std::string& resourceFolder);

/// The folder inside a resource folder that holds each owner's list of stored files.
inline constexpr const char* storedListsFolder = ".stored";

} // namespace vendrill::resources
