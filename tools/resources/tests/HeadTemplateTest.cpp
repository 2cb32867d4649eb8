#include "resources/HeadTemplate.h"
#include "resources/TemplateImages.h"

#include "base/Filenames.h"
#include "core/Mesh.h"
#include "fitting/MeshRetopology.h"
#include "head_pipeline/MouthInside.h"
#include "head_pipeline/TemplateLayers.h"
#include "io/PlyFiles.h"

#include <gtest/gtest.h>
#include <test_support/Files.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <stdexcept>

namespace vendrill::resources {
namespace {

/// Built once: the body takes a second to read and the template another to build.
const HeadTemplate& builtTemplate()
{
    static const HeadTemplate head = buildHeadTemplate(OpenBody(OPEN_BODY));
    return head;
}

std::string brokenRule(const std::function<void()>& check)
{
    try {
        check();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "";
}

TEST(HeadTemplate, meetsEveryRuleAndPlacesItsFixedPoints)
{
    const HeadTemplate& head = builtTemplate();
    EXPECT_EQ(brokenRule([&] { checkHeadTemplate(head); }), "");

    // The head joint's level lies at the back of the neck below the skull, the chest's at the front, lower.
    const cv::Point3f neck = head.vertices[headLevelVertex], chest = head.vertices[chestLevelVertex];
    EXPECT_LT(neck.z, 0.f);
    EXPECT_GT(neck.y, -0.12f);
    EXPECT_LT(neck.y, -0.03f);
    EXPECT_GT(chest.z, 0.f);
    EXPECT_LT(chest.y, -0.15f);

    // Eyes left and right of the face, with its points around them in the standard order.
    EXPECT_GT(head.eyeCentres[0].x, 0.02f);
    EXPECT_NEAR(head.eyeCentres[1].x, -head.eyeCentres[0].x, 1e-6);
    EXPECT_GT(head.eyeRadius, 0.009f);
    const auto& points = head.landmarks;
    EXPECT_LT(points[36].x, points[39].x) << "the right eye's outer corner lies farther to -x";
    EXPECT_GT(points[45].x, points[42].x);
    EXPECT_NEAR(cv::norm(0.5f * (points[36] + points[39]) - head.eyeCentres[1]), 0.0, 0.02);
    EXPECT_GT(points[30].z, points[27].z) << "the nose tip stands out";
    EXPECT_GT(points[27].y, points[33].y);
    EXPECT_GT(points[33].y, points[51].y);
    EXPECT_GT(points[51].y, points[57].y);
    EXPECT_GT(points[57].y, points[8].y);
    EXPECT_LT(points[48].x, 0.f);
    EXPECT_NEAR(points[48].x, -points[54].x, 1e-3) << "symmetric";
    EXPECT_EQ(points[8].x, 0.f);
    EXPECT_TRUE(std::isnan(points[0].x) && std::isnan(points[16].x)) << "the silhouette's jaw points are left out";

    // The fit pulls the visible face, never the inside of the mouth.
    const FitTemplate fit = fitTemplateOf(head);
    ASSERT_EQ(fit.vertices.size(), fit.weights.size());
    int pulled = 0;
    for (size_t v = 0; v < fit.vertices.size(); ++v) {
        ASSERT_EQ(fit.vertices[v], head.vertices[v]) << "fit vertices equal the full template's bit for bit";
        pulled += fit.weights[v] > 0.f;
        if (head.hidden[v]) {
            EXPECT_EQ(fit.weights[v], 0.f) << v;
        }
    }
    EXPECT_GT(pulled, static_cast<int>(fit.vertices.size()) / 2);

    // Hidden: the mouth's inside around the tongue. Seen: the skin under the chin, and the crown.
    cv::Point3f tongue;
    int tongueVertices = 0;
    for (size_t v = 0; v < head.vertices.size(); ++v)
        if (head.parts[v] == TemplatePart::tongue) {
            tongue += head.vertices[v];
            ++tongueVertices;
        }
    tongue *= 1.f / static_cast<float>(tongueVertices);
    size_t nearestToTongue = 0, underChin = 0, crown = 0;
    for (size_t v = 0; v < fit.vertices.size(); ++v) {
        const cv::Point3f& p = head.vertices[v];
        if (cv::norm(p - tongue) < cv::norm(head.vertices[nearestToTongue] - tongue))
            nearestToTongue = v;
        if (std::abs(p.x) < 1e-4f && p.z > 0.02f && p.y < head.vertices[underChin].y && p.y > -0.115f)
            underChin = v;
        if (p.y > head.vertices[crown].y)
            crown = v;
    }
    EXPECT_TRUE(head.hidden[nearestToTongue]);
    EXPECT_FALSE(head.hidden[underChin]) << head.vertices[underChin];
    EXPECT_FALSE(head.hidden[crown]);
}

TEST(HeadTemplate, namesTheBrokenRule)
{
    const HeadTemplate& original = builtTemplate();
    const auto eyeFace = [&] {
        for (size_t f = 0; f < original.faces.size(); ++f)
            if (original.parts[original.faces[f][0]] == TemplatePart::leftEye)
                return f;
        return size_t{0};
    }();
    const std::vector<std::pair<std::string, std::function<void(HeadTemplate&)>>> breaches = {
        {"counter-clockwise from outside",
         [](HeadTemplate& head) {
             for (auto& face : head.faces)
                 std::swap(face[1], face[2]);
         }},
        {"eyeballs of 840 faces",
         [&](HeadTemplate& head) {
             head.faces.erase(head.faces.begin() + static_cast<std::ptrdiff_t>(eyeFace));
             head.uvs.erase(head.uvs.begin() + static_cast<std::ptrdiff_t>(eyeFace));
         }},
        {"no unused vertex",
         [](HeadTemplate& head) {
             head.vertices.emplace_back(0.f, 0.f, 0.f);
             head.parts.push_back(TemplatePart::skin);
             head.bodyVertex.push_back(-1);
             head.layers.push_back(1.f);
         }},
        {"separate surfaces at least 1 mm apart",
         [](HeadTemplate& head) {
             // An upper tooth's corner half a millimetre from a lower tooth's.
             size_t upper = 0, lower = 0;
             for (size_t v = 0; v < head.vertices.size(); ++v) {
                 upper = head.parts[v] == TemplatePart::upperTeeth && upper == 0 ? v : upper;
                 lower = head.parts[v] == TemplatePart::lowerTeeth && lower == 0 ? v : lower;
             }
             head.vertices[upper] = head.vertices[lower] + cv::Point3f(0, 0, 5e-4f);
         }},
        {"texture points inside the texture", [](HeadTemplate& head) { head.uvs[7][1].x = templateTextureSide; }},
        {"the head joint above the chest",
         [](HeadTemplate& head) { std::swap(head.vertices[headLevelVertex], head.vertices[chestLevelVertex]); }},
        {"face points on the fit template", [](HeadTemplate& head) { head.landmarks[30].z += 0.02f; }},
    };
    for (const auto& [rule, breach] : breaches) {
        HeadTemplate head = original;
        breach(head);
        EXPECT_NE(brokenRule([&] { checkHeadTemplate(head); }).find("\"" + rule + "\""), std::string::npos) << rule;
    }
}

// The upper teeth read as teeth: across the front ones, halfway up the crown, each central incisor is lighter in its
// middle than where it parts from the next, and the gum's pink lies above them. Along the biting edge, which the
// lips' parting shows at rest and which the tracker's landmark network sees there, they keep the one plain tone.
TEST(TemplateImages, theTeethArePaintedToothByToothAndPlainAlongTheirEdge)
{
    const HeadTemplate& head = builtTemplate();
    const TemplateImages images = paintTemplateImages(head);
    float front = -1e9f, edge = 1e9f;
    for (size_t v = 0; v < head.vertices.size(); ++v)
        if (head.parts[v] == TemplatePart::upperTeeth) {
            front = std::max(front, head.vertices[v].z);
            edge = std::min(edge, head.vertices[v].y);
        }
    // Every texel of the upper teeth's front, at its point on the teeth: brightness across the front teeth in
    // half-millimetre bins, 5 to 7 mm above the edge; the texels along the edge; those of the gum.
    constexpr int bins = 24;
    std::vector<double> sum(bins, 0), count(bins, 0);
    double worstEdge = 0;
    int edgeTexels = 0, gumTexels = 0, pinkGum = 0;
    for (size_t f = 0; f < head.faces.size(); ++f) {
        const auto& face = head.faces[f];
        if (head.parts[face[0]] != TemplatePart::upperTeeth)
            continue;
        const cv::Point3f &a = head.vertices[face[0]], &b = head.vertices[face[1]], &c = head.vertices[face[2]];
        const cv::Point3f normal = (b - a).cross(c - a);
        if (normal.z < 0.5f * std::sqrt(normal.dot(normal)))
            continue;
        const cv::Point2d ta = head.uvs[f][0], tb = head.uvs[f][1], tc = head.uvs[f][2];
        const double area = (tb - ta).cross(tc - ta);
        if (std::abs(area) < 1e-9)
            continue;
        for (int y = static_cast<int>(std::min({ta.y, tb.y, tc.y})); y <= std::max({ta.y, tb.y, tc.y}); ++y)
            for (int x = static_cast<int>(std::min({ta.x, tb.x, tc.x})); x <= std::max({ta.x, tb.x, tc.x}); ++x) {
                const cv::Point2d t(x + 0.5, y + 0.5);
                const double u = (tb - t).cross(tc - t) / area, v = (tc - t).cross(ta - t) / area, w = 1 - u - v;
                if (u < 0 || v < 0 || w < 0)
                    continue;
                const cv::Point3f p = a * static_cast<float>(u) + b * static_cast<float>(v) + c * static_cast<float>(w);
                if (p.z < front - 0.006f || std::abs(p.x) > 0.025f)
                    continue;
                const cv::Vec3b& texel = images.texture.at<cv::Vec3b>(y, x);
                const float fromEdge = p.y - edge;
                if (fromEdge < 0.0018f) {
                    ++edgeTexels;
                    for (int k = 0; k < 3; ++k)
                        worstEdge = std::max(worstEdge, std::abs(texel[k] - cv::Vec3d(200, 222, 232)[k]));
                } else if (fromEdge > 0.004f && fromEdge < 0.008f && std::abs(p.x) < 0.012f) {
                    const int bin = static_cast<int>(std::floor(p.x * 1000)) + bins / 2;
                    sum[bin] += texel[0] + texel[1] + texel[2];
                    ++count[bin];
                } else if (fromEdge > 0.013f && std::abs(p.x) < 0.012f) {
                    ++gumTexels;
                    pinkGum += texel[2] > texel[0] + 40;
                }
            }
    }
    const auto brightness = [&](double millimetres) {
        const int bin = static_cast<int>(std::floor(millimetres)) + bins / 2;
        EXPECT_GT(count[bin], 0) << millimetres;
        return sum[bin] / std::max(count[bin], 1.0);
    };
    // The central incisors part at the middle and about 9 mm out; their middles lie some 4 mm out.
    for (const double side : {-1.0, 1.0}) {
        EXPECT_GT(brightness(side * 4.5), 1.2 * brightness(side > 0 ? 0.5 : -0.5)) << side;
        EXPECT_GT(brightness(side * 4.5), 1.2 * brightness(side * 9.5)) << side;
    }
    EXPECT_GE(edgeTexels, 8);
    EXPECT_LE(worstEdge, 2);
    EXPECT_GT(gumTexels, 20);
    EXPECT_GT(pinkGum, gumTexels * 9 / 10);
}

TEST(TemplateImages, meetTheTransferRulesAndNameTheBrokenOne)
{
    const HeadTemplate& head = builtTemplate();
    const TemplateImages images = paintTemplateImages(head);
    EXPECT_EQ(brokenRule([&] { checkTemplateImages(head, images); }), "");
    // The iris gets the photo's iris colour; the rest of each eyeball mostly the photo's sclera colour.
    EXPECT_GT(cv::countNonZero(images.eyesMask == 255), 2 * 500);
    EXPECT_EQ(images.mask.at<uchar>(fallbackTexel), maskKeep);

    const std::vector<std::pair<std::string, std::function<void(TemplateImages&, HeadTemplate&)>>> breaches = {
        {"only the mask's four levels", [](TemplateImages& i, HeadTemplate&) { i.mask.at<uchar>(900, 900) = 100; }},
        {"a kept skin-coloured fallback texel",
         [](TemplateImages& i, HeadTemplate&) { i.mask.at<uchar>(fallbackTexel) = maskPhoto; }},
        {"charts clear of the overwritten areas",
         [](TemplateImages&, HeadTemplate& h) {
             h.uvs[0] = {{1100, 100}, {1200, 100}, {1100, 200}};
         }},
        {"no overlap where the photo is transferred", [](TemplateImages&, HeadTemplate& h) { h.uvs[1] = h.uvs[0]; }},
        {"inpainted texels next to transferred ones",
         [](TemplateImages& i, HeadTemplate&) { i.mask(cv::Rect(2000, 2000, 5, 5)).setTo(maskInpaint); }},
        {"8-bit colour images of the texture's size",
         [](TemplateImages& i, HeadTemplate&) { cv::resize(i.texture, i.texture, cv::Size(1024, 1024)); }},
    };

    // The legacy layout keeps its charts where its own repacking copies them; the mobile layout does not.
    const HeadTemplate legacy = withLayout(head, TemplateLayout::legacy);
    EXPECT_EQ(brokenRule([&] { checkHeadTemplate(legacy); }), "");
    EXPECT_EQ(brokenRule([&] { checkTemplateImages(legacy, paintTemplateImages(legacy), TemplateLayout::legacy); }),
              "");
    EXPECT_NE(brokenRule([&] {
                  checkTemplateImages(head, images, TemplateLayout::legacy);
              }).find("\"charts clear of the overwritten areas\""),
              std::string::npos);

    for (const auto& [rule, breach] : breaches) {
        HeadTemplate brokenHead = head;
        TemplateImages brokenImages = images;
        brokenImages.mask = images.mask.clone();
        breach(brokenImages, brokenHead);
        EXPECT_NE(brokenRule([&] { checkTemplateImages(brokenHead, brokenImages); }).find("\"" + rule + "\""),
                  std::string::npos)
            << rule;
    }
}

TEST(TemplateFiles, readBackAsThePipelineReadsThem)
{
    const HeadTemplate& head = builtTemplate();
    const test_support::TemporaryDirectory root;
    writeTemplateFiles(head, paintTemplateImages(head), root.path());
    const std::string folder = root / mobileTemplateFolder;

    std::vector<cv::Point3f> vertices;
    Faces faces;
    UvMapping uvs;
    std::vector<float> weights;
    std::vector<std::string> textures;
    ASSERT_TRUE(quillet::loadModelFromBinPLY(folder + "/" + filenames::templateFullFilename, &vertices, nullptr, &faces,
                                             &uvs, nullptr, nullptr, nullptr, nullptr, &weights, &textures));
    EXPECT_EQ(vertices, head.vertices);
    EXPECT_EQ(faces, head.faces);
    ASSERT_EQ(weights.size(), head.layers.size());
    for (size_t v = 0; v < weights.size(); ++v)
        ASSERT_TRUE(weights[v] == head.layers[v] || (std::isnan(weights[v]) && std::isnan(head.layers[v]))) << v;
    EXPECT_EQ(textures, std::vector<std::string>{std::string(mobileTemplateFolder) + "/" + templateTextureFile});
    ASSERT_EQ(uvs.size(), head.uvs.size());
    EXPECT_NEAR(uvs[100][1].x * templateTextureSide, head.uvs[100][1].x, 1e-3);
    EXPECT_NEAR(uvs[100][1].y * templateTextureSide, head.uvs[100][1].y, 1e-3);

    std::vector<cv::Point3f> landmarks;
    ASSERT_TRUE(quillet::loadModelFromBinPLY(folder + "/" + filenames::templateLandmarksFilename, &landmarks, nullptr,
                                             nullptr, nullptr, nullptr, nullptr, nullptr));
    ASSERT_EQ(landmarks.size(), 68u);
    EXPECT_TRUE(std::isnan(landmarks[0].x));
    EXPECT_EQ(landmarks[30], head.landmarks[30]);

    const cv::Mat mask = cv::imread(folder + "/" + filenames::templateMaskFilename, cv::IMREAD_UNCHANGED);
    EXPECT_EQ(mask.type(), CV_8UC1);
    const cv::Mat texture = cv::imread(folder + "/" + templateTextureFile, cv::IMREAD_UNCHANGED);
    EXPECT_EQ(texture.type(), CV_8UC3);
    const cv::Mat sharedMap =
        cv::imread(root / (std::string(sharedTemplateFolder) + "/" + filenames::templateRoughnessMapFilename),
                   cv::IMREAD_UNCHANGED);
    EXPECT_EQ(sharedMap.size(), cv::Size(2 * templateTextureSide, templateTextureSide));

    // The figure's logo: colour with transparency, small enough for the band under the figure's texture.
    writeFigureFiles(root.path());
    const cv::Mat logo = cv::imread(root / (std::string(figureTemplateFolder) + "/" + filenames::bottomLogoFilename),
                                    cv::IMREAD_UNCHANGED);
    ASSERT_EQ(logo.type(), CV_8UC4);
    EXPECT_LE(logo.cols, 1024);
    EXPECT_LE(logo.rows, 320);
    cv::Mat alpha;
    cv::extractChannel(logo, alpha, 3);
    EXPECT_GT(cv::countNonZero(alpha), logo.total() / 20) << "the letters show";
    EXPECT_LT(cv::countNonZero(alpha), logo.total() / 2) << "on a clear ground";
}

} // namespace
} // namespace vendrill::resources

namespace vendrill::resources {
namespace {

/// A predicted head as it comes from the network: the template's visible skin with every vertex moved, with no
/// mouth inside and no eyes, and the template's landmarks moved alike.
struct PredictedHead {
    Mesh mesh;
    std::vector<cv::Point3f> landmarks;
};

template <typename Move, typename MoveLandmark>
PredictedHead visibleSkin(const HeadTemplate& head, Move move, MoveLandmark moveLandmark)
{
    PredictedHead target;
    for (const cv::Point3f& p : head.vertices)
        target.mesh.vertices.push_back(move(p));
    for (const auto& face : head.faces)
        if (head.parts[face[0]] == TemplatePart::skin &&
            std::none_of(face.begin(), face.end(), [&](size_t v) { return head.hidden[v]; }))
            target.mesh.faces.push_back(face);
    for (const cv::Point3f& p : head.landmarks)
        target.landmarks.push_back(moveLandmark(p));
    return target;
}

/// The whole template carried onto the head by the pipeline's fit.
Mesh fittedOnto(const HeadTemplate& head, const FitTemplate& fit, const PredictedHead& target)
{
    Mesh fitted;
    fitted.vertices = head.vertices;
    fitted.faces = head.faces;
    runMeshRetopology(target.mesh, target.landmarks, fit.vertices, head.landmarks, fit.faces, fit.weights, fitted,
                      HeadPipelineInternalParameters{});
    return fitted;
}

/// Whether the ray from `origin` along the unit `direction` meets the triangle farther than a tenth of a millimetre.
bool rayMeets(const cv::Point3f& origin, const cv::Point3f& direction, const cv::Point3f& a, const cv::Point3f& b,
              const cv::Point3f& c)
{
    return rayTriangleDistance(origin, direction, a, b, c) > 1e-4f;
}

/// The vertices of the mouth's inside (its hidden skin, the teeth and the tongue) more than 2 cm behind the inner
/// lips that the fitted head's visible skin does not hide from the side, at 35 degrees from the front, or from below
/// and the side: rays from the vertex towards its own side of the head that leave without meeting that skin.
std::vector<size_t> mouthInsideInSight(const HeadTemplate& head, const std::vector<cv::Point3f>& vertices)
{
    float lips = 0.f;
    for (size_t i = 60; i <= 67; ++i)
        lips += head.landmarks[i].z / 8.f;
    std::vector<std::vector<size_t>> skin;
    for (const auto& face : head.faces)
        if (head.parts[face[0]] == TemplatePart::skin &&
            std::none_of(face.begin(), face.end(), [&](size_t v) { return head.hidden[v]; }))
            skin.push_back(face);
    std::vector<size_t> seen;
    for (size_t v = 0; v < head.vertices.size(); ++v) {
        const TemplatePart part = head.parts[v];
        const bool inside = part == TemplatePart::upperTeeth || part == TemplatePart::lowerTeeth ||
                            part == TemplatePart::tongue || (part == TemplatePart::skin && head.hidden[v]);
        const cv::Point3f& p = head.vertices[v];
        if (!inside || p.z > lips - 0.02f || p.y > head.landmarks[33].y)
            continue;
        const float side = p.x < 0.f ? -1.f : 1.f;
        const float s35 = std::sin(0.61f), c35 = std::cos(0.61f);
        for (const cv::Point3f direction : {cv::Point3f(side, 0.f, 0.f), cv::Point3f(side * s35, 0.f, c35),
                                            cv::Point3f(side * 0.7071f, -0.7071f, 0.f)})
            if (std::none_of(skin.begin(), skin.end(), [&](const std::vector<size_t>& f) {
                    return rayMeets(vertices[v], direction, vertices[f[0]], vertices[f[1]], vertices[f[2]]);
                })) {
                seen.push_back(v);
                break;
            }
    }
    return seen;
}

TEST(HeadTemplate, fitsAHeadOfAnotherShape)
{
    // The target: the template's visible skin, wider, shallower and longer in the face, turned and moved, as a
    // predicted head would come with no mouth inside and no eyes. The fit must carry the whole template onto it.
    const HeadTemplate& head = builtTemplate();
    const cv::Matx33f turn = [] {
        cv::Mat r;
        cv::Rodrigues(cv::Vec3d(0.1, -0.2, 0.05), r);
        return cv::Matx33f(r);
    }();
    const cv::Point3f shift(0.01f, 0.02f, -0.3f);
    const auto reshape = [&](const cv::Point3f& p) {
        const cv::Point3f changed(p.x * 1.08f, p.y * (p.y < 0.f ? 1.06f : 1.f), p.z * 0.95f);
        return cv::Point3f(turn * cv::Vec3f(changed)) + shift;
    };
    const PredictedHead target =
        visibleSkin(head, reshape, [&](const cv::Point3f& p) { return std::isnan(p.x) ? p : reshape(p); });
    const FitTemplate fit = fitTemplateOf(head);
    const Mesh fitted = fittedOnto(head, fit, target);

    double skinError = 0.0;
    int skin = 0;
    for (size_t v = 0; v < fit.vertices.size(); ++v)
        if (fit.weights[v] > 0.f) {
            skinError += cv::norm(fitted.vertices[v] - target.mesh.vertices[v]);
            ++skin;
        }
    EXPECT_LT(skinError / skin, 0.0025) << "mean distance of the pulled skin from where it belongs";
    for (int side = 0; side < 2; ++side) {
        cv::Point3f centre;
        int count = 0;
        for (size_t v = 0; v < head.vertices.size(); ++v)
            if (head.parts[v] == (side == 0 ? TemplatePart::leftEye : TemplatePart::rightEye)) {
                centre += fitted.vertices[v];
                ++count;
            }
        EXPECT_LT(cv::norm(centre / count - reshape(head.eyeCentres[side])), 0.003) << "the eyeballs go along";
    }
}

TEST(HeadTemplate, keepsItsScalpOnHairItCanFollowAndGivesWayToHairItCannot)
{
    // Predicted heads: the template's visible skin, moved, with hair of a given thickness over the scalp. The layer
    // that the pipeline keeps after the fit decides whether the template's scalp or the head's own surface makes the
    // avatar's top: a bald head and close hair keep the scalp, which the fit lays onto the hair; hair standing far
    // off, where the fit falls short, keeps the head's own surface.
    const HeadTemplate& head = builtTemplate();
    const cv::Point3f shift(0.01f, 0.02f, -0.3f);
    const cv::Point3f crown(0.f, -0.01f, -0.01f);
    const auto withHair = [&](const cv::Point3f& p, float thickness) {
        // The hair thickens from the hairline up, most at the crown and the back.
        const float above = std::clamp((p.y - 0.02f + 0.6f * std::max(0.f, -p.z)) / 0.06f, 0.f, 1.f);
        const cv::Point3f out = p - crown;
        return p + out * (thickness * above / static_cast<float>(cv::norm(out)));
    };
    const struct {
        float thickness;
        float kept;
    } cases[] = {{0.f, scalpLayer}, {0.04f, scalpLayer}, {0.08f, earLayer}};
    for (const auto& [thickness, expected] : cases) {
        const PredictedHead target = visibleSkin(
            head, [&](const cv::Point3f& p) { return withHair(p, thickness) + shift; },
            [&](const cv::Point3f& p) { return p + shift; });
        const Mesh fitted = fittedOnto(head, fitTemplateOf(head), target);
        const auto scores = scoreTemplateLayers(head.layers, fitted.vertices, target.mesh);
        ASSERT_EQ(scores.size(), 2u);
        const float kept = closestTemplateLayer(scores);
        EXPECT_EQ(kept, expected) << "hair " << thickness << " m: scalp " << scores.at(scalpLayer).mean() << " m, ears "
                                  << scores.at(earLayer).mean() << " m from the head";
    }

    // The scalp is where hair grows: over the crown and the back of the head, never on the face or the ears.
    for (size_t v = 0; v < head.vertices.size(); ++v) {
        const float layer = head.layers[v];
        if (layer == scalpLayer) {
            EXPECT_GT(head.vertices[v].y, -0.08f) << v;
            EXPECT_FALSE(head.vertices[v].z > 0.05f && head.vertices[v].y < 0.05f) << "on the forehead: " << v;
        }
        if (head.parts[v] != TemplatePart::skin) {
            EXPECT_TRUE(std::isnan(layer)) << v;
        }
    }
    for (const cv::Point3f& p : head.landmarks)
        for (size_t v = 0; v < head.vertices.size(); ++v)
            if (!std::isnan(p.x) && head.vertices[v] == p) {
                EXPECT_TRUE(std::isnan(head.layers[v])) << "a face point on a layer: " << v;
            }
}

TEST(HeadTemplate, keepsTheMouthsInsideBehindTheSkinOfANarrowerShorterJaw)
{
    // Predicted heads whose jaw, behind the mouth, is narrower and shorter than the template's: the fit carries the
    // lips' change into the mouth, and until its inside followed the skin around it, the back of the mouth came out
    // under the jaw angle, seen from the side and at 35 degrees.
    const HeadTemplate& head = builtTemplate();
    const FitTemplate fit = fitTemplateOf(head);
    float lips = 0.f;
    for (size_t i = 60; i <= 67; ++i)
        lips += head.landmarks[i].z / 8.f;
    const float mouthLevel = head.landmarks[57].y;
    EXPECT_TRUE(mouthInsideInSight(head, head.vertices).empty()) << "the template hides its own mouth";
    // The jaw raised by 3 cm brought the tongue's root out as well.
    const struct {
        float narrower, raised;
        bool showsUnfollowed;
    } cases[] = {{0.f, 0.f, false}, {0.15f, 0.02f, true}, {0.1f, 0.03f, true}};
    for (const auto& [narrower, raised, showsUnfollowed] : cases) {
        SCOPED_TRACE(testing::Message() << "narrower " << narrower << ", raised " << raised);
        const auto reshape = [&](const cv::Point3f& p) {
            if (std::isnan(p.x))
                return p;
            const float below = std::clamp((mouthLevel - p.y) / 0.04f, 0.f, 1.f);
            const float behind = std::clamp((lips - 0.02f - p.z) / 0.05f, 0.f, 1.f);
            const float jaw = below * behind * (1.f - std::clamp((mouthLevel - 0.09f - p.y) / 0.03f, 0.f, 1.f));
            return cv::Point3f(p.x * (1.f - narrower * jaw), p.y + raised * jaw, p.z);
        };
        const Mesh fitted = fittedOnto(head, fit, visibleSkin(head, reshape, reshape));
        std::vector<cv::Point3f> followed = fitted.vertices;
        carryMouthInside(head.vertices, head.faces, fit.faces, fit.weights, head.landmarks, followed);
        const std::vector<size_t> before = mouthInsideInSight(head, fitted.vertices);
        const std::vector<size_t> after = mouthInsideInSight(head, followed);
        EXPECT_EQ(!before.empty(), showsUnfollowed) << before.size() << " in sight";
        EXPECT_TRUE(after.empty()) << after.size() << " in sight, the first " << (after.empty() ? 0 : after[0]);
        if (narrower == 0.f) {
            float moved = 0.f;
            for (size_t v = 0; v < followed.size(); ++v)
                moved = std::max(moved, static_cast<float>(cv::norm(followed[v] - fitted.vertices[v])));
            EXPECT_LT(moved, 0.001f) << "a head of the template's own shape keeps its mouth where the fit put it";
        }
    }
}

} // namespace
} // namespace vendrill::resources
