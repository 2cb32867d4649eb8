#pragma once

// Renderings of the open body's head in the aligned head crop, for checking what the image networks do to a face:
// one of the body's skins, an expression, a turn and one light.

#include "resources/MeanHead.h"
#include "resources/OpenBody.h"

#include "core/Mesh.h"
#include "mesh_utils/Rendering.h"
#include "utils/PinholeCamera.h"
#include "utils/PoseRT.h"
#include "utils/geometry.h"

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace vendrill::resources {

struct Rendering {
    cv::Mat image; ///< the 512 x 512 head crop
    cv::Mat skin;  ///< where the crop shows the face's skin
};

/// The open body's head in the aligned head crop, in one of its skins, lit by a white light from `light` (camera frame:
/// +x the picture's right, +y down, the subject towards +z) and a dim ambient light, on a grey ground.
class HeadRenderer {
public:
    HeadRenderer() : body_(OPEN_BODY)
    {
        neutral_ = inGridFrame(body_, body_.vertices());
        features_ = meanHeadFeatures(body_);
        const int skin = body_.material("body"), left = body_.material("helper-l-eye"),
                  right = body_.material("helper-r-eye");
        for (const OpenBodyFace& face : body_.faces()) {
            if (face.material != skin && face.material != left && face.material != right)
                continue;
            bool low = false;
            for (int v : face.vertices)
                low = low || body_.vertices()[v].y < -0.8f;
            if (low)
                continue;
            const bool isSkin = face.material == skin;
            const auto add = [&](int a, int b, int c) {
                mesh_.faces.push_back({size_t(face.vertices[a]), size_t(face.vertices[b]), size_t(face.vertices[c])});
                isSkin_.push_back(isSkin);
                // The eyes take the dark strip beside the skin's texture.
                std::vector<cv::Point2d> corners;
                for (int k : {a, b, c})
                    corners.push_back(isSkin
                                          ? cv::Point2d(face.uvs[k].x * textureSide, (1 - face.uvs[k].y) * textureSide)
                                          : cv::Point2d(textureSide + 8, 8));
                mesh_.parametrization.uvMapping.push_back(corners);
            };
            add(0, 1, 2);
            if (face.vertices[3] != face.vertices[0] && face.vertices[3] != face.vertices[2])
                add(0, 2, 3);
        }
    }

    /// `expression`: (target name, weight) pairs of the body's targets; `yaw` turns the head about its vertical axis,
    /// in degrees, towards its left.
    Rendering render(const cv::Mat& skinTexture, const cv::Vec3d& light,
                     const std::vector<std::pair<std::string, float>>& expression = {}, double yaw = 0)
    {
        poseHead(expression, yaw);
        mesh_.vertices = points_;
        mesh_.parametrization.texture = cv::Mat(textureSide, textureSide + 16, CV_8UC3, cv::Scalar::all(40));
        cv::resize(skinTexture, mesh_.parametrization.texture(cv::Rect(0, 0, textureSide, textureSide)),
                   cv::Size(textureSide, textureSide), 0, 0, cv::INTER_AREA);
        const PoseRT pose(cv::Mat::eye(3, 3, CV_64F), cv::Mat(cv::Vec3d(0.0, lift, distance)));
        PinholeCamera camera(45.f, cv::Size(side, side));
        camera.setIntrinsicParameters(focal, focal, side / 2.0, side / 2.0);
        cv::Rect rect(0, 0, side, side);
        cv::Mat faceIds, textured;
        renderMesh(mesh_, camera, pose, rect, nullptr, &faceIds, nullptr, &textured);
        cv::Mat view, skin;
        shade(faceIds, textured, rect, light, view, skin);
        return alignedAsPhoto(view, skin, yaw);
    }

private:
    // The camera: a side x side picture, `distance` in front of the head and `lift` below its origin.
    static constexpr int side = 800;
    static constexpr double distance = 0.8, focal = 1100.0 * distance, lift = 0.02;

    /// The point turned about the vertical axis by `angle` radians.
    static cv::Point3f turned(const cv::Point3f& p, double angle)
    {
        return cv::Point3f(static_cast<float>(std::cos(angle) * p.x + std::sin(angle) * p.z), p.y,
                           static_cast<float>(-std::sin(angle) * p.x + std::cos(angle) * p.z));
    }

    /// The neutral points moved by the weighted targets, then turned by `yaw` degrees.
    void poseHead(const std::vector<std::pair<std::string, float>>& expression, double yaw)
    {
        points_ = neutral_;
        for (const auto& [name, weight] : expression) {
            const BodyOffsets offsets = body_.morphTarget(name);
            for (std::size_t v = 0; v < points_.size(); ++v)
                points_[v] += weight * cv::Point3f(offsets[v].x, -offsets[v].y, -offsets[v].z);
        }
        const double a = yaw * CV_PI / 180.0;
        for (cv::Point3f& p : points_)
            p = turned(p, a);
    }

    /// The rendered faces lit by the key light, each face's light smoothed over a few pixels as a smooth surface's,
    /// over the ambient light, on a grey ground; and where the skin shows. `faceIds` and `albedo` cover `rect`.
    void shade(const cv::Mat& faceIds, const cv::Mat& albedo, const cv::Rect& rect, const cv::Vec3d& light,
               cv::Mat& view, cv::Mat& skin) const
    {
        const cv::Vec3d key = cv::normalize(light);
        cv::Mat shading(faceIds.size(), CV_32F, cv::Scalar(0)), covered(faceIds.size(), CV_32F, cv::Scalar(0));
        view = cv::Mat(side, side, CV_8UC3, cv::Scalar::all(128));
        skin = cv::Mat(side, side, CV_8U, cv::Scalar(0));
        for (int y = 0; y < faceIds.rows; ++y)
            for (int x = 0; x < faceIds.cols; ++x) {
                const int id = faceIds.at<int>(y, x);
                if (id < 0)
                    continue;
                const auto& f = mesh_.faces[size_t(id)];
                const cv::Point3f n3 = (points_[f[1]] - points_[f[0]]).cross(points_[f[2]] - points_[f[0]]);
                cv::Vec3d n = cv::normalize(cv::Vec3d(n3.x, n3.y, n3.z));
                if (n[2] > 0)
                    n = -n;
                shading.at<float>(y, x) = static_cast<float>(std::max(0.0, n.dot(key)));
                covered.at<float>(y, x) = 1.f;
                skin.at<uchar>(rect.y + y, rect.x + x) = isSkin_[size_t(id)] ? 255 : 0;
            }
        cv::Mat weight;
        cv::GaussianBlur(shading, shading, cv::Size(), 2.5);
        cv::GaussianBlur(covered, weight, cv::Size(), 2.5);
        for (int y = 0; y < faceIds.rows; ++y)
            for (int x = 0; x < faceIds.cols; ++x) {
                if (faceIds.at<int>(y, x) < 0)
                    continue;
                const cv::Vec3b colour = albedo.at<cv::Vec3b>(y, x);
                const float lit = 0.3f + 0.85f * shading.at<float>(y, x) / std::max(weight.at<float>(y, x), 1e-3f);
                cv::Vec3b& pixel = view.at<cv::Vec3b>(rect.y + y, rect.x + x);
                for (int c = 0; c < 3; ++c)
                    pixel[c] = cv::saturate_cast<uchar>(static_cast<float>(colour[c]) * lit);
            }
    }

    /// Aligned as the pipeline aligns a photo: the eyes, nose tip and chin at their places in the crop. The skin is
    /// kept to the face only: brows to chin, inside the jaw.
    Rendering alignedAsPhoto(const cv::Mat& view, const cv::Mat& skin, double yaw) const
    {
        const double a = yaw * CV_PI / 180.0;
        const auto project = [&](const cv::Point3f& p) {
            return cv::Point2f(static_cast<float>(focal * p.x / (p.z + distance) + side / 2.0),
                               static_cast<float>(focal * (p.y + lift) / (p.z + distance) + side / 2.0));
        };
        const std::vector<cv::Point2f> from{project(turned(features_.rightEye, a)),
                                            project(turned(features_.leftEye, a)),
                                            project(turned(features_.noseTip, a)), project(turned(features_.chin, a))};
        const std::vector<cv::Point2f> to{{220.73f, 194.f}, {291.65f, 194.f}, {256.1f, 230.11f}, {256.1f, 322.04f}};
        const cv::Mat transform = estimateAffineTransform(from, to, false);
        Rendering rendering;
        cv::warpAffine(view, rendering.image, transform, cv::Size(512, 512), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                       cv::Scalar::all(127));
        cv::warpAffine(skin, rendering.skin, transform, cv::Size(512, 512), cv::INTER_NEAREST);
        cv::Mat face(512, 512, CV_8U, cv::Scalar(0));
        cv::ellipse(face, cv::Point(256, 250), cv::Size(62, 80), 0, 0, 360, cv::Scalar(255), -1);
        rendering.skin &= face;
        return rendering;
    }

    static constexpr int textureSide = 1024;
    OpenBody body_;
    std::vector<cv::Point3f> neutral_, points_;
    HeadFeatures features_;
    Mesh mesh_;
    std::vector<bool> isSkin_;
};

} // namespace vendrill::resources
