/*
 * Small numeric helpers: component-wise arithmetic on three-vectors, the index of the largest of
 * three values, and an arc cosine that tolerates rounding.
 */
#include "utils/operations.h"

#include "base/Check.h"

#include <cmath>

namespace {
constexpr float acosLimit = 0.999999f;
constexpr float pi = 3.1415927f;
} // namespace

cv::Vec3f operator/(const cv::Vec3f& a, const cv::Vec3f& b)
{
    return {a[0] / b[0], a[1] / b[1], a[2] / b[2]};
}

cv::Vec3f max(const cv::Vec3f& a, const cv::Vec3f& b)
{
    cv::Vec3f result = a;
    for (int i = 0; i < 3; ++i)
        if (b[i] > a[i])
            result[i] = b[i];
    return result;
}

cv::Vec3f min(const cv::Vec3f& a, const cv::Vec3f& b)
{
    cv::Vec3f result = a;
    for (int i = 0; i < 3; ++i)
        if (b[i] < a[i])
            result[i] = b[i];
    return result;
}

// Ties go to the lowest index, so (2, 5, 5) gives 1. A NaN argument makes the three tests fail and
// reaches the CHECK.
int argmax(float p, float q, float r)
{
    if (p >= q && p >= r)
        return 0;
    if (q >= p && q >= r)
        return 1;
    if (r >= p && r >= q)
        return 2;
    CHECK(false);
    return -1;
}

float safeAcos(float x)
{
    // Rounding can push a cosine to 1.0000001, where std::acos returns NaN; such values snap to 0
    // or pi.
    if (x > acosLimit)
        return 0;
    if (x < -acosLimit)
        return pi;
    return std::acos(x);
}
