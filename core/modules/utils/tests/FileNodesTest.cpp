#include "utils/FileNodes.h"

#include <gtest/gtest.h>

#include <string>

namespace {

cv::Mat matrixOf(const std::string& value)
{
    const cv::FileStorage fs("%YAML:1.0\n---\nvalue: " + value + "\n", cv::FileStorage::READ | cv::FileStorage::MEMORY);
    return readMatrixNode(fs["value"]);
}

// A record is read only when its stated size matches the numbers it holds; the stated size is never allocated first.
TEST(FileNodes, readsMatrixRecordsOfTheSizeTheyHold)
{
    const struct {
        const char* record;
        int rows, cols, channels; // 0 rows: refused or empty
    } cases[] = {
        {"!!opencv-matrix\n   rows: 4\n   cols: 1\n   dt: f\n   data: [ 0., 0., 1., -1. ]", 4, 1, 1},
        {"!!opencv-matrix\n   rows: 1\n   cols: 2\n   dt: \"2d\"\n   data: [ 1., 2., 3., 4. ]", 1, 2, 2},
        {"[ 1, 2, 3 ]", 3, 1, 1},
        {"!!opencv-matrix\n   rows: 0\n   cols: 0\n   dt: d\n   data: []", 0, 0, 1},
        // More numbers stated than held, and a damaged row count that once asked for gigabytes.
        {"!!opencv-matrix\n   rows: 1073741824\n   cols: 4\n   dt: f\n   data: [ 0., 0., 1., -1. ]", 0, 0, 1},
        {"!!opencv-matrix\n   rows:/ 4\n   cols: 1\n   dt: f\n   data: [ 0., 0., 1., -1. ]", 0, 0, 1},
        {"!!opencv-matrix\n   rows: -4\n   cols: -1\n   dt: f\n   data: [ 0., 0., 1., -1. ]", 0, 0, 1},
        {"!!opencv-matrix\n   rows: 4\n   cols: 1\n   dt: ff\n   data: [ 0., 0., 1., -1. ]", 0, 0, 1},
    };
    for (const auto& c : cases) {
        const cv::Mat matrix = matrixOf(c.record);
        EXPECT_EQ(matrix.rows, c.rows) << c.record;
        EXPECT_EQ(matrix.cols, c.cols) << c.record;
        if (!matrix.empty()) {
            EXPECT_EQ(matrix.channels(), c.channels) << c.record;
        }
    }
}

} // namespace
