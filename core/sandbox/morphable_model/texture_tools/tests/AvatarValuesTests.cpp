/*
 * Checks avatar values and the texture edits made from them: colours and landmarks written to
 * JSON, eye recolouring, and watermark placement. The eye tests paint a synthetic eye with known
 * grey levels and read back single pixels in the pupil, iris and sclera. The watermark tests serve
 * a temporary folder as the installed resources, so the logo and mask are images made by the
 * tests. Pixel access is at(row, column), while cv::Point takes x first.
 */
#include "resource_system/InstalledResources.h"
#include "test_support/Files.h"
#include "texture_tools/AvatarValues.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <sstream>

namespace {

TEST(AvatarValues, ColoursAreRoundedClampedAndNanIsZero)
{
    Json::Value info;
    // 12.5 becomes 12 and, below, 13.5 becomes 14: halves go to the even neighbour. The fourth
    // component is dropped.
    saveColor8UC3(info["skin_color"], cv::Scalar(12.5, 300.2, NAN, 7));
    EXPECT_EQ(info["skin_color"]["blue"].asInt(), 12);
    EXPECT_EQ(info["skin_color"]["green"].asInt(), 255);
    EXPECT_EQ(info["skin_color"]["red"].asInt(), 0);
    EXPECT_EQ(info["skin_color"].size(), 3u);
    saveColor8UC3(info["lips_color"], cv::Scalar(13.5, -4, 1e12, 0));
    EXPECT_EQ(info["lips_color"]["blue"].asInt(), 14);
    EXPECT_EQ(info["lips_color"]["green"].asInt(), 0);
    // 1e12 does not fit an int and is expected as 0, unlike 300.2, which saturates to 255.
    EXPECT_EQ(info["lips_color"]["red"].asInt(), 0);
}

TEST(AvatarValues, LandmarksKeepNanThroughTheWrittenDocument)
{
    std::vector<cv::Point3f> landmarks(68, cv::Point3f(0.1f, -0.25f, 1.f / 3));
    landmarks[5].y = NAN;
    Json::Value info;
    EXPECT_ANY_THROW(saveFacialLandmarks(info, std::vector<cv::Point3f>(67)));
    // The rejected list of 67 points must leave the document untouched, without even an empty
    // entry.
    EXPECT_TRUE(info.isNull());
    saveFacialLandmarks(info, landmarks);
    // 68 points of three coordinates make 204 numbers in one flat list.
    ASSERT_EQ(info["facial_landmarks_68"].size(), 204u);

    const std::string text = writeAvatarInfo(info);
    EXPECT_NE(text.find("NaN"), std::string::npos);
    EXPECT_EQ(text.find("null"), std::string::npos);
    Json::CharReaderBuilder builder;
    // NaN is not standard JSON, so the reader has to be told to accept it.
    builder["allowSpecialFloats"] = true;
    Json::Value back;
    std::istringstream stream(text);
    ASSERT_TRUE(Json::parseFromStream(builder, stream, &back, nullptr));
    const Json::Value& list = back["facial_landmarks_68"];
    // Point 5 occupies entries 15 to 17. Only its y was set to NaN, yet x and z must come back as
    // NaN too.
    EXPECT_TRUE(std::isnan(list[15].asDouble()));
    EXPECT_TRUE(std::isnan(list[17].asDouble()));
    EXPECT_EQ(float(list[2].asDouble()), 1.f / 3);
}

// Three flat zones around (255, 256): black pupil to radius 20, iris at 40 to radius 100, sclera
// at 194 beyond. The pupil is drawn last because the iris disc would cover it.
cv::Mat greyEye()
{
    cv::Mat eye(eyeTextureSize, eyeTextureSize, CV_8UC3, cv::Scalar(194, 194, 194));
    cv::circle(eye, cv::Point(255, 256), 100, cv::Scalar(40, 40, 40), cv::FILLED);
    cv::circle(eye, cv::Point(255, 256), 20, cv::Scalar(0, 0, 0), cv::FILLED);
    return eye;
}

TEST(EyeRecoloring, IrisAndScleraTakeTheMeasuredColours)
{
    const RecoloringEyesParameters defaults;
    cv::Mat eye = greyEye();
    const cv::Mat original = eye.clone();
    // A single NaN component, as in the sclera colour here, is enough to switch that recolouring
    // off.
    recolorEyes(eye, cv::Scalar(NAN, NAN, NAN, 0), cv::Scalar(NAN, 0, 0, 0), defaults);
    EXPECT_EQ(cv::norm(eye, original, cv::NORM_INF), 0);

    // A grey iris has no saturation term: the iris becomes exactly that grey.
    recolorEyes(eye, cv::Scalar(70, 70, 70, 0), cv::Scalar(220, 221, 222, 0), defaults);
    EXPECT_EQ(eye.at<cv::Vec3b>(256, 255 + 60), cv::Vec3b(70, 70, 70));
    EXPECT_EQ(eye.at<cv::Vec3b>(256, 255 + 200), cv::Vec3b(220, 221, 222));
    EXPECT_EQ(eye.at<cv::Vec3b>(256, 255), cv::Vec3b(0, 0, 0));

    // A brown iris: red stays highest and blue is pushed below its plain shift.
    cv::Mat brown = greyEye();
    recolorEyes(brown, cv::Scalar(40, 70, 110, 0), cv::Scalar(NAN, NAN, NAN, NAN), defaults);
    const cv::Vec3b iris = brown.at<cv::Vec3b>(256, 255 + 60);
    EXPECT_GT(iris[2], iris[1]);
    EXPECT_GT(iris[1], iris[0]);
    // The disc's blue is already the wanted 40, so a lower value can come only from the extra
    // push.
    EXPECT_LT(iris[0], 40);
    EXPECT_EQ(brown.at<cv::Vec3b>(256, 255 + 200), cv::Vec3b(194, 194, 194));

    RecoloringEyesParameters effects;
    effects.addGlare = true;
    effects.addEyelidShadow = true;
    cv::Mat lit = greyEye();
    // Both colours are NaN, so any change comes from the glare and the eyelid shadow.
    recolorEyes(lit, cv::Scalar(NAN, NAN, NAN, 0), cv::Scalar(NAN, NAN, NAN, 0), effects);
    EXPECT_EQ(lit.at<cv::Vec3b>(230, 230), cv::Vec3b(255, 255, 255));
    // Row 100 is sclera above the iris and darkens from 194 to 39 (38.8 rounded); row 400, below
    // it, keeps 194.
    EXPECT_EQ(lit.at<cv::Vec3b>(100, 255)[0], cvRound(194 * 0.2f));
    EXPECT_EQ(lit.at<cv::Vec3b>(400, 255)[0], 194);

    cv::Mat small(256, 256, CV_8UC3);
    EXPECT_ANY_THROW(recolorEyes(small, cv::Scalar(), cv::Scalar(), defaults));
}

TEST(EyeRecoloring, OptionsReadANullColourComponentAsZero)
{
    std::istringstream text(R"({"addGlare": true, "irisDefaultColor": [null, 40, 40], "irisMaxRadius": 120})");
    const RecoloringEyesParameters parameters(text);
    EXPECT_TRUE(parameters.addGlare);
    EXPECT_EQ(parameters.irisMaxRadius, 120.f);
    EXPECT_EQ(parameters.irisDefaultColor, cv::Scalar(0, 40, 40, 0));
    // A key absent from the text keeps its default.
    EXPECT_EQ(parameters.scleraDefaultColor, cv::Scalar(194, 194, 194, 0));
    cv::Mat eye = greyEye();
    const cv::Mat original = eye.clone();
    // The iris moves by the wanted colour less the template's: 90 in blue, 50 in green and red.
    recolorEyes(eye, cv::Scalar(90, 90, 90, 0), cv::Scalar(NAN, NAN, NAN, 0), parameters);
    // The pixel lies 60 from the centre, inside the iris, and goes from 40 to (130, 90, 90).
    EXPECT_EQ(eye.at<cv::Vec3b>(256, 315), original.at<cv::Vec3b>(256, 315) + cv::Vec3b(90, 50, 50));

    // Text that does not parse falls back to the defaults, whereas a colour with the wrong number
    // of components throws.
    std::istringstream broken("{ not json");
    EXPECT_FALSE(RecoloringEyesParameters(broken).addGlare);
    std::istringstream wrongLength(R"({"scleraDefaultColor": [1, 2]})");
    EXPECT_ANY_THROW(RecoloringEyesParameters{wrongLength});
}

// Serves a 6 x 4 black logo, opaque except for one clear and one half-transparent pixel in its top
// row. folder_ must be declared before served_, which is built from its path.
class Watermark : public ::testing::Test {
protected:
    void SetUp() override
    {
        cv::Mat logo(4, 6, CV_8UC4, cv::Scalar(0, 0, 0, 255));
        logo.at<cv::Vec4b>(0, 0) = {0, 0, 0, 0};
        logo.at<cv::Vec4b>(0, 1) = {0, 0, 0, 128};
        cv::imwrite(folder_ / "logo.png", logo);
    }

    test_support::TemporaryDirectory folder_;
    const vendrill::InstalledResources served_{folder_.path()};
};

TEST_F(Watermark, BlendsTheLogoAroundTheOnlyAllowedCell)
{
    cv::Mat mask = cv::Mat::zeros(16, 16, CV_8UC3);
    // With one white cell in the mask, the logo's position is fully determined.
    mask.at<cv::Vec3b>(5, 10) = {255, 255, 255};
    cv::imwrite(folder_ / "mask.png", mask);
    cv::Mat texture(64, 64, CV_8UC3, cv::Scalar(255, 255, 255));
    addWatermark(texture, "");
    // Cell (10, 5) of a 4-pixel grid centres the 6 x 4 logo at (40, 20).
    EXPECT_EQ(texture.at<cv::Vec3b>(18, 37), cv::Vec3b(255, 255, 255));
    // The logo spans columns 37 to 42 and rows 18 to 21, so this is its half-transparent pixel.
    EXPECT_EQ(texture.at<cv::Vec3b>(18, 38)[0], 126);
    EXPECT_EQ(texture.at<cv::Vec3b>(21, 42), cv::Vec3b(0, 0, 0));
    // 22 of the 24 logo pixels are opaque, giving 66 zero channel values; any stray black pixel
    // would raise the count.
    EXPECT_EQ(cv::countNonZero(texture.reshape(1) == 0), 3 * (24 - 2));

    // Replaces the mask between calls, so the second call must read the file again to see that no
    // cell is allowed.
    cv::imwrite(folder_ / "mask.png", cv::Mat::zeros(16, 16, CV_8UC1));
    cv::Mat untouched(64, 64, CV_8UC3, cv::Scalar(9, 9, 9));
    EXPECT_ANY_THROW(addWatermark(untouched, ""));
    EXPECT_EQ(cv::countNonZero(untouched.reshape(1) != 9), 0);
}

} // namespace
