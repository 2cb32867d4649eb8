#pragma once

// The working records of one mesh texture repair and its stages. The repair (MeshInpainting.cpp) lays out the broken
// faces and calls, in order, the vertex colours and edge samples (VertexColours.cpp), the bottom block
// (BottomBlock.cpp) and the hole tiles (HoleTiles.cpp); the records live for that one call.

#include <opencv2/core.hpp>

#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

namespace mesh_inpainting {

/// Side of a hole face's tile, in pixels.
inline constexpr int inpaintingAreaSize = 16;
/// Side of the bottom block without a label.
inline constexpr int plainBlockSide = 100;
/// Steps along an edge: the samples between two corners are 1 .. edgeSteps - 1.
inline constexpr int edgeSteps = 21;
inline constexpr double infinity = std::numeric_limits<double>::infinity();

struct Vertex {
    cv::Vec3d position;
    cv::Vec3b colorBgr{0, 0, 0};
    bool lacksTextureColor = true;
    std::vector<size_t> neighbors;
    std::vector<size_t> faceIndices;
    bool belowPlane = false;
};

struct Triangle {
    std::vector<size_t> vertexIndices;
    std::vector<cv::Point2d> uvs;
    bool needsInpainting = false;
    bool onBottom = false;
};

inline bool isKept(const Triangle& t)
{
    return !t.needsInpainting;
}
inline bool isHole(const Triangle& t)
{
    return t.needsInpainting && !t.onBottom;
}

struct Work {
    std::vector<Vertex> vertices;
    std::vector<Triangle> faces;
    cv::Mat texture, mask;
    cv::Point block;
    int side = plainBlockSide;
    double mx = 0, my = 0;
};

/// The corners of a triangle's three edges, in the order of the edge samples.
inline constexpr std::pair<size_t, size_t> edgeCorners[3] = {{0, 1}, {0, 2}, {1, 2}};

/// Grows the texture and the mask to `size`, the old ones at `offset`.
void growCanvas(Work& work, cv::Size size, cv::Point offset);

/// Whether the edge a-b of face f borders a kept face with known corner colours (given in `keptFace`).
bool edgeHasKeptNeighbour(const Work& work, size_t f, size_t a, size_t b, size_t* keptFace);
/// Adds the colour samples along each edge that a hole face shares with a kept face, as vertices of their own.
void addEdgeSamples(Work& work);
/// Estimates the colour of every mesh vertex that lacks one; returns whether any vertex had to be handled.
bool estimateVertexColours(Work& work, size_t meshVertices);

/// Lays the bottom faces out in the block; false when the bottom has no extent (no layout made).
bool layOutBottom(Work& work, size_t meshVertices, const cv::Vec4f& plane, bool placeBottomLabel);
/// Paints the bottom block: the rim's colours, the label when asked, and the rest filled from them.
void paintBottom(Work& work, bool placeBottomLabel);

/// Paints every hole face's tile from its corners' and edges' colours.
void paintHoleTiles(Work& work);

} // namespace mesh_inpainting
