/*
 * Marks the lips of a head in its texture, with soft edges, and measures their mean colour. In
 * LipsInfoComputer, precompute renders the mesh and detects landmarks on that picture; compute
 * then finds 3D points for the used texels, projects them into the picture and drops hidden ones.
 * buildLipsMask paints the lips in the picture, looks up weights for the projected texels and
 * fills the gaps in the texture. compute needs a precompute before it, as it releases the
 * rendering and landmarks at its end, and both do nothing while isValid is false.
 */
#include "texture_tools/LipsInfo.h"

#include "base/Check.h"
#include "core/Mesh.h"
#include "face_analysis/FaceDetectorCNN.h"
#include "face_analysis/Landmarks.h"
#include "mesh_utils/Rendering.h"
#include "texture_tools/Contours.h"
#include "texture_tools/PixelsToFaces.h"
#include "texture_tools/TextureBlending.h"
#include "utils/geometry.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr uchar lipsValue = 255;
constexpr float edgeWeight = 0.05f;
constexpr float featherShare = 0.035f; // of the image's longer side, for the current builder
constexpr int boxMargin = 10;
/// A texel this far (metres) behind the surface that the camera sees there is hidden.
constexpr float hiddenDepth = 0.003f;

// current fades over a fixed share of the image size; legacy normalises by the largest distance
// found and grows the region by two pixels instead of one.
enum class Builder { current, legacy };

/// The weight of every image pixel of the grown lips region, 0 elsewhere.
cv::Mat imageWeights(const cv::Mat& grown, Builder builder)
{
    cv::Mat distances;
    // Nonzero includes the 127 of the mouth opening, so the weight falls off towards the outer
    // border only, not at the inner lip line.
    cv::distanceTransform(grown != 0, distances, cv::DIST_L2, 3, CV_32F);
    CHECK_EQ(distances.type(), CV_32FC1);
    cv::Mat weights(grown.size(), CV_32FC1);
    if (builder == Builder::legacy) {
        cv::Mat normalised;
        cv::normalize(distances, normalised, 0, 255, cv::NORM_MINMAX, CV_8U);
        for (int y = 0; y < grown.rows; ++y)
            for (int x = 0; x < grown.cols; ++x) {
                const uchar v = normalised.at<uchar>(y, x);
                // Weights reach 1.05 here; the final conversion to 8 bits saturates them at 255.
                weights.at<float>(y, x) = v != 0 ? float(v) / 255.f + edgeWeight : 0.f;
            }
    } else {
        // For a longer side of 1000 pixels the fade is 35 wide: at distance 7, q is 0.2 and the
        // weight 0.24.
        const float scale = float(std::max(grown.rows, grown.cols)) * featherShare;
        for (int y = 0; y < grown.rows; ++y)
            for (int x = 0; x < grown.cols; ++x) {
                const float q = std::min(1.f, distances.at<float>(y, x) / scale);
                weights.at<float>(y, x) = q > 0.f ? 0.95f * q + edgeWeight : 0.f;
            }
    }
    return weights;
}

void buildLipsMask(const cv::Mat& image, const std::vector<cv::Point2f>& landmarks, const cv::Size& textureSize,
                   const std::vector<cv::Point2f>& projectedPixels, const std::vector<int>& pixelIndices,
                   cv::Mat& lipsMask, cv::Scalar& lipsColor, Builder builder)
{
    CHECK_EQ(pixelIndices.size(), size_t(textureSize.area()));
    cv::Mat regions = cv::Mat::zeros(image.size(), CV_8UC1);
    fillLipsMask(regions, landmarks);
    // The colour is taken before the dilation, which pushes 255 over skin and the mouth opening.
    lipsColor = cv::mean(image, regions == lipsValue);
    lipsColor[3] = 0;
    for (int pass = 0; pass < (builder == Builder::legacy ? 2 : 1); ++pass)
        cv::dilate(regions, regions, cv::Mat());
    const cv::Mat weights = imageWeights(regions, builder);

    // NaN marks texels without a reading, as opposed to 0 for texels read outside the lips.
    cv::Mat textureWeights(textureSize, CV_32FC1, cv::Scalar(std::numeric_limits<float>::quiet_NaN()));
    int minX = textureSize.width, minY = textureSize.height, maxX = -1, maxY = -1;
    for (int j = 0; j < textureSize.height; ++j)
        for (int i = 0; i < textureSize.width; ++i) {
            const int slot = pixelIndices[size_t(j) * textureSize.width + i];
            if (slot < 0)
                continue;
            CHECK_LT(size_t(slot), projectedPixels.size());
            const cv::Point2f p = projectedPixels[size_t(slot)];
            if (std::isnan(p.x) || std::isnan(p.y))
                continue;
            // Pixel k covers k to k + 1, so 10.7 gives rint(10.2) = 10. The range is tested on
            // floats, and negated to reject NaN too, because casting such values to int is
            // undefined.
            const float fx = std::rint(p.x - 0.5f), fy = std::rint(p.y - 0.5f);
            if (!(fx >= 0.f && fy >= 0.f && fx < float(image.cols) && fy < float(image.rows)))
                continue;
            const float w = weights.at<float>(int(fy), int(fx));
            textureWeights.at<float>(j, i) = w;
            if (w > 0.f) {
                minX = std::min(minX, i);
                maxX = std::max(maxX, i);
                minY = std::min(minY, j);
                maxY = std::max(maxY, j);
            }
        }
    // No texel met the lips: the mask is all zero, but lipsColor has been set already.
    if (maxX < 0) {
        lipsMask = cv::Mat::zeros(textureSize, CV_8UC1);
        return;
    }
    // The weighted texels are filled in and smoothed within the box around them. A layout may hold the lips in more
    // than one chart (the inner lips far from the face): each group of weighted texels then gets a box of its own,
    // lest one box spread the lips over all the texture between them. One group gives the single box.
    cv::Mat grouped;
    // NaN compares false, so only weighted texels grow, by 10 on every side. In one row, texels at
    // x = 100 and 121 reach 110 and 111 and join into one group; at 100 and 122 they stay apart.
    cv::dilate(textureWeights > 0.f, grouped, cv::Mat::ones(2 * boxMargin + 1, 2 * boxMargin + 1, CV_8UC1));
    cv::Mat labels, boxes, centres;
    const int groups = cv::connectedComponentsWithStats(grouped, labels, boxes, centres, 8, CV_32S);
    cv::Mat merged = cv::Mat::zeros(textureSize, CV_32FC1);
    for (int g = 1; g < groups; ++g) {
        // The group's box as dilated: its weighted texels' box widened by the margin on every side, within the
        // texture.
        const cv::Rect region(boxes.at<int>(g, cv::CC_STAT_LEFT), boxes.at<int>(g, cv::CC_STAT_TOP),
                              boxes.at<int>(g, cv::CC_STAT_WIDTH), boxes.at<int>(g, cv::CC_STAT_HEIGHT));
        // Cloned, because the weights are altered for this box while the other boxes still need
        // textureWeights as it is.
        cv::Mat weights = textureWeights(region).clone();
        // Another group's weighted texels inside this box are left to its own box.
        for (int y = 0; y < region.height; ++y)
            for (int x = 0; x < region.width; ++x) {
                // A foreign weight becomes NaN rather than 0, which would count as a reading off
                // the lips.
                const int label = labels.at<int>(region.y + y, region.x + x);
                float& w = weights.at<float>(y, x);
                if (label != g && w > 0.f)
                    w = std::numeric_limits<float>::quiet_NaN();
            }
        interpolateWeights(weights, 1.f);
        // target is a view into merged, so the maximum lands there; where boxes overlap the larger
        // weight wins.
        cv::Mat target = merged(region);
        cv::max(target, weights, target);
    }
    merged.convertTo(lipsMask, CV_8U, 255.0);
}

} // namespace

void computeLipsMask(const cv::Mat& image, const std::vector<cv::Point2f>& landmarks, const cv::Size& textureSize,
                     const std::vector<cv::Point2f>& projectedPixels, const std::vector<int>& pixelIndices,
                     cv::Mat& lipsMask, cv::Scalar& lipsColor)
{
    buildLipsMask(image, landmarks, textureSize, projectedPixels, pixelIndices, lipsMask, lipsColor, Builder::current);
}

void computeLipsMaskLegacy(const cv::Mat& image, const std::vector<cv::Point2f>& landmarks, const cv::Size& textureSize,
                           const std::vector<cv::Point2f>& projectedPixels, const std::vector<int>& pixelIndices,
                           cv::Mat& lipsMask, cv::Scalar& lipsColor)
{
    buildLipsMask(image, landmarks, textureSize, projectedPixels, pixelIndices, lipsMask, lipsColor, Builder::legacy);
}

// The camera starts without matrices and has to be set before precompute renders through it.
LipsInfoComputer::LipsInfoComputer() : camera(cv::Mat(), cv::Mat(), PoseRT(), cv::Size(-1, -1)) {}

void LipsInfoComputer::precompute(const vendrill::Mesh& mesh)
{
    if (!isValid)
        return;
    try {
        renderMesh(mesh, camera, pose, renderRect, nullptr, nullptr, nullptr, &renderedImage);
        vendrill::FaceDetectorCNN detector(true);
        cv::Rect detectedFace;
        const bool isFaceDetected = detector.detectConfidentFace(renderedImage, detectedFace, nullptr);
        CHECK(isFaceDetected);
        CHECK(detectedFace.area() > 0);
        vendrill::DANV2Inference landmarker(true);
        landmarker.infer(renderedImage, detectedFace, landmarks2d, false, true, true, true);
    } catch (const std::exception& error) {
        LOG(ERROR) << "Cannot find the lips on the rendering: " << error.what();
        isValid = false;
    }
}

void LipsInfoComputer::compute(const vendrill::Mesh& mesh, const cv::Mat& textureMask)
{
    if (!isValid)
        return;
    try {
        CHECK_EQ(textureMask.type(), CV_8UC1);
        const cv::Size size = textureMask.size();
        cv::Mat mask = textureMask.clone();
        std::vector<int> pixelIndices(size_t(size.area()), -1);
        std::vector<std::vector<size_t>> pixels2faces;
        computePixels2faces(mesh, size, pixels2faces, 0);
        // Slots are numbered in row order over texels whose mask is neither 0 nor 85; the others
        // keep -1 and are skipped by buildLipsMask.
        int slots = 0;
        for (int y = 0; y < size.height; ++y)
            for (int x = 0; x < size.width; ++x) {
                const uchar m = textureMask.at<uchar>(y, x);
                if (m != 0 && m != 85)
                    pixelIndices[size_t(y) * size.width + x] = slots++;
            }
        // Slots start as NaN, so a texel that gets no 3D point drops out later.
        std::vector<cv::Point3f> points(size_t(slots), cv::Point3f(std::numeric_limits<float>::quiet_NaN(), 0, 0));
        const std::vector<uint8_t> visibility(mesh.faces.size(), 255);
        cv::Mat projectedMask = cv::Mat::zeros(size, CV_8UC1);
        cv::parallel_for_(cv::Range(0, size.height), ComputePixels3dBody(mesh, visibility, pixels2faces, size, mask,
                                                                         projectedMask, points, pixelIndices));
        std::vector<cv::Point2f> projectedPixels;
        camera.projectPoints(points, pose, projectedPixels);
        // Only what the camera sees can be the lips: the back of the neck and the inside of the mouth lie behind
        // them in the picture too.
        cv::Rect seenRect;
        cv::Mat depth;
        std::vector<cv::Point3f> inCamera;
        if (!points.empty() && camera.imageSize.area() > 0) {
            renderMesh(mesh, camera, pose, seenRect, nullptr, nullptr, &depth, nullptr);
            project3dPoints(points, pose, inCamera);
        }
        // Dropped points become NaN instead of being erased, since pixelIndices refers to them by
        // position. Without a depth map none is dropped here.
        for (size_t i = 0; i < projectedPixels.size() && !depth.empty(); ++i) {
            // Points behind the camera project anywhere, or to no number at all.
            const cv::Point2f seen = projectedPixels[i] - cv::Point2f(float(seenRect.x), float(seenRect.y));
            const bool inside = seen.x >= 0 && seen.y >= 0 && seen.x < float(depth.cols) && seen.y < float(depth.rows);
            const cv::Point pixel = inside ? cv::Point(int(seen.x), int(seen.y)) : cv::Point();
            // With the surface at 0.600, a point at 0.602 stays and one at 0.610 goes. The negated
            // comparison drops NaN depths too.
            if (!inside || !(inCamera[i].z <= depth.at<float>(pixel) + hiddenDepth))
                projectedPixels[i] = cv::Point2f(std::numeric_limits<float>::quiet_NaN(), 0.f);
        }
        // Moves from camera image to rendering coordinates. This has to follow the depth test,
        // which subtracts its own offset from the same points.
        for (cv::Point2f& p : projectedPixels)
            p -= cv::Point2f(float(renderRect.x), float(renderRect.y));
        computeLipsMask(renderedImage, landmarks2d, size, projectedPixels, pixelIndices, lipsMask, lipsColor);
        // Smoothing may have spread weight over neighbouring texels, so only those with mask 255
        // keep it. Other nonzero values may have taken part in the projection but end at 0.
        lipsMask.setTo(0, textureMask != 255);
        renderedImage.release();
        landmarks2d.clear();
    } catch (const std::exception& error) {
        LOG(ERROR) << "Cannot compute the lips information: " << error.what();
        isValid = false;
    }
}
