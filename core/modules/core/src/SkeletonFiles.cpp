/*
 * Writes and reads a binary skeleton file: three 32-bit counts for nodes, node pairs and vertices,
 * then the node positions, the pairs, the bone weights and the bone indices. Saving and loading
 * must keep the same order, since nothing in the data marks where an array starts. Loading by path
 * opens the file and hands it to the stream overload.
 */
#include "core/SkeletonFiles.h"

#include "base/Binary.h"
#include "base/Check.h"
#include "base/WholeFile.h"

#include <cstdint>
#include <fstream>

namespace {

// Stored form of one nodesFaces entry. Its fixed size lets all pairs be written or read as one
// array, which a vector of vectors would not allow.
struct JointPair {
    std::int32_t first, second;
};

} // namespace

void saveSkeletonData(const std::string& path, const std::vector<cv::Point3f>& nodes,
                      const std::vector<std::vector<size_t>>& nodesFaces,
                      const std::vector<cv::Vec<float, 4>>& verticesBonesWeights,
                      const std::vector<cv::Vec<int, 4>>& verticesBonesIndices)
{
    CHECK_EQ(verticesBonesWeights.size(), verticesBonesIndices.size());
    // The pairs are checked and converted before writeFileAtomically is called, so unsuitable
    // input fails before any writing starts.
    std::vector<JointPair> pairs(nodesFaces.size());
    for (size_t i = 0; i < nodesFaces.size(); ++i) {
        CHECK_EQ(nodesFaces[i].size(), 2u);
        pairs[i] = {static_cast<std::int32_t>(nodesFaces[i][0]), static_cast<std::int32_t>(nodesFaces[i][1])};
    }
    vendrill::writeFileAtomically(path, [&](std::ostream& stream) {
        vendrill::writeBinary(stream, static_cast<std::int32_t>(nodes.size()));
        vendrill::writeBinary(stream, static_cast<std::int32_t>(pairs.size()));
        vendrill::writeBinary(stream, static_cast<std::int32_t>(verticesBonesWeights.size()));
        vendrill::writeBinaryArray(stream, nodes);
        vendrill::writeBinaryArray(stream, pairs);
        vendrill::writeBinaryArray(stream, verticesBonesWeights);
        vendrill::writeBinaryArray(stream, verticesBonesIndices);
    });
}

void loadSkeletonData(const std::string& path, std::vector<cv::Point3f>& nodes,
                      std::vector<std::vector<size_t>>& nodesFaces,
                      std::vector<cv::Vec<float, 4>>& verticesBonesWeights,
                      std::vector<cv::Vec<int, 4>>& verticesBonesIndices)
{
    std::ifstream stream(path, std::ios::binary);
    CHECK(stream.is_open()) << path;
    loadSkeletonData(stream, nodes, nodesFaces, verticesBonesWeights, verticesBonesIndices);
}

// Consumes everything left in the stream, so a caller cannot keep further data of its own behind
// the skeleton. The outputs are assigned after the last read, and an exception on the way leaves
// them as they were.
void loadSkeletonData(std::istream& stream, std::vector<cv::Point3f>& nodes,
                      std::vector<std::vector<size_t>>& nodesFaces,
                      std::vector<cv::Vec<float, 4>>& verticesBonesWeights,
                      std::vector<cv::Vec<int, 4>>& verticesBonesIndices)
{
    const std::string bytes = vendrill::readRemainingBytes(stream);
    vendrill::BinaryReader reader(bytes, "skeleton file");
    const auto nodesCount = reader.read<std::int32_t>();
    const auto nodesFacesCount = reader.read<std::int32_t>();
    const auto verticesCount = reader.read<std::int32_t>();
    // Weights and indices share one count, so both records of a vertex must fit before anything is read.
    reader.checkCount(verticesCount, sizeof(cv::Vec<float, 4>) + sizeof(cv::Vec<int, 4>));
    std::vector<cv::Point3f> newNodes = reader.readArray<cv::Point3f>(nodesCount);
    const std::vector<JointPair> pairs = reader.readArray<JointPair>(nodesFacesCount);
    std::vector<cv::Vec<float, 4>> weights = reader.readArray<cv::Vec<float, 4>>(verticesCount);
    std::vector<cv::Vec<int, 4>> indices = reader.readArray<cv::Vec<int, 4>>(verticesCount);
    std::vector<std::vector<size_t>> newFaces(pairs.size());
    // Widening keeps the sign: a stored -1 becomes the largest size_t, which saving narrows to -1
    // again, so such an index survives a round trip.
    for (size_t i = 0; i < pairs.size(); ++i)
        newFaces[i] = {static_cast<size_t>(static_cast<std::int64_t>(pairs[i].first)),
                       static_cast<size_t>(static_cast<std::int64_t>(pairs[i].second))};
    nodes = std::move(newNodes);
    nodesFaces = std::move(newFaces);
    verticesBonesWeights = std::move(weights);
    verticesBonesIndices = std::move(indices);
}
