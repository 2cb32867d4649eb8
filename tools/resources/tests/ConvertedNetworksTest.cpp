/*
 * Checks converted networks numerically against an independent evaluation of their sources. For
 * each case, one random input goes both through our `Net` and, as a raw float file, through a
 * Python oracle, and the outputs are compared value by value. A scratch folder carries everything
 * between the two sides: plain copies of the resources, the input, and the oracle's results. The
 * oracle must therefore finish before its files are read back. Adding a network means adding a
 * `ConvertedCase`, plus support for its kind in the oracle.
 */
#include "dnn/Net.h"
#include "resource_system/ResourceManager.h"
#include "resource_system/ResourcePolicyEncrypted.h"
#include "resources/FaceNetworks.h"

#include <gtest/gtest.h>
#include <test_support/Commands.h>
#include <test_support/Files.h>

#include <filesystem>
#include <random>
#include <string_view>

namespace vendrill::resources {
namespace {

struct ConvertedCase {
    // Resource name including its folders; the test's own name is also cut from it, so it has to
    // yield a distinct one.
    const char* file;
    // Passed to the oracle as it stands. The prefix "gear" also selects the model folder, and
    // exactly "gearRace" adds the crop window.
    const char* kind;
    std::vector<int> inputShape;
    float low, high; // input values
    // Resource name of the mean shape the oracle needs, or null when the kind takes none.
    const char* meanShape;
    // The file is named without its ".raw" ending.
    std::vector<std::pair<std::string, std::string>> outputs; // our layer, the oracle's file
};

class ConvertedNetwork : public testing::TestWithParam<ConvertedCase> {};

/// The plain bytes of a built resource, read the way the library reads it, as a file in `folder`.
std::string plainCopy(const std::string& name, const test_support::TemporaryDirectory& folder)
{
    ResourceManagerFilesystem stored(
        FACE_RESOURCES, std::make_unique<ResourcePolicyEncrypted>(true, std::make_unique<ResourceEncryptor>()));
    // Only the last path component is kept, so `folder` needs no subfolders; two resources with
    // the same file name would overwrite each other here.
    const std::string path = folder / std::filesystem::path(name).filename().string();
    test_support::writeFile(path, stored.getResource(name)->extractData());
    return path;
}

// Each shipped network, adapters included, gives what the source graph gives when evaluated independently.
TEST_P(ConvertedNetwork, equalsItsSourceGraph)
{
    const ConvertedCase& c = GetParam();
    test_support::TemporaryDirectory scratch;
    Net net;
    ASSERT_TRUE(net.read(plainCopy(c.file, scratch).c_str()));
    cv::Mat input(c.inputShape, CV_32F);
    // The fixed seed repeats the same input on every run, so a failure can be reproduced.
    std::mt19937 random(11);
    std::uniform_real_distribution<float> value(c.low, c.high);
    // A freshly created `cv::Mat` is continuous, so one running index from the first element
    // covers all four dimensions.
    for (size_t k = 0; k < input.total(); ++k)
        input.ptr<float>()[k] = value(random);

    // Bare 32-bit floats in memory order, with no header: {1, 3, 192, 192} gives 110592 values, or
    // 442368 bytes. The shape is not in the file.
    test_support::writeFile(scratch / "input.raw",
                            std::string_view(reinterpret_cast<const char*>(input.data), input.total() * 4));
    // True for "gearGender" and "gearRace"; "grey" and "greyHeat" fall to the other folder.
    const bool gear = std::string_view(c.kind).starts_with("gear");
    // The order matters, since these arguments carry no option names: the optional mean shape and
    // crop window may only follow them.
    std::vector<std::string> arguments{CONVERTED_ORACLE, c.kind, gear ? GEAR_MODELS : HUMAN_MODELS,
                                       scratch / "input.raw", scratch.path()};
    if (c.meanShape)
        arguments.push_back(plainCopy(c.meanShape, scratch));
    if (std::string_view(c.kind) == "gearRace") {
        const CropWindow window = gearRaceWindow();
        for (const int value : {window.left, window.top, window.side})
            arguments.push_back(std::to_string(value));
    }
    const auto oracle = test_support::runPython(arguments);
    // Stops here on failure, printing the script's own output, because the result files read below
    // might not exist.
    ASSERT_EQ(oracle.exitCode, 0) << oracle.output;

    net.setInput(input, net.graph().inputNames.front());
    std::vector<std::string> layers;
    for (const auto& output : c.outputs)
        layers.push_back(output.first);
    // All layers are requested in one call, and `ours[i]` is matched to `c.outputs[i]` by
    // position.
    const std::vector<cv::Mat> ours = net.forward(layers);
    for (size_t i = 0; i < c.outputs.size(); ++i) {
        const std::string bytes = test_support::readFile(scratch / (c.outputs[i].second + ".raw"));
        // Must hold before the bytes are viewed as floats, or the matrix below could reach past
        // the end of the string.
        ASSERT_EQ(bytes.size(), ours[i].total() * 4) << c.outputs[i].first;
        // Wraps the bytes without copying, so `bytes` has to outlive `expected`. The cast only
        // satisfies the constructor; the data is just read.
        const cv::Mat expected(1, static_cast<int>(ours[i].total()), CV_32F, const_cast<char*>(bytes.data()));
        // The tolerance is relative for large outputs and absolute for small ones: a peak of 250
        // allows 0.25, while a peak of 0.4 still allows 0.001.
        const double scale = std::max(1.0, cv::norm(expected, cv::NORM_INF));
        // The infinity norm takes the largest single difference, so one wrong value fails the
        // layer however many others agree. Flattening to one row matches the shape of `expected`.
        EXPECT_LT(cv::norm(ours[i].reshape(1, 1), expected, cv::NORM_INF), 1e-3 * scale) << c.outputs[i].first;
    }
}

INSTANTIATE_TEST_SUITE_P(FaceAnalysis, ConvertedNetwork,
                         testing::Values(ConvertedCase{"face_analysis/danv2_stage1r.bin",
                                                       "colour",
                                                       {1, 3, 192, 192},
                                                       -1,
                                                       1,
                                                       "face_analysis/danv2_mean_shape1.csv",
                                                       {{"offsets", "offsets"}}},
                                         ConvertedCase{"face_analysis/danv2_stage2r.bin",
                                                       "colour",
                                                       {1, 3, 192, 192},
                                                       -1,
                                                       1,
                                                       "face_analysis/danv2_mean_shape2.csv",
                                                       {{"offsets", "offsets"}}},
                                         ConvertedCase{"face_analysis/dan1r.bin",
                                                       "grey",
                                                       {1, 1, 112, 112},
                                                       -1,
                                                       1,
                                                       "face_analysis/initLandmarks.csv",
                                                       {{"offsets", "offsets"}}},
                                         ConvertedCase{"face_analysis/dan2r.bin",
                                                       "greyHeat",
                                                       {1, 2, 112, 112},
                                                       -1,
                                                       1,
                                                       "face_analysis/initLandmarks.csv",
                                                       {{"offsets", "offsets"}}},
                                         ConvertedCase{"age_classification/network/model_rounded.bin",
                                                       "age",
                                                       {1, 3, 128, 128},
                                                       -1,
                                                       1,
                                                       nullptr,
                                                       {{"scores", "scores"}}},
                                         ConvertedCase{"gender_classification/network/model_rounded.bin",
                                                       "gearGender",
                                                       {1, 3, 128, 128},
                                                       -1,
                                                       1,
                                                       nullptr,
                                                       {{"scores", "scores"}}},
                                         ConvertedCase{"race_classification/network/model_rounded.bin",
                                                       "gearRace",
                                                       {1, 3, 256, 256},
                                                       -1,
                                                       1,
                                                       nullptr,
                                                       {{"scores", "scores"}}},
                                         ConvertedCase{"face_analysis/facenet.bin",
                                                       "detector",
                                                       {1, 3, 300, 300},
                                                       -120,
                                                       130,
                                                       nullptr,
                                                       {{"locations", "locations"}, {"confidences", "confidences"}}}),
                         [](const auto& info) {
                             std::string name = info.param.file;
                             // Under "face_analysis" the file names tell cases apart; elsewhere
                             // three files are all called "model_rounded.bin", so the leading
                             // folder has to.
                             name = name.substr(0, name.find('/')) == "face_analysis" ? name.substr(name.find('/') + 1)
                                                                                      : name;
                             // Cutting at the first dot or slash leaves "danv2_stage1r" or
                             // "age_classification": GoogleTest accepts only letters, digits and
                             // underscores, and needs each name to be unique in the suite.
                             return name.substr(0, name.find_first_of("./"));
                         });

} // namespace
} // namespace vendrill::resources
