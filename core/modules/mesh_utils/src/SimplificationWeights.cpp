/*
 * Raises the weights of vertices that are seen inside detected faces, according to how often and
 * how confidently that happens. The camera and the face rectangles are first scaled to a working
 * width. Then each frame, in parallel, projects the vertices, builds a depth map per face
 * rectangle from the vertices alone, and gives the visible ones that face's confidence. Finally
 * the confidences are summed per vertex over the frames and turned into a bounded factor.
 */
#include "mesh_utils/SimplificationWeights.h"

#include "base/Check.h"
#include "rgbd_utils/taskmgr.h"
#include "utils/PinholeCamera.h"
#include "utils/Pose.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

/// One frame per index: the confidence of every vertex seen inside a detected face.
class ComputeVerticesFaceConfidences : public cv::ParallelLoopBody {
public:
    ComputeVerticesFaceConfidences(const std::vector<cv::Point3f>& vertices, const PinholeCamera& camera,
                                   const std::vector<Pose>& poses, const std::vector<std::vector<DetectedFace>>& faces,
                                   std::vector<std::vector<float>>& confidences, int erosionSize, float depthTolerance)
        : vertices(vertices), camera(camera), poses(poses), faces(faces), confidences(confidences),
          erosionSize(erosionSize), depthTolerance(depthTolerance)
    {}

    void operator()(const cv::Range& range) const override
    {
        // Each index writes only to its own row of confidences, so frames can run at the same time
        // without a lock.
        for (int i = range.start; i < range.end; ++i)
            computeFrame(size_t(i));
    }

private:
    void computeFrame(size_t frame) const
    {
        const auto& detections = faces[frame];
        if (detections.empty() || vertices.empty())
            return;
        std::vector<cv::Point2f> pixels;
        std::vector<cv::Point3f> local;
        poses[frame].projectPointsFromGlobalCoordinateSystemToLocalCamera(vertices, camera, pixels, &local);
        std::vector<cv::Mat> depths;
        // The largest float stands for a pixel that no vertex has reached, so an ordinary depth
        // replaces it in the minimum below.
        for (const auto& face : detections)
            depths.emplace_back(std::max(face.rect.height, 0), std::max(face.rect.width, 0), CV_32FC1,
                                cv::Scalar(std::numeric_limits<float>::max()));
        const cv::Size image = camera.imageSize;
        std::vector<int> owner(vertices.size(), -1);
        std::vector<cv::Point> at(vertices.size());
        for (size_t j = 0; j < vertices.size(); ++j) {
            const int px = int(std::nearbyint(pixels[j].x)), py = int(std::nearbyint(pixels[j].y));
            if (std::isnan(pixels[j].x) || std::isnan(pixels[j].y) || px < 0 || py < 0 || px >= image.width ||
                py >= image.height)
                continue;
            for (size_t k = 0; k < detections.size(); ++k) {
                const cv::Rect& r = detections[k].rect;
                // The first rectangle that contains the pixel takes the vertex, so with
                // overlapping faces the order of the detections decides whose confidence it can
                // get.
                if (px - r.x >= 0 && px - r.x < r.width && py - r.y >= 0 && py - r.y < r.height) {
                    float& depth = depths[k].at<float>(py - r.y, px - r.x);
                    depth = std::min(depth, local[j].z);
                    owner[j] = int(k);
                    at[j] = cv::Point(px - r.x, py - r.y);
                    break;
                }
            }
        }
        // Erosion takes the minimum over the kernel and so spreads near depths across the gaps
        // between sparse vertices. With a kernel of 3 and a tolerance of 0.1, a vertex at depth
        // 1.5 one pixel away from one at 1.0 is compared with 1.1 and counts as hidden. The
        // default border value keeps the area outside the rectangle from lowering the minimum.
        const cv::Mat kernel = cv::Mat::ones(erosionSize, erosionSize, CV_8UC1);
        for (auto& depth : depths)
            if (!depth.empty())
                cv::erode(depth, depth, kernel, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT,
                          cv::morphologyDefaultBorderValue());
        auto& row = confidences[frame];
        for (size_t j = 0; j < vertices.size(); ++j) {
            if (owner[j] < 0)
                continue;
            // A hidden vertex keeps the 0 that its row was filled with. The tolerance keeps a
            // surface from hiding its own vertices where it slopes within the kernel.
            if (!(local[j].z > depths[size_t(owner[j])].at<float>(at[j]) + depthTolerance))
                row[j] = detections[size_t(owner[j])].confidence;
        }
    }

    const std::vector<cv::Point3f>& vertices;
    const PinholeCamera& camera;
    const std::vector<Pose>& poses;
    const std::vector<std::vector<DetectedFace>>& faces;
    std::vector<std::vector<float>>& confidences;
    int erosionSize;
    float depthTolerance;
};

} // namespace

void computeSimplificationWeights(const std::vector<cv::Point3f>& vertices, const PinholeCamera& camera,
                                  const std::vector<Pose>& poses,
                                  const std::vector<std::vector<DetectedFace>>& allDetectedFaces,
                                  std::vector<float>& verticesWeights, const ComputeSimplificationWeightsParams& params)
{
    CHECK(vertices.size() == verticesWeights.size());
    CHECK(poses.size() == allDetectedFaces.size());
    throw_if_cancelled();
    LOG(INFO) << "Computing simplification weights...";
    // With an image width of 2000 and a processing width of 500, s is 0.25 and the rectangle (100,
    // 40, 200, 80) becomes (25, 10, 50, 20).
    const float s = float(params.processingWidth) / float(camera.imageSize.width);
    PinholeCamera scaled(camera);
    const cv::Size size(int(float(camera.imageSize.width) * s), int(float(camera.imageSize.height) * s));
    scaled.resize(size);
    // A frame without a usable face keeps an empty list, so detections[i] still belongs to
    // poses[i].
    std::vector<std::vector<DetectedFace>> detections(allDetectedFaces.size());
    for (size_t i = 0; i < allDetectedFaces.size(); ++i)
        for (DetectedFace face : allDetectedFaces[i]) {
            const cv::Rect r = face.rect;
            const int x = std::max(0, int(std::nearbyint(float(r.x) * s)));
            const int y = std::max(0, int(std::nearbyint(float(r.y) * s)));
            // The size is cut at the right and bottom edges of the scaled image; for a rectangle
            // that starts beyond them it turns negative, and the test below drops the face.
            face.rect = cv::Rect(x, y, std::min(size.width - x, int(std::nearbyint(float(r.width) * s))),
                                 std::min(size.height - y, int(std::nearbyint(float(r.height) * s))));
            // A face wholly outside the scaled image sees no vertex.
            if (face.rect.width > 0 && face.rect.height > 0)
                detections[i].push_back(face);
        }
    std::vector<std::vector<float>> confidences(poses.size(), std::vector<float>(vertices.size(), 0.f));
    // The loop body gets value1 as its depth tolerance and must see the scaled camera, since the
    // rectangles are in scaled pixels too.
    cv::parallel_for_(cv::Range(0, int(poses.size())),
                      ComputeVerticesFaceConfidences(vertices, scaled, poses, detections, confidences,
                                                     params.erosionKernelSize, params.value1));
    for (size_t j = 0; j < vertices.size(); ++j) {
        float sum = 0;
        for (const auto& row : confidences)
            sum += row[j];
        // The factor is at least 1, so being seen in no face leaves a weight as it was. With a
        // scale of 2 and a limit of 4, a sum of 2.4 gives 4 and a sum of 0.3 gives 1. It
        // multiplies what the caller stored, so verticesWeights must hold starting weights.
        verticesWeights[j] *= std::max(1.f, std::min(sum * params.confidenceScale, params.maxWeightFactor));
    }
    LOG(INFO) << "done.";
    // If this call throws, the weights have already been multiplied.
    throw_if_cancelled();
}
