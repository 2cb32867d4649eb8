#pragma once
// An independent evaluation of the deformation gradients that a stored blendshape or shape modification holds, for
// tests that write such files by hand. Header only: its users bring Eigen and OpenCV's core.

#include <Eigen/Dense>
#include <opencv2/core/types.hpp>

#include <cmath>
#include <cstddef>
#include <vector>

namespace test_support {

/// The face gradients that carry `neutral` onto `shape`, with the scaled normal as third edge, transposed, as the
/// stored right-hand side holds them: three rows per face.
inline Eigen::MatrixXd gradientRightSide(const std::vector<cv::Point3f>& neutral, const std::vector<cv::Point3f>& shape,
                                         const std::vector<std::vector<std::size_t>>& faces)
{
    const auto frame = [](const std::vector<cv::Point3f>& v, const std::vector<std::size_t>& f) {
        const Eigen::Vector3d a(v[f[0]].x, v[f[0]].y, v[f[0]].z), b(v[f[1]].x, v[f[1]].y, v[f[1]].z),
            c(v[f[2]].x, v[f[2]].y, v[f[2]].z);
        Eigen::Matrix3d m;
        m.col(0) = b - a;
        m.col(1) = c - a;
        const Eigen::Vector3d n = m.col(0).cross(m.col(1));
        m.col(2) = n / std::sqrt(n.norm());
        return m;
    };
    Eigen::MatrixXd right(long(3 * faces.size()), 3);
    for (std::size_t f = 0; f < faces.size(); ++f)
        right.block(long(3 * f), 0, 3, 3) = (frame(shape, faces[f]) * frame(neutral, faces[f]).inverse()).transpose();
    return right;
}

} // namespace test_support
