#include "resources/TemplateImages.h"

#include "base/Filenames.h"
#include "base/WholeFile.h"
#include "io/PlyFiles.h"

#include <opencv2/imgcodecs.hpp>

#include <filesystem>
#include <stdexcept>

namespace vendrill::resources {
namespace {

void writeImage(const std::string& path, const cv::Mat& image)
{
    if (!cv::imwrite(path, image))
        throw std::runtime_error("cannot write " + path);
}

/// The texture points as fractions of the texture, as model files keep them.
UvMapping fractionsOf(const CornerUvs& uvs)
{
    UvMapping fractions = uvs;
    for (auto& face : fractions)
        for (cv::Point2d& uv : face)
            uv *= 1.0 / templateTextureSide;
    return fractions;
}

/// A map of the merged texture's layout: the template's map on the left, and on the right, where the predicted
/// head's own texture lies, the value that the template's map holds on skin.
cv::Mat sharedMap(const cv::Mat& templateMap, const cv::Scalar& skinValue)
{
    cv::Mat shared(templateMap.rows, 2 * templateMap.cols, templateMap.type(), skinValue);
    templateMap.copyTo(shared(cv::Rect(0, 0, templateMap.cols, templateMap.rows)));
    return shared;
}

/// The writer names the texture by its file name; the pipeline asks the resource manager for the name in the header,
/// which must therefore be the texture's whole resource name.
void nameTextureByResource(const std::string& path, const std::string& fileName, const std::string& resourceName)
{
    std::string bytes = readFile(path);
    const std::string written = "comment TextureFile " + fileName + "\n";
    const auto at = bytes.find(written);
    if (at == std::string::npos || at > bytes.find("end_header"))
        throw std::runtime_error(path + " does not name its texture");
    bytes.replace(at, written.size(), "comment TextureFile " + resourceName + "\n");
    writeFileAtomically(path, bytes);
}

/// The meshes, texture, masks and maps of one template folder.
void writeTemplateFolder(const HeadTemplate& head, const TemplateImages& images, const std::string& rootFolder,
                         const std::string& templateFolder, bool withEyesMask)
{
    const std::string folder = rootFolder + "/" + templateFolder;
    std::filesystem::create_directories(folder);

    const std::string textureName = templateFolder + "/" + templateTextureFile;
    const UvMapping uvs = fractionsOf(head.uvs);
    quillet::saveModelToBinPLY(folder + "/" + filenames::templateFullFilename, &head.vertices, nullptr, &head.faces,
                               &uvs, textureName, nullptr, nullptr, nullptr, PhysicalUnits::meters, false, nullptr,
                               &head.layers);
    nameTextureByResource(folder + "/" + filenames::templateFullFilename, templateTextureFile, textureName);
    const FitTemplate fit = fitTemplateOf(head);
    quillet::saveModelToBinPLY(folder + "/" + filenames::templateNicpFilename, &fit.vertices, nullptr, &fit.faces,
                               nullptr, "", nullptr, nullptr, nullptr, PhysicalUnits::meters, false, nullptr,
                               &fit.weights);
    quillet::saveModelToBinPLY(folder + "/" + filenames::templateLandmarksFilename, &head.landmarks, nullptr, nullptr,
                               nullptr, "", nullptr, nullptr, nullptr, PhysicalUnits::meters, false);

    writeImage(folder + "/" + templateTextureFile, images.texture);
    writeImage(folder + "/" + filenames::templateMaskFilename, images.mask);
    if (withEyesMask)
        writeImage(folder + "/" + filenames::eyesTemplateMaskFilename, images.eyesMask);
    writeImage(folder + "/" + filenames::templateTeethMask, images.teethMask);
    writeImage(folder + "/" + filenames::ambientOcclusionsMaskFilename, images.ambientOcclusion);
    writeImage(folder + "/" + filenames::templateMetallicMapFilename, images.metallic);
    writeImage(folder + "/" + filenames::templateRoughnessMapFilename, images.roughness);
}

} // namespace

void writeTemplateFiles(const HeadTemplate& head, const TemplateImages& images, const std::string& rootFolder)
{
    writeTemplateFolder(head, images, rootFolder, mobileTemplateFolder, true);
    const std::string shared = rootFolder + "/" + sharedTemplateFolder;
    std::filesystem::create_directories(shared);
    writeImage(shared + "/" + filenames::templateMetallicMapFilename, sharedMap(images.metallic, skinMetallic));
    writeImage(shared + "/" + filenames::templateRoughnessMapFilename, sharedMap(images.roughness, skinRoughness));
}

void writeLegacyTemplateFiles(const HeadTemplate& legacy, const TemplateImages& images, const std::string& rootFolder)
{
    writeTemplateFolder(legacy, images, rootFolder, legacyTemplateFolder, false);
}

} // namespace vendrill::resources
