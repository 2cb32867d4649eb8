#pragma once

// Reading a trained graph from its JSON topology and weight files (the layout of the open face models), and
// rebuilding it from our network's layers. Tensors of the graph are height x width x channels; ours are
// channels x height x width, so weights are transposed and reshapes keep the graph's element order.

#include "dnn/Net.h"

#include <json/value.h>

#include <map>
#include <string>
#include <vector>

namespace vendrill::resources {

struct GraphModel {
    Json::Value nodes;
    /// Weights by node name, in the graph's own shapes: CV_32F, or CV_32S for integer constants.
    std::map<std::string, cv::Mat> constants;
};

/// Reads "<name>.json" and the weight files it lists beside it. Throws `std::runtime_error` for anything it cannot
/// read or does not know.
GraphModel loadGraphModel(const std::string& jsonPath);

/// A tensor of the graph held by one of our layers' outputs.
struct GraphTensor {
    LayerPin pin;
    /// The graph's shape of it: (1, height, width, channels) while `spatial`, the graph's reshaped shape after.
    std::vector<int> shape;
    bool spatial = true;
};

/// Adds the graph's layers to `net`, fed by `input` (1 x channels x height x width), with `prefix` before every
/// layer name. Returns the graph's tensors by node name; the graph's outputs come in the graph's element order.
std::map<std::string, GraphTensor> addGraph(Net& net, const GraphModel& graph, const GraphTensor& input,
                                            const std::string& prefix);

// The layers that bring an image to a graph's input.

/// A 1 x 1 convolution of three channels: out[c] = sum over k of gains(c, k) in[k], plus offsets[c] (3 x 3 gains, 3
/// offsets). Returns the layer's id.
int addColourMap(Net& net, const std::string& name, const cv::Mat& gains, const cv::Mat& offsets, LayerPin input);
/// A bilinear resize to side x side pixels, named "resize". Returns the layer's id.
int addSquareResize(Net& net, int side, LayerPin input);

} // namespace vendrill::resources
