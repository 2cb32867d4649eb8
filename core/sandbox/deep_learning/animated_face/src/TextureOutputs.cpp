/*
 * Turns the blended avatar texture into its final files: a flat-coloured variant, a layered file,
 * the shaded, watermarked and resized texture, and the measured colour values. The stages share
 * the run's state, and ambientOcclusionAndLayers and watermarkAndSave change the mesh texture in
 * place. The first of these belongs before the second, which takes its saved image from that
 * texture. The masks, colours and texture list must already have been filled by the recolouring
 * stages.
 */
#include "TexturingRun.h"

#include "base/Check.h"
#include "base/FileSystem.h"
#include "base/Filenames.h"
#include "base/Process.h"
#include "base/SafePath.h"
#include "base/Strings.h"
#include "face_analysis/HairSegmentation.h"
#include "resource_system/Cipher.h"
#include "texture_tools/AvatarValues.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <filesystem>

#include <sys/wait.h>

using vendrill::doesDirectoryExist;
using vendrill::makeDirectoryWithParents;

namespace animated_face {
namespace {

/// The layered file through the external image tool; its failure is logged and the run goes on.
void writeTextureLayers(Run& run, const cv::Mat& ambient)
{
    if (run.outputFolder.empty())
        return;
    const std::string folder =
        std::filesystem::absolute(pathJoin(run.outputFolder, filenames::textureLayersTmpFolder)).string();
    makeDirectoryWithParents(folder);
    CHECK(doesDirectoryExist(folder));
    std::vector<cv::Mat> aoChannels(4, cv::Mat::zeros(ambient.size(), CV_8UC1));
    cv::Mat firstChannel;
    cv::extractChannel(ambient, firstChannel, 0);
    // Alpha is the inverse of the occlusion value: an unshaded 255 becomes fully transparent, and
    // 200 becomes 55.
    aoChannels[3] = 255 - firstChannel;
    cv::Mat aoLayer;
    cv::merge(aoChannels, aoLayer);
    const std::vector<std::pair<std::string, cv::Mat>> layers = {
        {"AO", aoLayer}, {"face_skin", run.textureList.at(1)}, {"base_skin", run.textureList.at(0)}};
    std::vector<std::string> arguments{"convert"};
    std::vector<std::string> written;
    for (const auto& [label, image] : layers) {
        const std::string path = pathJoin(folder, label + ".png");
        writeImage(path, image);
        written.push_back(path);
        // Absolute paths with the format named, so that no path reads as an option or a coder.
        arguments.insert(arguments.end(), {"(", "-label", label, "png:" + path, ")"});
    }
    // The flattened picture is made last, and -reverse puts it first, followed by base_skin,
    // face_skin and AO. The PSD writer takes the first image as the merged picture and the rest as
    // layers from the bottom up.
    arguments.insert(
        arguments.end(),
        {"(", "-clone", "1,0", "-background", "white", "-flatten", "-alpha", "off", ")", "-reverse",
         "psd:" + std::filesystem::absolute(pathJoin(run.outputFolder, filenames::textureLayersFilename)).string()});
    try {
        const int status = vendrill::runProgram(arguments);
        if (WIFSIGNALED(status))
            LOG(ERROR) << "The layered texture was not made: convert ended by signal " << WTERMSIG(status);
        else if (status != 0)
            LOG(ERROR) << "The layered texture was not made: convert ended with status " << WEXITSTATUS(status);
    } catch (const std::exception& error) {
        LOG(ERROR) << "The layered texture was not made: " << error.what();
    }
    // Removal reports through an error code, so a leftover file does not stop the run. The folder
    // is removed only if empty; other files in it keep it in place.
    std::error_code ignored;
    for (const std::string& path : written)
        std::filesystem::remove(path, ignored);
    std::filesystem::remove(folder, ignored);
}

} // namespace

void cartoonishTexture(Run& run)
{
    if (!run.parameters.withCartoonishTexture || !run.parameters.saveFiles || run.outputFolder.empty())
        return;
    // Works on a copy, so the mesh texture stays as it is for the other stages. Texels outside the
    // main rectangle start from that texture's colours.
    cv::Mat tex = run.mesh.parametrization.texture.clone();
    CHECK(tex.type() == CV_8UC3);
    CHECK(run.lipsMask.size() == tex.size());
    CHECK(run.lipsMask.type() == CV_8UC1);
    const cv::Rect main = run.params.mainTextureRect;
    for (int y = main.y; y < main.y + main.height; ++y)
        for (int x = main.x; x < main.x + main.width; ++x) {
            // Doubling firms up the edge of the lips: a mask value of 64 gives about 0.5, and 128
            // or more gives the full lips colour.
            const float a = std::clamp(2.f * run.lipsMask.at<uchar>(y, x) / 255.f, 0.f, 1.f);
            cv::Vec3b& p = tex.at<cv::Vec3b>(y, x);
            for (int c = 0; c < 3; ++c)
                p[c] = cv::saturate_cast<uchar>(run.skinColor[c] * (1 - a) + run.lipsColor[c] * a);
        }
    const std::string cartoonish = pathJoin(run.subtypeFolder, "parametric_cartoonish");
    const cv::Mat brows = resourceImage(pathJoin(cartoonish, filenames::browsMaskFilename));
    CHECK(brows.size() == tex.size());
    CHECK(brows.type() == CV_8UC1);
    const cv::Scalar browsColor = vendrill::estimateBrowsColor(run.photo, run.landmarks);
    for (int y = 0; y < tex.rows; ++y)
        for (int x = 0; x < tex.cols; ++x) {
            // This mask runs the opposite way to the lips mask: 255 keeps the texture and 0 paints
            // the full brows colour.
            const float a = std::clamp(brows.at<uchar>(y, x) / 255.f, 0.f, 1.f);
            cv::Vec3b& p = tex.at<cv::Vec3b>(y, x);
            for (int c = 0; c < 3; ++c)
                p[c] = cv::saturate_cast<uchar>(p[c] * a + browsColor[c] * (1 - a));
        }
    const cv::Mat ambient = resourceImage(pathJoin(cartoonish, filenames::ambientOcclusionsMaskFilename));
    // The scale brings the product back into 0 to 255: 200 under an occlusion of 128 becomes 100.
    cv::multiply(tex, ambient, tex, 1.0 / 255);
    writeImage(pathJoin(run.outputFolder, filenames::avatarParametricCartoonishTextureFilename), tex);
}

void ambientOcclusionAndLayers(Run& run)
{
    if (!run.params.withAmbientOcclusion)
        return;
    cv::Mat& texture = run.mesh.parametrization.texture;
    const cv::Mat ambient = resourceImage(templateFile(run, filenames::ambientOcclusionsMaskFilename));
    // The layers are written first because entry 0 of the texture list shares its pixels with the
    // mesh texture. After the loop below, base_skin would already contain the face.
    if (run.params.saveTextureLayers) {
        // The layered file is made whenever there is a folder for it, whether or not the other files are saved.
        writeTextureLayers(run, ambient);
        const cv::Mat& face = run.textureList.at(1);
        for (int y = 0; y < texture.rows; ++y)
            for (int x = 0; x < texture.cols; ++x) {
                const cv::Vec4b f = face.at<cv::Vec4b>(y, x);
                // blend kept the face apart with its weight as alpha, and here it is laid over the
                // base: alpha 204 gives 0.8, so base 100 and face 200 become 180.
                const float a = f[3] / 255.f;
                cv::Vec3b& p = texture.at<cv::Vec3b>(y, x);
                for (int c = 0; c < 3; ++c)
                    p[c] = cv::saturate_cast<uchar>(p[c] * (1 - a) + f[c] * a);
            }
    }
    cv::multiply(texture, ambient, texture, 1.0 / 255);
}

void watermarkAndSave(Run& run)
{
    cv::Mat& texture = run.mesh.parametrization.texture;
    if (run.parameters.withWatermarks) {
        const std::string folder = pathJoin(run.subtypeFolder, filenames::watermarkResourcesPath);
        if (run.parameters.watermarks.empty())
            addWatermark(texture, folder);
        for (const std::string& name : run.parameters.watermarks) {
            CHECK(vendrill::isSafeRelativePath(name)) << "unsafe watermark name \"" << name << "\"";
            addWatermark(texture, pathJoin(folder, name));
        }
    }
    LOG(INFO) << "Saving texture...";
    // Shares pixels with the mesh texture until a resize to another size allocates a new image, so
    // the mesh texture keeps its resolution. Watermarks are already drawn and are scaled along.
    run.finalTexture = texture;
    if (run.params.outputTextureSize.area() > 0)
        cv::resize(texture, run.finalTexture, run.params.outputTextureSize, 0, 0, cv::INTER_CUBIC);
    if (run.parameters.saveFiles && !run.outputFolder.empty()) {
        const std::string path = pathJoin(run.outputFolder, run.params.textureFilename);
        writeImage(path, run.finalTexture);
        if (run.parameters.needEncryption)
            vendrill::encryptFileSymmetric(path);
    }
    if (run.parameters.withSmoothEyelashesTexture && run.parameters.saveFiles && !run.outputFolder.empty()) {
        cv::Mat mask = run.eyelashesMask;
        // The mask has the working texture's size and must match the saved one. Only the local
        // header is replaced, so run.eyelashesMask keeps its size.
        if (mask.size() != run.finalTexture.size())
            cv::resize(mask, mask, run.finalTexture.size(), 0, 0, cv::INTER_NEAREST);
        cv::Mat smoothed;
        // The whole image is filtered, then the unfiltered pixels are put back where the mask is
        // zero. Any nonzero value, even 1, therefore takes the fully smoothed pixel.
        cv::medianBlur(run.finalTexture, smoothed, 11);
        run.finalTexture.copyTo(smoothed, mask == 0);
        writeImage(pathJoin(run.outputFolder, filenames::avatarSmoothEyelashesTextureFilename), smoothed);
    }
    LOG(INFO) << "done.";
}

void writeColours(Run& run)
{
    const AnimatedFacePipelineParameters& p = run.parameters;
    if (p.saveIrisColor)
        saveColor8UC3(run.avatarInfo["eye_iris_color"], run.irisColor);
    if (p.saveScleraColor)
        saveColor8UC3(run.avatarInfo["eye_sclera_color"], run.scleraColor);
    if (p.saveSkinColor)
        saveColor8UC3(run.avatarInfo["skin_color"], run.skinColor);
    // lipsStage runs for either parameter, so the colour has been measured by now. It is the
    // photo's colour, not the one requested for recolouring.
    if (p.withLipsMask || p.saveLipsColor)
        saveColor8UC3(run.avatarInfo["lips_color"], run.lipsColor);
}

} // namespace animated_face
