#pragma once

#include <opencv2/core.hpp>

#include <map>
#include <string>
#include <vector>

namespace vendrill {

/// Which model a prediction runs and how named inputs and outputs map onto its layers. The address, signature and
/// input scale belong to a remote serving client; this library's manager does not read them.
struct DnnConfig {
    std::string serverAddress = "localhost:9000";
    std::string modelName = "texture";
    std::string signatureName = "predict";
    /// Name of the i-th input image.
    std::vector<std::string> inputNames{"inputs"};
    float inputScale = 1.f / 255.f;
    /// Model name to the resource that holds its network.
    std::map<std::string, std::string> modelFiles{{"geometry", "geometry_model.bin"}};
    /// Model name to (input name to network input).
    std::map<std::string, std::map<std::string, std::string>> inputLayers{{"geometry", {{"inputs", "input_1"}}}};
    /// Model name to (output name to layer output); an empty layer name is the final output, transposed.
    std::map<std::string, std::map<std::string, std::string>> outputLayers{
        {"geometry", {{"fov", "dense_fov/MatMul"}, {"scores", ""}}}};
};

/// Runs one model on a list of images and returns named outputs. Nothing is cached between calls.
class DnnManager {
public:
    virtual ~DnnManager() = default;
    /// The output of the first output name in byte order.
    virtual void dnnPredict(const cv::Mat& input, const DnnConfig& config, cv::Mat& output);
    /// Stores one matrix per configured output name; other entries of `outputs` stay.
    virtual void dnnPredict(const std::vector<cv::Mat>& inputs, const DnnConfig& config,
                            std::map<std::string, cv::Mat>& outputs) = 0;
    virtual void preloadModel(const std::string&, const std::string&) {}
};

/// The manager that runs models on the computer-vision library's network module. The caller owns it.
DnnManager* createDnnManager();

} // namespace vendrill
