#include "face_analysis/HairSegmentation.h"
#include "StoredResources.h"

#include "base/Check.h"
#include "base/Filenames.h"
#include "base/Strings.h"
#include "face_analysis/AvatarLandmarks.h"
#include "face_analysis/DANInference.h"
#include "face_analysis/FaceDetectorCNN.h"
#include "face_analysis/Landmarks.h"
#include "rgbd_utils/SingleThread.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <resource_system/InstalledResources.h>
#include <test_support/Commands.h>
#include <test_support/Files.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <numeric>

namespace vendrill {
namespace {

using ::testing::HasSubstr;

std::string failureOf(const std::function<void()>& run)
{
    try {
        run();
    } catch (const CheckFailure& failure) {
        return failure.what();
    }
    return "passed";
}

/// Text resources in a folder of plain files, installed as the process-wide manager while the fixture lives.
class HairResources : public testing::Test {
protected:
    void write(const std::string& name, const std::string& text) { test_support::writeFile(folder_ / name, text); }

    /// A template on a square canvas of `side` whose point i lies at (i, 2 i).
    void writeTemplate(const std::string& name, const std::string& canvas)
    {
        std::string text = canvas + "\n";
        for (int i = 0; i < 68; ++i)
            text += std::to_string(i) + " " + std::to_string(2 * i) + "\n";
        write(name, text);
    }

    test_support::TemporaryDirectory folder_;
    const vendrill::InstalledResources resources_{folder_.path()};
};

TEST_F(HairResources, readsTheTemplateOnItsCanvas)
{
    writeTemplate("full.csv", "256 256");
    writeTemplate("double.csv", "512 512");
    writeTemplate("fraction.csv", "256.9 256.9");
    writeTemplate("oblong.csv", "512 256");
    EXPECT_EQ(HairSegmenterCNN("net.bin", "full.csv").getCanonicLandmarks().at<float>(10, 1), 20);
    EXPECT_EQ(HairSegmenterCNN("net.bin", "double.csv").getCanonicLandmarks().at<float>(10, 1), 10);
    EXPECT_EQ(HairSegmenterCNN("net.bin", "fraction.csv").getCanonicLandmarks().at<float>(10, 1), 20)
        << "the canvas side is truncated";
    EXPECT_THAT(failureOf([] { HairSegmenterCNN("net.bin", "oblong.csv"); }),
                HasSubstr("Check failed: width == height"));
    EXPECT_EQ(HairSegmenterCNN("net.bin", "full.csv").getResolution(), 256);
}

// Inputs are checked before the network is read; a missing network is a clear error, and the calling thread is not
// left single-threaded after it.
TEST_F(HairResources, checksInputsAndNamesAMissingNetwork)
{
    writeTemplate("template.csv", "256 256");
    HairSegmenterCNN segmenter("hair/model.bin", "template.csv");
    cv::Mat crop, mask;
    const std::vector<cv::Point2f> landmarks(68, cv::Point2f(100, 100));
    EXPECT_THAT(failureOf([&] {
                    segmenter.segment(cv::Mat(), {67, cv::Point2f()}, crop, mask, {}, false);
                }),
                HasSubstr("landmarks.size()"));
    EXPECT_THAT(failureOf([&] { segmenter.segment(cv::Mat(), landmarks, crop, mask, {}, false); }),
                HasSubstr("!image.empty()"));
    EXPECT_THAT(failureOf([&] { segmenter.segment(cv::Mat(300, 300, CV_8UC1), landmarks, crop, mask, {}, false); }),
                HasSubstr("image.type() == CV_8UC3"));
    EXPECT_THAT(failureOf([&] { segmenter.segmentROI(cv::Mat(255, 256, CV_8UC3), mask, false); }),
                HasSubstr("imageROI.size()"));
    EXPECT_THAT(failureOf([&] { segmenter.segmentROI(cv::Mat(256, 256, CV_8UC3, cv::Scalar::all(9)), mask, true); }),
                HasSubstr("hair/model.bin"));
    EXPECT_FALSE(isSingleThreaded());

    write("names.txt", "short long\ncurly\n");
    write("empty.txt", " \n");
    HairClassifierCNN classifier("hair/classes.bin", "names.txt");
    EXPECT_EQ(classifier.getHaircutDictionary(), (std::vector<std::string>{"short", "long", "curly"}));
    EXPECT_THAT(failureOf([] { HairClassifierCNN("hair/classes.bin", "empty.txt"); }),
                HasSubstr("!haircutDictionary.empty()"));
    const cv::Mat image(256, 256, CV_8UC3, cv::Scalar::all(9)), byteMask(256, 256, CV_8UC1, cv::Scalar(0));
    EXPECT_THAT(failureOf([&] { classifier.classify(image, cv::Mat(256, 128, CV_8UC1), {}); }),
                HasSubstr("hairMask.rows == resolution && hairMask.cols == resolution 256 128 256"));
    EXPECT_THAT(failureOf([&] { classifier.classify(image, cv::Mat(256, 256, CV_32FC1), {}); }),
                HasSubstr("hairMask.type() == CV_8UC1"));
    EXPECT_THAT(failureOf([&] { classifier.classify(image, byteMask, {}); }), HasSubstr("hair/classes.bin"));
    EXPECT_FALSE(isSingleThreaded());
}

/// A made network of the hair topologies at 256 x 256 with seeded random weights, and its expected outputs.
struct MadeNetwork {
    explicit MadeNetwork(const std::string& topology)
    {
        const auto made = test_support::runPython({ENGINE_ORACLE, topology, "5", folder.path(), "256"});
        EXPECT_EQ(made.exitCode, 0) << made.output;
        image = raw("image.raw", CV_8UC3);
    }
    cv::Mat raw(const std::string& file, int type, int rows = 256, int cols = 256) const
    {
        const std::string bytes = test_support::readFile(folder / file);
        cv::Mat values(rows, cols, type);
        EXPECT_EQ(bytes.size(), values.total() * values.elemSize()) << file;
        std::memcpy(values.data, bytes.data(), std::min(bytes.size(), values.total() * values.elemSize()));
        return values;
    }
    test_support::TemporaryDirectory folder;
    cv::Mat image;
};

// The segmenter hands the crop to the segmentation network and gives back both mask forms.
TEST_F(HairResources, segmentsACropWithTheNetwork)
{
    const MadeNetwork made("segment");
    write("hair/model.bin", test_support::readFile(made.folder / "net.bin"));
    writeTemplate("template.csv", "256 256");
    HairSegmenterCNN segmenter("hair/model.bin", "template.csv");
    cv::Mat probability, mask;
    segmenter.segmentROI(made.image, probability, true);
    const cv::Mat expected = made.raw("mask.raw", CV_32FC1);
    EXPECT_LE(cv::norm(probability, expected, cv::NORM_INF), 1e-3);
    segmenter.segmentROI(made.image, mask, false);
    cv::Mat scaled;
    expected.convertTo(scaled, CV_8U, 255);
    ASSERT_EQ(mask.type(), CV_8UC1);
    EXPECT_LE(cv::norm(mask, scaled, cv::NORM_INF), 1);
    EXPECT_FALSE(isSingleThreaded());
}

// The classifier's softmax (stable for large scores) names the best-scoring haircut.
TEST_F(HairResources, namesTheBestHaircut)
{
    const MadeNetwork made("classify");
    write("hair/classes.bin", test_support::readFile(made.folder / "net.bin"));
    write("names.txt", "bob\ncrop\nbraid\nbun\nmohawk\n");
    HairClassifierCNN classifier("hair/classes.bin", "names.txt");
    const cv::Mat expected = made.raw("scores.raw", CV_32FC1, 1, 5);
    cv::Ptr<cv::Mat> scores = cv::makePtr<cv::Mat>();
    const std::string name = classifier.classify(made.image, made.raw("mask.raw", CV_8UC1), scores);
    ASSERT_EQ(scores->size(), cv::Size(5, 1));
    double largest = 0;
    cv::minMaxLoc(expected, nullptr, &largest);
    cv::Mat softmax;
    cv::exp(expected - largest, softmax);
    softmax /= cv::sum(softmax)[0];
    EXPECT_LE(cv::norm(*scores, softmax, cv::NORM_INF), 1e-3);
    EXPECT_NEAR(cv::sum(*scores)[0], 1.0, 1e-6);
    cv::Point best;
    cv::minMaxLoc(expected, nullptr, nullptr, nullptr, &best);
    EXPECT_EQ(name, classifier.getHaircutDictionary()[best.x]);
}

/// A 40 x 40 picture of `colour` whose first `hair` pixels are marked 255 and all others 250 (not hair).
std::pair<cv::Mat, cv::Mat> hairPicture(const cv::Vec3b& colour, int hair)
{
    cv::Mat image(40, 40, CV_8UC3, cv::Scalar(colour[0], colour[1], colour[2]));
    cv::Mat mask(40, 40, CV_8UC1, cv::Scalar(250));
    for (int i = 0; i < hair; ++i)
        mask.at<uchar>(i / 40, i % 40) = 255;
    return {image, mask};
}

TEST(HairColour, isTheMedianOfConfidentHairPixels)
{
    struct Case {
        cv::Vec3b colour;
        int hair;
        bool adjust;
        cv::Scalar expected;
    };
    for (const Case& c : {
             Case{{10, 20, 30}, 19, false, {-1, -1, -1, 0}},        // too few
             Case{{10, 20, 30}, 20, false, {10, 20, 30, 0}},        // enough
             Case{{0, 0, 0}, 300, false, {0, 0, 0, 0}},             // black is 0
             Case{{255, 255, 255}, 300, false, {255, 255, 255, 0}}, // white is 255
             Case{{20, 20, 20}, 300, true, {19, 19, 19, 0}},        // darkened by 5 %
             Case{{240, 230, 220}, 300, true, {255, 244, 234, 0}},  // brightened, value held at 255
         }) {
        const auto [image, mask] = hairPicture(c.colour, c.hair);
        EXPECT_EQ(estimateHairColor(image, mask, c.adjust), c.expected) << c.colour << " " << c.hair;
    }

    // A true median: 51 of the 100 hair pixels have red 255, the others 100; 50 of them give 100.
    for (const int red : {50, 51}) {
        auto [image, mask] = hairPicture({50, 60, 255}, 100); // hair: rows 0 and 1 and 20 pixels of row 2
        image.rowRange(1, 40).setTo(cv::Scalar(50, 60, 100));
        image(cv::Rect(0, 1, red - 40, 1)).setTo(cv::Scalar(50, 60, 255));
        EXPECT_EQ(estimateHairColor(image, mask, false), cv::Scalar(50, 60, red == 51 ? 255 : 100, 0)) << red;
    }

    EXPECT_THAT(failureOf([] { estimateHairColor(cv::Mat(), cv::Mat(), false); }), HasSubstr("!image.empty()"));
    EXPECT_THAT(failureOf([] { estimateHairColor(cv::Mat(4, 4, CV_8UC3), cv::Mat(4, 5, CV_8UC1), false); }),
                HasSubstr("image.size() == hairMask.size()"));
    EXPECT_THAT(failureOf([] { estimateHairColor(cv::Mat(4, 4, CV_8UC3), cv::Mat(4, 4, CV_8UC3), false); }),
                HasSubstr("hairMask.type() == CV_8UC1"));

    EXPECT_FLOAT_EQ(calcLuminanceCoeff(35, 0.95f, 1.09f, 35, 150), 0.95f);
    EXPECT_NEAR(calcLuminanceCoeff(92.5f, 0.95f, 1.09f, 35, 150), 1.02f, 1e-6);
    EXPECT_FLOAT_EQ(calcLuminanceCoeff(-10, 0.95f, 1.09f, 35, 150), 0.95f);
    EXPECT_FLOAT_EQ(calcLuminanceCoeff(400, 0.95f, 1.09f, 35, 150), 1.09f);
}

/// 68 landmarks whose first brow outlines the rectangle (10, 10)-(40, 20) and whose second lies off the picture.
std::vector<cv::Point2f> browLandmarks()
{
    std::vector<cv::Point2f> points(68, cv::Point2f(-50, -50));
    const cv::Point2f first[5] = {{10, 10}, {40, 10}, {40, 20}, {10, 20}, {10, 15}};
    std::copy(std::begin(first), std::end(first), points.begin() + 17);
    return points;
}

TEST(BrowColour, isTheMeanOfTheDarkestThird)
{
    cv::Mat face(60, 60, CV_8UC3, cv::Scalar(200, 200, 200));
    // The brow: a third at grey 30 (in two shades of colour), the rest at 90.
    face(cv::Rect(10, 10, 31, 11)).setTo(cv::Scalar(90, 90, 90));
    face(cv::Rect(10, 10, 31, 4)).setTo(cv::Scalar(30, 30, 30));
    const cv::Scalar colour = estimateBrowsColor(face, browLandmarks());
    EXPECT_EQ(colour, cv::Scalar(30, 30, 30, 0));

    std::vector<cv::Point2f> outside(68, cv::Point2f(-50, -50));
    EXPECT_EQ(estimateBrowsColor(face, outside), cv::Scalar(0, 0, 0, 0));
    EXPECT_THAT(failureOf([&] {
                    estimateBrowsColor(cv::Mat(4, 4, CV_8UC1), {67, cv::Point2f()});
                }),
                HasSubstr("Expected to work with dlib landmarks."));
    EXPECT_THAT(failureOf([&] { estimateBrowsColor(cv::Mat(4, 4, CV_8UC1), browLandmarks()); }),
                HasSubstr("faceImg.type()"));
}

// The shipped segmentation on both portraits, cropped by the landmarks the animated-face pipeline finds: the mask
// keeps off the face, the astronaut's hair is found and its colour under the mask is her brown, and Grace Hopper's
// cap is not taken for hair. Her mask holds little of her white hair, and more of her ears and the skin beside
// them, so her amount of hair and her colour are not asked for. With a classifier shipped too, each gets a short
// haircut. The crops, masks, colours and haircuts are drawn into the build folder's test pictures, to be looked at.
TEST(ShippedHairNetworks, findTheHairItsColourAndAShortHaircutOnBothPortraits)
{
    const vendrill::InstalledResources manager(storedFaceResources());
    const auto good = [&](const std::string& name) {
        try {
            return manager->getResource(name)->good();
        } catch (const std::exception&) {
            return false;
        }
    };
    // The classifier comes only with its list (an older build may have left a part behind).
    const std::string classification = pathJoin(filenames::hairResourcesFolder, filenames::hairClassificationFolder);
    const bool classifies =
        good(pathJoin(classification, filenames::hairNetworkFolder, filenames::hairNetworkFilename)) &&
        good(pathJoin(classification, filenames::hairClassList));
    const std::string folder = test_support::buildPath("test_pictures");
    std::filesystem::create_directories(folder);
    FaceDetectorCNN detector(true);
    DANV2Inference landmarkNetwork(true);
    HairSegmenterCNN segmenter;
    std::unique_ptr<HairClassifierCNN> classifier;
    if (classifies)
        classifier = std::make_unique<HairClassifierCNN>();
    for (const auto& [path, name] : {std::pair{test_support::astronautPortrait, "astronaut"},
                                     std::pair{test_support::hopperPortrait, "grace_hopper"}}) {
        const bool astronaut = std::string(name) == "astronaut";
        const cv::Mat photo = cv::imread(path, cv::IMREAD_COLOR);
        std::vector<cv::Point2f> landmarks;
        rawImage2landmarksForAvatar(photo, detector, landmarkNetwork, landmarks, nullptr, nullptr, 1.0f);
        ASSERT_EQ(landmarks.size(), 68u) << path;
        cv::Mat crop, mask;
        const cv::Ptr<cv::Mat> transform = cv::makePtr<cv::Mat>();
        segmenter.segment(photo, landmarks, crop, mask, transform, false);
        std::vector<cv::Point2f> inCrop;
        cv::transform(landmarks, inCrop, *transform);
        // The face below the brows: the jaw line and the brows, shrunk by a few pixels.
        std::vector<cv::Point> outline;
        for (int i = 0; i <= 16; ++i)
            outline.emplace_back(inCrop[static_cast<size_t>(i)]);
        for (int i = 26; i >= 17; --i)
            outline.emplace_back(inCrop[static_cast<size_t>(i)]);
        cv::Mat face(mask.size(), CV_8UC1, cv::Scalar(0));
        cv::fillPoly(face, std::vector<std::vector<cv::Point>>{outline}, cv::Scalar(255));
        cv::erode(face, face, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(7, 7)));
        const double onFace = cv::mean(mask, face)[0] / 255;
        const double hair = static_cast<double>(cv::countNonZero(mask > 127)) / static_cast<double>(mask.total());
        // The top of the head, between the outer eye corners, from one to two eye-to-chin heights above the eyes: hair
        // on the astronaut, cap on Grace Hopper.
        const cv::Point2f eyes = 0.5f * (inCrop[36] + inCrop[45]);
        const float height = inCrop[8].y - eyes.y;
        const cv::Rect top(cv::Point(cvRound(inCrop[36].x), cvRound(eyes.y - 1.0f * height)),
                           cv::Point(cvRound(inCrop[45].x), cvRound(eyes.y - 0.6f * height)));
        const double onTop = cv::mean(mask(top & cv::Rect(0, 0, 256, 256)))[0] / 255;
        const cv::Scalar colour = estimateHairColor(crop, mask, true);
        std::string haircut = "no classifier";
        float best = 0;
        if (classifier) {
            cv::Ptr<cv::Mat> scores = cv::makePtr<cv::Mat>();
            haircut = classifier->classify(crop, mask, scores);
            best = *std::max_element(scores->begin<float>(), scores->end<float>());
        }
        std::printf("%s: hair over %.1f %% of the crop (%d sure pixels), %.3f on the face, %.3f on the top of the "
                    "head; colour (blue, green, red) %.0f %.0f %.0f; %s (%.2f)\n",
                    name, 100 * hair, cv::countNonZero(mask > 250), onFace, onTop, colour[0], colour[1], colour[2],
                    haircut.c_str(), best);
        cv::Mat drawn = crop.clone();
        drawn.setTo(cv::Scalar(0, 0, 255), mask > 127);
        cv::addWeighted(crop, 0.5, drawn, 0.5, 0, drawn);
        cv::rectangle(drawn, top, cv::Scalar(0, 255, 0));
        cv::rectangle(drawn, cv::Rect(4, 4, 24, 24), colour, cv::FILLED);
        cv::putText(drawn, haircut, cv::Point(4, 250), cv::FONT_HERSHEY_SIMPLEX, 0.6, cv::Scalar(255, 255, 255), 2);
        cv::imwrite(folder + "/hair_" + name + ".png", drawn);
        cv::imwrite(folder + "/hair_crop_" + name + ".png", crop);
        EXPECT_LT(onFace, 0.1) << name;
        EXPECT_LT(hair, 0.5) << name;
        if (astronaut) {
            EXPECT_GT(hair, 0.04) << name;
            EXPECT_GT(onTop, 0.8) << name;
            // Brown, lit from the front: red above green above blue, none near white.
            EXPECT_GT(colour[2], colour[1] + 10) << name;
            EXPECT_GT(colour[1], colour[0] + 20) << name;
            EXPECT_LT(colour[2], 170) << name;
        } else {
            EXPECT_LT(onTop, 0.2) << name << ": the cap";
        }
        if (classifier) {
            EXPECT_THAT(haircut, testing::AnyOf("buzz", "short", "side_part", "quiff")) << name;
        }
    }
}

} // namespace
} // namespace vendrill
