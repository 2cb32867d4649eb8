/*
 * Checks the age, gender and race classifiers on two portraits with the stored resources, and on
 * small made inputs. Landmarks found in a photo lead each classifier to its crop, and the scores
 * come from that crop, so the tests enter at both places: with photo and landmarks, or with a
 * finished crop. The remaining tests cover refused inputs, the scaling of the landmark template
 * and the ownership of returned scores, and write their own files to a temporary folder.
 */
#include "face_analysis/AttributeClassifiers.h"
#include "ReferenceLandmarks.h"
#include "base/Check.h"

#include "StoredResources.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <resource_system/InstalledResources.h>
#include <test_support/Files.h>

namespace vendrill {
namespace {

// GoogleTest makes a new fixture for each test, so the resources are installed before the body
// runs and stay until it ends.
class Attributes : public testing::Test {
protected:
    const vendrill::InstalledResources resources_{storedFaceResources()};
};

// Both test portraits are of white women, as are their mirror images; the model's answers depend on its crop, and
// these are what the shipped crops give (tools/resources/README.md).
TEST_F(Attributes, seeTwoWhiteWomenInTheTestPortraitsAndTheirMirrorImages)
{
    for (const char* path : {test_support::astronautPortrait, test_support::hopperPortrait}) {
        const cv::Mat photo = cv::imread(path, cv::IMREAD_COLOR);
        cv::Mat mirrored;
        cv::flip(photo, mirrored, 1);
        std::vector<Json::Value> results;
        // The cast gives both list elements the type const cv::Mat*; with one plain pointer among
        // them the list's type could not be deduced.
        for (const cv::Mat* view : {&photo, static_cast<const cv::Mat*>(&mirrored)}) {
            const std::string name = std::string(path) + (view == &mirrored ? " mirrored" : "");
            const Points landmarks = referenceLandmarks(*view);
            // Stops the test here, since the classifiers below refuse any other number of
            // landmarks.
            ASSERT_EQ(landmarks.size(), 68u) << name;
            // The reference holds only until the next emplace_back may move the vector's elements,
            // so it is used within this pass alone.
            Json::Value& result = results.emplace_back();
            // The three classifiers write to the same object, each under its own keys, and none
            // may wipe what another has left.
            classifyAge(*view, landmarks, result);
            classifyGender(*view, landmarks, result);
            classifyRace(*view, landmarks, result);
            std::printf("%s: %s\n", name.c_str(), result.toStyledString().c_str());
            EXPECT_EQ(result["age"].asString(), "not_child") << name;
            EXPECT_EQ(result["gender"].asString(), "female") << name;
            EXPECT_GT(result["gender_confidence"].asDouble(), 0.5) << name;
            EXPECT_EQ(result["race"].asString(), "white") << name;
            // JsonCpp lists members sorted by name, so the expected names have to be in
            // alphabetical order.
            EXPECT_EQ(result["races"].getMemberNames(), (std::vector<std::string>{"asian", "black", "white"})) << name;
            // Exact equality is meant: the confidence has to be the winning race's own score, not
            // one computed anew.
            EXPECT_EQ(result["race_confidence"].asDouble(), result["races"]["white"].asDouble()) << name;
        }
        // The landmarks of the mirror image are found anew, so its crop is only nearly the mirrored crop.
        EXPECT_NEAR(results[0]["gender_confidence"].asDouble(), results[1]["gender_confidence"].asDouble(), 0.1)
            << path;
    }
}

// A crop and its mirror image are the same face: every classifier gives them the same scores.
TEST_F(Attributes, scoreACropAndItsMirrorImageAlike)
{
    const cv::Mat photo = cv::imread(test_support::astronautPortrait, cv::IMREAD_COLOR);
    const Points landmarks = referenceLandmarks(photo);
    ASSERT_EQ(landmarks.size(), 68u);
    // Generic because the score types differ: a Vec2f for age and gender, a Mat for race. The crop
    // from predict is flipped and given to predictROI, which needs no landmarks, so the flip is
    // the only difference between the two runs.
    const auto expectMirrorAlike = [&](auto& classifier, auto scores, auto mirroredScores, const char* name) {
        cv::Mat crop, mirrored;
        classifier.predict(photo, landmarks, crop, scores, nullptr);
        cv::flip(crop, mirrored, 1);
        classifier.predictROI(mirrored, mirroredScores);
        // The largest difference of any single score; the bound leaves room for float rounding
        // only.
        EXPECT_LT(cv::norm(cv::Mat(*scores), cv::Mat(*mirroredScores), cv::NORM_INF), 1e-5) << name;
    };
    AgeClassifierCNN age;
    GenderClassifierCNN gender;
    RaceClassifierCNN race;
    expectMirrorAlike(age, cv::makePtr<cv::Vec2f>(), cv::makePtr<cv::Vec2f>(), "age");
    expectMirrorAlike(gender, cv::makePtr<cv::Vec2f>(), cv::makePtr<cv::Vec2f>(), "gender");
    expectMirrorAlike(race, cv::makePtr<cv::Mat>(), cv::makePtr<cv::Mat>(), "race");
}

TEST_F(Attributes, refuseWrongInputs)
{
    AgeClassifierCNN age;
    const cv::Mat photo = cv::imread(test_support::astronautPortrait, cv::IMREAD_COLOR);
    cv::Mat crop;
    // One point short of the 68 that are needed.
    Points few(67, cv::Point2f(10, 10));
    EXPECT_THROW(age.predict(photo, few, crop, nullptr, nullptr), CheckFailure);
    Points points = referenceLandmarks(photo);
    // The right size but a single channel, so the refusal can only be due to the colour format.
    cv::Mat grey(photo.size(), CV_8UC1, cv::Scalar(0));
    EXPECT_THROW(age.predict(grey, points, crop, nullptr, nullptr), CheckFailure);
    // One column short of a square crop.
    EXPECT_THROW(age.predictROI(cv::Mat(128, 127, CV_8UC3), nullptr), CheckFailure);
    // The same classifier still answers after its refusals, and null scores are allowed when only
    // the class index is wanted.
    EXPECT_EQ(age.predict(photo, points, crop, nullptr, nullptr), 1);
    // A failed classification writes nothing.
    Json::Value result;
    EXPECT_ANY_THROW(classifyRace(photo, few, result));
    EXPECT_TRUE(result.empty());
}

TEST(AttributeTemplates, scaleToTheCropAndMustBeSquare)
{
    test_support::TemporaryDirectory folder;
    const std::string network = plainCopy("age_classification/network/model_rounded.bin", folder);
    // Writes the canvas size on the first line and then 68 points (2i, 100). Each call overwrites
    // the same file, so a template has to be read before the next one is written.
    const auto writeTemplate = [&](const std::string& canvas) {
        std::string text = canvas + "\n";
        for (int i = 0; i < 68; ++i)
            text += std::to_string(2 * i) + " 100\n";
        test_support::writeFile(folder / "template.csv", text);
        return folder / "template.csv";
    };
    // A canvas of 256 is halved to the crop's 128, so point 3 goes from (6, 100) to (3, 50).
    const AgeClassifierCNN halved(network, writeTemplate("256 256"), false);
    EXPECT_FLOAT_EQ(halved.getCanonicLandmarks().at<float>(3, 0), 3.f);
    EXPECT_FLOAT_EQ(halved.getCanonicLandmarks().at<float>(3, 1), 50.f);
    // Canvas sides count as rounded: 127.6 becomes 128 and passes as square, while 127.4 becomes
    // 127 and is refused.
    EXPECT_NO_THROW(AgeClassifierCNN(network, writeTemplate("128 127.6"), false));
    EXPECT_THROW(AgeClassifierCNN(network, writeTemplate("128 127.4"), false), CheckFailure);
    EXPECT_THROW(AgeClassifierCNN(folder / "missing.bin", writeTemplate("128 128"), false), CheckFailure);
}

/// A made race network: the mean red, green and blue of the crop are its three scores.
std::string madeRaceNetwork(const test_support::TemporaryDirectory& folder)
{
    Net net;
    net.setInputNames({"input_1"});
    cv::dnn::LayerParams pool;
    pool.set("pool", "AVE");
    pool.set("global_pooling", true);
    // The pair {0, 0} stands for output 0 of layer 0, the network's input; the returned id links
    // the next layer to this one.
    const int pooled = net.addLayer("pool", "Pooling", pool, {{0, 0}});
    cv::dnn::LayerParams scores;
    scores.set("num_output", 3);
    // Identity weights and no bias pass the three channel means through unchanged, so the expected
    // winner can be read off the crop's colour.
    scores.blobs = {cv::Mat::eye(3, 3, CV_32F), cv::Mat::zeros(1, 3, CV_32F)};
    net.addLayer("scores", "InnerProduct", scores, {{pooled, 0}});
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
    // return the path.
    EXPECT_TRUE(net.write((folder / "race.bin").c_str(), 0));
    return folder / "race.bin";
}

TEST(RaceClassifier, handsOutScoresOfItsOwn)
{
    test_support::TemporaryDirectory folder;
    RaceClassifierCNN race(madeRaceNetwork(folder), false);
    EXPECT_EQ(race.getResolution(), 256);
    // Scalars are in blue, green, red order, so the first crop has red 200 and must win with score
    // 0, the second has blue 200 and must win with score 2.
    const cv::Mat reddish(256, 256, CV_8UC3, cv::Scalar(10, 20, 200)),
        bluish(256, 256, CV_8UC3, cv::Scalar(200, 20, 10));
    // Two separate matrices: if predictROI handed out the network's own output buffer, the second
    // run would overwrite the first scores.
    const auto first = cv::makePtr<cv::Mat>(), second = cv::makePtr<cv::Mat>();
    EXPECT_EQ(race.predictROI(reddish, first), 0);
    EXPECT_EQ(race.predictROI(bluish, second), 2);
    EXPECT_GT(first->at<float>(0), first->at<float>(2)) << "the first scores stay as they were";
    // cv::Size is width first, so this is one row of three scores.
    ASSERT_EQ(first->size(), cv::Size(3, 1));
}

} // namespace
} // namespace vendrill
