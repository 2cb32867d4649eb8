#include "resources/MeanHead.h"

#include "face_analysis/CanonicLandmarks.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <stdexcept>
#include <string>

namespace vendrill::resources {
namespace {

constexpr int side = headGridSide;
constexpr float pi = std::numbers::pi_v<float>;

/// Grid-frame height of the nose tip and its distance in front of the axis.
constexpr float noseHeight = 0.012f;
constexpr float noseDepth = 0.115f;
/// A morph's nose tip is one of the mean head's skin points this close to its nose tip (metres): the tip's region,
/// short of the lips.
constexpr float noseReach = 0.015f;
/// Height of the level last row.
constexpr float bottomHeight = 0.21f;
/// Skin below this height of the head frame (metres under the eyes) cannot reach the grid.
constexpr float lowestSkin = -0.32f;
/// How much farther from the axis than the row above a row below the nose may reach.
constexpr float neckStep = 0.012f;
/// The neck's width is taken this far below the chin.
constexpr float neckWidthBelowChin = 0.025f;

/// Rows at which the front column meets the features.
constexpr int eyeRow = 95, noseRow = 120, chinRow = 165;
/// Row 4 is the ring the top is smoothed into: its radius.
constexpr int ringRow = 4;
constexpr float ringRadius = 0.01f;

/// Head-crop places of the features (the means of the crop's eye points, its nose tip and chin).
constexpr float cropRightEyeX = 220.73f, cropLeftEyeX = 291.65f, cropEyeY = 194.0f;
constexpr float cropNoseY = 230.11f, cropChinY = 322.04f, cropMiddleX = 256.1f;

float smoothstep(float edge0, float edge1, float x)
{
    const float t = std::clamp((x - edge0) / (edge1 - edge0), 0.f, 1.f);
    return t * t * (3.f - 2.f * t);
}

struct Triangle {
    cv::Vec3f a, b, c;
};

cv::Vec3f toVec(const cv::Point3f& p)
{
    return {p.x, p.y, p.z};
}

/// Head frame (y up, face +z) to grid frame (y down, face -z, axis through x = z = 0).
struct FrameChange {
    float noseY = 0, axisZ = 0;
    cv::Point3f operator()(const cv::Point3f& p) const { return {p.x, noseY - p.y + noseHeight, axisZ - p.z}; }
};

/// Ray along the half-plane of `theta`: from (0, originY, 0), `elevation` above the horizontal.
cv::Vec3f rayDirection(float theta, float elevation)
{
    return {std::cos(elevation) * std::sin(theta), -std::sin(elevation), -std::cos(elevation) * std::cos(theta)};
}

/// Distance along the ray to the triangle, or a negative value. A ray that runs along an edge shared by two
/// triangles hits both: the front column's rays lie in the body's plane of symmetry, where the skin's middle edges
/// are, and rounding would otherwise let such a ray slip between the two halves into the head.
float intersect(const cv::Vec3f& origin, const cv::Vec3f& direction, const Triangle& t)
{
    const cv::Vec3f e1 = t.b - t.a, e2 = t.c - t.a;
    const cv::Vec3f p = direction.cross(e2);
    const float det = e1.dot(p);
    if (std::abs(det) < 1e-12f)
        return -1.f;
    const float inv = 1.f / det;
    const cv::Vec3f s = origin - t.a;
    constexpr float edge = 1e-5f;
    const float u = s.dot(p) * inv;
    if (u < -edge || u > 1.f + edge)
        return -1.f;
    const cv::Vec3f q = s.cross(e1);
    const float v = direction.dot(q) * inv;
    if (v < -edge || u + v > 1.f + edge)
        return -1.f;
    return e2.dot(q) * inv;
}

/// The skin triangles sorted into the grid's columns by the angles they span about the axis.
class SkinCaster {
public:
    explicit SkinCaster(std::vector<Triangle> triangles) : triangles_(std::move(triangles)), columns_(side)
    {
        for (std::size_t i = 0; i < triangles_.size(); ++i) {
            const Triangle& t = triangles_[i];
            std::array<float, 3> angles{};
            bool nearAxis = false;
            for (int k = 0; k < 3; ++k) {
                const cv::Vec3f& p = k == 0 ? t.a : k == 1 ? t.b : t.c;
                nearAxis = nearAxis || std::hypot(p[0], p[2]) < 0.02f;
                angles[k] = std::atan2(p[0], -p[2]);
            }
            float low = *std::min_element(angles.begin(), angles.end());
            float high = *std::max_element(angles.begin(), angles.end());
            if (nearAxis || high - low > pi) {
                // Across the seam at the back, or close to the axis: test it in every column.
                for (auto& column : columns_)
                    column.push_back(i);
                continue;
            }
            const int first = static_cast<int>(std::floor((low / pi + 1.f) * side / 2.f)) - 1;
            const int last = static_cast<int>(std::ceil((high / pi + 1.f) * side / 2.f)) + 1;
            for (int c = first; c <= last; ++c)
                columns_[(c + side) % side].push_back(i);
        }
    }

    /// Outermost hit of the ray of `column` from (0, originY, 0) that lies within `reach` of the axis; where every
    /// hit lies farther, the ray's point at `fallback` from the axis. Nothing when the ray hits no skin.
    std::optional<cv::Point3f> cast(int column, float originY, float elevation,
                                    float reach = std::numeric_limits<float>::max(), float fallback = 0.f) const
    {
        const cv::Vec3f origin(0.f, originY, 0.f);
        const cv::Vec3f direction = rayDirection(headGridTheta(column), elevation);
        const float horizontal = std::hypot(direction[0], direction[2]);
        const float limit = horizontal > 0 ? reach / horizontal : std::numeric_limits<float>::max();
        float best = -1.f;
        bool any = false;
        for (std::size_t i : columns_[column]) {
            const float t = intersect(origin, direction, triangles_[i]);
            any = any || t > 0.f;
            if (t <= limit)
                best = std::max(best, t);
        }
        if (!any)
            return std::nullopt;
        if (best <= 0.f)
            best = horizontal > 0 ? fallback / horizontal : 0.f;
        const cv::Vec3f hit = origin + best * direction;
        return cv::Point3f(hit[0], hit[1], hit[2]);
    }

private:
    std::vector<Triangle> triangles_;
    std::vector<std::vector<std::size_t>> columns_;
};

cv::Point3f meanOf(const std::vector<cv::Point3f>& points, const std::vector<int>& vertices)
{
    cv::Point3f sum(0, 0, 0);
    for (int v : vertices)
        sum += points[v];
    return sum * (1.f / static_cast<float>(vertices.size()));
}

struct HeadOnGrid {
    FrameChange frame;
    HeadFeatures features;
    std::vector<Triangle> skin;
};

/// The open body's nose tip: the foremost skin point near the symmetry plane below its eyes, or -1.
int foremostBelowEyes(const std::vector<cv::Point3f>& p, const std::vector<int>& skin)
{
    int nose = -1;
    for (int v : skin)
        if (std::abs(p[v].x) < 0.004f && p[v].y < 0.f && p[v].y > -0.08f && (nose < 0 || p[v].z > p[nose].z))
            nose = v;
    return nose;
}

HeadOnGrid placeHead(const OpenBody& body, const std::vector<cv::Point3f>& p, const HeadCover& cover = {})
{
    if (p.size() != body.vertices().size())
        throw std::invalid_argument("A morph of the open body needs one point per body vertex");
    const int skinMaterial = body.material("body");
    const std::vector<int> skin = verticesOfMaterial(body, skinMaterial);
    // The nose tip: the foremost of the skin points that lie near the mean head's nose tip on its symmetry plane. A
    // morph moves and scales the head in the body's frame, so a band of heights there would take a lip or a brow.
    const std::vector<cv::Point3f>& mean = body.vertices();
    const int meanNose = foremostBelowEyes(mean, skin);
    int nose = -1;
    for (int v : skin)
        if (meanNose >= 0 && std::abs(mean[v].x) < 0.004f && cv::norm(mean[v] - mean[meanNose]) < noseReach &&
            (nose < 0 || p[v].z > p[nose].z))
            nose = v;
    if (nose < 0)
        throw std::runtime_error("The open body has no nose tip");
    // The chin: the lowest skin point near the symmetry plane less than 5 cm behind the nose tip.
    int chin = -1;
    for (int v : skin)
        if (std::abs(p[v].x) < 0.004f && p[v].z > p[nose].z - 0.05f && p[v].y < p[nose].y &&
            p[v].y > p[nose].y - 0.1f && (chin < 0 || p[v].y < p[chin].y))
            chin = v;
    HeadOnGrid head;
    head.frame = {p[nose].y, p[nose].z - noseDepth};
    head.features.noseTip = head.frame(p[nose]);
    head.features.chin = head.frame(p[chin]);
    head.features.leftEye = head.frame(meanOf(p, verticesOfMaterial(body, body.material("helper-l-eye"))));
    head.features.rightEye = head.frame(meanOf(p, verticesOfMaterial(body, body.material("helper-r-eye"))));

    const int leftEye = body.material("helper-l-eye"), rightEye = body.material("helper-r-eye");
    for (const OpenBodyFace& face : body.faces()) {
        if (face.material != skinMaterial && face.material != leftEye && face.material != rightEye)
            continue;
        bool low = false;
        for (int v : face.vertices)
            low = low || p[v].y < lowestSkin;
        if (low)
            continue;
        const auto corner = [&](int k) { return toVec(head.frame(p[face.vertices[k]])); };
        head.skin.push_back({corner(0), corner(1), corner(2)});
        if (face.vertices[3] != face.vertices[0] && face.vertices[3] != face.vertices[2])
            head.skin.push_back({corner(0), corner(2), corner(3)});
    }
    for (const std::array<int, 3>& t : cover.triangles) {
        const auto corner = [&](int k) { return cover.points.at(static_cast<std::size_t>(t[k])); };
        if (corner(0).y < lowestSkin || corner(1).y < lowestSkin || corner(2).y < lowestSkin)
            continue;
        head.skin.push_back({toVec(head.frame(corner(0))), toVec(head.frame(corner(1))), toVec(head.frame(corner(2)))});
    }
    return head;
}

/// The rays of the rows, as a path through (origin height, elevation): a fan up from inside the skull to the crown,
/// level rays down the face, a fan down under the chin, then level rays down the neck.
struct RayPath {
    std::array<cv::Vec2f, 6> knots;

    cv::Vec2f at(float s) const
    {
        const float t = std::clamp(s, 0.f, 1.f) * (knots.size() - 1);
        const int i = std::min(static_cast<int>(t), static_cast<int>(knots.size()) - 2);
        return knots[i] + (t - i) * (knots[i + 1] - knots[i]);
    }
    /// Over the fan under the chin and its return to level rays, the origin height running evenly from the fan's
    /// origin to the neck's first level ray; elsewhere the origin height.
    float levelAt(float s) const
    {
        const float begin = 2.f / (knots.size() - 1), end = 4.f / (knots.size() - 1);
        if (s <= begin || s >= end)
            return at(s)[0];
        return knots[2][0] + (s - begin) / (end - begin) * (knots[4][0] - knots[2][0]);
    }
};

RayPath rowRays(const HeadFeatures& f)
{
    const float eyes = 0.5f * (f.leftEye.y + f.rightEye.y);
    const float fanUp = eyes - 0.03f, fanDown = f.noseTip.y + 0.035f, neck = 0.16f;
    const float up = 89.6f * pi / 180.f, down = -60.f * pi / 180.f;
    return {{cv::Vec2f(fanUp, up), cv::Vec2f(fanUp, 0.f), cv::Vec2f(fanDown, 0.f), cv::Vec2f(fanDown, down),
             cv::Vec2f(neck, 0.f), cv::Vec2f(bottomHeight, 0.f)}};
}

/// Path parameter per row: rows between the anchors are spread evenly along the path.
std::vector<float> rowParameters(const SkinCaster& caster, const RayPath& path, const HeadFeatures& f)
{
    constexpr int steps = 8192;
    std::vector<cv::Point3f> front(steps + 1);
    for (int i = 0; i <= steps; ++i) {
        const cv::Vec2f ray = path.at(static_cast<float>(i) / steps);
        const auto hit = caster.cast(side / 2, ray[0], ray[1]);
        front[i] = hit ? *hit : cv::Point3f(0, std::numeric_limits<float>::quiet_NaN(), 0);
    }
    const auto firstWhere = [&](auto predicate, const char* what) {
        for (int i = 0; i <= steps; ++i)
            if (!std::isnan(front[i].y) && predicate(front[i]))
                return static_cast<float>(i) / steps;
        throw std::runtime_error(std::string("The mean head's front has no ") + what);
    };
    const float eyes = 0.5f * (f.leftEye.y + f.rightEye.y);
    const std::vector<std::pair<int, float>> anchors{
        {0, 0.f},
        {ringRow, firstWhere([](const cv::Point3f& p) { return std::hypot(p.x, p.z) >= ringRadius; }, "crown")},
        {eyeRow, firstWhere([&](const cv::Point3f& p) { return p.y >= eyes; }, "eyes")},
        {noseRow, firstWhere([&](const cv::Point3f& p) { return p.y >= f.noseTip.y; }, "nose")},
        {chinRow, firstWhere([&](const cv::Point3f& p) { return p.y >= f.chin.y; }, "chin")},
        {side - 1, 1.f}};
    std::vector<float> parameters(side);
    for (std::size_t a = 0; a + 1 < anchors.size(); ++a) {
        const auto [row0, s0] = anchors[a];
        const auto [row1, s1] = anchors[a + 1];
        if (!(s1 > s0))
            throw std::runtime_error("The mean head's features are out of order along its front");
        for (int row = row0; row <= row1; ++row)
            parameters[row] = s0 + (s1 - s0) * static_cast<float>(row - row0) / static_cast<float>(row1 - row0);
    }
    return parameters;
}

/// Cells that no ray hit take the mean of their hit neighbours in the row, as far round either way. A cell that no
/// such pair surrounds refuses the head: its row is hit on less than half its round, because the skin there lies
/// behind the axis, as a neck set far back under a forward face does below the chin.
void fillMisses(std::vector<std::optional<cv::Point3f>>& hits)
{
    for (int row = 0; row < side; ++row) {
        for (int column = 0; column < side; ++column) {
            if (hits[row * side + column])
                continue;
            for (int reach = 1; reach < side / 2; ++reach) {
                const auto& before = hits[row * side + (column - reach + side) % side];
                const auto& after = hits[row * side + (column + reach) % side];
                if (!before || !after)
                    continue;
                // Keep the cell's own angle: average the heights and the radii.
                const float r = 0.5f * (std::hypot(before->x, before->z) + std::hypot(after->x, after->z));
                const float theta = headGridTheta(column);
                hits[row * side + column] =
                    cv::Point3f(r * std::sin(theta), 0.5f * (before->y + after->y), -r * std::cos(theta));
                break;
            }
            if (!hits[row * side + column])
                throw std::runtime_error("Row " + std::to_string(row) +
                                         " of the head's grid has misses that its hits do not surround");
        }
    }
}

/// Colours are taken from an ellipse well inside the head's outline, and below the cheeks from the crop's jaw line, a
/// few pixels inside it: the chin and the jaw end at skin or the neck's shadow, seldom at the background, and an
/// ellipse that passed inside them would leave the chin's lower part to be painted by the neck's colour. Crop
/// pixels.
constexpr float centreY = 202.f, halfHeight = 114.f, halfWidth = 70.f, jawMargin = 4.f;

/// Orthographic view of the aligned crop, fitted to the features: grid frame (metres) to crop pixels.
struct CropView {
    explicit CropView(const HeadFeatures& features)
        : f(features), metresPerPixelX((f.leftEye.x - f.rightEye.x) / (cropLeftEyeX - cropRightEyeX)),
          eyes(0.5f * (f.leftEye.y + f.rightEye.y))
    {}

    /// Heights map piecewise linearly through the eyes, the nose tip and the chin.
    float cropY(float y) const
    {
        if (y < f.noseTip.y)
            return cropNoseY + (y - f.noseTip.y) * (cropNoseY - cropEyeY) / (f.noseTip.y - eyes);
        return cropNoseY + (y - f.noseTip.y) * (cropChinY - cropNoseY) / (f.chin.y - f.noseTip.y);
    }

    cv::Point2f operator()(const cv::Point3f& p) const
    {
        return cv::Point2f(cropMiddleX + p.x / metresPerPixelX, cropY(p.y));
    }

    const HeadFeatures& f;
    float metresPerPixelX;
    float eyes;
};

/// The places of the crop that may be sampled: inside the ellipse, or inside the jaw line by its margin.
class SampleRegion {
public:
    explicit SampleRegion(const cv::Mat& canonic)
    {
        for (int i = 4; i <= 12; ++i)
            jaw_.emplace_back(canonic.at<float>(i, 0), canonic.at<float>(i, 1));
    }

    /// How far a place lies inside the jaw line (negative outside).
    float jawDepth(const cv::Point2f& q) const { return static_cast<float>(cv::pointPolygonTest(jaw_, q, true)); }

    /// How far a place lies inside the places that may be sampled (in pixels, roughly).
    float depthInside(const cv::Point2f& q) const { return std::max(ellipseDepth(q), jawDepth(q) - jawMargin); }

    /// The nearest place that may be sampled.
    cv::Point2f clampInside(cv::Point2f q) const
    {
        if (depthInside(q) >= 0.f)
            return q;
        const cv::Point2f alongJaw = jawClamp(q);
        cv::Point2f inEllipse = q;
        inEllipse.y = std::clamp(q.y, centreY - halfHeight, centreY + halfHeight);
        const float t = (inEllipse.y - centreY) / halfHeight;
        const float half = halfWidth * std::sqrt(std::max(0.f, 1.f - t * t));
        inEllipse.x = std::clamp(q.x, cropMiddleX - half, cropMiddleX + half);
        return cv::norm(alongJaw - q) < cv::norm(inEllipse - q) ? alongJaw : inEllipse;
    }

private:
    /// The nearest place that lies the margin inside the jaw line.
    cv::Point2f jawClamp(const cv::Point2f& q) const
    {
        cv::Point2f nearest = jaw_.front();
        float best = std::numeric_limits<float>::max();
        for (std::size_t i = 0; i < jaw_.size(); ++i) {
            const cv::Point2f a = jaw_[i], b = jaw_[(i + 1) % jaw_.size()];
            const cv::Point2f ab = b - a;
            const float t = std::clamp((q - a).dot(ab) / ab.dot(ab), 0.f, 1.f);
            const cv::Point2f on = a + t * ab;
            const float d = static_cast<float>(cv::norm(q - on));
            if (d < best)
                best = d, nearest = on;
        }
        if (best < 1e-4f)
            return q;
        const cv::Point2f inward = (jawDepth(q) >= 0 ? q - nearest : nearest - q) * (1.f / best);
        return nearest + jawMargin * inward;
    }

    static float ellipseDepth(const cv::Point2f& q)
    {
        const float u = (q.x - cropMiddleX) / halfWidth, v = (q.y - centreY) / halfHeight;
        return (1.f - std::sqrt(u * u + v * v)) * halfWidth;
    }

    std::vector<cv::Point2f> jaw_;
};

/// The crop's nose, eyes and mouth. (The brows' outer ends nearly touch the outline: the path passes them.)
std::vector<cv::Point2f> cropFeatures(const cv::Mat& canonic)
{
    std::vector<cv::Point2f> features;
    for (int i = 27; i < 68; ++i)
        features.emplace_back(canonic.at<float>(i, 0), canonic.at<float>(i, 1));
    return features;
}

/// Cells the camera does not see take their colours from a path around the face, between its outline and its
/// features (the crop's canonical eye corners, mouth corners and jaw): from the crown, where hair or a hat is likelier
/// than skin, by the temple, beside the eye and the cheek, past the mouth's corner to the chin. The path runs from -1
/// (crown) to 1 (chin), its points as offsets from the crop's middle for the image's left half; the right half
/// mirrors it.
struct PathPoint {
    float at;
    cv::Point2f offset;
};
const std::array<PathPoint, 9> hiddenPath{{{-1.f, {0.f, 125.f}},
                                           {-0.8f, {-30.f, 130.f}},
                                           {-0.6f, {-48.f, 140.f}},
                                           {-0.35f, {-60.f, 170.f}},
                                           {-0.1f, {-63.f, 200.f}},
                                           {0.2f, {-58.f, 240.f}},
                                           {0.5f, {-50.f, 268.f}},
                                           {0.75f, {-36.f, 290.f}},
                                           {1.f, {0.f, 304.f}}}};
/// Where on the path the temple and the jaw's corner lie.
constexpr float templeAt = -0.6f, jawAt = 0.5f;

/// The crop place of a point on the path, on the left half of the image (`sideSign` -1) or the right (1).
cv::Point2f onPath(float at, float sideSign)
{
    const auto& path = hiddenPath;
    std::size_t k = 1;
    while (k + 1 < path.size() && path[k].at < at)
        ++k;
    const float t = std::clamp((at - path[k - 1].at) / (path[k].at - path[k - 1].at), 0.f, 1.f);
    const cv::Point2f offset = path[k - 1].offset + t * (path[k].offset - path[k - 1].offset);
    return cv::Point2f(cropMiddleX - sideSign * offset.x, offset.y);
}

/// The point of the path between the temple and the mouth's corner at a crop height.
float pathAtHeight(float y)
{
    const auto& path = hiddenPath;
    std::size_t k = 1;
    while (path[k].at <= templeAt)
        ++k;
    y = std::clamp(y, path[k - 1].offset.y, 268.f);
    while (path[k].at < jawAt && path[k].offset.y < y)
        ++k;
    const float t = (y - path[k - 1].offset.y) / (path[k].offset.y - path[k - 1].offset.y);
    return std::clamp(path[k - 1].at + t * (path[k].at - path[k - 1].at), templeAt, jawAt);
}

/// A grid point; rows are clamped at the ends and columns wrap round the head.
const cv::Point3f& gridPoint(const HeadGrid& grid, int row, int column)
{
    return grid.points[std::clamp(row, 0, side - 1) * side + (column + side) % side];
}

/// How much each cell faces the camera, and how much it belongs to the neck (or the jaw's underside, which faces
/// down).
struct CellMaps {
    cv::Mat facing, neck;
};

/// Smooths a map over neighbouring cells, round the head across the seam at the back, so that a bumpy surface does
/// not make its places jump.
void smoothRoundTheHead(cv::Mat& map)
{
    constexpr int reach = 4;
    cv::Mat wrapped;
    cv::copyMakeBorder(map, wrapped, 0, 0, reach, reach, cv::BORDER_WRAP);
    cv::blur(wrapped, wrapped, cv::Size(2 * reach + 1, 2 * reach + 1), cv::Point(-1, -1), cv::BORDER_REPLICATE);
    wrapped(cv::Rect(reach, 0, side, side)).copyTo(map);
}

CellMaps cellMaps(const HeadGrid& grid, const HeadFeatures& f, const CropView& view, const SampleRegion& region)
{
    CellMaps maps{cv::Mat(side, side, CV_32F), cv::Mat(side, side, CV_32F)};
    // The underside of the jaw begins a little above the chin's lowest point: above it, the chin's front, which
    // slopes down and back below the lip, still shows in the photo.
    const float jawLine = f.chin.y - 0.012f;
    for (int row = 0; row < side; ++row)
        for (int column = 0; column < side; ++column) {
            const cv::Point3f across = gridPoint(grid, row, column + 1) - gridPoint(grid, row, column - 1);
            const cv::Point3f down = gridPoint(grid, row + 1, column) - gridPoint(grid, row - 1, column);
            cv::Point3f normal = down.cross(across);
            const float length = std::sqrt(normal.dot(normal));
            normal = length > 0 ? normal * (1.f / length) : cv::Point3f(0, 0, 0);
            // The camera looks along +z from in front of the face.
            maps.facing.at<float>(row, column) = smoothstep(0.08f, 0.4f, -normal.z);
            const cv::Point3f p = gridPoint(grid, row, column);
            // Only the jaw faces down in front; the skull's underside at the back stays with the head.
            const float front = std::max(0.f, std::cos(headGridTheta(column)));
            // What the photo shows well inside the jaw line is the chin, however much it faces down.
            const float underJaw = 1.f - smoothstep(0.f, 8.f, region.jawDepth(view(p)));
            maps.neck.at<float>(row, column) =
                std::max(smoothstep(f.chin.y, f.chin.y + 0.012f, p.y),
                         p.y > jawLine ? front * underJaw * smoothstep(0.4f, 0.75f, normal.y) : 0.f);
        }
    smoothRoundTheHead(maps.facing);
    smoothRoundTheHead(maps.neck);
    return maps;
}

/// Where a cell the camera does not see takes its colour. At the sides a hidden cell sits by the temple; below the
/// nose, on the path at the height where it is seen, down to the mouth's corner, so that it turns from its seen place
/// to its hidden one sideways, by the face's edge, and not across the face. Towards the back, hidden head cells rise
/// to the crown and hidden neck cells fall to the chin. Moving along the path rather than across the face, a sample
/// never paints a feature it passes over onto the head. `theta` is the cell's angle from the front, 0 to pi, `seenY`
/// the crop height of its seen place and `y` its height in the grid frame.
cv::Point2f hiddenPlace(float theta, float sideSign, float neck, float seenY, float y, const HeadFeatures& f)
{
    // Towards the back, and towards the front where the two halves of the path meet as well, the samples go to the
    // path's ends on the middle line, so that neither half's colours end in a seam.
    const float ends = std::max(smoothstep(0.5f * pi, pi, theta), 1.f - smoothstep(0.f, 0.3f * pi, theta));
    // Above the mouth the sides take the temple's colour, which is hair more often than not.
    const float sideAt =
        templeAt + smoothstep(cropNoseY + 20.f, cropNoseY + 45.f, seenY) * (pathAtHeight(seenY) - templeAt);
    const float headAt = sideAt + ends * (-1.f - sideAt);
    const float neckAt = jawAt + ends * (1.f - jawAt);
    // Between the crown and the chin lies the face, which a hidden cell must not cross. In front, hidden cells below
    // the nose (under the jaw) belong to the neck's part of the path; at the back, where each half would go round
    // its own side of the face, the hair ends at once where the neck begins.
    const float frontness = 1.f - smoothstep(0.1f * pi, 0.25f * pi, theta);
    const float backness = smoothstep(0.6f * pi, 0.8f * pi, theta);
    const float neckPart = (1.f - backness) * neck + backness * smoothstep(0.45f, 0.55f, neck);
    const float low = std::max(neckPart, frontness * smoothstep(f.noseTip.y, f.noseTip.y + 0.01f, y));
    return onPath((1.f - low) * headAt + low * neckAt, sideSign);
}

/// Where a cell the camera sees takes its colour: its place `face` in the region that may be sampled, and for the
/// neck in front the skin of the chin, since a photo's neck is often in shadow or covered. A cell that turns away
/// from the camera is seen where the head's outline lies in the photo, where hair, glasses or the background meet:
/// it is seen a little inside, so that its colour can be blurred.
cv::Point2f seenPlace(const cv::Point2f& q, const cv::Point2f& face, float facing, float neck)
{
    const float chinSampleY = hiddenPath.back().offset.y;
    constexpr float neckSampleHalfWidth = 20.f, neckSpread = 0.3f;
    const cv::Point2f frontNeck(
        cropMiddleX + std::clamp(neckSpread * (q.x - cropMiddleX), -neckSampleHalfWidth, neckSampleHalfWidth),
        chinSampleY);
    const cv::Point2f inside =
        cv::Point2f(cropMiddleX, centreY) + (1.f - 0.15f * (1.f - facing)) * (face - cv::Point2f(cropMiddleX, centreY));
    return (1.f - neck) * inside + neck * frontNeck;
}

/// Blur where the colour is only a guess, but never so far that the taps leave the region that may be sampled, nor
/// so far that they reach a feature the cell does not show.
float sampleBlur(const cv::Point2f& sample, const cv::Point2f& moved, float facing, float neck,
                 const SampleRegion& region, const std::vector<cv::Point2f>& features)
{
    // How near the taps of a hidden cell may come to a feature.
    constexpr float featureMargin = 4.f;
    const float blur = 0.5f + 20.f * (1.f - facing) + 4.f * neck + 0.2f * std::sqrt(moved.dot(moved));
    float clear = std::numeric_limits<float>::max();
    for (const cv::Point2f& feature : features) {
        const cv::Point2f d = sample - feature;
        clear = std::min(clear, std::sqrt(d.dot(d)));
    }
    const float reach = std::max(0.5f, (clear - featureMargin) / 1.5f);
    return std::clamp(std::min(0.7f * region.depthInside(sample) - 1.f, reach), 0.f, blur);
}

struct CellSample {
    cv::Point2f sample;
    float blur = 0;
};

/// The sample and blur of one cell: its seen and hidden places blended by how much it faces the camera.
CellSample routeCell(const HeadGrid& grid, int row, int column, const HeadFeatures& f, const CropView& view,
                     const SampleRegion& region, const CellMaps& maps, const std::vector<cv::Point2f>& features)
{
    const cv::Point3f p = gridPoint(grid, row, column);
    const float neck = maps.neck.at<float>(row, column);
    const float sideSign = column < side / 2 ? -1.f : 1.f;
    const cv::Point2f q = view(p);
    // A cell seen outside the outline of the places that may be sampled would take the colour of the outline's
    // nearest place, and every cell beyond it in the row the same one: a streak. Such cells take their colours as
    // hidden ones do.
    const float facing =
        maps.facing.at<float>(row, column) * (1.f - smoothstep(0.f, 10.f, -region.depthInside(q) / 0.9f));
    const cv::Point2f face = region.clampInside(q);
    const cv::Point2f hidden = hiddenPlace(std::abs(headGridTheta(column)), sideSign, neck, face.y, p.y, f);
    const cv::Point2f sample = facing * seenPlace(q, face, facing, neck) + (1.f - facing) * hidden;
    return {sample, sampleBlur(sample, face - q, facing, neck, region, features)};
}

} // namespace

HeadFeatures meanHeadFeatures(const OpenBody& body)
{
    return headFeatures(body, body.vertices());
}

HeadGrid meanHeadGrid(const OpenBody& body)
{
    return headGrid(body, body.vertices());
}

HeadFeatures headFeatures(const OpenBody& body, const std::vector<cv::Point3f>& vertices)
{
    return placeHead(body, vertices).features;
}

std::vector<cv::Point3f> inGridFrame(const OpenBody& body, const std::vector<cv::Point3f>& vertices)
{
    const FrameChange frame = placeHead(body, vertices).frame;
    std::vector<cv::Point3f> moved;
    moved.reserve(vertices.size());
    for (const cv::Point3f& v : vertices)
        moved.push_back(frame(v));
    return moved;
}

std::vector<cv::Point3f> inGridFrame(const OpenBody& body, const std::vector<cv::Point3f>& vertices,
                                     const std::vector<cv::Point3f>& others)
{
    const FrameChange frame = placeHead(body, vertices).frame;
    std::vector<cv::Point3f> moved;
    moved.reserve(others.size());
    for (const cv::Point3f& v : others)
        moved.push_back(frame(v));
    return moved;
}

HeadGrid headGrid(const OpenBody& body, const std::vector<cv::Point3f>& vertices, const HeadCover& cover)
{
    HeadOnGrid head = placeHead(body, vertices, cover);
    const SkinCaster caster(std::move(head.skin));
    const RayPath path = rowRays(head.features);
    const std::vector<float> parameters = rowParameters(caster, path, head.features);
    std::vector<std::optional<cv::Point3f>> hits(side * side);
    std::vector<float> neckWidth(side, std::numeric_limits<float>::max());
    for (int row = 0; row < side; ++row) {
        const cv::Vec2f ray = path.at(parameters[row]);
        // The fan under the chin is for the front: towards the sides and the back the rays turn level, at heights
        // spread evenly down the fan's part of the path, so that they neither run into the shoulders nor bunch.
        const auto front = caster.cast(side / 2, ray[0], ray[1]);
        const float frontHeight = front ? front->y : ray[0];
        const float level = path.levelAt(parameters[row]);
        for (int column = 0; column < side; ++column) {
            float originY = ray[0], elevation = ray[1];
            if (elevation < 0.f) {
                const float c = std::max(0.f, std::cos(headGridTheta(column)));
                const float w = c * c;
                originY = w * ray[0] + (1.f - w) * level;
                elevation = w * ray[1];
            }
            // Below the nose a row may not reach much farther out than the row above: the neck does not run on
            // into the shoulders but keeps its last radius.
            // Under the jaw the neck may not grow past its width there.
            const auto& above = row > noseRow ? hits[(row - 1) * side + column] : std::nullopt;
            const float previous = above ? std::hypot(above->x, above->z) : 0.f;
            if (std::max(frontHeight, originY) < head.features.chin.y + neckWidthBelowChin)
                neckWidth[column] = previous + neckStep;
            const float reach = std::min(previous + neckStep, neckWidth[column]);
            hits[row * side + column] = above
                                            ? caster.cast(column, originY, elevation, reach, std::min(previous, reach))
                                            : caster.cast(column, originY, elevation);
        }
    }
    fillMisses(hits);
    HeadGrid grid;
    grid.points.reserve(hits.size());
    for (const auto& hit : hits)
        grid.points.push_back(*hit);
    routeHeadSamples(grid, head.features);
    return grid;
}

void routeHeadSamples(HeadGrid& grid, const HeadFeatures& f)
{
    if (grid.points.size() != static_cast<std::size_t>(side * side))
        throw std::invalid_argument("The head grid's samples need its 256 x 256 points, not " +
                                    std::to_string(grid.points.size()));
    const CropView view(f);
    const cv::Mat canonic = getCanonicLandmarks_head({headCropSide, headCropSide});
    const SampleRegion region(canonic);
    const std::vector<cv::Point2f> features = cropFeatures(canonic);
    const CellMaps maps = cellMaps(grid, f, view, region);
    grid.samples.assign(grid.points.size(), {});
    grid.blur.assign(grid.points.size(), 0.f);
    for (int row = 0; row < side; ++row)
        for (int column = 0; column < side; ++column) {
            const CellSample routed = routeCell(grid, row, column, f, view, region, maps, features);
            const int cell = row * side + column;
            grid.samples[cell] = routed.sample;
            grid.blur[cell] = routed.blur;
        }
}

} // namespace vendrill::resources
