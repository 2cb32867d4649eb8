#pragma once

#include <opencv2/dnn/dnn.hpp>

#include <string>

namespace vendrill {

/// Registers our convolution, fully connected, pooling and resizing layers under private type names, once.
void registerNetLayers();

/// The factory type that builds a record of the given stored type.
std::string factoryType(const std::string& storedType);

/// Parameter that hands a record's fast-path flag to its layer.
inline constexpr const char* newModeKey = "vendrill_new_mode";

/// Parameter of a convolution that takes a second input of its output's shape and adds it to its sums before the
/// activation: a convolution and the residual sum that was its only reader, made one layer.
inline constexpr const char* residualKey = "vendrill_residual";

/// Prefix of the parameters, blobs included, of a depthwise convolution made one layer with the 1 x 1 convolution
/// and residual sum that alone read it, where the sum adds the depthwise layer's own input: the layer is fed by that
/// input alone, and adds it as its residual.
inline constexpr const char* depthwisePrefix = "vendrill_depthwise.";

/// Adds the depthwise layer's parameters to `params` under `depthwisePrefix`, and its blobs after those of `params`.
void addDepthwiseParams(cv::dnn::LayerParams& params, const cv::dnn::LayerParams& depthwise);

} // namespace vendrill
