#pragma once

// Around the networks that predict face geometry: the fixed frame of a geometry network, point clouds from
// generated depth, and morphable-model coefficients from an external predictor program.

#include "utils/PinholeCamera.h"

#include <opencv2/core.hpp>

#include <string>

namespace vendrill {

/// The geometry network's image frame: its scale of a 5-megapixel picture, its input size and its face region.
float getModelScale();
cv::Size getModelSize();
cv::Rect getModelRoi();

/// One 3-D point per pixel of `depth` (in the camera's image geometry) and, when asked for, their normals.
void reconstructGeneratedPointCloud(PinholeCamera camera, const cv::Mat& depth, cv::Mat* points, cv::Mat* normals);

/// How the external predictor is run. All values come from the caller.
struct MorphableGeometryParams {
    cv::Size geometryRoiSize;       ///< the size of the picture the predictor takes
    std::string inputImageFilename; ///< under the work folder; its extension selects the format
    std::string scriptFolder;       ///< relative to the models folder
    std::string scriptFilename;
    std::string networkFilename; ///< relative to the models folder
    cv::Scalar paddingValue;     ///< colour of the columns added on both sides
    int delaySeconds;            ///< pause before and after the predictor runs
    std::string programName;     ///< runs the script, found on the search path; empty: the script runs itself
};

/// Pads `image` at both sides to the predictor's width, writes it to the work folder, runs the predictor with the
/// environment variables "network_file", "input_image" and "out_file", and reads the coefficients it leaves in
/// "pca_coeffs.csv". A predictor that cannot start or ends with a non-zero status is a failed check; a stale result
/// of an earlier run is removed first.
void predictMorphableParameters(const std::string& modelsFolder, const std::string& workFolder, const cv::Mat& image,
                                cv::Mat& parameters, const MorphableGeometryParams& params);

/// The numbers of a text file, up to the first token that is no number, as an N x 1 CV_32F column.
void loadParameters(const std::string& path, cv::Mat& parameters);

} // namespace vendrill
