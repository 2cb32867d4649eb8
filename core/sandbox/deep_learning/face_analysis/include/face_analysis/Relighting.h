#pragma once

#include <opencv2/core.hpp>

namespace vendrill {

/// Takes the lighting out of a face picture (CV_8UC3, any size) in place with the relighting network
/// "relighting/net_small_qntz.bin". The network sees the picture at 256 x 256; only the change it makes there is
/// carried to the picture, which keeps its own detail.
void relightPortrait(cv::Mat& image);

} // namespace vendrill
