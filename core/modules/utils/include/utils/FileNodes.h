#pragma once

#include <opencv2/core.hpp>

#include <cstdint>
#include <string>
#include <vector>

/// A matrix record, or a plain sequence of numbers read as a column of doubles; empty for an absent node and for a
/// record whose rows, columns and channels do not match the numbers it holds. That is checked before any room is
/// taken, so that a few bytes cannot ask for gigabytes.
inline cv::Mat readMatrixNode(const cv::FileNode& node)
{
    cv::Mat matrix;
    if (node.isSeq()) {
        std::vector<double> values;
        node >> values;
        matrix = cv::Mat(values, true);
    } else if (node.isMap()) {
        const cv::FileNode rows = node["rows"], cols = node["cols"], type = node["dt"], data = node["data"];
        if (!rows.isInt() || !cols.isInt() || !type.isString() || !(data.isSeq() || data.empty()))
            return matrix;
        const std::string format = type;
        const size_t digits = format.find_first_not_of("0123456789");
        if (digits > 3 || format.size() != digits + 1) // digits only: npos
            return matrix;
        const int64_t channels = digits == 0 ? 1 : std::stoi(format.substr(0, digits));
        const int64_t r = static_cast<int>(rows), c = static_cast<int>(cols);
        if (r < 0 || c < 0 || r * c * channels != static_cast<int64_t>(data.size()))
            return matrix;
        node >> matrix;
    } else if (!node.empty()) {
        node >> matrix;
    }
    return matrix;
}
