#include "faces/FaceAligner.h"
#include "faces/ShapePredictor.h"

#include "test_support/Files.h"

#include <dlib/image_processing.h>
#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/serialize.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

namespace vendrill {
namespace {

/// The grey image the aligner makes: the truncated mean of the three bytes.
dlib::array2d<unsigned char> greyOf(const cv::Mat& image)
{
    dlib::array2d<unsigned char> grey(image.rows, image.cols);
    for (int y = 0; y < image.rows; ++y)
        for (int x = 0; x < image.cols; ++x) {
            const cv::Vec3b pixel = image.at<cv::Vec3b>(y, x);
            grey[y][x] = static_cast<unsigned char>((pixel[0] + pixel[1] + pixel[2]) / 3);
        }
    return grey;
}

/// dlib's float model.
const dlib::shape_predictor& referencePredictor()
{
    static const dlib::shape_predictor predictor = [] {
        dlib::shape_predictor loaded;
        dlib::deserialize(DLIB_SHAPE_PREDICTOR) >> loaded;
        return loaded;
    }();
    return predictor;
}

uint32_t littleEndian(const unsigned char* at)
{
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 | static_cast<uint32_t>(at[2]) << 16 |
           static_cast<uint32_t>(at[3]) << 24;
}

/// The built-in model as dlib's own predictor, with each leaf's offsets times its scale as float leaves.
const dlib::shape_predictor& unpackedPredictor()
{
    static const dlib::shape_predictor predictor = [] {
        std::ifstream in(FACE_ALIGNER_MODEL, std::ios::binary);
        int version = 0;
        dlib::matrix<float, 0, 1> initial;
        dlib::deserialize(version, in);
        dlib::deserialize(initial, in);
        unsigned char header[20];
        in.read(reinterpret_cast<char*>(header), sizeof header);
        const uint32_t levels = littleEndian(header), trees = littleEndian(header + 4),
                       splits = littleEndian(header + 8), leaves = littleEndian(header + 12);
        std::vector<std::vector<dlib::impl::regression_tree>> forests(levels,
                                                                      std::vector<dlib::impl::regression_tree>(trees));
        for (auto& level : forests)
            for (dlib::impl::regression_tree& tree : level) {
                std::vector<unsigned char> bytes(12 * splits + 4 * leaves + 136 * leaves);
                in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
                for (uint32_t i = 0; i < splits; ++i) {
                    const unsigned char* at = bytes.data() + 12 * i;
                    tree.splits.push_back(
                        {littleEndian(at), littleEndian(at + 4), std::bit_cast<float>(littleEndian(at + 8))});
                }
                for (uint32_t leaf = 0; leaf < leaves; ++leaf) {
                    const float scale = std::bit_cast<float>(littleEndian(bytes.data() + 12 * splits + 4 * leaf));
                    const auto* codes = reinterpret_cast<const int8_t*>(bytes.data() + 16 * splits + 4 + 136 * leaf);
                    dlib::matrix<float, 0, 1> values(136);
                    for (long k = 0; k < 136; ++k)
                        values(k) = static_cast<float>(codes[k]) * scale;
                    tree.leaf_values.push_back(values);
                }
            }
        std::vector<std::vector<unsigned long>> anchors;
        std::vector<std::vector<dlib::vector<float, 2>>> deltas;
        dlib::deserialize(anchors, in);
        dlib::deserialize(deltas, in);
        EXPECT_TRUE(in) << FACE_ALIGNER_MODEL;
        std::stringstream model;
        dlib::serialize(version, model);
        dlib::serialize(initial, model);
        dlib::serialize(forests, model);
        dlib::serialize(anchors, model);
        dlib::serialize(deltas, model);
        dlib::shape_predictor unpacked;
        dlib::deserialize(unpacked, model);
        return unpacked;
    }();
    return predictor;
}

/// dlib's prediction in the same rectangle, averaged over the batch rectangles in image pixels.
std::vector<cv::Point2d> referenceLandmarks(const dlib::shape_predictor& predictor,
                                            const dlib::array2d<unsigned char>& grey, const cv::Rect& face, int n)
{
    const cascade::rectangle rect{face.x, face.y, face.x + face.width, face.y + face.height};
    std::vector<cv::Point2d> sum(68);
    for (int j = 0; j < n; ++j) {
        const cascade::rectangle moved = cascade::shape_predictor::batchRectangle(rect, j);
        const dlib::full_object_detection shape =
            predictor(grey, dlib::rectangle(moved.left, moved.top, moved.right, moved.bottom));
        for (int i = 0; i < 68; ++i)
            sum[i] += cv::Point2d(static_cast<double>(shape.part(i).x()), static_cast<double>(shape.part(i).y()));
    }
    for (cv::Point2d& point : sum)
        point = cv::Point2d(std::floor(point.x / n + 0.5), std::floor(point.y / n + 0.5));
    return sum;
}

double meanDistance(const std::vector<cv::Point2f>& ours, const std::vector<cv::Point2d>& reference)
{
    double sum = 0;
    for (size_t i = 0; i < ours.size(); ++i)
        sum += cv::norm(cv::Point2d(ours[i]) - reference[i]);
    return sum / static_cast<double>(ours.size());
}

/// Both portraits, and each mirrored, turned by 8 degrees and shrunk.
std::vector<std::pair<std::string, cv::Mat>> faceImages()
{
    std::vector<std::pair<std::string, cv::Mat>> images;
    for (const char* path : {test_support::astronautPortrait, test_support::hopperPortrait}) {
        const cv::Mat image = cv::imread(path, cv::IMREAD_COLOR);
        EXPECT_FALSE(image.empty()) << path;
        const std::string name = std::filesystem::path(path).stem().string();
        images.emplace_back(name, image);
        cv::Mat made;
        cv::flip(image, made, 1);
        images.emplace_back(name + " mirrored", made.clone());
        const cv::Point2f centre(static_cast<float>(image.cols) / 2, static_cast<float>(image.rows) / 2);
        cv::warpAffine(image, made, cv::getRotationMatrix2D(centre, 8.0, 1.0), image.size());
        images.emplace_back(name + " turned", made.clone());
        cv::resize(image, made, {}, 0.7, 0.7, cv::INTER_AREA);
        images.emplace_back(name + " shrunk", made.clone());
    }
    return images;
}

// The walk itself: on the built-in model's own leaves, dlib places every landmark where the aligner does, on every
// face and rectangle. Then the packing: the built-in model places them where dlib's float model does within half a
// pixel on average over the faces and over rectangles moved by up to 4 pixels (the cascade is sensitive to its
// leaves there: on the second portrait 20-bit leaves move dlib's own result by 0.4 pixels on average, and single
// bytes by 2.6). A batch averages unrounded shapes, the reference its rounded ones: a quarter of a pixel apart.
TEST(FaceAligner, agreesWithTheReference)
{
    const FaceAligner aligner;
    dlib::frontal_face_detector detector = dlib::get_frontal_face_detector();
    double total = 0, batchTotal = 0;
    int faces = 0;
    for (const auto& [name, image] : faceImages()) {
        const dlib::array2d<unsigned char> grey = greyOf(image);
        const std::vector<dlib::rectangle> found = detector(grey);
        ASSERT_FALSE(found.empty()) << name;
        const dlib::rectangle best = found[0]; // the most confident
        const cv::Rect detected(static_cast<int>(best.left()), static_cast<int>(best.top()),
                                static_cast<int>(best.width()), static_cast<int>(best.height()));
        double single = 0;
        int runs = 0;
        for (const int dx : {-4, -2, 0, 2, 4})
            for (const int dy : {-4, -2, 0, 2, 4}) {
                const cv::Rect face = detected + cv::Point(dx, dy);
                std::vector<cv::Point2f> ours;
                aligner.detectLandmarks(image, face, ours, false, 1);
                ASSERT_EQ(ours.size(), 68u);
                EXPECT_EQ(meanDistance(ours, referenceLandmarks(unpackedPredictor(), grey, face, 1)), 0.0)
                    << name << " at " << face;
                single += meanDistance(ours, referenceLandmarks(referencePredictor(), grey, face, 1));
                ++runs;
            }
        single /= runs;
        total += single;
        ++faces;
        std::vector<cv::Point2f> ours;
        aligner.detectLandmarks(image, detected, ours, false, 16);
        const double batch = meanDistance(ours, referenceLandmarks(referencePredictor(), grey, detected, 16));
        EXPECT_LT(meanDistance(ours, referenceLandmarks(unpackedPredictor(), grey, detected, 16)), 0.3) << name;
        EXPECT_LT(batch, 1.0) << name;
        batchTotal += batch;
        std::printf("%s: %.3f px from the float model alone, %.3f px in a batch\n", name.c_str(), single, batch);
        if (const char* folder = std::getenv("PLUMORA_TEST_PICTURES")) {
            aligner.detectLandmarks(image, detected, ours, false, 1);
            cv::Mat drawn = image.clone();
            for (const cv::Point2d& p : referenceLandmarks(referencePredictor(), grey, detected, 1))
                cv::circle(drawn, p, 3, cv::Scalar(0, 255, 0), 1);
            for (const cv::Point2f& p : ours)
                cv::circle(drawn, p, 1, cv::Scalar(0, 0, 255), -1);
            std::string file = name;
            std::replace(file.begin(), file.end(), ' ', '_');
            cv::imwrite(std::string(folder) + "/aligner_" + file + ".png", drawn);
        }
    }
    EXPECT_LT(total / faces, 0.5);
    EXPECT_LT(batchTotal / faces, 0.5);
    std::printf("mean over the faces: %.3f px alone, %.3f px in a batch\n", total / faces, batchTotal / faces);
}

/// A little model: one level, one tree of one split on feature 0 (the mean of the initial shape, landmark 0's
/// place) against feature 1 (far outside any image, so 0). The left leaf moves every point by +1 in x, the right
/// leaf by -1 in y.
struct MadeModel {
    int version = 1;
    std::vector<float> initial = std::vector<float>(136, 0.5f);
    int32_t levels = 1, trees = 1, splits = 1, leaves = 2, points = 68;
    float threshold = 100.5f, leafScale = 0.25f;
    uint32_t secondFeature = 1;
    std::vector<std::vector<unsigned long>> anchors{{0, 0}};
    std::vector<std::vector<dlib::vector<float, 2>>> deltas{{{0, 0}, {-50, -50}}};

    std::string bytes() const
    {
        std::ostringstream out;
        dlib::serialize(version, out);
        dlib::matrix<float, 0, 1> shape(static_cast<long>(initial.size()));
        for (size_t k = 0; k < initial.size(); ++k)
            shape(static_cast<long>(k)) = initial[k];
        dlib::serialize(shape, out);
        const auto int32 = [&](int32_t value) { out.write(reinterpret_cast<const char*>(&value), 4); };
        const auto float32 = [&](float value) { out.write(reinterpret_cast<const char*>(&value), 4); };
        for (int32_t value : {levels, trees, splits, leaves, points})
            int32(value);
        const int64_t written = std::clamp<int64_t>(int64_t{levels} * trees, 0, 16);
        for (int64_t tree = 0; tree < written; ++tree) {
            for (int split = 0; split < splits; ++split) {
                int32(0);
                int32(static_cast<int32_t>(secondFeature));
                float32(threshold);
            }
            for (int leaf = 0; leaf < leaves; ++leaf)
                float32(leafScale);
            for (int leaf = 0; leaf < leaves; ++leaf)
                for (int k = 0; k < 2 * points; ++k)
                    out.put(static_cast<char>(leaf == 0 ? (k % 2 == 0 ? 4 : 0) : (k % 2 == 0 ? 0 : -4)));
        }
        dlib::serialize(anchors, out);
        dlib::serialize(deltas, out);
        return out.str();
    }
};

std::vector<cv::Point2f> landmarksOf(const FaceAligner& aligner, const cv::Mat& image, const cv::Rect& face,
                                     bool tracking = false, int rectangles = 1)
{
    std::vector<cv::Point2f> points;
    aligner.detectLandmarks(image, face, points, tracking, rectangles);
    return points;
}

// The split reads the truncated grey mean of the pixel at landmark 0 and 0 outside the image; the leaf's offsets
// times its scale move the shape; results are rounded half up.
TEST(FaceAligner, walksTheTreesOnTheGreyImage)
{
    MadeModel model;
    model.threshold = 253.5f;
    const std::string bytes = model.bytes();
    const FaceAligner aligner(bytes.data(), static_cast<int>(bytes.size()));
    cv::Mat image(9, 9, CV_8UC3, cv::Scalar(255, 255, 254));
    // The unit point (0.5, 0.5) of (0, 0)-(8, 8) is pixel (4, 4): grey 254 > 253.5 takes the left leaf, x + 1.
    EXPECT_EQ(landmarksOf(aligner, image, {0, 0, 8, 8})[0], cv::Point2f(4 + 8, 4));
    image.setTo(cv::Scalar(1, 1, 0)); // grey 0: the right leaf, y - 1
    EXPECT_EQ(landmarksOf(aligner, image, {0, 0, 8, 8})[0], cv::Point2f(4, 4 - 8));

    MadeModel rounding;
    rounding.initial[0] = 0.625f;  // x = 2.5 in (0, 0)-(4, 4)
    rounding.initial[2] = -0.625f; // x = -2.5
    rounding.threshold = 1e9f;     // the right leaf moves y only
    const std::string roundingBytes = rounding.bytes();
    const FaceAligner rounder(roundingBytes.data(), static_cast<int>(roundingBytes.size()));
    const std::vector<cv::Point2f> rounded = landmarksOf(rounder, image, {0, 0, 4, 4});
    EXPECT_EQ(rounded[0].x, 3);
    EXPECT_EQ(rounded[1].x, -2);
}

// The grey copy follows the image's size and row step: a taller image is converted whole, a view is read through
// its step.
TEST(FaceAligner, readsEveryRowOfResizedAndViewedImages)
{
    const std::string bytes = MadeModel{}.bytes();
    const FaceAligner aligner(bytes.data(), static_cast<int>(bytes.size()));
    const cv::Mat small(10, 20, CV_8UC3, cv::Scalar(0, 0, 0));
    EXPECT_EQ(landmarksOf(aligner, small, {0, 0, 8, 8})[0].y, -4);
    cv::Mat tall(40, 20, CV_8UC3, cv::Scalar(0, 0, 0));
    tall.rowRange(30, 40).setTo(cv::Scalar(200, 200, 200));
    EXPECT_EQ(landmarksOf(aligner, tall, {0, 30, 8, 8})[0], cv::Point2f(12, 34)) << "rows beyond the old height";

    cv::Mat wide(40, 60, CV_8UC3, cv::Scalar(0, 0, 0));
    wide(cv::Rect(20, 0, 20, 40)).setTo(cv::Scalar(200, 200, 200));
    const cv::Mat view = wide(cv::Rect(20, 0, 20, 40));
    ASSERT_FALSE(view.isContinuous());
    EXPECT_EQ(landmarksOf(aligner, view, {0, 30, 8, 8}), landmarksOf(aligner, view.clone(), {0, 30, 8, 8}));
    EXPECT_EQ(landmarksOf(aligner, view, {0, 30, 8, 8})[0], cv::Point2f(12, 34));

    std::vector<std::pair<float, float>> raw;
    const cv::Mat copy = view.clone();
    aligner.detectLandmarks(copy.data, copy.cols, copy.rows, 0, 30, 8, 8, raw, false, 1);
    EXPECT_EQ(raw[0], std::make_pair(12.0f, 34.0f)) << "raw pixels";
}

// Tracking starts from the initial shape re-centred on the previous result; a new predictor has nothing to track.
TEST(FaceAligner, tracksFromThePreviousShape)
{
    const std::string bytes = MadeModel{}.bytes();
    const FaceAligner aligner(bytes.data(), static_cast<int>(bytes.size()));
    const cv::Mat bright(40, 40, CV_8UC3, cv::Scalar(200, 200, 200));
    const cv::Rect face(0, 0, 8, 8);
    EXPECT_EQ(landmarksOf(aligner, bright, face, true)[0], cv::Point2f(12, 4))
        << "a tracked first prediction starts from the initial shape";
    EXPECT_EQ(landmarksOf(aligner, bright, face, false)[0], cv::Point2f(12, 4)) << "untracked: the same again";
    // The memory now holds the shape moved by +1 in the unit frame: tracking starts at (12, 4), whose pixel is
    // bright, and moves on to (20, 4).
    EXPECT_EQ(landmarksOf(aligner, bright, face, true)[0], cv::Point2f(20, 4));

    // Aligners on one borrowed predictor share that memory; the batch leaves it alone.
    FaceAligner borrower(const_cast<void*>(aligner.getShapePredictor()));
    // Rectangles 0 to 3: (12, 4) from the bright pixel, (-2, -4), (4, -22) and (-2, -22) from outside.
    EXPECT_EQ(landmarksOf(borrower, bright, face, true, 4)[0], cv::Point2f(3, -11));
    EXPECT_EQ(landmarksOf(borrower, bright, face, true)[0], cv::Point2f(28, 4));
}

// Rectangle j of a batch moves its edges by the bits of j, and the batch averages the predictions in pixels.
TEST(FaceAligner, averagesShiftedRectangles)
{
    const cascade::rectangle rect{100, 200, 300, 400};
    EXPECT_EQ(cascade::shape_predictor::batchRectangle(rect, 0), rect);
    EXPECT_EQ(cascade::shape_predictor::batchRectangle(rect, 3), (cascade::rectangle{88, 188, 300, 400}));
    EXPECT_EQ(cascade::shape_predictor::batchRectangle(rect, 15), (cascade::rectangle{88, 188, 312, 412}));

    MadeModel model;
    model.threshold = 1e9f; // right leaf: y - 1 in the unit frame
    const std::string bytes = model.bytes();
    const FaceAligner aligner(bytes.data(), static_cast<int>(bytes.size()));
    const cv::Mat image(100, 100, CV_8UC3, cv::Scalar(0, 0, 0));
    // Rectangles 0 and 1 of (40, 40)-(80, 80): x 60 and 54, y -> 60 - 40 = 20 in both.
    EXPECT_EQ(landmarksOf(aligner, image, {40, 40, 40, 40}, false, 2)[0], cv::Point2f(57, 20));
    for (const int single : {1, 0, -3})
        EXPECT_EQ(landmarksOf(aligner, image, {40, 40, 40, 40}, false, single)[0], cv::Point2f(60, 20));
}

TEST(FaceAligner, refusesBadInput)
{
    const std::string bytes = MadeModel{}.bytes();
    const FaceAligner aligner(bytes.data(), static_cast<int>(bytes.size()));
    const cv::Mat image(20, 20, CV_8UC3, cv::Scalar(0, 0, 0));
    std::vector<cv::Point2f> points;
    EXPECT_ANY_THROW(aligner.detectLandmarks(image, {0, 0, 8, 8}, points, false, 17)) << "17 rectangles";
    EXPECT_ANY_THROW(aligner.detectLandmarks(cv::Mat(20, 20, CV_8UC1), {0, 0, 8, 8}, points, false, 1));
    EXPECT_ANY_THROW(aligner.detectLandmarks(cv::Mat(20, 20, CV_8UC4), {0, 0, 8, 8}, points, false, 1));
    EXPECT_ANY_THROW(aligner.detectLandmarks(image, {0, 0, 0, 8}, points, false, 1)) << "empty rectangle";
}

std::string loadError(const std::string& bytes)
{
    try {
        const FaceAligner aligner(bytes.data(), static_cast<int>(bytes.size()));
    } catch (const cascade::serialization_error& error) {
        return error.what();
    }
    return "loaded";
}

// Every cut and every broken rule of the model format is refused at load.
TEST(FaceAligner, refusesBrokenModels)
{
    const std::string bytes = MadeModel{}.bytes();
    for (size_t length = 0; length < bytes.size(); ++length)
        EXPECT_NE(loadError(bytes.substr(0, length)), "loaded") << length << " bytes";

    const auto broken = [](auto change) {
        MadeModel model;
        change(model);
        return loadError(model.bytes());
    };
    EXPECT_EQ(broken([](MadeModel& m) { m.version = 2; }),
              "Unexpected version found while deserializing dlib::shape_predictor.");
    EXPECT_NE(broken([](MadeModel& m) { m.points = 5; }), "loaded");
    EXPECT_NE(broken([](MadeModel& m) { m.initial.resize(10); }), "loaded");
    EXPECT_NE(broken([](MadeModel& m) { m.leaves = 3; }), "loaded") << "E must be S + 1";
    EXPECT_NE(broken([](MadeModel& m) { m.splits = 2, m.leaves = 3; }), "loaded") << "not a complete tree";
    EXPECT_NE(broken([](MadeModel& m) { m.levels = -1; }), "loaded");
    EXPECT_NE(broken([](MadeModel& m) { m.levels = 1 << 20, m.trees = 1 << 20; }), "loaded") << "absurd block";
    EXPECT_NE(broken([](MadeModel& m) { m.secondFeature = 2; }), "loaded") << "split beyond the features";
    EXPECT_NE(broken([](MadeModel& m) { m.anchors = {{0, 68}}; }), "loaded") << "anchor beyond the landmarks";
    EXPECT_NE(broken([](MadeModel& m) { m.anchors = {{0}}; }), "loaded") << "fewer anchors than offsets";
    EXPECT_NE(broken([](MadeModel& m) { m.anchors.push_back({0}); }), "loaded") << "more lists than levels";
    constexpr float infinity = std::numeric_limits<float>::infinity();
    EXPECT_NE(broken([](MadeModel& m) { m.initial[7] = infinity; }), "loaded") << "infinite initial shape";
    EXPECT_NE(broken([](MadeModel& m) { m.initial[0] = std::nanf(""); }), "loaded") << "NaN in the initial shape";
    EXPECT_NE(broken([](MadeModel& m) { m.deltas = {{{0, 0}, {-infinity, 0}}}; }), "loaded") << "infinite offset";
    EXPECT_NE(broken([](MadeModel& m) { m.leafScale = infinity; }), "loaded") << "infinite leaf scale";
    EXPECT_EQ(broken([](MadeModel&) {}), "loaded");

    EXPECT_THAT(loadError(""), ::testing::Not("loaded"));
    try {
        const FaceAligner missing("/nonexistent/model.dat");
        FAIL();
    } catch (const cascade::serialization_error& error) {
        EXPECT_STREQ(error.what(), "Unable to open /nonexistent/model.dat for reading.");
    }
}

// Models that once made the reader misbehave: each is refused, nothing else.
TEST(FaceAligner, refusesModelsThatOnceBrokeTheReader)
{
    const std::string models[] = {
        // A negative 64-bit integer of magnitude 2^63, whose negation overflowed.
        std::string("\x01\x01\x01\x88\x01\x01\x05\x00\x00\x00\x00\x00\x01\x01\x08\x88\x01\x01\x05\x35\xfa\x01\x01\x01"
                    "\x01\x88\x00\x00\x00\x00\x00\x00\x00\x80\x8f\x39\x80",
                    37) +
            std::string(105, '}') + std::string("\0]", 2),
    };
    for (const std::string& model : models)
        EXPECT_NE(loadError(model), "loaded");
}

} // namespace
} // namespace vendrill
