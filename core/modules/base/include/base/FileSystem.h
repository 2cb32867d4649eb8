#pragma once

// Files and folders. Paths are byte strings that are never normalised; the splitting helpers take both '/' and '\'
// as separators. Listings hold bare entry names, sorted byte by byte.

#include <iosfwd>
#include <string>
#include <vector>

namespace vendrill {

/// The text after the last separator; the whole path when it has none.
std::string pathToFilename(const std::string& path);

/// The text before the last separator. A path without one is returned whole, so a bare name is its own "folder":
/// use `getParentDirectory` to find where a file lies.
std::string getDirectory(const std::string& path);

/// The folder that holds the entry at `path`: "." for a bare name, "/" for an entry of the root.
std::string getParentDirectory(const std::string& path);

/// The file name without the text from its last '.' on.
std::string getFilenameWithoutExtension(const std::string& path);

/// The text after the last '.' anywhere in the path, or the whole path when it has no '.'.
std::string getFilenameExtension(const std::string& path);

/// The last component, where every character of `separators` separates and trailing separators are ignored.
std::string extractBasename(const std::string& path, const std::string& separators);

/// Whether anything exists at the path, folders included (a dangling symbolic link does not count).
bool doesFileExist(const std::string& path);
bool doesDirectoryExist(const std::string& path);

/// The lines of a text file without their line feeds. Throws `cv::Exception` when the file cannot be opened.
void readLinesInFile(const std::string& path, std::vector<std::string>& lines);

/// Lists one folder into whichever vectors are given. Symbolic links count as files. A folder that cannot be opened
/// fails a check.
void listContentInDirectory(const std::string& path, std::vector<std::string>* folders, std::vector<std::string>* files,
                            bool skipHidden);
void listFilesInDirectory(const std::string& path, std::vector<std::string>& files);
void listFoldersInDirectory(const std::string& path, std::vector<std::string>& folders);

/// The size of a regular file as a stream position, or position -1 when it cannot be opened or is a folder.
std::streampos filesize(const char* path);

/// Makes one folder (mode 0775) unless it exists. Fails a check when it cannot.
void makeDirectory(const std::string& path);

/// Makes the folder and every missing folder above it.
void makeDirectoryWithParents(const std::string& path);

/// Deletes the visible content, depth first, and the folder itself when `removeSelf` is set. Hidden entries, and
/// the folders that hold them, stay; symbolic links are deleted, never followed.
void cleanDirectory(const std::string& path, bool removeSelf);

/// These run the system's move and copy programs and return their wait status (0 on success); a failure is logged.
int moveFile(const std::string& from, const std::string& to);
int copyFile(const std::string& from, const std::string& to);
int copyDirectory(const std::string& from, const std::string& to);

/// Whether two files have the same name and the same bytes; a difference is logged.
bool areFilesIdentical(const std::string& first, const std::string& second);

/// Whether two folder trees hold the same names and identical files; differences are logged.
bool areFoldersIdentical(const std::string& first, const std::string& second);

} // namespace vendrill
