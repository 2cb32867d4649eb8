/*
 * Ties landmarks to a mesh by storing each one as a weighted sum of vertices, so the same
 * landmarks can be placed on another mesh that shares the vertex numbering. The weights come
 * either from projecting landmarks onto the closest triangle or from a binary stream, and all
 * constructors fill the same member that convertLandmarks later reads. A landmark without a usable
 * projection keeps an empty list, and an empty list comes out of the conversion as a NaN point, so
 * indices never shift.
 */
#include "fitting/LandmarksConverter.h"

#include "base/Binary.h"
#include "base/Check.h"
#include "base/FileSystem.h"
#include "base/WholeFile.h"
#include "core/ClosestPointFinder.h"
#include "io/ModelFormats.h"
#include "utils/geometry.h"

#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <ostream>

namespace {

// convertLandmarks leaves these two indices at NaN even when they have weights.
constexpr size_t innerMouthCorners[] = {60, 64};

// Iterations run in parallel without a lock because index i writes nothing but coeffs_[i] and
// notTriangles_[i]. The flags are chars since neighbouring elements of a vector<bool> share a byte
// and could not be written from two threads.
class ComputeDecompositionCoeffsBody : public cv::ParallelLoopBody {
public:
    ComputeDecompositionCoeffsBody(const std::vector<cv::Point3f>& meshVertices,
                                   const std::vector<std::vector<size_t>>& meshFaces,
                                   const std::vector<cv::Point3f>& landmarks, DecompositionCoeffs& coeffs,
                                   const ClosestPointFinder& finder, std::vector<char>& notTriangles)
        : meshVertices_(meshVertices), meshFaces_(meshFaces), landmarks_(landmarks), coeffs_(coeffs), finder_(finder),
          notTriangles_(notTriangles)
    {}

    void operator()(const cv::Range& range) const override
    {
        for (int i = range.start; i < range.end; ++i)
            decompose(size_t(i));
    }

private:
    void decompose(size_t i) const
    {
        const cv::Point3f& landmark = landmarks_[i];
        if (hasNaN(landmark))
            return;
        // Starts one past the last face, so a search that sets no index is caught by the range
        // test below.
        size_t faceIndex = meshFaces_.size();
        const cv::Point3f projection = finder_.getClosestPoint(landmark, &faceIndex);
        if (hasNaN(projection) || faceIndex >= meshFaces_.size()) {
            LOG(ERROR) << "point3d: [" << landmark.x << ", " << landmark.y << ", " << landmark.z << "]"
                       << " IsNaN(projection) || (faceIndex >= mesh.faces.size())";
            return;
        }
        const std::vector<size_t>& face = meshFaces_[faceIndex];
        if (face.size() != 3) {
            // A polygon is noted here and checked after the loop, on the calling thread.
            notTriangles_[i] = 1;
            return;
        }
        const cv::Point3f& a = meshVertices_[face[0]];
        const cv::Point3f e1 = meshVertices_[face[1]] - a;
        const cv::Point3f e2 = meshVertices_[face[2]] - a;
        const cv::Point3f d = projection - a;
        // Normal equations for the u and v that bring u*e1 + v*e2 closest to d. With e1 = (2,0,0),
        // e2 = (0,4,0) and d = (1,1,0) the matrix is diag(4, 16) and the right side (2, 4), so u =
        // 0.5, v = 0.25 and the three weights are 0.25, 0.5 and 0.25.
        const cv::Matx22f system(e1.dot(e1), e1.dot(e2), e1.dot(e2), e2.dot(e2));
        cv::Vec2f uv;
        // A triangle without area makes the matrix singular; the landmark then keeps its empty
        // list.
        if (!cv::solve(system, cv::Vec2f(e1.dot(d), e2.dot(d)), uv, cv::DECOMP_LU))
            return;
        coeffs_[i] = {{int(face[0]), (1.0f - uv[0]) - uv[1]}, {int(face[1]), uv[0]}, {int(face[2]), uv[1]}};
    }

    const std::vector<cv::Point3f>& meshVertices_;
    const std::vector<std::vector<size_t>>& meshFaces_;
    const std::vector<cv::Point3f>& landmarks_;
    DecompositionCoeffs& coeffs_;
    const ClosestPointFinder& finder_;
    std::vector<char>& notTriangles_;
};

} // namespace

void computeDecompositionCoeffs(const std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces,
                                const std::vector<cv::Point3f>& landmarks, DecompositionCoeffs& coeffs)
{
    // The parallel body indexes vertices without a bounds check, so all faces are checked before
    // it runs.
    for (const std::vector<size_t>& face : faces)
        for (size_t v : face)
            CHECK_LT(v, vertices.size()) << "a face names a vertex that does not exist";
    // Vertex indices are stored as int in the coefficients.
    CHECK_LE(vertices.size(), size_t(std::numeric_limits<int>::max()));
    coeffs.assign(landmarks.size(), {});
    const ClosestPointFinder finder(vertices, faces,
                                    ClosestPointFinderParams{0, std::numeric_limits<float>::max(), 100000, true});
    std::vector<char> notTriangles(landmarks.size(), 0);
    cv::parallel_for_(cv::Range(0, int(landmarks.size())),
                      ComputeDecompositionCoeffsBody(vertices, faces, landmarks, coeffs, finder, notTriangles));
    for (char notTriangle : notTriangles) {
        const bool isTriangle = !notTriangle;
        CHECK(isTriangle) << "meshFaces[faceIndex].size() == 3";
    }
}

// Layout: the number of landmarks, then per landmark its entry count and its (vertex, weight)
// pairs, all four bytes wide. One landmark with three entries takes 4 + 4 + 3 * 8 = 32 bytes.
// loadDecompositionCoeffs reads the same order, so both must change together.
void saveDecompositionCoeffs(const std::string& path, const DecompositionCoeffs& coeffs)
{
    vendrill::writeFileAtomically(path, [&](std::ostream& out) {
        vendrill::writeBinary(out, static_cast<std::int32_t>(coeffs.size()));
        for (const std::vector<std::pair<int, float>>& list : coeffs) {
            vendrill::writeBinary(out, static_cast<std::int32_t>(list.size()));
            for (const auto& [vertex, weight] : list) {
                vendrill::writeBinary(out, static_cast<std::int32_t>(vertex));
                vendrill::writeBinary(out, weight);
            }
        }
    });
}

void loadDecompositionCoeffs(std::istream& stream, DecompositionCoeffs& coeffs)
{
    // Smallest size of one item, handed to checkCount with the count read: a pair takes 8 bytes,
    // and a list takes at least the 4 bytes of its own count.
    constexpr size_t entryBytes = 8;
    constexpr size_t countBytes = 4;
    const std::string bytes = vendrill::readRemainingBytes(stream);
    vendrill::BinaryReader reader(bytes, "landmark decomposition");
    DecompositionCoeffs lists(reader.checkCount(reader.read<std::int32_t>(), countBytes));
    for (std::vector<std::pair<int, float>>& list : lists) {
        list.resize(reader.checkCount(reader.read<std::int32_t>(), entryBytes));
        for (auto& [vertex, weight] : list) {
            vertex = reader.read<std::int32_t>();
            weight = reader.read<float>();
        }
    }
    // Assigned after the last read, so coeffs does not hold a half-read result.
    coeffs = std::move(lists);
}

void loadDecompositionCoeffs(const std::string& path, DecompositionCoeffs& coeffs)
{
    std::ifstream stream(path, std::ios::binary);
    CHECK(stream.is_open()) << path;
    loadDecompositionCoeffs(stream, coeffs);
}

// An empty path or a missing file leaves the converter without coefficients, and convertLandmarks
// then returns an empty vector.
LandmarksConverter::LandmarksConverter(const std::string& path)
{
    if (path.empty())
        return;
    if (!vendrill::doesFileExist(path)) {
        LOG(ERROR) << path;
        return;
    }
    loadDecompositionCoeffs(path, decompositionCoeffs);
}

LandmarksConverter::LandmarksConverter(std::istream& stream)
{
    loadDecompositionCoeffs(stream, decompositionCoeffs);
}

LandmarksConverter::LandmarksConverter(const std::vector<cv::Point3f>& vertices,
                                       const std::vector<std::vector<size_t>>& faces,
                                       const std::vector<cv::Point3f>& landmarks)
{
    computeDecompositionCoeffs(vertices, faces, landmarks, decompositionCoeffs);
}

void LandmarksConverter::convertLandmarks(const std::vector<cv::Point3f>& vertices,
                                          std::vector<cv::Point3f>& landmarks) const
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<cv::Point3f> result(decompositionCoeffs.size(), cv::Point3f(nan, nan, nan));
    for (size_t i = 0; i < decompositionCoeffs.size(); ++i) {
        const std::vector<std::pair<int, float>>& list = decompositionCoeffs[i];
        if (list.empty() || i == innerMouthCorners[0] || i == innerMouthCorners[1])
            continue;
        cv::Point3f sum(0, 0, 0);
        for (const auto& [vertex, weight] : list) {
            // The indices may come from a file or from a larger mesh, so they are checked against
            // this one.
            CHECK(vertex >= 0 && size_t(vertex) < vertices.size())
                << "landmark " << i << " names vertex " << vertex << " of " << vertices.size();
            sum += vertices[size_t(vertex)] * weight;
        }
        result[i] = sum;
    }
    // Swapping after the last read of vertices lets a caller pass the same vector for both
    // arguments.
    landmarks.swap(result);
}

void LandmarksConverter::convertLandmarks(const std::string& meshPath, std::vector<cv::Point3f>& landmarks) const
{
    std::vector<cv::Point3f> vertices;
    CHECK(quillet::loadModel(meshPath, &vertices, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr))
        << "cannot read " << meshPath;
    convertLandmarks(vertices, landmarks);
}
