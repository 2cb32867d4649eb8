#include "animated_face/HaircutsTransfer.h"

#include "base/Check.h"
#include "base/FileSystem.h"
#include "base/Filenames.h"
#include "base/SafePath.h"
#include "base/Strings.h"
#include "base/WholeFile.h"
#include "config/PipelineSubtypes.h"
#include "deformation_transfer/DeformationTransfer.h"
#include "deformation_transfer/PointSetAlignment.h"
#include "deformation_transfer/PreprocessedTransfer.h"
#include "io/JsonFiles.h"
#include "io/ModelFormats.h"
#include "io/PlyFiles.h"
#include "io/StlFiles.h"
#include "resource_system/ResourceManager.h"

#include <set>
#include <sstream>

using vendrill::doesDirectoryExist;
using vendrill::extractBasename;
using vendrill::makeDirectory;
using vendrill::makeDirectoryWithParents;

TransformHairBody::TransformHairBody(const std::vector<cv::Point3f>& templateVertices,
                                     const std::vector<cv::Point3f>& avatarVertices,
                                     const std::vector<std::vector<size_t>>& faces,
                                     const std::vector<std::string>& haircutNames, const std::string& outputDir,
                                     bool needEncryption, bool saveHaircutMeshes, MeshFormat format,
                                     const double* scale, const PoseRT* pose)
    : templateVertices_(templateVertices), avatarVertices_(avatarVertices), faces_(faces), haircutNames_(haircutNames),
      outputDir_(outputDir), needEncryption_(needEncryption), saveHaircutMeshes_(saveHaircutMeshes), format_(format),
      scale_(scale), pose_(pose), admitted_(haircutNames.size(), false), outputPaths_(haircutNames.size())
{
    CHECK_EQ(templateVertices.size(), avatarVertices.size());
    makeDirectory(pathJoin(outputDir, filenames::haircutsFolder));
    // Two names with one last component would write one file from two threads: the first keeps it.
    std::set<std::string> basenames;
    for (size_t i = 0; i < haircutNames.size(); ++i) {
        const std::string& name = haircutNames[i];
        if (!vendrill::isSafeRelativePath(name)) {
            LOG(ERROR) << "Unsafe haircut name: " << name;
            continue;
        }
        if (!basenames.insert(extractBasename(name, "/\\")).second) {
            LOG(ERROR) << "Haircut " << name << " would overwrite the files of an earlier haircut; skipped";
            continue;
        }
        admitted_[i] = true;
    }
    extractTransform(templateVertices, faces, avatarVertices, hairTransform_, 0.001f, 0.0001f, -2);
}

void TransformHairBody::operator()(const cv::Range& range) const
{
    for (int i = range.start; i < range.end; ++i)
        transferOne(static_cast<size_t>(i));
}

void TransformHairBody::transferOne(size_t index) const
{
    if (!admitted_[index])
        return;
    const std::string& name = haircutNames_[index];
    const std::string folder = pathJoin(filenames::haircutsFolder, name);
    const std::string planned = pathJoin(filenames::haircutsFolder, "cloud_" + extractBasename(name, "/\\") +
                                                                        getFileExtensionForMeshFormat(format_));
    std::string written;
    try {
        auto& manager = *vendrill::ResourceManager::getInstance();
        const std::unique_ptr<vendrill::Resource> meshResource = manager.getResource(pathJoin(folder, "mesh.ply"));
        if (!meshResource->good()) {
            LOG(ERROR) << "Wrong resource: " << name;
            return;
        }
        const std::unique_ptr<vendrill::Resource> dataResource = manager.getResource(pathJoin(folder, "data.bin"));
        const bool prepared = dataResource->good();
        const std::string extension = getFileExtensionForMeshFormat(format_);
        const std::string basename = extractBasename(name, "/\\");

        std::vector<cv::Point3f> vertices;
        std::vector<float> weights;
        quillet::Faces faces;
        quillet::UvMapping uvs;
        const bool readFaces = !prepared || saveHaircutMeshes_;
        quillet::loadModelFromBinPLY(meshResource->getStream(), &vertices, nullptr, readFaces ? &faces : nullptr,
                                     saveHaircutMeshes_ ? &uvs : nullptr, nullptr, nullptr, nullptr, &weights);
        if (weights.size() != vertices.size())
            weights.assign(vertices.size(), 1.f);
        if (scale_ && pose_)
            applyTransform(vertices, static_cast<float>(*scale_), *pose_);
        if (prepared)
            transferTransform(dataResource->getStream(), hairTransform_, vertices, weights, nullptr);
        else
            transferTransform2(templateVertices_, faces_, avatarVertices_, vertices, faces, true, 0.00001f, 0.001f,
                               0.001f, 0.000001f, 0, 0, false);

        const std::string relative =
            pathJoin(filenames::haircutsFolder, (saveHaircutMeshes_ ? "model_" : "cloud_") + basename + extension);
        const std::string textureName = saveHaircutMeshes_ ? basename + ".png" : "";
        const std::string path = pathJoin(outputDir_, relative);
        const bool ok = format_ == MeshFormat::fbx
                            ? quillet::saveModelToFbx(path, &vertices, faces.empty() ? nullptr : &faces,
                                                      uvs.empty() ? nullptr : &uvs, textureName, nullptr)
                            : quillet::saveModel(path, &vertices, nullptr, faces.empty() ? nullptr : &faces,
                                                 uvs.empty() ? nullptr : &uvs, textureName, nullptr, nullptr, nullptr,
                                                 quillet::PhysicalUnits::meters, needEncryption_);
        CHECK(ok) << "cannot write " << path;
        if (saveHaircutMeshes_) {
            const std::unique_ptr<vendrill::Resource> texture = manager.getResource(pathJoin(folder, "texture.png"));
            vendrill::writeFileAtomically(pathJoin(pathJoin(outputDir_, filenames::haircutsFolder), textureName),
                                          texture->extractData());
        }
        written = relative;
    } catch (const std::exception& error) {
        LOG(ERROR) << "Unsuspected error! Haircut: " << name << ", " << planned << " (" << error.what() << ")";
    } catch (...) {
        LOG(ERROR) << "Unsuspected error! Haircut: " << name << ", " << planned;
    }
    outputPaths_[index] = written;
}

void TransformHairBody::saveHaircutsList() const
{
    Json::Value list(Json::objectValue);
    for (size_t i = 0; i < haircutNames_.size(); ++i)
        if (!outputPaths_[i].empty())
            list[haircutNames_[i]] = outputPaths_[i];
    if (list.empty())
        return;
    vendrill::writeJsonDocument(pathJoin(outputDir_, filenames::haircutsListFilename), list,
                                vendrill::JsonLayout::indented, "cannot open the file ");
}

void transformHairsFast(const std::vector<cv::Point3f>& templateVertices,
                        const std::vector<cv::Point3f>& avatarVertices, const std::vector<std::vector<size_t>>& faces,
                        const std::vector<std::string>& haircutNames, const std::string& outputDir, bool needEncryption,
                        bool saveHaircutMeshes, MeshFormat format, int stripes, const double* scale, const PoseRT* pose)
{
    const TransformHairBody body(templateVertices, avatarVertices, faces, haircutNames, outputDir, needEncryption,
                                 saveHaircutMeshes, format, scale, pose);
    cv::parallel_for_(cv::Range(0, static_cast<int>(haircutNames.size())), body, stripes);
    body.saveHaircutsList();
}

void addHaircutsToAvatar(const AnimatedFacePipelineParameters& parameters, const std::string& avatarMeshFile,
                         const std::string& outputFolder)
{
    const std::string templatePath =
        pathJoin(pathJoin(filenames::templatesFolder, animatedFacePipelineSubtype2string(parameters.subtype)),
                 filenames::templateFullFilename);
    const std::unique_ptr<vendrill::Resource> templateResource =
        vendrill::ResourceManager::getInstance()->getResource(templatePath);
    std::vector<cv::Point3f> templateVertices;
    quillet::Faces templateFaces;
    quillet::loadModelFromBinPLY(templateResource->getStream(), &templateVertices, nullptr, &templateFaces, nullptr,
                                 nullptr, nullptr);
    std::vector<cv::Point3f> meshVertices;
    CHECK(quillet::loadModel(avatarMeshFile, &meshVertices, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr))
        << "cannot read " << avatarMeshFile;
    CHECK_EQ(meshVertices.size(), templateVertices.size());
    if (!outputFolder.empty() && !doesDirectoryExist(outputFolder))
        makeDirectoryWithParents(outputFolder);
    CHECK(doesDirectoryExist(outputFolder)) << outputFolder;
    transformHairsFast(templateVertices, meshVertices, templateFaces, parameters.haircuts, outputFolder,
                       parameters.needEncryption, parameters.saveHaircutMeshes, parameters.outputMeshFormat, -1,
                       nullptr, nullptr);
}
