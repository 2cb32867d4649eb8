#include "AnimatedFaceParts.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

namespace vendrill::resources {
namespace {

/// How far below the chin the photo reaches on the neck.
constexpr float photoBelowChin = 0.015f;

/// Fills a triangle of texture points (pixels, texel centres at +0.5) with `value`.
void fillTriangle(cv::Mat& image, const std::vector<cv::Point2d>& uvs, const cv::Scalar& value)
{
    constexpr int shift = 4;
    std::array<cv::Point, 3> corners;
    for (size_t k = 0; k < 3; ++k)
        corners[k] = cv::Point(static_cast<int>(std::lround((uvs[k].x - 0.5) * (1 << shift))),
                               static_cast<int>(std::lround((uvs[k].y - 0.5) * (1 << shift))));
    cv::fillConvexPoly(image, corners.data(), 3, value, cv::LINE_8, shift);
}

bool isPhotoFace(const AnimatedFaceTemplate& face, const std::vector<size_t>& corners)
{
    return std::all_of(corners.begin(), corners.end(), [&](size_t v) { return face.weights[v] < 0; });
}

/// A photo face that shows from outside: skin (the mouth's own parts keep the template's colours) with a corner
/// that is not hidden.
bool takesPhoto(const AnimatedFaceTemplate& face, const std::vector<size_t>& corners)
{
    // The neck below the jaw keeps the template's skin, blended towards the photo's colours: in photos it is often
    // in shadow or behind a collar.
    const float lowest = face.head.landmarks[8].y - photoBelowChin;
    return isPhotoFace(face, corners) && face.head.parts[corners[0]] == TemplatePart::skin &&
           !std::all_of(corners.begin(), corners.end(), [&](size_t v) { return face.head.hidden[v]; }) &&
           std::all_of(corners.begin(), corners.end(), [&](size_t v) { return face.head.vertices[v].y > lowest; });
}

} // namespace

AnimatedFaceImages paintAnimatedFaceImages(const AnimatedFaceTemplate& face, const TemplateImages& mobileImages)
{
    AnimatedFaceImages images;
    const cv::Vec3b skin = mobileImages.texture.at<cv::Vec3b>(fallbackTexel);
    images.texture =
        cv::Mat(animatedFaceTextureSide, animatedFaceTextureSide, CV_8UC3, cv::Scalar(skin[0], skin[1], skin[2]));
    cv::resize(mobileImages.texture, images.texture(animatedFacePhotoRect), animatedFacePhotoRect.size(), 0, 0,
               cv::INTER_AREA);
    // The eye: a grey iris with a black pupil inside a light sclera, the ring between them blended.
    cv::Mat eye = images.texture(animatedFaceEyeRect);
    for (int y = 0; y < eye.rows; ++y)
        for (int x = 0; x < eye.cols; ++x) {
            const double r = std::hypot(x - animatedFaceEyeCentre.x, y - animatedFaceEyeCentre.y);
            double grey = 194;
            if (r < 40)
                grey = 0;
            else if (r <= animatedFaceIrisRadius)
                grey = 40;
            else if (r < animatedFaceScleraRadius)
                grey = 40 +
                       (194 - 40) * (r - animatedFaceIrisRadius) / (animatedFaceScleraRadius - animatedFaceIrisRadius);
            eye.at<cv::Vec3b>(y, x) = cv::Vec3b::all(static_cast<uchar>(grey));
        }

    images.mask = cv::Mat(animatedFaceTextureSide, animatedFaceTextureSide, CV_8UC1, cv::Scalar(maskKeep));
    cv::Mat photo = cv::Mat::zeros(images.mask.size(), CV_8UC1);
    images.teethMask = cv::Mat::zeros(images.mask.size(), CV_8UC1);
    for (size_t f = 0; f < face.head.faces.size(); ++f) {
        const auto& corners = face.head.faces[f];
        const TemplatePart part = face.head.parts[corners[0]];
        if (takesPhoto(face, corners))
            fillTriangle(photo, face.head.uvs[f], cv::Scalar(255));
        if (part == TemplatePart::upperTeeth || part == TemplatePart::lowerTeeth)
            fillTriangle(images.teethMask, face.head.uvs[f], cv::Scalar(255));
    }
    // Photo texels reach a little past their charts, so that lookups at a chart's rim find the photo's colour.
    cv::dilate(photo, photo, cv::Mat::ones(7, 7, CV_8UC1));
    photo(cv::Rect(0, animatedFacePhotoRect.height, animatedFaceTextureSide,
                   animatedFaceTextureSide - animatedFacePhotoRect.height))
        .setTo(0);
    images.mask.setTo(maskPhoto, photo);
    images.ambientOcclusion = cv::Mat(images.mask.size(), CV_8UC3, cv::Scalar::all(255));

    // Brows: dark along the brow line, for the flat-coloured texture.
    images.browsMask = cv::Mat(images.mask.size(), CV_8UC1, cv::Scalar(255));
    for (size_t f = 0; f < face.head.faces.size(); ++f) {
        const cv::Point3f c = (face.head.vertices[face.head.faces[f][0]] + face.head.vertices[face.head.faces[f][1]] +
                               face.head.vertices[face.head.faces[f][2]]) *
                              (1.f / 3.f);
        for (int i = 17; i < 26; ++i) {
            if (i == 21)
                continue;
            const cv::Point3f a = face.head.landmarks[size_t(i)], b = face.head.landmarks[size_t(i + 1)];
            const cv::Point3f ab = b - a;
            const float t = std::clamp((c - a).dot(ab) / ab.dot(ab), 0.f, 1.f);
            if (cv::norm(c - (a + ab * t)) < 0.004)
                fillTriangle(images.browsMask, face.head.uvs[f], cv::Scalar(0));
        }
    }
    cv::GaussianBlur(images.browsMask, images.browsMask, cv::Size(9, 9), 0);
    return images;
}

void checkAnimatedFaceImages(const AnimatedFaceTemplate& face, const AnimatedFaceImages& images)
{
    const auto broken = [](const std::string& detail) { throw RuleBreach(animatedFaceImagesRule, detail); };
    const cv::Size size(animatedFaceTextureSide, animatedFaceTextureSide);
    for (const cv::Mat* image :
         {&images.texture, &images.mask, &images.teethMask, &images.ambientOcclusion, &images.browsMask})
        if (image->size() != size)
            broken("an image is not 2048 x 2048");
    if (images.texture.type() != CV_8UC3 || images.ambientOcclusion.type() != CV_8UC3)
        broken("the texture and the ambient occlusion have three channels");
    if (images.mask.type() != CV_8UC1 || images.teethMask.type() != CV_8UC1 || images.browsMask.type() != CV_8UC1)
        broken("the masks have one channel");
    // Mask values: only the four levels; texels to be filled never next to kept ones, where black would bleed in.
    cv::Mat levels = (images.mask == maskInpaint) | (images.mask == maskKeep) | (images.mask == maskPhotoMainOnly) |
                     (images.mask == maskPhoto);
    if (cv::countNonZero(levels) != levels.rows * levels.cols)
        broken("the mask holds a value other than 0, 85, 170 and 255");
    cv::Mat filled = images.mask == maskInpaint, kept = images.mask == maskKeep, grown;
    cv::dilate(filled, grown, cv::Mat::ones(3, 3, CV_8UC1));
    if (cv::countNonZero(grown & kept) != 0)
        broken("a texel to be filled touches a kept one");
    if (cv::countNonZero(images.mask(cv::Rect(0, animatedFacePhotoRect.height, animatedFaceTextureSide,
                                              animatedFaceTextureSide - animatedFacePhotoRect.height)) != maskKeep) !=
        0)
        broken("the mask takes photo texels outside the photo rectangle");
    // Every corner of a face that takes the photo lies on a photo texel.
    for (size_t f = 0; f < face.head.faces.size(); ++f)
        if (takesPhoto(face, face.head.faces[f]))
            for (const cv::Point2d& uv : face.head.uvs[f])
                if (images.mask.at<uchar>(cv::Point(int(uv.x), int(uv.y))) != maskPhoto)
                    broken("face " + std::to_string(f) + " takes the photo but its texels do not");
    // The eye picture: a grey iris, a black pupil, a light sclera, centred where the eye recolouring looks.
    const cv::Mat eye = images.texture(animatedFaceEyeRect);
    const auto grey = [&](int dx, int dy) { return eye.at<cv::Vec3b>(animatedFaceEyeCentre + cv::Point(dx, dy))[0]; };
    if (grey(0, 0) != 0 || grey(70, 0) != 40 || grey(0, -animatedFaceIrisRadius) != 40 ||
        grey(animatedFaceScleraRadius + 5, 0) != 194)
        broken("the eye picture is not iris, pupil and sclera about its centre");
    if (cv::countNonZero(images.teethMask) == 0)
        broken("the teeth mask is empty");
}

} // namespace vendrill::resources
