/*
 * Feeds one random image both to a network converted from a graph model and to a Python evaluation
 * of the same model file, and compares the named outputs within a tolerance. The two sides
 * exchange raw float files in a temporary folder, so the input must be written before the script
 * runs and the results read after it. A second test expects exceptions for weights cut short, a
 * missing file and an operation that cannot be converted.
 */
#include "resources/GraphModel.h"

#include <gtest/gtest.h>
#include <test_support/Commands.h>
#include <test_support/Files.h>

#include <algorithm>
#include <fstream>
#include <random>

namespace vendrill::resources {
namespace {

struct GraphCase {
    const char* model;
    int side;
    std::vector<std::string> outputs;
};

// A wrong file size is recorded as a failure but does not stop the test: the copy takes the
// smaller of the two sizes, and values the file lacks stay zero.
cv::Mat readRaw(const std::string& path, size_t count)
{
    const std::string bytes = test_support::readFile(path);
    EXPECT_EQ(bytes.size(), count * sizeof(float)) << path;
    cv::Mat values(1, static_cast<int>(count), CV_32F, cv::Scalar(0));
    std::memcpy(values.data, bytes.data(), std::min(bytes.size(), count * sizeof(float)));
    return values;
}

class ConvertedGraph : public testing::TestWithParam<GraphCase> {};

// Our layers, fed a seeded random image, give what an independent evaluation of the source graph gives.
TEST_P(ConvertedGraph, equalsTheSourceGraph)
{
    const GraphCase& c = GetParam();
    const std::string modelPath = std::string(HUMAN_MODELS) + "/" + c.model + ".json";
    const GraphModel model = loadGraphModel(modelPath);
    Net net;
    net.setInputNames({"input"});
    const auto tensors = addGraph(net, model, GraphTensor{{0, 0}, {1, c.side, c.side, 3}, true}, "");

    // The fixed seed gives the same image on every run, so a mismatch can be repeated.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> value(-1.f, 1.f);
    cv::Mat image(std::vector<int>{1, 3, c.side, c.side}, CV_32F);
    for (size_t k = 0; k < image.total(); ++k)
        image.ptr<float>()[k] = value(random);
    // The net takes whole planes one after another, the graph takes the three channels of each
    // pixel together. With side 256 a plane has 65536 values, so channel 1 of pixel 2 moves from
    // index 65538 to index 7.
    std::vector<float> graphOrder(image.total());
    const size_t plane = static_cast<size_t>(c.side) * c.side;
    for (size_t channel = 0; channel < 3; ++channel)
        for (size_t p = 0; p < plane; ++p)
            graphOrder[p * 3 + channel] = image.ptr<float>()[channel * plane + p];

    test_support::TemporaryDirectory folder;
    test_support::writeFile(folder / "input.raw",
                            std::string_view(reinterpret_cast<const char*>(graphOrder.data()), graphOrder.size() * 4));
    std::vector<std::string> arguments{GRAPH_ORACLE,           modelPath, folder / "input.raw", std::to_string(c.side),
                                       std::to_string(c.side), "3",       folder.path()};
    arguments.insert(arguments.end(), c.outputs.begin(), c.outputs.end());
    const auto oracle = test_support::runPython(arguments);
    ASSERT_EQ(oracle.exitCode, 0) << oracle.output;

    net.setInput(image, "input");
    std::vector<std::string> layerNames;
    // Outputs are named after graph nodes, while forward wants the net's own layer names; the
    // first part of the tensor's pin is the layer's id, which leads to that name.
    for (const auto& output : c.outputs)
        layerNames.push_back(net.graph().layers.at(tensors.at(output).pin.first).name);
    const std::vector<cv::Mat> ours = net.forward(layerNames);
    for (size_t i = 0; i < c.outputs.size(); ++i) {
        std::string file = c.outputs[i];
        // A slash would name a subfolder, so gender_pred/Sigmoid is read from
        // gender_pred_Sigmoid.raw.
        std::replace(file.begin(), file.end(), '/', '_');
        const cv::Mat expected = readRaw(folder / (file + ".raw"), ours[i].total());
        const cv::Mat got = ours[i].reshape(1, 1);
        // The tolerance grows with the largest expected value but not below 1e-3: a peak of 50
        // allows 0.05, a peak of 0.2 still 0.001. The check for a non-zero sum keeps two all-zero
        // results from counting as agreement.
        const double scale = std::max(1.0, cv::norm(expected, cv::NORM_INF));
        EXPECT_GT(cv::norm(expected, cv::NORM_L1), 0) << c.outputs[i];
        EXPECT_LT(cv::norm(got, expected, cv::NORM_INF), 1e-3 * scale) << c.outputs[i];
    }
}

INSTANTIATE_TEST_SUITE_P(
    OpenFaceModels, ConvertedGraph,
    testing::Values(GraphCase{"blazeface", 256, {"Identity", "Identity_1", "Identity_2", "Identity_3"}},
                    GraphCase{"facemesh", 192, {"Identity", "Identity_1", "Identity_2"}},
                    GraphCase{"faceres", 224, {"gender_pred/Sigmoid", "age_pred/Softmax"}}),
    [](const auto& info) { return std::string(info.param.model); });

TEST(GraphModel, refusesWhatItCannotRead)
{
    test_support::TemporaryDirectory folder;
    test_support::writeFile(folder / "cut.json",
                            R"({"modelTopology": {"node": []}, "weightsManifest": [{"paths": ["w.bin"],
                                "weights": [{"name": "k", "shape": [4], "dtype": "float32"}]}]})");
    // Four float32 weights need 16 bytes; the file holds 12.
    test_support::writeFile(folder / "w.bin", std::string(12, '\0'));
    EXPECT_THROW(loadGraphModel(folder / "cut.json"), std::runtime_error);
    EXPECT_THROW(loadGraphModel(folder / "missing.json"), std::runtime_error);

    test_support::writeFile(folder / "odd.json", R"({"modelTopology": {"node": [
        {"name": "input", "op": "Placeholder"}, {"name": "odd", "op": "Softplus", "input": ["input"]}]},
        "weightsManifest": []})");
    Net net;
    net.setInputNames({"input"});
    EXPECT_THROW(addGraph(net, loadGraphModel(folder / "odd.json"), GraphTensor{{0, 0}, {1, 4, 4, 3}, true}, ""),
                 std::runtime_error);
}

} // namespace
} // namespace vendrill::resources
