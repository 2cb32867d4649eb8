/*
 * Fits the template to the head, merges the two into one textured mesh and recolours the eyes in
 * its texture. The steps hand data on through HeadRun, so their order matters:
 * limitTemplateVertices and regularizeTemplate change the template that mergeTemplateTexture
 * reads, and the merge then clears the weights, masks and subset they rely on. After the merge
 * run.mesh is the former template subset, in which matchTemplateForLods looks up template vertices
 * for the levels of detail. recolorHeadEyes paints straight into that mesh's texture.
 */
#include "HeadRun.h"

#include "base/Check.h"
#include "base/Filenames.h"
#include "base/PipelineSubtypes.h"
#include "base/Strings.h"
#include "deformation_transfer/DeformationTransfer.h"
#include "fitting/MatchedMeshMerge.h"
#include "mesh_utils/Topology.h"
#include "resource_system/ResourceImage.h"
#include "resource_system/ResourceManager.h"

#include <algorithm>
#include <cmath>

namespace vendrill {

namespace {

/// The eye colour the template texture is painted with (blue, green, red).
const cv::Scalar referenceEyeColor(38.25, 38.25, 41.38, 0);
constexpr int eyesMaskSide = 2048;

// Rounds first, then clamps to 0..255, so 300 gives 255 and -20 gives 0 instead of wrapping round.
uchar toByte(double value)
{
    return cv::saturate_cast<uchar>(std::nearbyint(value));
}

/// The iris shift, corrected so that saturated colours keep their hue on the dark template iris.
cv::Scalar irisShift(const cv::Scalar& iris)
{
    cv::Scalar shift = iris - referenceEyeColor;
    shift[3] = 0;
    const auto m = static_cast<float>(std::max({iris[0], iris[1], iris[2]}));
    const auto mean = static_cast<float>((iris[0] + iris[1] + iris[2]) / 3);
    // Black would divide by zero below. Written as a negation so that NaN also leaves with the
    // plain shift.
    if (!(m > 0 && mean > 0))
        return shift;
    const float a = std::pow(10.f, m / mean - 1);
    const float b = std::pow(10.f, 0.1f);
    // The exponent grows with saturation: for grey m / mean is 1 and p is -1, at a ratio of 1.1 p
    // is 0, and above that it is positive.
    const float p = (a - b) / (b - 1);
    // The more red the colour has against its largest channel, the weaker the correction, down to
    // 0.3 for a colour led by red.
    const float c = 1 - 0.7f * static_cast<float>(iris[2]) / m;
    cv::Scalar correction(0, 0, 0, 0);
    // The largest channel has ratio 1 and is not corrected. For (200, 100, 50) p is about 15 and c
    // is 0.825, so green loses about 82.5 and red 41.25: the shift (161.75, 61.75, 8.62) becomes
    // about (161.75, -20.75, -32.63).
    for (int i = 0; i < 3; ++i)
        correction[i] = c * iris[i] * (1 - std::pow(iris[i] / m, static_cast<double>(p)));
    if (std::isnan(correction[0]) || std::isnan(correction[1]) || std::isnan(correction[2])) {
        LOG(ERROR) << "Wrong color shift: [" << correction[0] << ", " << correction[1] << ", " << correction[2] << ", "
                   << 0 << "] computed from color: [" << iris[0] << ", " << iris[1] << ", " << iris[2] << ", "
                   << iris[3] << "]";
        return shift;
    }
    return shift - correction;
}

} // namespace

// Scales the channels together, which keeps the hue, until the largest reaches floor as a fraction
// of 255. With a largest channel of 102 and a floor of 0.5 the factor is 1.25, giving 127.5; a
// brighter colour is unchanged.
cv::Scalar brightenedColor(const cv::Scalar& measured, double floor)
{
    const double value = std::max({measured[0], measured[1], measured[2]}) / 255;
    // Black has no hue to scale, so the result is NaN in all channels instead of a division by
    // zero.
    if (!(value > 0))
        return cv::Scalar::all(std::numeric_limits<double>::quiet_NaN());
    return measured * (std::max(value, floor) / value);
}

// The mask picks the treatment: 0 leaves the pixel, 255 is iris and shifts it, and values between
// are sclera and blend it. A target that is not given leaves its part untouched.
void recolorEyeArea(cv::Mat& eyes, const cv::Mat& mask, const cv::Scalar& irisTarget, const cv::Scalar& scleraTarget)
{
    CHECK_EQ(eyes.type(), CV_8UC3);
    CHECK_EQ(mask.type(), CV_8UC1);
    CHECK(eyes.size() == mask.size());
    const bool iris = isColorGiven(irisTarget, 3);
    const bool sclera = isColorGiven(scleraTarget, 3);
    const cv::Scalar shift = iris ? irisShift(irisTarget) : cv::Scalar();
    for (int row = 0; row < eyes.rows; ++row)
        for (int column = 0; column < eyes.cols; ++column) {
            const uchar q = mask.at<uchar>(row, column);
            if (q == 0)
                continue;
            cv::Vec3b& pixel = eyes.at<cv::Vec3b>(row, column);
            if (q == 255) {
                if (!iris)
                    continue;
                // Dark pixels such as the pupil move less: a largest channel of 51 gives half the
                // shift, 102 or more the full one. The weight is taken before the loop changes the
                // pixel.
                const float w =
                    std::min(2.5f * static_cast<float>(std::max({pixel[0], pixel[1], pixel[2]})) / 255, 1.f);
                for (int i = 0; i < 3; ++i)
                    pixel[i] = toByte(pixel[i] + w * shift[i]);
            } else if (sclera) {
                // The mask value is the share of the old pixel that stays: 51 gives a = 0.2, so
                // 80% of the target colour.
                const float a = static_cast<float>(q) / 255;
                for (int i = 0; i < 3; ++i)
                    pixel[i] = toByte((1 - a) * scleraTarget[i] + a * pixel[i]);
            }
        }
}

void regularizeTemplate(HeadRun& run)
{
    LOG(INFO) << "Regularizing mesh...";
    Mesh& templateMesh = run.cache.alignedTemplateMesh;
    regularizeMesh(run.templateVerticesAsLoaded, templateMesh.vertices, run.templateWeights, templateMesh.faces,
                   ALIGN_TEMPLATE_TO_VERTICES, 1e-5f, run.internalParameters.transferRadius,
                   run.internalParameters.transferMinDistance);
    // The subset's faces must still number the full template here, so the full vertex list is
    // copied in before the unused vertices are dropped.
    run.templateSubset.vertices = templateMesh.vertices;
    removeUnreferencedVertices(run.templateSubset.vertices, run.templateSubset.faces);
}

void mergeTemplateTexture(HeadRun& run)
{
    LOG(INFO) << "Waiting textures and masks...";
    // The shared textures and masks may be used only after this wait.
    run.cache.texturesAndMasks.wait();
    LOG(INFO) << "done";
    run.sharedTextures.swap(run.cache.sharedTextures);

    LOG(INFO) << "Merging textures...";
    // The head's colour map wraps round the back of the head within its band of the texture.
    mergeAndTransferTexture(run.templateSubset, run.cache.alignedTemplateMesh, run.mesh, run.cache.templateMask,
                            run.cache.ambientOcclusionMask, run.lipsNeeded ? &run.lips : nullptr, &run.layout.faceRect);
    // The merged mesh takes the head's place; the old head lands in the subset and is freed by the
    // next line.
    run.mesh.swap(run.templateSubset);
    run.templateSubset = Mesh();
    run.cache.templateMask.release();
    run.cache.ambientOcclusionMask.release();
    run.templateWeights = {};
}

void limitTemplateVertices(HeadRun& run)
{
    const size_t limit = run.internalParameters.templateVerticesLimit;
    Mesh& templateMesh = run.cache.alignedTemplateMesh;
    // The limit only cuts: a smaller template keeps its size.
    if (limit == 0 || limit >= templateMesh.vertices.size())
        return;
    // Both vertex lists are cut from the end, so the remaining vertices keep their numbers and the
    // faces need no renumbering.
    run.templateVerticesAsLoaded.resize(std::min(limit, run.templateVerticesAsLoaded.size()));
    templateMesh.vertices.resize(limit);
    if (templateMesh.verticesWeights.size() > limit)
        templateMesh.verticesWeights.resize(limit);
    std::vector<std::vector<size_t>> faces;
    std::vector<std::vector<cv::Point2d>> uvMapping;
    // Texture points are filtered only when there is one entry per face; otherwise the mapping is
    // left alone.
    const bool hasUv = templateMesh.parametrization.uvMapping.size() == templateMesh.faces.size();
    for (size_t f = 0; f < templateMesh.faces.size(); ++f) {
        const auto& face = templateMesh.faces[f];
        // A face goes as soon as one corner is cut: with a limit of 3000, face (2998, 2999, 3000)
        // is dropped.
        if (std::all_of(face.begin(), face.end(), [limit](size_t v) { return v < limit; })) {
            faces.push_back(face);
            if (hasUv)
                uvMapping.push_back(templateMesh.parametrization.uvMapping[f]);
        }
    }
    templateMesh.faces = std::move(faces);
    if (hasUv)
        templateMesh.parametrization.uvMapping = std::move(uvMapping);
}

void matchTemplateForLods(HeadRun& run)
{
    if (!run.parameters.createLods || run.subtype() == 3)
        return;
    LOG(INFO) << "Matching for LOD...";
    const std::vector<cv::Point3f>& templateVertices = run.cache.alignedTemplateMesh.vertices;
    const std::vector<cv::Point3f>& headVertices = run.mesh.vertices;
    // -1 marks a template vertex without a twin; the level-of-detail stage stops with a check if a
    // level template names one.
    run.sourceTemplateIndices.assign(templateVertices.size(), -1);
    for (size_t t = 0; t < templateVertices.size(); ++t)
        for (size_t h = 0; h < headVertices.size(); ++h)
            if (headVertices[h] == templateVertices[t]) {
                run.sourceTemplateIndices[t] = static_cast<int>(h);
                break;
            }
}

void recolorHeadEyes(HeadRun& run)
{
    if (!run.recolorsEyes)
        return;
    LOG(INFO) << "Recoloring eyes...";
    const std::string name = pathJoin(filenames::templatesFolder, HeadPipelineSubtypeName.at(run.subtype()),
                                      filenames::eyesTemplateMaskFilename);
    cv::Mat eyesMask;
    {
        const std::unique_ptr<Resource> resource = ResourceManager::getInstance()->getResource(name);
        CHECK(resource->good()) << "Could not read resource " << name;
        eyesMask = resourceToImage(*resource, -1);
    }
    CHECK(eyesMask.size() == cv::Size(eyesMaskSide, eyesMaskSide));
    CHECK_EQ(eyesMask.type(), CV_8UC1);
    cv::Mat& texture = run.mesh.parametrization.texture;
    CHECK(texture.cols >= eyesMaskSide && texture.rows >= eyesMaskSide) << "texture smaller than the eye area";

    const HeadPipelineParameters& p = run.parameters;
    // A colour from the parameters is used as it is; a measured one is first brightened to at
    // least 75% for the sclera and 50% for the iris.
    const cv::Scalar sclera = isColorGiven(p.scleraColor) ? p.scleraColor : brightenedColor(run.scleraColor, 0.75);
    const cv::Scalar iris = isColorGiven(p.irisColor) ? p.irisColor : brightenedColor(run.irisColor, 0.5);
    // This is a view into the texture, not a copy, so recolouring it changes the head's texture
    // directly.
    cv::Mat eyes = texture(cv::Rect(0, 0, eyesMaskSide, eyesMaskSide));
    recolorEyeArea(eyes, eyesMask, iris, sclera);
}

} // namespace vendrill
