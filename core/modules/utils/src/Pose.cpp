/*
 * Moves points between a global frame and the local frame of an object made of one or more rigid
 * parts, neighbours being split by a plane. With one part this is a plain rigid transform. With
 * several, each point takes the pose of the part on its side of the nearest plane, and the cut for
 * that plane then bends the points near it towards a middle plane shared by both parts. The cuts
 * are derived from poses and planes, so init has to rebuild them whenever either changes.
 */
#include "utils/Pose.h"

#include "base/Check.h"
#include "base/StoredRecords.h"
#include "utils/FileNodes.h"
#include "utils/PinholeCamera.h"
#include "utils/geometry.h"

#include <cmath>
#include <limits>

namespace {

constexpr size_t partsCount = 2;
constexpr float shiftFadeDistance = 0.1f;
// The move along the normal fades out over this many gap widths. The constants of the quadratic in
// unwrapPoint are worked out for 5, so they must change together with it.
constexpr float gapFadeWidths = 5;
constexpr float normalTipLength = 0.001f;
constexpr int poseColumns = 6;
constexpr int planeColumns = 4;

// A zero vector gives NaN components through 0 / 0, which transformWithNormals uses to keep a
// missing normal missing.
cv::Point3f normalised(const cv::Point3f& v)
{
    const double length = cv::norm(v);
    return {static_cast<float>(v.x / length), static_cast<float>(v.y / length), static_cast<float>(v.z / length)};
}

// Columns 0 to 2 hold the rotation vector and columns 3 to 5 the translation, the layout that
// poseToRow writes.
PoseRT poseFromRow(const cv::Mat& row)
{
    PoseRT pose;
    pose.setRvec(row.at<double>(0), row.at<double>(1), row.at<double>(2));
    pose.setTvec(row.at<double>(3), row.at<double>(4), row.at<double>(5));
    return pose;
}

// The row is passed by value but is only a header, so the writes land in the caller's matrix.
void poseToRow(const PoseRT& pose, cv::Mat row)
{
    for (int i = 0; i < 3; ++i) {
        row.at<double>(i) = pose.rvec.at<double>(i);
        row.at<double>(3 + i) = pose.tvec.at<double>(i);
    }
}

/// The index of the plane nearest to the point, ties to the lower index; the count when none is finite.
template <typename PlaneOf>
size_t nearestPlane(const cv::Point3f& p, size_t count, PlaneOf planeOf)
{
    size_t nearest = count;
    float best = std::numeric_limits<float>::max();
    for (size_t i = 0; i < count; ++i) {
        const float distance = std::abs(distFromPointToPlane(p, planeOf(i)));
        // A NaN distance fails this comparison, so a NaN point ends with the count as its index
        // and callers have to test for that.
        if (distance < best) {
            best = distance;
            nearest = i;
        }
    }
    return nearest;
}

} // namespace

// Builds the cut between two neighbouring parts. Three points of the global plane are carried into
// both local frames and averaged pairwise, and the averages span the middle plane. The rest
// records how each part's own plane differs from it: a factor for distances along the normal and a
// shift within the plane. The given plane needs a unit normal, which Pose::init provides.
void PlaneCut::init(const std::vector<PoseRT>& poses, const cv::Vec4f& plane)
{
    CHECK_EQ(poses.size(), partsCount) << "Wrong data format!";
    const PoseRT inverses[] = {poses[0].inv(), poses[1].inv()};
    localPlanes = {transformPlane(plane, inverses[0]), transformPlane(plane, inverses[1])};

    const cv::Point3f n = getPlaneNormal(plane, true);
    // The foot of the perpendicular from the origin: for the plane (0, 0, 1, -2) it is (0, 0, 2).
    const cv::Point3f p0 = -plane[3] * n;
    cv::Point3f e1, e2;
    getPlanarBasis(n, e1, e2);
    const std::vector<cv::Point3f> reference{p0, p0 + e1, p0 + e2};
    std::vector<cv::Point3f> local0, local1;
    project3dPoints(reference, inverses[0], local0);
    project3dPoints(reference, inverses[1], local1);
    std::vector<cv::Point3f> middle(reference.size());
    for (size_t j = 0; j < reference.size(); ++j)
        middle[j] = 0.5f * (local0[j] + local1[j]);

    origin = middle[0];
    normal = normalised((middle[1] - middle[0]).cross(middle[2] - middle[0]));
    // The cross product may point either way, so normal is turned to agree with the plane of part
    // 0. A zero or NaN coefficient fails the check, and so does a plane of part 1 that faces the
    // other way.
    float coeff = getPlaneNormal(localPlanes[0], true).dot(normal);
    if (coeff < 0) {
        normal = -normal;
        coeff = -coeff;
    }
    CHECK_GT(coeff, 0.0f) << "Wrong transform!";
    // Dividing by the cosine turns a distance to a part's own plane into one measured along
    // normal: with a cosine of 0.5, a distance of 0.1 becomes 0.2.
    inverseCoeffs = {1 / coeff, 0};
    coeff = getPlaneNormal(localPlanes[1], true).dot(normal);
    CHECK_GT(coeff, 0.0f) << "Wrong transform!";
    inverseCoeffs[1] = 1 / coeff;

    middlePlane = cv::Vec4f(normal.x, normal.y, normal.z, -normal.dot(origin));
    getPlanarBasis(normal, axisU, axisV);

    // Solves for the matrix that maps (1, u, v) to the in-plane shift from part 0 to the middle
    // plane. Three points for three unknowns per component make the fit exact. Part 1 needs the
    // opposite shift, since each middle point lies halfway between the two local ones.
    cv::Mat A(3, 3, CV_32FC1), B(3, 3, CV_32FC1);
    for (int j = 0; j < 3; ++j) {
        const cv::Point3f offset = local0[j] - origin;
        A.at<float>(j, 0) = 1;
        A.at<float>(j, 1) = axisU.dot(offset);
        A.at<float>(j, 2) = axisV.dot(offset);
        const cv::Point3f delta = middle[j] - local0[j];
        const cv::Point3f inPlane = delta - normal * normal.dot(delta);
        B.at<float>(j, 0) = inPlane.x;
        B.at<float>(j, 1) = inPlane.y;
        B.at<float>(j, 2) = inPlane.z;
    }
    const bool status = cv::solve(A, B, shiftMatrix, cv::DECOMP_LU);
    CHECK(status) << "Wrong plane transform!";
}

// The weight falls with the square of the remaining fraction: it is 1 in size at the middle plane,
// 0.25 at a distance of 0.05 and 0 from 0.1 on. Its sign picks the part, positive distances taking
// the shift of part 0 and the others its opposite. The shift lies within the plane, so it does not
// change the distance to it.
cv::Point3f PlaneCut::getPlaneShift(const cv::Point3f& point, float signedDistance) const
{
    const cv::Point3f offset = point - origin;
    const cv::Matx13f row(1, axisU.dot(offset), axisV.dot(offset));
    const cv::Matx13f shift = row * cv::Matx33f(shiftMatrix);
    const float fade = 1 - std::min(std::abs(signedDistance) / shiftFadeDistance, 1.0f);
    const float weight = fade * fade * (signedDistance > 0 ? 1.0f : -1.0f);
    return cv::Point3f(shift(0), shift(1), shift(2)) * weight;
}

// Takes a point in the local frame of its part. Here s is the distance to the middle plane and d
// the one to the part's own plane, both along normal. A ratio above 1 means that the point is on
// the same side of both and that a gap of t = s - d is to be closed; otherwise only the in-plane
// shift applies.
cv::Point3f PlaneCut::wrapPoint(const cv::Point3f& point, size_t partIndex) const
{
    const float s = distFromPointToPlane(point, middlePlane);
    const float d = distFromPointToPlane(point, localPlanes[partIndex]) * inverseCoeffs[partIndex];
    float e = 0;
    if (s / d > 1) {
        const float t = s - d;
        // On the part's own plane f is 0 and the point moves by the whole gap; from five gap
        // widths on f is 1 and it stays. With s 0.03 and d 0.02, t is 0.01, f is 0.4 and e is
        // -0.36 * 0.01 = -0.0036, which leaves the point at 0.0264.
        const float f = std::min(d / (gapFadeWidths * t), 1.0f);
        e = -(1 - f) * (1 - f) * t;
    }
    return point + e * normal + getPlaneShift(point, s + e);
}

// Works in the opposite order to wrapPoint: the in-plane shift comes off first, because d has to
// be measured on a point without it. A point exactly on the middle plane goes to part 1, which
// agrees with the sign that getPlaneShift uses for a zero distance.
cv::Point3f PlaneCut::unwrapPoint(const cv::Point3f& point, size_t& partIndex) const
{
    const float s = distFromPointToPlane(point, middlePlane);
    partIndex = s > 0 ? 0 : 1;
    cv::Point3f r = point - getPlaneShift(point, s);
    const float d = distFromPointToPlane(r, localPlanes[partIndex]) * inverseCoeffs[partIndex];
    if (s / d > 1) {
        const float t = gapFadeWidths * (s - d);
        const float f = d / t;
        if (f < 1) {
            // The smaller root of the quadratic that the move of wrapPoint defines.
            const float g = (1 - f) + 2.5f;
            // With s 0.0264 and d 0.0164, t is 0.05, f is 0.328, g is 3.172 and the square root is
            // 3.1, so m is 0.05 * 0.072 = 0.0036, the amount wrapPoint took off a point with s
            // 0.03 and d 0.02.
            const float m = t * (g - std::sqrt(5 * (g - 1.25f)));
            r = r + m * normal;
        }
    }
    return r;
}

Pose::Pose(const PoseRT& pose) : rigidPoses{pose}, meanRigidPose(pose)
{
    init();
}

// Plane i lies between parts i and i + 1, so there is one plane fewer than poses. The check of
// this in init also proves that a first pose exists, so init has to come before that pose is read.
Pose::Pose(const std::vector<PoseRT>& poses, const std::vector<cv::Vec4f>& planes)
    : rigidPoses(poses), separatingPlanes(planes)
{
    init();
    meanRigidPose = rigidPoses[0];
}

Pose::Pose(const std::string& path)
{
    read(path);
}

// Scales each plane, offset included, to a unit normal: (0, 0, 2, -4) becomes (0, 0, 1, -2), which
// is the same plane. The distances used later rely on this.
void Pose::init()
{
    CHECK(rigidPoses.size() == separatingPlanes.size() + 1);
    planeCuts.assign(separatingPlanes.size(), PlaneCut());
    for (size_t i = 0; i < separatingPlanes.size(); ++i) {
        cv::Vec4f& plane = separatingPlanes[i];
        const double scale =
            1.0 / std::sqrt(static_cast<double>(plane[0]) * plane[0] + static_cast<double>(plane[1]) * plane[1] +
                            static_cast<double>(plane[2]) * plane[2]);
        for (int k = 0; k < 4; ++k)
            plane[k] = static_cast<float>(plane[k] * scale);
        planeCuts[i].init({rigidPoses[i], rigidPoses[i + 1]}, plane);
    }
}

void Pose::read(const std::string& path)
{
    cv::FileStorage fs = vendrill::openRecordForReading(path);
    CHECK(fs.isOpened()) << "cannot open the file " << path;
    read(fs.root());
    fs.release();
}

void Pose::read(const cv::FileNode& node)
{
    // Everything is read into a new pose first, so that a bad file leaves this one as it was.
    Pose result;
    result.rigidPoses.clear();
    const cv::Mat rigidPosesMat = readMatrixNode(node["rigidPoses"]);
    if (!rigidPosesMat.empty()) {
        CHECK_EQ(rigidPosesMat.cols, poseColumns);
        CHECK_EQ(rigidPosesMat.type(), CV_64FC1);
        for (int i = 0; i < rigidPosesMat.rows; ++i)
            result.rigidPoses.push_back(poseFromRow(rigidPosesMat.row(i)));
    }
    // Without a list of parts, the same node is read as one rigid pose and planes are not looked
    // for.
    if (result.rigidPoses.empty()) {
        PoseRT single;
        single.read(node);
        result.rigidPoses.push_back(single);
    } else {
        const cv::Mat separatingPlanesMat = readMatrixNode(node["separatingPlanes"]);
        if (!separatingPlanesMat.empty()) {
            CHECK_EQ(separatingPlanesMat.cols, planeColumns);
            CHECK_EQ(separatingPlanesMat.type(), CV_32FC1);
            for (int i = 0; i < separatingPlanesMat.rows; ++i)
                result.separatingPlanes.push_back(separatingPlanesMat.at<cv::Vec4f>(i));
        }
    }
    result.meanRigidPose = result.rigidPoses[0];
    const cv::Mat meanRigidPoseMat = readMatrixNode(node["meanRigidPose"]);
    if (!meanRigidPoseMat.empty()) {
        CHECK_EQ(meanRigidPoseMat.size(), cv::Size(6, 1));
        CHECK_EQ(meanRigidPoseMat.type(), CV_64FC1);
        result.meanRigidPose = poseFromRow(meanRigidPoseMat);
    }
    result.init();
    *this = std::move(result);
}

void Pose::write(const std::string& path) const
{
    cv::FileStorage fs(path, cv::FileStorage::WRITE);
    CHECK(fs.isOpened());
    write(fs);
    fs.release();
}

void Pose::write(cv::FileStorage& fs) const
{
    if (!rigidPoses.empty()) {
        cv::Mat rows(static_cast<int>(rigidPoses.size()), poseColumns, CV_64FC1);
        for (size_t i = 0; i < rigidPoses.size(); ++i)
            poseToRow(rigidPoses[i], rows.row(static_cast<int>(i)));
        fs << "rigidPoses" << rows;
    }
    if (!separatingPlanes.empty()) {
        cv::Mat rows(static_cast<int>(separatingPlanes.size()), planeColumns, CV_32FC1);
        for (size_t i = 0; i < separatingPlanes.size(); ++i)
            rows.at<cv::Vec4f>(static_cast<int>(i)) = separatingPlanes[i];
        fs << "separatingPlanes" << rows;
    }
    cv::Mat mean(1, poseColumns, CV_64FC1);
    poseToRow(meanRigidPose, mean);
    fs << "meanRigidPose" << mean;
}

// Applies second, then the part's pose, then first. The planes lie in the global frame, so only
// first moves them; second acts on the local side.
Pose Pose::transformPose(const PoseRT& first, const PoseRT& second) const
{
    Pose result;
    result.rigidPoses.resize(rigidPoses.size());
    for (size_t i = 0; i < rigidPoses.size(); ++i)
        result.rigidPoses[i] = (first * rigidPoses[i]) * second;
    result.meanRigidPose = (first * meanRigidPose) * second;
    const cv::Mat R = first.getRotationMatrix(CV_64F);
    result.separatingPlanes.resize(separatingPlanes.size());
    for (size_t i = 0; i < separatingPlanes.size(); ++i)
        result.separatingPlanes[i] = transformPlane(separatingPlanes[i], R, first.getTvec());
    result.init();
    return result;
}

// The same transform is applied to the global and the local frame: its inverse leads out of the
// new local frame and the transform itself into the new global one.
Pose Pose::changeCoordinateSystem(const PoseRT& transform) const
{
    return transformPose(transform, transform.inv());
}

bool Pose::isIdentityPose(double eps) const
{
    for (const PoseRT& pose : rigidPoses)
        if (!pose.isIdentityPose(eps))
            return false;
    return true;
}

// The poses lead from local to global, hence the inverses. Each point is moved by every part
// before the fitting result is picked: a positive distance to the nearest plane selects the part
// before it, otherwise the part after it.
void Pose::transformPointsFromGlobalToLocalCoordinateSystem(const std::vector<cv::Point3f>& points,
                                                            std::vector<cv::Point3f>& out) const
{
    if (separatingPlanes.empty()) {
        project3dPoints(points, rigidPoses[0].inv(), out);
        return;
    }
    std::vector<std::vector<cv::Point3f>> local(rigidPoses.size());
    for (size_t i = 0; i < rigidPoses.size(); ++i)
        project3dPoints(points, rigidPoses[i].inv(), local[i]);
    std::vector<cv::Point3f> result(points.size());
    for (size_t j = 0; j < points.size(); ++j) {
        const cv::Point3f& p = points[j];
        // A NaN point has no nearest plane and would fail the check below, so it is passed
        // through.
        if (hasNaN(p)) {
            result[j] = p;
            continue;
        }
        const size_t nearestPlaneIndex =
            nearestPlane(p, separatingPlanes.size(), [this](size_t i) { return separatingPlanes[i]; });
        CHECK_LT(nearestPlaneIndex, separatingPlanes.size());
        const size_t side = distFromPointToPlane(p, separatingPlanes[nearestPlaneIndex]) > 0 ? 0 : 1;
        result[j] = planeCuts[nearestPlaneIndex].wrapPoint(local[nearestPlaneIndex + side][j], side);
    }
    // The two arguments may be the same vector, as when transformWithNormals moves its tips, so
    // the output is replaced only after the last read of the input.
    out = std::move(result);
}

// Here the nearest plane is sought among the middle planes, since the points are local. The bend
// is taken off before the rigid poses are applied, and unwrapPoint also tells which part's pose to
// use. A NaN point is left to part 0.
void Pose::transformPointsFromLocalToGlobalCoordinateSystem(const std::vector<cv::Point3f>& points,
                                                            std::vector<cv::Point3f>& out) const
{
    if (separatingPlanes.empty()) {
        project3dPoints(points, rigidPoses[0], out);
        return;
    }
    std::vector<cv::Point3f> unwrapped(points.size());
    std::vector<size_t> part(points.size(), 0);
    for (size_t j = 0; j < points.size(); ++j) {
        const cv::Point3f& q = points[j];
        const size_t nearest = nearestPlane(q, planeCuts.size(), [this](size_t i) { return planeCuts[i].middlePlane; });
        if (nearest == planeCuts.size()) {
            unwrapped[j] = q;
            continue;
        }
        size_t side = 0;
        unwrapped[j] = planeCuts[nearest].unwrapPoint(q, side);
        part[j] = nearest + side;
    }
    std::vector<std::vector<cv::Point3f>> global(rigidPoses.size());
    for (size_t i = 0; i < rigidPoses.size(); ++i)
        project3dPoints(unwrapped, rigidPoses[i], global[i]);
    for (size_t j = 0; j < points.size(); ++j)
        unwrapped[j] = global[part[j]][j];
    out = std::move(unwrapped);
}

namespace {

using PointTransform = void (Pose::*)(const std::vector<cv::Point3f>&, std::vector<cv::Point3f>&) const;

void transformWithNormals(const Pose& pose, PointTransform transform, const std::vector<cv::Point3f>& points,
                          const std::vector<cv::Point3f>& normals, std::vector<cv::Point3f>& outPoints,
                          std::vector<cv::Point3f>& outNormals)
{
    std::vector<cv::Point3f> tips(points.size());
    const bool sizesMatch = points.size() == normals.size();
    // A NaN normal puts the tip on its own point, so the difference is zero and normalising it
    // gives NaN again.
    if (sizesMatch)
        for (size_t j = 0; j < points.size(); ++j)
            tips[j] = hasNaN(normals[j]) ? points[j] : points[j] + normalTipLength * normals[j];
    std::vector<cv::Point3f> moved;
    (pose.*transform)(points, moved);
    // The normals have been read by now, so they may be the same vector as outNormals.
    outNormals.clear();
    if (!sizesMatch) {
        LOG(ERROR) << "Wrong data size!";
        outPoints = std::move(moved);
        return;
    }
    (pose.*transform)(tips, tips);
    for (size_t j = 0; j < tips.size(); ++j)
        tips[j] = normalised(tips[j] - moved[j]);
    outPoints = std::move(moved);
    outNormals = std::move(tips);
}

} // namespace

void Pose::transformPointsWithNormalsFromGlobalToLocalCoordinateSystem(const std::vector<cv::Point3f>& points,
                                                                       const std::vector<cv::Point3f>& normals,
                                                                       std::vector<cv::Point3f>& outPoints,
                                                                       std::vector<cv::Point3f>& outNormals) const
{
    transformWithNormals(*this, &Pose::transformPointsFromGlobalToLocalCoordinateSystem, points, normals, outPoints,
                         outNormals);
}

void Pose::transformPointsWithNormalsFromLocalToGlobalCoordinateSystem(const std::vector<cv::Point3f>& points,
                                                                       const std::vector<cv::Point3f>& normals,
                                                                       std::vector<cv::Point3f>& outPoints,
                                                                       std::vector<cv::Point3f>& outNormals) const
{
    transformWithNormals(*this, &Pose::transformPointsFromLocalToGlobalCoordinateSystem, points, normals, outPoints,
                         outNormals);
}

void Pose::projectPointsFromGlobalCoordinateSystemToLocalCamera(const std::vector<cv::Point3f>& points,
                                                                const PinholeCamera& camera,
                                                                std::vector<cv::Point2f>& imagePoints,
                                                                std::vector<cv::Point3f>* localPoints) const
{
    std::vector<cv::Point3f> local;
    transformPointsFromGlobalToLocalCoordinateSystem(points, local);
    // The points are already in the object's frame, so the object pose is the identity and only
    // the camera's own pose is still applied.
    camera.projectPoints(local, PoseRT(), imagePoints);
    if (localPoints)
        *localPoints = std::move(local);
}

// Sends the cloud to the local frame and back and logs the largest distance from the start. It
// sets no limit on the error, and NaN points do not count because their error fails the
// comparison.
void Pose::testTransforms(const std::vector<cv::Point3f>& cloud) const
{
    std::vector<cv::Point3f> wrappedPoints, unwrappedPoints;
    transformPointsFromGlobalToLocalCoordinateSystem(cloud, wrappedPoints);
    CHECK_EQ(cloud.size(), wrappedPoints.size());
    transformPointsFromLocalToGlobalCoordinateSystem(wrappedPoints, unwrappedPoints);
    CHECK_EQ(cloud.size(), unwrappedPoints.size());
    double maxError = 0;
    for (size_t j = 0; j < cloud.size(); ++j) {
        const double error = cv::norm(cloud[j] - unwrappedPoints[j]);
        if (error > maxError)
            maxError = error;
    }
    LOG(INFO) << "maxError : " << maxError;
}
