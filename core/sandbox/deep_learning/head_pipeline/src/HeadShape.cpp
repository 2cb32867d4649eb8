/*
 * Fits a linear head shape model, a mean plus weighted modes, to the 68 points of a face in an
 * image and, where given, to the points of a face mesh. The fit alternates between two
 * least-squares problems: a camera for the present coefficients, then coefficients for that
 * camera, with silhouette and surface matches sought afresh each round. Errors are measured as
 * shares of the distance between the outer eye corners, so the image's size drops out. Around the
 * fit stand the binary format of the modes, written and read in the same field order, and the
 * conversion of cylindrical geometry maps to points and back. The coefficients found can then be
 * added to a grid of such points.
 */
#include "head_pipeline/HeadShape.h"

#include "face_analysis/Landmarks.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numbers>
#include <stdexcept>

namespace vendrill {

namespace {

// Four bytes without a terminating zero, so they are written and compared by size and not as a C
// string.
constexpr char magic[4] = {'P', 'L', 'H', 'S'};
// The parser takes this version alone, so a change of the layout needs a new number here.
constexpr std::int32_t version = 1;
// The distance between these two points is the unit in which the fit measures its errors.
constexpr int outerEyes[2] = {36, 45};
/// The jaw's outline points of the image's left side (the person's right) and of its right side.
constexpr int leftOutline[2] = {0, 5}, rightOutline[2] = {11, 16};

bool isFinite(const cv::Point3f& p)
{
    return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z);
}

// Copies the values' raw bytes in the machine's own byte order, so T must be trivially copyable.
template <typename T>
void append(std::string& out, const T* values, size_t count)
{
    out.append(reinterpret_cast<const char*>(values), count * sizeof(T));
}

// Reads values off a byte string in order. It keeps a reference, so the string must outlive the
// reader.
class Reader {
public:
    explicit Reader(const std::string& bytes) : bytes(bytes) {}
    template <typename T>
    void read(T* values, size_t count)
    {
        const size_t size = count * sizeof(T);
        // As `at` never passes the end, the subtraction cannot wrap, whereas `at + size` might
        // overflow.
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
    // The position with all coefficients at zero; `changes` times the coefficients is added to it.
    cv::Point3d base;
    PointJacobian changes; // 3 x K
    cv::Point2d target;
    double weight = 1;
    /// The perspective's magnification of the point where it is now, held for a round.
    double magnification = 1;
};

// How much larger than under a scaled orthographic camera a point appears. Smaller depths are
// nearer: at a distance of 10, a turned depth of -2 gives 10 / 8 = 1.25. The floor of a tenth of
// the distance caps the result at 10 and keeps points at or behind the camera from dividing by
// zero or flipping sign. A distance that is not positive means no perspective.
double magnificationOf(const HeadShapeCamera& camera, const cv::Point3d& p)
{
    if (!(camera.distance > 0))
        return 1;
    const cv::Vec3d r = cv::Matx33d(camera.rotation) * cv::Vec3d(p.x, p.y, p.z);
    return camera.distance / std::max(camera.distance + r[2], 0.1 * camera.distance);
}

// The point under the coefficients `w`, which must hold at least one value per column of
// `changes`.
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
    // In the product roll x pitch x yaw the entry (2, 1) is the sine of the pitch alone. Rounding
    // can push it just past 1, where asin would give NaN, hence the clamp.
    const double pitch = std::asin(std::clamp(r(2, 1), -1.0, 1.0));
    // The middle column's upper entries are -sin(roll) and cos(roll), both times cos(pitch), which
    // cancels in atan2 as the pitch lies within a quarter turn.
    const double roll = std::atan2(-r(0, 1), r(1, 1));
    // Undoing the roll and then the pitch from the left leaves the yaw's matrix, whose first row
    // is (cos, 0, sin).
    const cv::Matx33d yawOnly = rotationX(pitch).t() * rotationZ(roll).t() * r;
    const double yaw = std::atan2(yawOnly(0, 2), yawOnly(0, 0));
    return rotationZ(roll) * rotationY(yaw);
}

/// The scaled orthographic camera that best maps the points onto their targets; with `levelPitch` its rotation keeps
/// no pitch.
HeadShapeCamera fitCamera(const std::vector<Correspondence>& cs, const std::vector<cv::Point3d>& points,
                          bool levelPitch)
{
    // The weights must add up to more than zero, as both centres are divided by their sum. Taking
    // the centres out first leaves a problem without translation.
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
    // The least-squares 2 x 3 map from centred points to centred targets. The inverse by SVD is a
    // pseudo-inverse, so points lying in one plane still give a finite result.
    const cv::Matx23d affine = ux * xx.inv(cv::DECOMP_SVD);
    cv::SVD svd(cv::Mat(affine), cv::SVD::FULL_UV);
    // Dropping the singular values gives the nearest matrix with orthonormal rows: the first two
    // rows of a rotation.
    const cv::Mat rows = svd.u * svd.vt.rowRange(0, 2);
    cv::Vec3d r1(rows.at<double>(0, 0), rows.at<double>(0, 1), rows.at<double>(0, 2));
    cv::Vec3d r2(rows.at<double>(1, 0), rows.at<double>(1, 1), rows.at<double>(1, 2));
    // The cross product makes the third row complete a proper rotation and not a mirroring.
    cv::Vec3d r3 = r1.cross(r2);
    if (levelPitch) {
        const cv::Matx33d level =
            withoutPitch(cv::Matx33d(r1[0], r1[1], r1[2], r2[0], r2[1], r2[2], r3[0], r3[1], r3[2]));
        r1 = cv::Vec3d(level(0, 0), level(0, 1), level(0, 2));
        r2 = cv::Vec3d(level(1, 0), level(1, 1), level(1, 2));
        r3 = cv::Vec3d(level(2, 0), level(2, 1), level(2, 2));
    }
    // The scale is solved only now, against the final rows, since levelling the pitch changes the
    // projected points. For a fixed rotation the best single factor is the sum of projection times
    // target over the sum of squared projections; the points must therefore not all project onto
    // one spot.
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
    // The translation carries the projected centre of the points onto the centre of the targets.
    // Scale and rotation must be set before, as the projection uses them.
    const cv::Point2f projectedCentre = camera.project(cv::Point3f(pc));
    camera.translation = cv::Point2f(uc) - projectedCentre;
    return camera;
}

/// One residual along a direction of the image and its depth: `along` . (target - camera(point)).
struct DirectedResidual {
    // As in a correspondence, the position with all coefficients at zero.
    cv::Point3d base;
    PointJacobian changes; // 3 x K
    // The depth axis for the located points' depths, a surface normal for the mesh's other points.
    cv::Vec3d along;
    // The target point's dot product with `along`, so one number stands for the whole plane the
    // point may slide in.
    double target = 0;
    double weight = 1;
};

/// The coefficients that best move the points onto their targets under the camera, with a unit Gaussian prior
/// weighted by `prior` (in units of the squared residual, itself a share of `unit`).
std::vector<double> fitCoefficients(const std::vector<Correspondence>& cs, const std::vector<DirectedResidual>& ds,
                                    const HeadShapeCamera& camera, int modes, double unit, double prior)
{
    // The prior on the diagonal pulls the coefficients towards zero. If above zero it also makes
    // the matrix positive definite, which the Cholesky solution below needs even when there are
    // more modes than residuals.
    cv::Mat_<double> normal = cv::Mat_<double>::eye(modes, modes) * prior;
    cv::Mat_<double> right = cv::Mat_<double>::zeros(modes, 1);
    cv::Mat_<double> projection(2, 3);
    // Dividing by `unit` puts the residuals on the scale in which the prior is given.
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 3; ++c)
            projection(r, c) = camera.scale * camera.rotation(r, c) / unit;
    for (const Correspondence& c : cs) {
        const cv::Mat_<double> jacobian = projection * c.changes * c.magnification;
        // The base is projected by hand with the held magnification. `project` would take the
        // magnification from the base itself and not from the moved point, and the problem would
        // no longer match the linear Jacobian. As the residual starts from the base, the solution
        // is the full set of coefficients and not a step to add to the last one.
        const cv::Vec3f turned = camera.rotation * cv::Vec3f(cv::Point3f(c.base));
        const double m = c.magnification * camera.scale;
        const cv::Point2d base(m * turned[0] + camera.translation.x, m * turned[1] + camera.translation.y);
        const cv::Mat_<double> residual =
            (cv::Mat_<double>(2, 1) << (c.target.x - base.x) / unit, (c.target.y - base.y) / unit);
        normal += c.weight * jacobian.t() * jacobian;
        right += c.weight * jacobian.t() * residual;
    }
    const cv::Matx33d rotation(camera.rotation);
    for (const DirectedResidual& d : ds) {
        // The camera scales depth by its gain on top of the scale, so the direction's depth part
        // takes the gain as well.
        const cv::Vec3d along(d.along[0], d.along[1], d.along[2] * camera.depthGain);
        // The transposed rotation carries the direction into the head's space, where its product
        // with each mode's change gives that mode's effect on the residual.
        const cv::Vec3d turned = rotation.t() * along * (camera.scale / unit);
        const cv::Mat_<double> jacobian = cv::Mat_<double>(cv::Matx13d(turned.t())) * d.changes; // 1 x K
        const cv::Point3f base = camera.projectWithDepth(cv::Point3f(d.base));
        const double residual = (d.target - d.along.dot(cv::Vec3d(base.x, base.y, base.z))) / unit;
        normal += d.weight * jacobian.t() * jacobian;
        right += d.weight * jacobian.t() * residual;
    }
    cv::Mat_<double> solution;
    cv::solve(normal, right, solution, cv::DECOMP_CHOLESKY);
    return std::vector<double>(solution.begin(), solution.end());
}

} // namespace

// Goes through the projection with depth, so both place a point at the same spot of the image.
cv::Point2f HeadShapeCamera::project(const cv::Point3f& p) const
{
    const cv::Point3f q = projectWithDepth(p);
    return {q.x, q.y};
}

// The perspective acts on x and y only; the depth stays linear in the turned depth, with its own
// gain and offset. The magnification's floor must match that of `magnificationOf`, or the camera
// would be fitted to other positions than it projects to.
cv::Point3f HeadShapeCamera::projectWithDepth(const cv::Point3f& p) const
{
    const cv::Vec3f r = rotation * cv::Vec3f(p.x, p.y, p.z);
    const float m = distance > 0 ? distance / std::max(distance + r[2], 0.1f * distance) : 1.f;
    return {scale * m * r[0] + translation.x, scale * m * r[1] + translation.y, depthGain * scale * r[2] + depthOffset};
}

// Writes the magic, four 32-bit counts, the mean points and their changes as floats, and last the
// cells' changes as half floats. The parser reads in just this order.
std::string serializeHeadShapeModes(const HeadShapeModes& modes)
{
    if (modes.meanLandmarks.size() != size_t(headShapeLandmarks) ||
        modes.landmarkChanges.size() != size_t(modes.modes) * headShapeLandmarks ||
        modes.cellChanges.size() != size_t(modes.modes) * size_t(modes.cells))
        throw std::invalid_argument("The head shape modes' arrays do not match their counts");
    std::string out(magic, sizeof magic);
    const std::int32_t header[4] = {version, modes.modes, modes.cells, headShapeLandmarks};
    append(out, header, 4);
    // Points are written as a run of floats, which relies on a Point3f being three floats without
    // padding.
    append(out, &modes.meanLandmarks[0].x, modes.meanLandmarks.size() * 3);
    append(out, &modes.landmarkChanges[0].x, modes.landmarkChanges.size() * 3);
    cv::Mat half;
    // The matrix only wraps the array for the conversion, which reads it, so casting away const
    // changes nothing. A change beyond the half float's range of 65504 becomes infinite here, and
    // the parser refuses it.
    cv::Mat(static_cast<int>(modes.cellChanges.size() * 3), 1, CV_32F, const_cast<float*>(&modes.cellChanges[0].x))
        .convertTo(half, CV_16F);
    append(out, half.ptr<std::uint16_t>(), half.total());
    return out;
}

// Reads what the serializer wrote and throws on a wrong start, version or count, on missing or
// surplus bytes, and on values the fit could not use.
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
    // Checked before any array is sized from the counts. As both counts are at least 1, taking the
    // address of each array's first element below is valid.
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
    // Wraps the cells' own memory. Its size and type already match the conversion's result, so
    // OpenCV writes straight into `cellChanges`; a mismatch would make it allocate a new buffer
    // and leave the array at zero.
    cv::Mat full(half.rows, 1, CV_32F, &modes.cellChanges[0].x);
    half.convertTo(full, CV_32F);
    // A mean point may be non-finite: it marks a landmark with no fixed place on the head. At
    // least six must be located for the camera's fit, while the changes must be finite throughout,
    // even for the landmarks without a place.
    int located = 0;
    for (const cv::Point3f& p : modes.meanLandmarks)
        located += isFinite(p) ? 1 : 0;
    if (located < 6 || !cv::checkRange(full) ||
        !cv::checkRange(
            cv::Mat(static_cast<int>(modes.landmarkChanges.size() * 3), 1, CV_32F, &modes.landmarkChanges[0].x)))
        throw std::runtime_error("The head shape modes hold values that are not finite or too few located points");
    return modes;
}

// Without mesh points the fit rests on the landmarks and the silhouette alone, and the depth and
// surface terms stay empty.
HeadShapeFit fitHeadShape(const HeadShapeModes& modes, const std::vector<cv::Point3f>& grid,
                          const std::vector<cv::Point2f>& landmarks, const HeadShapeFitSettings& settings)
{
    return fitHeadShape(modes, grid, landmarks, {}, settings);
}

// Starts from the mean shape and a camera fitted to the located landmarks. Each round then matches
// the outline and the mesh to the head as it now stands, places the camera and solves for the
// coefficients. A last camera is fitted to the final coefficients before the errors are measured.
HeadShapeFit fitHeadShape(const HeadShapeModes& modes, const std::vector<cv::Point3f>& grid,
                          const std::vector<cv::Point2f>& landmarks, const std::vector<cv::Point3f>& meshPoints,
                          const HeadShapeFitSettings& settings)
{
    if (landmarks.size() != size_t(headShapeLandmarks))
        throw std::invalid_argument("The head shape is fitted to 68 face points, not " +
                                    std::to_string(landmarks.size()));
    for (const cv::Point2f& p : landmarks)
        if (!std::isfinite(p.x) || !std::isfinite(p.y))
            throw std::invalid_argument("A face point to fit the head shape to is not finite");
    if (!meshPoints.empty() && meshPoints.size() != size_t(faceMeshPoints))
        throw std::invalid_argument("The face mesh has " + std::to_string(faceMeshPoints) + " points, not " +
                                    std::to_string(meshPoints.size()));
    for (const cv::Point3f& p : meshPoints)
        if (!isFinite(p))
            throw std::invalid_argument("A face mesh point to fit the head shape to is not finite");
    // The cells must fill whole rows, since a cell is addressed below as row times columns plus
    // column.
    if (grid.size() != size_t(modes.cells) || settings.gridColumns <= 0 || modes.cells % settings.gridColumns != 0)
        throw std::invalid_argument("The head grid has " + std::to_string(grid.size()) + " cells, the modes " +
                                    std::to_string(modes.cells));
    // Distances in the image are divided by this length, and the limits below are shares of it, so
    // it must not be near zero.
    const double unit = cv::norm(landmarks[outerEyes[0]] - landmarks[outerEyes[1]]);
    if (!(unit > 1e-3))
        throw std::invalid_argument("The face points' outer eye corners coincide");
    const int k = modes.modes;
    // Gathers one point's change per mode into a 3 x K matrix; `change` gives the point's change
    // for a mode.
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
    const auto cellChanges = [&](int cell) { return changesOf([&](int m) { return modes.cellChange(m, cell); }); };

    // The eyes and the mouth open and close: the mesh's points there say little of the head's shape.
    const auto middleOf = [&](int from, int to) {
        cv::Point2f sum(0, 0);
        for (int i = from; i <= to; ++i)
            sum += landmarks[size_t(i)];
        return sum * (1.f / static_cast<float>(to - from + 1));
    };
    const cv::Point2f leftEye = middleOf(36, 41), rightEye = middleOf(42, 47), mouth = middleOf(48, 59);
    // For a mouth 50 pixels wide and eye corners 100 apart this is 0.6 x 50 + 0.05 x 100 = 35
    // pixels. The second part keeps some reach for a very narrow mouth.
    const double mouthReach = 0.6 * cv::norm(landmarks[48] - landmarks[54]) + 0.05 * unit;
    // Parted lips (a smile, speech) move the cheeks and the chin as well: the lower face's mesh then tells no shape.
    const bool lipsParted = cv::norm(landmarks[62] - landmarks[66]) > settings.partedLips * unit;
    // The image's y grows downwards, so a larger y than this point's means the lower face.
    const cv::Point2f noseBase = landmarks[33];
    const auto nearEyesOrMouth = [&](const cv::Point2f& p) {
        return cv::norm(p - leftEye) < 0.25 * unit || cv::norm(p - rightEye) < 0.25 * unit ||
               cv::norm(p - mouth) < mouthReach || (lipsParted && p.y > noseBase.y);
    };
    // The located points keep their correspondences; the outline's are sought on the silhouette afresh each round.
    std::vector<Correspondence> located;
    std::vector<DirectedResidual> depths;
    // Mesh points that stand for a landmark are left out of the surface matching, so they do not
    // count twice.
    std::vector<char> isLandmark(meshPoints.size(), 0);
    for (int i = 0; i < headShapeLandmarks; ++i) {
        const int meshPoint = faceMeshPointOfLandmark[size_t(i)];
        // Marked before the test for a located point, so the mesh points of landmarks without a
        // fixed place are left out of the surface as well.
        if (!meshPoints.empty())
            isLandmark[size_t(meshPoint)] = 1;
        // Landmarks of the two outline ranges come back through `outline` below; others without a
        // place take no part in the fit.
        if (!isFinite(modes.meanLandmarks[size_t(i)]))
            continue;
        const PointJacobian changes = changesOf([&](int m) { return modes.landmarkChange(m, i); });
        located.push_back(
            {cv::Point3d(modes.meanLandmarks[size_t(i)]), changes, cv::Point2d(landmarks[size_t(i)]), 1.0});
        // The eyes' and the mouth's depth is the lids' and the lips', which open and close.
        if (!meshPoints.empty() && i < 36 && !(lipsParted && landmarks[size_t(i)].y > noseBase.y))
            depths.push_back({cv::Point3d(modes.meanLandmarks[size_t(i)]), changes, cv::Vec3d(0, 0, 1),
                              meshPoints[size_t(meshPoint)].z, static_cast<double>(settings.meshDepthWeight)});
    }
    // Only outline points without a place of their own are matched to the silhouette; the located
    // ones already have a correspondence.
    std::vector<int> outline;
    for (const auto& [from, to] :
         {std::pair{leftOutline[0], leftOutline[1]}, std::pair{rightOutline[0], rightOutline[1]}})
        for (int i = from; i <= to; ++i)
            if (!isFinite(modes.meanLandmarks[size_t(i)]))
                outline.push_back(i);

    const int columns = settings.gridColumns, rows = modes.cells / columns;
    // Clamps both ends to the grid and the last to no less than the first, so a range holds at
    // least one row. The searches below rely on that.
    const auto rowRange = [rows](int first, int last) {
        const int from = std::clamp(first, 0, rows - 1);
        return std::pair{from, std::clamp(last, from, rows - 1)};
    };
    // The columns span a full turn with the face in the middle column. The reach is an angle in
    // radians to either side, capped at a quarter turn: with 360 columns and a reach of 2, `half`
    // is 90 and the range runs from 90 to 270.
    const auto columnRange = [columns](float reach) {
        // Cells within the reach of the face's middle.
        const double half =
            std::clamp(static_cast<double>(reach), 0.0, std::numbers::pi / 2) / (2 * std::numbers::pi) * columns;
        return std::pair{static_cast<int>(std::ceil(columns / 2 - half)),
                         static_cast<int>(std::floor(columns / 2 + half))};
    };
    const auto [firstRow, lastRow] = rowRange(settings.firstOutlineRow, settings.lastOutlineRow);
    const auto [firstColumn, lastColumn] = columnRange(settings.outlineReach);
    const auto [firstSurfaceRow, lastSurfaceRow] = rowRange(settings.firstSurfaceRow, settings.lastSurfaceRow);
    const auto [firstSurfaceColumn, lastSurfaceColumn] = columnRange(settings.surfaceReach);

    // Zeros are the mean shape. The helpers below capture `w` by reference, so they follow each
    // new solution.
    std::vector<double> w(size_t(k), 0.0);
    HeadShapeFit fit;
    // Set here so that the final camera and error have points even if no rounds are run.
    std::vector<Correspondence> all = located;
    std::vector<DirectedResidual> surface;
    // The points where the coefficients put them, each scaled by its magnification, so that the camera's fit
    // sees the perspective as a scaled orthographic camera would.
    const auto points = [&](const std::vector<Correspondence>& cs) {
        std::vector<cv::Point3d> p;
        p.reserve(cs.size());
        for (const Correspondence& c : cs)
            p.push_back(moved(c, w) * c.magnification);
        return p;
    };
    const auto magnify = [&](std::vector<Correspondence>& cs, const HeadShapeCamera& camera) {
        for (Correspondence& c : cs)
            c.magnification = magnificationOf(camera, moved(c, w));
    };
    // The fit sees points already scaled by their magnification, so the distance is set only
    // afterwards, for projecting unscaled points. Each call returns a fresh camera, so
    // `placeDepth` must follow before depths are projected.
    const auto placeCamera = [&](std::vector<Correspondence>& cs) {
        HeadShapeCamera camera = fitCamera(cs, points(cs), settings.levelPitch);
        camera.distance = settings.cameraDistance;
        return camera;
    };
    // The cell as the present coefficients put it, built on the caller's grid, which therefore
    // stands for the shape at zero coefficients.
    const auto cellAt = [&](int cell) {
        cv::Point3f p = grid[size_t(cell)];
        for (int m = 0; m < k; ++m)
            p += modes.cellChange(m, cell) * static_cast<float>(w[size_t(m)]);
        return p;
    };
    // The depth's zero and gain: how the located points' depths follow the head's under the camera.
    const auto placeDepth = [&](HeadShapeCamera& camera) {
        if (depths.empty())
            return;
        // Fits a line from the model's scaled depths to the mesh's depths: the slope is the gain
        // and the intercept the offset.
        std::vector<double> model, target;
        double meanModel = 0, meanTarget = 0;
        for (const DirectedResidual& d : depths) {
            const PointJacobian p = d.changes * cv::Mat_<double>(w);
            const cv::Vec3d r =
                cv::Matx33d(camera.rotation) * cv::Vec3d(d.base.x + p(0), d.base.y + p(1), d.base.z + p(2));
            model.push_back(camera.scale * r[2]);
            target.push_back(d.target);
            meanModel += model.back() / static_cast<double>(depths.size());
            meanTarget += target.back() / static_cast<double>(depths.size());
        }
        double along = 0, squared = 0;
        for (size_t i = 0; i < model.size(); ++i) {
            along += (model[i] - meanModel) * (target[i] - meanTarget);
            squared += (model[i] - meanModel) * (model[i] - meanModel);
        }
        // The clamp stops poor depths from flattening or stretching the head: 30 over 10 would be
        // a gain of 3 and becomes 2. If all model depths are equal there is no slope to find, and
        // the gain is 1.
        const double gain = settings.fitDepthGain && squared > 0 ? std::clamp(along / squared, 0.5, 2.0) : 1.0;
        camera.depthGain = static_cast<float>(gain);
        // Worked out from the clamped gain, so the mean depths agree whatever the gain.
        camera.depthOffset = static_cast<float>(meanTarget - gain * meanModel);
    };
    // The first camera is fitted with all magnifications still at 1, as they need a rotation to be
    // worked out.
    fit.camera = placeCamera(located);
    // Twice, as the magnifications follow the camera's turn.
    magnify(located, fit.camera);
    fit.camera = placeCamera(located);
    placeDepth(fit.camera);
    // With this weight a coefficient of 1 costs as much as one residual of `landmarkNoise` at
    // weight 1: a noise of 0.02 gives 0.0004.
    const double prior = std::pow(static_cast<double>(settings.landmarkNoise), 2.0);
    const double reach = settings.meshSurfaceReach * unit;
    const int surfaceColumns = lastSurfaceColumn - firstSurfaceColumn + 1;
    // Holds the projected front of the head; it is allocated once and refilled each round.
    std::vector<cv::Point3f> region(size_t((lastSurfaceRow - firstSurfaceRow + 1) * surfaceColumns));
    for (int iteration = 0; iteration < settings.iterations; ++iteration) {
        // Each outline point takes the nearest silhouette point of its own side: per row, the cell furthest out.
        all = located;
        if (!outline.empty()) {
            std::vector<std::pair<int, cv::Point2f>> left, right;
            for (int row = firstRow; row <= lastRow; ++row) {
                // A cell of -1 means none seen yet, so the row's first cell is taken whatever its
                // position.
                std::pair<int, cv::Point2f> least{-1, {}}, most{-1, {}};
                for (int column = firstColumn; column <= lastColumn; ++column) {
                    const int cell = row * columns + column;
                    const cv::Point2f q = fit.camera.project(cellAt(cell));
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
                // The match is found at the cell's present position, but the cell's base is
                // stored, since the coefficients are solved from zero each round.
                all.push_back({cv::Point3d(grid[size_t(cell)]), cellChanges(cell), cv::Point2d(target),
                               static_cast<double>(settings.outlineWeight)});
            }
        }
        // Each other mesh point takes the nearest cell of the head's front and its distance along that cell's
        // normal; one far off the surface counts less.
        surface.clear();
        if (!meshPoints.empty()) {
            for (int row = firstSurfaceRow; row <= lastSurfaceRow; ++row)
                for (int column = firstSurfaceColumn; column <= lastSurfaceColumn; ++column)
                    region[size_t((row - firstSurfaceRow) * surfaceColumns + column - firstSurfaceColumn)] =
                        fit.camera.projectWithDepth(cellAt(row * columns + column));
            // Takes rows and columns of the whole grid and maps them into the region, which starts
            // at its own first row and column.
            const auto at = [&](int row, int column) -> const cv::Point3f& {
                return region[size_t((row - firstSurfaceRow) * surfaceColumns + column - firstSurfaceColumn)];
            };
            const auto squaredDistance = [](const cv::Point3f& a, const cv::Point3f& b) {
                const cv::Point3f d = a - b;
                return d.dot(d);
            };
            // The nearest cell is sought on every fourth row and column, then among the cells
            // around the best one. For a region of 100 x 100 that is 625 distances and at most 81
            // more, not 10000 per mesh point.
            constexpr int step = 4;
            for (size_t i = 0; i < meshPoints.size(); ++i) {
                if (isLandmark[i] || nearEyesOrMouth(cv::Point2f(meshPoints[i].x, meshPoints[i].y)))
                    continue;
                const cv::Point3f& target = meshPoints[i];
                int bestRow = firstSurfaceRow, bestColumn = firstSurfaceColumn;
                float best = std::numeric_limits<float>::max();
                for (int row = firstSurfaceRow; row <= lastSurfaceRow; row += step)
                    for (int column = firstSurfaceColumn; column <= lastSurfaceColumn; column += step)
                        if (const float d = squaredDistance(at(row, column), target); d < best) {
                            best = d;
                            bestRow = row;
                            bestColumn = column;
                        }
                // Copied because the search below moves the best cell, which would otherwise shift
                // its own bounds.
                const int centreRow = bestRow, centreColumn = bestColumn;
                for (int row = std::max(firstSurfaceRow, centreRow - step);
                     row <= std::min(lastSurfaceRow, centreRow + step); ++row)
                    for (int column = std::max(firstSurfaceColumn, centreColumn - step);
                         column <= std::min(lastSurfaceColumn, centreColumn + step); ++column)
                        if (const float d = squaredDistance(at(row, column), target); d < best) {
                            best = d;
                            bestRow = row;
                            bestColumn = column;
                        }
                // The normal from the neighbouring cells, turned towards the camera.
                const int r0 = std::max(firstSurfaceRow, bestRow - 1), r1 = std::min(lastSurfaceRow, bestRow + 1);
                const int c0 = std::max(firstSurfaceColumn, bestColumn - 1),
                          c1 = std::min(lastSurfaceColumn, bestColumn + 1);
                const cv::Vec3f across(at(bestRow, c1) - at(bestRow, c0)),
                    down(at(r1, bestColumn) - at(r0, bestColumn));
                cv::Vec3d normal = cv::Vec3d(across.cross(down));
                const double length = cv::norm(normal);
                // Neighbours that coincide or lie in a line span no surface and give no direction,
                // so the point is left out for this round.
                if (!(length > 0))
                    continue;
                normal /= length;
                // Smaller depths are nearer the camera, so a normal facing it has a negative
                // depth.
                if (normal[2] > 0)
                    normal = -normal;
                // Only cells turned far enough to the side are used: with a limit of 0.3, a normal
                // with an x of 0.1 is skipped and one with 0.5 is kept.
                if (std::abs(normal[0]) < settings.surfaceSideFacing)
                    continue;
                const cv::Point3f& on = at(bestRow, bestColumn);
                const double distance = normal.dot(cv::Vec3d(target.x - on.x, target.y - on.y, target.z - on.z));
                // Beyond the reach the weight falls as one over the distance, so a point twice the
                // reach away counts half and stray points cannot dominate.
                const double weight =
                    settings.meshSurfaceWeight * (std::abs(distance) < reach ? 1.0 : reach / std::abs(distance));
                const int cell = bestRow * columns + bestColumn;
                // Only the distance along the normal is penalised, so the head can slide along its
                // surface without cost. Cell and normal stay fixed until the next round.
                surface.push_back({cv::Point3d(grid[size_t(cell)]), cellChanges(cell), normal,
                                   normal.dot(cv::Vec3d(target.x, target.y, target.z)), weight});
            }
        }
        // The new outline points still have a magnification of 1, so this must come before the
        // camera's fit. Camera and depth then use the old coefficients, and the solution after
        // them needs both.
        magnify(all, fit.camera);
        fit.camera = placeCamera(all);
        placeDepth(fit.camera);
        // The depths keep their correspondences through all rounds, while the surface's are those
        // of this round.
        std::vector<DirectedResidual> directed = depths;
        directed.insert(directed.end(), surface.begin(), surface.end());
        w = fitCoefficients(all, directed, fit.camera, k, unit, prior);
    }
    // The last round changed the coefficients after placing its camera, so the camera is fitted
    // once more to match the shape that is returned.
    magnify(all, fit.camera);
    fit.camera = placeCamera(all);
    placeDepth(fit.camera);
    // The plain mean over the located and the last matched outline points, without their weights,
    // as a share of the eye corners' distance.
    double error = 0;
    for (const Correspondence& c : all)
        error += cv::norm(cv::Point2d(fit.camera.project(cv::Point3f(moved(c, w)))) - c.target);
    fit.meanError = static_cast<float>(error / static_cast<double>(all.size()) / unit);
    if (!meshPoints.empty()) {
        double apart = 0;
        size_t count = 0;
        // Measures each residual along its own direction only, unweighted; with no usable points
        // the mesh error is 0.
        for (const auto* set : {&depths, &surface})
            for (const DirectedResidual& d : *set) {
                PointJacobian p = d.changes * cv::Mat_<double>(w);
                const cv::Point3f at = fit.camera.projectWithDepth(cv::Point3f(d.base + cv::Point3d(p(0), p(1), p(2))));
                apart += std::abs(d.target - d.along.dot(cv::Vec3d(at.x, at.y, at.z)));
                ++count;
            }
        fit.meshError = count > 0 ? static_cast<float>(apart / static_cast<double>(count) / unit) : 0.f;
    }
    fit.coefficients.assign(w.begin(), w.end());
    return fit;
}

// Turns each cell's angle, height and radius into a point, row by row. Angle 0 faces -z: the cell
// (0, 5, 10) becomes (0, 5, -10).
std::vector<cv::Point3f> geometryMapPoints(const cv::Mat& geometryMap)
{
    if (geometryMap.type() != CV_32FC3)
        throw std::invalid_argument("A geometry map has three floats a cell");
    std::vector<cv::Point3f> points(geometryMap.total());
    for (int r = 0; r < geometryMap.rows; ++r)
        for (int c = 0; c < geometryMap.cols; ++c) {
            const cv::Vec3f& cell = geometryMap.at<cv::Vec3f>(r, c);
            points[size_t(r * geometryMap.cols + c)] = {cell[2] * std::sin(cell[0]), cell[1],
                                                        -cell[2] * std::cos(cell[0])};
        }
    return points;
}

// The inverse of `geometryMapPoints`, written into an existing map of matching size. Angles come
// back between -pi and pi, so one outside that range returns wrapped: (10, 5, 0) gives pi / 2,
// height 5 and radius 10.
void setGeometryMapPoints(const std::vector<cv::Point3f>& points, cv::Mat& geometryMap)
{
    if (geometryMap.type() != CV_32FC3 || points.size() != geometryMap.total())
        throw std::invalid_argument("The points do not match the geometry map's cells");
    for (int r = 0; r < geometryMap.rows; ++r)
        for (int c = 0; c < geometryMap.cols; ++c) {
            const cv::Point3f& p = points[size_t(r * geometryMap.cols + c)];
            geometryMap.at<cv::Vec3f>(r, c) = {std::atan2(p.x, -p.z), p.y, std::hypot(p.x, p.z)};
        }
}

// Adds the shape's change to the grid in place, so a second call adds it again. The grid must be
// the one the coefficients were fitted on for the result to match the fit.
void applyHeadShape(const HeadShapeModes& modes, const std::vector<float>& coefficients, std::vector<cv::Point3f>& grid)
{
    if (grid.size() != size_t(modes.cells) || coefficients.size() != size_t(modes.modes))
        throw std::invalid_argument("The head shape's coefficients or grid do not match its modes");
    for (int m = 0; m < modes.modes; ++m) {
        const float w = coefficients[size_t(m)];
        // A zero coefficient changes nothing, so the pass over all cells is saved.
        if (w == 0.f)
            continue;
        // The changes are stored mode after mode: with 1000 cells, those of mode 2 start at index
        // 2000.
        const cv::Point3f* change = &modes.cellChanges[size_t(m) * size_t(modes.cells)];
        for (size_t cell = 0; cell < grid.size(); ++cell)
            grid[cell] += change[cell] * w;
    }
}

} // namespace vendrill
