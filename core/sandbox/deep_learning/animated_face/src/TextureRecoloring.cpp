/*
 * Matches the colours of the photo's generated texture and the template's texture, then merges the
 * two. The lips and eye stages use the texel slots and photo positions from the projection to
 * carry photo masks into texture space. recolorSkin belongs before blend, since afterwards the
 * template would already hold photo pixels and they would be shifted too. blend also fills the
 * texture list that clientTransfer and the layered output read.
 */
#include "TexturingRun.h"

#include "base/Check.h"
#include "base/Filenames.h"
#include "base/Strings.h"
#include "config/ConfigHelpers.h"
#include "texture_tools/ClientTextureTransfer.h"
#include "texture_tools/Contours.h"
#include "texture_tools/LipsInfo.h"
#include "texture_tools/Recoloring.h"
#include "texture_tools/TextureBlending.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace animated_face {
namespace {

// Covers the uses of the lips mask and colour, including those in the output stages. lipsStage
// leaves both unset when this is false, so a new use needs its parameter added here.
bool askedLips(const AnimatedFacePipelineParameters& p)
{
    return p.withLipsMask || isColorSet(p.lipsColor) || p.saveLipsColor || p.withCartoonishTexture;
}

} // namespace

void lipsStage(Run& run)
{
    if (!askedLips(run.parameters))
        return;
    computeLipsMaskLegacy(run.photo, run.landmarks, run.initialTextureMask.size(), run.pixelPhotoPoints,
                          run.pixelIndices, run.lipsMask, run.lipsColor);
    if (run.parameters.withLipsMask && run.parameters.saveFiles && !run.outputFolder.empty())
        writeImage(pathJoin(run.outputFolder, filenames::avatarLipsMaskFilename), run.lipsMask);
    // The shift is requested minus measured: 150 asked for and 120 measured gives +30 in that
    // channel. It goes into the generated texture, so it must happen before blend to reach the
    // avatar.
    if (isColorSet(run.parameters.lipsColor))
        recolorTexture(run.generatedTexture, run.lipsMask, run.parameters.lipsColor - run.lipsColor);
}

void eyeSurroundingsStage(Run& run)
{
    if (!run.parameters.withSmoothEyelashesTexture)
        return;
    cv::Mat eyes = cv::Mat::zeros(run.photo.size(), CV_8UC1);
    fillEyesMask(eyes, run.landmarks);
    // An empty kernel means 3x3, so the two passes widen the eyes by two pixels on each side.
    for (int i = 0; i < 2; ++i)
        cv::dilate(eyes, eyes, cv::Mat());
    const cv::Size size = run.initialTextureMask.size();
    run.eyelashesMask = cv::Mat::zeros(size, CV_8UC1);
    for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x) {
            const int slot = run.pixelIndices[size_t(y) * size_t(size.width) + size_t(x)];
            if (slot < 0)
                continue;
            // Pixel 10 has its centre at position 10.5. Taking off half a pixel gives 10.0, which
            // reads pixel 10 alone.
            const cv::Point2f at = run.pixelPhotoPoints[size_t(slot)] + cv::Point2f(-0.5f, -0.5f);
            // Converting a non-finite float to int is undefined, so such positions are dropped
            // before the casts.
            if (!std::isfinite(at.x) || !std::isfinite(at.y))
                continue;
            const int x0 = static_cast<int>(std::floor(at.x)), y0 = static_cast<int>(std::floor(at.y));
            // Positions whose neighbourhood leaves the photo get nothing.
            if (x0 < 0 || y0 < 0 || x0 + 1 >= eyes.cols || y0 + 1 >= eyes.rows)
                continue;
            const float fx = at.x - float(x0), fy = at.y - float(y0);
            // Bilinear mix of four neighbours, cut to a whole number: with fx 0.25, 255 in the
            // left column and 0 in the right give 191.
            const double value = eyes.at<uchar>(y0, x0) * double(1 - fx) * (1 - fy) +
                                 eyes.at<uchar>(y0, x0 + 1) * double(fx) * (1 - fy) +
                                 eyes.at<uchar>(y0 + 1, x0) * double(1 - fx) * fy +
                                 eyes.at<uchar>(y0 + 1, x0 + 1) * double(fx) * fy;
            run.eyelashesMask.at<uchar>(y, x) = static_cast<uchar>(value);
        }
}

void recolorSkin(Run& run)
{
    if (!isColorSet(run.params.templateSkinColor))
        return;
    LOG(INFO) << "Recoloring skin...";
    // The mask is only tested, not applied. Without a single skin pixel the template keeps its own
    // colour and the run goes on.
    if (run.skinMask.empty() || cv::countNonZero(run.skinMask) == 0) {
        LOG(ERROR) << "Empty skin mask!";
        LOG(INFO) << "done.";
        return;
    }
    const cv::Scalar templateSkin = run.params.templateSkinColor;
    const cv::Scalar shift = run.skinColor - templateSkin;
    const double shiftLength = cv::norm(shift);
    cv::Mat view = run.mesh.parametrization.texture(run.params.mainTextureRect);
    cv::Mat weights(view.size(), CV_8UC1);
    for (int y = 0; y < view.rows; ++y)
        for (int x = 0; x < view.cols; ++x) {
            const cv::Vec3b p = view.at<cv::Vec3b>(y, x);
            const cv::Scalar pixel(p[0], p[1], p[2], 0);
            const double distance = cv::norm(pixel - templateSkin);
            const cv::Scalar towards = templateSkin - pixel;
            // Cosine of the angle between the shift and the way from the pixel to the template
            // colour. A pixel equal to that colour, or a zero shift, gives 0/0, which is turned
            // into 0 below.
            double c = (towards.dot(shift)) / (cv::norm(towards) * shiftLength);
            if (std::isnan(c))
                c = 0;
            c = std::max(c, 0.0);
            // The weight falls with distance from the template colour and is up to doubled for
            // pixels on the side away from the photo's skin. If skinColorDistance were 100, a
            // distance of 50 would give 128 for c = 0 and 255 for c = 1. Beyond the limit the
            // negative value saturates to 0.
            const float w = static_cast<float>((1.0 - distance / run.params.skinColorDistance) * (c + 1.0) * 255.0);
            weights.at<uchar>(y, x) = cv::saturate_cast<uchar>(w);
        }
    recolorTexture(view, weights, shift);
    if (run.parameters.saveFiles && !run.outputFolder.empty())
        recolorAdditionalTextures(run.params.additionalTextureNames, run.subtypeFolder, run.outputFolder, templateSkin,
                                  shift, &run.irisColor, &run.scleraColor);
    LOG(INFO) << "done.";
}

void blend(Run& run)
{
    LOG(INFO) << "Blending...";
    cv::Mat& texture = run.mesh.parametrization.texture;
    const cv::Rect copyRect = run.params.templateCopyRect;
    if (copyRect.area() > 0)
        run.generatedTexture(copyRect).copyTo(texture(copyRect));
    const cv::Rect main = run.params.mainTextureRect;
    cv::Mat weights, blended;
    computeBlendingWeights(run.projectedMask(main), weights, run.params.blendingMaxDistance, false);
    blendTextures(run.generatedTexture(main), texture(main), weights, blended,
                  cv::Size(run.params.blendingSize, run.params.blendingSize), run.params.blendingTextureWeight,
                  run.params.blendingTemplateWeight);
    cv::Mat view = texture(main);
    if (isColorSet(run.params.templateSkinColor)) {
        const cv::Mat skinBlending = resourceImage(templateFile(run, filenames::templateSkinBlendingMaskFilename));
        CHECK(skinBlending.size() == main.size());
        CHECK(skinBlending.type() == CV_8UC1);
        for (int y = 0; y < main.height; ++y)
            for (int x = 0; x < main.width; ++x) {
                const float a = skinBlending.at<uchar>(y, x) / 255.f;
                // Skipping zero also avoids a division by zero below: with w = 1 and a = 0, k + a
                // is 0.
                if (!(a > 0))
                    continue;
                float& w = weights.at<float>(y, x);
                // Gives the untouched template the share a, and scales the other two by 1 - a.
                // With w and a both 0.5, the final mix is 0.25 generated, 0.25 blended and 0.5
                // template. Dividing by k + a cancels the factor 1 - w applied when the layers are
                // merged.
                const float k = (1 - w) * (1 - a);
                w = (1 - a) * w;
                cv::Vec3b& b = blended.at<cv::Vec3b>(y, x);
                const cv::Vec3b t = view.at<cv::Vec3b>(y, x);
                for (int c = 0; c < 3; ++c)
                    b[c] = cv::saturate_cast<uchar>((b[c] * k + t[c] * a) / (k + a));
            }
    }
    if (run.params.saveTextureLayers) {
        // The generated texture keeps its weight as alpha, and ambientOcclusionAndLayers does the
        // merging later. Outside the main rectangle the layer stays transparent.
        cv::Mat faceLayer = cv::Mat::zeros(texture.size(), CV_8UC4);
        for (int y = 0; y < main.height; ++y)
            for (int x = 0; x < main.width; ++x) {
                const cv::Vec3b g = run.generatedTexture.at<cv::Vec3b>(y + main.y, x + main.x);
                faceLayer.at<cv::Vec4b>(y + main.y, x + main.x) =
                    cv::Vec4b(g[0], g[1], g[2], cv::saturate_cast<uchar>(weights.at<float>(y, x) * 255.f));
            }
        blended.copyTo(view);
        run.textureList = {texture, faceLayer};
    } else {
        for (int y = 0; y < main.height; ++y)
            for (int x = 0; x < main.width; ++x) {
                const float w = weights.at<float>(y, x);
                const cv::Vec3b g = run.generatedTexture.at<cv::Vec3b>(y + main.y, x + main.x);
                const cv::Vec3b b = blended.at<cv::Vec3b>(y, x);
                cv::Vec3b& out = view.at<cv::Vec3b>(y, x);
                for (int c = 0; c < 3; ++c)
                    out[c] = cv::saturate_cast<uchar>(g[c] * w + b[c] * (1 - w));
            }
        if (run.params.withClientTextureTransfer)
            run.textureList = {texture};
    }
    LOG(INFO) << "done.";
}

void clientTransfer(Run& run)
{
    if (!run.params.withClientTextureTransfer)
        return;
    std::vector<cv::Mat> outputs;
    // Outputs start filled with the photo's skin colour, so texels the transfer does not write
    // still match. Four-channel layers start with alpha 0 and stay invisible there.
    for (const cv::Mat& image : run.textureList)
        outputs.emplace_back(run.templateTextureSize, image.type(),
                             image.channels() == 4 ? cv::Scalar(run.skinColor[0], run.skinColor[1], run.skinColor[2], 0)
                                                   : run.skinColor);
    transferTextureForTolvik(run.mesh, run.textureList, outputs, run.subtypeFolder);
    // An empty texture list fails here, so blend has to run first. Equal size and type also let
    // the copy below reuse the texture's existing pixels.
    CHECK(!outputs.empty() && outputs[0].size() == run.mesh.parametrization.texture.size() &&
          outputs[0].type() == run.mesh.parametrization.texture.type());
    outputs[0].copyTo(run.mesh.parametrization.texture);
    // Starts at 1 because entry 0 shares the mesh texture's pixels, which the copy above has just
    // filled.
    for (size_t i = 1; i < outputs.size() && i < run.textureList.size(); ++i)
        run.textureList[i] = outputs[i];
}

} // namespace animated_face
