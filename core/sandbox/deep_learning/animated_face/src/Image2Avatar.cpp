#include "animated_face/AnimatedFaceTexturing.h"

#include "base/Check.h"
#include "base/FileSystem.h"
#include "base/Filenames.h"
#include "base/Process.h"
#include "base/SafePath.h"
#include "base/Strings.h"
#include "config/RecoloringEyesParameters.h"
#include "core/MeshAdjacency.h"
#include "deformation_transfer/HeadTemplateTransform.h"
#include "face_analysis/HairSegmentation.h"
#include "fitting/MeshLandmarks.h"
#include "fitting/MeshStylization.h"
#include "io/PlyFiles.h"
#include "mesh_utils/Rendering.h"
#include "mesh_utils/Topology.h"
#include "mesh_utils/Visibility.h"
#include "mrf_texturing/Inpainting.h"
#include "resource_system/Cipher.h"
#include "resource_system/ResourceImage.h"
#include "resource_system/ResourceManager.h"
#include "texture_tools/AvatarValues.h"
#include "texture_tools/ClientTextureTransfer.h"
#include "texture_tools/Contours.h"
#include "texture_tools/FaceColors.h"
#include "texture_tools/LipsInfo.h"
#include "texture_tools/PixelsToFaces.h"
#include "texture_tools/Recoloring.h"
#include "texture_tools/TextureBlending.h"
#include "utils/Pose.h"
#include "utils/geometry.h"
#include "utils/utils2d.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <exception>
#include <filesystem>
#include <limits>
#include <thread>

#include <sys/wait.h>

using vendrill::doesDirectoryExist;
using vendrill::makeDirectoryWithParents;

namespace {

const float notANumber = std::numeric_limits<float>::quiet_NaN();

std::unique_ptr<vendrill::Resource> resource(const std::string& name)
{
    return vendrill::ResourceManager::getInstance()->getResource(name);
}

cv::Mat resourceImage(const std::string& name)
{
    const std::unique_ptr<vendrill::Resource> r = resource(name);
    return vendrill::resourceToImage(*r, cv::IMREAD_UNCHANGED);
}

/// Writes an image and fails when it cannot be written.
void writeImage(const std::string& path, const cv::Mat& image)
{
    bool ok = false;
    try {
        ok = cv::imwrite(path, image);
    } catch (const cv::Exception& error) {
        LOG(ERROR) << error.what();
    }
    CHECK(ok) << "cannot write " << path;
}

/// A started worker whose failure is kept for the driver, which raises it after the join.
class Worker {
public:
    template <typename Function>
    void start(Function function)
    {
        thread_ = std::thread([this, function = std::move(function)]() mutable {
            try {
                function();
            } catch (...) {
                failure_ = std::current_exception();
            }
        });
    }
    /// Joins the thread (when one runs) and raises its failure.
    void join()
    {
        if (thread_.joinable())
            thread_.join();
        if (failure_) {
            std::exception_ptr failure = failure_;
            failure_ = nullptr;
            std::rethrow_exception(failure);
        }
    }
    /// Joins without raising; for a failure that is already leaving the driver.
    void joinQuietly() noexcept
    {
        if (thread_.joinable())
            thread_.join();
        failure_ = nullptr;
    }
    ~Worker() { joinQuietly(); }

private:
    std::thread thread_;
    std::exception_ptr failure_;
};

bool askedSkinColor(const AnimatedFacePipelineParameters& p)
{
    return p.saveSkinColor || p.withCartoonishTexture;
}

bool askedLips(const AnimatedFacePipelineParameters& p)
{
    return p.withLipsMask || isColorSet(p.lipsColor) || p.saveLipsColor || p.withCartoonishTexture;
}

cv::Vec3b roundedColour(const cv::Scalar& c)
{
    return cv::Vec3b(cv::saturate_cast<uchar>(c[0]), cv::saturate_cast<uchar>(c[1]), cv::saturate_cast<uchar>(c[2]));
}

/// What the driver keeps between its stages.
struct Run {
    Run(const cv::Mat& photo, cv::Mat& photoMask, const std::vector<cv::Point2f>& landmarks,
        const PinholeCamera& camera, const std::string& outputFolder, vendrill::Mesh& mesh, Json::Value& avatarInfo,
        const AnimatedFacePipelineParameters& parameters)
        : photo(photo), photoMask(photoMask), landmarks(landmarks), camera(camera), outputFolder(outputFolder),
          mesh(mesh), avatarInfo(avatarInfo), parameters(parameters),
          params(parameters.subtype, parameters.outputMeshFormat),
          subtypeFolder(pathJoin(filenames::templatesFolder, animatedFacePipelineSubtype2string(parameters.subtype)))
    {}

    const cv::Mat& photo;
    cv::Mat& photoMask;
    const std::vector<cv::Point2f>& landmarks;
    const PinholeCamera& camera;
    const std::string& outputFolder;
    vendrill::Mesh& mesh;
    Json::Value& avatarInfo;
    const AnimatedFacePipelineParameters& parameters;
    const TexturingParams params;
    std::string subtypeFolder;

    vendrill::Mesh lodMesh;
    std::vector<MatchInfo> matches;
    std::vector<cv::Point3f> templateNicpVertices;
    std::vector<std::vector<size_t>> templateNicpFaces;
    std::vector<cv::Point3f> templateVerticesAlignedWithHaircuts;
    std::vector<cv::Point3f> initialTemplateVertices;
    std::vector<cv::Point3f> photoWorkerVertices;
    cv::Mat initialTextureMask;
    vendrill::Mesh faceMesh;
    cv::Size templateTextureSize;

    cv::Scalar skinColor{0, 0, 0, 0};
    cv::Mat skinMask;
    bool skinMaskRequested = false;
    cv::Scalar irisColor{0, 0, 0, 0}, scleraColor{0, 0, 0, 0};
    std::vector<cv::Point2f> cleanedLandmarks;
    std::vector<cv::Point3f> modelLandmarks;
    PoseRT photoPose;
    std::vector<std::vector<size_t>> pixels2faces;

    std::vector<int> pixelIndices;
    std::vector<cv::Point2f> pixelPhotoPoints;
    cv::Mat projectedMask;
    cv::Mat generatedTexture;
    cv::Mat lipsMask;
    cv::Scalar lipsColor{0, 0, 0, 0};
    cv::Mat eyelashesMask;
    std::vector<cv::Mat> textureList;
    cv::Mat finalTexture; ///< the texture as saved, after any resize
};

std::string templateFile(const Run& run, const std::string& name)
{
    return pathJoin(run.subtypeFolder, name);
}

void loadTemplates(Run& run)
{
    LOG(INFO) << "Loading meshes...";
    {
        const std::unique_ptr<vendrill::Resource> full = resource(templateFile(run, filenames::templateFullFilename));
        std::string textureName;
        quillet::loadModelFromBinPLY(
            full->getStream(), &run.mesh.vertices, nullptr, &run.mesh.faces, &run.mesh.parametrization.uvMapping,
            &textureName, nullptr, nullptr, &run.mesh.verticesWeights,
            run.params.multiTextureTemplate ? &run.mesh.texturesFilenames : nullptr, &run.mesh.facesTextureIndices);
        CHECK(run.mesh.faces.size() == run.mesh.parametrization.uvMapping.size());
        CHECK_EQ(run.mesh.verticesWeights.size(), run.mesh.vertices.size());
        for (const auto& face : run.mesh.faces)
            for (size_t v : face)
                CHECK_LT(v, run.mesh.vertices.size()) << "the template names a vertex that does not exist";
        CHECK(vendrill::isSafeRelativePath(textureName)) << "the template names the texture \"" << textureName << "\"";
        run.mesh.parametrization.texture = resourceImage(textureName);
        CHECK(!run.mesh.parametrization.texture.empty());
        CHECK_EQ(run.mesh.parametrization.texture.type(), CV_8UC3);
        vendrill::denormalizeMapping(run.mesh.parametrization.uvMapping, run.mesh.parametrization.texture);
        if (run.params.mainTextureFacesOnly)
            CHECK(run.mesh.facesTextureIndices.size() == run.mesh.faces.size());
        run.templateTextureSize = run.mesh.parametrization.texture.size();
    }
    if (run.params.withClientTextureTransfer) {
        // The level-of-detail mesh carries its own texture points, at the template texture's size.
        const std::unique_ptr<vendrill::Resource> lod =
            resource(templateFile(run, pathJoin(filenames::LODFolder, "LOD0.ply")));
        quillet::loadModelFromBinPLY(lod->getStream(), &run.lodMesh.vertices, nullptr, &run.lodMesh.faces,
                                     &run.lodMesh.parametrization.uvMapping, nullptr, nullptr, nullptr,
                                     &run.lodMesh.verticesWeights);
        run.lodMesh.parametrization.texture = cv::Mat(run.templateTextureSize, CV_8UC3, cv::Scalar::all(0));
        vendrill::denormalizeMapping(run.lodMesh.parametrization.uvMapping, run.templateTextureSize);
    }
    {
        const std::unique_ptr<vendrill::Resource> matches = resource(templateFile(run, filenames::matchesInfoFilename));
        if (matches->good())
            loadMatchesInfo(matches->getStream(), run.matches);
    }
}

void loadNicpTemplates(Run& run)
{
    const std::unique_ptr<vendrill::Resource> nicp = resource(templateFile(run, filenames::templateNicpFilename));
    quillet::loadModelFromBinPLY(nicp->getStream(), &run.templateNicpVertices, nullptr, &run.templateNicpFaces, nullptr,
                                 nullptr, nullptr);
    for (const auto& face : run.templateNicpFaces)
        for (size_t v : face)
            CHECK_LT(v, run.templateNicpVertices.size()) << "the fit template names a vertex that does not exist";
    if (run.params.useHaircutsTemplate) {
        const std::unique_ptr<vendrill::Resource> haircuts =
            resource(templateFile(run, filenames::templateAlignedWithHaircutsFilename));
        quillet::loadModelFromBinPLY(haircuts->getStream(), &run.templateVerticesAlignedWithHaircuts, nullptr, nullptr,
                                     nullptr, nullptr, nullptr);
        CHECK(run.templateVerticesAlignedWithHaircuts.size() == run.mesh.vertices.size());
    }
}

void loadMasksAndPaintTeeth(Run& run)
{
    run.initialTextureMask = resourceImage(templateFile(run, filenames::templateMaskFilename));
    CHECK(run.initialTextureMask.type() == CV_8UC1);
    CHECK(run.initialTextureMask.size() == run.mesh.parametrization.texture.size());
    const auto subtype = run.parameters.subtype;
    const bool styled = subtype == AnimatedFacePipelineSubtype::baseLegacy ||
                        subtype == AnimatedFacePipelineSubtype::vendrillLegacyStyled ||
                        subtype == AnimatedFacePipelineSubtype::indieLegacyStyled;
    if (styled && isColorSet(run.parameters.teethColor, 3)) {
        const cv::Mat teethMask = resourceImage(templateFile(run, filenames::templateTeethMask));
        CHECK(teethMask.type() == CV_8UC1);
        CHECK(teethMask.size() == run.mesh.parametrization.texture.size());
        run.mesh.parametrization.texture.setTo(run.parameters.teethColor, teethMask);
    }
}

/// The template faces that take the photo: every corner weighted below zero (and of the main texture when asked).
void buildFaceMesh(Run& run)
{
    run.faceMesh = vendrill::Mesh();
    // The template's own vertices: worker 1 is rewriting those of the mesh meanwhile.
    run.faceMesh.vertices = run.initialTemplateVertices;
    for (size_t f = 0; f < run.mesh.faces.size(); ++f) {
        const auto& face = run.mesh.faces[f];
        if (!std::all_of(face.begin(), face.end(), [&](size_t v) { return run.mesh.verticesWeights[v] < 0; }))
            continue;
        if (run.params.mainTextureFacesOnly && run.mesh.facesTextureIndices[f] != 0)
            continue;
        run.faceMesh.faces.push_back(face);
        run.faceMesh.parametrization.uvMapping.push_back(run.mesh.parametrization.uvMapping[f]);
    }
    run.faceMesh.parametrization.texture = run.mesh.parametrization.texture;
}

// ---- projection of the photo onto the texture ----

void indexPixels(Run& run)
{
    LOG(INFO) << "Projecting pixels...";
    const cv::Mat& mask = run.initialTextureMask;
    run.pixelIndices.assign(size_t(mask.rows) * size_t(mask.cols), -1);
    int slot = 0;
    for (int y = 0; y < mask.rows; ++y)
        for (int x = 0; x < mask.cols; ++x) {
            const uchar m = mask.at<uchar>(y, x);
            if (m != 0 && m != 85)
                run.pixelIndices[size_t(y) * size_t(mask.cols) + size_t(x)] = slot++;
        }
}

std::vector<uint8_t> computeFacesVisibility(Run& run)
{
    std::vector<uint8_t> visibility(run.faceMesh.faces.size(), 255);
    if (!run.params.useVisibility)
        return visibility;
    LOG(INFO) << "Computing visibility...";
    vendrill::computeVerticesNormals(run.faceMesh.vertices, run.faceMesh.faces, run.faceMesh.verticesNormals);
    for (cv::Point3f& n : run.faceMesh.verticesNormals)
        n = -n;
    cv::Rect rect;
    cv::Mat renderedMask, faceIds, depth;
    renderMesh(run.faceMesh, run.camera, run.photoPose, rect, &renderedMask, &faceIds, &depth, nullptr);
    cv::Mat region = run.photoMask(rect);
    cv::bitwise_and(region, renderedMask, region);
    std::vector<uchar> visible, visible2;
    computeVisibility(run.faceMesh, run.camera, Pose(run.photoPose.inv()), faceIds, region, depth, rect, visible,
                      visible2, run.params.visibilityNormalThreshold, 1.0f, 0.0f, 0.2f, false, 0.05f, 4, cv::Mat());
    visibility.assign(visible.begin(), visible.end());
    visibility.resize(run.faceMesh.faces.size(), 0);

    // Only the hidden region that reaches highest stays hidden.
    std::vector<std::vector<size_t>> hiddenFaces;
    std::vector<size_t> hiddenIndex;
    size_t best = 0;
    float bestValue = std::numeric_limits<float>::max();
    for (size_t f = 0; f < run.faceMesh.faces.size(); ++f) {
        if (visibility[f] != 0)
            continue;
        float value = std::numeric_limits<float>::max();
        for (size_t v : run.faceMesh.faces[f])
            value = std::min(value, -run.faceMesh.vertices[v].y);
        if (value < bestValue) {
            bestValue = value;
            best = hiddenFaces.size();
        }
        hiddenFaces.push_back(run.faceMesh.faces[f]);
        hiddenIndex.push_back(f);
    }
    if (!hiddenFaces.empty()) {
        for (size_t f : hiddenIndex)
            visibility[f] = 255;
        std::vector<std::vector<std::vector<size_t>>> components;
        std::vector<size_t> labels;
        findMeshConnectedComponents(run.faceMesh.vertices.size(), hiddenFaces, components, &labels);
        for (size_t i = 0; i < hiddenFaces.size(); ++i)
            if (labels[i] == labels[best])
                visibility[hiddenIndex[i]] = 0;
    }
    markConnectedFaces(run.faceMesh.faces, visibility, 255, 0);
    LOG(INFO) << "done.";
    return visibility;
}

void liftAndProject(Run& run)
{
    const std::vector<uint8_t> visibility = computeFacesVisibility(run);
    const size_t slots =
        size_t(std::count_if(run.pixelIndices.begin(), run.pixelIndices.end(), [](int i) { return i >= 0; }));
    std::vector<cv::Point3f> pixels3d(slots, cv::Point3f(notANumber, 0, 0));
    run.projectedMask = cv::Mat::zeros(run.initialTextureMask.size(), CV_8UC1);
    const cv::Size size = run.initialTextureMask.size();
    ComputePixels3dBody body(run.faceMesh, visibility, run.pixels2faces, size, run.initialTextureMask,
                             run.projectedMask, pixels3d, run.pixelIndices, 1e-8f, 0.005f, 0.f);
    cv::parallel_for_(cv::Range(0, size.height), body);
    std::vector<std::vector<size_t>>().swap(run.pixels2faces);
    run.camera.projectPoints(pixels3d, run.photoPose, run.pixelPhotoPoints);
    LOG(INFO) << "done.";
}

class NonRigidTransformBody : public cv::ParallelLoopBody {
public:
    NonRigidTransformBody(std::vector<cv::Point2f>& points, const std::vector<cv::Point2f>& targets,
                          const std::vector<cv::Point2f>& sources, double minDistance, float baseWeight)
        : points_(points), targets_(targets), sources_(sources), minDistance_(minDistance), baseWeight_(baseWeight)
    {}
    void operator()(const cv::Range& range) const override
    {
        for (int i = range.start; i < range.end; ++i) {
            cv::Point2f& p = points_[size_t(i)];
            if (!std::isfinite(p.x) || !std::isfinite(p.y))
                continue;
            float weights = baseWeight_, sx = 0, sy = 0;
            for (size_t j = 0; j < sources_.size(); ++j) {
                const float dx = p.x - sources_[j].x, dy = p.y - sources_[j].y;
                const double distance = std::sqrt(double(dx) * dx + double(dy) * dy);
                const float g = static_cast<float>(std::max(distance, minDistance_));
                const float w = 1.f / (g * g * g);
                weights += w;
                sx += (targets_[j].x - sources_[j].x) * w;
                sy += (targets_[j].y - sources_[j].y) * w;
            }
            p = cv::Point2f(p.x + sx * (1.f / weights), p.y + sy * (1.f / weights));
        }
    }

private:
    std::vector<cv::Point2f>& points_;
    const std::vector<cv::Point2f>& targets_;
    const std::vector<cv::Point2f>& sources_;
    double minDistance_;
    float baseWeight_;
};

void applyNonRigidTransform(Run& run)
{
    if (!run.params.applyNonRigidTransform)
        return;
    LOG(INFO) << "Applying non-rigid transform...";
    std::vector<cv::Point2f> sources;
    run.camera.projectPoints(run.modelLandmarks, run.photoPose, sources);
    const double imageScale = computeImageScale(run.landmarks);
    const NonRigidTransformBody body(run.pixelPhotoPoints, run.cleanedLandmarks, sources, 0.2 * imageScale,
                                     static_cast<float>(1.0 / (imageScale * imageScale * imageScale)));
    cv::parallel_for_(cv::Range(0, static_cast<int>(run.pixelPhotoPoints.size())), body, cv::getNumThreads());
    LOG(INFO) << "done.";
}

class FillTextureBody : public cv::ParallelLoopBody {
public:
    explicit FillTextureBody(Run& run) : run_(run) {}
    void operator()(const cv::Range& rows) const override
    {
        const cv::Mat& photoMask = run_.photoMask;
        const int width = run_.initialTextureMask.cols;
        for (int y = rows.start; y < rows.end; ++y)
            for (int x = 0; x < width; ++x) {
                uchar& m = run_.initialTextureMask.at<uchar>(y, x);
                if (m == 0 || m == 85)
                    continue;
                const int slot = run_.pixelIndices[size_t(y) * size_t(width) + size_t(x)];
                bool filled = false;
                if (slot >= 0) {
                    const cv::Point2f at = run_.pixelPhotoPoints[size_t(slot)] + cv::Point2f(-0.5f, -0.5f);
                    if (!std::isnan(at.x) && !std::isnan(at.y) && at.x >= 0 && at.y >= 0 &&
                        at.x <= float(photoMask.cols - 1) && at.y <= float(photoMask.rows - 1) &&
                        photoMask.at<uchar>(cvRound(at.y), cvRound(at.x)) != 0) {
                        const cv::Scalar c = getInterpolatedValue(run_.photo, at, nullptr);
                        if (!std::isnan(c[0]) && !std::isnan(c[1]) && !std::isnan(c[2])) {
                            run_.generatedTexture.at<cv::Vec3b>(y, x) = roundedColour(c);
                            filled = true;
                        }
                    }
                }
                if (!filled) {
                    if (m == 170)
                        m = 0;
                    run_.projectedMask.at<uchar>(y, x) = 0;
                }
            }
    }

private:
    Run& run_;
};

void fillTexture(Run& run)
{
    LOG(INFO) << "Filling texture...";
    cv::erode(run.photoMask, run.photoMask, cv::Mat(), cv::Point(-1, -1), 1, cv::BORDER_CONSTANT,
              cv::morphologyDefaultBorderValue());
    run.generatedTexture = cv::Mat::zeros(run.initialTextureMask.size(), CV_8UC3);
    const FillTextureBody body(run);
    cv::parallel_for_(cv::Range(0, run.initialTextureMask.rows), body);
}

// ---- recolouring and blending ----

void lipsStage(Run& run)
{
    if (!askedLips(run.parameters))
        return;
    computeLipsMaskLegacy(run.photo, run.landmarks, run.initialTextureMask.size(), run.pixelPhotoPoints,
                          run.pixelIndices, run.lipsMask, run.lipsColor);
    if (run.parameters.withLipsMask && run.parameters.saveFiles && !run.outputFolder.empty())
        writeImage(pathJoin(run.outputFolder, filenames::avatarLipsMaskFilename), run.lipsMask);
    if (isColorSet(run.parameters.lipsColor))
        recolorTexture(run.generatedTexture, run.lipsMask, run.parameters.lipsColor - run.lipsColor);
}

void eyeSurroundingsStage(Run& run)
{
    if (!run.parameters.withSmoothEyelashesTexture)
        return;
    cv::Mat eyes = cv::Mat::zeros(run.photo.size(), CV_8UC1);
    fillEyesMask(eyes, run.landmarks);
    for (int i = 0; i < 2; ++i)
        cv::dilate(eyes, eyes, cv::Mat());
    const cv::Size size = run.initialTextureMask.size();
    run.eyelashesMask = cv::Mat::zeros(size, CV_8UC1);
    for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x) {
            const int slot = run.pixelIndices[size_t(y) * size_t(size.width) + size_t(x)];
            if (slot < 0)
                continue;
            const cv::Point2f at = run.pixelPhotoPoints[size_t(slot)] + cv::Point2f(-0.5f, -0.5f);
            if (!std::isfinite(at.x) || !std::isfinite(at.y))
                continue;
            const int x0 = static_cast<int>(std::floor(at.x)), y0 = static_cast<int>(std::floor(at.y));
            // Positions whose neighbourhood leaves the photo get nothing.
            if (x0 < 0 || y0 < 0 || x0 + 1 >= eyes.cols || y0 + 1 >= eyes.rows)
                continue;
            const float fx = at.x - float(x0), fy = at.y - float(y0);
            const double value = eyes.at<uchar>(y0, x0) * double(1 - fx) * (1 - fy) +
                                 eyes.at<uchar>(y0, x0 + 1) * double(fx) * (1 - fy) +
                                 eyes.at<uchar>(y0 + 1, x0) * double(1 - fx) * fy +
                                 eyes.at<uchar>(y0 + 1, x0 + 1) * double(fx) * fy;
            run.eyelashesMask.at<uchar>(y, x) = static_cast<uchar>(value);
        }
}

void inpaint(Run& run)
{
    LOG(INFO) << "Inpainting...";
    const cv::Mat hole = run.initialTextureMask == 0;
    inpainting2D(run.generatedTexture, hole, run.generatedTexture.size(), nullptr, 0.f, cv::Scalar::all(0), false,
                 false);
    run.projectedMask.setTo(255, hole);
    LOG(INFO) << "done.";
}

void recolorSkin(Run& run)
{
    if (!isColorSet(run.params.templateSkinColor))
        return;
    LOG(INFO) << "Recoloring skin...";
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
            double c = (towards.dot(shift)) / (cv::norm(towards) * shiftLength);
            if (std::isnan(c))
                c = 0;
            c = std::max(c, 0.0);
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
                if (!(a > 0))
                    continue;
                float& w = weights.at<float>(y, x);
                const float k = (1 - w) * (1 - a);
                w = (1 - a) * w;
                cv::Vec3b& b = blended.at<cv::Vec3b>(y, x);
                const cv::Vec3b t = view.at<cv::Vec3b>(y, x);
                for (int c = 0; c < 3; ++c)
                    b[c] = cv::saturate_cast<uchar>((b[c] * k + t[c] * a) / (k + a));
            }
    }
    if (run.params.saveTextureLayers) {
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
    for (const cv::Mat& image : run.textureList)
        outputs.emplace_back(run.templateTextureSize, image.type(),
                             image.channels() == 4 ? cv::Scalar(run.skinColor[0], run.skinColor[1], run.skinColor[2], 0)
                                                   : run.skinColor);
    transferTextureForTolvik(run.mesh, run.textureList, outputs, run.subtypeFolder);
    CHECK(!outputs.empty() && outputs[0].size() == run.mesh.parametrization.texture.size() &&
          outputs[0].type() == run.mesh.parametrization.texture.type());
    outputs[0].copyTo(run.mesh.parametrization.texture);
    for (size_t i = 1; i < outputs.size() && i < run.textureList.size(); ++i)
        run.textureList[i] = outputs[i];
}

// ---- outputs ----

void cartoonishTexture(Run& run)
{
    if (!run.parameters.withCartoonishTexture || !run.parameters.saveFiles || run.outputFolder.empty())
        return;
    cv::Mat tex = run.mesh.parametrization.texture.clone();
    CHECK(tex.type() == CV_8UC3);
    CHECK(run.lipsMask.size() == tex.size());
    CHECK(run.lipsMask.type() == CV_8UC1);
    const cv::Rect main = run.params.mainTextureRect;
    for (int y = main.y; y < main.y + main.height; ++y)
        for (int x = main.x; x < main.x + main.width; ++x) {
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
            const float a = std::clamp(brows.at<uchar>(y, x) / 255.f, 0.f, 1.f);
            cv::Vec3b& p = tex.at<cv::Vec3b>(y, x);
            for (int c = 0; c < 3; ++c)
                p[c] = cv::saturate_cast<uchar>(p[c] * a + browsColor[c] * (1 - a));
        }
    const cv::Mat ambient = resourceImage(pathJoin(cartoonish, filenames::ambientOcclusionsMaskFilename));
    cv::multiply(tex, ambient, tex, 1.0 / 255);
    writeImage(pathJoin(run.outputFolder, filenames::avatarParametricCartoonishTextureFilename), tex);
}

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
    std::error_code ignored;
    for (const std::string& path : written)
        std::filesystem::remove(path, ignored);
    std::filesystem::remove(folder, ignored);
}

void ambientOcclusionAndLayers(Run& run)
{
    if (!run.params.withAmbientOcclusion)
        return;
    cv::Mat& texture = run.mesh.parametrization.texture;
    const cv::Mat ambient = resourceImage(templateFile(run, filenames::ambientOcclusionsMaskFilename));
    if (run.params.saveTextureLayers) {
        // The layered file is made whenever there is a folder for it, whether or not the other files are saved.
        writeTextureLayers(run, ambient);
        const cv::Mat& face = run.textureList.at(1);
        for (int y = 0; y < texture.rows; ++y)
            for (int x = 0; x < texture.cols; ++x) {
                const cv::Vec4b f = face.at<cv::Vec4b>(y, x);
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
        if (mask.size() != run.finalTexture.size())
            cv::resize(mask, mask, run.finalTexture.size(), 0, 0, cv::INTER_NEAREST);
        cv::Mat smoothed;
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
    if (p.withLipsMask || p.saveLipsColor)
        saveColor8UC3(run.avatarInfo["lips_color"], run.lipsColor);
}

} // namespace

void runInitialTransformTexture(
    const vendrill::Mesh& faceMesh, const cv::Mat& textureSizeImage, const std::vector<cv::Point3f>& modelVertices,
    const std::vector<std::vector<size_t>>& modelFaces, const cv::Mat& photo, const std::vector<cv::Point2f>& landmarks,
    const PinholeCamera& camera, cv::Scalar& skinColor, cv::Mat* skinMask, cv::Scalar& irisColor,
    cv::Scalar& scleraColor, std::vector<cv::Point2f>& cleanedLandmarks, std::vector<cv::Point3f>& modelLandmarks,
    PoseRT& photoPose, std::vector<std::vector<size_t>>& pixels2faces, const AnimatedFacePipelineParameters& parameters)
{
    using S = AnimatedFacePipelineSubtype;
    const S subtype = parameters.subtype;
    const bool styled = subtype == S::vendrillLegacyStyled || subtype == S::indieLegacyStyled;
    if (styled || subtype == S::umaMaleV1 || parameters.saveScleraColor || parameters.saveIrisColor)
        computeEyeColors(photo, landmarks, &irisColor, &scleraColor);
    if (styled) {
        LOG(INFO) << "Recoloring eyes...";
        const cv::Rect eyeRect(0, 1536, 512, 512);
        CHECK((cv::Rect(0, 0, faceMesh.parametrization.texture.cols, faceMesh.parametrization.texture.rows) &
               eyeRect) == eyeRect)
            << "the template texture has no eye picture";
        cv::Mat eyeRegion = faceMesh.parametrization.texture(eyeRect);
        RecoloringEyesParameters eyes{std::string()};
        eyes.addGlare = parameters.addGlare;
        eyes.addEyelidShadow = parameters.addEyelidShadow;
        if (isColorSet(parameters.scleraColor))
            scleraColor = parameters.scleraColor;
        if (isColorSet(parameters.irisColor))
            irisColor = parameters.irisColor;
        recolorEyes(eyeRegion, irisColor, scleraColor, eyes);
        LOG(INFO) << "done.";
    }
    if (skinMask)
        skinColor = computeSkinColor(photo, &landmarks, *skinMask);

    LOG(INFO) << "Computing rigid pose...";
    cleanedLandmarks = landmarks;
    mesh2landmarks_new(modelVertices, modelFaces, modelLandmarks, false, false);
    cleanLandmarks(cleanedLandmarks, modelLandmarks);
    const bool findPoseStatus = findPose(modelLandmarks, cleanedLandmarks, camera, photoPose, 10.0f);
    CHECK(findPoseStatus);
    LOG(INFO) << "done.";
    computePixels2faces(faceMesh, textureSizeImage.size(), pixels2faces, 0);
}

void image2avatar(const cv::Mat& photo, cv::Mat& photoMask, const std::vector<cv::Point2f>& landmarks,
                  const PinholeCamera& camera, std::vector<cv::Point3f>& transformedNicpVertices,
                  const std::string& outputFolder, vendrill::Mesh& mesh, Json::Value& avatarInfo,
                  const AnimatedFacePipelineParameters& parameters, std::function<void(float)> progressCallback)
{
    progressCallback(0.01f);
    Run run(photo, photoMask, landmarks, camera, outputFolder, mesh, avatarInfo, parameters);
    CHECK_EQ(landmarks.size(), 68u);
    loadTemplates(run);
    progressCallback(0.02f);
    loadNicpTemplates(run);
    LOG(INFO) << "done.";
    progressCallback(0.03f);
    // The photo worker places the landmarks on the fitted face as it was given, before worker 1 refines it.
    run.photoWorkerVertices = transformedNicpVertices;

    // What the workers read lives longer than they do: a failure joins them only as it leaves.
    const cv::Mat textureSize(run.templateTextureSize, CV_8UC1, cv::Scalar(0));
    Worker meshWorker, photoWorker, finalWorker;
    try {
        run.initialTemplateVertices = mesh.vertices;
        meshWorker.start([&] {
            runInitialTransformMesh(mesh, run.matches, run.templateNicpVertices, run.templateNicpFaces,
                                    transformedNicpVertices, run.params);
        });
        loadMasksAndPaintTeeth(run);
        run.skinMaskRequested = isColorSet(run.params.templateSkinColor) || askedSkinColor(parameters);
        buildFaceMesh(run);
        photoWorker.start([&] {
            runInitialTransformTexture(
                run.faceMesh, textureSize, run.photoWorkerVertices, run.templateNicpFaces, photo, landmarks, camera,
                run.skinColor, run.skinMaskRequested ? &run.skinMask : nullptr, run.irisColor, run.scleraColor,
                run.cleanedLandmarks, run.modelLandmarks, run.photoPose, run.pixels2faces, parameters);
        });
        meshWorker.join();
        // The face mesh takes the transformed vertices, copied before worker 3 starts on them.
        std::vector<cv::Point3f> transformedVertices = mesh.vertices;
        progressCallback(0.25f);
        finalWorker.start([&] {
            std::vector<cv::Point3f>* haircutsTemplate =
                run.params.useHaircutsTemplate ? &run.templateVerticesAlignedWithHaircuts : nullptr;
            runFinalTransformMesh(mesh, run.lodMesh, run.initialTemplateVertices, haircutsTemplate, outputFolder,
                                  parameters, run.params);
        });
        photoWorker.join();
        // Renumbered only now: the photo worker reads the face lists while it runs.
        removeUnreferencedVertices(transformedVertices, run.faceMesh.faces);
        run.faceMesh.vertices = std::move(transformedVertices);

        indexPixels(run);
        liftAndProject(run);
        progressCallback(0.80f);
        applyNonRigidTransform(run);
        progressCallback(0.85f);
        fillTexture(run);
        lipsStage(run);
        eyeSurroundingsStage(run);
        LOG(INFO) << "done.";
        progressCallback(0.87f);
        inpaint(run);
        progressCallback(0.88f);
        recolorSkin(run);
        blend(run);
        clientTransfer(run);
        cartoonishTexture(run);
        ambientOcclusionAndLayers(run);
        progressCallback(0.97f);
        watermarkAndSave(run);
        progressCallback(0.98f);
        writeColours(run);
        finalWorker.join();
    } catch (...) {
        meshWorker.joinQuietly();
        photoWorker.joinQuietly();
        finalWorker.joinQuietly();
        throw;
    }
    if (run.finalTexture.size() != mesh.parametrization.texture.size()) {
        // The texture points go with the texture to its new size.
        const double sx = double(run.finalTexture.cols) / mesh.parametrization.texture.cols;
        const double sy = double(run.finalTexture.rows) / mesh.parametrization.texture.rows;
        for (auto& face : mesh.parametrization.uvMapping)
            for (cv::Point2d& uv : face)
                uv = cv::Point2d(uv.x * sx, uv.y * sy);
        mesh.parametrization.texture = run.finalTexture;
    }
    if (parameters.saveLandmarks) {
        std::vector<cv::Point3f> points;
        mesh2landmarks_new(mesh.vertices, mesh.faces, points, true, true);
        saveFacialLandmarks(avatarInfo, points);
    }
    if (run.params.withClientTextureTransfer) {
        run.lodMesh.parametrization.texture = mesh.parametrization.texture;
        mesh.swap(run.lodMesh);
    }
    progressCallback(0.99f);
}
