#include "resources/HeadShapeModes.h"

#include "resources/HeadTemplate.h"
#include "resources/MeanHead.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>
#include <tuple>

namespace vendrill::resources {
namespace {

/// A local target is drawn for a training head with chance 0.3 at a weight up to 1: about this spread.
constexpr float localSpread = 0.32f;
/// A race target is drawn at up to 0.6 on every head, one of several.
constexpr float raceSpread = 0.2f;
/// Below this height (head frame) the body is no longer the head's.
constexpr float lowestHead = -0.32f;
/// Each cell follows the body vertices nearest to it, weighted by their inverse distance.
constexpr int followedVertices = 4;
constexpr float bucketSide = 0.01f;
/// The neck keeps the mean head's below the chin: the cells' changes fade out between these rows, so that the
/// bottom row stays level where the head is cut.
constexpr int neckFadeFrom = 175, neckFadeTo = 215;

bool startsWith(const std::string& s, const std::string& prefix)
{
    return s.compare(0, prefix.size(), prefix) == 0;
}

/// The head frame's change as the grid frame sees it (y downwards, the face towards -z).
cv::Point3f toGridFrame(const cv::Point3f& d)
{
    return {d.x, -d.y, -d.z};
}

/// Nearest points by buckets of a fixed side.
class NearestPoints {
public:
    explicit NearestPoints(const std::vector<cv::Point3f>& points) : points(points)
    {
        for (size_t i = 0; i < points.size(); ++i)
            buckets[key(points[i])].push_back(static_cast<int>(i));
    }

    /// The `count` nearest, searched in growing shells of buckets.
    std::vector<std::pair<float, int>> nearest(const cv::Point3f& p, int count) const
    {
        std::vector<std::pair<float, int>> found;
        const auto [x, y, z] = key(p);
        for (int reach = 1; reach < 64; ++reach) {
            found.clear();
            for (int dx = -reach; dx <= reach; ++dx)
                for (int dy = -reach; dy <= reach; ++dy)
                    for (int dz = -reach; dz <= reach; ++dz) {
                        const auto bucket = buckets.find({x + dx, y + dy, z + dz});
                        if (bucket == buckets.end())
                            continue;
                        for (int i : bucket->second)
                            found.push_back({static_cast<float>(cv::norm(points[size_t(i)] - p)), i});
                    }
            std::sort(found.begin(), found.end());
            // Within the shell's inner radius the order is final.
            if (static_cast<int>(found.size()) >= count && found[size_t(count) - 1].first <= (reach - 1) * bucketSide) {
                found.resize(size_t(count));
                return found;
            }
        }
        if (static_cast<int>(found.size()) < count)
            throw std::runtime_error("Too few head vertices near a grid cell");
        found.resize(size_t(count));
        return found;
    }

private:
    using Key = std::tuple<int, int, int>;
    static Key key(const cv::Point3f& p)
    {
        return {static_cast<int>(std::floor(p.x / bucketSide)), static_cast<int>(std::floor(p.y / bucketSide)),
                static_cast<int>(std::floor(p.z / bucketSide))};
    }
    const std::vector<cv::Point3f>& points;
    std::map<Key, std::vector<int>> buckets;
};

} // namespace

std::vector<std::string> headShapeTargets(const OpenBody& body)
{
    static const char* groups[] = {"head/", "nose/", "chin/", "cheek/", "forehead/", "eyes/", "mouth/", "eyebrows/"};
    std::vector<std::string> names;
    for (const std::string& name : body.targetNames()) {
        bool take = false;
        for (const char* group : groups)
            take = take || startsWith(name, group);
        if (startsWith(name, "head/head-trans-") || startsWith(name, "head/head-angle-"))
            take = false;
        const bool adult = name.find("-young") != std::string::npos || name.find("-old") != std::string::npos;
        if (startsWith(name, "macrodetails/") && !startsWith(name, "macrodetails/universal-") && adult &&
            std::count(name.begin(), name.end(), '/') == 1)
            take = true;
        if (take)
            names.push_back(name);
    }
    return names;
}

HeadShapeModes buildHeadShapeModes(const OpenBody& body, const HeadGrid& meanGrid, int count)
{
    const int cells = static_cast<int>(meanGrid.points.size());
    if (cells != headGridSide * headGridSide)
        throw std::invalid_argument("The head shape modes need the whole head grid");
    // The head's vertices: its skin and eyeballs.
    std::vector<char> used(body.vertices().size(), 0);
    const std::array<int, 3> materials{body.material("body"), body.material("helper-l-eye"),
                                       body.material("helper-r-eye")};
    for (const OpenBodyFace& face : body.faces())
        if (std::find(materials.begin(), materials.end(), face.material) != materials.end())
            for (int v : face.vertices)
                used[size_t(v)] = 1;
    std::vector<int> head;
    for (size_t v = 0; v < used.size(); ++v)
        if (used[v] && body.vertices()[v].y > lowestHead)
            head.push_back(static_cast<int>(v));
    for (int v : landmarkBodyVertices)
        if (v >= 0 && !used[size_t(v)])
            throw std::runtime_error("A face point's body vertex is not on the head's skin");

    // One row per target: its change of the head's vertices, less their mean shift, which the camera takes.
    const std::vector<std::string> names = headShapeTargets(body);
    if (static_cast<int>(names.size()) < count)
        throw std::runtime_error("The open body has only " + std::to_string(names.size()) + " head targets");
    const int columns = static_cast<int>(head.size()) * 3;
    cv::Mat_<double> data(static_cast<int>(names.size()), columns);
    for (size_t t = 0; t < names.size(); ++t) {
        const BodyOffsets offsets = body.morphTarget(names[t]);
        const float spread = startsWith(names[t], "macrodetails/") ? raceSpread : localSpread;
        cv::Point3d shift(0, 0, 0);
        for (int v : head)
            shift += cv::Point3d(offsets[size_t(v)]);
        shift *= 1.0 / static_cast<double>(head.size());
        for (size_t i = 0; i < head.size(); ++i) {
            const cv::Point3d d = (cv::Point3d(offsets[size_t(head[i])]) - shift) * spread;
            data(static_cast<int>(t), static_cast<int>(3 * i)) = d.x;
            data(static_cast<int>(t), static_cast<int>(3 * i + 1)) = d.y;
            data(static_cast<int>(t), static_cast<int>(3 * i + 2)) = d.z;
        }
    }
    // Principal modes through the targets' Gram matrix; mode k = data^T u_k has the spread of its eigenvalue.
    cv::Mat_<double> values, vectors;
    cv::eigen(cv::Mat_<double>(data * data.t()), values, vectors);
    const cv::Mat_<double> modeRows = vectors.rowRange(0, count) * data; // count x columns

    // Per cell, the nearest head vertices of the mean head in the grid frame.
    const std::vector<cv::Point3f> inGrid = inGridFrame(body, body.vertices());
    std::vector<cv::Point3f> headPoints;
    for (int v : head)
        headPoints.push_back(inGrid[size_t(v)]);
    const NearestPoints nearest(headPoints);
    std::vector<std::array<std::pair<float, int>, followedVertices>> follows(static_cast<size_t>(cells));
    for (int cell = 0; cell < cells; ++cell) {
        const auto found = nearest.nearest(meanGrid.points[size_t(cell)], followedVertices);
        float total = 0;
        std::array<std::pair<float, int>, followedVertices> weights;
        for (int j = 0; j < followedVertices; ++j) {
            const float w = 1.f / std::max(found[size_t(j)].first, 1e-4f);
            weights[size_t(j)] = {w, found[size_t(j)].second};
            total += w;
        }
        for (auto& w : weights)
            w.first /= total;
        follows[size_t(cell)] = weights;
    }
    std::vector<int> indexOf(body.vertices().size(), -1);
    for (size_t i = 0; i < head.size(); ++i)
        indexOf[size_t(head[i])] = static_cast<int>(i);

    HeadShapeModes modes;
    modes.modes = count;
    modes.cells = cells;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (int v : landmarkBodyVertices)
        modes.meanLandmarks.push_back(v >= 0 ? inGrid[size_t(v)] : cv::Point3f(nan, nan, nan));
    modes.landmarkChanges.assign(size_t(count) * headShapeLandmarks, cv::Point3f(0, 0, 0));
    modes.cellChanges.assign(size_t(count) * size_t(cells), cv::Point3f(0, 0, 0));
    for (int k = 0; k < count; ++k) {
        const double* row = modeRows.ptr<double>(k);
        const auto change = [row](int i) {
            return toGridFrame(cv::Point3f(static_cast<float>(row[3 * i]), static_cast<float>(row[3 * i + 1]),
                                           static_cast<float>(row[3 * i + 2])));
        };
        for (int i = 0; i < headShapeLandmarks; ++i)
            if (landmarkBodyVertices[size_t(i)] >= 0)
                modes.landmarkChanges[size_t(k) * headShapeLandmarks + size_t(i)] =
                    change(indexOf[size_t(landmarkBodyVertices[size_t(i)])]);
        for (int cell = 0; cell < cells; ++cell) {
            cv::Point3f d(0, 0, 0);
            for (const auto& [w, i] : follows[size_t(cell)])
                d += w * change(i);
            const float t = std::clamp(static_cast<float>(cell / headGridSide - neckFadeFrom) /
                                           static_cast<float>(neckFadeTo - neckFadeFrom),
                                       0.f, 1.f);
            modes.cellChanges[size_t(k) * size_t(cells) + size_t(cell)] = d * (1.f - t * t * (3.f - 2.f * t));
        }
    }
    return modes;
}

} // namespace vendrill::resources
