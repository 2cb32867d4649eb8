/*
 * Brings the head mesh into a centred pose, finds its facial landmarks in 3-D by rendering it,
 * fits a template mesh to it and picks the template layer that lies closest. HeadRun carries the
 * state, and the subtype chooses among the routes. Centring comes before the landmark search,
 * which undoes its pose to view the head, and measureFaceColours before the steps that read
 * lipsNeeded or skinColor. The fit consumes the landmarks and moves the cached template in place,
 * and the layer choice then measures the fitted template against the head.
 */
#include "HeadRun.h"

#include "head_pipeline/ClientTemplate.h"
#include "head_pipeline/MouthInside.h"
#include "head_pipeline/TemplateLayers.h"

#include "base/Check.h"
#include "base/Filenames.h"
#include "base/PipelineSubtypes.h"
#include "base/Strings.h"
#include "core/ClosestPointFinder.h"
#include "core/MeshMeasures.h"
#include "deformation_transfer/DeformationTransfer.h"
#include "fitting/MeshLandmarks.h"
#include "mesh_utils/Rendering.h"
#include "resource_system/ResourceImage.h"
#include "resource_system/ResourceManager.h"
#include "texture_tools/FaceColors.h"
#include "utils/conversions.h"
#include "utils/geometry.h"

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <numbers>
#include <stdexcept>

namespace vendrill {

namespace {

// Subtype 3 fits with ten times the iterations and three times the distance of the others. Subtype
// 1 is the one that transfers without the template's faces and sets a vertex limit.
HeadPipelineInternalParameters fitSettings(int subtype)
{
    HeadPipelineInternalParameters settings;
    settings.nicpIterations = subtype == 3 ? 100 : 10;
    settings.nicpMaxDistance = subtype == 3 ? 0.3f : 0.1f;
    settings.transferWithTemplateFaces = subtype != 1;
    settings.templateVerticesLimit = subtype == 1 ? 9338 : 0;
    settings.transferRadius = 0.001f;
    settings.transferMinDistance = 0.0001f;
    return settings;
}

/// Subtype 3 keeps the template's own shape where its weights ask for it and carries that change onto the head.
void followTemplateShape(HeadRun& run)
{
    Mesh& templateMesh = run.cache.alignedTemplateMesh;
    // The fitted shape is copied before the next call changes it, because the second transfer
    // needs the template both before and after to carry the difference onto the head.
    const std::vector<cv::Point3f> fitted = templateMesh.vertices;
    yaTransferTransform(templateMesh.vertices, templateMesh.faces, run.templateVerticesAsLoaded,
                        templateMesh.verticesWeights, true, 0.000001f, 0.01f, 0.0001f, 0, nullptr);
    transferTransform2(fitted, templateMesh.faces, templateMesh.vertices, run.mesh.vertices, run.mesh.faces, true, 1.0f,
                       0.01f, 0, 0.0001f, 0, 0, true);
}

} // namespace

// Turns the head half round about the x axis and puts its centre of mass at the origin. The
// reference point goes through the same pose, and the pose is kept so that later steps can undo
// it.
void centreHeadMesh(HeadRun& run)
{
    cv::Point3f centre;
    calcCenterOfMass(run.mesh.vertices, run.mesh.faces, centre, nullptr);
    PoseRT pose;
    pose.setRvec(std::numbers::pi, 0, 0);
    cv::Point3f rotated;
    project3dPoints(centre, pose, rotated);
    // The translation acts after the rotation, so it is taken from the rotated centre: (1, 2, 3)
    // turns to (1, -2, -3), and adding (-1, 2, 3) gives the origin.
    pose.setTvec(-rotated.x, -rotated.y, -rotated.z);
    project3dPoints(run.mesh.vertices, pose, run.mesh.vertices);
    project3dPoints(run.referencePoint, pose, run.referencePoint);
    run.centringPose = pose;
}

void measureFaceColours(HeadRun& run)
{
    const HeadPipelineParameters& p = run.parameters;
    run.recolorsEyes = p.recolorEyes && run.subtype() == 2;
    // Read later by findHeadMeshLandmarks and measureStaticHeadLips, so it has to be set before
    // either runs.
    run.lipsNeeded = isColorGiven(p.lipsColor) || p.saveLipsColor || p.withLipsMask;
    if (run.recolorsEyes || p.saveScleraColor || p.saveIrisColor) {
        LOG(INFO) << "Computing eyes colors...";
        computeEyeColors(run.photo, run.detectedLandmarks2d, &run.irisColor, &run.scleraColor);
    }
    // Subtypes 3 and 4 get the skin colour even when it is not to be saved.
    if (p.saveSkinColor || run.subtype() == 3 || run.subtype() == 4) {
        LOG(INFO) << "Computing skin color...";
        cv::Mat skinMask;
        run.skinColor = computeSkinColor(run.photo, &run.detectedLandmarks2d, skinMask);
    }
}

void findHeadMeshLandmarks(HeadRun& run)
{
    // Subtypes other than 0 and 4 need the landmarks whatever the parameters say; for those two
    // the work is done only when landmarks are to be saved or the lips are needed.
    const bool templateRoute = run.subtype() != 0 && run.subtype() != 4;
    if (!templateRoute && !run.parameters.saveLandmarks && !run.lipsNeeded)
        return;
    LOG(INFO) << "Rendering...";
    const cv::Size size(300, 400);
    const double focal = fov2focal(45, size.height);
    run.lips.camera = PinholeCamera(cv::Mat(), cv::Mat(), PoseRT(), size);
    run.lips.camera.setIntrinsicParameters(focal, focal, 150, 200);
    PoseRT distance;
    distance.setTvec(0, 0, 0.4);
    // The inverse of the centring pose acts first, giving the head its orientation from before
    // centreHeadMesh; then the head is moved 0.4 along the camera's axis.
    run.lips.pose = distance * run.centringPose.inv();
    LOG(INFO) << "getMeshLandmarks...";
    // Read on the head without its grown hair: the face is the same, and hair beside it would move the points the
    // network reads and lift the brows' ends and the jaw's outline onto the hair.
    const Mesh skull = headWithoutHairVolume(run);
    getMeshLandmarks(skull, run.lips.pose, run.lips.camera, run.cache.faceDetector, run.cache.landmarksDetector,
                     run.meshLandmarks, true, &run.lips.renderRect, &run.lips.renderedImage, &run.lips.landmarks2d);
    cv::Rect rect;
    cv::Mat depth;
    // Camera, pose and mesh are those of the landmark search, so that the depth belongs to the
    // picture in which the 2-D points were found.
    renderMesh(skull, run.lips.camera, run.lips.pose, rect, nullptr, nullptr, &depth, nullptr);
    liftOutlineLandmarks(skull, depth, rect, run.lips.camera, run.lips.pose, run.lips.landmarks2d, run.meshLandmarks);
    LOG(INFO) << "done.";
}

// Moves those of the first 17 landmarks that missed the face, whether they fell beside the head or
// on a surface behind the face's edge, and leaves the rest alone. Points are in pixels relative to
// rect, depth covers just rect, and landmarks holds the matching 3-D points in the mesh's own
// coordinates.
void liftOutlineLandmarks(const Mesh& mesh, const cv::Mat& depth, const cv::Rect& rect, const PinholeCamera& camera,
                          const PoseRT& pose, const std::vector<cv::Point2f>& points,
                          std::vector<cv::Point3f>& landmarks, int reach, int faceReach)
{
    CHECK_EQ(depth.type(), CV_32FC1);
    CHECK(depth.size() == rect.size());
    CHECK_EQ(points.size(), landmarks.size());
    constexpr size_t outline = 17, nose = 30;
    // Built when the first landmark has to move, so a head whose outline is already right does not
    // pay for the search structure.
    std::unique_ptr<ClosestPointFinder> finder;
    const PoseRT back = pose.inv();
    for (size_t i = 0; i < std::min(outline, points.size()); ++i) {
        const int px = static_cast<int>(std::nearbyint(points[i].x));
        const int py = static_cast<int>(std::nearbyint(points[i].y));
        const auto at = [&](int x, int y) {
            // Pixels outside the picture read as NaN, so one isfinite test covers both the
            // picture's border and the lack of a surface.
            return x >= 0 && y >= 0 && x < depth.cols && y < depth.rows ? depth.at<float>(y, x)
                                                                        : std::numeric_limits<float>::quiet_NaN();
        };
        // Becomes the smallest depth within a disc of radius reach, and stays infinite when no
        // surface is there.
        float nearest = std::numeric_limits<float>::infinity();
        for (int dy = -reach; dy <= reach; ++dy)
            for (int dx = -reach; dx <= reach; ++dx)
                if (dx * dx + dy * dy <= reach * reach && std::isfinite(at(px + dx, py + dy)))
                    nearest = std::min(nearest, at(px + dx, py + dy));
        const float own = at(px, py);
        cv::Point lift(px, py);
        // Towards the nose, the face's edge may lie a few pixels off: the point then sits on the neck behind it, and
        // the depth steps forward at the edge from one pixel to the next (a face that only curves away does not).
        if (std::isfinite(own) && points.size() > nose) {
            const cv::Point2f towards = points[nose] - points[i];
            const float length = std::sqrt(towards.dot(towards));
            float previous = own;
            // Walks a pixel at a time and goes no farther than the nose; the test on length comes
            // first and avoids a division by zero when the two points coincide.
            for (int step = 1; length > 0 && step <= std::min(faceReach, static_cast<int>(length)); ++step) {
                const cv::Point2f q = points[i] + towards * (static_cast<float>(step) / length);
                const cv::Point pixel(static_cast<int>(std::nearbyint(q.x)), static_cast<int>(std::nearbyint(q.y)));
                const float here = at(pixel.x, pixel.y);
                if (!std::isfinite(here))
                    break;
                // Compares with the pixel before, not with the start, so a gradual slope does not
                // add up to a step; only a sudden jump towards the camera counts as the face's
                // edge.
                if (here < previous - outlineDepthStep) {
                    lift = pixel;
                    nearest = here;
                    break;
                }
                previous = here;
            }
        }
        // The landmark stays when there is no surface near, or when no edge was found and its own
        // pixel is not clearly behind the nearest surface. A pixel without a surface of its own
        // but with one in reach goes on to be lifted.
        if (!std::isfinite(nearest) ||
            (lift == cv::Point(px, py) && std::isfinite(own) && !(own > nearest + outlineDepthStep)))
            continue;
        // The camera works in pixels of the whole picture, so the offset of rect is added back;
        // the ray times the depth is then a point in the camera's space.
        const cv::Point3f ray = camera.reprojectPoints(cv::Point2f(float(rect.x + lift.x), float(rect.y + lift.y)));
        cv::Point3f lifted;
        project3dPoints(ray * nearest, back, lifted);
        if (!finder)
            finder = std::make_unique<ClosestPointFinder>(
                mesh.vertices, mesh.faces,
                ClosestPointFinderParams{1, std::numeric_limits<float>::max(), 100000, true});
        // The depth may come from a neighbouring pixel, so the lifted point can float off the
        // surface and is drawn to the closest point of the mesh. If that search gives NaN, the
        // lifted point is used as it is.
        const cv::Point3f snapped = finder->getClosestPoint(lifted);
        landmarks[i] = hasNaN(snapped) ? lifted : snapped;
    }
}

// Marks where the mouth lies in the head's texture and measures the lips there. It relies on
// run.lips as filled by findHeadMeshLandmarks, which does not return early when lipsNeeded is set.
void measureStaticHeadLips(HeadRun& run)
{
    if (!run.lipsNeeded)
        return;
    const cv::Rect& face = run.layout.faceRect;
    cv::Mat mouth = cv::Mat::zeros(run.mesh.parametrization.texture.size(), CV_8UC1);
    // The middle fifth of the face's width, from 45 to 60 percent of its height. A face rectangle
    // at (100, 200) of 500 x 600 gives an area at (300, 470) of 100 x 90.
    const cv::Rect area(face.x + static_cast<int>(std::lround(0.4 * face.width)),
                        face.y + static_cast<int>(std::lround(0.45 * face.height)),
                        static_cast<int>(std::lround(0.2 * face.width)),
                        static_cast<int>(std::lround(0.15 * face.height)));
    mouth(area & cv::Rect(cv::Point(), mouth.size())).setTo(255);
    run.lips.compute(run.mesh, mouth);
}

// Paints the texture's bottom in the skin colour and hands the mesh over with two free texture
// areas, so measureFaceColours must have set skinColor.
void shapeClientFigure(HeadRun& run)
{
    cv::Mat& texture = run.mesh.parametrization.texture;
    const cv::Rect whole(0, 0, texture.cols, texture.rows);
    texture(run.layout.bottomRect & whole).setTo(run.skinColor);
    const cv::Rect& face = run.layout.faceRect;
    // The bottom area starts 128 pixels under the face and the label area 96 pixels to its right,
    // ending where the bottom area begins, so they do not overlap. In a 2048 square texture with
    // the face's corner at (1000, 1200), they start at row 1328 and column 1096.
    const int bottomTop = face.br().y + 128;
    const cv::Rect bottomArea = cv::Rect(0, bottomTop, texture.cols, texture.rows - bottomTop) & whole;
    const int labelLeft = static_cast<int>(std::lround(face.br().x + 96.0));
    cv::Rect labelArea = cv::Rect(labelLeft, 0, texture.cols - labelLeft, bottomArea.y) & whole;
    const std::string& label = run.parameters.bottomLabel;
    transformMeshForTressil(run.mesh, pathJoin(filenames::templatesFolder, HeadPipelineSubtypeName.at(run.subtype())),
                            run.layout.labelPoint, bottomArea, labelArea, label, run.skinColor, run.referencePoint);
    run.modelInfo["bottom_label"] = label;
}

void fitTemplate(HeadRun& run)
{
    run.internalParameters = fitSettings(run.subtype());
    run.cache.templates.wait();
    CachedResources& cache = run.cache;
    // Copied before the fit overwrites the vertices; carryMouthInside and, for subtype 3,
    // followTemplateShape compare against the template as loaded.
    run.templateVerticesAsLoaded = cache.alignedTemplateMesh.vertices;
    // Fitted to the skull, then grown with the hair, so that the face is fitted as on a bald head.
    runMeshRetopology(headWithoutHairVolume(run), run.meshLandmarks, cache.templateNicpVertices,
                      cache.templateLandmarks, cache.templateNicpFaces, cache.templateNicpVerticesWeights,
                      cache.alignedTemplateMesh, run.internalParameters);
    // Comes after the fit, whose result it alters, and before the hair is added, so that it works
    // on the bare fitted head.
    carryMouthInside(run.templateVerticesAsLoaded, cache.alignedTemplateMesh.faces, cache.templateNicpFaces,
                     cache.templateNicpVerticesWeights, cache.templateLandmarks, cache.alignedTemplateMesh.vertices);
    addHairVolume(run, cache.alignedTemplateMesh.vertices);
    // The fitting data has had its last use here and is dropped to free its memory; a second fit
    // would need the templates loaded again.
    cache.templateNicpVertices = {};
    cache.templateLandmarks = {};
    cache.templateNicpFaces = {};
    cache.templateNicpVerticesWeights = {};
    if (run.subtype() == 3)
        followTemplateShape(run);
}

// Without a given colour the texture stays as it is. With one, the mask must exist, have a single
// 8-bit channel and match the texture's size; its non-zero pixels take the colour.
void recolorTeeth(HeadRun& run)
{
    LOG(INFO) << "Recoloring teeth...";
    const cv::Scalar& colour = run.parameters.teethColor;
    if (isColorGiven(colour, 3)) {
        Mesh& templateMesh = run.cache.alignedTemplateMesh;
        const std::string name = pathJoin(filenames::templatesFolder, HeadPipelineSubtypeName.at(run.subtype()),
                                          filenames::templateTeethMask);
        const std::unique_ptr<Resource> resource = ResourceManager::getInstance()->getResource(name);
        CHECK(resource->good()) << "Could not read resource " << name;
        const cv::Mat teethMask = resourceToImage(*resource, -1);
        CHECK_EQ(teethMask.type(), CV_8UC1);
        CHECK(teethMask.size() == templateMesh.parametrization.texture.size());
        templateMesh.parametrization.texture.setTo(colour, teethMask);
    }
    LOG(INFO) << "done.";
}

// The template's vertex weights hold layer numbers here. Faces that touch a layer below the chosen
// one are dropped, and higher layers stay. The subset gets faces and textures but no vertices: its
// faces keep the indices of the whole template.
void chooseTemplateLayer(HeadRun& run)
{
    LOG(INFO) << "Cutting mesh layers...";
    Mesh& templateMesh = run.cache.alignedTemplateMesh;
    const std::vector<float>& layers = templateMesh.verticesWeights;
    CHECK_EQ(layers.size(), templateMesh.vertices.size());
    const std::map<float, LayerScore> scores = scoreTemplateLayers(layers, templateMesh.vertices, run.mesh);
    for (const auto& [layer, score] : scores)
        LOG(INFO) << "layer " << layer << ": " << score.count << " vertices, " << 1000.f * score.mean()
                  << " mm from the head";
    const float chosen = closestTemplateLayer(scores);

    LOG(INFO) << "Getting mesh subset...";
    Mesh& subset = run.templateSubset;
    subset = Mesh();
    subset.parametrization.texture = templateMesh.parametrization.texture;
    // The swap moves the extra textures out of the cached template, which is left without any.
    subset.additionalTextures.swap(templateMesh.additionalTextures);
    run.templateWeights.assign(templateMesh.vertices.size(), 1.0f);
    // UV faces are copied only when there is one for each face; otherwise the subset is left
    // without a mapping.
    const bool hasUv = templateMesh.parametrization.uvMapping.size() == templateMesh.faces.size();
    for (size_t f = 0; f < templateMesh.faces.size(); ++f) {
        const std::vector<size_t>& face = templateMesh.faces[f];
        bool below = false;
        for (size_t v : face) {
            CHECK_LT(v, layers.size());
            // With layer 2 chosen, a face on layers 1, 2, 2 goes and one on 2, 2, 3 stays. A NaN
            // layer compares false and so never drops a face.
            below = below || layers[v] < chosen;
        }
        if (below) {
            // NaN marks the vertices of dropped faces, including those that a kept face shares.
            for (size_t v : face)
                run.templateWeights[v] = std::numeric_limits<float>::quiet_NaN();
            continue;
        }
        subset.faces.push_back(face);
        if (hasUv)
            subset.parametrization.uvMapping.push_back(templateMesh.parametrization.uvMapping[f]);
    }
}

// Sums, for each layer, the distances from its vertices to the head's surface. Vertices with a NaN
// or negative layer belong to none and are skipped, so the result may be empty, which
// closestTemplateLayer refuses.
std::map<float, LayerScore> scoreTemplateLayers(const std::vector<float>& layers,
                                                const std::vector<cv::Point3f>& templateVertices, const Mesh& head)
{
    CHECK_EQ(layers.size(), templateVertices.size());
    std::map<float, LayerScore> scores;
    const ClosestPointFinder finder(head.vertices, head.faces);
    for (size_t i = 0; i < layers.size(); ++i) {
        const float layer = layers[i];
        if (std::isnan(layer) || layer < 0)
            continue;
        LayerScore& score = scores[layer];
        const cv::Point3f closest = finder.getClosestPoint(templateVertices[i]);
        const bool finite = std::isfinite(closest.x) && std::isfinite(closest.y) && std::isfinite(closest.z);
        // The cap keeps a few far vertices from deciding a layer's mean; a vertex for which no
        // finite closest point is found counts as the cap.
        score.sum += finite ? std::min(static_cast<float>(cv::norm(closest - templateVertices[i])), layerDistanceCap)
                            : layerDistanceCap;
        ++score.count;
    }
    return scores;
}

// Takes the layer with the smallest mean distance. Layers come in ascending order and the
// comparison is strict, so a tie goes to the lower one: means of 0.004, 0.002 and 0.002 for layers
// 0, 1 and 2 give layer 1. If no mean is finite, the lowest layer stays chosen.
float closestTemplateLayer(const std::map<float, LayerScore>& indicesScores)
{
    CHECK(!indicesScores.empty());
    float chosen = indicesScores.begin()->first;
    float best = std::numeric_limits<float>::infinity();
    for (const auto& [layer, score] : indicesScores)
        if (score.mean() < best) {
            best = score.mean();
            chosen = layer;
        }
    return chosen;
}

} // namespace vendrill
