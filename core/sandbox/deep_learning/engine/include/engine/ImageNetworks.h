#pragma once

// Image-to-image and hair networks of fixed topology over converted layer records: smile removal, hair segmentation,
// the haircut classifier and portrait relighting.

#include "engine/NetFile.h"

#include <opencv2/core.hpp>

#include <string>

namespace vendrill {

constexpr size_t smile_network_layers = 59;
constexpr size_t unet_layers = 44;
constexpr size_t haircut_classifier_layers = 16;

/// `image`: continuous CV_8UC3 (blue, green, red) with even sides, 512 x 512 for the shipped network. `imageOut`: a new
/// CV_8UC3 of the same size. Records that disagree with the topology or the image throw `CheckFailure`.
void mxnet_predict_smile_removal(const fvec<net_layer>& layers, const cv::Mat& image, cv::Mat& imageOut,
                                 const char* debugFolder);

/// The next three read the network resource `name` on every call. `debugFolder`: null, or a folder whose "netin.bin"
/// holds reference inputs to compare each layer with.

/// Hair probability of every pixel: CV_32FC1 with `probability`, else CV_8UC1 scaled to 0..255.
void mxnet_segment_haircut(const std::string& name, const cv::Mat& image, cv::Mat& out, bool probability,
                           const char* debugFolder);
/// One score per haircut (1 x R CV_32FC1) of a face crop and its CV_8UC1 hair mask of the same size.
void mxnet_classify_haircut(const std::string& name, const cv::Mat& image, const cv::Mat& mask, cv::Mat& out,
                            const char* debugFolder);
/// The portrait without its lighting, CV_8UC3 of the image's size.
void mxnet_relight_portrait(const std::string& name, const cv::Mat& image, cv::Mat& out, const char* debugFolder);

} // namespace vendrill
