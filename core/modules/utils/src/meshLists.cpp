/*
 * Computes face normals and compacts a mesh by dropping vertices that no face uses, keeping faces,
 * weights and an index map consistent with the new numbering.
 */
#include "utils/meshLists.h"

#include "base/Check.h"

namespace vendrill {

// The cross product is not normalised: its length is twice the triangle's area and its direction
// follows the winding. Corners (0,0,0), (1,0,0), (0,1,0) give (0,0,1).
cv::Point3f computeFaceNormal(const std::vector<cv::Point3f>& vertices, const std::vector<size_t>& face)
{
    CHECK_EQ(face.size(), triangleVerticesCount);
    CHECK(face[0] < vertices.size() && face[1] < vertices.size() && face[2] < vertices.size());
    const cv::Point3f a = vertices[face[1]] - vertices[face[0]];
    const cv::Point3f b = vertices[face[2]] - vertices[face[0]];
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

void removeUnreferencedVertices(std::vector<cv::Point3f>& vertices, std::vector<std::vector<size_t>>& faces,
                                std::vector<float>* verticesWeights, std::vector<size_t>* keptIndices)
{
    std::vector<bool> referenced(vertices.size(), false);
    for (const std::vector<size_t>& face : faces)
        for (size_t corner : face) {
            CHECK_LT(corner, vertices.size());
            referenced[corner] = true;
        }
    if (keptIndices)
        keptIndices->clear();
    if (verticesWeights)
        CHECK_EQ(verticesWeights->size(), vertices.size());

    std::vector<cv::Point3f> keptVertices;
    std::vector<float> keptWeights;
    std::vector<size_t> newIndex(vertices.size());
    for (size_t i = 0; i < vertices.size(); ++i) {
        if (!referenced[i])
            continue;
        // Survivors keep their relative order. With four vertices and one face {0, 2, 3}, old
        // indices 0, 2, 3 map to 0, 1, 2, the face becomes {0, 1, 2} and keptIndices holds {0, 2,
        // 3}.
        newIndex[i] = keptVertices.size();
        keptVertices.push_back(vertices[i]);
        if (verticesWeights)
            keptWeights.push_back((*verticesWeights)[i]);
        if (keptIndices)
            keptIndices->push_back(i);
    }
    // Nothing was dropped, so the old numbering still holds; keptIndices is by now the identity
    // map.
    if (keptVertices.size() == vertices.size())
        return;
    vertices = std::move(keptVertices);
    if (verticesWeights)
        *verticesWeights = std::move(keptWeights);
    // Entries of newIndex for dropped vertices stay 0, but no face refers to them.
    for (std::vector<size_t>& face : faces)
        for (size_t& corner : face)
            corner = newIndex[corner];
}

} // namespace vendrill
