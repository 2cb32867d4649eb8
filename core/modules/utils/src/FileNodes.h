#pragma once

#include <opencv2/core.hpp>

#include <vector>

/// A matrix record, or a plain sequence of numbers read as a column of doubles; empty for an absent node.
inline cv::Mat readMatrixNode(const cv::FileNode& node)
{
    cv::Mat matrix;
    if (node.isSeq()) {
        std::vector<double> values;
        node >> values;
        matrix = cv::Mat(values, true);
    } else if (!node.empty()) {
        node >> matrix;
    }
    return matrix;
}
