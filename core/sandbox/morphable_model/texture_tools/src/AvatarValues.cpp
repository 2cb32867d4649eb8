/*
 * Writes measured avatar colours and landmarks as JSON, recolours a square eye texture in place
 * and blends a logo into a texture at a drawn place. Colours run blue, green, red. A NaN means
 * unmeasured, and each consumer settles it in its own way: a saved channel becomes 0, a landmark
 * becomes three NaNs, and an eye zone gets no shift. The save functions fill the JSON value that
 * writeAvatarInfo then turns into text.
 */
#include "texture_tools/AvatarValues.h"

#include "base/Check.h"
#include "base/OsUtils.h"
#include "resource_system/ResourceImage.h"
#include "resource_system/ResourceManager.h"

#include <json/reader.h>
#include <json/writer.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <sstream>

namespace {

constexpr size_t landmarkCount = 68;

// NaN, infinities and magnitudes beyond the int range keep INT_MIN and so end at 0, even positive
// ones, while 300 gives 255. Halves normally round to even: 2.5 gives 2.
int toColourLevel(double channel)
{
    int level = INT_MIN;
    if (std::isfinite(channel) && std::abs(channel) < 2147483647.0)
        level = int(std::nearbyint(channel));
    return std::max(std::min(level, 255), 0);
}

bool hasNan(const cv::Scalar& colour)
{
    return std::isnan(colour[0]) || std::isnan(colour[1]) || std::isnan(colour[2]) || std::isnan(colour[3]);
}

/// The saturation part of the iris shift; zero for a grey or black colour.
cv::Vec3d saturationShift(const cv::Scalar& c)
{
    const float m = float((c[0] + c[1] + c[2]) / 3);
    if (!(m > 0.f))
        return {};
    const float maximum = float(std::max({c[2], c[1], c[0]}));
    if (!(maximum > 0.f))
        return {};
    const float tenth = std::pow(10.f, 0.1f);
    // The exponent is 0, and the shift with it, when the strongest channel is 1.1 times the mean.
    // For (50, 100, 150) the ratio is 1.5, p about 7.35 and s 0.3, giving about (15, 28.5, 0);
    // recolorEyes subtracts this, so the weaker channels drop and the strongest stays.
    const float p = (std::pow(10.f, maximum / m - 1.f) - tenth) / (tenth - 1.f);
    const float s = float(1.0 - double(0.7f) * (c[2] / maximum));
    cv::Vec3d delta;
    for (int k = 0; k < 3; ++k)
        delta[k] = (1.0 - std::pow(c[k] / maximum, double(p))) * c[k] * s;
    if (std::isnan(delta[0]) || std::isnan(delta[1]) || std::isnan(delta[2])) {
        LOG(ERROR) << "Wrong color shift: [" << delta[0] << ", " << delta[1] << ", " << delta[2] << ", " << 0
                   << "] computed from color: [" << c[0] << ", " << c[1] << ", " << c[2] << ", " << c[3] << "]";
        return {};
    }
    return delta;
}

} // namespace

void saveColor8UC3(Json::Value& value, const cv::Scalar& color)
{
    Json::Value colour(Json::objectValue);
    colour["blue"] = toColourLevel(color[0]);
    colour["green"] = toColourLevel(color[1]);
    colour["red"] = toColourLevel(color[2]);
    value = colour;
}

void saveFacialLandmarks(Json::Value& info, const std::vector<cv::Point3f>& facialLandmarks)
{
    CHECK(facialLandmarks.size() == landmarkCount);
    Json::Value list(Json::arrayValue);
    for (const cv::Point3f& p : facialLandmarks) {
        // One NaN coordinate voids the whole point, yet the point still fills its three slots: the
        // list has 204 numbers and point k starts at 3k.
        const bool missing = std::isnan(p.x) || std::isnan(p.y) || std::isnan(p.z);
        for (const float coordinate : {p.x, p.y, p.z})
            list.append(missing ? std::numeric_limits<double>::quiet_NaN() : double(coordinate));
    }
    info["facial_landmarks_68"] = list;
}

std::string writeAvatarInfo(const Json::Value& info)
{
    Json::StreamWriterBuilder builder;
    // Lets missing landmarks be written as NaN, which strict JSON parsers reject, instead of null.
    builder["useSpecialFloats"] = true;
    builder["precision"] = 16;
    builder["indentation"] = "   ";
    return Json::writeString(builder, info) + "\n";
}

void recolorEyes(cv::Mat& texture, const cv::Scalar& irisColor, const cv::Scalar& scleraColor,
                 const RecoloringEyesParameters& parameters)
{
    CHECK(texture.cols == eyeTextureSize);
    CHECK(texture.rows == eyeTextureSize);
    CHECK_EQ(texture.type(), CV_8UC3);
    cv::Vec3d scleraShift, irisShift;
    // A default colour given as null in the options counts as unmeasured too.
    if (!hasNan(scleraColor) && !hasNan(parameters.scleraDefaultColor))
        for (int k = 0; k < 3; ++k)
            scleraShift[k] = parameters.scleraDefaultColor[k] - scleraColor[k];
    // Default minus measured, subtracted later: with default 120 and measured 90, a fully weighted
    // texel of 120 becomes 90 before the saturation part. A NaN on either side leaves the shift
    // zero.
    if (!hasNan(irisColor) && !hasNan(parameters.irisDefaultColor)) {
        for (int k = 0; k < 3; ++k)
            irisShift[k] = parameters.irisDefaultColor[k] - irisColor[k];
        irisShift += saturationShift(irisColor);
    }
    const float band = parameters.irisMaxRadius - parameters.irisMinRadius;
    const cv::Point2f centre = parameters.eyeCenter;
    for (int i = 0; i < eyeTextureSize; ++i) {
        cv::Vec3b* row = texture.ptr<cv::Vec3b>(i);
        for (int j = 0; j < eyeTextureSize; ++j) {
            const double dx = j - double(centre.x), dy = i - double(centre.y);
            const float r = float(std::sqrt(dx * dx + dy * dy));
            float value[3] = {float(row[j][0]), float(row[j][1]), float(row[j][2])};
            // Black texels skip only the colour shift; shadow and glare still reach them.
            if (!(parameters.ignoreBlackPixels && row[j][0] == 0 && row[j][1] == 0 && row[j][2] == 0)) {
                // Radius 0 width bands give NaN; a NaN t sits on the iris side.
                float t = (r - parameters.irisMinRadius) / band;
                t = std::isnan(t) ? 0.f : std::clamp(t, 0.f, 1.f);
                const float length = std::sqrt(value[0] * value[0] + value[1] * value[1] + value[2] * value[2]);
                // Dark texels move less, which keeps the pupil dark: with pupilMaxColorValue 100,
                // (30, 40, 0) has length 50 and takes half the shift.
                const float w = std::min(length / parameters.pupilMaxColorValue, 1.f);
                for (int k = 0; k < 3; ++k)
                    value[k] = value[k] - w * ((1.f - t) * float(irisShift[k]) + t * float(scleraShift[k]));
            }
            if (parameters.addEyelidShadow) {
                // At the centre itself (r = 0) the ratio is taken as straight above it.
                const float ratio = r > 0.f ? (float(i) - centre.y) / r : -1.f;
                // The ratio is -1 straight above the centre, as rows grow downwards. The factor is
                // 0.2 up to a ratio of -0.8, about 0.73 at 0 and 1 from 0.4 on.
                const float f = 1.f - 0.8f * std::clamp((0.4f - ratio) / 1.2f, 0.f, 1.f);
                for (float& v : value)
                    v *= f;
            }
            // Runs after the shadow so that the highlight is not darkened. It is white within 5
            // pixels of (230, 230) and gone from 15; at 10 pixels a value of 100 becomes 177.5.
            if (parameters.addGlare) {
                const float d = float(std::hypot(j - 230.0, i - 230.0));
                const float g = std::clamp((d - 5.f) / 10.f, 0.f, 1.f);
                for (float& v : value)
                    v = v * g + (1.f - g) * 255.f;
            }
            for (int k = 0; k < 3; ++k)
                row[j][k] = cv::saturate_cast<uchar>(value[k]);
        }
    }
}

bool isTestMachine()
{
    static constexpr std::array<const char*, 0> testMachines{};
    const std::string name = vendrill::getMachineName();
    return std::find(testMachines.begin(), testMachines.end(), name) != testMachines.end();
}

void addWatermark(cv::Mat& texture, const std::string& watermarkFolder)
{
    const auto manager = vendrill::ResourceManager::getInstance();
    CHECK(manager != nullptr) << "no resource manager";
    std::unique_ptr<vendrill::Resource> logoResource = manager->getResource(watermarkFolder + "/logo.png");
    std::unique_ptr<vendrill::Resource> maskResource = manager->getResource(watermarkFolder + "/mask.png");
    const cv::Mat logo = vendrill::resourceToImage(*logoResource, -1);
    cv::Mat watermarkMask = vendrill::resourceToImage(*maskResource, -1);
    if (watermarkMask.channels() == 4)
        cv::cvtColor(watermarkMask, watermarkMask, cv::COLOR_BGRA2GRAY);
    else if (watermarkMask.channels() == 3)
        cv::cvtColor(watermarkMask, watermarkMask, cv::COLOR_BGR2GRAY);
    CHECK_EQ(watermarkMask.type(), CV_8UC1);
    CHECK_EQ(logo.type(), CV_8UC4) << "the logo must be BGRA";
    CHECK_EQ(texture.type(), CV_8UC3);
    CHECK(logo.cols <= texture.cols && logo.rows <= texture.rows) << "the logo does not fit the texture";
    std::vector<cv::Point> places;
    cv::findNonZero(watermarkMask, places);
    // With no places, the upper bound of the draw, size() - 1, would wrap round to a huge index.
    CHECK(!places.empty()) << "the watermark mask of " << watermarkFolder << " allows no place";

    std::mt19937 generator(isTestMachine() ? 0u : std::random_device("/dev/urandom")());
    std::uniform_int_distribution<size_t> pick(0, places.size() - 1);
    const cv::Point p = places[pick(generator)];
    // Whole-number scale from mask to texture, taken from the heights and used for x too: 2048
    // rows over 512 give 4, so mask pixel (100, 50) centres the logo on (400, 200). The clamps
    // slide a logo near a border fully inside.
    const int s = texture.rows / watermarkMask.rows;
    const int x = std::max(std::min(s * p.x - logo.cols / 2, texture.cols - logo.cols), 0);
    const int y = std::max(std::min(s * p.y - logo.rows / 2, texture.rows - logo.rows), 0);
    for (int i = 0; i < logo.rows; ++i)
        for (int j = 0; j < logo.cols; ++j) {
            const cv::Vec4b mark = logo.at<cv::Vec4b>(i, j);
            cv::Vec3b& pixel = texture.at<cv::Vec3b>(y + i, x + j);
            // A mix of two bytes stays within 0..255, so the plain cast below is enough; it drops
            // the fraction: 200 over 100 at alpha 128 gives 150.
            const float a = float(mark[3]) / 255.f;
            for (int k = 0; k < 3; ++k)
                pixel[k] = uchar(float(pixel[k]) * (1.f - a) + float(mark[k]) * a);
        }
}
