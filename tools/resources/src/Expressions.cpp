#include "resources/Expressions.h"

#include "base/BlendshapeNames.h"

#include "mesh_utils/Topology.h"
#include "utils/PoseRT.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <queue>
#include <stdexcept>
#include <unordered_map>

namespace vendrill::resources {

const std::array<const char*, 51> mobileShapeNames = [] {
    std::array<const char*, 51> names{};
    for (size_t i = 0; i < names.size(); ++i)
        names[i] = plumora::blendshapeNames[i].data(); // the names are literals, so they end in a zero
    return names;
}();

const std::array<const char*, 15> visemeNames = {"PP", "FF", "TH", "DD", "kk", "CH", "SS", "nn",
                                                 "RR", "aa", "E",  "ih", "oh", "ou", "sil"};

namespace {

using Offsets = std::vector<cv::Point3f>;

constexpr const char* unitFolder = "expression/units/";

float smoothstep(float edge0, float edge1, float x)
{
    const float t = std::clamp((x - edge0) / (edge1 - edge0), 0.f, 1.f);
    return t * t * (3.f - 2.f * t);
}

/// 1 at the centre, falling smoothly to 0 on the ellipsoid of the given radii.
float bump(const cv::Point3f& p, const cv::Point3f& centre, const cv::Point3f& radii)
{
    const cv::Point3f d = p - centre;
    const float r2 =
        d.x * d.x / (radii.x * radii.x) + d.y * d.y / (radii.y * radii.y) + d.z * d.z / (radii.z * radii.z);
    return r2 >= 1.f ? 0.f : (1.f - r2) * (1.f - r2);
}

float length(const cv::Point3f& p)
{
    return std::sqrt(p.dot(p));
}

Offsets zeros(size_t count)
{
    return Offsets(count, cv::Point3f(0.f, 0.f, 0.f));
}

Offsets scaled(const Offsets& a, float s)
{
    Offsets result(a.size());
    for (size_t v = 0; v < a.size(); ++v)
        result[v] = a[v] * s;
    return result;
}

void addTo(Offsets& sum, const Offsets& a, float s = 1.f)
{
    for (size_t v = 0; v < a.size(); ++v)
        sum[v] += a[v] * s;
}

/// The features of the body's face that the masks are placed by, and the jaw's motion.
struct Face {
    cv::Point3f eye[2];       ///< eyeball centres, left then right
    cv::Point3f mouth;        ///< front of the lips where they meet, on the symmetry plane
    float mouthHalfWidth = 0; ///< from the mouth's centre to a corner
    std::vector<float> jaw;   ///< how much each vertex follows the jaw, 0..1
    cv::Matx33f jawRotation;  ///< the jaw's motion at full opening, p -> R p + t
    cv::Vec3f jawTranslation;
};

/// The rigid motion that takes `from` nearest to `to` in the least-squares sense.
void fitRigid(const std::vector<cv::Point3f>& from, const std::vector<cv::Point3f>& to, cv::Matx33f& R, cv::Vec3f& t)
{
    cv::Point3f cf(0, 0, 0), ct(0, 0, 0);
    for (size_t i = 0; i < from.size(); ++i) {
        cf += from[i];
        ct += to[i];
    }
    cf *= 1.f / static_cast<float>(from.size());
    ct *= 1.f / static_cast<float>(to.size());
    cv::Matx33d H = cv::Matx33d::zeros();
    for (size_t i = 0; i < from.size(); ++i) {
        const cv::Point3f a = from[i] - cf, b = to[i] - ct;
        H += cv::Matx33d(a.x * b.x, a.x * b.y, a.x * b.z, a.y * b.x, a.y * b.y, a.y * b.z, a.z * b.x, a.z * b.y,
                         a.z * b.z);
    }
    cv::Mat w, u, vt;
    cv::SVD::compute(cv::Mat(H), w, u, vt);
    cv::Mat r = vt.t() * u.t();
    if (cv::determinant(r) < 0) {
        cv::Mat fix = cv::Mat::eye(3, 3, CV_64F);
        fix.at<double>(2, 2) = -1;
        r = vt.t() * fix * u.t();
    }
    R = cv::Matx33f(cv::Matx33d(r));
    const cv::Vec3f c(cf.x, cf.y, cf.z), d(ct.x, ct.y, ct.z);
    t = d - R * c;
}

/// The centres of the eyeballs, left then right.
void findEyes(const ExpressionBody& body, Face& face)
{
    int eyeCounts[2] = {0, 0};
    face.eye[0] = face.eye[1] = cv::Point3f(0, 0, 0);
    for (size_t v = 0; v < body.vertices.size(); ++v)
        if (body.parts[v] == FaceRegion::eye) {
            const int side = body.vertices[v].x > 0 ? 0 : 1;
            face.eye[side] += body.vertices[v];
            ++eyeCounts[side];
        }
    if (eyeCounts[0] == 0 || eyeCounts[1] == 0)
        throw std::runtime_error("the body has no eyeballs on both sides");
    for (int side = 0; side < 2; ++side)
        face.eye[side] *= 1.f / static_cast<float>(eyeCounts[side]);
}

/// The jaw's motion, from the lower teeth of the opening unit, and how far each vertex follows it: its opening offset
/// measured against the jaw's own motion there.
void findJaw(const ExpressionBody& body, Face& face)
{
    const size_t n = body.vertices.size();
    const Offsets& open = body.unit("mouth-open");
    std::vector<cv::Point3f> from, to;
    for (size_t v = 0; v < n; ++v)
        if (body.parts[v] == FaceRegion::lowerTeeth) {
            from.push_back(body.vertices[v]);
            to.push_back(body.vertices[v] + open[v]);
        }
    if (from.size() < 3)
        throw std::runtime_error("the body has no lower teeth");
    fitRigid(from, to, face.jawRotation, face.jawTranslation);

    face.jaw.assign(n, 0.f);
    for (size_t v = 0; v < n; ++v) {
        const cv::Vec3f p(body.vertices[v].x, body.vertices[v].y, body.vertices[v].z);
        const cv::Vec3f rigid = face.jawRotation * p + face.jawTranslation - p;
        const float rigidLength = static_cast<float>(cv::norm(rigid));
        if (body.parts[v] == FaceRegion::lowerTeeth)
            face.jaw[v] = 1.f;
        else if (body.parts[v] == FaceRegion::tongue)
            face.jaw[v] = 1.f;
        else if (body.parts[v] == FaceRegion::skin && rigidLength > 1e-4f)
            face.jaw[v] = std::clamp(
                cv::Vec3f(open[v].x, open[v].y, open[v].z).dot(rigid) / (rigidLength * rigidLength), 0.f, 1.f);
    }
}

/// The lips: skin that the pursing unit moves strongly. Where the jaw share crosses a half at the front of the
/// symmetry plane is where they meet; the corners are the lip vertices farthest from that plane. Needs the jaw.
void findMouth(const ExpressionBody& body, Face& face)
{
    const size_t n = body.vertices.size();
    const Offsets& purse = body.unit("mouth-pursing");
    float purseMax = 0;
    for (size_t v = 0; v < n; ++v)
        if (body.parts[v] == FaceRegion::skin)
            purseMax = std::max(purseMax, length(purse[v]));
    float front = -std::numeric_limits<float>::max();
    float meetY = 0, meetWeight = 0;
    float halfWidth = 0;
    for (size_t v = 0; v < n; ++v) {
        const cv::Point3f& p = body.vertices[v];
        if (body.parts[v] != FaceRegion::skin || length(purse[v]) < 0.4f * purseMax)
            continue;
        halfWidth = std::max(halfWidth, std::abs(p.x));
        if (std::abs(p.x) < 0.004f)
            front = std::max(front, p.z);
    }
    for (size_t v = 0; v < n; ++v) {
        const cv::Point3f& p = body.vertices[v];
        if (body.parts[v] != FaceRegion::skin || std::abs(p.x) > 0.004f || p.z < front - 0.006f ||
            length(purse[v]) < 0.4f * purseMax)
            continue;
        const float w = 1.f - std::abs(face.jaw[v] - 0.5f) * 2.f;
        meetY += w * p.y;
        meetWeight += w;
    }
    if (meetWeight <= 0 || halfWidth <= 0)
        throw std::runtime_error("the body's lips were not found");
    face.mouth = {0.f, meetY / meetWeight, front};
    face.mouthHalfWidth = halfWidth;
}

Face findFace(const ExpressionBody& body)
{
    Face face;
    findEyes(body, face);
    findJaw(body, face);
    findMouth(body, face);
    return face;
}

/// Share of a vertex in the avatar's left half: 1 well left of the middle, 0 well right, smooth across it.
float leftShare(const cv::Point3f& p, float halfWidth)
{
    return smoothstep(-halfWidth, halfWidth, p.x);
}

/// The left or right part of a symmetric unit.
Offsets half(const ExpressionBody& body, const Offsets& whole, bool left, float blend)
{
    Offsets result(whole.size());
    for (size_t v = 0; v < whole.size(); ++v) {
        const float l = leftShare(body.vertices[v], blend);
        result[v] = whole[v] * (left ? l : 1.f - l);
    }
    return result;
}

/// Offsets given vertex by vertex.
Offsets sculpt(const ExpressionBody& body, const std::function<cv::Point3f(size_t)>& offset)
{
    Offsets result(body.vertices.size());
    for (size_t v = 0; v < result.size(); ++v)
        result[v] = offset(v);
    return result;
}

/// The jaw's rigid motion at `amount` of full opening (by rotation angle and translation), on the vertices that
/// follow the jaw, weighted by how much they follow.
Offsets jawTurn(const ExpressionBody& body, const Face& face, float amount)
{
    // The point that the jaw's motion leaves in place (least squares: the hinge axis is free), then the same
    // turn about it by a share of the angle.
    const cv::Matx33d R(face.jawRotation);
    const cv::Vec3d t(face.jawTranslation);
    cv::Mat pivot;
    cv::solve(cv::Mat(cv::Matx33d::eye() - R), cv::Mat(t), pivot, cv::DECOMP_SVD);
    const cv::Vec3f c = cv::Vec3d(pivot);
    const PoseRT full(cv::Mat(R), cv::Mat(cv::Vec3d(0, 0, 0)));
    const PoseRT partial(cv::Mat(full.getRvec() * amount), cv::Mat(cv::Vec3d(0, 0, 0)));
    const cv::Matx33f Ra = cv::Matx33f(cv::Matx33d(partial.getRotationMatrix()));
    return sculpt(body, [&](size_t v) {
        const cv::Vec3f p(body.vertices[v].x, body.vertices[v].y, body.vertices[v].z);
        const cv::Vec3f d = (Ra * (p - c) + c - p) * face.jaw[v];
        return cv::Point3f(d[0], d[1], d[2]);
    });
}

/// How far back along the tongue a vertex lies: 1 at the tip, 0 at the root.
std::vector<float> tongueTip(const ExpressionBody& body)
{
    float front = -std::numeric_limits<float>::max(), back = std::numeric_limits<float>::max();
    for (size_t v = 0; v < body.vertices.size(); ++v)
        if (body.parts[v] == FaceRegion::tongue) {
            front = std::max(front, body.vertices[v].z);
            back = std::min(back, body.vertices[v].z);
        }
    std::vector<float> tip(body.vertices.size(), 0.f);
    for (size_t v = 0; v < body.vertices.size(); ++v)
        if (body.parts[v] == FaceRegion::tongue)
            tip[v] = smoothstep(back, front, body.vertices[v].z);
    return tip;
}

/// The tongue moved by `move`, fully at its tip and not at its root.
Offsets tongueMove(const ExpressionBody& body, const cv::Point3f& move, float power = 2.f)
{
    const std::vector<float> tip = tongueTip(body);
    return sculpt(body, [&](size_t v) { return move * std::pow(tip[v], power); });
}

/// The offsets smoothed over the skin away from the lips: the body's cheeks are coarse, and a unit that changes
/// quickly across them shows a crease.
Offsets smoothAwayFromLips(const ExpressionBody& body, const Offsets& offsets, int iterations)
{
    const Offsets& purse = body.unit("mouth-pursing");
    float purseMax = 0;
    for (size_t v = 0; v < purse.size(); ++v)
        if (body.parts[v] == FaceRegion::skin)
            purseMax = std::max(purseMax, length(purse[v]));
    std::vector<float> freedom(offsets.size(), 0.f);
    for (size_t v = 0; v < offsets.size(); ++v)
        if (body.parts[v] == FaceRegion::skin && !body.skinNeighbours[v].empty())
            freedom[v] = 0.5f * (1.f - smoothstep(0.15f, 0.45f, length(purse[v]) / purseMax));
    Offsets current = offsets, next = offsets;
    for (int i = 0; i < iterations; ++i) {
        for (size_t v = 0; v < current.size(); ++v) {
            if (freedom[v] == 0.f)
                continue;
            cv::Point3f mean(0, 0, 0);
            for (const int u : body.skinNeighbours[v])
                mean += current[static_cast<size_t>(u)];
            mean *= 1.f / static_cast<float>(body.skinNeighbours[v].size());
            next[v] = current[v] + (mean - current[v]) * freedom[v];
        }
        std::swap(current, next);
    }
    return current;
}

/// The opening unit at `amount`, with the tongue carried by the jaw instead of the unit's small share.
Offsets jawOpen(const ExpressionBody& body, const Face& face, float amount)
{
    Offsets result = scaled(smoothAwayFromLips(body, body.unit("mouth-open"), 6), amount);
    // The tongue rides on the jaw and, as the mouth opens, draws back from the front teeth into the mouth.
    const Offsets turned = jawTurn(body, face, amount);
    const Offsets back = tongueMove(body, cv::Point3f(0.f, -0.004f, -0.010f) * std::min(1.f, 12.f * amount), 1.f);
    for (size_t v = 0; v < result.size(); ++v)
        if (body.parts[v] == FaceRegion::tongue)
            result[v] = turned[v] + back[v];
    return result;
}

/// A translation of everything that follows the jaw.
Offsets jawShift(const ExpressionBody& body, const Face& face, const cv::Point3f& move)
{
    return sculpt(body, [&](size_t v) { return move * face.jaw[v]; });
}

/// The skin around the mouth moved by `move`, fading out over `radii` about `centre`.
Offsets skinMove(const ExpressionBody& body, const cv::Point3f& centre, const cv::Point3f& radii,
                 const std::function<cv::Point3f(const cv::Point3f&)>& move)
{
    return sculpt(body, [&](size_t v) {
        if (body.parts[v] != FaceRegion::skin)
            return cv::Point3f(0, 0, 0);
        return move(body.vertices[v]) * bump(body.vertices[v], centre, radii);
    });
}

class Composer {
public:
    explicit Composer(const ExpressionBody& body) : body_(body), face_(findFace(body)) {}

    /// A unit; those of the mouth smoothed over the coarse cheeks around the lips.
    const Offsets& unit(const std::string& name) const
    {
        if (name.compare(0, 6, "mouth-") != 0)
            return body_.unit(name);
        auto found = smoothed_.find(name);
        if (found == smoothed_.end())
            found = smoothed_.emplace(name, smoothAwayFromLips(body_, body_.unit(name), 6)).first;
        return found->second;
    }
    Offsets half(const std::string& name, bool left) const
    {
        return vendrill::resources::half(body_, unit(name), left, 0.4f * face_.mouthHalfWidth);
    }
    size_t count() const { return body_.vertices.size(); }

    /// The lips and chin lifted by `lift`, the upper lip carried along where it touches the lower one.
    Offsets lowerLipLift(const cv::Point3f& lift, float chinShare) const
    {
        const cv::Point3f& m = face_.mouth;
        const float w = face_.mouthHalfWidth;
        return sculpt(body_, [&, lift, chinShare](size_t v) {
            if (body_.parts[v] != FaceRegion::skin)
                return cv::Point3f(0, 0, 0);
            const cv::Point3f& p = body_.vertices[v];
            const float around = bump(p, {0.f, m.y - 0.01f, m.z - 0.01f}, {1.3f * w, 0.035f, 0.03f});
            const float lower = std::max(face_.jaw[v], smoothstep(m.y + 0.001f, m.y - 0.002f, p.y));
            const float contact = smoothstep(m.y + 0.008f, m.y, p.y);
            const float chin = smoothstep(m.y - 0.005f, m.y - 0.03f, p.y);
            const float share = std::max(lower * (1.f - chin + chin * chinShare), contact);
            return lift * (around * share);
        });
    }

    /// One lip band (the red of the lip and just around it) moved by `move`, split by `side` (0 both, 1 left, -1
    /// right).
    Offsets lipBand(bool lower, const cv::Point3f& move, int side) const
    {
        const cv::Point3f& m = face_.mouth;
        const float w = face_.mouthHalfWidth;
        return sculpt(body_, [&, lower, move, side](size_t v) {
            if (body_.parts[v] != FaceRegion::skin)
                return cv::Point3f(0, 0, 0);
            const cv::Point3f& p = body_.vertices[v];
            const float dy = lower ? m.y - p.y : p.y - m.y;
            const float band =
                bump(p, {0.f, lower ? m.y - 0.003f : m.y + 0.003f, m.z - 0.004f}, {1.05f * w, 0.014f, 0.02f});
            const float isThisLip = lower ? std::max(face_.jaw[v], smoothstep(-0.001f, 0.002f, dy))
                                          : smoothstep(-0.001f, 0.002f, dy) * (1.f - face_.jaw[v]);
            float sideShare = 1.f;
            if (side != 0) {
                const float l = leftShare(p, 0.4f * w);
                sideShare = side > 0 ? l : 1.f - l;
            }
            return move * (band * isThisLip * sideShare);
        });
    }

    /// The cheek below one eye raised.
    Offsets cheekRaise(int side) const
    {
        const cv::Point3f& eye = face_.eye[side];
        const cv::Point3f centre(eye.x + (side == 0 ? 0.006f : -0.006f), eye.y - 0.03f, eye.z + 0.015f);
        Offsets lift = skinMove(body_, centre, {0.025f, 0.022f, 0.03f},
                                [](const cv::Point3f&) { return cv::Point3f(0.f, 0.004f, 0.0015f); });
        addTo(lift, unit(side == 0 ? "eye-left-slit" : "eye-right-slit"), 0.35f);
        return lift;
    }

    /// Both cheeks blown outwards.
    Offsets cheekPuff() const
    {
        const cv::Point3f& m = face_.mouth;
        const float w = face_.mouthHalfWidth;
        Offsets result = zeros(count());
        for (int side = 0; side < 2; ++side) {
            const float sx = side == 0 ? 1.f : -1.f;
            const cv::Point3f centre(sx * (w + 0.016f), m.y + 0.006f, m.z - 0.024f);
            addTo(result, skinMove(body_, centre, {0.034f, 0.034f, 0.038f}, [&](const cv::Point3f& p) {
                      // Outwards from an axis behind the mouth.
                      cv::Point3f out(p.x, 0.f, p.z - (m.z - 0.06f));
                      return out * (0.011f / std::max(length(out), 1e-4f));
                  }));
        }
        // The lips are pushed a little forward and closed.
        addTo(result, skinMove(body_, m, {1.2f * w, 0.018f, 0.02f},
                               [](const cv::Point3f&) { return cv::Point3f(0.f, 0.f, 0.002f); }));
        return result;
    }

    /// The whole mouth moved sideways.
    Offsets mouthShift(float dx) const
    {
        const cv::Point3f& m = face_.mouth;
        const float w = face_.mouthHalfWidth;
        return skinMove(body_, {0.f, m.y, m.z - 0.005f}, {1.9f * w, 0.03f, 0.035f},
                        [dx](const cv::Point3f&) { return cv::Point3f(dx, 0.f, 0.f); });
    }

    Offsets open(float amount) const { return jawOpen(body_, face_, amount); }
    Offsets jawMove(const cv::Point3f& move) const { return jawShift(body_, face_, move); }
    Offsets tongue(const cv::Point3f& move, float power = 2.f) const { return tongueMove(body_, move, power); }

    /// The lower lip drawn up and in beneath the upper teeth.
    Offsets lowerLipTuck() const { return lipBand(true, {0.f, 0.0035f, -0.0045f}, 0); }

private:
    const ExpressionBody& body_;
    Face face_;
    mutable std::map<std::string, Offsets> smoothed_;
};

/// The shapes of `named` in the order of `names`; each name must have its shape.
template <size_t count>
ShapeSet inOrderOf(const std::array<const char*, count>& names, std::map<std::string, Offsets>& named)
{
    ShapeSet set;
    for (const char* name : names) {
        set.names.emplace_back(name);
        set.offsets.push_back(std::move(named.at(name)));
    }
    return set;
}

} // namespace

const std::vector<cv::Point3f>& ExpressionBody::unit(const std::string& name) const
{
    const auto found = std::find(unitNames.begin(), unitNames.end(), name);
    if (found == unitNames.end())
        throw std::runtime_error("the body has no expression unit \"" + name + "\"");
    return units[static_cast<size_t>(found - unitNames.begin())];
}

ExpressionBody loadExpressionBody(const OpenBody& body, const std::string& variant)
{
    ExpressionBody result;
    result.vertices = body.vertices();
    result.parts.assign(result.vertices.size(), FaceRegion::other);
    const std::map<std::string, FaceRegion> partOfMaterial = {{"body", FaceRegion::skin},
                                                              {"helper-upper-teeth", FaceRegion::upperTeeth},
                                                              {"helper-lower-teeth", FaceRegion::lowerTeeth},
                                                              {"helper-tongue", FaceRegion::tongue},
                                                              {"helper-l-eye", FaceRegion::eye},
                                                              {"helper-r-eye", FaceRegion::eye}};
    for (const auto& [name, part] : partOfMaterial)
        for (const int v : verticesOfMaterial(body, body.material(name)))
            if (result.parts[static_cast<size_t>(v)] == FaceRegion::other)
                result.parts[static_cast<size_t>(v)] = part;

    result.skinNeighbours.resize(result.vertices.size());
    const int skin = body.material("body");
    for (const OpenBodyFace& face : body.faces())
        if (face.material == skin)
            for (size_t k = 0; k < face.vertices.size(); ++k) {
                const int a = face.vertices[k], b = face.vertices[(k + 1) % face.vertices.size()];
                result.skinNeighbours[static_cast<size_t>(a)].push_back(b);
                result.skinNeighbours[static_cast<size_t>(b)].push_back(a);
            }
    for (const OpenBodyFace& face : body.faces())
        if (std::all_of(face.vertices.begin(), face.vertices.end(), [&](int v) {
                const FaceRegion part = result.parts[static_cast<size_t>(v)];
                return part == FaceRegion::upperTeeth || part == FaceRegion::lowerTeeth || part == FaceRegion::tongue;
            }))
            result.mouthPartFaces.push_back(face.vertices);
    for (auto& list : result.skinNeighbours) {
        std::sort(list.begin(), list.end());
        list.erase(std::unique(list.begin(), list.end()), list.end());
    }

    const std::string prefix = std::string(unitFolder) + variant + "/";
    for (const std::string& name : body.targetNames())
        if (name.compare(0, prefix.size(), prefix) == 0) {
            result.unitNames.push_back(name.substr(prefix.size()));
            result.units.push_back(body.morphTarget(name));
        }
    if (result.unitNames.empty())
        throw std::runtime_error("the body has no expression units of the variant \"" + variant + "\"");
    return result;
}

/// The front of the teeth and the tongue as the face sees them: the farthest forward z of theirs over each
/// millimetre of x and y (NaN where none lie), for the body moved by `offsets`.
class TeethFront {
public:
    TeethFront(const ExpressionBody& body, const Offsets& offsets)
    {
        // The faces are sampled finer than a cell: the teeth's vertices lie several millimetres apart.
        const auto at = [&](int v) { return body.vertices[static_cast<size_t>(v)] + offsets[static_cast<size_t>(v)]; };
        for (const std::array<int, 4>& face : body.mouthPartFaces)
            for (const auto& [a, b, c] :
                 {std::array{face[0], face[1], face[2]}, std::array{face[0], face[2], face[3]}}) {
                const cv::Point3f pa = at(a), pb = at(b), pc = at(c);
                const float longest = std::max({length(pb - pa), length(pc - pb), length(pa - pc)});
                const int steps = std::max(1, static_cast<int>(std::ceil(longest / (0.5f * side))));
                for (int i = 0; i <= steps; ++i)
                    for (int j = 0; i + j <= steps; ++j) {
                        const float u = static_cast<float>(i) / steps, w = static_cast<float>(j) / steps;
                        add(pa + (pb - pa) * u + (pc - pa) * w);
                    }
            }
    }
    /// NaN where nothing of the mouth lies.
    float at(const cv::Point3f& p) const
    {
        const auto found = cells.find(key(cell(p.x), cell(p.y)));
        return found == cells.end() ? NAN : found->second;
    }

private:
    static constexpr float side = 0.001f;
    /// Each sample stands for the cells around it, so that the front reaches a little past the teeth's edges.
    static constexpr int spread = 1;
    static int cell(float metres) { return static_cast<int>(std::floor(metres / side)); }
    static uint64_t key(int x, int y)
    {
        return (static_cast<uint64_t>(static_cast<uint32_t>(x)) << 32) | static_cast<uint32_t>(y);
    }
    void add(const cv::Point3f& p)
    {
        for (int dy = -spread; dy <= spread; ++dy)
            for (int dx = -spread; dx <= spread; ++dx) {
                const auto [found, added] = cells.try_emplace(key(cell(p.x) + dx, cell(p.y) + dy), p.z);
                if (!added)
                    found->second = std::max(found->second, p.z);
            }
    }
    std::unordered_map<uint64_t, float> cells;
};

/// The skin that lies in front of the teeth or the tongue in the neutral face is kept at least `clearance` in front
/// of them in the shape, alone and together with the jaw fully open (`open`): a lip that a smile draws back would
/// otherwise pass behind the teeth, which then show through it. The push forward is smoothed over the skin, so that
/// the lips keep their shape.
Offsets keepSkinBeforeTeeth(const ExpressionBody& body, const Offsets& shape, const Offsets& open)
{
    constexpr float clearance = 0.003f;
    constexpr int smoothing = 4;
    const TeethFront neutral(body, zeros(body.vertices.size()));
    Offsets both = shape;
    addTo(both, open);
    const TeethFront alone(body, shape), opened(body, both);
    std::vector<float> push(shape.size(), 0.f);
    std::vector<bool> outer(shape.size(), false);
    for (size_t v = 0; v < shape.size(); ++v) {
        if (body.parts[v] != FaceRegion::skin)
            continue;
        const float front = neutral.at(body.vertices[v]);
        if (std::isnan(front) || body.vertices[v].z < front + clearance)
            continue;
        outer[v] = true;
        // Only the skin the shape moves: what the open jaw alone needs is the open jaw's own.
        if (length(shape[v]) < 0.0002f)
            continue;
        const Offsets& withOpen = both;
        for (const auto& [pose, teeth] : {std::pair{&shape, &alone}, std::pair{&withOpen, &opened}}) {
            const cv::Point3f p = body.vertices[v] + (*pose)[v];
            const float z = teeth->at(p);
            if (!std::isnan(z))
                push[v] = std::max(push[v], z + clearance - p.z);
        }
    }
    // Spread the push over the neighbouring outer skin, never lowering it where it is needed.
    for (int i = 0; i < smoothing; ++i) {
        std::vector<float> next = push;
        for (size_t v = 0; v < push.size(); ++v) {
            if (!outer[v] || body.skinNeighbours[v].empty())
                continue;
            float mean = 0;
            for (const int u : body.skinNeighbours[v])
                mean += outer[static_cast<size_t>(u)] ? push[static_cast<size_t>(u)] : 0.f;
            next[v] = std::max(push[v], 0.5f * mean / static_cast<float>(body.skinNeighbours[v].size()));
        }
        push = std::move(next);
    }
    Offsets kept = shape;
    for (size_t v = 0; v < kept.size(); ++v)
        kept[v].z += push[v];
    return kept;
}

ShapeSet composeMobileShapes(const ExpressionBody& body)
{
    const Composer c(body);
    std::map<std::string, Offsets> s;
    s["browDownLeft"] = c.unit("eyebrows-left-down");
    s["browDownRight"] = c.unit("eyebrows-right-down");
    s["browInnerUp"] = c.unit("eyebrows-left-inner-up");
    addTo(s["browInnerUp"], c.unit("eyebrows-right-inner-up"));
    s["browOuterUpLeft"] = c.unit("eyebrows-left-extern-up");
    s["browOuterUpRight"] = c.unit("eyebrows-right-extern-up");
    s["cheekPuff"] = c.cheekPuff();
    s["cheekSquintLeft"] = c.cheekRaise(0);
    s["cheekSquintRight"] = c.cheekRaise(1);
    s["eyeBlinkLeft"] = c.unit("eye-left-closure");
    s["eyeBlinkRight"] = c.unit("eye-right-closure");
    // Looking down the upper lid follows the eye; looking up it lifts. The eyeballs turn on the head.
    s["eyeLookDownLeft"] = scaled(c.unit("eye-left-closure"), 0.3f);
    s["eyeLookDownRight"] = scaled(c.unit("eye-right-closure"), 0.3f);
    s["eyeLookInLeft"] = zeros(c.count());
    s["eyeLookInRight"] = zeros(c.count());
    s["eyeLookOutLeft"] = zeros(c.count());
    s["eyeLookOutRight"] = zeros(c.count());
    s["eyeLookUpLeft"] = scaled(c.unit("eye-left-opened-up"), 0.6f);
    s["eyeLookUpRight"] = scaled(c.unit("eye-right-opened-up"), 0.6f);
    s["eyeSquintLeft"] = scaled(c.unit("eye-left-slit"), 0.6f);
    s["eyeSquintRight"] = scaled(c.unit("eye-right-slit"), 0.6f);
    s["eyeWideLeft"] = c.unit("eye-left-opened-up");
    s["eyeWideRight"] = c.unit("eye-right-opened-up");
    s["jawForward"] = c.jawMove({0.f, 0.f, 0.006f});
    s["jawLeft"] = c.jawMove({0.007f, 0.f, 0.f});
    s["jawOpen"] = c.open(1.f);
    s["jawRight"] = c.jawMove({-0.007f, 0.f, 0.f});
    s["mouthClose"] = c.lowerLipLift({0.f, 0.004f, 0.0015f}, 0.4f);
    s["mouthDimpleLeft"] = scaled(c.half("mouth-retraction", true), 0.8f);
    s["mouthDimpleRight"] = scaled(c.half("mouth-retraction", false), 0.8f);
    s["mouthFrownLeft"] = c.half("mouth-depression", true);
    s["mouthFrownRight"] = c.half("mouth-depression", false);
    s["mouthFunnel"] = c.unit("mouth-protusion");
    s["mouthLeft"] = c.mouthShift(0.008f);
    s["mouthLowerDownLeft"] = c.lipBand(true, {0.f, -0.007f, 0.0015f}, 1);
    s["mouthLowerDownRight"] = c.lipBand(true, {0.f, -0.007f, 0.0015f}, -1);
    s["mouthPressLeft"] = c.half("mouth-compression", true);
    s["mouthPressRight"] = c.half("mouth-compression", false);
    s["mouthPucker"] = c.unit("mouth-pursing");
    s["mouthRight"] = c.mouthShift(-0.008f);
    s["mouthRollLower"] = c.lipBand(true, {0.f, 0.002f, -0.004f}, 0);
    s["mouthRollUpper"] = c.lipBand(false, {0.f, -0.002f, -0.004f}, 0);
    s["mouthShrugLower"] = c.lowerLipLift({0.f, 0.003f, 0.003f}, 1.f);
    s["mouthShrugUpper"] = c.lipBand(false, {0.f, 0.003f, 0.002f}, 0);
    s["mouthSmileLeft"] = scaled(c.half("mouth-corner-puller", true), 1.3f);
    s["mouthSmileRight"] = scaled(c.half("mouth-corner-puller", false), 1.3f);
    s["mouthStretchLeft"] = c.half("mouth-depression-retraction", true);
    s["mouthStretchRight"] = c.half("mouth-depression-retraction", false);
    s["mouthUpperUpLeft"] = c.half("mouth-elevation", true);
    s["mouthUpperUpRight"] = c.half("mouth-elevation", false);
    s["noseSneerLeft"] = c.unit("nose-left-elevation");
    s["noseSneerRight"] = c.unit("nose-right-elevation");
    // The mouth's and the jaw's shapes, alone and with the jaw open.
    s["jawOpen"] = keepSkinBeforeTeeth(body, s["jawOpen"], zeros(c.count()));
    const Offsets open = s["jawOpen"];
    for (auto& [name, offsets] : s)
        if (name.rfind("mouth", 0) == 0 || (name.rfind("jaw", 0) == 0 && name != "jawOpen"))
            offsets = keepSkinBeforeTeeth(body, offsets, open);

    return inOrderOf(mobileShapeNames, s);
}

ShapeSet composeVisemes(const ExpressionBody& body)
{
    const Composer c(body);
    std::map<std::string, Offsets> s;
    const auto mix = [&](std::initializer_list<std::pair<Offsets, float>> parts) {
        Offsets sum = zeros(c.count());
        for (const auto& [offsets, weight] : parts)
            addTo(sum, offsets, weight);
        return sum;
    };
    s["PP"] = mix({{c.unit("mouth-compression"), 0.8f}, {c.lowerLipLift({0.f, 0.001f, 0.001f}, 0.5f), 1.f}});
    s["FF"] = mix({{c.open(0.08f), 1.f}, {c.lowerLipTuck(), 1.f}, {c.unit("mouth-upward-retraction"), 0.25f}});
    s["TH"] = mix({{c.open(0.22f), 1.f}, {c.tongue({0.f, 0.003f, 0.014f}), 1.f}, {c.unit("mouth-retraction"), 0.2f}});
    s["DD"] = mix({{c.open(0.2f), 1.f}, {c.tongue({0.f, 0.006f, -0.001f}), 1.f}, {c.unit("mouth-retraction"), 0.3f}});
    s["kk"] =
        mix({{c.open(0.28f), 1.f}, {c.tongue({0.f, 0.005f, -0.004f}, 0.5f), 1.f}, {c.unit("mouth-retraction"), 0.35f}});
    s["CH"] = mix({{c.open(0.12f), 1.f}, {c.unit("mouth-protusion"), 0.65f}});
    s["SS"] = mix({{c.open(0.06f), 1.f}, {c.unit("mouth-retraction"), 0.7f}, {c.unit("mouth-corner-puller"), 0.15f}});
    s["nn"] = mix({{c.open(0.15f), 1.f}, {c.tongue({0.f, 0.005f, -0.001f}), 1.f}, {c.unit("mouth-compression"), 0.2f}});
    s["RR"] = mix({{c.open(0.18f), 1.f}, {c.unit("mouth-pursing"), 0.4f}, {c.tongue({0.f, 0.003f, -0.004f}), 1.f}});
    s["aa"] = mix({{c.open(0.65f), 1.f}, {c.unit("mouth-retraction"), 0.15f}});
    s["E"] = mix({{c.open(0.35f), 1.f}, {c.unit("mouth-retraction"), 0.6f}});
    s["ih"] = mix({{c.open(0.22f), 1.f}, {c.unit("mouth-corner-puller"), 0.35f}, {c.unit("mouth-retraction"), 0.3f}});
    s["oh"] = mix({{c.open(0.45f), 1.f}, {c.unit("mouth-protusion"), 0.55f}});
    s["ou"] = mix({{c.open(0.12f), 1.f}, {c.unit("mouth-pursing"), 0.85f}});
    s["sil"] = zeros(c.count());
    const Offsets open = keepSkinBeforeTeeth(body, c.open(1.f), zeros(c.count()));
    for (auto& [name, offsets] : s)
        if (name != "sil")
            offsets = keepSkinBeforeTeeth(body, offsets, open);

    return inOrderOf(visemeNames, s);
}

Eyeballs findEyeballs(const MappedHead& head)
{
    constexpr size_t eyeballFaces = 840;
    std::vector<std::vector<std::vector<size_t>>> components;
    findMeshConnectedComponents(head.vertices.size(), head.faces, components);
    Eyeballs eyeballs;
    for (const auto& component : components) {
        if (component.size() != eyeballFaces)
            continue;
        std::vector<size_t> vertices;
        for (const auto& face : component)
            vertices.insert(vertices.end(), face.begin(), face.end());
        std::sort(vertices.begin(), vertices.end());
        vertices.erase(std::unique(vertices.begin(), vertices.end()), vertices.end());
        cv::Point3f centre(0, 0, 0);
        for (const size_t v : vertices)
            centre += head.vertices[v];
        std::vector<size_t>& side = centre.x > 0 ? eyeballs.left : eyeballs.right;
        if (!side.empty())
            throw std::runtime_error("the head has two eyeballs on one side");
        side = std::move(vertices);
    }
    if (eyeballs.left.empty() || eyeballs.right.empty())
        throw std::runtime_error("the head lacks an eyeball of 840 faces on each side");
    return eyeballs;
}

namespace {

/// For every vertex, the nearest vertex with a body vertex (itself when it has one), through the mesh's edges.
std::vector<int> nearestMapped(const MappedHead& head)
{
    const size_t n = head.vertices.size();
    std::vector<std::vector<size_t>> neighbours(n);
    for (const auto& face : head.faces)
        for (size_t k = 0; k < face.size(); ++k) {
            neighbours[face[k]].push_back(face[(k + 1) % face.size()]);
            neighbours[face[(k + 1) % face.size()]].push_back(face[k]);
        }
    std::vector<float> distance(n, std::numeric_limits<float>::max());
    std::vector<int> source(n, -1);
    using Entry = std::pair<float, size_t>;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue;
    for (size_t v = 0; v < n; ++v)
        if (head.bodyVertex[v] >= 0) {
            distance[v] = 0;
            source[v] = static_cast<int>(v);
            queue.emplace(0.f, v);
        }
    while (!queue.empty()) {
        const auto [d, v] = queue.top();
        queue.pop();
        if (d > distance[v])
            continue;
        for (const size_t u : neighbours[v]) {
            const float du = d + length(head.vertices[u] - head.vertices[v]);
            if (du < distance[u]) {
                distance[u] = du;
                source[u] = source[v];
                queue.emplace(du, u);
            }
        }
    }
    return source;
}

/// Offsets that turn the eyeball's vertices about its centre, first about x (down positive), then about y
/// (towards +x positive).
void turnEyeball(const MappedHead& head, const std::vector<size_t>& eyeball, float down, float towardsLeft,
                 std::vector<cv::Point3f>& offsets)
{
    cv::Point3f centre(0, 0, 0);
    for (const size_t v : eyeball)
        centre += head.vertices[v];
    centre *= 1.f / static_cast<float>(eyeball.size());
    const cv::Matx33f rx(1, 0, 0, 0, std::cos(down), -std::sin(down), 0, std::sin(down), std::cos(down));
    const cv::Matx33f ry(std::cos(towardsLeft), 0, std::sin(towardsLeft), 0, 1, 0, -std::sin(towardsLeft), 0,
                         std::cos(towardsLeft));
    const cv::Matx33f r = ry * rx;
    for (const size_t v : eyeball) {
        const cv::Point3f p = head.vertices[v] - centre;
        const cv::Vec3f q = r * cv::Vec3f(p.x, p.y, p.z);
        offsets[v] = cv::Point3f(q[0], q[1], q[2]) - p;
    }
}

} // namespace

ShapeSet gatherOntoHead(const ShapeSet& onBody, const MappedHead& head, const Eyeballs& eyeballs)
{
    if (head.bodyVertex.size() != head.vertices.size())
        throw std::runtime_error("the head's body map does not have one entry per vertex");
    const std::vector<int> source = nearestMapped(head);
    std::vector<bool> isEyeball(head.vertices.size(), false);
    for (const auto* eyeball : {&eyeballs.left, &eyeballs.right})
        for (const size_t v : *eyeball)
            isEyeball[v] = true;

    constexpr float downAngle = 0.40f, upAngle = 0.35f, sideAngle = 0.50f;
    const std::map<std::string, std::pair<int, cv::Point2f>> eyeTurns = {
        {"eyeLookDownLeft", {0, {downAngle, 0.f}}}, {"eyeLookDownRight", {1, {downAngle, 0.f}}},
        {"eyeLookUpLeft", {0, {-upAngle, 0.f}}},    {"eyeLookUpRight", {1, {-upAngle, 0.f}}},
        {"eyeLookInLeft", {0, {0.f, -sideAngle}}},  {"eyeLookInRight", {1, {0.f, sideAngle}}},
        {"eyeLookOutLeft", {0, {0.f, sideAngle}}},  {"eyeLookOutRight", {1, {0.f, -sideAngle}}}};

    ShapeSet set;
    set.names = onBody.names;
    for (size_t s = 0; s < onBody.offsets.size(); ++s) {
        const std::vector<cv::Point3f>& body = onBody.offsets[s];
        std::vector<cv::Point3f> offsets(head.vertices.size(), cv::Point3f(0, 0, 0));
        for (size_t v = 0; v < offsets.size(); ++v) {
            if (isEyeball[v] || source[v] < 0)
                continue;
            const int b = head.bodyVertex[static_cast<size_t>(source[v])];
            if (b < 0 || static_cast<size_t>(b) >= body.size())
                throw std::runtime_error("the head's body map names a vertex that the body does not have");
            offsets[v] = body[static_cast<size_t>(b)];
        }
        const auto turn = eyeTurns.find(onBody.names[s]);
        if (turn != eyeTurns.end())
            turnEyeball(head, turn->second.first == 0 ? eyeballs.left : eyeballs.right, turn->second.second.x,
                        turn->second.second.y, offsets);
        set.offsets.push_back(std::move(offsets));
    }
    return set;
}

} // namespace vendrill::resources
