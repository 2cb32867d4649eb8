/*
 * Fills a scratch folder with plain files and turns it into a resource folder that several owners
 * can share. The write helpers make missing parent folders; storeResources lists what was written,
 * publishes the owner's list of stored paths, puts each file through the resource manager and
 * reads it back. The clean-up comes last and goes by the lists of all owners, which are the state
 * that separate stores share.
 */
#include "resources/ResourceFolder.h"

#include <unistd.h>

#include "base/WholeFile.h"
#include "resource_system/InstalledResources.h"
#include "resource_system/ResourceManager.h"

#include <json/reader.h>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>

namespace vendrill::resources {

// Program "pack" in process 412 gets "pack-412" in the system's temporary folder. Whatever is
// there is wiped first, so one process must not hold two of these for the same program at once.
ScratchFolder::ScratchFolder(const std::string& program)
    : program_(program), path_(std::filesystem::temp_directory_path() / (program + "-" + std::to_string(::getpid())))
{
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
}

ScratchFolder::~ScratchFolder()
{
    // The overload with an error code reports a failed removal without throwing, since an
    // exception leaving a destructor would end the program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}
namespace {

/// Removes every file of the folder that no owner's list names. The folder is listed before the lists are read, so a
/// file that another store writes meanwhile is already on that store's list. The files that another store's writes
/// fill before renaming them, its list's among them, are left to it.
void removeUnlisted(const std::filesystem::path& folder)
{
    std::vector<std::filesystem::path> files;
    for (auto entry = std::filesystem::recursive_directory_iterator(folder);
         entry != std::filesystem::recursive_directory_iterator(); ++entry) {
        if (entry->path().filename() == storedListsFolder && entry.depth() == 0)
            entry.disable_recursion_pending();
        else if (entry->is_regular_file() && !isPartialWrite(entry->path().filename().string()))
            files.push_back(entry->path());
    }
    // The union of all owners' lists: a file stays as long as one owner still names it.
    std::set<std::string> listed;
    for (const auto& list : std::filesystem::directory_iterator(folder / storedListsFolder)) {
        if (isPartialWrite(list.path().filename().string()))
            continue;
        std::istringstream lines(readFile(list.path().string()));
        for (std::string line; std::getline(lines, line);)
            listed.insert(line);
    }
    for (const std::filesystem::path& file : files)
        if (!listed.contains(file.lexically_relative(folder).generic_string()))
            std::filesystem::remove(file);
}

/// Makes the folders that a file needs; a bare file name lives in the working folder, which exists.
void createFoldersOf(const std::string& path)
{
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (!folder.empty())
        std::filesystem::create_directories(folder);
}

} // namespace

void writePlainImage(const std::string& path, const cv::Mat& image)
{
    createFoldersOf(path);
    if (!cv::imwrite(path, image))
        throw std::runtime_error("cannot write " + path);
}

void writePlainText(const std::string& path, const std::string& text)
{
    createFoldersOf(path);
    writeFileAtomically(path, text);
}

Json::Value readJsonFile(const std::string& path)
{
    const std::string text = readFile(path);
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    Json::Value root;
    std::string errors;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors))
        throw std::runtime_error(path + " is not valid JSON: " + errors);
    return root;
}

void nameTextureByResource(const std::string& path, const std::string& fileName, const std::string& resourceName)
{
    std::string bytes = readFile(path);
    const std::string written = "comment TextureFile " + fileName + "\n";
    // The line break in the pattern makes the whole name match, so "a.png" does not match
    // "a.png2". A hit past the header would be mesh data that happens to look alike, so it counts
    // as not found.
    const auto at = bytes.find(written);
    if (at == std::string::npos || at > bytes.find("end_header"))
        throw std::runtime_error(path + " does not name its texture");
    bytes.replace(at, written.size(), "comment TextureFile " + resourceName + "\n");
    writeFileAtomically(path, bytes);
}

std::vector<std::string> listResourceNames(const std::string& plainFolder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(plainFolder))
        if (entry.is_regular_file())
            names.push_back(std::filesystem::relative(entry.path(), plainFolder).generic_string());
    // Directory iteration has no set order; sorting makes the list and the order of storing
    // repeatable.
    std::sort(names.begin(), names.end());
    return names;
}

void storeResources(const std::string& plainFolder, const std::string& resourceFolder, const std::string& owner)
{
    // The owner becomes a file name directly in the lists folder, so a slash would lead elsewhere.
    // The empty test must come first, as front() needs a character.
    if (owner.empty() || owner.find('/') != std::string::npos || owner.front() == '.')
        throw std::invalid_argument("Not a name for the owner of stored resources: \"" + owner + "\"");
    const std::vector<std::string> names = listResourceNames(plainFolder);
    const std::filesystem::path folder(resourceFolder);
    std::filesystem::create_directories(folder / storedListsFolder);
    const auto manager = InstalledResources::enciphered(resourceFolder);

    // The list goes first: a store of another owner running meanwhile then keeps every file this one writes.
    std::string list;
    for (const std::string& name : names)
        list +=
            std::filesystem::path((*manager).getResourcePath(name)).lexically_relative(folder).generic_string() + '\n';
    // A resource dropped since this owner's last store is missing from the new list, so
    // removeUnlisted deletes its file unless another owner names it.
    writeFileAtomically((folder / storedListsFolder / owner).string(), list);

    for (const std::string& name : names) {
        const std::string source = (std::filesystem::path(plainFolder) / name).string();
        const std::string stored = (*manager).getResourcePath(name);
        std::filesystem::remove(stored);
        (*manager).putResource(name, source);
        // A mismatch throws before the clean-up, so a failed store deletes no unlisted files,
        // though the new list and the files stored so far stay.
        const auto readBack = (*manager).getResource(name);
        if (!readBack->good() || readBack->extractData() != readFile(source))
            throw std::runtime_error("Cannot store the resource " + name + " as " + stored);
    }
    removeUnlisted(folder);
}

// The program's name serves as the owner, so it must pass the owner check: "tools/pack" or ".pack"
// would throw.
void storeResources(const ScratchFolder& plain, const std::string& resourceFolder)
{
    storeResources(plain.path(), resourceFolder, plain.program());
}

} // namespace vendrill::resources
