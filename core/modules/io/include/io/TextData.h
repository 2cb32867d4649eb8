#pragma once

// Small text files beside the models: word lists, float matrices of whitespace-separated numbers, and morph poses
// (words "name=value" giving blendshape weights).

#include <opencv2/core.hpp>

#include <istream>
#include <map>
#include <string>
#include <vector>

/// Appends the whitespace-separated words of the file. False when it cannot be opened.
bool loadLinesFromTextFile(const std::string& path, std::vector<std::string>& words);

/// Appends the words up to the stream's end. False when the stream has failed before or fails while reading.
bool loadLinesFromTextFile(std::istream& stream, std::vector<std::string>& words);

/// A rows x cols CV_32FC1 matrix read row by row. A missing number or a word that is not one fails a check.
cv::Mat loadFloatMatFromStream(std::istream& stream, int rows, int cols);
cv::Mat loadFloatMatFromStream(std::istream& stream, cv::Size size);
cv::Mat loadFloatMatFromCSV(const std::string& path, int rows, int cols);
cv::Mat loadFloatMatFromCSV(const std::string& path, cv::Size size);

/// One row per line, every number ("%g") followed by a space. Throws when the file cannot be written.
void saveFloatMatToCSV(const std::string& path, const cv::Mat& mat);

struct MorphPose {
    std::string name;                          ///< the file name without folder and extension
    std::map<std::string, float> coefficients; ///< weight per blendshape name
};

/// Adds the file's coefficients to `pose` (a later word of the same name wins). False when it cannot be opened.
bool loadMorphPose(const std::string& path, MorphPose& pose);
bool loadMorphPose(const std::vector<std::string>& words, MorphPose& pose);

/// The poses of the folder's ".txt" files, in ascending name order; `poses` is replaced.
void loadMorphPosesFromTextFiles(const std::string& folder, std::vector<MorphPose>& poses);
