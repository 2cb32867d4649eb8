#pragma once

#include "dnn/Net.h"

#include <string>
#include <string_view>

namespace vendrill {

/// Reads a whole network file over `graph`: records replace those of the same id, the rest stay. Throws
/// `std::runtime_error` for anything but whole, consistent records.
NetGraph readNetGraph(std::string_view bytes, NetGraph graph);

std::string writeNetGraph(const NetGraph& graph, int quant);

struct QuantisedBlob {
    cv::Mat codes;
    cv::Mat range; ///< 1 x 2 floats: the values of codes 0 and L - 1 mid-interval, (low, low) for equal weights.
};

QuantisedBlob quantise(const cv::Mat& weights, int bits);

} // namespace vendrill
