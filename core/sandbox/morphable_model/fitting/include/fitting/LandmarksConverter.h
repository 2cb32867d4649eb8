#pragma once
// The 68 facial landmarks tied to a mesh: each is the barycentric combination of one triangle's corners at the
// surface point nearest to it, so that the landmarks of any deformed copy of the mesh cost a few multiply-adds.
//
// File layout, little-endian: int32 list count, then per list an int32 entry count and per entry an int32 vertex
// index and a float32 weight.
#include <opencv2/core.hpp>

#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

using DecompositionCoeffs = std::vector<std::vector<std::pair<int, float>>>;

/// One list per landmark: three (vertex, weight) pairs, or none for a NaN landmark, one with no surface point or one
/// on a degenerate triangle.
void computeDecompositionCoeffs(const std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces,
                                const std::vector<cv::Point3f>& landmarks, DecompositionCoeffs& coeffs);

/// Throws when the file cannot be written.
void saveDecompositionCoeffs(const std::string& path, const DecompositionCoeffs& coeffs);
/// Throws on a short stream or counts that the bytes cannot hold.
void loadDecompositionCoeffs(std::istream& stream, DecompositionCoeffs& coeffs);
void loadDecompositionCoeffs(const std::string& path, DecompositionCoeffs& coeffs);

class LandmarksConverter {
public:
    /// An empty path, or a missing file (logged), gives a converter without lists.
    explicit LandmarksConverter(const std::string& path);
    explicit LandmarksConverter(std::istream& stream);
    LandmarksConverter(const std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces,
                       const std::vector<cv::Point3f>& landmarks);

    /// One landmark per list; (NaN, NaN, NaN) for an empty list and always for the inner mouth corners 60 and 64.
    /// Throws when a list names a vertex that `vertices` does not have.
    void convertLandmarks(const std::vector<cv::Point3f>& vertices, std::vector<cv::Point3f>& landmarks) const;
    /// The same on the vertices of a mesh file.
    void convertLandmarks(const std::string& meshPath, std::vector<cv::Point3f>& landmarks) const;

    DecompositionCoeffs decompositionCoeffs;
};
