// The relighting on renderings of the open body's head lit from one side, in each of its skins: the face's halves
// come closer in brightness and its colour stays.
#include "face_analysis/Relighting.h"
#include "resource_system/ResourceManager.h"
#include "resource_system/ResourcePolicyEncrypted.h"
#include "resources/HeadNetworks.h"
#include "resources/MeanHead.h"
#include "resources/OpenBody.h"
#include "resources/OpenLooks.h"

#include "core/Mesh.h"
#include "mesh_utils/Rendering.h"
#include "utils/PinholeCamera.h"
#include "utils/PoseRT.h"
#include "utils/geometry.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <array>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>

namespace vendrill::resources {
namespace {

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
        points_ = inGridFrame(body_, body_.vertices());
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
        mesh_.vertices = points_;
    }

    Rendering render(const cv::Mat& skinTexture, const cv::Vec3d& light)
    {
        mesh_.parametrization.texture = cv::Mat(textureSide, textureSide + 16, CV_8UC3, cv::Scalar::all(40));
        cv::resize(skinTexture, mesh_.parametrization.texture(cv::Rect(0, 0, textureSide, textureSide)),
                   cv::Size(textureSide, textureSide), 0, 0, cv::INTER_AREA);
        constexpr int side = 800;
        constexpr double distance = 0.8, focal = 1100.0 * distance;
        const PoseRT pose(cv::Mat::eye(3, 3, CV_64F), cv::Mat(cv::Vec3d(0.0, 0.02, distance)));
        PinholeCamera camera(45.f, cv::Size(side, side));
        camera.setIntrinsicParameters(focal, focal, side / 2.0, side / 2.0);
        cv::Rect rect(0, 0, side, side);
        cv::Mat faceIds, textured;
        renderMesh(mesh_, camera, pose, rect, nullptr, &faceIds, nullptr, &textured);
        const cv::Vec3d key = cv::normalize(light);
        cv::Mat shade(faceIds.size(), CV_32F, cv::Scalar(0)), covered(faceIds.size(), CV_32F, cv::Scalar(0));
        cv::Mat view(side, side, CV_8UC3, cv::Scalar::all(128)), skin(side, side, CV_8U, cv::Scalar(0));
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
                shade.at<float>(y, x) = static_cast<float>(std::max(0.0, n.dot(key)));
                covered.at<float>(y, x) = 1.f;
                skin.at<uchar>(rect.y + y, rect.x + x) = isSkin_[size_t(id)] ? 255 : 0;
            }
        // The faces' light smoothed over a few pixels, as a smooth surface's.
        cv::Mat weight;
        cv::GaussianBlur(shade, shade, cv::Size(), 2.5);
        cv::GaussianBlur(covered, weight, cv::Size(), 2.5);
        for (int y = 0; y < faceIds.rows; ++y)
            for (int x = 0; x < faceIds.cols; ++x) {
                if (faceIds.at<int>(y, x) < 0)
                    continue;
                const cv::Vec3b albedo = textured.at<cv::Vec3b>(y, x);
                const float light = 0.3f + 0.85f * shade.at<float>(y, x) / std::max(weight.at<float>(y, x), 1e-3f);
                cv::Vec3b& pixel = view.at<cv::Vec3b>(rect.y + y, rect.x + x);
                for (int c = 0; c < 3; ++c)
                    pixel[c] = cv::saturate_cast<uchar>(static_cast<float>(albedo[c]) * light);
            }
        // Aligned as the pipeline aligns a photo: the eyes, nose tip and chin at their places in the crop.
        const auto project = [&](const cv::Point3f& p) {
            return cv::Point2f(static_cast<float>(focal * p.x / (p.z + distance) + side / 2.0),
                               static_cast<float>(focal * (p.y + 0.02) / (p.z + distance) + side / 2.0));
        };
        const std::vector<cv::Point2f> from{project(features_.rightEye), project(features_.leftEye),
                                            project(features_.noseTip), project(features_.chin)};
        const std::vector<cv::Point2f> to{{220.73f, 194.f}, {291.65f, 194.f}, {256.1f, 230.11f}, {256.1f, 322.04f}};
        const cv::Mat transform = estimateAffineTransform(from, to, false);
        Rendering rendering;
        cv::warpAffine(view, rendering.image, transform, cv::Size(512, 512), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                       cv::Scalar::all(127));
        cv::warpAffine(skin, rendering.skin, transform, cv::Size(512, 512), cv::INTER_NEAREST);
        // The face only: brows to chin, inside the jaw.
        cv::Mat face(512, 512, CV_8U, cv::Scalar(0));
        cv::ellipse(face, cv::Point(256, 250), cv::Size(62, 80), 0, 0, 360, cv::Scalar(255), -1);
        rendering.skin &= face;
        return rendering;
    }

private:
    static constexpr int textureSide = 1024;
    OpenBody body_;
    std::vector<cv::Point3f> points_;
    HeadFeatures features_;
    Mesh mesh_;
    std::vector<bool> isSkin_;
};

/// Mean brightness of the skin on the picture's right half less that on its left.
double sideDifference(const cv::Mat& image, const cv::Mat& skin)
{
    cv::Mat left = skin.clone(), right = skin.clone();
    left.colRange(256, 512).setTo(0);
    right.colRange(0, 256).setTo(0);
    const cv::Scalar l = cv::mean(image, left), r = cv::mean(image, right);
    return (r[0] + r[1] + r[2] - l[0] - l[1] - l[2]) / 3.0;
}

TEST(Relighting, EvensOutASideLightAndKeepsEverySkinTone)
{
    const auto manager = std::make_shared<ResourceManagerFilesystem>(
        FACE_RESOURCES, std::make_unique<ResourcePolicyEncrypted>(true, std::make_unique<ResourceEncryptor>()));
    ResourceManager::initializeResourceManager(manager);
    HeadRenderer renderer;
    const std::vector<cv::Mat> skins = loadOpenSkins(OPEN_BODY_LOOKS);
    ASSERT_EQ(skins.size(), openSkinNames.size());
    std::vector<cv::Mat> sheet;
    for (std::size_t skin = 0; skin < skins.size(); ++skin)
        for (const double side : {-1.0, 1.0}) {
            const std::string tone = openSkinNames[skin];
            const Rendering lit = renderer.render(skins[skin], {side, -0.3, -0.6});
            cv::Mat relit = lit.image.clone();
            relightPortrait(relit);
            const double before = sideDifference(lit.image, lit.skin), after = sideDifference(relit, lit.skin);
            EXPECT_GT(std::abs(before), 15) << tone;
            // At least half the difference goes (about four fifths do).
            EXPECT_LE(std::abs(after), 0.5 * std::abs(before)) << tone << " lit from " << side;
            const cv::Scalar toneBefore = cv::mean(lit.image, lit.skin), toneAfter = cv::mean(relit, lit.skin);
            for (int c = 0; c < 3; ++c)
                EXPECT_NEAR(toneAfter[c], toneBefore[c], 0.05 * toneBefore[c] + 2) << tone << " channel " << c;
            if (side > 0 && skin % 3 == 0) {
                cv::Mat pair;
                cv::vconcat(lit.image(cv::Rect(128, 96, 256, 320)), relit(cv::Rect(128, 96, 256, 320)), pair);
                sheet.push_back(pair);
            }
        }
    // A face lit from the front keeps its light.
    const Rendering front = renderer.render(skins[0], {0, -0.3, -1});
    cv::Mat relit = front.image.clone();
    relightPortrait(relit);
    cv::Mat change;
    cv::absdiff(relit, front.image, change);
    EXPECT_LT(cv::mean(change, front.skin)[0], 2.0);
    if (const char* renders = std::getenv("PLUMORA_AVATAR_RENDERS")) {
        cv::Mat joined;
        cv::hconcat(sheet, joined);
        cv::imwrite(std::string(renders) + "/relighting.png", joined);
    }
    ResourceManager::cleanResourceManager(manager.get());
}

} // namespace
} // namespace vendrill::resources
