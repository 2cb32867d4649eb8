#pragma once

// The two head geometry networks of fixed topology over converted layer records: a picture of the head becomes a
// colour image of its size and a three-channel map at half its size.

#include "engine/NetFile.h"

#include <opencv2/core.hpp>

namespace vendrill {

/// Records of the full network (read from "net.bin" or "netc.bin") and of the reduced one ("net_fast.bin").
constexpr size_t head_network_layers = 59;
constexpr size_t fast_head_network_layers = 69;

/// The full network. `image`: continuous CV_8UC3 (blue, green, red) with even sides, 512 x 512 for the shipped
/// networks. `imageOut`: CV_8UC3 of the image's size; `mapOut`: CV_32FC3 at half the size, each value in 0..1.
/// Returns -1 when the work tensors cannot be allocated. Records that disagree with the topology or the image throw
/// `CheckFailure` naming the step. `debugFolder` is not read.
int mxnet_predict_head(const fvec<net_layer>& layers, const cv::Mat& image, cv::Mat& imageOut, cv::Mat& mapOut,
                       const char* debugFolder);
/// The reduced network with its second head for the map; otherwise as `mxnet_predict_head`.
int mxnet_predict_head_fast(const fvec<net_layer>& layers, const cv::Mat& image, cv::Mat& imageOut, cv::Mat& mapOut,
                            const char* debugFolder);

} // namespace vendrill
