#pragma once

// The steps of the plane cut: contours as linked points, their monotone triangulation and its refinement.

#include "meshing/CutMeshPlaneModifier.h"

#include <cstdint>
#include <map>

namespace Meshing {

/// Points are typed by their neighbours' heights (y) and the turn at them; higher means larger y.
enum CutPointType { Regular = 0, ReflexPeak = 1, ConvexPeak = 2, ReflexValley = 3, ConvexValley = 4 };

/// One point of a contour; a contour is a cycle of `next` links. Several points may stand for one vertex.
struct CutPoint {
    float x = 0, y = 0;
    int type = -1;
    int prev = -1, next = -1;
    int vertexIndex = -1;
    /// The sweeps' anchor of the edge that starts here, then the chain mark of the triangulation.
    int anchor = -1;
};

/// (vertex above the plane, vertex at or below it); ordered by the second, then the first.
struct IntPair {
    int first, second;
    bool operator<(const IntPair& other) const
    {
        return second != other.second ? second < other.second : first < other.first;
    }
};

using CutPoints = std::vector<CutPoint>;
using Rings = std::vector<std::vector<size_t>>;
using Faces = std::vector<std::vector<size_t>>;
using UvMapping = std::vector<std::vector<cv::Point2d>>;

/// Keeps the part above z = cutZ, splits the crossing faces and links the cut points into closed contours;
/// `linkAlongFaces` makes contours follow the faces' winding. Open chains are dropped.
void initializeCutPoints(const std::vector<cv::Point3f>& vertices, const Faces& faces, const UvMapping* uvMapping,
                         std::vector<cv::Point3f>& outVertices, Faces& outFaces, UvMapping* outUv, CutPoints& points,
                         bool linkAlongFaces, float cutZ);
int getcutpointind(int aboveVertex, int belowVertex, std::map<IntPair, int>& map, CutPoints& points,
                   std::vector<cv::Point3f>& outVertices, float x, float y, float z);
void addPedestalShape(const std::vector<std::vector<cv::Point3f>>& rings, Rings& pedestalContour, CutPoints& points,
                      std::vector<cv::Point3f>& vertices, float cutZ, bool reverseRings);
/// Unlinks every point that coincides with its predecessor; such a point later fails the triangulation.
void removeExactSamePoints(CutPoints& points);
void addCutThickness(CutPoints& points, std::vector<cv::Point3f>& vertices, Faces& faces, float thickness);

void SortPoints(const CutPoints& points, std::vector<int>& order, int lo, int hi);
void fixPoints(CutPoints& points, const std::vector<int>& order);
void determinePointsTypes(CutPoints& points);
int GetLeftIndex(const CutPoints& points, std::vector<int> status, int point, int direction);
int getNextSpot(const CutPoints& points, const std::vector<int>& list, int point);
bool addSplitCuts(CutPoints& points, std::vector<int>& order);
bool addMergeCuts(CutPoints& points, std::vector<int>& order);
bool getBaseTriangulation(CutPoints& points, Faces& capFaces, bool reverseCapWinding);

bool fillHole(CutMeshPlaneModifier::Parameters parameters, CutPoints& points, std::vector<cv::Point3f>& vertices,
              Faces& faces, Rings* pedestalContour, UvMapping* uvMapping, std::vector<bool>* facesOutsideCap);

/// One triangle of the refinement: adjacency entry i lies across the edge opposite corner i.
struct DeTri {
    int vertices[3] = {-1, -1, -1};
    int adjacentTriangles[3] = {-1, -1, -1};
    std::int8_t adjacentSlots[3] = {-1, -1, -1};
    int meshFaceIndex = -1;
};

/// Makes the cap Delaunay by flips and refines it by longest-edge bisection, splitting mesh faces along the cut
/// where needed; new vertices on ring edges join their ring.
bool ModifyTriangulation(std::vector<cv::Point3f>& vertices, Faces& faces, UvMapping* uvMapping, Faces& capFaces,
                         Rings* pedestalContour, double minEdgeLength, double maxEdgeLength, double refineEdgeLength,
                         double minEdgeToCircumradius);
bool NeedFlip(const std::vector<cv::Point3d>& P, int i1, int i2, int i3, int i4, int s);
bool BadTriangle(const std::vector<cv::Point3d>& P, const DeTri& triangle, const std::vector<DeTri>& triangles,
                 double minEdgeLength, double maxEdgeLength, double refineEdgeLength, double minEdgeToCircumradius);
void QSortTriads(std::vector<int>& triads, int first, int last);

} // namespace Meshing
