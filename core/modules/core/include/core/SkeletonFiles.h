#pragma once

// The skeleton file: little-endian int32 counts of joints N, bones E and vertices V, then N joint positions (three
// float32), E joint pairs (two int32), V bone-weight records (four float32) and V bone-index records (four int32).

#include <opencv2/core/matx.hpp>
#include <opencv2/core/types.hpp>

#include <iosfwd>
#include <string>
#include <vector>

/// Every bone names exactly two joints. Throws when the file cannot be written, leaving no partial file.
void saveSkeletonData(const std::string& path, const std::vector<cv::Point3f>& nodes,
                      const std::vector<std::vector<size_t>>& nodesFaces,
                      const std::vector<cv::Vec<float, 4>>& verticesBonesWeights,
                      const std::vector<cv::Vec<int, 4>>& verticesBonesIndices);
/// Replaces the lists by the file's content; a file whose counts do not fit its bytes throws and changes nothing.
void loadSkeletonData(const std::string& path, std::vector<cv::Point3f>& nodes,
                      std::vector<std::vector<size_t>>& nodesFaces,
                      std::vector<cv::Vec<float, 4>>& verticesBonesWeights,
                      std::vector<cv::Vec<int, 4>>& verticesBonesIndices);
void loadSkeletonData(std::istream& stream, std::vector<cv::Point3f>& nodes,
                      std::vector<std::vector<size_t>>& nodesFaces,
                      std::vector<cv::Vec<float, 4>>& verticesBonesWeights,
                      std::vector<cv::Vec<int, 4>>& verticesBonesIndices);
