/*
 * Wraps a grid image into a padded square texture and gives the corners of mesh faces their pixel
 * places in it. The texture repeats a strip of the opposite edge on each side, so a face across
 * the seam can run on into the right strip instead of back over the image. The two halves share no
 * state: grid column 0 lands one pad in and row 0 one band down, and the caller's offsets, width
 * and pad fraction must agree with that. The column-to-angle mapping at the end stands apart.
 */
#include "head_pipeline/CylinderTexture.h"

#include "base/Check.h"
#include "core/Mesh.h"
#include "utils/geometry.h"

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <numbers>

namespace {

constexpr size_t capColumn = 128;
constexpr size_t bottomCapRow = 255;

// Indices below the cap vertex run row by row: with a width of 256, vertex 515 is row 2, column 3.
// The cap vertex itself keeps row 0 and the cap column.
cv::Point2d gridCorner(size_t vertex, const FillUvMappingParameters& parameters)
{
    size_t row = 0;
    size_t column = capColumn;
    if (vertex < cylinderTopCapVertex) {
        const auto width = static_cast<size_t>(parameters.gridWidth);
        row = vertex / width;
        column = vertex % width;
    } else if (vertex > cylinderTopCapVertex) {
        row = bottomCapRow;
    }
    const double u = std::trunc(static_cast<double>(column) * parameters.uvScale) + parameters.offsetX;
    const double w = std::trunc(static_cast<double>(row) * parameters.uvScale) + parameters.offsetY;
    return {u, w};
}

/// Moves the corners near the left edge of a face that spans the seam into the right wrap strip.
void repairSeam(std::vector<cv::Point2d>& corners, const FillUvMappingParameters& parameters)
{
    const float leftLimit = static_cast<float>(parameters.textureWidth) * parameters.padFraction;
    const float rightLimit = (1 - parameters.padFraction) * static_cast<float>(parameters.textureWidth);
    bool hasLeft = false;
    bool hasRight = false;
    for (const cv::Point2d& corner : corners) {
        // The limits count from the image's own left edge, so the offset comes off first.
        const double a = corner.x - parameters.offsetX;
        hasLeft = hasLeft || a < leftLimit;
        hasRight = hasRight || a > rightLimit;
    }
    // With width 512, pad fraction 0.25 and no offset, corners at 2 and 510 become 514 and 510. A
    // face near just one edge stays put.
    if (!hasLeft || !hasRight)
        return;
    for (cv::Point2d& corner : corners)
        if (corner.x - parameters.offsetX < leftLimit)
            corner.x += parameters.textureWidth;
}

} // namespace

void fillUvMapping(vendrill::Mesh& mesh, const FillUvMappingParameters& parameters,
                   const std::vector<std::vector<size_t>>& vertexMaps)
{
    CHECK_GT(parameters.gridWidth, 0);
    auto& uvMapping = mesh.parametrization.uvMapping;
    uvMapping.assign(mesh.faces.size(), {});
    for (size_t i = 0; i < mesh.faces.size(); ++i) {
        for (size_t vertex : mesh.faces[i]) {
            // The loop's vertex is a copy, so translating it leaves the mesh's faces unchanged.
            // Without maps, the mesh's indices must already be grid indices.
            if (!vertexMaps.empty()) {
                CHECK_LT(vertex, vertexMaps[0].size()) << "vertex without a grid index";
                vertex = vertexMaps[0][vertex];
            }
            uvMapping[i].push_back(gridCorner(vertex, parameters));
        }
        repairSeam(uvMapping[i], parameters);
    }
}

void fillTexture(cv::Mat& texture, const cv::Mat& gridImage, float padFraction, int bandHeight)
{
    CHECK_EQ(gridImage.type(), CV_8UC3);
    CHECK(!gridImage.empty());
    const int width = gridImage.cols;
    const int pad = static_cast<int>(std::nearbyint(static_cast<float>(width) * padFraction));
    const int start = static_cast<int>(std::nearbyint(width * (1.0 - padFraction)));
    CHECK(pad >= 0 && pad <= width && start >= 0 && start <= width) << "pad fraction out of range";

    cv::Mat wrapped;
    cv::hconcat(std::vector<cv::Mat>{gridImage.colRange(start, width), gridImage, gridImage.colRange(0, pad)}, wrapped);
    cv::copyMakeBorder(wrapped, wrapped, bandHeight, 0, 0, 0, cv::BORDER_REPLICATE);

    const int64 medianStart = cv::getTickCount();
    // Sampled before the lower bands are added, so the last two rows are still the image's own.
    std::vector<cv::Point3f> bottomColours;
    for (int row = std::max(0, wrapped.rows - 2); row < wrapped.rows; ++row)
        for (int column = 0; column < wrapped.cols; ++column) {
            const cv::Vec3b& pixel = wrapped.at<cv::Vec3b>(row, column);
            bottomColours.emplace_back(pixel[0], pixel[1], pixel[2]);
        }
    const cv::Point3f median = computeGeometricMedian(bottomColours, 1000, 1e-6f);
    LOG(INFO) << "geometric median time: "
              << static_cast<double>(cv::getTickCount() - medianStart) / cv::getTickFrequency() << "s";

    // The replicated band must come first, or it would repeat the median colour instead of the
    // image's last row.
    cv::copyMakeBorder(wrapped, wrapped, 0, bandHeight, 0, 0, cv::BORDER_REPLICATE);
    cv::copyMakeBorder(wrapped, wrapped, 0, bandHeight, 0, 0, cv::BORDER_CONSTANT,
                       cv::Scalar(median.x, median.y, median.z, 0));

    if (wrapped.rows != wrapped.cols)
        LOG(ERROR) << "not-square texture";
    constexpr int paddedSide = 1024;
    // A 704-pixel square gets 320 black pixels on the right and below.
    const int p = paddedSide - wrapped.cols;
    if (wrapped.cols > paddedSide - 1) {
        LOG(ERROR) << "invalid pad: " << p;
        texture = wrapped;
        return;
    }
    cv::copyMakeBorder(wrapped, texture, 0, p, 0, p, cv::BORDER_CONSTANT, cv::Scalar::all(0));
}

// Piecewise linear and continuous: at width 512, columns 0 to 190 spread over 0 to 209, the middle
// is squeezed, and the right side mirrors the left. Column 511 ends at 511/512 of a turn, just
// short of column 0's angle.
float getParameterizationAngle(float column, int width)
{
    const int c = (190 * width) / 512;
    const double w = width;
    const double d = 209.0 * w / 512.0;
    const double x = column;
    double f = 0;
    if (x <= c)
        f = d * x / c / w;
    else if (x >= w - c - 1)
        f = ((1 - d / c) * (w - 1) + d * x / c) / w;
    else
        f = ((w - 1 - 2 * d) * (x - c) / (w - 2.0 * c - 1) + d) / w;
    return static_cast<float>(-2 * std::numbers::pi * f);
}
