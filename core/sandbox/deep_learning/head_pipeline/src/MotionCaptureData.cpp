#include "head_pipeline/MotionCaptureData.h"

#include "base/Check.h"
#include "base/Filenames.h"
#include "base/Strings.h"
#include "core/Mesh.h"
#include "fitting/AvatarContours.h"
#include "fitting/LandmarksConverter.h"
#include "io/ModelFormats.h"
#include "io/PlyFiles.h"
#include "mesh_utils/Simplifier.h"
#include "mesh_utils/Topology.h"
#include "resource_system/ResourceManager.h"
#include "utils/PoseRT.h"
#include "utils/geometry.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

namespace vendrill {
namespace {

constexpr size_t landmarksCount = 68;
constexpr size_t headLevelVertex = 2309;
constexpr size_t chestLevelVertex = 2477;
constexpr size_t eyeballFacesCount = 840;
constexpr double tiltAngle = -0.4; ///< radians about x
constexpr float shoulderRadiusFactor = 1.5f;

enum Joint : int { chest, neck, head, eyeLeft, eyeRight };

std::unique_ptr<Resource> motionCaptureResource(const std::string& name)
{
    const std::shared_ptr<ResourceManager> manager = ResourceManager::getInstance();
    CHECK(manager != nullptr) << "no resource manager";
    std::unique_ptr<Resource> resource = manager->getResource(pathJoin(filenames::motionCaptureFolder, name));
    CHECK(resource && resource->good()) << "missing resource " << pathJoin(filenames::motionCaptureFolder, name);
    return resource;
}

std::vector<std::vector<size_t>> simplifySubmesh(const std::vector<cv::Point3f>& vertices,
                                                 const std::vector<std::vector<size_t>>& faces, size_t facesLimit,
                                                 int simplificationThreads)
{
    const std::vector<SimplificationRule> rules{
        SimplificationRule(facesLimit, facesLimit, 1e-4f, std::numeric_limits<float>::max())};
    const Simplifier simplifier(true, 0.0f, simplificationThreads);
    std::vector<std::vector<cv::Point3f>> outVertices;
    std::vector<std::vector<std::vector<size_t>>> outFaces;
    std::vector<std::vector<size_t>> sourceIndices;
    simplifier.vmSimplifyMesh(vertices, std::vector<float>(vertices.size(), 1.0f), faces, rules, outVertices, outFaces,
                              nullptr, &sourceIndices);
    std::vector<std::vector<size_t>> simplified = std::move(outFaces.at(0));
    const std::vector<size_t>& source = sourceIndices.at(0);
    for (std::vector<size_t>& face : simplified)
        for (size_t& index : face) {
            CHECK_LT(index, source.size()) << "a simplified face names no vertex";
            index = source[index];
        }
    return simplified;
}

struct Levels {
    float headMinY, neckMinY, chestMaxY;
};

/// Weights of the chest, neck and head bones for a tilted point off the eyes.
cv::Vec4f boneWeights(const cv::Point3f& p, const Levels& levels, float meanRadius, float radiusSpan)
{
    if (p.y >= levels.neckMinY) {
        const float t = std::clamp((p.y - levels.neckMinY) / (levels.headMinY - levels.neckMinY), 0.f, 1.f);
        return {0, 1 - t, t, 0};
    }
    const float r = std::max(std::sqrt(p.x * p.x + p.z * p.z) - meanRadius, 0.f) / radiusSpan + 1;
    const float s = std::clamp((levels.neckMinY - p.y) / (levels.neckMinY - levels.chestMaxY), 0.f, 1.f);
    const float w = std::clamp(((1 - s) * r + s) * s, 0.f, 1.f);
    return {w, 1 - w, 0, 0};
}

/// Marks each eyeball's vertices for its joint and gives the two centres, untilted.
void findEyes(const std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces,
              std::vector<cv::Vec4i>& bonesIndices, std::vector<cv::Vec4f>& bonesWeights, cv::Point3f& leftCentre,
              cv::Point3f& rightCentre)
{
    std::vector<std::vector<std::vector<size_t>>> components;
    findMeshConnectedComponents(vertices.size(), faces, components);
    bool leftEyeExists = false, rightEyeExists = false;
    for (const auto& component : components) {
        if (component.size() != eyeballFacesCount)
            continue;
        std::set<size_t> eyeVertices;
        for (const std::vector<size_t>& face : component)
            eyeVertices.insert(face.begin(), face.end());
        cv::Point3d sum(0, 0, 0);
        for (const size_t v : eyeVertices)
            sum += cv::Point3d(vertices.at(v));
        const cv::Point3f centre = sum / double(eyeVertices.size());
        Joint joint;
        if (centre.x > 0) {
            CHECK(!leftEyeExists);
            leftEyeExists = true;
            leftCentre = centre;
            joint = eyeLeft;
        } else {
            CHECK(!rightEyeExists);
            rightEyeExists = true;
            rightCentre = centre;
            joint = eyeRight;
        }
        for (const size_t v : eyeVertices) {
            bonesIndices[v] = {joint, 0, 0, 0};
            bonesWeights[v] = {1, 0, 0, 0};
        }
    }
    CHECK(leftEyeExists);
    CHECK(rightEyeExists);
}

} // namespace

void computeDataForMotionCapture(const Mesh& templateMesh, const Mesh& headMesh, const std::string& outputFolder,
                                 size_t facesLimit, int simplificationThreads)
{
    if (outputFolder.empty())
        return;
    LOG(INFO) << "computeDataForMotionCapture: start";
    const std::unique_ptr<Resource> coeffsResource =
        motionCaptureResource(filenames::facialLandmarksDecompositionCoeffsFilename);
    const LandmarksConverter converter(coeffsResource->getStream());
    std::vector<cv::Point3f> transformedLandmarks;
    converter.convertLandmarks(templateMesh.vertices, transformedLandmarks);
    CHECK(transformedLandmarks.size() == landmarksCount);
    DecompositionCoeffs coeffs;
    computeDecompositionCoeffs(headMesh.vertices, headMesh.faces, transformedLandmarks, coeffs);
    saveDecompositionCoeffs(pathJoin(outputFolder, filenames::facialLandmarksDecompositionCoeffsFilename), coeffs);

    const std::unique_ptr<Resource> submeshResource = motionCaptureResource(filenames::motionCaptureSubmesh);
    std::vector<std::vector<size_t>> templateSubmeshFaces;
    quillet::loadModelFromBinPLY(submeshResource->getStream(), nullptr, nullptr, &templateSubmeshFaces, nullptr,
                                 nullptr, nullptr);
    for (const std::vector<size_t>& face : templateSubmeshFaces)
        for (const size_t index : face)
            CHECK_LT(index, templateMesh.vertices.size()) << "the tracked part names a vertex the template lacks";
    std::vector<std::vector<size_t>> faces;
    extractSubmesh(headMesh, templateMesh.vertices, templateMesh.faces, templateSubmeshFaces, faces);
    if (facesLimit != 0 && faces.size() > facesLimit)
        faces = simplifySubmesh(headMesh.vertices, faces, facesLimit, simplificationThreads);

    const std::string submeshPath = pathJoin(outputFolder, filenames::motionCaptureSubmesh);
    CHECK(quillet::saveModel(submeshPath, &headMesh.vertices, nullptr, &faces, nullptr, "", nullptr, nullptr, nullptr,
                             PhysicalUnits::meters, false))
        << "cannot write " << submeshPath;
    LOG(INFO) << "computeDataForMotionCapture: done, " << faces.size() << " faces";
}

void computeSkeleton(const std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces,
                     const std::vector<cv::Point3f>& templateVertices, std::vector<Node>& nodes,
                     std::vector<cv::Vec4i>& bonesIndices, std::vector<cv::Vec4f>& bonesWeights)
{
    CHECK_GT(templateVertices.size(), std::max(headLevelVertex, chestLevelVertex))
        << "the template lacks the head and chest level vertices";
    bonesIndices.resize(vertices.size(), cv::Vec4i(0, 1, 2, 0));
    bonesWeights.resize(vertices.size(), cv::Vec4f(0, 0, 0, 0));

    PoseRT tilt;
    tilt.setRvec(tiltAngle, 0, 0);
    std::vector<cv::Point3f> tilted, tiltedTemplate;
    project3dPoints(vertices, tilt, tilted);
    project3dPoints(templateVertices, tilt, tiltedTemplate);

    Levels levels{};
    levels.headMinY = tiltedTemplate[headLevelVertex].y;
    levels.chestMaxY = tiltedTemplate[chestLevelVertex].y;
    levels.neckMinY = 0.5f * levels.headMinY + 0.5f * levels.chestMaxY;
    CHECK(levels.headMinY > levels.neckMinY);
    CHECK(levels.neckMinY > levels.chestMaxY);

    double radiusSum = 0;
    size_t neckVertices = 0;
    for (const cv::Point3f& p : tilted)
        if (p.y >= levels.neckMinY && p.y <= levels.headMinY) {
            radiusSum += std::sqrt(double(p.x) * p.x + double(p.z) * p.z);
            ++neckVertices;
        }
    CHECK_GT(neckVertices, 0u) << "no head vertex lies between the neck and head levels";
    const float meanRadius = float(radiusSum / double(neckVertices));
    const float radiusSpan = shoulderRadiusFactor * meanRadius - meanRadius;
    CHECK_GT(radiusSpan, 0.f) << "the neck has no radius";
    for (size_t i = 0; i < tilted.size(); ++i)
        bonesWeights[i] = boneWeights(tilted[i], levels, meanRadius, radiusSpan);

    const PoseRT untilt = tilt.inv();
    cv::Point3f positions[5];
    project3dPoints(cv::Point3f(0, levels.chestMaxY, 0), untilt, positions[chest]);
    project3dPoints(cv::Point3f(0, levels.neckMinY, 0), untilt, positions[neck]);
    project3dPoints(cv::Point3f(0, levels.headMinY, 0), untilt, positions[head]);
    findEyes(vertices, faces, bonesIndices, bonesWeights, positions[eyeLeft], positions[eyeRight]);

    struct JointNode {
        const char* name;
        int parent;      ///< node index
        int joint;       ///< index into `positions`, -1 for none
        int parentJoint; ///< -1 for none
    };
    static constexpr JointNode table[] = {
        {"root", -1, -1, -1},          {"mesh", 0, -1, -1},
        {"skeleton", 0, -1, -1},       {"chest", 2, chest, -1},
        {"neck", 3, neck, chest},      {"head", 4, head, neck},
        {"eyeLeft", 5, eyeLeft, head}, {"eyeRight", 5, eyeRight, head},
    };
    nodes.clear();
    for (const JointNode& entry : table) {
        Node node;
        node.name = entry.name;
        if (entry.joint >= 0) {
            const cv::Point3f position = positions[entry.joint];
            const cv::Point3f parent = entry.parentJoint >= 0 ? positions[entry.parentJoint] : cv::Point3f(0, 0, 0);
            node.isJoint = true;
            node.pose.setTvec(position.x - parent.x, position.y - parent.y, position.z - parent.z);
            node.inverseBindPose.setTvec(-position.x, -position.y, -position.z);
            nodes[size_t(entry.parent)].children.push_back(int(nodes.size()));
        }
        nodes.push_back(std::move(node));
    }
    nodes[0].children = {1, 2};
    nodes[1].mesh = 0;
    nodes[1].skin = 0;
}

} // namespace vendrill
