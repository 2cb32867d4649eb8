/*
 * Runs the DnnManager on a small network whose outputs can be worked out by hand. The fixture
 * writes the model file to a temporary folder that is served as the installed resources, and the
 * tests then predict through the manager. They cover the naming and shape of outputs and the
 * refusal of bad configurations.
 */
#include "engine/DnnManager.h"
#include "dnn/Net.h"

#include <gtest/gtest.h>
#include <resource_system/InstalledResources.h>
#include <test_support/Files.h>

#include <memory>

namespace vendrill {
namespace {

/// "input_1" (a 2 x 3 colour image) > "dense_fov/MatMul" (2 sums) > "scores" (4 values).
class GeometryModel : public testing::Test {
protected:
    void SetUp() override
    {
        Net net;
        net.setInputNames({"input_1"});
        cv::dnn::LayerParams fov;
        fov.set("num_output", 2);
        // The 18 columns are the flattened input: 3 channels of 6 pixels each, so columns 0 to 5
        // are the first channel and 12 to 17 the third. Each row of weights makes one sum.
        cv::Mat sums(2, 18, CV_32F, cv::Scalar(0));
        sums(cv::Rect(0, 0, 6, 1)).setTo(1); // the first channel after the red-blue swap: red
        sums(cv::Rect(12, 1, 6, 1)).setTo(1);
        fov.blobs = {sums, cv::Mat::zeros(1, 2, CV_32F)};
        const int a = net.addLayer("dense_fov/MatMul", "InnerProduct", fov, {{0, 0}});
        cv::dnn::LayerParams scores;
        scores.set("num_output", 4);
        // Each score adds both sums to its own bias, so the four differ by exactly 1 and a wrong
        // order would show.
        scores.blobs = {cv::Mat(4, 2, CV_32F, cv::Scalar(1)), (cv::Mat_<float>(1, 4) << 0, 1, 2, 3)};
        net.addLayer("scores", "InnerProduct", scores, {{a, 0}});
        ASSERT_TRUE(net.write((folder_ / "geometry_model.bin").c_str(), 0));
        config_.modelName = "geometry";
    }

    // Members are built in this order: the resources need the folder's path. The manager exists
    // before SetUp writes the model.
    test_support::TemporaryDirectory folder_;
    const vendrill::InstalledResources resources_{folder_.path()};
    std::unique_ptr<DnnManager> dnn_{createDnnManager()};
    DnnConfig config_;
    cv::Mat image_ = cv::Mat(2, 3, CV_8UC3, cv::Scalar(1, 2, 3)); // blue 1, green 2, red 3
};

TEST_F(GeometryModel, returnsNamedAndFinalOutputs)
{
    // The entry already in the map must survive the call, which makes three with "fov" and
    // "scores".
    std::map<std::string, cv::Mat> outputs{{"other", cv::Mat(1, 1, CV_8U)}};
    dnn_->dnnPredict({image_}, config_, outputs);
    ASSERT_EQ(outputs.size(), 3u);
    EXPECT_EQ(outputs.count("other"), 1u);
    // Red (3) over six pixels in the first sum, blue (1) in the second.
    EXPECT_FLOAT_EQ(outputs["fov"].at<float>(0), 18.f);
    EXPECT_FLOAT_EQ(outputs["fov"].at<float>(1), 6.f);
    // cv::Size is width by height, so this is 4 rows of one column. The last score is 18 + 6 plus
    // its bias of 3.
    ASSERT_EQ(outputs["scores"].size(), cv::Size(1, 4)) << "the final output comes transposed";
    EXPECT_FLOAT_EQ(outputs["scores"].at<float>(3), 24.f + 3.f);

    cv::Mat first;
    dnn_->dnnPredict(image_, config_, first);
    EXPECT_FLOAT_EQ(first.at<float>(0), 18.f) << "the smallest output name";
}

TEST_F(GeometryModel, refusesWhatTheConfigurationDoesNotDescribe)
{
    std::map<std::string, cv::Mat> outputs;
    EXPECT_THROW(dnn_->dnnPredict({image_}, DnnConfig(), outputs), std::out_of_range);
    EXPECT_THROW(dnn_->dnnPredict({image_, image_}, config_, outputs), std::out_of_range);
    // Only the output list is emptied; the model name stays valid, so the throw comes from having
    // no outputs.
    DnnConfig noOutputs = config_;
    noOutputs.outputLayers["geometry"].clear();
    cv::Mat output;
    EXPECT_THROW(dnn_->dnnPredict(image_, noOutputs, output), std::out_of_range);
    // The refused calls above must not leave partial results behind.
    EXPECT_TRUE(outputs.empty());
}

} // namespace
} // namespace vendrill
