#include "HeadRun.h"

#include "head_pipeline/NeckSkin.h"

#include "base/Check.h"
#include "utils/geometry.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace vendrill {

namespace {

constexpr size_t jawPoints = 17;
constexpr size_t chinIndex = 8;
/// The jaw's lower edge, from one of its angles to the other; the outline's points above them run up the cheeks.
constexpr size_t jawFrom = 3, jawTo = 13;
/// Round the back the neck begins at the chin's height, where the hair ends: the turn from the jaw's angles, in
/// radians about the axis.
constexpr float backFrom = 0.6f * std::numbers::pi_v<float>, backTo = 0.8f * std::numbers::pi_v<float>;

float smoothstep(float edge0, float edge1, float x)
{
    const float t = std::clamp((x - edge0) / (edge1 - edge0), 0.f, 1.f);
    return t * t * (3.f - 2.f * t);
}

bool isFinite(const cv::Point3f& p)
{
    return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z);
}

/// How far below a point's height its neighbour outward along the jaw may lie, and the chin below the mesh's chin.
constexpr float jawSlack = 0.005f;
/// How far the chin's landmark may lie from the mesh's chin.
constexpr float chinSlack = 0.01f;
/// The cheeks, beside the nose and the mouth: radians about the axis from the face's middle, and how far down from
/// the nose tip towards the chin, in the length between them. Above the nose tip the shadows under the eyes, and
/// beside the chin a beard's stubble and the jaw's shade, would count.
constexpr float cheekFrom = 0.25f, cheekTo = 0.55f, cheekDown = 0.45f;
constexpr size_t minCheekCells = 20;
/// Rows in a run that step mostly towards the axis, not down: the chin's underside, which the rows fan under.
constexpr int undersideRows = 6;
/// Where below the nose tip a chin point may lie (metres).
constexpr float chinPointFrom = 0.02f, chinPointTo = 0.15f;

/// The neck's upper edge as a height (growing downwards) at each angle about the grid's axis: the jaw's lower edge
/// between its angles, their heights beside them, turning to the chin's height round the back. The outline's
/// landmarks are found on a rendering of the head and can fall onto the neck or the far side of the head; a point
/// that does not continue the jaw outwards and upwards from the chin is passed over, and takes its mirror image
/// across the face's middle when that one does.
class NeckEdge {
public:
    NeckEdge(const std::vector<cv::Point3f>& jaw, float meshChin)
    {
        const auto at = [&](size_t i, bool mirrored) {
            const cv::Point3f& p = jaw[mirrored ? jawPoints - 1 - i : i];
            if (!isFinite(p))
                return cv::Point2f(NAN, NAN);
            const float theta = std::atan2(p.x, -p.z);
            return cv::Point2f(mirrored ? -theta : theta, p.y);
        };
        cv::Point2f chin = at(chinIndex, false);
        const bool chinHolds = std::isfinite(chin.x) && std::abs(chin.x) < 0.3f &&
                               (std::isnan(meshChin) || std::abs(chin.y - meshChin) < chinSlack);
        if (!chinHolds) {
            if (std::isnan(meshChin))
                return;
            chin = cv::Point2f(0, meshChin);
        }
        const float lowest = (std::isnan(meshChin) ? chin.y : meshChin) + jawSlack;
        points.push_back(chin);
        for (const int side : {-1, 1}) {
            cv::Point2f last = chin;
            for (size_t step = 1; step <= chinIndex - jawFrom; ++step) {
                const size_t i = side < 0 ? chinIndex - step : chinIndex + step;
                for (const bool mirrored : {false, true}) {
                    const cv::Point2f p = at(i, mirrored);
                    const bool continues = std::isfinite(p.x) && p.x * side > last.x * side &&
                                           std::abs(p.x) < 0.5f * std::numbers::pi_v<float> &&
                                           p.y < last.y + jawSlack && p.y < lowest;
                    if (continues) {
                        points.push_back(p);
                        last = p;
                        break;
                    }
                }
            }
        }
        std::sort(points.begin(), points.end(), byAngle);
        chinHeight = chin.y;
    }

    /// Whether the jaw shows on both sides of the chin.
    bool found() const { return !points.empty() && points.front().x < 0 && points.back().x > 0; }

    float height(float theta) const
    {
        const float back = smoothstep(backFrom, backTo, std::abs(theta));
        const cv::Point2f& end = theta < 0 ? points.front() : points.back();
        if ((theta < 0) == (theta < end.x))
            return end.y + back * (chinHeight - end.y);
        const auto next = std::lower_bound(points.begin(), points.end(), cv::Point2f(theta, 0), byAngle);
        if (next == points.begin())
            return next->y;
        const cv::Point2f& a = *(next - 1);
        const cv::Point2f& b = *next;
        return b.x > a.x ? a.y + (theta - a.x) / (b.x - a.x) * (b.y - a.y) : b.y;
    }

private:
    static bool byAngle(const cv::Point2f& a, const cv::Point2f& b) { return a.x < b.x; }

    float chinHeight = 0;
    std::vector<cv::Point2f> points; ///< (angle, height), by angle
};

} // namespace

FaceHeights frontProfileHeights(const cv::Mat& geometryMap, float chinPoint)
{
    CHECK_EQ(geometryMap.type(), CV_32FC3);
    FaceHeights heights;
    if (geometryMap.rows < undersideRows + 2)
        return heights;
    // The column that faces the camera.
    int front = 0;
    const int middle = geometryMap.rows / 2;
    for (int column = 1; column < geometryMap.cols; ++column)
        if (std::abs(geometryMap.at<cv::Vec3f>(middle, column)[0]) <
            std::abs(geometryMap.at<cv::Vec3f>(middle, front)[0]))
            front = column;
    const auto height = [&](int row) { return geometryMap.at<cv::Vec3f>(row, front)[1]; };
    const auto reach = [&](int row) {
        const cv::Vec3f& cell = geometryMap.at<cv::Vec3f>(row, front);
        return cell[2] * std::cos(cell[0]);
    };
    int nose = 0;
    for (int row = 1; row < geometryMap.rows; ++row)
        if (reach(row) > reach(nose))
            nose = row;
    heights.nose = height(nose);
    for (int row = nose; row + undersideRows < geometryMap.rows; ++row) {
        bool underside = true;
        for (int k = row; k < row + undersideRows && underside; ++k)
            underside = height(k + 1) - height(k) < 0.5f * std::abs(reach(k + 1) - reach(k));
        if (underside) {
            heights.chin = height(row);
            break;
        }
    }
    if (std::isnan(heights.chin) && chinPoint > heights.nose + chinPointFrom &&
        chinPoint < heights.nose + chinPointTo) {
        heights.chin = chinPoint;
        heights.chinFromPoint = true;
    }
    return heights;
}

cv::Mat neckWeights(const cv::Mat& geometryMap, const std::vector<cv::Point3f>& jaw, float ramp)
{
    CHECK_EQ(geometryMap.type(), CV_32FC3);
    CHECK_GT(ramp, 0.f);
    cv::Mat weights = cv::Mat::zeros(geometryMap.size(), CV_32FC1);
    if (jaw.size() != jawPoints)
        return weights;
    const NeckEdge edge(jaw, frontProfileHeights(geometryMap).chin);
    if (!edge.found())
        return weights;
    for (int row = 0; row < geometryMap.rows; ++row)
        for (int column = 0; column < geometryMap.cols; ++column) {
            const cv::Vec3f& cell = geometryMap.at<cv::Vec3f>(row, column);
            const float top = edge.height(cell[0]);
            weights.at<float>(row, column) = smoothstep(top, top + ramp, cell[1]);
        }
    return weights;
}

void paintNeckSkin(cv::Mat& texture, const cv::Rect& gridRect, const cv::Mat& weights, const cv::Scalar& skin)
{
    CHECK_EQ(texture.type(), CV_8UC3);
    CHECK_EQ(weights.type(), CV_32FC1);
    CHECK(gridRect.width % weights.cols == 0 && gridRect.height % weights.rows == 0)
        << "the grid image holds whole blocks of texels a cell";
    const int scale = gridRect.width / weights.cols;
    const int left = gridRect.x, right = gridRect.br().x + gridRect.x;
    const int bottom = std::min(texture.rows, gridRect.br().y + 2 * (gridRect.y));
    for (int y = gridRect.y; y < bottom; ++y) {
        const int row = std::min((y - gridRect.y) / scale, weights.rows - 1);
        cv::Vec3b* pixels = texture.ptr<cv::Vec3b>(y);
        for (int x = 0; x < std::min(right, texture.cols); ++x) {
            const int column = ((x - left + gridRect.width) % gridRect.width) / scale;
            const float w = weights.at<float>(row, column);
            if (w <= 0.f)
                continue;
            for (int c = 0; c < 3; ++c)
                pixels[x][c] = cv::saturate_cast<uchar>((1.f - w) * pixels[x][c] + w * skin[c]);
        }
    }
}

cv::Scalar cheekColour(const cv::Mat& texture, const cv::Rect& gridRect, const cv::Mat& geometryMap,
                       const FaceHeights& face)
{
    CHECK_EQ(texture.type(), CV_8UC3);
    CHECK_EQ(geometryMap.type(), CV_32FC3);
    const cv::Scalar none = cv::Scalar::all(NAN);
    if (!face.found() || gridRect.width % geometryMap.cols != 0)
        return none;
    const int scale = gridRect.width / geometryMap.cols;
    const float top = face.nose, mouth = face.nose + cheekDown * (face.chin - face.nose);
    std::vector<cv::Point3f> colours;
    for (int row = 0; row < geometryMap.rows; ++row)
        for (int column = 0; column < geometryMap.cols; ++column) {
            const cv::Vec3f& cell = geometryMap.at<cv::Vec3f>(row, column);
            const float side = std::abs(cell[0]);
            if (side < cheekFrom || side > cheekTo || cell[1] < top || cell[1] > mouth)
                continue;
            const cv::Point texel(gridRect.x + column * scale + scale / 2, gridRect.y + row * scale + scale / 2);
            if (!cv::Rect(0, 0, texture.cols, texture.rows).contains(texel))
                continue;
            const cv::Vec3b& c = texture.at<cv::Vec3b>(texel);
            colours.emplace_back(c[0], c[1], c[2]);
        }
    if (colours.size() < minCheekCells)
        return none;
    const cv::Point3f median = computeGeometricMedian(colours, 1000, 1e-6f);
    return {median.x, median.y, median.z, 0};
}

void evenNeckSkin(HeadRun& run)
{
    if (run.geometryMap.empty())
        return;
    if (run.meshLandmarks.size() < jawPoints) {
        // Only the routes that need no face points on the mesh get here without them.
        LOG(INFO) << "No face points on the head mesh: the neck keeps the head network's colours";
        return;
    }
    LOG(INFO) << "Evening the neck's skin...";
    cv::Mat& texture = run.mesh.parametrization.texture;
    std::vector<cv::Point3f> jaw(run.meshLandmarks.begin(), run.meshLandmarks.begin() + jawPoints);
    project3dPoints(jaw, run.centringPose.inv(), jaw);
    const float chinPoint = isFinite(jaw[chinIndex]) ? jaw[chinIndex].y : run.fittedChin.y;
    const FaceHeights face = frontProfileHeights(run.geometryMap, chinPoint);
    const cv::Scalar skin = cheekColour(texture, run.layout.faceRect, run.geometryMap, face);
    if (std::isnan(skin[0]))
        throw std::runtime_error("The head mesh shows no cheeks to take the neck's colour from");
    cv::Mat weights = neckWeights(run.geometryMap, jaw);
    // Hair that falls over the neck keeps its colour.
    if (!run.hairVolume.empty())
        weights = weights.mul(1 - run.hairVolume);
    paintNeckSkin(texture, run.layout.faceRect, weights, skin);
    LOG(INFO) << "done.";
}

} // namespace vendrill
