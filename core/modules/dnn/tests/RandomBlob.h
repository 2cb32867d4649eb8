#pragma once

#include <test_support/Random.h>

#include <opencv2/core/mat.hpp>

#include <algorithm>
#include <vector>

namespace vendrill {

/// A float blob of that shape, filled as `test_support::randomValues` fills a list.
inline cv::Mat randomBlob(const std::vector<int>& shape, unsigned seed)
{
    cv::Mat blob(shape, CV_32F);
    const std::vector<float> values = test_support::randomValues(blob.total(), seed);
    std::copy(values.begin(), values.end(), blob.ptr<float>());
    return blob;
}

} // namespace vendrill
