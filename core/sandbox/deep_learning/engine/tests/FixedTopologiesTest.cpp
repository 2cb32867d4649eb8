/*
 * Runs whole networks on small generated examples and holds their outputs against those of a numpy
 * reference. The Python script named by ENGINE_ORACLE writes the network, the picture and the
 * expected arrays into a temporary folder; the tests then load these files, run the engine and
 * compare within a tolerance. The parameterised test covers one topology per run. The two tests
 * after it take only the head network, damage its records or its picture one at a time, and check
 * that the engine answers with a CheckFailure or still runs.
 */
#include "base/Check.h"
#include "engine/HeadNetworks.h"
#include "engine/ImageNetworks.h"

#include <gtest/gtest.h>
#include <resource_system/InstalledResources.h>
#include <test_support/Commands.h>
#include <test_support/Files.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

namespace vendrill {
namespace {

/// A small network of one topology with seeded random weights (float, 8-bit and 16-bit layers, non-zero offsets that
/// reach past the borders), made by the numpy reference together with its expected outputs.
class FixedTopology : public testing::TestWithParam<const char*> {
protected:
    // A fatal assertion here makes googletest skip the test body, so no topology runs on a missing
    // or partly loaded picture.
    void SetUp() override
    {
        const auto made = test_support::runPython({ENGINE_ORACLE, GetParam(), "7", folder_.path()});
        ASSERT_EQ(made.exitCode, 0) << made.output;
        std::istringstream size(test_support::readFile(folder_ / "size.txt"));
        size >> rows_ >> cols_;
        image_ = cv::Mat(rows_, cols_, CV_8UC3);
        const std::string pixels = test_support::readFile(folder_ / "image.raw");
        // The copy below takes its length from the file, so the size has to match rows x cols x 3
        // before any byte is written into the freshly allocated matrix.
        ASSERT_EQ(pixels.size(), image_.total() * 3);
        std::memcpy(image_.data, pixels.data(), pixels.size());
    }

    // Parses net.bin anew on each call, so every caller owns its own copy of the network. The
    // topologies that take a file name do not go through here.
    fvec<net_layer> layers()
    {
        std::ifstream in(folder_ / "net.bin", std::ios::binary);
        fvec<net_layer> read;
        read_net(in, read, nullptr, 1);
        return read;
    }

    template <typename T>
    cv::Mat expected(const char* file, int type, int rows, int cols)
    {
        const std::string bytes = test_support::readFile(folder_ / file);
        cv::Mat values(rows, cols, type);
        // ASSERT_EQ cannot be used in a function that returns a value. A wrong size is therefore
        // only recorded, and the minimum below keeps the copy inside the matrix. If the file is
        // too short, the rest of the matrix stays uninitialised.
        EXPECT_EQ(bytes.size(), values.total() * values.elemSize()) << file;
        std::memcpy(values.data, bytes.data(), std::min(bytes.size(), values.total() * values.elemSize()));
        return values;
    }

    // The largest single difference over all elements and channels decides. Type and size come
    // first because cv::norm needs matching arrays; a fatal failure here leaves only this helper,
    // and the calling test goes on.
    static void expectWithin(const cv::Mat& actual, const cv::Mat& wanted, double tolerance, const char* what)
    {
        ASSERT_EQ(actual.type(), wanted.type()) << what;
        ASSERT_EQ(actual.size(), wanted.size()) << what;
        EXPECT_LE(cv::norm(actual, wanted, cv::NORM_INF), tolerance) << what;
    }

    test_support::TemporaryDirectory folder_;
    // Has to follow folder_, whose path it takes when it is constructed. The topologies that pass
    // the bare name "net.bin" rely on it to have that name found in the folder.
    const vendrill::InstalledResources resources_{folder_.path()};
    int rows_ = 0, cols_ = 0;
    cv::Mat image_;
};

// The parameter selects the engine function and also tells the script which network to build.
// 8-bit pictures may differ by one level, float outputs by 1e-3.
TEST_P(FixedTopology, equalsTheNumpyForwardPass)
{
    const std::string topology = GetParam();
    if (topology == "head" || topology == "fast_head") {
        const fvec<net_layer> network = layers();
        cv::Mat colour, map;
        const int result = topology == "head" ? mxnet_predict_head(network, image_, colour, map, nullptr)
                                              : mxnet_predict_head_fast(network, image_, colour, map, nullptr);
        ASSERT_EQ(result, 0);
        expectWithin(colour, expected<uint8_t>("colour.raw", CV_8UC3, rows_, cols_), 1, "colour");
        // The map has half the picture's sides, so a 16 x 16 picture gives an 8 x 8 map.
        expectWithin(map, expected<float>("map.raw", CV_32FC3, rows_ / 2, cols_ / 2), 1e-3, "map");
    } else if (topology == "smile") {
        cv::Mat colour;
        mxnet_predict_smile_removal(layers(), image_, colour, nullptr);
        expectWithin(colour, expected<uint8_t>("colour.raw", CV_8UC3, rows_, cols_), 1, "colour");
    } else if (topology == "segment") {
        cv::Mat probability, mask;
        // A debug folder without reference inputs runs the network without comparisons.
        testing::internal::CaptureStdout();
        mxnet_segment_haircut("net.bin", image_, probability, true, folder_.path().c_str());
        EXPECT_EQ(testing::internal::GetCapturedStdout().find("maxd"), std::string::npos);
        const cv::Mat wanted = expected<float>("mask.raw", CV_32FC1, rows_, cols_);
        expectWithin(probability, wanted, 1e-3, "probability");
        // With false as the fourth argument the result is an 8-bit mask instead of float
        // probabilities. The reference is scaled to match: 0.25 becomes 63.75 and is rounded to
        // 64, and the tolerance of 1 allows for rounding the other way.
        mxnet_segment_haircut("net.bin", image_, mask, false, nullptr);
        cv::Mat scaled;
        wanted.convertTo(scaled, CV_8U, 255);
        expectWithin(mask, scaled, 1, "mask");
    } else if (topology == "relight") {
        // Every ordinary layer's input is compared with the reference's.
        cv::Mat colour;
        testing::internal::CaptureStdout();
        mxnet_relight_portrait("net.bin", image_, colour, folder_.path().c_str());
        // The comparisons are only visible as printed text, so the captured output is searched
        // line by line. "maxd = " has 7 characters, hence the number starts at at + 7.
        std::istringstream printed(testing::internal::GetCapturedStdout());
        int compared = 0;
        for (std::string line; std::getline(printed, line);)
            if (const size_t at = line.find("maxd = "); at != std::string::npos) {
                ++compared;
                EXPECT_LT(std::stod(line.substr(at + 7)), 1e-4) << line;
            }
        // Without this count the loop above would also pass if nothing had been compared.
        // Deformable layers have no reference input, which leaves 44 - 15 = 29.
        EXPECT_EQ(compared, 29) << "44 layers, 15 of them deformable";
        expectWithin(colour, expected<uint8_t>("colour.raw", CV_8UC3, rows_, cols_), 1, "colour");
    } else {
        // Every name not handled above ends here, so a new topology needs its own branch before
        // this one.
        const cv::Mat mask = expected<uint8_t>("mask.raw", CV_8UC1, rows_, cols_);
        cv::Mat scores;
        mxnet_classify_haircut("net.bin", image_, mask, scores, nullptr);
        const std::string bytes = test_support::readFile(folder_ / "scores.raw");
        // The number of scores is taken from the file at four bytes each: 20 bytes would mean a
        // single row of 5. The size check in expectWithin then holds the engine to that number.
        expectWithin(scores, expected<float>("scores.raw", CV_32FC1, 1, static_cast<int>(bytes.size() / 4)), 1e-3,
                     "scores");
    }
}

// Each case breaks one thing and looks for the part of the message that names it, so a refusal for
// some other reason does not pass.
TEST(HeadNetwork, refusesRecordsThatDisagreeWithTheTopologyOrThePicture)
{
    test_support::TemporaryDirectory folder;
    const auto made = test_support::runPython({ENGINE_ORACLE, "head", "3", folder.path()});
    ASSERT_EQ(made.exitCode, 0) << made.output;
    const std::string bytes = test_support::readFile(folder / "net.bin");
    const auto read = [](const std::string& data) {
        std::istringstream in(data);
        fvec<net_layer> layers;
        read_net(in, layers, nullptr, 1);
        return layers;
    };
    fvec<net_layer> layers = read(bytes);
    const cv::Mat image(16, 16, CV_8UC3, cv::Scalar(10, 20, 30));
    cv::Mat colour, map;
    // Sees layers by reference, so edits made between calls take effect. It returns an empty
    // string if nothing was thrown; find then gives npos and the expectation fails. Exceptions of
    // other types leave the lambda and fail the test.
    const auto failure = [&](const cv::Mat& picture) {
        try {
            mxnet_predict_head(layers, picture, colour, map, nullptr);
        } catch (const CheckFailure& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    EXPECT_NE(failure(cv::Mat(16, 16, CV_8UC1)).find("continuous picture of 3"), std::string::npos);
    // The 16 x 16 view keeps the row step of its 32-pixel parent, 96 bytes instead of 48, so its
    // rows do not adjoin in memory although its size is right.
    EXPECT_NE(failure(cv::Mat(32, 32, CV_8UC3)(cv::Rect(0, 0, 16, 16))).find("continuous"), std::string::npos);
    EXPECT_NE(failure(cv::Mat(15, 16, CV_8UC3)).find("even sides"), std::string::npos);
    EXPECT_NE(failure(cv::Mat(32, 32, CV_8UC3)).find("block 0"), std::string::npos) << "a picture of another size";

    // A decoder layer that reads one plane more than the merge before it writes.
    layers[34].in_c += 1;
    EXPECT_NE(failure(image).find("merge of layer 34"), std::string::npos);
    // Each edit is undone before the next case, so that only one fault is present at a time.
    layers[34].in_c -= 1;
    // A deformable layer whose offsets come from an offset layer of another kernel.
    layers[20].params.kernel[0] = layers[20].params.kernel[1] = 1;
    // The message names block 19, the offset layer, although record 20 was changed: the two are
    // judged together as a pair.
    EXPECT_NE(failure(image).find("block 19"), std::string::npos);
    layers[20].params.kernel[0] = layers[20].params.kernel[1] = 3;
    // One record fewer than the topology.
    layers.data[58].~net_layer();
    // The record was destroyed by hand above, so it must leave the count before anything walks
    // over the array again.
    --layers.size;
    EXPECT_NE(failure(image).find("59 layers"), std::string::npos);
    // A fresh parse replaces the edited network. That it runs shows that the refusals above came
    // from the edits and not from the generated file.
    layers = read(bytes);
    EXPECT_EQ(mxnet_predict_head(layers, image, colour, map, nullptr), 0);
    EXPECT_EQ(map.size(), cv::Size(8, 8));
}

// Edits the records in place, one field at a time, and undoes each edit after its run. Each layer
// costs 19 runs: 6 sizes and 2 fields, both up and down, and 3 fields only up.
TEST(HeadNetwork, neverRunsPastItsTensorsWhateverARecordSays)
{
    test_support::TemporaryDirectory folder;
    const auto made = test_support::runPython({ENGINE_ORACLE, "head", "5", folder.path()});
    ASSERT_EQ(made.exitCode, 0) << made.output;
    std::istringstream in(test_support::readFile(folder / "net.bin"));
    fvec<net_layer> layers;
    read_net(in, layers, nullptr, 1);
    const cv::Mat image(16, 16, CV_8UC3, cv::Scalar(90, 120, 200));
    const auto refused = [&] {
        // Fresh outputs for each run, so that the size check below cannot be met by a picture left
        // from an earlier one.
        cv::Mat colour, map;
        try {
            mxnet_predict_head(layers, image, colour, map, nullptr);
        } catch (const CheckFailure&) {
            return true;
        }
        EXPECT_EQ(colour.size(), image.size());
        return false;
    };
    for (size_t k = 0; k < layers.size; ++k) {
        net_layer& layer = layers[k];
        // Every record's sizes meet another's element count, so any change of one is refused.
        for (int32_t* size : {&layer.in_w, &layer.in_h, &layer.in_c, &layer.out_c, &layer.out_h, &layer.out_w})
            for (const int32_t delta : {1, -1}) {
                *size += delta;
                EXPECT_TRUE(refused()) << "layer " << k << ", size " << size - &layer.in_w << ", change " << delta;
                *size -= delta;
            }
        // Other changes may leave a network that still runs, but never one that reads or writes past its arrays.
        for (int32_t* field : {&layer.params.num_deformable_group, &layer.weight_type})
            for (const int32_t delta : {1, -1}) {
                *field += delta;
                // The answer is ignored on purpose, since both a refusal and a completed run are
                // allowed. An access past an array would have to show itself as a crash or in a
                // memory checker.
                refused();
                *field -= delta;
            }
        // These fields are 64 bits wide and cannot share the pointer list above.
        for (int64_t* field : {&layer.params.kernel[0], &layer.params.stride[1], &layer.params.pad[0]}) {
            *field += 1;
            refused();
            *field -= 1;
        }
    }
}

// The strings must match the comparisons in the test and the names the script accepts. They also
// become test names, which may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Networks, FixedTopology,
                         testing::Values("head", "fast_head", "smile", "segment", "relight", "classify"),
                         [](const auto& info) { return std::string(info.param); });

} // namespace
} // namespace vendrill
