#pragma once

#include <opencv2/core/types.hpp>

#include <cstddef>
#include <limits>
#include <memory>
#include <vector>

struct ClosestPointFinderParams {
    int mode = 1; ///< 1: search the faces around the nearest vertex found by a KD-tree; else every face
    float reservedFloat = std::numeric_limits<float>::max();
    size_t reservedCount = 100000;
    bool reservedFlag = true;
};

/// Nearest-point queries against a triangle mesh. It borrows the vertex and face lists, which must outlive it and
/// stay unchanged. "Not found" is three NaNs with the face count as the face index, or the vertex count as the
/// vertex index: the answer to a query that is not finite, and to one against a mesh without faces nearby.
/// Queries are const and may run from many threads at once.
class ClosestPointFinder {
public:
    ClosestPointFinder(const std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces,
                       const ClosestPointFinderParams& params = ClosestPointFinderParams());
    ~ClosestPointFinder();
    ClosestPointFinder(const ClosestPointFinder&) = default;

    /// Builds the faces around every vertex and the KD-tree of the vertices.
    void initFast();
    /// The nearest point of the searched faces, and the face it lies on. In KD-tree mode only the faces round the
    /// nearest vertex are searched.
    cv::Point3f getClosestPoint(const cv::Point3f& query, size_t* faceIndex = nullptr) const;
    size_t getClosestVertex(const cv::Point3f& query) const;

private:
    struct Tree;
    /// The nearest vertex by the KD-tree, or the vertex count when the query is not finite or there are none.
    size_t nearestVertex(const cv::Point3f& query) const;

    const std::vector<cv::Point3f>& vertices;
    const std::vector<std::vector<size_t>>& faces;
    ClosestPointFinderParams params;
    std::vector<std::vector<size_t>> vertex2faces;
    std::shared_ptr<const Tree> kdTreeIndex;
};

/// The distance from `query` to the nearest point of the triangle, which goes to `out`; `normal` is the unit face
/// normal. A degenerate triangle answers with the nearest point of its edges.
float computeNearestFacePoint(const cv::Point3f& query, const std::vector<cv::Point3f>& vertices,
                              const std::vector<size_t>& face, const cv::Point3f& normal, cv::Point3f* out);
float computeNearestFacePoint(const cv::Point3f& query, const std::vector<cv::Point3f>& vertices,
                              const std::vector<size_t>& face, cv::Point3f* out);
/// Strictly inside the triangle, for a point in its plane: edges, corners and degenerate triangles are outside.
bool isInsideTriangle(const std::vector<cv::Point3f>& vertices, const std::vector<size_t>& face,
                      const cv::Point3f& point);
