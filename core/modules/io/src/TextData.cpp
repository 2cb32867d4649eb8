/*
 * Reads and writes plain text made of words parted by white space: word lists, float matrices and
 * morph poses given as name=value. The overloads that take a path open the file and pass the
 * stream or the words to the overload that parses them. Missing files give false for word lists
 * and poses, but fail a CHECK for matrices.
 */
#include "io/TextData.h"

#include "Common.h"

#include "base/FileSystem.h"
#include "base/Strings.h"

#include "base/Check.h"
#include "base/WholeFile.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace vendrill::io_detail;

bool loadLinesFromTextFile(const std::string& path, std::vector<std::string>& words)
{
    std::ifstream file(path);
    if (!file.is_open())
        return false;
    return loadLinesFromTextFile(file, words);
}

// Splits at any white space, not only at line ends, and appends to words without clearing it.
bool loadLinesFromTextFile(std::istream& stream, std::vector<std::string>& words)
{
    if (stream.fail())
        return false;
    std::string word;
    while (stream >> word)
        words.push_back(word);
    // Running out of words sets the fail bit as well, so only the bad bit tells a read error from
    // a normal end.
    return !stream.bad();
}

cv::Mat loadFloatMatFromStream(std::istream& stream, int rows, int cols)
{
    CHECK(rows > 0 && cols > 0);
    cv::Mat mat(rows, cols, CV_32FC1);
    for (int row = 0; row < rows; ++row)
        for (int col = 0; col < cols; ++col)
            CHECK(stream >> mat.at<float>(row, col))
                << "matrix text ends before element (" << row << ", " << col << ") or holds a word that is no number";
    return mat;
}

cv::Mat loadFloatMatFromStream(std::istream& stream, cv::Size size)
{
    // cv::Size holds the width first, so its height is passed as the row count.
    return loadFloatMatFromStream(stream, size.height, size.width);
}

cv::Mat loadFloatMatFromCSV(const std::string& path, int rows, int cols)
{
    std::ifstream fin(path);
    CHECK(fin.is_open()) << path;
    return loadFloatMatFromStream(fin, rows, cols);
}

cv::Mat loadFloatMatFromCSV(const std::string& path, cv::Size size)
{
    return loadFloatMatFromCSV(path, size.height, size.width);
}

void saveFloatMatToCSV(const std::string& path, const cv::Mat& mat)
{
    CHECK_EQ(mat.type(), CV_32FC1);
    vendrill::writeFileAtomically(path, [&](std::ostream& stream) {
        for (int row = 0; row < mat.rows; ++row) {
            for (int col = 0; col < mat.cols; ++col)
                stream << mat.at<float>(row, col) << ' ';
            stream << '\n';
        }
    });
}

bool loadMorphPose(const std::string& path, MorphPose& pose)
{
    std::vector<std::string> words;
    if (!loadLinesFromTextFile(path, words))
        return false;
    std::string name = vendrill::pathToFilename(path);
    // "smile.txt" gives the name "smile"; a name without a dot is kept whole.
    pose.name = name.substr(0, name.rfind('.'));
    return loadMorphPose(words, pose);
}

bool loadMorphPose(const std::vector<std::string>& words, MorphPose& pose)
{
    for (const std::string& word : words) {
        const size_t equals = word.find('=');
        if (equals == std::string::npos) {
            LOG(ERROR) << "Invalid line: " << word;
            continue;
        }
        // A repeated name keeps its last value, and text that is no number gives 0. Coefficients
        // already in pose stay unless named again.
        pose.coefficients[word.substr(0, equals)] = std::strtof(word.c_str() + equals + 1, nullptr);
    }
    return true;
}

void loadMorphPosesFromTextFiles(const std::string& folder, std::vector<MorphPose>& poses)
{
    poses.clear();
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        if (!entry.is_directory() && entry.path().filename().string().front() != '.')
            names.push_back(entry.path().filename().string());
    // A folder that cannot be opened yields an empty loop, so the error shows only here.
    CHECK(!error) << "cannot list " << folder << ": " << error.message();
    // Directory order is unspecified; sorting makes the order of the poses repeatable.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        if (!vendrill::endsWith(name, ".txt"))
            continue;
        MorphPose pose;
        if (loadMorphPose(pathJoin(folder, name), pose))
            poses.push_back(std::move(pose));
    }
}
