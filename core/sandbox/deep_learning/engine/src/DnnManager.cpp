#include "engine/DnnManager.h"

#include "base/Check.h"
#include "dnn/Net.h"
#include "resource_system/ResourceManager.h"

#include <opencv2/dnn.hpp>

#include <stdexcept>

namespace vendrill {
namespace {

class DnnManagerOpenCV final : public DnnManager {
public:
    using DnnManager::dnnPredict;
    void dnnPredict(const std::vector<cv::Mat>& inputs, const DnnConfig& config,
                    std::map<std::string, cv::Mat>& outputs) override;
};

void DnnManagerOpenCV::dnnPredict(const std::vector<cv::Mat>& inputs, const DnnConfig& config,
                                  std::map<std::string, cv::Mat>& outputs)
{
    const int64 start = cv::getTickCount();
    const std::string& resourceName = config.modelFiles.at(config.modelName);
    const auto& inputLayers = config.inputLayers.at(config.modelName);
    const auto& outputLayers = config.outputLayers.at(config.modelName);
    if (inputs.size() > config.inputNames.size())
        throw std::out_of_range(std::to_string(inputs.size()) + " inputs for " +
                                std::to_string(config.inputNames.size()) + " input names");
    if (outputLayers.empty())
        throw std::out_of_range("Model \"" + config.modelName + "\" names no outputs");

    Net net;
    {
        std::string bytes = ResourceManager::getInstance()->getResource(resourceName)->extractData();
        CHECK(net.read(bytes.data(), bytes.size())) << "no network in " << resourceName;
        // Only one copy of the weights while the network runs.
        std::string().swap(bytes);
    }
    for (size_t i = 0; i < inputs.size(); ++i) {
        const cv::Mat blob = cv::dnn::blobFromImage(inputs[i], 1.0, inputs[i].size(), cv::Scalar(), true, false);
        net.setInput(blob, inputLayers.at(config.inputNames[i]));
    }
    std::vector<std::string> named;
    for (const auto& [key, layer] : outputLayers)
        if (!layer.empty())
            named.push_back(layer);
    // Named outputs must be asked for in the same pass.
    net.keepOutputs(named);
    const cv::Mat last = net.forward();
    std::map<std::string, cv::Mat> results;
    for (const auto& [key, layer] : outputLayers)
        results[key] = layer.empty()
                           ? cv::Mat(last.reshape(1, static_cast<int>(last.total() / last.size[last.dims - 1])).t())
                           : net.getBlob(layer);
    for (auto& [key, value] : results)
        outputs[key] = value;
    LOG(INFO) << "opencv inference time: " << (cv::getTickCount() - start) / cv::getTickFrequency() << "s";
}

} // namespace

void DnnManager::dnnPredict(const cv::Mat& input, const DnnConfig& config, cv::Mat& output)
{
    std::map<std::string, cv::Mat> outputs;
    dnnPredict(std::vector<cv::Mat>{input}, config, outputs);
    CHECK(!outputs.empty()) << "the model gave no output";
    output = outputs.begin()->second;
}

DnnManager* createDnnManager()
{
    return new DnnManagerOpenCV();
}

} // namespace vendrill
