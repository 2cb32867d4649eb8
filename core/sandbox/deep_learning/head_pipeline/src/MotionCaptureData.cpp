#include "head_pipeline/MotionCaptureData.h"

#include "base/Check.h"
#include "base/Filenames.h"
#include "base/Strings.h"
#include "core/Mesh.h"
#include "face_analysis/TrackingLandmarks.h"
#include "fitting/AvatarContours.h"
#include "fitting/LandmarksConverter.h"
#include "io/ModelFormats.h"
#include "io/PlyFiles.h"
#include "mesh_utils/Rendering.h"
#include "mesh_utils/Simplifier.h"
#include "mesh_utils/Topology.h"
#include "resource_system/ResourceManager.h"
#include "rgbd_utils/taskmgr.h"
#include "utils/PinholeCamera.h"
#include "utils/PoseRT.h"
#include "utils/conversions.h"
#include "utils/geometry.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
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

namespace {

/// The first face point that is not the jaw's.
constexpr size_t firstInnerLandmark = 17;

/// Where the tracker's landmark network sees the face points, but the jaw's, on the textured head, as two sets: one
/// for turns and one for nods. The network reads the painted face, whose features need not lie where the fitted
/// template put the points: it is run as the tracker runs it on renderings of the head at known turns, and each point
/// goes to the least-squares point of what it found. The network reads a nodding face flatter than a turning one
/// (the nose tip some 5 mm further back, the cheeks' outline 10 mm further forward), so no one set of points serves
/// both: the nod set is placed from the views that only nod. The jaw's points lie on the face's outline, which slides
/// with the view, and stay; so do the points of a lid or lip pair that would swap sides. A head without a texture
/// keeps its points in both sets.
struct TrackedPoints {
    std::vector<cv::Point3f> turns;
    std::vector<cv::Point3f> nods;
    /// Placed by what the network saw, rather than the template's own points.
    bool seen = false;
};

/// The textured head rendered into a tracking frame on a plain background.
cv::Mat renderTrackingFrame(const Mesh& head, const PinholeCamera& camera, const PoseRT& pose)
{
    cv::Rect rect(0, 0, trackingViewFrame.width, trackingViewFrame.height);
    cv::Mat mask, image;
    renderMesh(head, camera, pose, rect, &mask, nullptr, nullptr, &image);
    cv::Mat frame(trackingViewFrame, CV_8UC3, trackingViewBackground);
    if (!image.empty())
        image.copyTo(frame(rect), mask);
    return frame;
}

/// The points as the triangulation places them, but the jaw's, and a lid or lip pair that would swap sides.
std::vector<cv::Point3f> seenBy(const LandmarkTriangulation& triangulation, const std::vector<cv::Point3f>& landmarks)
{
    std::vector<cv::Point3f> seen = landmarks;
    for (size_t k = firstInnerLandmark; k < landmarks.size(); ++k) {
        const cv::Point3f p = triangulation.point(k);
        if (std::isfinite(landmarks[k].x) && std::isfinite(p.x))
            seen[k] = p;
    }
    for (const auto& [upper, lower] : landmarksAcrossGaps)
        if (!(seen[upper].y > seen[lower].y)) {
            seen[upper] = landmarks[upper];
            seen[lower] = landmarks[lower];
        }
    return seen;
}

TrackedPoints placeWhereTheTrackerSees(const Mesh& head, const std::vector<cv::Point3f>& landmarks)
{
    TrackedPoints placed{landmarks, landmarks};
    const PatchBasedParametrization& paint = head.parametrization;
    if (paint.texture.empty() || paint.texture.type() != CV_8UC3 || paint.uvMapping.size() != head.faces.size())
        return placed;
    LOG(INFO) << "computeDataForMotionCapture: placing the face points where the tracker sees them";
    const cv::Matx33d K = trackingViewCamera();
    const PinholeCamera camera = trackingViewPinholeCamera();
    const cv::Point3f centre = boundingBoxCentre(head.vertices);
    // Read as the tracker reads its frames, each crop with its mirror: the network's lean and what it reads of an
    // unevenly lit face differently one way than the other are in neither the points nor the tracked frames. Points
    // read plainly, then tracked with mirrors, read the known-motion clips' nod 10% short.
    struct View {
        PoseRT pose;
        bool forTurns, forNods;
        /// What the network found; empty when the points were out of the frame.
        std::vector<cv::Point2f> points;
    };
    std::vector<View> views;
    for (const double pitch : {-30.0, -20.0, -10.0, 0.0, 10.0, 20.0, 30.0})
        for (const double yaw : {-30.0, -15.0, 0.0, 15.0, 30.0}) {
            // The turn set from three rows of turns, the nod set from the column of nods.
            const bool forTurns = pitch == -20 || pitch == 0 || pitch == 20, forNods = yaw == 0;
            if (forTurns || forNods)
                views.push_back({trackingViewPose(centre, {pitch, yaw, 0}), forTurns, forNods, {}});
        }
    // The views are rendered and read side by side, each task with a network of its own (a network keeps its
    // buffers between readings). What each view gives does not depend on where it ran, and the sums below take the
    // views in their order, so the points are the same whatever the split.
    struct Job {
        const Mesh& head;
        const PinholeCamera& camera;
        const std::vector<cv::Point3f>& landmarks;
        std::vector<View>& views;
        std::atomic<size_t> next{0};
    } job{head, camera, landmarks, views};
    const auto readViews = [](void* param) {
        Job& job = *static_cast<Job*>(param);
        std::optional<TrackingLandmarks> network;
        for (size_t v = job.next.fetch_add(1); v < job.views.size(); v = job.next.fetch_add(1)) {
            View& view = job.views[v];
            // The first look in a box about the points as they are.
            std::vector<cv::Point2f> projected;
            job.camera.projectPoints(job.landmarks, view.pose, projected);
            const std::optional<cv::Rect> box = firstLookBox(projected);
            if (!box)
                continue;
            const cv::Mat frame = renderTrackingFrame(job.head, job.camera, view.pose);
            if (!network)
                network.emplace(TrackingLandmarks::Reading::withMirror);
            network->settle(frame, *box, 6, view.points);
        }
    };
    // Each task starts a network of its own, and holds it and a rendering at a time: a few views a task keep the
    // starts and the memory small beside the time they save.
    constexpr size_t viewsPerTask = 3;
    const size_t tasks = get_num_tasks() > 0 ? 1 : std::min<size_t>(NUM_THREADS.load(), views.size() / viewsPerTask);
    do_parallel(readViews, &job, std::max<size_t>(tasks, 1));
    LandmarkTriangulation turns(K), nods(K);
    for (const View& view : views) {
        if (view.points.empty())
            continue;
        const cv::Matx34d P = poseMatrix(view.pose);
        if (view.forTurns)
            turns.add(P, view.points);
        if (view.forNods)
            nods.add(P, view.points);
    }
    placed.turns = seenBy(turns, landmarks);
    placed.nods = seenBy(nods, landmarks);
    placed.seen = true;
    return placed;
}

/// The brows' points, which keep their place off the skin.
constexpr size_t firstBrowLandmark = 17, lastBrowLandmark = 26;

cv::Vec3d asVec(const cv::Point3f& p)
{
    return {p.x, p.y, p.z};
}

} // namespace

void reachOffTheSurface(const std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces,
                        const std::vector<cv::Point3f>& points, DecompositionCoeffs& coeffs)
{
    // Two rings of faces about the foot's corners: a patch some three vertex spacings wide, curved enough to reach a
    // few millimetres off the skin with weights below 1.
    constexpr int rings = 2;
    // A point nearer its foot than this, in metres, keeps the foot's weights.
    constexpr double onSurface = 1e-6;
    std::vector<std::vector<size_t>> facesOfVertex(vertices.size());
    for (size_t f = 0; f < faces.size(); ++f)
        for (const size_t v : faces[f]) {
            CHECK_LT(v, vertices.size()) << "a face names a vertex that does not exist";
            facesOfVertex[v].push_back(f);
        }
    CHECK_EQ(points.size(), coeffs.size()) << "one list of coefficients per point";
    for (size_t k = 0; k < points.size(); ++k) {
        std::vector<std::pair<int, float>>& list = coeffs[k];
        if (list.empty() || !std::isfinite(points[k].x) || !std::isfinite(points[k].y) || !std::isfinite(points[k].z))
            continue;
        cv::Vec3d foot(0, 0, 0);
        for (const auto& [vertex, weight] : list) {
            CHECK(vertex >= 0 && size_t(vertex) < vertices.size()) << "point " << k << " names vertex " << vertex;
            foot += double(weight) * asVec(vertices[size_t(vertex)]);
        }
        const cv::Vec3d gap = asVec(points[k]) - foot;
        if (cv::norm(gap) < onSurface)
            continue;
        std::set<size_t> patch;
        for (const auto& entry : list)
            patch.insert(size_t(entry.first));
        for (int ring = 0; ring < rings; ++ring) {
            const std::vector<size_t> inner(patch.begin(), patch.end());
            for (const size_t v : inner)
                for (const size_t f : facesOfVertex[v])
                    patch.insert(faces[f].begin(), faces[f].end());
        }
        // The least change d of the patch's weights with sum of d_i (v_i - foot) = gap and sum of d_i = 0.
        const std::vector<size_t> members(patch.begin(), patch.end());
        cv::Mat A(4, int(members.size()), CV_64F);
        for (size_t i = 0; i < members.size(); ++i) {
            const cv::Vec3d offset = asVec(vertices[members[i]]) - foot;
            for (int row = 0; row < 3; ++row)
                A.at<double>(row, int(i)) = offset[row];
            A.at<double>(3, int(i)) = 1;
        }
        const cv::Mat target = (cv::Mat_<double>(4, 1) << gap[0], gap[1], gap[2], 0);
        cv::Mat y;
        // A flat patch cannot leave its plane: the point keeps its foot.
        if (!cv::solve(A * A.t(), target, y, cv::DECOMP_CHOLESKY))
            continue;
        const cv::Mat change = A.t() * y;
        std::map<size_t, double> weights;
        for (const auto& [vertex, weight] : list)
            weights[size_t(vertex)] += weight;
        for (size_t i = 0; i < members.size(); ++i)
            weights[members[i]] += change.at<double>(int(i));
        list.clear();
        for (const auto& [vertex, weight] : weights)
            list.emplace_back(int(vertex), float(weight));
    }
}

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
    const TrackedPoints placed = placeWhereTheTrackerSees(headMesh, transformedLandmarks);
    for (const auto& [points, name] : {std::pair{&placed.turns, &filenames::facialLandmarksDecompositionCoeffsFilename},
                                       std::pair{&placed.nods, &filenames::facialLandmarksNodsFilename}}) {
        DecompositionCoeffs coeffs;
        computeDecompositionCoeffs(headMesh.vertices, headMesh.faces, *points, coeffs);
        // The coefficients give each point's foot on the skin, its nearest surface point, where the network may see
        // it millimetres off: the outer brow ends 4 to 5 mm beyond the temples and in front of them. At the
        // tracker's distance their feet lie 5 pixels inside the brow ends the network finds on a frontal view, and up
        // to 14 in a turn, and the fit took part of that up with the brows' weights: on the known-motion clips of
        // the astronaut's avatar tracked with its own folder, brows down 0.20 and 0.25 on average while the head
        // turned (0.71 at most), against 0.09 and 0.12 (0.42) with the brows' own points. The other points keep
        // their feet: with those off the skin too, Grace Hopper's avatar frowned more in turns with its own folder
        // (0.37 and 0.33 against 0.28 and 0.18), and the pitch of the nod fit strayed further.
        if (placed.seen) {
            std::vector<cv::Point3f> brows(points->size(), cv::Point3f(NAN, NAN, NAN));
            std::copy(points->begin() + firstBrowLandmark, points->begin() + lastBrowLandmark + 1,
                      brows.begin() + firstBrowLandmark);
            reachOffTheSurface(headMesh.vertices, headMesh.faces, brows, coeffs);
        }
        saveDecompositionCoeffs(pathJoin(outputFolder, *name), coeffs);
    }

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

namespace {

/// The levels of the head, neck and chest on the tilted template: the neck's halfway between the other two.
Levels skeletonLevels(const std::vector<cv::Point3f>& tiltedTemplate)
{
    Levels levels{};
    levels.headMinY = tiltedTemplate[headLevelVertex].y;
    levels.chestMaxY = tiltedTemplate[chestLevelVertex].y;
    levels.neckMinY = 0.5f * levels.headMinY + 0.5f * levels.chestMaxY;
    CHECK(levels.headMinY > levels.neckMinY);
    CHECK(levels.neckMinY > levels.chestMaxY);
    return levels;
}

/// The mean distance from the vertical axis of the tilted vertices between the neck and head levels.
float meanNeckRadius(const std::vector<cv::Point3f>& tilted, const Levels& levels)
{
    double radiusSum = 0;
    size_t neckVertices = 0;
    for (const cv::Point3f& p : tilted)
        if (p.y >= levels.neckMinY && p.y <= levels.headMinY) {
            radiusSum += std::sqrt(double(p.x) * p.x + double(p.z) * p.z);
            ++neckVertices;
        }
    CHECK_GT(neckVertices, 0u) << "no head vertex lies between the neck and head levels";
    return float(radiusSum / double(neckVertices));
}

/// The nodes: a root over the mesh, which the skin deforms, and the skeleton, whose joints chest, neck, head and the
/// two eyes stand at `positions` (indexed by `Joint`), each placed relative to its parent.
std::vector<Node> skeletonNodes(const cv::Point3f (&positions)[5])
{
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
    std::vector<Node> nodes;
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
    return nodes;
}

} // namespace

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
    const Levels levels = skeletonLevels(tiltedTemplate);
    const float meanRadius = meanNeckRadius(tilted, levels);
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
    nodes = skeletonNodes(positions);
}

} // namespace vendrill
