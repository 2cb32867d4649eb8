#pragma once
#include <cstddef>
#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

namespace vendrill {
class Mesh;
}

// Texture coordinates are per face corner, in texture pixels (x right, y down); texel (x, y) has its centre at
// (x + 0.5, y + 0.5). A face covers the convex fill through its corners rounded to whole texels.

/// Marks a texel of the face map that no face covers.
inline constexpr uint16_t noFaceIndex = 65535;

/// Per-texel face lists (index y * width + x, faces ascending), then up to `iterations` growth passes in which
/// an empty texel takes the faces of its left, right, upper and lower neighbours. A negative count grows until
/// nothing is left to reach.
void computePixels2faces(const vendrill::Mesh& mesh, const cv::Size& size,
                         std::vector<std::vector<size_t>>& pixels2faces, int iterations);

/// A CV_16UC1 map of one face per texel (the highest index where faces overlap, `noFaceIndex` where none),
/// then `iterations` passes in which an empty texel takes the lowest face of its eight neighbours.
/// Throws when there are 65535 faces or more.
void computePixels2faces(const std::vector<std::vector<cv::Point2d>>& uvMapping, const cv::Size& size,
                         cv::Mat& pixels2faces, int iterations);

/// One growth pass of the face lists over a range of rows: each empty texel collects its neighbours' lists
/// into `newFaces`, reading only the lists as they were before the pass.
class ComputePixels2facesBody : public cv::ParallelLoopBody {
public:
    ComputePixels2facesBody(const cv::Size& size, const std::vector<std::vector<size_t>>& pixels2faces,
                            std::vector<std::vector<size_t>>& newFaces);
    void operator()(const cv::Range& rows) const override;

private:
    const cv::Size& size;
    const std::vector<std::vector<size_t>>& pixels2faces;
    std::vector<std::vector<size_t>>& newFaces;
    std::vector<cv::Point> neighbours;
};

/// Lifts texels onto the mesh surface through their face lists, over a range of texture rows. The caller fills
/// every member. Texels with a negative slot, or a mask value of 0 or 85, are skipped; a texel marked 170 that
/// gets no point is cleared to 0 in `mask`, and one that gets a point is always marked visible.
struct ComputePixels3dBody : public cv::ParallelLoopBody {
    ComputePixels3dBody(const vendrill::Mesh& mesh, const std::vector<uint8_t>& facesVisibility,
                        const std::vector<std::vector<size_t>>& pixels2faces, const cv::Size& textureSize,
                        cv::Mat& mask, cv::Mat& projectedMask, std::vector<cv::Point3f>& pixels3d,
                        const std::vector<int>& pixelIndices, float distanceEpsilon = 1e-8f,
                        float maxFaceDistance = 0.005f, float visibilityThreshold = 0.f)
        : mesh(mesh), facesVisibility(facesVisibility), pixels2faces(pixels2faces), textureSize(textureSize),
          mask(mask), projectedMask(projectedMask), pixels3d(pixels3d), pixelIndices(pixelIndices),
          distanceEpsilon(distanceEpsilon), maxFaceDistance(maxFaceDistance), visibilityThreshold(visibilityThreshold)
    {}
    void operator()(const cv::Range& rows) const override;

    const vendrill::Mesh& mesh;
    const std::vector<uint8_t>& facesVisibility; ///< per face: 0 hidden, 255 visible
    const std::vector<std::vector<size_t>>& pixels2faces;
    const cv::Size& textureSize;
    cv::Mat& mask;          ///< CV_8UC1, read and partly cleared
    cv::Mat& projectedMask; ///< CV_8UC1, 255 where a lifted point counts as visible
    std::vector<cv::Point3f>& pixels3d;
    const std::vector<int>& pixelIndices; ///< per texel: its slot in `pixels3d`, or -1
    float distanceEpsilon;
    float maxFaceDistance; ///< lifted points are pulled to within this distance of their face
    float visibilityThreshold;
};

/// Carries the colours at the edges of the layout's charts outwards over `width` texels of the texels no face
/// covers, each taking the mean of its already coloured neighbours, so that a filtered or mipmapped lookup near a
/// chart's edge reads the chart's own colours rather than what lies beside it. Texels a face covers are unchanged.
/// `texture` is 8-bit with one to four channels.
void extendChartEdges(cv::Mat& texture, const std::vector<std::vector<cv::Point2d>>& uvMapping, int width);
