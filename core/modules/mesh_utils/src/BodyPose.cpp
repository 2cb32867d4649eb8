/*
 * Finds a body's long axis by repeated, trimmed principal component analysis and turns it into a
 * pose. Each pass analyses the current inliers, measures all vertices against the resulting axis
 * and picks the next inliers from all of them, so a vertex dropped once can return. The centre
 * stays the mean of all vertices throughout. The last pass selects nothing and builds the rotation
 * from its axis.
 */
#include "mesh_utils/BodyPose.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>

namespace {

constexpr int iterations = 100;
constexpr float lowFraction = 0.05f, nearFraction = 0.9f;

int selectionIndex(float product, int last)
{
    return std::clamp(int(std::nearbyint(product)), 0, last);
}

// Takes the list by value because nth_element reorders it, while the caller still needs its own in
// vertex order.
float nthValue(std::vector<float> values, int position)
{
    std::nth_element(values.begin(), values.begin() + position, values.end());
    return values[size_t(position)];
}

// The flags must be 0 or 1, since their sum sizes the matrix. The directions come back as rows,
// largest variance first.
cv::PCA analyse(const std::vector<cv::Point3f>& vertices, const std::vector<char>& inlier)
{
    int count = 0;
    for (char in : inlier)
        count += in;
    cv::Mat data(count, 3, CV_64F);
    int row = 0;
    for (size_t i = 0; i < vertices.size(); ++i)
        if (inlier[i]) {
            data.at<double>(row, 0) = vertices[i].x;
            data.at<double>(row, 1) = vertices[i].y;
            data.at<double>(row, 2) = vertices[i].z;
            ++row;
        }
    return cv::PCA(data, cv::noArray(), cv::PCA::DATA_AS_ROW, 3);
}

cv::Vec3f component(const cv::PCA& pca, int index)
{
    return cv::Vec3f(float(pca.eigenvectors.at<double>(index, 0)), float(pca.eigenvectors.at<double>(index, 1)),
                     float(pca.eigenvectors.at<double>(index, 2)));
}

} // namespace

PoseRT computeBodyPose(const std::vector<cv::Point3f>& vertices, AlignBodyType type)
{
    if (type == AlignBodyType::none)
        return PoseRT();
    const int n = int(vertices.size());
    const int last = n - 1;
    const int i05 = selectionIndex(lowFraction * float(last), last), imax = selectionIndex(float(last), last);
    const int i90 = selectionIndex(nearFraction * float(last), last);
    std::vector<char> inlier(vertices.size(), 1);
    cv::Point3f c(0, 0, 0);
    for (const auto& p : vertices)
        c += p;
    c *= 1.f / float(std::max(n, 1));
    std::vector<float> projections(vertices.size()), distances(vertices.size());
    for (int iteration = 0; iteration < iterations; ++iteration) {
        const cv::PCA pca = analyse(vertices, inlier);
        cv::Vec3f a = component(pca, 0);
        // The analysis leaves the sign of an axis open. Fixing it also matters for the selection,
        // which trims the low end of the projections: a flipped axis would trim the opposite end.
        if (a[1] > 0)
            a = -a;
        if (iteration + 1 < iterations) {
            for (size_t i = 0; i < vertices.size(); ++i) {
                const cv::Point3f offset = vertices[i] - c;
                const cv::Vec3d d(offset.x, offset.y, offset.z);
                const double t = d.dot(cv::Vec3d(a));
                projections[i] = float(t);
                distances[i] = float(cv::norm(d - t * cv::Vec3d(a)));
            }
            const float lo = nthValue(projections, i05), hi = nthValue(projections, imax);
            const float rmax = nthValue(distances, i90);
            // The upper limit is the largest projection, so the far end of the axis is not
            // trimmed.
            for (size_t i = 0; i < vertices.size(); ++i)
                inlier[i] = projections[i] >= lo && projections[i] <= hi && distances[i] <= rmax;
            continue;
        }
        a = cv::normalize(a);
        cv::Matx33d R;
        auto setRow = [&R](int row, const cv::Vec3f& v) {
            for (int k = 0; k < 3; ++k)
                R(row, k) = v[k];
        };
        if (type == AlignBodyType::alongThinnestSide) {
            cv::Vec3f b = component(pca, 2);
            if (b[2] > 0)
                b = -b;
            b = cv::normalize(b);
            // The rows a x b, a and b form a right-handed frame, so R is a rotation and not a
            // mirror image.
            setRow(0, cv::normalize(a.cross(b)));
            setRow(1, a);
            setRow(2, b);
        } else {
            const cv::Vec3f x(1, 0, 0);
            const cv::Vec3f w = x - (x.dot(a) / a.dot(a)) * a;
            // This is x cross a, so the input's x axis gets no z component after the rotation.
            const cv::Vec3f u(0, -a[2], a[1]);
            setRow(0, w * (1 / float(cv::norm(w))));
            setRow(1, a);
            setRow(2, u * (1 / float(cv::norm(u))));
        }
        PoseRT rotation, translation;
        rotation.setRotation(cv::Mat(R));
        translation.getTvec().at<double>(0) = -c.x;
        translation.getTvec().at<double>(1) = -c.y;
        translation.getTvec().at<double>(2) = -c.z;
        return rotation * translation;
    }
    return PoseRT();
}
