/*
 * Checks which boxes FaceDetectorCNN keeps, how it squares them and which one it picks, using
 * networks whose output the test chooses. A FixedDetections builds such a network, saves it as
 * net.bin in a temporary folder and installs that folder for resource lookups, so a detector of
 * that name must be made while the object lives. The pictures matter only by their size, which
 * scales the normalised corners to pixels.
 */
#include "face_analysis/FaceDetectorCNN.h"
#include "base/Check.h"

#include <gtest/gtest.h>
#include <resource_system/InstalledResources.h>
#include <test_support/Files.h>

namespace vendrill {
namespace {

constexpr int side = 512; // coordinates in 1/512 are exact in float

/// A detector whose network answers the given rows, whatever the image.
class FixedDetections {
public:
    // Each row needs at least `values` entries, since that many are copied. With seven they are
    // two leading values, the confidence, then left, top, right and bottom as fractions of the
    // image.
    explicit FixedDetections(const std::vector<std::vector<float>>& rows, int values = 7)
    {
        // The rows are the bias of a layer whose weights are zero: the network answers them whatever it sees.
        const int count = static_cast<int>(rows.size()) * values;
        cv::Mat detections(1, count, CV_32F);
        for (size_t r = 0; r < rows.size(); ++r)
            std::copy_n(rows[r].begin(), values, detections.ptr<float>() + r * values);
        Net net;
        net.setInputNames({"data"});
        cv::dnn::LayerParams pool;
        pool.set("pool", "MAX");
        pool.set("global_pooling", true);
        // Global pooling leaves one number per colour channel at any image size, hence the three
        // columns of the weights below.
        const int pooled = net.addLayer("pool", "Pooling", pool, {{0, 0}});
        cv::dnn::LayerParams fc;
        fc.set("num_output", count);
        fc.blobs = {cv::Mat::zeros(count, 3, CV_32F), detections};
        const int answer = net.addLayer("answer", "InnerProduct", fc, {{pooled, 0}});
        cv::dnn::LayerParams reshape;
        const int shape[4] = {1, 1, static_cast<int>(rows.size()), values};
        reshape.set("dim", cv::dnn::DictValue::arrayInt(shape, 4));
        net.addLayer("detection_out", "Reshape", reshape, {{answer, 0}});
        EXPECT_TRUE(net.write((folder_ / "net.bin").c_str(), 0));
    }

    std::vector<cv::Rect> detect(std::vector<float>* confidences, const FaceDetectorCNNParams& params = {}) const
    {
        FaceDetectorCNN detector("net.bin");
        std::vector<cv::Rect> faces;
        detector.detect(cv::Mat(side, side, CV_8UC3, cv::Scalar::all(0)), faces, confidences, params);
        return faces;
    }

private:
    // Must stay ahead of resources_, which takes its path while being built and is destroyed
    // before the folder.
    test_support::TemporaryDirectory folder_;
    const vendrill::InstalledResources resources_{folder_.path()};
};

float at(int pixels)
{
    return static_cast<float>(pixels) / side;
}

struct DetectionCase {
    const char* name;
    std::vector<float> row;
    std::vector<cv::Rect> expected;
};

class Detection : public testing::TestWithParam<DetectionCase> {};

TEST_P(Detection, keepsTheBoxesThatPassTheFilters)
{
    FaceDetectorCNNParams params;
    // Without squaring, the expected boxes are simply the row's corners in pixels: 64 to 320 gives
    // a width of 256.
    params.squareRects = false;
    const FixedDetections network({GetParam().row});
    std::vector<float> confidences;
    EXPECT_EQ(network.detect(&confidences, params), GetParam().expected);
    EXPECT_EQ(confidences.size(), GetParam().expected.size());
}

// The default confidence limit is inclusive: 0.5 stays, 0.4999 goes. A width of 89 - 64 = 25
// pixels is dropped, 26 is kept. The sides are not treated alike: a box from 448 to 576, half
// beyond 512, is dropped, while one from -64 to 64 stays with its negative x.
INSTANTIATE_TEST_SUITE_P(
    Filters, Detection,
    testing::Values(DetectionCase{"kept", {0, 1, 0.9f, at(64), at(128), at(320), at(448)}, {{64, 128, 256, 320}}},
                    DetectionCase{"atThreshold", {0, 1, 0.5f, at(64), at(64), at(128), at(128)}, {{64, 64, 64, 64}}},
                    DetectionCase{"belowThreshold", {0, 1, 0.4999f, at(64), at(64), at(128), at(128)}, {}},
                    DetectionCase{"startsAtTheRightEdge", {0, 1, 0.9f, 1.f, at(64), at(600), at(128)}, {}},
                    DetectionCase{"halfOutsideOnTheRight", {0, 1, 0.9f, at(448), at(64), at(576), at(192)}, {}},
                    DetectionCase{
                        "halfOutsideOnTheLeft", {0, 1, 0.9f, at(-64), at(64), at(64), at(192)}, {{-64, 64, 128, 128}}},
                    DetectionCase{"tooNarrow", {0, 1, 0.9f, at(64), at(64), at(89), at(128)}, {}},
                    DetectionCase{"justWideEnough", {0, 1, 0.9f, at(64), at(64), at(90), at(128)}, {{64, 64, 26, 64}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FaceDetectorCNN, squaresBoxesAndPicksTheMostConfident)
{
    // The first box is 61 x 100, so squaring widens it to 100 and moves its left edge by (100 -
    // 61) / 2 = 19.5. The other two are square already and tie at 0.9.
    const FixedDetections network({{0, 1, 0.7f, 0, 0, at(61), at(100)},
                                   {0, 1, 0.9f, at(200), at(200), at(300), at(300)},
                                   {0, 1, 0.9f, at(100), at(300), at(200), at(400)}});
    std::vector<float> confidences;
    const std::vector<cv::Rect> faces = network.detect(&confidences);
    ASSERT_EQ(faces.size(), 3u);
    EXPECT_EQ(faces[0], cv::Rect(-19, 0, 100, 100)) << "the shift of 19.5 is truncated toward zero";

    FaceDetectorCNN detector("net.bin");
    cv::Rect face;
    float confidence = 0;
    ASSERT_TRUE(detector.detectConfidentFace(cv::Mat(side, side, CV_8UC3), face, &confidence));
    EXPECT_EQ(face, cv::Rect(200, 200, 100, 100)) << "equal confidences: the earlier row";
    EXPECT_FLOAT_EQ(confidence, 0.9f);
    // The previous box lies 10 pixels off the third row's, so tracking returns that one although
    // the second row is as confident and comes earlier.
    ASSERT_TRUE(detector.trackFace(cv::Mat(side, side, CV_8UC3), {110, 310, 100, 100}, face, &confidence));
    EXPECT_EQ(face, cv::Rect(100, 300, 100, 100));
}

TEST(FaceDetectorCNN, refusesWhatIsNoDetector)
{
    {
        // Only the first six of these seven values enter the network.
        const FixedDetections network({{0, 1, 0.9f, 0, 0, 0.5f, 0.5f}}, 6);
        EXPECT_THROW(network.detect(nullptr), CheckFailure) << "rows of six values";
        FaceDetectorCNN empty(false);
        std::vector<cv::Rect> faces;
        EXPECT_THROW(empty.detect(cv::Mat(8, 8, CV_8UC3), faces, nullptr), CheckFailure);
        EXPECT_THROW(FaceDetectorCNN("missing.bin"), std::exception);
    }
}

} // namespace
} // namespace vendrill
