/*
 * Writes a head's meshes and painted images as plain files, one folder per kind of template, below
 * a root folder that the caller chooses. The mobile and legacy templates go through the same
 * folder writer and differ in the folder's name and the eyes mask. The mobile call also writes
 * double-width metallic and roughness maps to a shared folder, and the figure's folder gets a logo
 * drawn here.
 */
#include "resources/TemplateImages.h"

#include "resources/ResourceFolder.h"

#include "base/Filenames.h"
#include "core/Mesh.h"
#include "io/PlyFiles.h"

#include <opencv2/imgproc.hpp>

#include <filesystem>

namespace vendrill::resources {
namespace {

/// A map of the merged texture's layout: the template's map on the left, and on the right, where the predicted
/// head's own texture lies, the value that the template's map holds on skin.
cv::Mat sharedMap(const cv::Mat& templateMap, const cv::Scalar& skinValue)
{
    // The whole map starts at the skin value and the copy covers the left half: a 4 by 4 map gives
    // 8 columns, with 4 to 7 left at skin. The view has the map's size and type, so copyTo writes
    // into it instead of allocating anew.
    cv::Mat shared(templateMap.rows, 2 * templateMap.cols, templateMap.type(), skinValue);
    templateMap.copyTo(shared(cv::Rect(0, 0, templateMap.cols, templateMap.rows)));
    return shared;
}

/// The meshes, texture, masks and maps of one template folder.
void writeTemplateFolder(const HeadTemplate& head, const TemplateImages& images, const std::string& rootFolder,
                         const std::string& templateFolder, bool withEyesMask)
{
    const std::string folder = rootFolder + "/" + templateFolder;
    std::filesystem::create_directories(folder);

    const std::string textureName = templateFolder + "/" + templateTextureFile;
    // Model files keep the texture points as fractions of the texture.
    UvMapping uvs = head.uvs;
    // Works on a copy, because the head's own texture points are in texels and must stay so for
    // the code that paints and checks the images.
    normalizeMapping(uvs, templateTextureSide, templateTextureSide);
    quillet::saveModelToBinPLY(folder + "/" + filenames::templateFullFilename, &head.vertices, nullptr, &head.faces,
                               &uvs, textureName, nullptr, nullptr, nullptr, PhysicalUnits::meters, false, nullptr,
                               &head.layers);
    // Must follow the save: it looks for the bare file name in the mesh's header and puts the name
    // with its folder there, or throws if the header names no such texture.
    nameTextureByResource(folder + "/" + filenames::templateFullFilename, templateTextureFile, textureName);
    const FitTemplate fit = fitTemplateOf(head);
    quillet::saveModelToBinPLY(folder + "/" + filenames::templateNicpFilename, &fit.vertices, nullptr, &fit.faces,
                               nullptr, "", nullptr, nullptr, nullptr, PhysicalUnits::meters, false, nullptr,
                               &fit.weights);
    quillet::saveModelToBinPLY(folder + "/" + filenames::templateLandmarksFilename, &head.landmarks, nullptr, nullptr,
                               nullptr, "", nullptr, nullptr, nullptr, PhysicalUnits::meters, false);

    writePlainImage(folder + "/" + templateTextureFile, images.texture);
    writePlainImage(folder + "/" + filenames::templateMaskFilename, images.mask);
    // Without the flag the eyes mask is not even read, so the legacy folder has no such file.
    if (withEyesMask)
        writePlainImage(folder + "/" + filenames::eyesTemplateMaskFilename, images.eyesMask);
    writePlainImage(folder + "/" + filenames::templateTeethMask, images.teethMask);
    writePlainImage(folder + "/" + filenames::ambientOcclusionsMaskFilename, images.ambientOcclusion);
    writePlainImage(folder + "/" + filenames::templateMetallicMapFilename, images.metallic);
    writePlainImage(folder + "/" + filenames::templateRoughnessMapFilename, images.roughness);
}

} // namespace

void writeTemplateFiles(const HeadTemplate& head, const TemplateImages& images, const std::string& rootFolder)
{
    writeTemplateFolder(head, images, rootFolder, mobileTemplateFolder, true);
    const std::string shared = rootFolder + "/" + sharedTemplateFolder;
    std::filesystem::create_directories(shared);
    writePlainImage(shared + "/" + filenames::templateMetallicMapFilename, sharedMap(images.metallic, skinMetallic));
    writePlainImage(shared + "/" + filenames::templateRoughnessMapFilename, sharedMap(images.roughness, skinRoughness));
}

cv::Mat figureLogo()
{
    const cv::Size size(512, 128);
    cv::Mat letters = cv::Mat::zeros(size, CV_8UC1);
    const std::string name = "Plumora";
    const int font = cv::FONT_HERSHEY_DUPLEX, thickness = 6;
    const double scale = 3.0;
    int baseline = 0;
    const cv::Size text = cv::getTextSize(name, font, scale, thickness, &baseline);
    // putText takes the text's lower left corner, hence the plus for the height: text of 300 by 66
    // starts at x = 106 and y = 97, and so spans rows 31 to 97 of 128.
    const cv::Point origin((size.width - text.width) / 2, (size.height + text.height) / 2);
    cv::putText(letters, name, origin, font, scale, cv::Scalar(255), thickness, cv::LINE_AA);
    // One colour fills the whole image and only the opacity varies, so the smoothed edges of the
    // letters fade out without a fringe of another colour.
    cv::Mat logo(size, CV_8UC4, cv::Scalar(70, 45, 40, 0));
    std::vector<cv::Mat> channels;
    cv::split(logo, channels);
    channels[3] = letters;
    cv::merge(channels, logo);
    return logo;
}

void writeFigureFiles(const std::string& rootFolder)
{
    const std::string folder = rootFolder + "/" + figureTemplateFolder;
    std::filesystem::create_directories(folder);
    writePlainImage(folder + "/" + filenames::bottomLogoFilename, figureLogo());
}

void writeLegacyTemplateFiles(const HeadTemplate& legacy, const TemplateImages& images, const std::string& rootFolder)
{
    writeTemplateFolder(legacy, images, rootFolder, legacyTemplateFolder, false);
}

} // namespace vendrill::resources
