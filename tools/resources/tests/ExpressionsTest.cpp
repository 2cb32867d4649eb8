#include "resources/ExpressionFiles.h"
#include "resources/HeadTemplate.h"
#include "resources/MotionCaptureFiles.h"

#include "deformation_transfer/BlendshapesTransfer.h"
#include "io/PlyFiles.h"
#include "mesh_utils/Topology.h"
#include "resource_system/ResourceManager.h"
#include "resource_system/ResourcePolicyEncrypted.h"

#include <gtest/gtest.h>
#include <resource_system/InstalledResources.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>

namespace vendrill::resources {
namespace {

/// The stored head template and both expression sets, read the way the library reads them.
struct StoredHead {
    MappedHead head;
    std::vector<cv::Point3f> landmarks; // the template's own 68 points
    ShapeSet mobile, visemes;
    std::vector<cv::Point3f> setNeutral;
    std::string landmarkBytes;
};

std::vector<cv::Point3f> plyVertices(const std::string& bytes, std::vector<std::vector<size_t>>* faces = nullptr)
{
    std::istringstream stream(bytes);
    std::vector<cv::Point3f> vertices;
    quillet::loadModelFromBinPLY(stream, &vertices, nullptr, faces, nullptr, nullptr, nullptr);
    return vertices;
}

const StoredHead& stored()
{
    static const StoredHead head = [] {
        ResourceManagerFilesystem manager(
            FACE_RESOURCES, std::make_unique<ResourcePolicyEncrypted>(true, std::make_unique<ResourceEncryptor>()));
        const auto bytes = [&](const std::string& name) {
            const auto resource = manager.getResource(name);
            if (!resource->good())
                throw std::runtime_error("no resource " + name);
            return resource->extractData();
        };
        StoredHead result;
        result.head.vertices = plyVertices(bytes("templates/base/mobile/template_full.ply"), &result.head.faces);
        result.head.bodyVertex.assign(result.head.vertices.size(), -1);
        result.landmarks = plyVertices(bytes("templates/base/mobile/template_landmarks.ply"));
        result.landmarkBytes = bytes("motion_capture/facial_landmarks.bin");
        for (auto [folder, set] : {std::pair{"blendshapes/base/mobile_51", &result.mobile},
                                   std::pair{"blendshapes/base/visemes_15", &result.visemes}}) {
            result.setNeutral = plyVertices(bytes(std::string(folder) + "/vertices.ply"));
            std::istringstream names(bytes(std::string(folder) + "/list.txt"));
            for (std::string name; names >> name;) {
                const std::vector<cv::Point3f> shape =
                    plyVertices(bytes(std::string(folder) + "/blendshapes/" + name + ".ply"));
                std::vector<cv::Point3f> offsets(shape.size());
                for (size_t v = 0; v < shape.size() && v < result.setNeutral.size(); ++v)
                    offsets[v] = shape[v] - result.setNeutral[v];
                set->names.push_back(name);
                set->offsets.push_back(offsets);
            }
        }
        return result;
    }();
    return head;
}

float length(const cv::Point3f& p)
{
    return std::sqrt(p.dot(p));
}

bool endsWith(const std::string& text, const std::string& suffix)
{
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Every shape at full weight is a distinct, visible change of the stored template, on its own side, and the blinks
// shut their lids; silence alone changes nothing.
TEST(StoredExpressions, eachShapeIsDistinctVisibleAndOnItsSide)
{
    const StoredHead& s = stored();
    const MappedHead& head = s.head;
    ASSERT_EQ(s.setNeutral.size(), head.vertices.size());
    EXPECT_EQ(std::memcmp(s.setNeutral.data(), head.vertices.data(), head.vertices.size() * sizeof(cv::Point3f)), 0);
    ASSERT_EQ(s.mobile.names, (std::vector<std::string>{mobileShapeNames.begin(), mobileShapeNames.end()}));
    ASSERT_EQ(s.visemes.names, (std::vector<std::string>{visemeNames.begin(), visemeNames.end()}));

    std::vector<std::pair<std::string, const std::vector<cv::Point3f>*>> shapes;
    for (const ShapeSet* set : {&s.mobile, &s.visemes})
        for (size_t i = 0; i < set->names.size(); ++i)
            shapes.emplace_back(set->names[i], &set->offsets[i]);
    for (size_t a = 0; a < shapes.size(); ++a) {
        const auto& [name, offsets] = shapes[a];
        ASSERT_EQ(offsets->size(), head.vertices.size()) << name;
        float largest = 0, left = 0, right = 0, dx = 0;
        size_t unmoved = 0;
        for (size_t v = 0; v < offsets->size(); ++v) {
            const float d = length((*offsets)[v]);
            largest = std::max(largest, d);
            (head.vertices[v].x > 0 ? left : right) += d;
            dx += (*offsets)[v].x;
            unmoved += d == 0.f;
        }
        if (name == "sil") {
            EXPECT_EQ(largest, 0.f);
            continue;
        }
        EXPECT_GT(largest, 0.002f) << name;
        // What a shape leaves alone is the neutral vertex bit for bit: most of the head, for any one shape.
        EXPECT_GT(unmoved, head.vertices.size() / 3) << name;
        if (name == "jawLeft" || name == "mouthLeft") {
            EXPECT_GT(dx, 0.f) << name;
        } else if (name == "jawRight" || name == "mouthRight") {
            EXPECT_LT(dx, 0.f) << name;
        } else if (endsWith(name, "Left")) {
            EXPECT_GT(left, 3.f * right) << name;
        } else if (endsWith(name, "Right")) {
            EXPECT_GT(right, 3.f * left) << name;
        }
        for (size_t b = a + 1; b < shapes.size(); ++b) {
            float difference = 0;
            for (size_t v = 0; v < offsets->size(); ++v)
                difference = std::max(difference, length((*offsets)[v] - (*shapes[b].second)[v]));
            EXPECT_GT(difference, 0.001f) << name << " and " << shapes[b].first;
        }
    }

    const Eyeballs eyeballs = findEyeballs(head);
    const std::pair<int, int> open = visibleEyeballPixels(head, eyeballs, head.vertices);
    ASSERT_GT(open.first, 200);
    ASSERT_GT(open.second, 200);
    for (const size_t blink : {size_t{8}, size_t{9}}) {
        std::vector<cv::Point3f> shut = head.vertices;
        for (size_t v = 0; v < shut.size(); ++v)
            shut[v] += s.mobile.offsets[blink][v];
        const std::pair<int, int> seen = visibleEyeballPixels(head, eyeballs, shut);
        const bool left = blink == 8;
        EXPECT_LE(left ? seen.first : seen.second, 5) << s.mobile.names[blink];
        EXPECT_EQ(left ? seen.second : seen.first, left ? open.second : open.first) << s.mobile.names[blink];
    }
}

/// The skin's faces that could hide the mouth, binned by where they fall across one direction of view, so that a ray
/// along it meets only the faces of its own cell.
class FacesAcross {
public:
    FacesAcross(const std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces,
                const std::vector<size_t>& chosen, const cv::Point3f& towardsViewer)
        : vertices_(vertices), faces_(faces), d_(towardsViewer)
    {
        u_ = std::abs(d_.y) < 0.9f ? d_.cross(cv::Point3f(0, 1, 0)) : d_.cross(cv::Point3f(1, 0, 0));
        u_ *= 1.f / length(u_);
        w_ = d_.cross(u_);
        for (const size_t f : chosen) {
            cv::Point2i lo(INT_MAX, INT_MAX), hi(INT_MIN, INT_MIN);
            for (const size_t v : faces[f]) {
                const cv::Point2i c = cell(vertices[v]);
                lo = {std::min(lo.x, c.x), std::min(lo.y, c.y)};
                hi = {std::max(hi.x, c.x), std::max(hi.y, c.y)};
            }
            for (int y = lo.y; y <= hi.y; ++y)
                for (int x = lo.x; x <= hi.x; ++x)
                    cells_[{x, y}].push_back(f);
        }
    }

    /// Whether any face lies in front of `p` towards the viewer; otherwise the nearest face behind it within
    /// `reach`, or -1.
    bool hidden(const cv::Point3f& p, float reach, long& behind) const
    {
        behind = -1;
        const cv::Point2i c = cell(p);
        const auto found = cells_.find({c.x, c.y});
        if (found == cells_.end())
            return false;
        for (const size_t f : found->second) {
            const auto& face = faces_[f];
            const float along = rayTriangleDistance(p, d_, vertices_[face[0]], vertices_[face[1]], vertices_[face[2]]);
            if (!std::isfinite(along) || std::abs(along) < 1e-5f)
                continue;
            if (along > 0)
                return true;
            if (-along < reach) {
                reach = -along;
                behind = static_cast<long>(f);
            }
        }
        return false;
    }

private:
    static constexpr float side = 0.002f;
    cv::Point2i cell(const cv::Point3f& p) const
    {
        return {static_cast<int>(std::floor(p.dot(u_) / side)), static_cast<int>(std::floor(p.dot(w_) / side))};
    }
    const std::vector<cv::Point3f>& vertices_;
    const std::vector<std::vector<size_t>>& faces_;
    cv::Point3f d_, u_, w_;
    std::map<std::pair<int, int>, std::vector<size_t>> cells_;
};

// Every shape of both sets at full weight, alone and with jawOpen, and each pair of a left and a right shape alone and
// with jawOpen, seen from the front, at 35 degrees to either side and from either side, shows the teeth and the tongue
// only through the open mouth: none of them lies in front of the lips' or the cheeks' outer skin.
TEST(StoredExpressions, teethAndTongueStayBehindTheLipsInEveryShapeAndView)
{
    const StoredHead& s = stored();
    const MappedHead& head = s.head;
    std::vector<std::vector<std::vector<size_t>>> components;
    std::vector<size_t> componentOfFace;
    findMeshConnectedComponents(head.vertices.size(), head.faces, components, &componentOfFace);
    size_t skin = 0;
    for (size_t c = 0; c < components.size(); ++c)
        if (components[c].size() > components[skin].size())
            skin = c;
    // The teeth and the tongue: every piece but the skin and the two eyeballs (840 faces each).
    std::vector<bool> inner(head.vertices.size(), false);
    for (size_t f = 0; f < head.faces.size(); ++f)
        if (componentOfFace[f] != skin && components[componentOfFace[f]].size() != 840)
            for (const size_t v : head.faces[f])
                inner[v] = true;
    cv::Point3f centre(0, 0, 0);
    size_t innerCount = 0;
    for (size_t v = 0; v < inner.size(); ++v)
        if (inner[v])
            centre += head.vertices[v], ++innerCount;
    ASSERT_GT(innerCount, 100u);
    centre *= 1.f / static_cast<float>(innerCount);
    // The skin that can hide the mouth, and the skin round it.
    std::vector<size_t> around, near;
    for (size_t f = 0; f < head.faces.size(); ++f)
        if (componentOfFace[f] == skin) {
            const float r = length(head.vertices[head.faces[f][0]] - centre);
            if (r < 0.12f)
                around.push_back(f);
            if (r < 0.06f)
                near.push_back(f);
        }
    // Over each place of the face (3 mm across), how far forward the teeth and the tongue reach in the neutral face.
    std::vector<float> teethFront(head.vertices.size(), -1e9f);
    for (const size_t f : near)
        for (const size_t v : head.faces[f])
            for (size_t t = 0; t < head.vertices.size(); ++t)
                if (inner[t] && std::hypot(head.vertices[t].x - head.vertices[v].x,
                                           head.vertices[t].y - head.vertices[v].y) < 0.003f)
                    teethFront[v] = std::max(teethFront[v], head.vertices[t].z);
    // The outer skin lies in front of the teeth by more than a millimetre and faces away from the mouth, as the lips'
    // and the cheeks' outsides do; the lips' insides face the teeth, and the mouth's own skin lies behind them.
    std::vector<bool> outerFace(head.faces.size(), false);
    std::vector<cv::Point3f> normal(head.faces.size());
    for (const size_t f : near) {
        const auto& face = head.faces[f];
        const cv::Point3f &a = head.vertices[face[0]], &b = head.vertices[face[1]], &c = head.vertices[face[2]];
        normal[f] = (b - a).cross(c - a);
        normal[f] *= 1.f / std::max(length(normal[f]), 1e-12f);
        bool inFront = true;
        for (const size_t v : face)
            inFront = inFront && head.vertices[v].z > teethFront[v] + 0.001f;
        outerFace[f] = inFront && normal[f].dot((a + b + c) * (1.f / 3) - centre) > 0;
    }

    const auto shape = [&s](const std::string& name) {
        for (const ShapeSet* set : {&s.mobile, &s.visemes})
            for (size_t i = 0; i < set->names.size(); ++i)
                if (set->names[i] == name)
                    return &set->offsets[i];
        throw std::runtime_error("no shape " + name);
    };
    std::vector<std::vector<std::string>> mixes;
    for (const ShapeSet* set : {&s.mobile, &s.visemes})
        for (const std::string& name : set->names) {
            mixes.push_back({name});
            if (name != "jawOpen")
                mixes.push_back({name, "jawOpen"});
            if (endsWith(name, "Left")) {
                const std::string right = name.substr(0, name.size() - 4) + "Right";
                mixes.push_back({name, right});
                mixes.push_back({name, right, "jawOpen"});
            }
        }
    ASSERT_EQ(mixes.size(), 131u + 2 * 20); // 66 shapes alone and with jawOpen (once), 20 pairs
    // Towards the viewer: the front, 35 degrees to the avatar's left and right, and either side.
    std::vector<std::pair<int, cv::Point3f>> views;
    for (const int degrees : {0, 35, -35, 90, -90}) {
        const float a = static_cast<float>(degrees) * 3.14159265f / 180.f;
        views.emplace_back(degrees, cv::Point3f(std::sin(a), 0.f, std::cos(a)));
    }
    // A tooth that the viewer sees with the outer skin, facing the viewer, close behind it has come through a lip or
    // a cheek; through the open mouth the viewer sees teeth with the mouth's own skin behind them. The teeth and the
    // tongue are sampled at their vertices and inside their faces: a tooth can come through the skin between its
    // vertices.
    constexpr float behind = 0.008f;
    for (const std::vector<std::string>& mix : mixes) {
        std::vector<cv::Point3f> vertices = head.vertices;
        std::string name;
        for (const std::string& part : mix) {
            const std::vector<cv::Point3f>& offsets = *shape(part);
            for (size_t v = 0; v < vertices.size(); ++v)
                vertices[v] += offsets[v];
            name += (name.empty() ? "" : " + ") + part;
        }
        std::vector<cv::Point3f> samples;
        for (const auto& face : head.faces) {
            if (!inner[face[0]])
                continue;
            const cv::Point3f &a = vertices[face[0]], &b = vertices[face[1]], &c = vertices[face[2]];
            for (const cv::Vec3f& w : {cv::Vec3f(1, 0, 0), cv::Vec3f(0.6f, 0.2f, 0.2f), cv::Vec3f(0.2f, 0.6f, 0.2f),
                                       cv::Vec3f(0.2f, 0.2f, 0.6f), cv::Vec3f(1, 1, 1) / 3.f})
                samples.push_back(a * w[0] + b * w[1] + c * w[2]);
        }
        for (const auto& [degrees, towardsViewer] : views) {
            const FacesAcross across(vertices, head.faces, around, towardsViewer);
            size_t poking = 0;
            for (const cv::Point3f& p : samples) {
                long f = -1;
                poking += !across.hidden(p, behind, f) && f >= 0 && outerFace[static_cast<size_t>(f)] &&
                          normal[static_cast<size_t>(f)].dot(towardsViewer) > 0.2f;
            }
            EXPECT_EQ(poking, 0u) << name << " at " << degrees << " degrees";
        }
    }
}

// The library's own transfer carries both stored sets onto a head of other proportions: every shape but silence
// still moves, about as far as on the template, and the blinks still shut the lids.
TEST(StoredExpressions, carryOverOntoAnotherHead)
{
    const StoredHead& s = stored();
    const auto served = vendrill::InstalledResources::enciphered(FACE_RESOURCES);
    MappedHead other = s.head;
    for (cv::Point3f& p : other.vertices)
        p = {1.06f * p.x, 0.97f * p.y + p.x * p.x, 1.02f * p.z};
    const Eyeballs eyeballs = findEyeballs(other);
    const std::pair<int, int> open = visibleEyeballPixels(other, eyeballs, other.vertices);
    for (const auto& [folder, set] :
         {std::pair{"blendshapes/base/mobile_51", &s.mobile}, std::pair{"blendshapes/base/visemes_15", &s.visemes}}) {
        BlendshapesResourceCache cache;
        std::vector<std::string> names;
        std::vector<std::vector<cv::Point3f>> offsets;
        createBlendshapes(other.vertices, other.faces, s.setNeutral, folder, names, offsets, cache);
        ASSERT_EQ(names, set->names);
        for (size_t i = 0; i < names.size(); ++i) {
            float carried = 0, stored = 0;
            for (size_t v = 0; v < offsets[i].size(); ++v) {
                carried = std::max(carried, length(offsets[i][v]));
                stored = std::max(stored, length(set->offsets[i][v]));
            }
            if (names[i] == "sil") {
                EXPECT_LT(carried, 1e-4f);
                continue;
            }
            EXPECT_GT(carried, 0.6f * stored) << names[i];
            EXPECT_LT(carried, 1.5f * stored) << names[i];
            if (names[i] == "eyeBlinkLeft" || names[i] == "eyeBlinkRight") {
                std::vector<cv::Point3f> shut = other.vertices;
                for (size_t v = 0; v < shut.size(); ++v)
                    shut[v] += offsets[i][v];
                const std::pair<int, int> seen = visibleEyeballPixels(other, eyeballs, shut);
                EXPECT_LE(names[i] == "eyeBlinkLeft" ? seen.first : seen.second,
                          (names[i] == "eyeBlinkLeft" ? open.first : open.second) / 50)
                    << names[i];
            }
        }
    }
}

struct Breach {
    const char* what;
    std::function<void(ShapeSet&, std::vector<std::string>&)> spoil;
    const char* expected; // a word of the message
};

class ShapeSetBreach : public testing::TestWithParam<Breach> {};

// The builder refuses a spoilt set and says which rule and which shape.
TEST_P(ShapeSetBreach, isRefusedByName)
{
    const StoredHead& s = stored();
    ShapeSet set = s.mobile;
    std::vector<std::string> expected = set.names;
    GetParam().spoil(set, expected);
    try {
        checkShapeSet(s.head, findEyeballs(s.head), set, expected);
        ADD_FAILURE() << "not refused";
    } catch (const RuleBreach& breach) {
        EXPECT_EQ(breach.rule(), blendshapeSetRule);
        EXPECT_NE(std::string(breach.what()).find(GetParam().expected), std::string::npos) << breach.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Spoilt, ShapeSetBreach,
    testing::Values(
        Breach{"order", [](ShapeSet& set, std::vector<std::string>&) { std::swap(set.names[22], set.names[23]); },
               "order"},
        Breach{"alike", [](ShapeSet& set, std::vector<std::string>&) { set.offsets[31] = set.offsets[37]; },
               "mouthFunnel and mouthPucker"},
        Breach{"empty",
               [](ShapeSet& set, std::vector<std::string>&) {
                   for (auto& d : set.offsets[5])
                       d *= 0.f;
               },
               "cheekPuff"},
        Breach{"wrong side",
               [](ShapeSet& set, std::vector<std::string>&) { std::swap(set.offsets[43], set.offsets[44]); },
               "mouthSmileLeft"},
        Breach{"half blink",
               [](ShapeSet& set, std::vector<std::string>&) {
                   for (auto& d : set.offsets[9])
                       d *= 0.6f;
               },
               "eyeBlinkRight"},
        Breach{"gaze swapped",
               [](ShapeSet& set, std::vector<std::string>&) { std::swap(set.offsets[12], set.offsets[14]); },
               "eyeLookInLeft"},
        Breach{"no number", [](ShapeSet& set, std::vector<std::string>&) { set.offsets[2][7].y = std::nanf(""); },
               "browInnerUp"},
        Breach{"short", [](ShapeSet& set, std::vector<std::string>&) { set.offsets[0].pop_back(); }, "browDownLeft"}),
    [](const testing::TestParamInfo<Breach>& info) {
        std::string name = info.param.what;
        std::replace(name.begin(), name.end(), ' ', '_');
        return name;
    });

// The stored landmark lists give back on the template the points where the tracker's landmark network sees its
// face: the jaw's are the template's own, the others lie near them.
TEST(StoredMotionCapture, landmarksComeBackOnTheTemplate)
{
    const StoredHead& s = stored();
    std::istringstream stream(s.landmarkBytes);
    const LandmarksConverter converter(stream);
    std::vector<cv::Point3f> points;
    converter.convertLandmarks(s.head.vertices, points);
    ASSERT_EQ(points.size(), 68u);
    ASSERT_EQ(s.landmarks.size(), 68u);
    int compared = 0;
    float moved = 0;
    for (size_t i = 0; i < 68; ++i)
        if (std::isfinite(points[i].x) && std::isfinite(s.landmarks[i].x)) {
            EXPECT_LT(length(points[i] - s.landmarks[i]), i < 17 ? 0.001f : 0.01f) << i;
            moved = std::max(moved, length(points[i] - s.landmarks[i]));
            ++compared;
        }
    EXPECT_GE(compared, 48);
    EXPECT_GT(moved, 0.001f) << "the network's points are not the template's";
}

// Landmarks that would land on the wrong lip or lid, and patches that are not the template's own single piece, are
// refused with the file's rule.
TEST(MotionCaptureChecks, refuseCrossedLandmarksAndForeignPatches)
{
    const StoredHead& s = stored();
    const auto rule = [](const std::function<void()>& check) {
        try {
            check();
        } catch (const RuleBreach& breach) {
            return breach.rule();
        }
        return std::string();
    };
    const DecompositionCoeffs coeffs = landmarkCoeffs(s.head, s.landmarks);
    EXPECT_EQ(rule([&] { checkLandmarkCoeffs(s.head, coeffs); }), "");
    for (const auto& [from, to] : {std::pair{62, 66}, std::pair{41, 37}}) {
        std::vector<cv::Point3f> crossed = s.landmarks;
        crossed[static_cast<size_t>(from)] = s.landmarks[static_cast<size_t>(to)];
        EXPECT_EQ(rule([&] { checkLandmarkCoeffs(s.head, landmarkCoeffs(s.head, crossed)); }), facialLandmarksRule)
            << from;
    }

    const std::vector<std::vector<size_t>> patch = trackingSubmesh(s.head, s.landmarks);
    EXPECT_EQ(rule([&] { checkTrackingSubmesh(s.head, patch, coeffs); }), "");
    std::vector<std::vector<size_t>> turned = patch;
    std::swap(turned[10][1], turned[10][2]);
    std::vector<std::vector<size_t>> twoPieces = patch;
    twoPieces.push_back(s.head.faces.back()); // a face of an eyeball or the back of the head
    std::vector<std::vector<size_t>> cut(patch.begin(), patch.begin() + static_cast<long>(patch.size() / 2));
    for (const auto* broken : {&turned, &twoPieces, &cut})
        EXPECT_EQ(rule([&] { checkTrackingSubmesh(s.head, *broken, coeffs); }), trackingSubmeshRule);
}

} // namespace
} // namespace vendrill::resources
