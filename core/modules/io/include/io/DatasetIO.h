#pragma once

// Whole scanning datasets in one call. Every pointer is optional: a null one is neither read nor written.

#include "io/DatasetImporter.h"

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace vendrill {

/// Per-frame lists come out with one entry per test index ("testImages.txt", else the pose files), loaded in
/// parallel. Throws when the folder is empty, when a per-frame output is asked for and there are no indices, and
/// after the load when any frame failed (the others stay filled).
void importDataset(const std::string& datasetFolder, PinholeCamera* bgrCamera, PinholeCamera* depthCamera,
                   PoseRT* extrinsics, std::vector<cv::Mat>* images, std::vector<cv::Mat>* depths,
                   std::vector<cv::Mat>* masks_object, std::vector<cv::Mat>* masks_supportPlane,
                   std::vector<Pose>* poses, cv::Vec4f* plane, std::vector<int>* testIndices,
                   std::vector<cv::Mat>* normals, cv::Rect* faceRect,
                   const DatasetImporterParams& params = DatasetImporterParams());

/// Writes the layout `importDataset` reads, creating the folder and its parents. Every list given must have the
/// same length; colour images are RGBA or BGR, depths one channel of float metres, test indices distinct. Throws
/// before writing anything when the lengths differ, a colour image has another number of channels, a depth another
/// type, or a test index is negative or repeats, and when a file cannot be written.
void exportDataset(const std::string& datasetFolder, const PinholeCamera* bgrCamera, const PinholeCamera* depthCamera,
                   const PoseRT* extrinsics, const std::vector<cv::Mat>* rgbaImages, const std::vector<cv::Mat>* depths,
                   const std::vector<cv::Mat>* masks_object, const std::vector<cv::Mat>* masks_supportPlane,
                   const std::vector<Pose>* poses_cam2global, const cv::Vec4f* plane,
                   const std::vector<int>* testIndices, const cv::Rect* faceRect,
                   const DatasetImporterParams& params = DatasetImporterParams());

/// A raw capture folder whose rows are listed in "timeData.txt" ("imageTime depthTime") or, for key frames,
/// "timeImageData.txt" ("imageNumber imageTime depthTime"). Words that hold "/" are refused.
void importRawDataset(const std::string& folder, bool areKeyframes, std::vector<cv::Mat>* images,
                      std::vector<cv::Mat>* depths, std::vector<cv::Mat>* keyframeImages,
                      std::vector<double>* imageTimes, std::vector<double>* depthTimes, bool convertToRgba);

/// Adds (or removes) the sensor's bias of 0.0075 times the squared depth, in metres.
void compensateDepthBias(cv::Mat& depth32F, bool addBias);

} // namespace vendrill
