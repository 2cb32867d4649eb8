/*
 * Recolours 8-bit textures by adding colour offsets, either through a mask or by moving the mean
 * of the whole image to a target. The batch routine loads textures by name and takes one of two
 * paths: a parameter file next to the texture selects eye recolouring, otherwise a mask is loaded,
 * strengthened for the given shift and applied. Results are written as JPEG files, and a failed
 * read or write stops the run through a CHECK.
 */
#include "texture_tools/Recoloring.h"

#include "base/Check.h"
#include "base/Strings.h"
#include "resource_system/ResourceImage.h"
#include "resource_system/ResourceManager.h"
#include "texture_tools/AvatarValues.h"

#include <opencv2/imgcodecs.hpp>

#include <cmath>
#include <limits>

namespace {

constexpr double squeezeMargin = 10.0;

// Handed to recolorEyes in place of an iris or sclera colour the caller did not supply.
const cv::Scalar unmeasured(std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN(),
                            std::numeric_limits<double>::quiet_NaN(), 0);

cv::Mat readImage(vendrill::ResourceManager& manager, const std::string& name)
{
    std::unique_ptr<vendrill::Resource> resource = manager.getResource(name);
    CHECK(resource->good()) << "Could not open file for reading, file: " << name;
    return vendrill::resourceToImage(*resource, -1);
}

/// Doubles the mask at most where the pixel's way to the reference colour runs along the shift.
void strengthenMask(const cv::Mat& texture, cv::Mat& mask, const cv::Scalar& referenceColor,
                    const cv::Scalar& direction)
{
    for (int y = 0; y < texture.rows; ++y)
        for (int x = 0; x < texture.cols; ++x) {
            const cv::Vec3b pixel = texture.at<cv::Vec3b>(y, x);
            const cv::Scalar d(referenceColor[0] - pixel[0], referenceColor[1] - pixel[1], referenceColor[2] - pixel[2],
                               referenceColor[3]);
            const double length = cv::norm(d);
            // Cosine of the angle between the two colour directions, which needs `direction` to
            // have unit length. A pixel equal to the reference, or a zero shift, gives NaN; the
            // test below is then false and the mask value stays.
            const float c = float(d.dot(direction) / length);
            if (c > 0.f) {
                uchar& m = mask.at<uchar>(y, x);
                // With c = 0.5 a mask value of 100 becomes 150; with c = 1 a value of 200 is
                // capped at 255.
                m = uchar(std::min(cvRound((c + 1.f) * float(m)), 255));
            }
        }
}

} // namespace

void recolorTexture(cv::Mat& texture, const cv::Mat& mask, const cv::Scalar& colorShift)
{
    CHECK(mask.size() == texture.size());
    CHECK_EQ(mask.type(), CV_8UC1);
    CHECK((texture.type() == CV_8UC3) || (texture.type() == CV_8UC4));
    if (texture.empty()) {
        LOG(WARNING) << "Empty texture!";
        return;
    }
    const int channels = texture.channels();
    for (int y = 0; y < texture.rows; ++y) {
        uchar* row = texture.ptr<uchar>(y);
        const uchar* maskRow = mask.ptr<uchar>(y);
        for (int x = 0; x < texture.cols; ++x) {
            if (maskRow[x] == 0)
                continue;
            const float w = float(maskRow[x]) / 255.f;
            // A fourth channel is left untouched. For a shift of 40, a mask value of 128 and a
            // pixel of 100 the result is 100 + 40 * 0.502, rounded to 120.
            for (int k = 0; k < 3; ++k) {
                uchar& value = row[x * channels + k];
                value = cv::saturate_cast<uchar>(colorShift[k] * double(w) + double(value));
            }
        }
    }
}

// Moves the mean of each colour channel to `color`, then squeezes both ends linearly so that fewer
// values clip. The target itself stays fixed.
void recolorHaircut(cv::Mat& texture, const cv::Scalar& color)
{
    if (texture.empty()) {
        LOG(WARNING) << "Empty texture!";
        return;
    }
    CHECK_EQ(texture.depth(), CV_8U);
    const cv::Scalar mean = cv::mean(texture);
    const int channels = texture.channels();
    for (int k = 0; k < std::min(channels, 3); ++k) {
        const double t = color[k];
        const double delta = t - mean[k];
        for (int y = 0; y < texture.rows; ++y) {
            uchar* row = texture.ptr<uchar>(y);
            for (int x = 0; x < texture.cols; ++x) {
                uchar& value = row[x * channels + k];
                const float o = float(double(value) + delta);
                float slope, intercept;
                if (t < double(o)) {
                    // Maps the range from t to 265 onto t to 255. With t = 100, o = 265 becomes
                    // 255 and o = 150 becomes about 147.
                    slope = float((t - 255.0) / (t - 255.0 - squeezeMargin));
                    intercept = float(-squeezeMargin * t / (t - 255.0 - squeezeMargin));
                } else {
                    // Maps the range from -10 to t onto 0 to t. With t = 100, o = -10 becomes 0
                    // and o = 45 becomes 50. The divisor stays positive even for t = 0.
                    slope = float(t / (t + squeezeMargin));
                    intercept = float(squeezeMargin * t / (t + squeezeMargin));
                }
                value = cv::saturate_cast<uchar>(o * slope + intercept);
            }
        }
    }
}

void recolorAdditionalTextures(const std::vector<std::string>& textureNames, const std::string& resourcesFolder,
                               const std::string& outputFolder, const cv::Scalar& referenceColor,
                               const cv::Scalar& colorShift, const cv::Scalar* irisColor, const cv::Scalar* scleraColor)
{
    if (textureNames.empty())
        return;
    const cv::Scalar direction = colorShift * (1.0 / cv::norm(colorShift));
    const auto manager = vendrill::ResourceManager::getInstance();
    CHECK(manager != nullptr) << "no resource manager";
    for (const std::string& name : textureNames) {
        const std::string folder = pathJoin(resourcesFolder, std::string("additional_textures"), name);
        cv::Mat texture = readImage(*manager, folder + "/texture.jpg");
        std::unique_ptr<vendrill::Resource> parameters = manager->getResource(folder + "/params.json");
        // The presence of readable parameters chooses the eye path; in that case no mask is
        // loaded.
        if (parameters->good()) {
            const RecoloringEyesParameters eyes(parameters->getStream());
            recolorEyes(texture, irisColor != nullptr ? *irisColor : unmeasured,
                        scleraColor != nullptr ? *scleraColor : unmeasured, eyes);
        } else {
            cv::Mat mask = readImage(*manager, folder + "/mask.png");
            CHECK(texture.size() == mask.size()) << "the texture and mask of \"" << name << "\" differ in size";
            // The type checks come before strengthenMask, which reads the pixels as three bytes
            // without testing.
            CHECK_EQ(texture.type(), CV_8UC3);
            CHECK_EQ(mask.type(), CV_8UC1);
            // Changes the mask just loaded for this texture, so the strengthening does not carry
            // over to the next name.
            strengthenMask(texture, mask, referenceColor, direction);
            recolorTexture(texture, mask, colorShift);
        }
        const std::string output = pathJoin(outputFolder, name + ".jpg");
        CHECK(cv::imwrite(output, texture)) << "cannot write " << output;
    }
}
