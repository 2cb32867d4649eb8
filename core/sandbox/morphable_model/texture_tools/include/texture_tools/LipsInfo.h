#pragma once
#include "utils/PinholeCamera.h"
#include "utils/PoseRT.h"

#include <opencv2/core.hpp>
#include <vector>

namespace vendrill {
class Mesh;
}

/// The lips of a face image carried into texture space. `projectedPixels` holds the image position of every
/// lifted texel, `pixelIndices` each texel's slot there (-1 for none), row by row. `lipsMask` (CV_8UC1, texture
/// size) is 0 off the lips and grows to 255 a little inside them; `lipsColor` is the mean BGR of the lips in the
/// image. Throws for fewer than 68 landmarks or a slot outside `projectedPixels`.
void computeLipsMask(const cv::Mat& image, const std::vector<cv::Point2f>& landmarks, const cv::Size& textureSize,
                     const std::vector<cv::Point2f>& projectedPixels, const std::vector<int>& pixelIndices,
                     cv::Mat& lipsMask, cv::Scalar& lipsColor);

/// The older builder: the region grows by two pixels and the weight follows the normalised distance.
void computeLipsMaskLegacy(const cv::Mat& image, const std::vector<cv::Point2f>& landmarks, const cv::Size& textureSize,
                           const std::vector<cv::Point2f>& projectedPixels, const std::vector<int>& pixelIndices,
                           cv::Mat& lipsMask, cv::Scalar& lipsColor);

/// Finds the lips of a textured mesh through a rendering of it. Fill the camera, pose, rendering and its
/// landmarks (or call `precompute`), then `compute`. Any failure turns the object invalid for good; the results
/// of an invalid object are not to be used.
class LipsInfoComputer {
public:
    LipsInfoComputer();

    /// Renders the mesh and finds the face and its landmarks on the rendering.
    void precompute(const vendrill::Mesh& mesh);
    /// `textureMask` (CV_8UC1, texture size) selects the texels to look at: those neither 0 nor 85. Consumes the
    /// rendering and the landmarks.
    void compute(const vendrill::Mesh& mesh, const cv::Mat& textureMask);

    PinholeCamera camera;
    PoseRT pose;
    cv::Rect renderRect; ///< the part of the camera image `renderedImage` covers
    cv::Mat renderedImage;
    std::vector<cv::Point2f> landmarks2d; ///< 68, in `renderedImage` pixels
    cv::Mat lipsMask;
    cv::Scalar lipsColor{0, 0, 0, 0};
    bool isValid = true;
};
