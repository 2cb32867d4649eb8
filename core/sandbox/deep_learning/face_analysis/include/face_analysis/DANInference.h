#pragma once

// The first-generation landmark network of the face tracker: stage 1 regresses 68 landmarks from a grey face crop,
// stage 2 refines them on the crop warped onto the initial shape, with a heat map of them as a second channel.
//
// A six-float transform (t0, t1, t2, t3, t4, t5) maps (x, y) to (t0 x + t1 y + t4, t2 x + t3 y + t5). A landmark
// array is 136 floats x0, y0, ..., x67, y67.

#include "dnn/Net.h"

#include <array>

namespace vendrill {

class DANInference {
public:
    /// "face_analysis/dan1r.bin", "face_analysis/dan2r.bin" and "face_analysis/initLandmarks.csv", 112 x 112.
    DANInference();
    /// Resource names; an empty network name leaves that stage out. A named network that is delivered but holds no
    /// network is refused, naming the resource.
    DANInference(const char* stage1, const char* stage2, const char* initialLandmarks, cv::Size inputSize);

    /// Landmarks of the face in `image` (8-bit, any channel count) in image pixels, pixel j's centre at j + 0.5 as
    /// the network places them; the part of the box outside the image is black.
    void infer(const cv::Mat& image, const cv::Rect& face, float* landmarks, bool usePyramidalResize,
               bool firstStageOnly);
    /// Both stages on the image padded with grey to hold the box; 1 x 68 CV_32FC2.
    void inferSingle(const cv::Mat& image, const cv::Rect& face, cv::OutputArray landmarks, bool padImage,
                     bool usePyramidalResize);
    /// The mean over six boxes around the face with `useAveraging`; `medianStdDev` (averaging only) gets the spread.
    void infer(const cv::Mat& image, const cv::Rect& face, cv::OutputArray landmarks, bool padImage, bool useAveraging,
               bool usePyramidalResize, float* medianStdDev);
    /// Both stages on an input already shrunk to the input size and normalised (one channel, CV_32F).
    void _infer(cv::Mat& input, float* landmarks, bool firstStageOnly);

private:
    Net stage1Net;
    Net stage2Net;
    std::array<float, 136> initLandmarks{};
    cv::Size inputSize;
    bool withStage1 = false;
    bool withStage2 = false;
};

/// The least-squares similarity that moves the n points `from` onto `to`.
void get_affine_trans(float* transform, const float* from, const float* to, size_t n);
/// `to` may be `from`.
void transform_landmarks(const float* transform, const float* from, float* to, size_t n);
/// The inverse of a similarity; six zeros for one of zero scale.
void trans_inv(float* transform, float* inverse);
/// Bilinear samples of `source` (CV_32FC1, at least 2 x 2) at the transformed positions of an n x n grid.
void warp_affine(const cv::Mat& source, float* target, int n, const float* transform);
/// 1 / (1 + distance to the nearest of n points), the points held inside [8, rows - 9].
void get_heatmap(const cv::Mat& heatmap, float* points, size_t n);

} // namespace vendrill
