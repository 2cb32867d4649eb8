#include "TexturingRun.h"

#include "animated_face/AnimatedFaceTexturing.h"
#include "base/Check.h"
#include "core/MeshAdjacency.h"
#include "deformation_transfer/HeadTemplateTransform.h"
#include "fitting/MeshLandmarks.h"
#include "mesh_utils/Rendering.h"
#include "mesh_utils/Topology.h"
#include "mesh_utils/Visibility.h"
#include "mrf_texturing/Inpainting.h"
#include "texture_tools/PixelsToFaces.h"
#include "utils/Pose.h"
#include "utils/utils2d.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace animated_face {
namespace {

const float notANumber = std::numeric_limits<float>::quiet_NaN();

cv::Vec3b roundedColour(const cv::Scalar& c)
{
    return cv::Vec3b(cv::saturate_cast<uchar>(c[0]), cv::saturate_cast<uchar>(c[1]), cv::saturate_cast<uchar>(c[2]));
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
    renderPhotoView(run.faceMesh, run.camera, run.photoPose, rect, renderedMask, faceIds, depth);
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
                    // Half a pixel up and left of the camera's point, where the landmarks' slip leaves the face.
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

} // namespace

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

void fillTexture(Run& run)
{
    LOG(INFO) << "Filling texture...";
    cv::erode(run.photoMask, run.photoMask, cv::Mat(), cv::Point(-1, -1), 1, cv::BORDER_CONSTANT,
              cv::morphologyDefaultBorderValue());
    run.generatedTexture = cv::Mat::zeros(run.initialTextureMask.size(), CV_8UC3);
    const FillTextureBody body(run);
    cv::parallel_for_(cv::Range(0, run.initialTextureMask.rows), body);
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

} // namespace animated_face

void renderPhotoView(const vendrill::Mesh& mesh, const PinholeCamera& camera, const PoseRT& pose, cv::Rect& rect,
                     cv::Mat& mask, cv::Mat& faceIds, cv::Mat& depth)
{
    // The renderer casts pixel j's ray through j + 0.5 of its camera's image, so it is handed the photo's camera
    // with the principal point half a pixel further right and down.
    double fx = 0, fy = 0, cx = 0, cy = 0;
    camera.getIntrinsicParameters(&fx, &fy, &cx, &cy);
    PinholeCamera rendering = camera;
    rendering.setIntrinsicParameters(fx, fy, cx + 0.5, cy + 0.5);
    renderMesh(mesh, rendering, pose, rect, &mask, &faceIds, &depth, nullptr);
}
