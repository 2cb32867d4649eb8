/*
 * Measures meshes and point sets, and moves or scales them on the strength of those measures. The
 * free functions work on plain vertex and face lists; the Mesh methods build on them, with the
 * centroid as the common starting point for placing a mesh at the origin. Poses are composed right
 * to left, so the right-hand factor acts first. Long sums over points are mostly kept in double
 * and narrowed at the end. Degenerate input is answered case by case: some functions assert,
 * others return zero, NaN or a simpler measure.
 */
#include "core/MeshMeasures.h"

#include "base/Check.h"
#include "core/Mesh.h"
#include "core/MeshAdjacency.h"
#include "utils/conversions.h"
#include "utils/geometry.h"

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <limits>
#include <sstream>

namespace vendrill {
namespace {

// Below this length a face normal has no usable direction, and face2plane gives NaN instead of
// dividing by it.
constexpr double degenerateNormalLength = 1e-12f;
constexpr float unitScaleTolerance = 1e-6f;

// Asserts on an empty list, unlike meanPoint, which warns and returns zero; getCentroid therefore
// needs at least one vertex.
cv::Point3f vertexMean(const std::vector<cv::Point3f>& vertices)
{
    CV_Assert(!vertices.empty());
    cv::Point3_<double> sum(0, 0, 0);
    for (const cv::Point3f& p : vertices)
        sum += cv::Point3_<double>(p);
    return cv::Point3f(sum * (1.0 / static_cast<double>(vertices.size())));
}

} // namespace

// Adds up signed tetrahedra between the origin and each triangle. Reversing the winding of all
// faces flips the sign of the volume but not the centre, because the sign cancels in the division.
// Faces that are not triangles are logged and left out.
void calcCenterOfMass(const std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces,
                      cv::Point3f& centre, float* volume)
{
    float V = 0, Sx = 0, Sy = 0, Sz = 0;
    for (const std::vector<size_t>& face : faces) {
        if (face.size() != triangleVerticesCount) {
            LOG(ERROR) << "Wrong data structure!";
            continue;
        }
        const cv::Point3f &p0 = vertices.at(face[0]), &p1 = vertices.at(face[1]), &p2 = vertices.at(face[2]);
        // The determinant of the three corners, six times the signed volume: (1,0,0), (0,1,0),
        // (0,0,1) give 1, hence a volume of 1/6.
        const float A = p0.x * p1.y * p2.z + p0.y * p1.z * p2.x + p0.z * p1.x * p2.y - p0.z * p1.y * p2.x -
                        p0.y * p1.x * p2.z - p0.x * p1.z * p2.y;
        V += A;
        Sx += (p0.x + p1.x + p2.x) * A;
        Sy += (p0.y + p1.y + p2.y) * A;
        Sz += (p0.z + p1.z + p2.z) * A;
    }
    // A tetrahedron's centre is a quarter of its corner sum, the origin adding nothing; for the
    // unit corners above each coordinate is 1 * 0.25 = 0.25. A total of zero makes the centre
    // infinite or NaN, which getCentroid tests for.
    const double k = 0.25 / V;
    centre = cv::Point3f(static_cast<float>(Sx * k), static_cast<float>(Sy * k), static_cast<float>(Sz * k));
    if (volume)
        *volume = V / 6;
}

// An empty face gives the origin, and an index out of range throws through `at`. mapMeshFaces
// compares these centres exactly, so both meshes have to go through the same arithmetic.
cv::Point3f computeFaceCenter(const std::vector<cv::Point3f>& vertices, const std::vector<size_t>& face)
{
    cv::Point3f sum(0, 0, 0);
    for (size_t v : face)
        sum += vertices.at(v);
    if (face.empty())
        return sum;
    const double inverse = 1.0 / static_cast<double>(face.size());
    return {static_cast<float>(sum.x * inverse), static_cast<float>(sum.y * inverse),
            static_cast<float>(sum.z * inverse)};
}

void computeFaceCenters(const Mesh& mesh, std::vector<cv::Point3f>& centres)
{
    centres.resize(mesh.faces.size());
    for (size_t i = 0; i < mesh.faces.size(); ++i)
        centres[i] = computeFaceCenter(mesh.vertices, mesh.faces[i]);
}

cv::Vec4f face2plane(const std::vector<cv::Point3f>& vertices, const std::vector<size_t>& face)
{
    const cv::Point3f n = computeFaceNormal(vertices, face);
    const double length =
        std::sqrt(static_cast<double>(n.x) * n.x + static_cast<double>(n.y) * n.y + static_cast<double>(n.z) * n.z);
    // NaN coefficients mark a face without a plane; callers have to test for them, because
    // comparisons with NaN are false.
    if (length < degenerateNormalLength) {
        const float nan = std::numeric_limits<float>::quiet_NaN();
        return {nan, nan, nan, nan};
    }
    const double inverse = 1 / length;
    const float ux = static_cast<float>(n.x * inverse), uy = static_cast<float>(n.y * inverse),
                uz = static_cast<float>(n.z * inverse);
    const cv::Point3f& p0 = vertices[face[0]];
    // The last coefficient makes the first corner satisfy the plane equation: a face at z = 2 with
    // normal (0, 0, 1) gives (0, 0, 1, -2).
    return {ux, uy, uz, -((p0.x * ux + p0.y * uy) + p0.z * uz)};
}

void getFaceVertices(const std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces,
                     size_t faceIndex, std::vector<cv::Point3f>& corners)
{
    CHECK_LT(faceIndex, faces.size());
    // `corners` must not be the list passed as `vertices`, as it is emptied before the vertices
    // are read.
    corners.clear();
    for (size_t v : faces[faceIndex])
        corners.push_back(vertices.at(v));
}

void getFaceVertices(const Mesh& mesh, size_t faceIndex, std::vector<cv::Point3f>& corners)
{
    getFaceVertices(mesh.vertices, mesh.faces, faceIndex, corners);
}

void computeBBox(const std::vector<cv::Point3f>& points, cv::Point3f* minimum, cv::Point3f* maximum)
{
    CHECK(!points.empty()) << "the bounding box of no points";
    // Starting from a real point rather than zero matters: points between 5 and 9 would otherwise
    // get a minimum of 0.
    cv::Point3f low = points[0], high = points[0];
    for (const cv::Point3f& p : points) {
        low.x = p.x < low.x ? p.x : low.x;
        low.y = p.y < low.y ? p.y : low.y;
        low.z = p.z < low.z ? p.z : low.z;
        high.x = p.x > high.x ? p.x : high.x;
        high.y = p.y > high.y ? p.y : high.y;
        high.z = p.z > high.z ? p.z : high.z;
    }
    if (minimum)
        *minimum = low;
    if (maximum)
        *maximum = high;
}

cv::Point3_<double> meanPoint(const std::vector<cv::Point3f>& points)
{
    if (points.empty()) {
        LOG(WARNING) << "Could not find mean point of empty set of points!";
        return {0, 0, 0};
    }
    cv::Point3_<double> sum(0, 0, 0);
    for (const cv::Point3f& p : points)
        sum += cv::Point3_<double>(p);
    return sum * (1.0 / static_cast<double>(points.size()));
}

// The pivot stays where it is: with pivot 10 and scale 2, a coordinate of 12 becomes 14. `pivot`
// is a copy, so it keeps its value even when it was taken from `points`. A negative scale mirrors
// through the pivot here; scaleModel refuses it.
void scaleModelPivot(std::vector<cv::Point3f>& points, float scale, cv::Point3f pivot)
{
    if (std::abs(scale - 1) < unitScaleTolerance) {
        LOG(INFO) << "Scaling can be skipped!";
        return;
    }
    for (cv::Point3f& p : points)
        p = (p - pivot) * scale + pivot;
}

void scaleModel(std::vector<cv::Point3f>& points, float scale)
{
    if (points.empty())
        return;
    if (scale <= 0) {
        LOG(ERROR) << "Wrong scale: " << scale;
        return;
    }
    if (std::abs(scale - 1) < unitScaleTolerance) {
        LOG(INFO) << "Scaling can be skipped!";
        return;
    }
    scaleModelPivot(points, scale, cv::Point3f(meanPoint(points)));
}

// Four-channel textures pass unchanged and three-channel ones gain an opaque alpha; any other type
// fails the check. The conversion allocates new pixels, so other cv::Mat headers that shared the
// old ones still see BGR.
void cvtTextureToBGRA(cv::Mat& texture)
{
    if (texture.type() == CV_8UC3)
        cv::cvtColor(texture, texture, cv::COLOR_BGR2BGRA);
    CHECK_EQ(texture.type(), CV_8UC4);
}

// The spread of the vertices projected on `direction`, which is not normalised: for z from 1 to 4
// and direction (0, 0, 2) the projections run from 2 to 8 and the result is 6.
float Mesh::getHeight(cv::Vec3f& direction) const
{
    if (vertices.empty()) {
        LOG(WARNING) << "empty mesh!";
        return 0;
    }
    auto along = [&direction](const cv::Point3f& p) {
        return ((p.x * direction[0] + 0) + p.y * direction[1]) + p.z * direction[2];
    };
    float low = along(vertices[0]), high = low;
    for (const cv::Point3f& p : vertices) {
        const float s = along(p);
        if (s < low)
            low = s;
        if (s > high)
            high = s;
    }
    const float height = high - low;
    CHECK(height >= 0.0f);
    return height;
}

// Tries the most specific measure first: the centre of volume for a closed mesh, then a weighted
// mean over the triangles, with the plain vertex mean whenever these cannot be formed.
cv::Point3f Mesh::getCentroid(bool vertexMeanWanted) const
{
    if (vertexMeanWanted || faces.empty())
        return vertexMean(vertices);
    if (isMeshWatertight(faces)) {
        cv::Point3f centre;
        calcCenterOfMass(vertices, faces, centre, nullptr);
        // Signed volumes that cancel leave no centre of mass.
        if (std::isfinite(centre.x) && std::isfinite(centre.y) && std::isfinite(centre.z))
            return centre;
        return vertexMean(vertices);
    }
    cv::Point3_<double> C(0, 0, 0);
    double W = 0;
    for (const std::vector<size_t>& face : faces) {
        // A single face of another size abandons the weighted sum for the whole mesh, whereas
        // calcCenterOfMass only skips such a face.
        if (face.size() != triangleVerticesCount) {
            LOG(ERROR) << "Wrong data structure!";
            return vertexMean(vertices);
        }
        const cv::Point3_<double> p0(vertices.at(face[0])), p1(vertices.at(face[1])), p2(vertices.at(face[2]));
        const double w = std::abs((p1 - p0).dot(p2 - p0));
        C += w * (p0 + p1 + p2);
        W += w;
    }
    // Every triangle with a right angle at its first corner weighs nothing.
    if (!(W > 0))
        return vertexMean(vertices);
    // Each triangle added the sum of its three corners, hence the further division by 3.
    return cv::Point3f(C * ((1 / W) / 3));
}

void Mesh::computeBoundingBox(cv::Point3f* minimum, cv::Point3f* maximum, std::vector<cv::Point3f>* corners) const
{
    cv::Point3f m, M;
    computeBBox(vertices, &m, &M);
    if (corners) {
        corners->clear();
        // z varies fastest, so a corner's index is 4 * tx + 2 * ty + tz: 0 is the minimum, 7 the
        // maximum, and 5 has the high x and z with the low y.
        for (int tx = 0; tx < 2; ++tx)
            for (int ty = 0; ty < 2; ++ty)
                for (int tz = 0; tz < 2; ++tz)
                    corners->emplace_back(m.x + tx * (M.x - m.x), m.y + ty * (M.y - m.y), m.z + tz * (M.z - m.z));
    }
    if (minimum)
        *minimum = m;
    if (maximum)
        *maximum = M;
}

void Mesh::project3d(const PoseRT& pose, Mesh& out) const
{
    // Built apart, so that the output may be this mesh.
    Mesh moved = *this;
    project3dPoints(vertices, pose, moved.vertices);
    // Normals are directions, so they take the rotation of the pose and not its translation.
    PoseRT rotation;
    rotation.setRvec(pose.getRvec());
    project3dPoints(verticesNormals, rotation, moved.verticesNormals);
    // Blendshapes hold absolute positions, so they move with the vertices.
    for (auto& [name, shape] : moved.blendshapes)
        project3dPoints(shape, pose, shape);
    out = std::move(moved);
}

void Mesh::project3d(const PoseRT& pose)
{
    Mesh moved;
    project3d(pose, moved);
    *this = std::move(moved);
}

// The vertex mean goes to the origin first and the turn follows about it, so the mean stays at the
// origin whatever the rotation. The current direction may have any length above the tolerance, as
// it is normalised here.
PoseRT Mesh::getCanonicPose(cv::Point3_<double> currentVerticalDirection, cv::Point3_<double> targetDirection) const
{
    const cv::Point3f c = getCentroid(true);
    const double eps = 1e-6;
    CV_Assert(norm(currentVerticalDirection) > eps);
    const cv::Point3_<double> v = currentVerticalDirection * (1 / cv::norm(currentVerticalDirection));
    const cv::Point3_<double> target = targetDirection * (1 / cv::norm(targetDirection));
    const PoseRT turn = getPoseFromCorrespondingVectors(cv::Point3f(v), cv::Point3f(target));
    PoseRT shift;
    shift.setTvec(cv::Mat(cv::Vec3f(-c.x, -c.y, -c.z)));
    return turn * shift;
}

PoseRT Mesh::projectToCanonicPose(cv::Point3_<double> currentVerticalDirection, cv::Point3_<double> targetDirection)
{
    const PoseRT pose = getCanonicPose(currentVerticalDirection, targetDirection);
    project3d(pose);
    return pose;
}

// Works in two moves: the first aligns the normals and centres the mesh, the second slides it
// along the normal until the plane offsets agree.
PoseRT Mesh::projectToCanonicPose(cv::Vec4f currentPlane, cv::Vec4f targetPlane)
{
    const cv::Point3_<double> nc(getPlaneNormal(currentPlane, true)), nt(getPlaneNormal(targetPlane, true));
    const PoseRT first = getCanonicPose(nc, nt);
    project3d(first);
    const cv::Vec4f moved = transformPlane(currentPlane, first.getRotationMatrix(CV_64F), first.getTvec());
    // Shifting a plane with unit normal n by t * n lowers its offset by t. With a moved offset of
    // -2 and a target of 0, delta is -2 and the plane z = 2 slides down to z = 0.
    const float delta = moved[3] - targetPlane[3];
    const cv::Point3f slide = getPlaneNormal(moved, true) * delta;
    PoseRT second;
    second.setTvec(cv::Mat(cv::Vec3f(slide.x, slide.y, slide.z)));
    project3d(second);
    const PoseRT result = second * first;
    const cv::Vec4f check = transformPlane(currentPlane, result.getRotationMatrix(CV_64F), result.getTvec());
    double squared = 0;
    for (int k = 0; k < 4; ++k) {
        const float difference = check[k] - targetPlane[k];
        squared += static_cast<double>(difference) * difference;
    }
    // A mismatch is only logged: the mesh has already been moved, and the pose is returned all the
    // same.
    if (std::sqrt(squared) > 1e-6f) {
        auto print = [](const cv::Vec4f& p) {
            std::ostringstream text;
            text << "[" << p[0] << ", " << p[1] << ", " << p[2] << ", " << p[3] << "]";
            return text.str();
        };
        LOG(ERROR) << "Invalid transform to canonic plane: " << print(currentPlane) << " --> " << print(check)
                   << " instead of " << print(targetPlane);
    }
    return result;
}

void Mesh::projectToMeshlabSystem(const DeviceOrientation& orientation, cv::Vec4f* plane, PoseRT* pose)
{
    PoseRT viewing;
    getMeshlabPose(orientation, viewing);
    cv::Point3f centre;
    // The centroid is measured after the viewing pose, and its negative replaces that pose's
    // translation. This brings the centroid to the origin as long as getMeshlabPose gives a pure
    // rotation.
    project3dPoints(getCentroid(false), viewing, centre);
    viewing.setTvec(-centre.x, -centre.y, -centre.z);
    project3d(viewing);
    if (pose)
        *pose = viewing;
    // `plane` is read as well as written: it has to hold the plane in the old coordinates on
    // entry.
    if (plane)
        *plane = transformPlane(*plane, viewing);
}

} // namespace vendrill
