#include "HeadMeshView.h"

#include "engine/HeadNetworks.h"
#include "engine/ImageNetworks.h"
#include "engine/NetFile.h"
#include "face_analysis/AvatarLandmarks.h"
#include "face_analysis/CanonicLandmarks.h"
#include "face_analysis/FaceDetectorCNN.h"
#include "face_analysis/Landmarks.h"
#include "head_pipeline/HeadCrop.h"
#include "resource_system/ResourceManager.h"
#include "resource_system/ResourcePolicyEncrypted.h"
#include "resources/ConvertedNetwork.h"
#include "resources/HeadNetworks.h"
#include "resources/ImageNetworks.h"
#include "resources/MeanHead.h"
#include "utils/utils2d.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <resource_system/InstalledResources.h>
#include <test_support/Commands.h>
#include <test_support/Files.h>

#include <iostream>
#include <numbers>
#include <sstream>

namespace vendrill::resources {
namespace {

fvec<net_layer> readLayers(const std::string& bytes)
{
    std::istringstream in(bytes);
    fvec<net_layer> layers;
    read_net(in, layers, nullptr, 1);
    return layers;
}

/// Unpacks a packed weight of the engine's layout.
template <typename T>
float packedWeight(const net_layer& layer, int row, int column)
{
    const int64_t rows = (layer.out_c + 7) / 8 * 8, block = layer.kblock;
    const int64_t cols = static_cast<int64_t>(layer.in_c) * layer.params.kernel[0] * layer.params.kernel[1];
    const int64_t k0 = column / block * block, width = std::min(block, cols - k0);
    const T* w = reinterpret_cast<const T*>(layer.weights.data);
    return static_cast<float>(w[k0 * rows + (row - row % 8) * width + (column - k0) * 8 + row % 8]);
}

// Our engine reads back what the writer stores, for every weight type: sizes, biases, and the quantised codes that
// dequantise to the weights the writer promises.
TEST(ConvertedNetworkWriter, isReadBackByTheEngine)
{
    std::vector<ConvertedLayer> layers;
    for (const WeightType type : {WeightType::float32, WeightType::uint8, WeightType::uint16}) {
        ConvertedLayer layer = makeLayer(3, 2, 1, type == WeightType::uint8, 5, 9, 7, 11, 5, 4);
        layer.weightType = type;
        for (size_t i = 0; i < layer.weights.size(); ++i)
            layer.weights[i] = std::sin(0.37f * static_cast<float>(i));
        for (int o = 0; o < layer.outC; ++o)
            layer.bias[o] = 0.5f * static_cast<float>(o);
        layers.push_back(std::move(layer));
    }
    // A layer of equal weights has an empty scale and keeps its value.
    layers.push_back(makeLayer(1, 1, 0, false, 2, 3, 3, 1, 3, 3));
    layers.back().weightType = WeightType::uint16;
    layers.back().weights = {0.25f, 0.25f};

    std::ostringstream out;
    writeConvertedNetwork(out, layers);
    const fvec<net_layer> read = readLayers(out.str());
    ASSERT_EQ(read.size, layers.size());
    for (size_t l = 0; l < layers.size(); ++l) {
        const ConvertedLayer& ours = layers[l];
        const net_layer& theirs = read.data[l];
        EXPECT_EQ(theirs.params.kernel[0], ours.kernel);
        EXPECT_EQ(theirs.params.stride[1], ours.stride);
        EXPECT_EQ(theirs.params.pad[0], ours.pad);
        EXPECT_EQ(theirs.deformable, ours.deformable ? 1 : 0);
        EXPECT_EQ(theirs.in_w, ours.inW);
        EXPECT_EQ(theirs.in_h, ours.inH);
        EXPECT_EQ(theirs.out_c, ours.outC);
        EXPECT_EQ(theirs.weight_type, static_cast<int>(ours.weightType));
        ASSERT_EQ(theirs.bias.size, ours.bias.size());
        EXPECT_EQ(theirs.bias.data[ours.outC - 1], ours.bias.back());
        const std::vector<float> promised = storedWeights(ours);
        const float step =
            (theirs.scale[1] - theirs.scale[0]) / (ours.weightType == WeightType::uint8 ? 256.f : 65536.f);
        for (int o = 0; o < ours.outC; ++o)
            for (size_t k = 0; k < ours.rowLength(); ++k) {
                const size_t at = o * ours.rowLength() + k;
                float w = 0;
                switch (ours.weightType) {
                case WeightType::float32: w = packedWeight<float>(theirs, o, static_cast<int>(k)); break;
                case WeightType::uint8:
                    w = packedWeight<uint8_t>(theirs, o, static_cast<int>(k)) * step + theirs.scale[0];
                    break;
                case WeightType::uint16:
                    w = packedWeight<uint16_t>(theirs, o, static_cast<int>(k)) * step + theirs.scale[0];
                    break;
                }
                ASSERT_FLOAT_EQ(w, promised[at]) << l << " " << o << " " << k;
                // Quantisation keeps each weight within half a step.
                EXPECT_LE(std::abs(promised[at] - ours.weights[at]), std::max(step, 1e-6f)) << l;
            }
    }
    EXPECT_FLOAT_EQ(storedWeights(layers.back())[0], 0.25f);

    layers[0].bias.pop_back();
    std::ostringstream bad;
    EXPECT_THROW(writeConvertedNetwork(bad, layers), std::invalid_argument);
}

// The grid keeps the layout the pipeline relies on: the nose tip at vertex 30848 in front of everything near it,
// a ring of about 1 cm at row 4, a level last row at 0.21, the chin above 0.15, every row round the axis, and
// faces that turn outwards (theta rising with the column, rows running down).
TEST(MeanHeadGrid, keepsThePipelinesLayout)
{
    const OpenBody body(OPEN_BODY);
    const HeadGrid grid = meanHeadGrid(body);
    const HeadFeatures features = meanHeadFeatures(body);
    const cv::Point3f nose = grid.points[120 * 256 + 128];
    EXPECT_NEAR(cv::norm(nose - features.noseTip), 0, 0.002);
    for (int row = 110; row <= 130; ++row)
        for (int column = 112; column <= 144; ++column)
            EXPECT_GE(grid.points[row * 256 + column].z, nose.z - 1e-4f) << row << " " << column;
    for (int column = 0; column < 256; ++column) {
        EXPECT_NEAR(std::hypot(grid.points[4 * 256 + column].x, grid.points[4 * 256 + column].z), 0.01, 0.004);
        EXPECT_FLOAT_EQ(grid.points[255 * 256 + column].y, 0.21f);
    }
    EXPECT_LT(features.chin.y, 0.15f);
    // The front column's rays run in the body's plane of symmetry, along the skin's middle edges: they too stop at
    // the skin, and do not slip between its halves into the head under the chin.
    for (int row = 0; row < 256; ++row) {
        const auto radius = [&](int column) {
            return std::hypot(grid.points[row * 256 + column].x, grid.points[row * 256 + column].z);
        };
        EXPECT_NEAR(radius(128), 0.5f * (radius(127) + radius(129)), 0.003f) << row;
    }
    double volume = 0;
    for (int row = 0; row < 256; ++row)
        for (int column = 0; column < 256; ++column) {
            const cv::Point3f p = grid.points[row * 256 + column];
            ASSERT_GT(std::hypot(p.x, p.z), 0.f) << row;
            if (row == 255)
                continue;
            // The pipeline's two faces of the cell, as signed volumes against the origin.
            const cv::Point3f a = grid.points[row * 256 + (column + 1) % 256];
            const cv::Point3f c = grid.points[(row + 1) * 256 + column];
            const cv::Point3f d = grid.points[(row + 1) * 256 + (column + 1) % 256];
            volume += a.dot(p.cross(c)) + d.dot(a.cross(c));
        }
    EXPECT_GT(volume, 0);
}

// A morph's features are found on its face wherever the morph puts the head in the body's frame: raised, lowered or
// grown about the frame's origin, the nose tip stays the nose's and the chin the chin's, not a lip or a brow.
TEST(MeanHeadGrid, findsTheFeaturesWhereverTheHeadSits)
{
    const OpenBody body(OPEN_BODY);
    const HeadFeatures mean = meanHeadFeatures(body);
    for (const auto& [lift, scale] : {std::pair{0.05f, 1.f}, {-0.06f, 1.f}, {0.f, 1.1f}, {0.f, 0.9f}}) {
        std::vector<cv::Point3f> moved = body.vertices();
        for (cv::Point3f& p : moved)
            p = scale * p + cv::Point3f(0, lift, 0);
        const HeadFeatures f = headFeatures(body, moved);
        const std::string what = "raised " + std::to_string(lift) + " m, grown " + std::to_string(scale) + " times";
        EXPECT_NEAR(cv::norm(f.leftEye - f.noseTip), scale * cv::norm(mean.leftEye - mean.noseTip), 0.001) << what;
        EXPECT_NEAR(cv::norm(f.chin - f.noseTip), scale * cv::norm(mean.chin - mean.noseTip), 0.001) << what;
    }
}

// Cells the camera cannot see take their colours beside the face, never from its features, which would be painted
// onto the back of the head; and both halves of the head meet without a jump of their sample places: in front, and
// at the back but for the row where the hair ends.
TEST(MeanHeadGrid, takesHiddenColoursBesideTheFaceWithoutASeam)
{
    const OpenBody body(OPEN_BODY);
    const HeadGrid grid = meanHeadGrid(body);
    const cv::Mat canonic = getCanonicLandmarks_head({512, 512});
    double nearest = 1e9;
    for (int row = 0; row < 256; ++row)
        for (int column = 0; column < 256; ++column) {
            if (std::abs(headGridTheta(column)) < 0.6 * std::numbers::pi)
                continue;
            const int cell = row * 256 + column;
            // Nose, eyes and mouth, and the reach of the cell's taps.
            for (int i = 27; i < 68; ++i) {
                const cv::Point2f feature(canonic.at<float>(i, 0), canonic.at<float>(i, 1));
                nearest = std::min(nearest, cv::norm(grid.samples[cell] - feature) - 1.5 * grid.blur[cell]);
            }
        }
    EXPECT_GE(nearest, 3.9) << "pixels";
    double front = 0;
    int backSeams = 0;
    for (int row = 0; row < 256; ++row) {
        front = std::max(front, cv::norm(grid.samples[row * 256 + 127] - grid.samples[row * 256 + 128]));
        backSeams += cv::norm(grid.samples[row * 256 + 255] - grid.samples[row * 256]) > 6;
    }
    EXPECT_LT(front, 12) << "pixels";
    EXPECT_LE(backSeams, 1);
}

TEST(MeanHeadGrid, routesOnlyAWholeGrid)
{
    HeadGrid partial;
    partial.points.assign(256, cv::Point3f(0, 0, -0.1f));
    EXPECT_THROW(routeHeadSamples(partial, HeadFeatures{}), std::invalid_argument);
    EXPECT_TRUE(partial.samples.empty());
}

std::shared_ptr<ResourceManager> builtResources()
{
    return std::make_shared<ResourceManagerFilesystem>(
        FACE_RESOURCES, std::make_unique<ResourcePolicyEncrypted>(true, std::make_unique<ResourceEncryptor>()));
}

/// The 512 x 512 head crop of a portrait as the pipeline cuts it: the photo's shorter side made 960, the 68 points
/// found on it, the crop aligned and registered on them, and its light taken out.
cv::Mat headCrop(const std::string& path)
{
    const vendrill::InstalledResources served(builtResources());
    FaceDetectorCNN detector(true);
    DANV2Inference landmarks(true);
    cv::Mat photo = cv::imread(path, cv::IMREAD_COLOR);
    const double scale = 960.0 / std::min(photo.rows, photo.cols);
    if (scale != 1.0)
        photo = resizeImagePyramidal(photo, cv::Size(), scale, scale, cv::INTER_CUBIC);
    std::vector<cv::Point2f> points;
    rawImage2landmarksForAvatar(photo, detector, landmarks, points, nullptr, nullptr, 1.0f);
    EXPECT_EQ(points.size(), 68u) << path;
    const cv::Mat crop =
        points.size() == 68 ? cutHeadCrop(photo, points, true).image : cv::Mat(512, 512, CV_8UC3, cv::Scalar::all(127));
    return crop;
}

struct Prediction {
    cv::Mat colour, map;
};

Prediction predict(const fvec<net_layer>& layers, const cv::Mat& crop, bool fast)
{
    Prediction p;
    const int result = fast ? mxnet_predict_head_fast(layers, crop, p.colour, p.map, nullptr)
                            : mxnet_predict_head(layers, crop, p.colour, p.map, nullptr);
    EXPECT_EQ(result, 0);
    return p;
}

/// Whether the build put a trained shape regressor into the head networks.
bool trainedShape()
{
    return std::string(HEAD_SHAPE_REGRESSOR) != "-";
}

/// The head grid that a map shows when it is the grid moved by shape modes: the coefficients that fit it best, and
/// the grid with its points and sample positions moved by them.
struct ModedGrid {
    std::vector<double> coefficients;
    HeadGrid grid;
};

ModedGrid fitModes(const HeadGrid& grid, const std::vector<HeadShapeMode>& modes, const cv::Mat& map)
{
    constexpr int cells = 256 * 256;
    const int count = static_cast<int>(modes.size());
    ModedGrid fitted{std::vector<double>(count, 0.0), grid};
    if (count > 0) {
        cv::Mat a(2 * cells, count, CV_64F), b(2 * cells, 1, CV_64F), x;
        for (int cell = 0; cell < cells; ++cell) {
            const int column = cell % 256;
            const cv::Vec3f got = encodeHeadPoint(column, decodeHeadMap(map.at<cv::Vec3f>(cell / 256, column)));
            const cv::Vec3f base = encodeHeadPoint(column, grid.points[cell]);
            for (int k = 0; k < 2; ++k) {
                b.at<double>(2 * cell + k) = std::atanh(std::clamp(got[k + 1], -0.99999f, 0.99999f)) -
                                             std::atanh(std::clamp(base[k + 1], -0.99999f, 0.99999f));
                for (int m = 0; m < count; ++m)
                    a.at<double>(2 * cell + k, m) = modes[m].change[cell][k + 1];
            }
        }
        cv::solve(a, b, x, cv::DECOMP_NORMAL | cv::DECOMP_CHOLESKY);
        fitted.coefficients.assign(x.begin<double>(), x.end<double>());
    }
    for (int cell = 0; cell < cells; ++cell) {
        const int column = cell % 256;
        cv::Vec3f code = encodeHeadPoint(column, grid.points[cell]);
        cv::Point2f sample = grid.samples[cell];
        for (int k = 1; k < 3; ++k) {
            double v = std::atanh(code[k]);
            for (int m = 0; m < count; ++m)
                v += fitted.coefficients[m] * modes[m].change[cell][k];
            code[k] = static_cast<float>(std::tanh(v));
        }
        for (int m = 0; m < count; ++m)
            if (!modes[m].samples.empty())
                sample += static_cast<float>(fitted.coefficients[m]) *
                          cv::Point2f(modes[m].samples[cell][1], modes[m].samples[cell][0]);
        // Back from the map's code to a point, as the pipeline decodes it.
        fitted.grid.points[cell] = decodeHeadMap({(code[0] + 1.f) / 2.f, (code[1] + 1.f) / 2.f, (code[2] + 1.f) / 2.f});
        fitted.grid.samples[cell] = sample;
    }
    return fitted;
}

class HeadNetwork : public testing::TestWithParam<const char*> {
protected:
    static void SetUpTestSuite()
    {
        body = std::make_unique<OpenBody>(OPEN_BODY);
        grid = meanHeadGrid(*body);
        features = meanHeadFeatures(*body);
        if (trainedShape())
            regressor = readHeadShapeRegressor(HEAD_SHAPE_REGRESSOR);
    }
    static void TearDownTestSuite() { body.reset(); }

    fvec<net_layer> layers() const { return readLayers(builtResources()->getResource(GetParam())->extractData()); }
    bool fast() const { return std::string(GetParam()).find("fast") != std::string::npos; }
    /// The modes the network's regressor drives; the reduced network's is untrained.
    std::vector<HeadShapeMode> modes() const
    {
        return fast() || !trainedShape() ? std::vector<HeadShapeMode>{} : regressor.modes;
    }

    static inline std::unique_ptr<OpenBody> body;
    static inline HeadGrid grid;
    static inline HeadFeatures features;
    static inline HeadShapeRegressor regressor;
};

// The map decodes to the mean head's grid moved by the shape modes, by coefficients that differ from photo to photo
// where the regressor is trained; the colour of every cell facing the camera is the crop's colour where the moved
// cell's sample lies.
TEST_P(HeadNetwork, givesTheModedHeadAndThePhotosColours)
{
    const fvec<net_layer> net = layers();
    std::vector<std::vector<double>> coefficients;
    for (const char* portrait : {test_support::astronautPortrait, test_support::hopperPortrait}) {
        const cv::Mat crop = headCrop(portrait);
        const Prediction p = predict(net, crop, fast());
        ASSERT_EQ(p.map.size(), cv::Size(256, 256));
        ASSERT_EQ(p.colour.size(), cv::Size(512, 512));
        const ModedGrid moded = fitModes(grid, modes(), p.map);
        coefficients.push_back(moded.coefficients);
        double worst = 0;
        for (int cell = 0; cell < 256 * 256; ++cell) {
            const cv::Point3f decoded = decodeHeadMap(p.map.at<cv::Vec3f>(cell / 256, cell % 256));
            worst = std::max(worst, cv::norm(decoded - moded.grid.points[cell]));
        }
        // The 8-bit decoder ripples once the modes are driven.
        const bool coarse = std::string(GetParam()).find("netc") != std::string::npos;
        EXPECT_LT(worst, modes().empty() ? 2e-6 : coarse ? 2e-3 : 2e-4) << "metres";
        // Sharp cells of the face: the colour map takes the crop's colours from around the cell's place (smoothing the
        // places over neighbouring cells moves them by a few pixels where the surface is uneven).
        int compared = 0;
        for (int cell = 0; cell < 256 * 256; ++cell) {
            const int row = cell / 256, column = cell % 256;
            bool sharp = row > 80 && row < 160 && std::abs(column - 128) < 40;
            for (int dr = -1; dr <= 1 && sharp; ++dr)
                for (int dc = -1; dc <= 1; ++dc)
                    sharp = sharp && grid.blur[(row + dr) * 256 + column + dc] <= 0.6f;
            if (!sharp)
                continue;
            const cv::Point2f at = moded.grid.samples[cell];
            const cv::Rect around(cvRound(at.x) - 3, cvRound(at.y) - 3, 7, 7);
            cv::Mat low, high;
            const cv::Mat window = cv::getStructuringElement(cv::MORPH_RECT, around.size());
            cv::erode(crop(around), low, window);
            cv::dilate(crop(around), high, window);
            const cv::Vec3b lowest = low.at<cv::Vec3b>(3, 3), highest = high.at<cv::Vec3b>(3, 3);
            const cv::Vec3b got = p.colour.at<cv::Vec3b>(2 * (cell / 256), 2 * (cell % 256));
            ++compared;
            for (int k = 0; k < 3; ++k)
                ASSERT_TRUE(got[k] + 3 >= lowest[k] && got[k] <= highest[k] + 3) << cell << " " << portrait;
        }
        // (Cells beyond the outline that may be sampled, at the face's sides, are blurred.)
        EXPECT_GT(compared, 2500);
    }
    if (!modes().empty()) {
        EXPECT_GT(cv::norm(cv::Mat(coefficients[0]), cv::Mat(coefficients[1])), 0.3)
            << "the two portraits get the same head";
    }
}

// A mark on the subject's left cheek (the image's right) lands on the head's +x side; painted outside the head's
// outline, a colour reaches no part of the head.
TEST_P(HeadNetwork, keepsSidesAndTheBackgroundApart)
{
    const fvec<net_layer> net = layers();
    const cv::Scalar marker(255, 0, 255);
    for (const char* portrait : {test_support::astronautPortrait, test_support::hopperPortrait}) {
        cv::Mat crop = headCrop(portrait);
        // Everything outside the face outline and the skull above it becomes the marker.
        cv::Mat head(crop.size(), CV_8U, cv::Scalar(0));
        const cv::Mat outline = getCanonicLandmarks_head({512, 512});
        std::vector<cv::Point> polygon;
        for (int i = 0; i < 17; ++i)
            polygon.emplace_back(cvRound(outline.at<float>(i, 0)), cvRound(outline.at<float>(i, 1)));
        std::vector<cv::Point> skull;
        cv::ellipse2Poly({256, 198}, {77, 124}, 0, 180, 360, 10, skull);
        polygon.insert(polygon.end(), skull.rbegin(), skull.rend());
        cv::fillPoly(head, std::vector<std::vector<cv::Point>>{polygon}, cv::Scalar(255));
        crop.setTo(marker, head == 0);
        cv::circle(crop, {300, 255}, 8, cv::Scalar(0, 255, 0), cv::FILLED);

        const Prediction p = predict(net, crop, fast());
        int marked = 0, background = 0;
        for (int row = 0; row < 256; ++row)
            for (int column = 0; column < 256; ++column) {
                const cv::Vec3b c = p.colour.at<cv::Vec3b>(2 * row, 2 * column);
                if (c[1] > 200 && c[0] < 60 && c[2] < 60) {
                    ++marked;
                    EXPECT_GT(decodeHeadMap(p.map.at<cv::Vec3f>(row, column)).x, 0.f) << row << " " << column;
                }
                background += c[0] > 200 && c[2] > 200 && c[1] < 80;
            }
        EXPECT_GT(marked, 20) << portrait;
        EXPECT_EQ(background, 0) << portrait;
    }
}

// The pipeline renders the predicted head unlit on black from in front and finds its face and landmarks there: the
// nose tip and the eyes where the grid's features project (a pixel is about 0.6 mm there).
TEST_P(HeadNetwork, showsAFaceTheDetectorFinds)
{
    const fvec<net_layer> net = layers();
    const vendrill::InstalledResources served(builtResources());
    FaceDetectorCNN detector(true);
    DANV2Inference landmarks(true);
    const auto seen = [&](const cv::Point3f& p) {
        const double fx = 200.0 / std::tan(22.5 * std::numbers::pi / 180.0);
        return cv::Point2d(150 + fx * p.x / (p.z + 0.4), 200 + fx * p.y / (p.z + 0.4));
    };
    for (const char* portrait : {test_support::astronautPortrait, test_support::hopperPortrait}) {
        const Prediction p = predict(net, headCrop(portrait), fast());
        const cv::Mat view = viewHead(headMeshFromMaps(p.map, p.colour));
        cv::Rect face;
        float confidence = 0;
        ASSERT_TRUE(detector.detectConfidentFace(view, face, &confidence)) << portrait;
        EXPECT_GT(confidence, 0.5f);
        EXPECT_NEAR(face.x + face.width / 2, 150, 20) << face;
        cv::Mat points;
        landmarks.infer(view, face, points, false, true, false, true);
        const auto point = [&](int i) {
            const cv::Point2f q = points.reshape(2, 68).at<cv::Point2f>(i);
            return cv::Point2d(q.x, q.y);
        };
        // The landmark sits a little below the foremost point of the nose, as on photos.
        EXPECT_LT(cv::norm(point(30) - seen(features.noseTip)), 12) << portrait;
        const cv::Point2d rightEye = 0.5 * (point(36) + point(39)), leftEye = 0.5 * (point(42) + point(45));
        EXPECT_LT(cv::norm(rightEye - seen(features.rightEye)), 8) << portrait;
        EXPECT_LT(cv::norm(leftEye - seen(features.leftEye)), 8) << portrait;
    }
}

// The engine runs the regressor as the training runs it: a regressor of random weights and modes gives a portrait's
// crop the same coefficients in both.
TEST(HeadShapeRegressor, runsInTheEngineAsInTraining)
{
    if (test_support::runPython({"-c", "import torch"}).exitCode != 0)
        GTEST_SKIP() << "the training's packages are not installed";
    test_support::TemporaryDirectory scratch;
    const cv::Mat crop = headCrop(test_support::astronautPortrait);
    ASSERT_TRUE(cv::imwrite(scratch / "crop.png", crop));
    const auto training =
        test_support::runPython({HEAD_SHAPE_TRAINING, "--random", scratch / "random.bin", scratch / "crop.png"});
    ASSERT_EQ(training.exitCode, 0) << training.output;
    std::istringstream printed(training.output);
    std::vector<double> expected(headShapeModes);
    for (double& c : expected)
        ASSERT_TRUE(printed >> c) << training.output;

    const OpenBody body(OPEN_BODY);
    const HeadGrid grid = meanHeadGrid(body);
    const HeadShapeRegressor regressor = readHeadShapeRegressor(scratch / "random.bin");
    std::vector<ConvertedLayer> layers = buildHeadNetwork(grid, regressor.modes);
    setHeadShapeRegressor(layers, regressor);
    std::ostringstream out;
    writeConvertedNetwork(out, layers);
    const Prediction p = predict(readLayers(out.str()), crop, false);
    const ModedGrid moded = fitModes(grid, regressor.modes, p.map);
    double spread = 0;
    for (int m = 0; m < headShapeModes; ++m) {
        EXPECT_NEAR(moded.coefficients[m], expected[m], 0.02 + 0.01 * std::abs(expected[m])) << m;
        spread += std::abs(expected[m]);
    }
    EXPECT_GT(spread, 1.0) << "the random regressor gives too little to compare";

    // A file for another number of modes, or cut short, is refused.
    const std::string bytes = test_support::readFile(scratch / "random.bin");
    test_support::writeFile(scratch / "short.bin", bytes.substr(0, bytes.size() - 2));
    EXPECT_THROW(readHeadShapeRegressor(scratch / "short.bin"), std::runtime_error);
    std::string other = bytes;
    other[8] = 11;
    test_support::writeFile(scratch / "other.bin", other);
    EXPECT_THROW(readHeadShapeRegressor(scratch / "other.bin"), std::runtime_error);
}

/// The 68 points the face networks find on a picture, or none.
cv::Mat findLandmarks(const cv::Mat& picture, FaceDetectorCNN& detector, DANV2Inference& finder)
{
    cv::Rect face;
    if (!detector.detectConfidentFace(picture, face, nullptr))
        return {};
    cv::Mat points;
    finder.infer(picture, face, points, false, true, false, true);
    return points.reshape(2, 68).clone();
}

/// How far the points of `b` lie from those of `a` once a least-squares similarity has laid them onto `a`, as a
/// share of `a`'s eye distance: the difference of the faces' proportions, whatever their place and size.
double shapeDistance(const cv::Mat& a, const cv::Mat& b)
{
    std::vector<cv::Point2f> pa(a.begin<cv::Point2f>(), a.end<cv::Point2f>()),
        pb(b.begin<cv::Point2f>(), b.end<cv::Point2f>());
    cv::Point2f ma(0, 0), mb(0, 0);
    for (size_t i = 0; i < pa.size(); ++i) {
        ma += pa[i] * (1.f / pa.size());
        mb += pb[i] * (1.f / pb.size());
    }
    double s = 0, t = 0, norm = 0;
    for (size_t i = 0; i < pa.size(); ++i) {
        const cv::Point2f p = pb[i] - mb, q = pa[i] - ma;
        s += p.x * q.x + p.y * q.y;
        t += p.x * q.y - p.y * q.x;
        norm += p.dot(p);
    }
    s /= norm;
    t /= norm;
    double sum = 0;
    for (size_t i = 0; i < pa.size(); ++i) {
        const cv::Point2f p = pb[i] - mb;
        const cv::Point2d moved(s * p.x - t * p.y + ma.x, t * p.x + s * p.y + ma.y);
        sum += cv::norm(moved - cv::Point2d(pa[i]));
    }
    const cv::Point2f eyes = 0.5f * (pa[42] + pa[45]) - 0.5f * (pa[36] + pa[39]);
    return sum / pa.size() / std::sqrt(eyes.dot(eyes));
}

// With the trained regressor the shape of the avatar's face, seen shaded from in front, lies closer to the photo's
// than the mean head's does, on both portraits (neither was trained on). Leaves a picture of both avatars, mean head
// above trained, from in front, turned 35 degrees and from the side, in the build folder.
TEST(HeadShapeRegressor, bringsTheAvatarsFaceCloserToThePhotos)
{
    if (!trainedShape())
        GTEST_SKIP() << "the head networks carry no trained shape regressor";
    const OpenBody body(OPEN_BODY);
    const HeadGrid grid = meanHeadGrid(body);
    std::ostringstream untrained;
    writeConvertedNetwork(untrained, buildHeadNetwork(grid, basicShapeModes(grid)));
    const fvec<net_layer> before = readLayers(untrained.str());
    const fvec<net_layer> after = readLayers(builtResources()->getResource("deep_learning/net.bin")->extractData());
    const vendrill::InstalledResources served(builtResources());
    FaceDetectorCNN detector(true);
    DANV2Inference finder(true);
    const cv::Point3f pivot(0, 0, 0);
    std::vector<cv::Mat> rows;
    for (const char* portrait : {test_support::astronautPortrait, test_support::hopperPortrait}) {
        const cv::Mat crop = headCrop(portrait);
        const cv::Mat seen = findLandmarks(crop, detector, finder);
        ASSERT_FALSE(seen.empty()) << portrait;
        std::array<double, 2> distances{};
        for (int trained = 0; trained < 2; ++trained) {
            const Prediction p = predict(trained ? after : before, crop, false);
            const Mesh mesh = headMeshFromMaps(p.map, p.colour);
            std::vector<cv::Mat> views;
            for (const double degrees : {0.0, 35.0, 90.0})
                views.push_back(viewHead(mesh, degrees * std::numbers::pi / 180.0, pivot));
            views.push_back(shadeHead(mesh));
            cv::Mat row;
            cv::hconcat(views, row);
            rows.push_back(row);
            const cv::Mat found = findLandmarks(views.back(), detector, finder);
            EXPECT_FALSE(found.empty()) << portrait << (trained ? " trained" : " mean head");
            distances[trained] = found.empty() ? 1e9 : shapeDistance(seen, found);
        }
        std::cout << portrait << ": face shape " << distances[0] << " from the photo's with the mean head, "
                  << distances[1] << " trained (eye distances)\n";
        EXPECT_LT(distances[1], distances[0]) << portrait;
    }
    cv::Mat sheet;
    cv::vconcat(rows, sheet);
    cv::imwrite(HEAD_SHAPE_PICTURE, sheet);
}

INSTANTIATE_TEST_SUITE_P(Built, HeadNetwork,
                         testing::Values("deep_learning/net.bin", "deep_learning/netc.bin",
                                         "deep_learning/net_fast.bin"));

// The numpy evaluation of each network's steps agrees with our engine on a photo's crop.
TEST(HeadNetworkOracle, agreesWithTheEngine)
{
    const cv::Mat crop = headCrop(test_support::astronautPortrait);
    for (const auto& [name, kind] :
         {std::pair{"deep_learning/net.bin", "full"}, {"deep_learning/net_fast.bin", "fast"}}) {
        test_support::TemporaryDirectory scratch;
        const std::string bytes = builtResources()->getResource(name)->extractData();
        test_support::writeFile(scratch / "net.bin", bytes);
        test_support::writeFile(scratch / "crop.raw",
                                std::string_view(reinterpret_cast<const char*>(crop.data), crop.total() * 3));
        const auto oracle =
            test_support::runPython({HEAD_ORACLE, kind, scratch / "net.bin", scratch / "crop.raw", scratch.path()});
        ASSERT_EQ(oracle.exitCode, 0) << oracle.output;
        const Prediction p = predict(readLayers(bytes), crop, std::string(kind) == "fast");
        const std::string colour = test_support::readFile(scratch / "colour.raw");
        const std::string map = test_support::readFile(scratch / "map.raw");
        ASSERT_EQ(colour.size(), p.colour.total() * 3);
        ASSERT_EQ(map.size(), p.map.total() * 12);
        EXPECT_LE(cv::norm(p.colour, cv::Mat(512, 512, CV_8UC3, const_cast<char*>(colour.data())), cv::NORM_INF), 1)
            << name;
        EXPECT_LT(cv::norm(p.map, cv::Mat(256, 256, CV_32FC3, const_cast<char*>(map.data())), cv::NORM_INF), 1e-5)
            << name;
    }
}

// The smile removal resamples the frame along its warp, bilinearly between the colours' inverse tanh (in which the
// network carries them), and leaves every pixel away from the mouth as it was.
TEST(ImageNetworks, smileRemovalResamplesTheFrameAlongItsWarp)
{
    const cv::Mat crop = headCrop(test_support::hopperPortrait);
    // The warp the build used: the fitted one when the repository holds it.
    const SmileWarpField field = std::string(SMILE_WARP) == "-" ? smileRelaxingWarp() : readSmileWarpField(SMILE_WARP);
    const fvec<net_layer> smile =
        readLayers(builtResources()->getResource("deep_learning/smile_removal_net.bin")->extractData());
    cv::Mat unsmiling;
    mxnet_predict_smile_removal(smile, crop, unsmiling, nullptr);
    ASSERT_EQ(unsmiling.size(), crop.size());

    const auto carried = [&](int y, int x, int c) {
        const float v = static_cast<float>(crop.at<cv::Vec3b>(std::clamp(y, 0, 511), std::clamp(x, 0, 511))[c]);
        return std::atanh(std::clamp(v / 127.5f - 1.f, -0.9972f, 0.9972f));
    };
    cv::Mat expected(512, 512, CV_8UC3), moved(512, 512, CV_8U, cv::Scalar(0));
    double largest = 0;
    for (int y = 0; y < 512; ++y)
        for (int x = 0; x < 512; ++x) {
            const std::size_t cell = static_cast<std::size_t>(y / 2) * 256 + x / 2;
            const float sy = static_cast<float>(y) + field.dy[cell], sx = static_cast<float>(x) + field.dx[cell];
            const int y0 = static_cast<int>(std::floor(sy)), x0 = static_cast<int>(std::floor(sx));
            const float fy = sy - static_cast<float>(y0), fx = sx - static_cast<float>(x0);
            for (int c = 0; c < 3; ++c) {
                const float a = (1 - fy) * ((1 - fx) * carried(y0, x0, c) + fx * carried(y0, x0 + 1, c)) +
                                fy * ((1 - fx) * carried(y0 + 1, x0, c) + fx * carried(y0 + 1, x0 + 1, c));
                expected.at<cv::Vec3b>(y, x)[c] = cv::saturate_cast<uchar>((std::tanh(a) + 1.f) * 127.5f);
            }
            moved.at<uchar>(y, x) = field.dx[cell] != 0 || field.dy[cell] != 0;
            largest = std::max(largest, std::hypot(double(field.dx[cell]), double(field.dy[cell])));
        }
    EXPECT_LE(cv::norm(unsmiling, expected, cv::NORM_INF), 2);
    // Only the mouth and its surroundings move, by up to the lift of the smile's corners.
    const double share = cv::countNonZero(moved) / (512.0 * 512.0);
    EXPECT_GT(share, 0.02);
    EXPECT_LT(share, 0.25);
    EXPECT_GT(largest, 10);
    EXPECT_LT(largest, 24);
    const cv::Mat still = moved == 0;
    EXPECT_LE(cv::norm(unsmiling, crop, cv::NORM_INF, still), 1);
}

} // namespace
} // namespace vendrill::resources
