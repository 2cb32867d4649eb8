#include "base/FileSystem.h"

#include "base/Check.h"
#include "base/Process.h"
#include "base/Strings.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <opencv2/core.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

namespace vendrill {
namespace {

constexpr const char* separators = "/\\";
constexpr mode_t folderMode = 0775;

bool isDirectory(const std::string& path)
{
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

/// Opens a regular file (not a folder, which a stream would open) for binary reading at its end.
std::ifstream openAtEnd(const std::string& path)
{
    std::ifstream file;
    if (!isDirectory(path))
        file.open(path, std::ios::binary | std::ios::ate);
    return file;
}

/// The listing's own type when it has one, else the entry's status, not following links.
bool isListedDirectory(const std::string& folder, const dirent& entry)
{
    if (entry.d_type != DT_UNKNOWN)
        return entry.d_type == DT_DIR;
    struct stat status {};
    return lstat((folder + '/' + entry.d_name).c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

int runUtility(const char* name, std::vector<std::string> arguments)
{
    constexpr int notStarted = 127 << 8; // what a shell reports for a program it cannot run
    int status = notStarted;
    try {
        status = runProgram(arguments);
    } catch (const std::exception& e) {
        LOG(ERROR) << e.what();
    }
    if (status != 0)
        LOG(ERROR) << name << " of " << arguments[arguments.size() - 2] << " to " << arguments.back() << " failed: "
                   << (WIFEXITED(status) ? "exit code " + std::to_string(WEXITSTATUS(status))
                                         : "signal " + std::to_string(WTERMSIG(status)));
    return status;
}

} // namespace

std::string pathToFilename(const std::string& path)
{
    const size_t last = path.find_last_of(separators);
    return last == std::string::npos ? path : path.substr(last + 1);
}

std::string getDirectory(const std::string& path)
{
    const size_t last = path.find_last_of(separators);
    return last == std::string::npos ? path : path.substr(0, last);
}

std::string getParentDirectory(const std::string& path)
{
    const size_t last = path.find_last_of(separators);
    if (last == std::string::npos)
        return ".";
    return last == 0 ? path.substr(0, 1) : path.substr(0, last);
}

std::string getFilenameWithoutExtension(const std::string& path)
{
    std::string name = pathToFilename(path);
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos)
        name.resize(dot);
    return name;
}

std::string getFilenameExtension(const std::string& path)
{
    const size_t dot = path.rfind('.');
    return dot == std::string::npos ? path : path.substr(dot + 1);
}

std::string extractBasename(const std::string& path, const std::string& separatorSet)
{
    const size_t last = separatorSet.empty() ? std::string::npos : path.find_last_of(separatorSet);
    if (last == std::string::npos)
        return path;
    if (last + 1 < path.size())
        return path.substr(last + 1);
    const size_t end = path.find_last_not_of(separatorSet);
    if (end == std::string::npos)
        return {};
    const size_t before = path.find_last_of(separatorSet, end);
    const size_t begin = before == std::string::npos ? 0 : before + 1;
    return path.substr(begin, end - begin + 1);
}

bool doesFileExist(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

bool doesDirectoryExist(const std::string& path)
{
    return isDirectory(path);
}

void readLinesInFile(const std::string& path, std::vector<std::string>& lines)
{
    lines.clear();
    std::ifstream file;
    if (!isDirectory(path))
        file.open(path);
    if (!file.is_open())
        cv::error(cv::Error::StsBadArg, "Cannot open file " + path, "readLinesInFile", __FILE__, __LINE__);
    for (std::string line; std::getline(file, line);)
        lines.push_back(std::move(line));
}

void listContentInDirectory(const std::string& path, std::vector<std::string>* folders, std::vector<std::string>* files,
                            bool skipHidden)
{
    if (folders)
        folders->clear();
    if (files)
        files->clear();
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(path.c_str()), closedir);
    CHECK(dir != nullptr) << path;
    while (const dirent* entry = readdir(dir.get())) {
        if (skipHidden && entry->d_name[0] == '.')
            continue;
        std::vector<std::string>* list = isListedDirectory(path, *entry) ? folders : files;
        if (list)
            list->emplace_back(entry->d_name);
    }
    if (folders)
        std::sort(folders->begin(), folders->end());
    if (files)
        std::sort(files->begin(), files->end());
}

void listFilesInDirectory(const std::string& path, std::vector<std::string>& files)
{
    listContentInDirectory(path, nullptr, &files, true);
}

void listFoldersInDirectory(const std::string& path, std::vector<std::string>& folders)
{
    listContentInDirectory(path, &folders, nullptr, true);
}

std::streampos filesize(const char* path)
{
    std::ifstream file = openAtEnd(path);
    return file.is_open() ? file.tellg() : std::streampos(-1);
}

void makeDirectory(const std::string& path)
{
    if (isDirectory(path))
        return;
    int status = mkdir(path.c_str(), folderMode);
    const int error = errno;
    // Another thread or process may have made it since the test above.
    if (status != 0 && error == EEXIST && isDirectory(path))
        status = 0;
    CHECK_EQ(status, 0) << path << ": " << std::strerror(error);
}

void makeDirectoryWithParents(const std::string& path)
{
    std::string whole = path;
    if (whole.size() > 1 && whole.back() == '/')
        whole.pop_back();
    for (size_t slash = whole.find('/', 1); slash != std::string::npos; slash = whole.find('/', slash + 1))
        makeDirectory(whole.substr(0, slash));
    makeDirectory(whole);
}

void cleanDirectory(const std::string& path, bool removeSelf)
{
    std::vector<std::string> files, folders;
    listContentInDirectory(path, nullptr, &files, true);
    listContentInDirectory(path, &folders, nullptr, true);
    for (const std::string& file : files)
        unlink((path + '/' + file).c_str());
    for (const std::string& folder : folders)
        cleanDirectory(path + '/' + folder, true);
    if (removeSelf)
        rmdir(path.c_str());
}

// "--" ends the options, so that a path starting with '-' stays a path.
int moveFile(const std::string& from, const std::string& to)
{
    return runUtility("moveFile", {"mv", "--", from, to});
}

int copyFile(const std::string& from, const std::string& to)
{
    return runUtility("copyFile", {"cp", "--", from, to});
}

int copyDirectory(const std::string& from, const std::string& to)
{
    return runUtility("copyDirectory", {"cp", "-R", "--", from, to});
}

bool areFilesIdentical(const std::string& first, const std::string& second)
{
    if (pathToFilename(first) != pathToFilename(second)) {
        LOG(ERROR) << "Files " << first << " and " << second << " have different names";
        return false;
    }
    std::ifstream a = openAtEnd(first);
    std::ifstream b = openAtEnd(second);
    for (const auto& [file, path] : {std::pair{&a, &first}, std::pair{&b, &second}})
        if (!file->is_open()) {
            LOG(ERROR) << "Error: can't open file from " << *path << '\n';
            return false;
        }
    if (a.tellg() != b.tellg()) {
        LOG(ERROR) << "Files " << first << " and " << second << " have different size";
        return false;
    }
    a.seekg(0);
    b.seekg(0);
    return std::equal(std::istreambuf_iterator<char>(a), std::istreambuf_iterator<char>(),
                      std::istreambuf_iterator<char>(b), std::istreambuf_iterator<char>());
}

bool areFoldersIdentical(const std::string& first, const std::string& second)
{
    std::vector<std::string> firstFolders, firstFiles, secondFolders, secondFiles;
    listContentInDirectory(first, &firstFolders, &firstFiles, true);
    listContentInDirectory(second, &secondFolders, &secondFiles, true);

    if (firstFolders.size() != secondFolders.size()) {
        LOG(ERROR) << "Folders " << first << " and " << second << " have different number of folders";
        return false;
    }
    bool identical = true;
    for (size_t i = 0; i < firstFolders.size(); ++i) {
        if (firstFolders[i] != secondFolders[i]) {
            LOG(ERROR) << "Folders " << firstFolders[i] << " and " << secondFolders[i] << " have different names";
            return false;
        }
        if (identical)
            identical = areFoldersIdentical(pathJoin(first, firstFolders[i]), pathJoin(second, secondFolders[i]));
    }

    if (firstFiles.size() != secondFiles.size()) {
        LOG(ERROR) << "Folders " << first << " and " << second << " have different number of files";
        return false;
    }
    for (size_t i = 0; i < firstFiles.size(); ++i)
        if (!areFilesIdentical(pathJoin(first, firstFiles[i]), pathJoin(second, secondFiles[i]))) {
            LOG(ERROR) << firstFiles[i] << " and " << secondFiles[i] << " not identical\n";
            identical = false;
        }
    return identical;
}

} // namespace vendrill
