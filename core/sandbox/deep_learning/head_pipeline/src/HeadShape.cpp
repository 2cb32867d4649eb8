#include "head_pipeline/HeadShape.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numbers>
#include <stdexcept>

namespace vendrill {

namespace {

constexpr char magic[4] = {'P', 'L', 'H', 'S'};
constexpr std::int32_t version = 1;
constexpr int outerEyes[2] = {36, 45};
/// The jaw's outline points of the image's left side (the person's right) and of its right side.
constexpr int leftOutline[2] = {0, 5}, rightOutline[2] = {11, 16};

bool isFinite(const cv::Point3f& p)
{
    return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z);
}

template <typename T>
void append(std::string& out, const T* values, size_t count)
{
    out.append(reinterpret_cast<const char*>(values), count * sizeof(T));
}

class Reader {
public:
    explicit Reader(const std::string& bytes) : bytes(bytes) {}
    template <typename T>
    void read(T* values, size_t count)
    {
        const size_t size = count * sizeof(T);
        if (bytes.size() - at < size)
            throw std::runtime_error("The head shape modes are cut short");
        std::memcpy(values, bytes.data() + at, size);
        at += size;
    }
    bool atEnd() const { return at == bytes.size(); }

private:
    const std::string& bytes;
    size_t at = 0;
};

/// The 3 x K change of a point's position per coefficient.
using PointJacobian = cv::Mat_<double>;

struct Correspondence {
    cv::Point3d base;
    PointJacobian changes; // 3 x K
    cv::Point2d target;
    double weight = 1;
};

cv::Point3d moved(const Correspondence& c, const std::vector<double>& w)
{
    cv::Point3d p = c.base;
    for (int k = 0; k < c.changes.cols; ++k)
        p += cv::Point3d(c.changes(0, k), c.changes(1, k), c.changes(2, k)) * w[size_t(k)];
    return p;
}

cv::Matx33d rotationX(double a)
{
    return {1, 0, 0, 0, std::cos(a), -std::sin(a), 0, std::sin(a), std::cos(a)};
}
cv::Matx33d rotationY(double b)
{
    return {std::cos(b), 0, std::sin(b), 0, 1, 0, -std::sin(b), 0, std::cos(b)};
}
cv::Matx33d rotationZ(double c)
{
    return {std::cos(c), -std::sin(c), 0, std::sin(c), std::cos(c), 0, 0, 0, 1};
}

/// The rotation without its pitch: written as roll x pitch x yaw (about z, x and y), the pitch taken out.
cv::Matx33d withoutPitch(const cv::Matx33d& r)
{
    const double pitch = std::asin(std::clamp(r(2, 1), -1.0, 1.0));
    const double roll = std::atan2(-r(0, 1), r(1, 1));
    const cv::Matx33d yawOnly = rotationX(pitch).t() * rotationZ(roll).t() * r;
    const double yaw = std::atan2(yawOnly(0, 2), yawOnly(0, 0));
    return rotationZ(roll) * rotationY(yaw);
}

/// The scaled orthographic camera that best maps the points onto their targets; with `levelPitch` its rotation keeps
/// no pitch.
HeadShapeCamera fitCamera(const std::vector<Correspondence>& cs, const std::vector<cv::Point3d>& points,
                          bool levelPitch)
{
    double total = 0;
    cv::Point3d pc(0, 0, 0);
    cv::Point2d uc(0, 0);
    for (size_t i = 0; i < cs.size(); ++i) {
        total += cs[i].weight;
        pc += cs[i].weight * points[i];
        uc += cs[i].weight * cs[i].target;
    }
    pc *= 1.0 / total;
    uc *= 1.0 / total;
    cv::Matx33d xx = cv::Matx33d::zeros();
    cv::Matx23d ux = cv::Matx23d::zeros();
    for (size_t i = 0; i < cs.size(); ++i) {
        const cv::Vec3d d(points[i] - pc);
        const cv::Vec2d u(cs[i].target - uc);
        xx += cs[i].weight * d * d.t();
        ux += cs[i].weight * u * d.t();
    }
    const cv::Matx23d affine = ux * xx.inv(cv::DECOMP_SVD);
    cv::SVD svd(cv::Mat(affine), cv::SVD::FULL_UV);
    const cv::Mat rows = svd.u * svd.vt.rowRange(0, 2);
    cv::Vec3d r1(rows.at<double>(0, 0), rows.at<double>(0, 1), rows.at<double>(0, 2));
    cv::Vec3d r2(rows.at<double>(1, 0), rows.at<double>(1, 1), rows.at<double>(1, 2));
    cv::Vec3d r3 = r1.cross(r2);
    if (levelPitch) {
        const cv::Matx33d level =
            withoutPitch(cv::Matx33d(r1[0], r1[1], r1[2], r2[0], r2[1], r2[2], r3[0], r3[1], r3[2]));
        r1 = cv::Vec3d(level(0, 0), level(0, 1), level(0, 2));
        r2 = cv::Vec3d(level(1, 0), level(1, 1), level(1, 2));
        r3 = cv::Vec3d(level(2, 0), level(2, 1), level(2, 2));
    }
    double along = 0, squared = 0;
    for (size_t i = 0; i < cs.size(); ++i) {
        const cv::Vec3d d(points[i] - pc);
        const cv::Vec2d projected(r1.dot(d), r2.dot(d));
        const cv::Vec2d u(cs[i].target - uc);
        along += cs[i].weight * projected.dot(u);
        squared += cs[i].weight * projected.dot(projected);
    }
    HeadShapeCamera camera;
    camera.scale = static_cast<float>(along / squared);
    for (int c = 0; c < 3; ++c) {
        camera.rotation(0, c) = static_cast<float>(r1[c]);
        camera.rotation(1, c) = static_cast<float>(r2[c]);
        camera.rotation(2, c) = static_cast<float>(r3[c]);
    }
    const cv::Point2f projectedCentre = camera.project(cv::Point3f(pc));
    camera.translation = cv::Point2f(uc) - projectedCentre;
    return camera;
}

/// The coefficients that best move the points onto their targets under the camera, with a unit Gaussian prior
/// weighted by `prior` (in units of the squared residual, itself a share of `unit`).
std::vector<double> fitCoefficients(const std::vector<Correspondence>& cs, const HeadShapeCamera& camera, int modes,
                                    double unit, double prior)
{
    cv::Mat_<double> normal = cv::Mat_<double>::eye(modes, modes) * prior;
    cv::Mat_<double> right = cv::Mat_<double>::zeros(modes, 1);
    cv::Mat_<double> projection(2, 3);
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 3; ++c)
            projection(r, c) = camera.scale * camera.rotation(r, c) / unit;
    for (const Correspondence& c : cs) {
        const cv::Mat_<double> jacobian = projection * c.changes;
        const cv::Point2f base = camera.project(cv::Point3f(c.base));
        const cv::Mat_<double> residual =
            (cv::Mat_<double>(2, 1) << (c.target.x - base.x) / unit, (c.target.y - base.y) / unit);
        normal += c.weight * jacobian.t() * jacobian;
        right += c.weight * jacobian.t() * residual;
    }
    cv::Mat_<double> solution;
    cv::solve(normal, right, solution, cv::DECOMP_CHOLESKY);
    return std::vector<double>(solution.begin(), solution.end());
}

} // namespace

cv::Point2f HeadShapeCamera::project(const cv::Point3f& p) const
{
    const cv::Vec3f r = rotation * cv::Vec3f(p.x, p.y, p.z);
    return {scale * r[0] + translation.x, scale * r[1] + translation.y};
}

std::string serializeHeadShapeModes(const HeadShapeModes& modes)
{
    if (modes.meanLandmarks.size() != size_t(headShapeLandmarks) ||
        modes.landmarkChanges.size() != size_t(modes.modes) * headShapeLandmarks ||
        modes.cellChanges.size() != size_t(modes.modes) * size_t(modes.cells))
        throw std::invalid_argument("The head shape modes' arrays do not match their counts");
    std::string out(magic, sizeof magic);
    const std::int32_t header[4] = {version, modes.modes, modes.cells, headShapeLandmarks};
    append(out, header, 4);
    append(out, &modes.meanLandmarks[0].x, modes.meanLandmarks.size() * 3);
    append(out, &modes.landmarkChanges[0].x, modes.landmarkChanges.size() * 3);
    cv::Mat half;
    cv::Mat(static_cast<int>(modes.cellChanges.size() * 3), 1, CV_32F, const_cast<float*>(&modes.cellChanges[0].x))
        .convertTo(half, CV_16F);
    append(out, half.ptr<std::uint16_t>(), half.total());
    return out;
}

HeadShapeModes parseHeadShapeModes(const std::string& bytes)
{
    Reader reader(bytes);
    char start[4];
    reader.read(start, 4);
    if (std::memcmp(start, magic, sizeof magic) != 0)
        throw std::runtime_error("Not a file of head shape modes");
    std::int32_t header[4];
    reader.read(header, 4);
    if (header[0] != version)
        throw std::runtime_error("Head shape modes of version " + std::to_string(header[0]) + ", not " +
                                 std::to_string(version));
    if (header[1] <= 0 || header[1] > 1000 || header[2] <= 0 || header[2] > (1 << 24) ||
        header[3] != headShapeLandmarks)
        throw std::runtime_error("Head shape modes with " + std::to_string(header[1]) + " modes, " +
                                 std::to_string(header[2]) + " cells and " + std::to_string(header[3]) + " points");
    HeadShapeModes modes;
    modes.modes = header[1];
    modes.cells = header[2];
    modes.meanLandmarks.resize(headShapeLandmarks);
    reader.read(&modes.meanLandmarks[0].x, 3 * headShapeLandmarks);
    modes.landmarkChanges.resize(size_t(modes.modes) * headShapeLandmarks);
    reader.read(&modes.landmarkChanges[0].x, modes.landmarkChanges.size() * 3);
    cv::Mat half(static_cast<int>(size_t(modes.modes) * size_t(modes.cells) * 3), 1, CV_16F);
    reader.read(half.ptr<std::uint16_t>(), half.total());
    if (!reader.atEnd())
        throw std::runtime_error("The head shape modes go on past their end");
    modes.cellChanges.resize(size_t(modes.modes) * size_t(modes.cells));
    cv::Mat full(half.rows, 1, CV_32F, &modes.cellChanges[0].x);
    half.convertTo(full, CV_32F);
    int located = 0;
    for (const cv::Point3f& p : modes.meanLandmarks)
        located += isFinite(p) ? 1 : 0;
    if (located < 6 || !cv::checkRange(full) ||
        !cv::checkRange(
            cv::Mat(static_cast<int>(modes.landmarkChanges.size() * 3), 1, CV_32F, &modes.landmarkChanges[0].x)))
        throw std::runtime_error("The head shape modes hold values that are not finite or too few located points");
    return modes;
}

HeadShapeFit fitHeadShape(const HeadShapeModes& modes, const std::vector<cv::Point3f>& grid,
                          const std::vector<cv::Point2f>& landmarks, const HeadShapeFitSettings& settings)
{
    if (landmarks.size() != size_t(headShapeLandmarks))
        throw std::invalid_argument("The head shape is fitted to 68 face points, not " +
                                    std::to_string(landmarks.size()));
    for (const cv::Point2f& p : landmarks)
        if (!std::isfinite(p.x) || !std::isfinite(p.y))
            throw std::invalid_argument("A face point to fit the head shape to is not finite");
    if (grid.size() != size_t(modes.cells) || settings.gridColumns <= 0 || modes.cells % settings.gridColumns != 0)
        throw std::invalid_argument("The head grid has " + std::to_string(grid.size()) + " cells, the modes " +
                                    std::to_string(modes.cells));
    const double unit = cv::norm(landmarks[outerEyes[0]] - landmarks[outerEyes[1]]);
    if (!(unit > 1e-3))
        throw std::invalid_argument("The face points' outer eye corners coincide");
    const int k = modes.modes;
    const auto changesOf = [&](auto change) {
        PointJacobian j(3, k);
        for (int m = 0; m < k; ++m) {
            const cv::Point3f d = change(m);
            j(0, m) = d.x;
            j(1, m) = d.y;
            j(2, m) = d.z;
        }
        return j;
    };

    // The located points keep their correspondences; the outline's are sought on the silhouette afresh each round.
    std::vector<Correspondence> located;
    for (int i = 0; i < headShapeLandmarks; ++i)
        if (isFinite(modes.meanLandmarks[size_t(i)]))
            located.push_back({cv::Point3d(modes.meanLandmarks[size_t(i)]),
                               changesOf([&](int m) { return modes.landmarkChange(m, i); }),
                               cv::Point2d(landmarks[size_t(i)]), 1.0});
    std::vector<int> outline;
    for (const auto& [from, to] :
         {std::pair{leftOutline[0], leftOutline[1]}, std::pair{rightOutline[0], rightOutline[1]}})
        for (int i = from; i <= to; ++i)
            if (!isFinite(modes.meanLandmarks[size_t(i)]))
                outline.push_back(i);

    const int columns = settings.gridColumns, rows = modes.cells / columns;
    const int firstRow = std::clamp(settings.firstOutlineRow, 0, rows - 1);
    const int lastRow = std::clamp(settings.lastOutlineRow, firstRow, rows - 1);
    // Cells within the reach of the face's middle may lie on its silhouette.
    const double reachColumns = std::clamp(static_cast<double>(settings.outlineReach), 0.0, std::numbers::pi / 2) /
                                (2 * std::numbers::pi) * columns;
    const int firstColumn = static_cast<int>(std::ceil(columns / 2 - reachColumns));
    const int lastColumn = static_cast<int>(std::floor(columns / 2 + reachColumns));

    std::vector<double> w(size_t(k), 0.0);
    HeadShapeFit fit;
    std::vector<Correspondence> all = located;
    const auto points = [&](const std::vector<Correspondence>& cs) {
        std::vector<cv::Point3d> p;
        p.reserve(cs.size());
        for (const Correspondence& c : cs)
            p.push_back(moved(c, w));
        return p;
    };
    fit.camera = fitCamera(located, points(located), settings.levelPitch);
    const double prior = std::pow(static_cast<double>(settings.landmarkNoise), 2.0);
    for (int iteration = 0; iteration < settings.iterations; ++iteration) {
        // Each outline point takes the nearest silhouette point of its own side: per row, the cell furthest out.
        all = located;
        if (!outline.empty()) {
            std::vector<std::pair<int, cv::Point2f>> left, right;
            for (int row = firstRow; row <= lastRow; ++row) {
                std::pair<int, cv::Point2f> least{-1, {}}, most{-1, {}};
                for (int column = firstColumn; column <= lastColumn; ++column) {
                    const int cell = row * columns + column;
                    cv::Point3f p = grid[size_t(cell)];
                    for (int m = 0; m < k; ++m)
                        p += modes.cellChange(m, cell) * static_cast<float>(w[size_t(m)]);
                    const cv::Point2f q = fit.camera.project(p);
                    if (least.first < 0 || q.x < least.second.x)
                        least = {cell, q};
                    if (most.first < 0 || q.x > most.second.x)
                        most = {cell, q};
                }
                left.push_back(least);
                right.push_back(most);
            }
            for (int i : outline) {
                const auto& side = i <= leftOutline[1] ? left : right;
                const cv::Point2f target = landmarks[size_t(i)];
                const auto nearest = std::min_element(side.begin(), side.end(), [&](const auto& a, const auto& b) {
                    return cv::norm(a.second - target) < cv::norm(b.second - target);
                });
                const int cell = nearest->first;
                all.push_back({cv::Point3d(grid[size_t(cell)]),
                               changesOf([&](int m) { return modes.cellChange(m, cell); }), cv::Point2d(target),
                               static_cast<double>(settings.outlineWeight)});
            }
        }
        fit.camera = fitCamera(all, points(all), settings.levelPitch);
        w = fitCoefficients(all, fit.camera, k, unit, prior);
    }
    fit.camera = fitCamera(all, points(all), settings.levelPitch);
    double error = 0;
    const std::vector<cv::Point3d> final = points(all);
    for (size_t i = 0; i < all.size(); ++i)
        error += cv::norm(cv::Point2d(fit.camera.project(cv::Point3f(final[i]))) - all[i].target);
    fit.meanError = static_cast<float>(error / static_cast<double>(all.size()) / unit);
    fit.coefficients.assign(w.begin(), w.end());
    return fit;
}

void applyHeadShape(const HeadShapeModes& modes, const std::vector<float>& coefficients, std::vector<cv::Point3f>& grid)
{
    if (grid.size() != size_t(modes.cells) || coefficients.size() != size_t(modes.modes))
        throw std::invalid_argument("The head shape's coefficients or grid do not match its modes");
    for (int m = 0; m < modes.modes; ++m) {
        const float w = coefficients[size_t(m)];
        if (w == 0.f)
            continue;
        const cv::Point3f* change = &modes.cellChanges[size_t(m) * size_t(modes.cells)];
        for (size_t cell = 0; cell < grid.size(); ++cell)
            grid[cell] += change[cell] * w;
    }
}

} // namespace vendrill
