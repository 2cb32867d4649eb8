// Photos as people have them, made in the test from the two portraits and Debian's pictures, through the run's
// photo and face stages: each gives a face to make the avatar from, or the answer the user reads.
#include "HeadRun.h"

#include "core/Mesh.h"
#include "engine/DnnManager.h"
#include "face_analysis/AvatarLandmarks.h"
#include "head_pipeline/HeadPipeline.h"
#include "mesh_utils/Rendering.h"
#include "resource_system/InstalledResources.h"
#include "test_support/Files.h"
#include "test_support/PhotoFiles.h"
#include "utils/PinholeCamera.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <functional>
#include <numbers>
#include <string>
#include <vector>

namespace vendrill {
namespace {

using test_support::TemporaryDirectory;

const std::string skimageData = "/usr/lib/python3/dist-packages/skimage/data/";
const std::string dlibExamples = "/usr/share/doc/libdlib19.1/examples/faces/";

struct Outcome {
    int code = 0;                       ///< 0 when a face was found
    std::string message;                ///< the library's last error otherwise
    std::vector<cv::Point2f> landmarks; ///< in pixels of the photo as stored, upright
};

/// The photo and face stages of a run on `path`.
Outcome analyse(const std::string& path)
{
    static const HeadPipelineParameters parameters;
    HeadRun run(parameters, path, "", nullptr);
    run.workers.start(HeadWorkers::pipelineLoader, [&cache = run.cache] { cache.loadPipelineResources(); });
    Outcome outcome;
    try {
        readPhoto(run);
        findFaceLandmarks(run);
    } catch (const HeadRunStop& stop) {
        outcome.code = stop.code;
        outcome.message = stop.message;
        return outcome;
    }
    for (const cv::Point2f& p : run.detectedLandmarks2d)
        outcome.landmarks.push_back(p * (1.f / run.storedPhotoScale));
    return outcome;
}

double eyeDistance(const std::vector<cv::Point2f>& points)
{
    return cv::norm(points[36] - points[45]);
}

/// The largest landmark distance between two sets of one face, in eye distances of the first.
double apart(const std::vector<cv::Point2f>& a, const std::vector<cv::Point2f>& b)
{
    double worst = 0;
    for (size_t i = 0; i < a.size(); ++i)
        worst = std::max(worst, cv::norm(a[i] - b[i]));
    return worst / eyeDistance(a);
}

cv::Mat scaled(const cv::Mat& image, double factor)
{
    cv::Mat out;
    cv::resize(image, out, cv::Size(), factor, factor, factor < 1 ? cv::INTER_AREA : cv::INTER_CUBIC);
    return out;
}

class PhotoOutcomes : public ::testing::Test {
protected:
    const InstalledResources served = InstalledResources::enciphered(FACE_RESOURCES);
    TemporaryDirectory folder;
    const cv::Mat hopper = cv::imread(test_support::hopperPortrait, cv::IMREAD_COLOR);
    const cv::Mat astronaut = cv::imread(test_support::astronautPortrait, cv::IMREAD_COLOR);
};

struct Made {
    const char* name;
    std::function<void(const std::string& path)> write;
    /// 0: a face; else the run's result code and a part of its message.
    int code;
    const char* message;
};

TEST_F(PhotoOutcomes, EachPhotoGivesAFaceOrAnAnswerThatSaysWhy)
{
    const cv::Mat big = scaled(hopper, 2); // 1024 x 1200
    const cv::Mat bigAstronaut = scaled(astronaut, 2);
    const auto crop = [](const cv::Mat& image, double left, double top, double right, double bottom) {
        return image(cv::Rect(cv::Point(int(left * image.cols), int(top * image.rows)),
                              cv::Point(int(right * image.cols), int(bottom * image.rows))))
            .clone();
    };
    const auto jpeg = [](const cv::Mat& image) {
        return [image](const std::string& path) { test_support::writePicture(path, image); };
    };
    // The portrait small in a large photo: a quarter of its size in a 4000 x 3000 room of quiet grey.
    cv::Mat room(3000, 4000, CV_8UC3, cv::Scalar(96, 104, 110));
    cv::randn(room, cv::Scalar::all(100), cv::Scalar::all(12));
    const cv::Mat far = scaled(big, 0.4);
    far.copyTo(room(cv::Rect(2500, 900, far.cols, far.rows)));
    // A face with about 22 pixels between its outer eye corners, just below what makes a head.
    cv::Mat crowd(1000, 1400, CV_8UC3, cv::Scalar(96, 104, 110));
    const cv::Mat tiny = scaled(hopper, 0.17);
    tiny.copyTo(crowd(cv::Rect(700, 400, tiny.cols, tiny.rows)));
    cv::Mat mirrored;
    cv::flip(big, mirrored, 1);
    const std::string whole = folder / "whole.jpg";
    test_support::writePicture(whole, big);

    const std::vector<Made> cases{
        {"upright.jpg", jpeg(big), 0, ""},
        {"mirrored.jpg", jpeg(mirrored), 0, ""},
        // Close-ups whose face box runs past the frame: crown, chin, ears or all of them cut off.
        {"crown-cut.jpg", jpeg(crop(big, 0.2, 0.3, 0.8, 0.95)), 0, ""},
        {"chin-cut.jpg", jpeg(crop(big, 0.22, 0.15, 0.78, 0.62)), 0, ""},
        {"ears-cut.jpg", jpeg(crop(big, 0.3, 0.2, 0.7, 0.7)), 0, ""},
        {"all-cut.jpg", jpeg(crop(big, 0.28, 0.22, 0.72, 0.52)), 0, ""},
        {"astronaut-close.jpg", jpeg(crop(bigAstronaut, 0.33, 0.06, 0.66, 0.45)), 0, ""},
        {"far.jpg", jpeg(room), 0, ""},
        {"phone.jpg", jpeg(scaled(big, 6.72)), 0, ""}, // 6881 x 8064, 55 megapixels
        {"lossless.webp",
         [&big](auto& p) {
             test_support::writePicture(p, big, {cv::IMWRITE_WEBP_QUALITY, 101});
         },
         0, ""},
        {"photo.png", [&big](auto& p) { test_support::writePicture(p, big); }, 0, ""},
        {"palette.png", [&whole](auto& p) { test_support::convertWithPil(whole, p, "P"); }, 0, ""},
        {"cmyk.jpg", [&whole](auto& p) { test_support::convertWithPil(whole, p, "CMYK"); }, 0, ""},
        {"cut.jpg", [&whole](auto& p) { test_support::writeCutCopy(whole, p, 20000); }, 13, "damaged or incomplete"},
        {"notes.jpg", [](auto& p) { test_support::writeFile(p, "not a photo\n"); }, 13, "not a picture"},
        {"dot.png", [](auto& p) { test_support::writePicture(p, cv::Mat(1, 1, CV_8UC3, cv::Scalar::all(9))); }, 13,
         "too small (1 x 1 pixels)"},
        {"tiny-face.jpg", jpeg(crowd), 26, "too small"},
        {"dogs.jpg", [](auto& p) { test_support::writeFile(p, test_support::readFile(dlibExamples + "dogs.jpg")); }, 26,
         "No human face"},
    };
    for (const Made& each : cases) {
        const std::string path = folder / each.name;
        each.write(path);
        const Outcome outcome = analyse(path);
        std::printf("%-20s %2d %5.1f %s\n", each.name, outcome.code,
                    outcome.landmarks.empty() ? 0.0 : eyeDistance(outcome.landmarks), outcome.message.c_str());
        EXPECT_EQ(outcome.code, each.code) << each.name << ": " << outcome.message;
        EXPECT_NE(outcome.message.find(each.message), std::string::npos) << each.name << ": " << outcome.message;
        if (each.code == 0)
            EXPECT_EQ(outcome.landmarks.size(), 68u) << each.name;
        else
            EXPECT_NE(outcome.message.find("Please"), std::string::npos) << "says what to do: " << outcome.message;
    }
}

// Not one of these pictures of animals and things makes an avatar; each says that it shows no human face.
TEST_F(PhotoOutcomes, AnimalsAndThingsShowNoHumanFace)
{
    for (const std::string& path :
         {dlibExamples + "dogs.jpg", skimageData + "chelsea.png", skimageData + "horse.png", skimageData + "coffee.png",
          skimageData + "rocket.jpg", skimageData + "coins.png", skimageData + "moon.png",
          skimageData + "motorcycle_left.png", skimageData + "hubble_deep_field.jpg", skimageData + "brick.png",
          skimageData + "gravel.png", skimageData + "retina.jpg"}) {
        const Outcome outcome = analyse(path);
        EXPECT_EQ(outcome.code, 26) << path;
        EXPECT_NE(outcome.message.find("No human face was found"), std::string::npos)
            << path << ": " << outcome.message;
    }
}

class NoManager : public DnnManager {
public:
    void dnnPredict(const std::vector<cv::Mat>&, const DnnConfig&, std::map<std::string, cv::Mat>&) override {}
};

/// The avatar seen from `degrees` to its left, 0.8 m away, on white.
cv::Mat renderTurned(const Mesh& avatar, double degrees)
{
    PinholeCamera camera(cv::Mat(), cv::Mat(), PoseRT(), cv::Size(800, 800));
    camera.setIntrinsicParameters(1500, 1500, 400, 400);
    PoseRT turn, upright, away;
    turn.setRvec(0, degrees * std::numbers::pi / 180, 0);
    upright.setRvec(std::numbers::pi, 0, 0);
    away.setTvec(0, 0, 0.8);
    cv::Rect rect;
    cv::Mat mask, image;
    renderMesh(avatar, camera, away * upright * turn, rect, &mask, nullptr, nullptr, &image);
    cv::Mat picture(800, 800, CV_8UC3, cv::Scalar::all(255));
    if (!rect.empty())
        image.copyTo(picture(rect), mask);
    return picture;
}

// Avatars seen at known turns: the head's yaw read from the landmarks tells turned heads from frontal ones, faces
// turned by up to 40 degrees make avatars, and those turned 60 degrees or more (which the landmarks may read as
// under 45) make none. 50 degrees lies about the limit, where either answer is right.
TEST_F(PhotoOutcomes, TurnedHeadsAreMeasuredAndThoseTurnedTooFarMakeNoAvatar)
{
    if (!served->getResource("deep_learning/net.bin")->good())
        GTEST_SKIP() << "the head network is not built yet";
    NoManager dnn;
    const HeadPipelineParameters parameters;
    for (const char* portrait : {test_support::hopperPortrait, test_support::astronautPortrait}) {
        SCOPED_TRACE(portrait);
        Mesh avatar;
        ASSERT_EQ(runHeadPipelineApp(dnn, portrait, parameters, folder / "avatar", "", nullptr,
                                     [&avatar](Mesh& mesh) { avatar = mesh; }),
                  0);
        denormalizeMapping(avatar.parametrization.uvMapping, avatar.parametrization.texture);
        for (const double degrees : {0.0, 15.0, 30.0, 40.0, 50.0, 60.0, 75.0}) {
            const std::string path = folder / ("turned-" + std::to_string(int(degrees)) + ".png");
            cv::imwrite(path, renderTurned(avatar, degrees));
            HeadRun run(parameters, path, "", nullptr);
            run.workers.start(HeadWorkers::pipelineLoader, [&cache = run.cache] { cache.loadPipelineResources(); });
            readPhoto(run);
            run.cache.faceNetworks.wait();
            FaceSearchReport report;
            std::vector<cv::Point2f> points;
            rawImage2landmarksForAvatar(run.photo, run.cache.faceDetector, run.cache.landmarksDetector, points, nullptr,
                                        nullptr, 1.0f, &report);
            std::printf("turned %2.0f degrees: %s, yaw %.1f\n", degrees, points.empty() ? "no avatar" : "avatar",
                        report.yaw);
            if (degrees == 0) {
                EXPECT_EQ(report.result, FaceSearchResult::found);
                EXPECT_LT(report.yaw, 5);
            } else if (degrees <= 40) {
                // The landmark network places a turned face's nose tip about right from 30 degrees on, and a little
                // beyond where it is below that.
                EXPECT_EQ(report.result, FaceSearchResult::found) << degrees;
                EXPECT_GT(report.yaw, degrees - 12) << degrees;
                EXPECT_LT(report.yaw, std::max(degrees, 30.0) + 12) << degrees;
            } else if (degrees >= 60) {
                // Turned this far the landmarks hold only loosely, and nearly in profile no longer as a person's:
                // either answer asks for the front.
                EXPECT_TRUE(report.result == FaceSearchResult::turnedAway || report.result == FaceSearchResult::noFace)
                    << degrees;
                EXPECT_TRUE(points.empty()) << degrees;
            }
        }
    }
}

// Each EXIF orientation gives the landmarks of the upright photo, to 1% of the eye distance.
TEST_F(PhotoOutcomes, EveryOrientationTagGivesTheUprightFace)
{
    const cv::Mat upright = scaled(hopper, 2);
    const std::string plain = folder / "plain.jpg";
    test_support::writeOrientedJpeg(plain, upright, 1);
    const Outcome reference = analyse(plain);
    ASSERT_EQ(reference.landmarks.size(), 68u) << reference.message;
    for (int tag = 2; tag <= 8; ++tag) {
        const std::string path = folder / ("tag" + std::to_string(tag) + ".jpg");
        test_support::writeOrientedJpeg(path, upright, tag);
        const Outcome outcome = analyse(path);
        ASSERT_EQ(outcome.landmarks.size(), 68u) << tag << ": " << outcome.message;
        const double distance = apart(reference.landmarks, outcome.landmarks);
        std::printf("orientation %d: landmarks within %.4f eye distances of upright\n", tag, distance);
        EXPECT_LT(distance, 0.01) << tag;
    }
}

} // namespace
} // namespace vendrill
