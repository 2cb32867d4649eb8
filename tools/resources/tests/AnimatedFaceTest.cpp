#include "resources/AnimatedFace.h"

#include "config/AdditionalEdges.h"
#include "config/PipelineSubtypes.h"
#include "fitting/AvatarContours.h"
#include "fitting/MeshLandmarks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>

namespace vendrill::resources {
namespace {

struct Built {
    HeadTemplate mobile;
    AnimatedFaceTemplate face;
    AnimatedFaceImages images;
};

/// Built once: reading the body and building the templates take seconds.
const Built& built()
{
    static const Built once = [] {
        Built b;
        b.mobile = buildHeadTemplate(OpenBody(OPEN_BODY));
        b.face = buildAnimatedFaceTemplate(b.mobile);
        b.images = paintAnimatedFaceImages(b.face, paintTemplateImages(b.mobile));
        return b;
    }();
    return once;
}

/// The rule that the check names, or "" when it passes.
std::string brokenRule(const std::function<void()>& check)
{
    try {
        check();
    } catch (const RuleBreach& breach) {
        return breach.rule();
    }
    return "";
}

TEST(AnimatedFaceTemplate, theLibraryTablesLandOnTheirFeatures)
{
    const AnimatedFaceTemplate& face = built().face;
    ASSERT_EQ(brokenRule([&] { checkAnimatedFaceTemplate(face); }), "");

    // The face points of both tables, through the library's own function, are the template's own points.
    std::vector<cv::Point3f> fromFit, fromFull;
    mesh2landmarks_new(face.fitVertices, face.fitFaces, fromFit, false, false);
    mesh2landmarks_new(face.head.vertices, face.head.faces, fromFull, false, true);
    for (size_t i : {30u, 36u, 45u, 48u, 54u, 62u})
        for (const auto* points : {&fromFit, &fromFull})
            EXPECT_LT(cv::norm((*points)[i] - face.head.landmarks[i]), 0.005) << "face point " << i;
    // The nose tip lies in front of the eyes' corners, the right mouth corner at -x.
    EXPECT_GT(fromFull[30].z, fromFull[36].z);
    EXPECT_LT(fromFull[48].x, 0.f);

    // Lid links: each skin vertex of a lid is joined to its own side's eyeball.
    std::vector<std::pair<size_t, size_t>> edges;
    fillAdditionalEdges(edges, AnimatedFacePipelineSubtype::vendrillLegacyStyled);
    for (const auto& [lid, eye] : edges) {
        EXPECT_EQ(face.head.parts[lid], TemplatePart::skin);
        EXPECT_GT(face.head.vertices[lid].x * face.head.vertices[eye].x, 0.f);
    }

    // The contours run across the cheeks: left of the face for the first six, right for the rest.
    std::vector<std::vector<size_t>> contours;
    initializeAvatarContours(contours);
    for (size_t c = 0; c < contours.size(); ++c)
        EXPECT_GT(face.fitVertices[contours[c][0]].x * (c < 6 ? 1.f : -1.f), 0.02f);
    // Anchors are the fit vertices, bit for bit.
    for (size_t i = 0; i < face.fitVertices.size(); i += 97)
        EXPECT_EQ(face.head.vertices[face.fitToFull[i]], face.fitVertices[i]);
}

TEST(AnimatedFaceTemplate, eachSpoiledRuleIsNamed)
{
    struct Spoil {
        std::string rule;
        std::function<void(AnimatedFaceTemplate&)> spoil;
    };
    const std::vector<Spoil> spoils = {
        {"fit template face count", [](AnimatedFaceTemplate& f) { f.fitFaces.resize(6000); }},
        {"full template face count",
         [](AnimatedFaceTemplate& f) {
             f.head.faces.resize(18000);
             f.head.uvs.resize(18000);
         }},
        {"anchors on the fit template", [](AnimatedFaceTemplate& f) { f.head.vertices[f.fitToFull[5]].x += 1e-6f; }},
        {"face points in place", [](AnimatedFaceTemplate& f) { std::swap(f.fitFaces[6208], f.fitFaces[17]); }},
        {"lid links", [](AnimatedFaceTemplate& f) { f.head.vertices[7156].x += 0.05f; }},
        {"cheek contours",
         [](AnimatedFaceTemplate& f) {
             // The first contour collapses onto one point, in both templates alike.
             for (size_t v : {2404, 2405, 3449, 2408, 2409, 2412, 2413})
                 f.head.vertices[f.fitToFull[v]] = f.fitVertices[v] = f.fitVertices[2404];
         }},
        {"held neck", [](AnimatedFaceTemplate& f) { std::replace(f.weights.begin(), f.weights.end(), 1.f, 0.f); }},
        {"texture layout",
         [](AnimatedFaceTemplate& f) {
             f.head.uvs[100][0] = {1900, 1900};
         }},
    };
    for (const Spoil& s : spoils) {
        AnimatedFaceTemplate spoilt = built().face;
        s.spoil(spoilt);
        EXPECT_EQ(brokenRule([&] { checkAnimatedFaceTemplate(spoilt); }), s.rule);
    }
}

TEST(AnimatedFaceImages, photoMaskEyeAndTeethFollowTheLayout)
{
    const Built& b = built();
    ASSERT_EQ(brokenRule([&] { checkAnimatedFaceImages(b.face, b.images); }), "");

    AnimatedFaceImages bleeding = b.images;
    bleeding.mask.at<uchar>(1700, 1700) = 0; // a texel to fill among kept ones
    EXPECT_EQ(brokenRule([&] { checkAnimatedFaceImages(b.face, bleeding); }), "animated-face template images");
    AnimatedFaceImages blankEye = b.images;
    blankEye.texture(animatedFaceEyeRect).setTo(cv::Scalar::all(194));
    EXPECT_EQ(brokenRule([&] { checkAnimatedFaceImages(b.face, blankEye); }), "animated-face template images");
}

TEST(AnimatedFaceModel, componentsAreIndependentFaceChangesThatKeepTheMouthInside)
{
    const Built& b = built();
    const FaceModel model = buildFaceModel(OpenBody(OPEN_BODY), b.face, 8);
    ASSERT_EQ(model.components.size(), 8u);
    EXPECT_EQ(model.mean, b.face.fitVertices);
    // The components come from the skin, whose hidden part then follows the visible part as the teeth and the tongue
    // do; over the visible skin they are nearly orthogonal.
    const auto follows = [&](size_t v) {
        const size_t full = b.face.fitToFull[v];
        return b.face.head.parts[full] != TemplatePart::skin || b.face.head.hidden[full];
    };
    const auto dot = [&](size_t i, size_t j) {
        double sum = 0;
        for (size_t v = 0; v < model.mean.size(); ++v)
            if (!follows(v))
                sum += model.components[i][v].dot(model.components[j][v]);
        return sum;
    };
    for (size_t i = 0; i < 8; ++i) {
        EXPECT_GT(dot(i, i), 1e-6);
        for (size_t j = 0; j < i; ++j)
            EXPECT_LT(std::abs(dot(i, j)), 0.2 * std::sqrt(dot(i, i) * dot(j, j))) << i << " and " << j;
    }
    // The strongest change is larger than the weakest kept one.
    EXPECT_GT(dot(0, 0), dot(7, 7));

    // Four units either way (photos of real people reach that), whatever is inside the face stays above the visible
    // skin below it: the back of the tongue and the floor of the mouth must not show through under the jaw.
    for (size_t k = 0; k < 8; ++k)
        for (const float units : {-4.f, 4.f}) {
            double least = 1e9;
            for (size_t v = 0; v < model.mean.size(); ++v) {
                if (!follows(v))
                    continue;
                const cv::Point3f& inside = model.mean[v];
                for (size_t u = 0; u < model.mean.size(); ++u) {
                    const cv::Point3f& below = model.mean[u];
                    if (follows(u) || !(below.y < inside.y - 0.003f) || std::abs(below.x - inside.x) > 0.004f ||
                        std::abs(below.z - inside.z) > 0.004f)
                        continue;
                    least = std::min(least, double((inside.y + units * model.components[k][v].y) -
                                                   (below.y + units * model.components[k][u].y)));
                }
            }
            EXPECT_GT(least, 0.0) << "component " << k << " at " << units << " units";
        }
}

} // namespace
} // namespace vendrill::resources
