// The stages of the head run on small made inputs.
#include "HeadRun.h"

#include "head_pipeline/SmileRemoval.h"

#include "face_analysis/CanonicLandmarks.h"

#include "io/PlyFiles.h"
#include "test_support/Files.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <numbers>
#include <stdexcept>
#include <xmmintrin.h>

namespace vendrill {
namespace {

/// A JPEG whose EXIF orientation says that it is turned a quarter clockwise.
std::string turnedJpeg(const cv::Mat& image)
{
    std::vector<uchar> encoded;
    cv::imencode(".jpg", image, encoded);
    // APP1: "Exif", then a little-endian TIFF header with one entry, orientation (0x0112) = 6.
    const std::vector<uchar> app1 = {0xFF, 0xE1, 0x00, 0x22, 'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 0x2A, 0, 8, 0, 0, 0,
                                     1,    0,    0x12, 0x01, 3,   0,   1,   0,   0, 0, 6,   0,   0,    0, 0, 0, 0, 0};
    std::string bytes(encoded.begin(), encoded.begin() + 2);
    bytes.append(app1.begin(), app1.end());
    bytes.append(encoded.begin() + 2, encoded.end());
    return bytes;
}

TEST(Photo, EveryReadableFormBecomesAnEightBitColourPhotoWithAShorterSideOf960)
{
    test_support::TemporaryDirectory folder;
    cv::Mat colour(450, 300, CV_8UC3, cv::Scalar(10, 120, 240));
    colour(cv::Rect(0, 0, 300, 10)).setTo(cv::Scalar(0, 0, 0));
    cv::Mat grey(450, 300, CV_8UC1, cv::Scalar(90));
    cv::Mat deep(450, 300, CV_16UC3, cv::Scalar(1000, 30000, 60000));
    cv::Mat alpha(450, 300, CV_8UC4, cv::Scalar(10, 120, 240, 0));
    cv::imwrite(folder / "grey.png", grey);
    cv::imwrite(folder / "deep.png", deep);
    cv::imwrite(folder / "alpha.png", alpha);
    cv::imwrite(folder / "small.jpg", colour);
    cv::imwrite(folder / "progressive.jpg", colour,
                {cv::IMWRITE_JPEG_PROGRESSIVE, 1, cv::IMWRITE_JPEG_RST_INTERVAL, 4});
    cv::Mat large(3024, 4032, CV_8UC3, cv::Scalar(10, 120, 240));
    large(cv::Rect(0, 0, 4032, 100)).setTo(cv::Scalar(0, 0, 0));
    test_support::writeFile(folder / "turned.jpg", turnedJpeg(large));

    const HeadPipelineParameters parameters;
    struct Case {
        std::string file;
        cv::Size size;
    };
    for (const Case& c : std::vector<Case>{{"grey.png", {960, 1440}},
                                           {"deep.png", {960, 1440}},
                                           {"alpha.png", {960, 1440}},
                                           {"small.jpg", {960, 1440}},
                                           {"progressive.jpg", {960, 1440}},
                                           {"turned.jpg", {960, 1280}}}) {
        HeadRun run(parameters, folder / c.file, "", nullptr);
        readPhoto(run);
        EXPECT_EQ(run.photo.type(), CV_8UC3) << c.file;
        EXPECT_EQ(run.photo.size(), c.size) << c.file;
        EXPECT_EQ(run.modelInfo["avatar_version"].asString(), "1.0");
    }
    // The turned photo stands upright: its black top edge is now on the right.
    HeadRun turned(parameters, folder / "turned.jpg", "", nullptr);
    readPhoto(turned);
    EXPECT_LT(cv::mean(turned.photo.col(turned.photo.cols - 5))[2], 20);
    EXPECT_GT(cv::mean(turned.photo.col(5))[2], 200);
}

/// The row of the crop where a one-pixel line of the colour lies, to a tenth of a pixel; NaN when it is absent.
double rowOf(const cv::Mat& crop, const cv::Vec3b& colour)
{
    double weight = 0, sum = 0;
    for (int y = 0; y < crop.rows; ++y) {
        const cv::Vec3b p = crop.at<cv::Vec3b>(y, crop.cols / 2);
        const double closeness = std::max(0.0, 1.0 - cv::norm(cv::Vec3d(p) - cv::Vec3d(colour)) / 200.0);
        weight += closeness * closeness;
        sum += closeness * closeness * y;
    }
    return weight > 0.5 ? sum / weight : std::nan("");
}

// A face seen from a little above: nose tip 9 photo pixels lower and chin 6 higher than the canonical face would
// put them. Lines drawn across the photo at its eye line, nose tip and chin must land on the canonical rows, where
// the head's texture takes them from; a face far out of proportion keeps its similarity alone.
TEST(Photo, TheCropPutsTheEyeLineNoseTipAndChinOnTheirCanonicalRows)
{
    HeadPipelineParameters parameters;
    parameters.removeSmile = false;
    const cv::Mat canonic = getCanonicLandmarks_head(parameters.cylinderParams.roiSize);
    const cv::Vec3b eyes(0, 0, 255), nose(0, 255, 0), chin(255, 0, 0);
    struct Case {
        float noseDown, chinDown;
        bool registered;
    };
    for (const Case& c : {Case{9, -6, true}, Case{0, 0, true}, Case{70, 0, false}}) {
        SCOPED_TRACE(c.noseDown);
        HeadRun run(parameters, "", "", nullptr);
        std::vector<cv::Point2f>& points = run.detectedLandmarks2d;
        for (int k = 0; k < 68; ++k)
            points.emplace_back(1.5f * canonic.at<float>(k, 0) + 100, 1.5f * canonic.at<float>(k, 1) + 40);
        points[30].y += c.noseDown;
        points[8].y += c.chinDown;
        float eyeRow = 0;
        for (int k = 36; k < 48; ++k)
            eyeRow += points[k].y / 12;
        run.photo = cv::Mat(960, 960, CV_8UC3, cv::Scalar(128, 128, 128));
        cv::line(run.photo, {0, cvRound(eyeRow)}, {959, cvRound(eyeRow)}, cv::Scalar(eyes), 2);
        cv::line(run.photo, {0, cvRound(points[30].y)}, {959, cvRound(points[30].y)}, cv::Scalar(nose), 2);
        cv::line(run.photo, {0, cvRound(points[8].y)}, {959, cvRound(points[8].y)}, cv::Scalar(chin), 2);

        cutFaceCrop(run);
        ASSERT_EQ(run.faceCrop.size(), parameters.cylinderParams.roiSize);
        const double canonicNose = canonic.at<float>(30, 1), canonicChin = canonic.at<float>(8, 1);
        if (c.registered) {
            EXPECT_NEAR(rowOf(run.faceCrop, eyes), 194.0, 0.6);
            EXPECT_NEAR(rowOf(run.faceCrop, nose), canonicNose, 0.6);
            EXPECT_NEAR(rowOf(run.faceCrop, chin), canonicChin, 0.6);
        } else {
            EXPECT_GT(rowOf(run.faceCrop, nose), canonicNose + 30);
        }
        // The relighting's mask marks what lies outside the photo: nothing here.
        ASSERT_EQ(run.cropOutsideMask.size(), run.faceCrop.size());
        EXPECT_EQ(cv::countNonZero(run.cropOutsideMask), 0);
    }
}

TEST(CylinderGeometry, MapsEveryNetworkChannelFromItsUnitRange)
{
    cv::Mat network(256, 256, CV_32FC3, cv::Scalar(0, 0, 0));
    network.at<cv::Vec3f>(0, 1) = cv::Vec3f(1, 1, 1);
    network.at<cv::Vec3f>(0, 2) = cv::Vec3f(0.5f, 0.5f, 0.5f);
    const cv::Mat geometry = cylinderGeometry(network);
    const auto cell = [&](int column) { return geometry.at<cv::Vec3f>(0, column); };
    // Radii run from 0 to 0.25 m, heights from -0.225 to 0.275 m, angles once around.
    EXPECT_NEAR(cell(0)[0], -std::numbers::pi, 1e-6);
    EXPECT_NEAR(cell(0)[1], -0.225, 1e-6);
    EXPECT_NEAR(cell(0)[2], 0.0, 1e-6);
    EXPECT_NEAR(cell(1)[0], std::numbers::pi, 1e-6);
    EXPECT_NEAR(cell(1)[1], 0.275, 1e-6);
    EXPECT_NEAR(cell(1)[2], 0.25, 1e-6);
    EXPECT_NEAR(cell(2)[0], 0.0, 1e-6);
    EXPECT_NEAR(cell(2)[2], 0.125, 1e-6);
    EXPECT_ANY_THROW(cylinderGeometry(cv::Mat(4, 4, CV_32FC3)));
}

/// A cylinder of radius 0.1 whose rows run from y = -0.1 (top) to 0.2 (bottom), the bottom row uneven.
cv::Mat cylinderMap()
{
    cv::Mat map(256, 256, CV_32FC3);
    for (int row = 0; row < 256; ++row)
        for (int column = 0; column < 256; ++column) {
            const float theta = static_cast<float>(std::numbers::pi * (2.0 * column / 256 - 1));
            float y = -0.1f + 0.3f * row / 255;
            if (row == 255)
                y += 0.001f * (column % 3);
            map.at<cv::Vec3f>(row, column) = cv::Vec3f(theta, y, 0.1f);
        }
    return map;
}

struct MadeRun {
    HeadPipelineParameters parameters;
    std::unique_ptr<HeadRun> run;
    explicit MadeRun(const std::string& folder = "")
    {
        parameters.facesCount = 4000;
        parameters.createLods = true;
        parameters.lodFacesCount = {0, 2000, 1000};
        run = std::make_unique<HeadRun>(parameters, "", folder, nullptr);
        run->geometryMap = cylinderMap();
        run->colourMap = cv::Mat(512, 512, CV_8UC3, cv::Scalar(40, 90, 160));
    }
};

TEST(HeadMesh, BuildsAClosedTopGridWithItsBottomStatistics)
{
    MadeRun made;
    HeadRun& run = *made.run;
    buildCylinderMesh(run);
    ASSERT_EQ(run.mesh.vertices.size(), 65537u);
    EXPECT_EQ(run.mesh.faces.size(), 2u * 255 * 256 + 256);
    EXPECT_NEAR(run.minBottom, 0.2f, 1e-6);
    EXPECT_NEAR(run.maxBottom, 0.202f, 1e-6);
    EXPECT_EQ(run.referencePoint, run.mesh.vertices[30848]);
    // Column 128 faces -z: theta 0.
    EXPECT_NEAR(run.referencePoint.z, -0.1f, 1e-6);
    // The cap's centre lies on the axis, and the smoothing keeps the top rows round about it.
    EXPECT_NEAR(run.mesh.vertices[65536].x, 0, 1e-4);
    EXPECT_NEAR(run.mesh.vertices[65536].z, 0, 1e-4);
    EXPECT_LT(run.mesh.vertices[0].y, run.mesh.vertices[6 * 256].y);
}

TEST(HeadMesh, SimplifiesLaysOutAndCutsTheBottomFlat)
{
    MadeRun made;
    HeadRun& run = *made.run;
    buildCylinderMesh(run);
    simplifyHeadMesh(run);
    EXPECT_LE(run.mesh.faces.size(), 4000u);
    EXPECT_EQ(run.originalVerticesIndices.size(), 1u);
    layOutTexture(run);
    EXPECT_EQ(run.mesh.parametrization.texture.size(), cv::Size(1024, 1024));
    EXPECT_EQ(run.layout.faceRect, cv::Rect(96, 64, 512, 512));
    EXPECT_EQ(run.layout.bottomRect, cv::Rect(0, 640, 704, 64));
    EXPECT_EQ(run.layout.labelPoint, cv::Point2d(352, 672));
    ASSERT_EQ(run.mesh.parametrization.uvMapping.size(), run.mesh.faces.size());

    const size_t facesBefore = run.mesh.faces.size();
    cutHeadBottom(run);
    EXPECT_GT(run.mesh.faces.size(), facesBefore / 2);
    float lowest = -1;
    for (const cv::Point3f& v : run.mesh.vertices)
        lowest = std::max(lowest, v.y);
    EXPECT_LE(lowest, run.minBottom);
    EXPECT_GT(lowest, run.minBottom - 0.01f);
    // The cap takes the colour of the bottom band's middle.
    ASSERT_EQ(run.mesh.parametrization.uvMapping.size(), run.mesh.faces.size());
    EXPECT_EQ(run.mesh.parametrization.uvMapping.back()[0], run.layout.labelPoint);
}

TEST(HeadMesh, WritesLevelsOfDetailThatKeepEveryVertex)
{
    test_support::TemporaryDirectory folder;
    MadeRun made(folder.path());
    HeadRun& run = *made.run;
    buildCylinderMesh(run);
    simplifyHeadMesh(run);
    layOutTexture(run);
    createLevelsOfDetail(run);
    const std::vector<size_t> most = {run.mesh.faces.size(), 2000, 1000};
    for (int level = 0; level < 3; ++level) {
        std::vector<cv::Point3f> vertices;
        std::vector<std::vector<size_t>> faces;
        std::vector<std::vector<cv::Point2d>> uv;
        ASSERT_TRUE(quillet::loadModelFromBinPLY(folder / ("LOD/" + getLODFilenameFromIndex(level, ".ply")), &vertices,
                                                 nullptr, &faces, &uv, nullptr, nullptr, nullptr));
        EXPECT_EQ(vertices.size(), run.mesh.vertices.size()) << level;
        EXPECT_LE(faces.size(), most[level]) << level;
        EXPECT_GT(faces.size(), most[level] / 2) << level;
        ASSERT_EQ(uv.size(), faces.size());
        for (const auto& corners : uv)
            for (const cv::Point2d& point : corners)
                ASSERT_TRUE(point.x >= 0 && point.x <= 1 && point.y >= 0 && point.y <= 1) << level;
    }
}

// A landmark of the face outline that the finder puts just below the chin's silhouette, or a few pixels down the
// neck, stays on the chin instead of falling back onto the neck behind it, and one just off the surface comes onto
// it; a landmark far from any step, and every landmark inside the face, keeps its own place.
TEST(HeadMeshLandmarks, LiftsTheOutlineOntoTheChinNotTheNeckBehindIt)
{
    // In front a chin (z = 0.40) above the image's row 50, behind it a neck (z = 0.46) from row 0 to 90, both 20 cm
    // wide, seen by a camera at the origin looking along +z.
    PinholeCamera camera;
    camera.setIntrinsicParameters(100, 100, 50, 50);
    camera.imageSize = cv::Size(100, 100);
    const auto square = [](Mesh& mesh, float z, float top, float bottom) {
        const size_t first = mesh.vertices.size();
        for (const float y : {top, bottom})
            for (const float x : {-0.1f, 0.1f})
                mesh.vertices.emplace_back(x, y, z);
        mesh.faces.push_back({first, first + 1, first + 2});
        mesh.faces.push_back({first + 1, first + 3, first + 2});
    };
    Mesh mesh;
    square(mesh, 0.40f, -0.2f, 0.0f);
    square(mesh, 0.46f, -0.2f, 0.4f * 0.46f);
    const cv::Rect rect(0, 0, 100, 100);
    cv::Mat depth(100, 100, CV_32F, cv::Scalar(std::numeric_limits<float>::quiet_NaN()));
    depth.rowRange(0, 90).setTo(0.46f);
    depth.rowRange(0, 50).setTo(0.40f);

    std::vector<cv::Point2f> points(68, cv::Point2f(50, 30));
    points[8] = {50, 52};  // just below the chin: the neck at its own pixel
    points[7] = {40, 70};  // on the neck, far from the chin
    points[6] = {50, 92};  // just below the neck, off the surface
    points[30] = {50, 52}; // the nose's place is no outline point
    std::vector<cv::Point3f> landmarks(68, cv::Point3f(1, 2, 3));
    liftOutlineLandmarks(mesh, depth, rect, camera, PoseRT(), points, landmarks);

    EXPECT_NEAR(landmarks[8].z, 0.40f, 1e-4f);
    EXPECT_NEAR(landmarks[8].x, 0.f, 1e-4f);
    EXPECT_NEAR(landmarks[8].y, 0.f, 1e-3f) << "on the chin's lower edge";
    EXPECT_NEAR(landmarks[6].z, 0.46f, 1e-4f);
    EXPECT_EQ(landmarks[7], cv::Point3f(1, 2, 3));
    EXPECT_EQ(landmarks[30], cv::Point3f(1, 2, 3));
    EXPECT_EQ(landmarks[0], cv::Point3f(1, 2, 3)) << "inside the chin's surface";

    // With the nose above, a chin point that the finder puts 8 pixels down the neck (the painted chin ending below
    // the silhouette) comes up onto the chin's edge; one 20 pixels down stays where it is.
    points[30] = {50, 20};
    points[8] = {50, 58};
    landmarks.assign(68, cv::Point3f(1, 2, 3));
    liftOutlineLandmarks(mesh, depth, rect, camera, PoseRT(), points, landmarks);
    EXPECT_NEAR(landmarks[8].z, 0.40f, 1e-4f);
    EXPECT_NEAR(landmarks[8].y, 0.f, 0.005f) << "within a pixel of the chin's lower edge";
    EXPECT_EQ(landmarks[7], cv::Point3f(1, 2, 3));
}

TEST(HeadMesh, StretchesTheNeckOnlyBelowTheLineAndNeverWithAHighBottom)
{
    HeadPipelineParameters parameters;
    HeadRun run(parameters, "", "", nullptr);
    run.mesh.vertices = {{0, 0.15f, 0}, {0, 0.2f, 0}, {0.2f, 0.2f, 0}, {0, 0.1f, 0}};
    run.cutHeight = 0.2f;
    stretchNeck(run);
    EXPECT_EQ(run.mesh.vertices[0].y, 0.15f);
    EXPECT_NEAR(run.mesh.vertices[1].y, 0.25f, 1e-6);
    EXPECT_GT(run.mesh.vertices[2].y, 0.2f);
    EXPECT_LT(run.mesh.vertices[2].y, 0.21f);
    EXPECT_EQ(run.mesh.vertices[3].y, 0.1f);

    run.mesh.vertices = {{0, 0.1f, 0}, {0, 0.14f, 0}};
    run.cutHeight = 0.14f;
    stretchNeck(run);
    EXPECT_EQ(run.mesh.vertices[0].y, 0.1f);
    EXPECT_EQ(run.mesh.vertices[1].y, 0.14f);
}

TEST(HeadTexture, StylisationSmoothsTheFaceAndItsStripsOnlyWhenAsked)
{
    cv::Mat noisy(1024, 1024, CV_8UC3);
    // Grain fainter than the edges the filter keeps.
    cv::randn(noisy, cv::Scalar::all(128), cv::Scalar::all(8));
    const cv::Rect painted(0, 0, 704, 704);
    for (const bool stylize : {false, true}) {
        SCOPED_TRACE(stylize);
        HeadPipelineParameters parameters;
        parameters.stylizeTexture = stylize;
        HeadRun run(parameters, "", "", nullptr);
        run.mesh.parametrization.texture = noisy.clone();
        finishTexture(run);
        const cv::Mat& texture = run.mesh.parametrization.texture;
        ASSERT_EQ(texture.size(), noisy.size());
        // Outside the face, its strips and bands, not one texel changes.
        cv::Mat outside = cv::Mat::ones(noisy.size(), CV_8UC1);
        outside(painted).setTo(0);
        cv::Mat difference;
        cv::absdiff(texture, noisy, difference);
        difference = difference.reshape(1, difference.rows * difference.cols);
        cv::reduce(difference, difference, 1, cv::REDUCE_MAX);
        EXPECT_EQ(cv::countNonZero(difference.reshape(1, noisy.rows) & outside), 0);
        // Inside, the grain is smoothed away.
        cv::Scalar mean, deviation;
        cv::meanStdDev(texture(painted), mean, deviation);
        if (stylize) {
            EXPECT_LT(deviation[0], 3);
        } else {
            EXPECT_GT(deviation[0], 7);
        }
    }
}

TEST(EyeRecoloring, BrightensMeasuredColoursAndLeavesUnmeasuredPartsAlone)
{
    const cv::Scalar grey200 = brightenedColor(cv::Scalar(200, 200, 200, 0), 0.75);
    EXPECT_NEAR(grey200[0], 200, 1e-9);
    const cv::Scalar grey100 = brightenedColor(cv::Scalar(100, 100, 100, 0), 0.75);
    EXPECT_NEAR(grey100[2], 191.25, 1e-9);
    EXPECT_TRUE(std::isnan(brightenedColor(cv::Scalar(0, 0, 0, 0), 0.5)[0]));
    EXPECT_TRUE(std::isnan(brightenedColor(cv::Scalar::all(NAN), 0.5)[0]));

    cv::Mat eyes(1, 4, CV_8UC3, cv::Scalar(255, 255, 255));
    eyes.at<cv::Vec3b>(0, 1) = cv::Vec3b(0, 0, 0);
    const cv::Mat mask = (cv::Mat_<uchar>(1, 4) << 255, 255, 128, 0);
    const cv::Scalar blue(150, 60, 40, 0);
    cv::Mat recoloured = eyes.clone();
    recolorEyeArea(recoloured, mask, blue, cv::Scalar(230, 230, 230, 0));
    EXPECT_EQ(recoloured.at<cv::Vec3b>(0, 1), cv::Vec3b(0, 0, 0)); // a black iris pixel stays black
    EXPECT_NE(recoloured.at<cv::Vec3b>(0, 0), eyes.at<cv::Vec3b>(0, 0));
    EXPECT_EQ(recoloured.at<cv::Vec3b>(0, 2)[0],
              cv::saturate_cast<uchar>(std::nearbyint((1 - 128.f / 255) * 230 + 128.f / 255 * 255)));
    EXPECT_EQ(recoloured.at<cv::Vec3b>(0, 3), eyes.at<cv::Vec3b>(0, 3));

    // An unmeasured iris or sclera leaves that part as drawn; the other still changes.
    const cv::Scalar unmeasured = cv::Scalar::all(NAN);
    cv::Mat irisOnly = eyes.clone();
    recolorEyeArea(irisOnly, mask, blue, unmeasured);
    EXPECT_EQ(irisOnly.at<cv::Vec3b>(0, 2), eyes.at<cv::Vec3b>(0, 2));
    EXPECT_EQ(irisOnly.at<cv::Vec3b>(0, 0), recoloured.at<cv::Vec3b>(0, 0));
    cv::Mat untouched = eyes.clone();
    recolorEyeArea(untouched, mask, unmeasured, unmeasured);
    EXPECT_EQ(cv::norm(untouched, eyes, cv::NORM_INF), 0);
}

TEST(SmileDetection, ComparesTheClassifierWithTheThresholdAndWeighsTheFrameBorder)
{
    cv::Mat landmarks(68, 1, CV_32FC2, cv::Scalar(0, 0));
    EXPECT_FALSE(checkSmileByLandmarks(landmarks, 1.0f));
    EXPECT_TRUE(checkSmileByLandmarks(landmarks, -1.0f));
    landmarks.at<cv::Point2f>(0) = {NAN, 0};
    EXPECT_FALSE(checkSmileByLandmarks(landmarks, -1.0f));
    EXPECT_ANY_THROW(checkSmileByLandmarks(cv::Mat(68, 2, CV_32FC1), 1.0f));

    const cv::Mat weights = smileBlendingWeights();
    EXPECT_FLOAT_EQ(weights.at<float>(8, 300), 1.f);
    EXPECT_FLOAT_EQ(weights.at<float>(12, 300), 0.5f);
    EXPECT_FLOAT_EQ(weights.at<float>(16, 300), 0.001f);
    EXPECT_FLOAT_EQ(weights.at<float>(256, 256), 0.001f);
}

TEST(HeadWorkers, HandsAWorkersFailureToTheRunAndJoinsEveryThread)
{
    HeadWorkers workers;
    workers.start(HeadWorkers::motionCapture, [] { throw std::runtime_error("no motion capture"); });
    EXPECT_THROW(workers.join(HeadWorkers::motionCapture), std::runtime_error);
    EXPECT_NO_THROW(workers.join(HeadWorkers::motionCapture));
    EXPECT_NO_THROW(workers.join(HeadWorkers::subtypeLoader)); // never started
    bool ran = false;
    workers.start(HeadWorkers::subtypeLoader, [&ran] { ran = true; });
    EXPECT_ANY_THROW(workers.start(HeadWorkers::subtypeLoader, [] {}));
    workers.start(HeadWorkers::pipelineLoader, [] { throw 7; });
    workers.joinAll();
    EXPECT_TRUE(ran);
}

TEST(HeadWorkers, ComputeWithTheFloatingPointControlOfTheRunsThread)
{
    // Flushing tiny values to zero changes results: work moved onto a worker gives what it gave on the run's thread.
    const unsigned saved = _mm_getcsr();
    const unsigned flushToZero = 1u << 15, roundTowardsZero = 3u << 13;
    _mm_setcsr(saved | flushToZero | roundTowardsZero);
    HeadWorkers workers;
    unsigned seen = 0;
    float tiny = 0;
    workers.start(HeadWorkers::headColours, [&] {
        seen = _mm_getcsr();
        volatile float small = 1e-30f;
        tiny = small * 1e-10f;
    });
    workers.join(HeadWorkers::headColours);
    _mm_setcsr(saved);
    EXPECT_EQ(seen & (flushToZero | roundTowardsZero), flushToZero | roundTowardsZero);
    EXPECT_EQ(tiny, 0.f);
}

} // namespace
} // namespace vendrill
