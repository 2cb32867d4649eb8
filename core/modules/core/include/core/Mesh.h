#pragma once

#include "base/Types.h"
#include "utils/PinholeCamera.h"
#include "utils/Pose.h"
#include "utils/PoseRT.h"

#include <opencv2/core.hpp>

#include <cstddef>
#include <iosfwd>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

// Texture coordinates are texture pixels in memory (x the column growing right, y the row growing down) and
// fractions of the texture size in model files. SIZE_MAX marks an absent index. Faces list vertex indices; a
// triangle's corners run counter-clockwise seen from the side its normal (p1 - p0) x (p2 - p0) points to.

inline constexpr size_t noIndex = std::numeric_limits<size_t>::max();

/// A rectangular piece of a source image placed in the texture and tied to that image's camera by a pose.
struct Patch {
    Patch() = default;
    /// Copies the pixel blocks deeply.
    Patch(const Patch& other);
    Patch& operator=(const Patch& other);
    Patch(Patch&&) noexcept = default;
    Patch& operator=(Patch&&) noexcept = default;

    cv::Point texturePosition{0, 0}; ///< the patch's top-left pixel in the texture
    cv::Point2f imagePosition{0, 0}; ///< the patch's top-left pixel in its source image
    Pose pose;                       ///< carries mesh points into the source camera's frame
    cv::Mat patchImage;
    cv::Mat mask;
    size_t imageIndex = 0;
};

/// The texture image, the per-corner texture coordinates and the patch layout they may come from.
class PatchBasedParametrization {
public:
    PatchBasedParametrization();

    /// The default camera, no patches, empty tables, uv mapping and texture.
    void clear();
    /// Appends every patch index to the list of its source image, growing the table as needed.
    void fillImageIndex2patchesIndices();
    /// Not supported: always fails a check.
    void computePatchesMasks();

    PinholeCamera camera;
    std::vector<Patch> patches;
    std::vector<size_t> faceIndex2patchIndex; ///< per face; `noIndex` for a face without a patch
    std::vector<std::vector<size_t>> imageIndex2patchesIndices;
    std::vector<std::vector<cv::Point2d>> uvMapping; ///< per face, one point per corner, in texture pixels
    cv::Mat texture;                                 ///< shared between copies
};

/// Fills the uv mapping of a range of faces by projecting their corners through their patches.
class FillUvMappingLoopBody : public cv::ParallelLoopBody {
public:
    FillUvMappingLoopBody(const std::vector<cv::Point3f>* vertices, const std::vector<std::vector<size_t>>* faces,
                          PatchBasedParametrization* parametrization)
        : vertices(vertices), faces(faces), parametrization(parametrization)
    {}
    void operator()(const cv::Range& range) const override;

private:
    const std::vector<cv::Point3f>* vertices;
    const std::vector<std::vector<size_t>>* faces;
    PatchBasedParametrization* parametrization;
};

namespace vendrill {

/// The triangle mesh: geometry, texture, adjacency, per-vertex data, extra textures and blendshapes.
class Mesh {
public:
    /// Reads the file when the name is not empty; with an empty name this is the empty mesh.
    explicit Mesh(const std::string& filename = "", bool computeEdges = true, bool readNormals = true,
                  bool readTexture = false, std::string* textureFilename = nullptr);
    /// Reads a PLY stream; `filename` only names the format. A null stream reads the file instead.
    Mesh(std::istream* stream, const std::string& filename, bool computeEdges, bool readNormals, bool readTexture,
         std::string* textureFilename);
    /// Copies every member; the texture and extra textures share their pixels, patches are copied deeply.
    Mesh(const Mesh& other);
    Mesh& operator=(const Mesh& other) = default;
    Mesh(Mesh&& other) noexcept = default;
    Mesh& operator=(Mesh&& other) noexcept = default;
    ~Mesh() = default;

    void swap(Mesh& other) noexcept;
    /// Empties geometry, parametrization, adjacency and the per-vertex and per-face data; keeps the texture names,
    /// extra textures, units and the encryption flag.
    void clear();
    /// Attaches the texture and scales the uv mapping from fractions to its pixels.
    void setTexture(cv::Mat& texture);
    /// Appends the other mesh; attributes that only one of the two has are padded (uv) or dropped.
    void addMesh(Mesh& other);
    /// Projects the corners of every face through its patch; throws `CancelException` when cancelled.
    void fillUvMapping();

    void initialize(std::istream* stream, const std::string& filename, bool computeEdges, bool readNormals,
                    bool readTexture, std::string* textureFilename);
    /// Replaces this mesh by the file's mesh with its edges and normals.
    void read(const std::string& filename);
    /// Replaces this mesh by the file's mesh with texture and uv mapping, without normals and edges.
    void readTexturedMesh(const std::string& filename);
    /// Saves the geometry alone in the format of the extension.
    void write(const std::string& filename) const;
    /// Writes the model (text PLY unless `anyFormat`) and, with a texture file name, the texture and uv mapping.
    /// Throws when the format is unknown or the file cannot be written.
    void save(const std::string& filename, const std::string& textureFilename, bool anyFormat, bool withNormals) const;

    /// Unit normal of a vertex from per-face normals; needs `vertex2faces`.
    cv::Point3f computeVertexNormal(const std::vector<cv::Point3f>& facesNormals, size_t vertexIndex) const;
    void fillVertex2faces();
    /// Rebuilds `neighboringFaces`, `edges` and `isWatertight` from the vertex pairs of the faces.
    void findEdgesFast(bool verbose);
    /// The same by comparing all pairs of triangles; slow.
    void findEdges();

    /// Extent of the vertices along the (unnormalised) direction.
    float getHeight(cv::Vec3f& direction) const;
    /// The vertex mean when asked or without faces; else the centre of mass of a watertight mesh, or a weighted
    /// mean of the triangles. Falls back to the vertex mean when the weights vanish.
    cv::Point3f getCentroid(bool vertexMean) const;
    /// Minimum, maximum and the eight corners, x slowest and z fastest.
    void computeBoundingBox(cv::Point3f* minimum, cv::Point3f* maximum, std::vector<cv::Point3f>* corners) const;

    /// Moves vertices, blendshapes and (rotated only) normals by the pose; the output may be this mesh.
    void project3d(const PoseRT& pose, Mesh& out) const;
    void project3d(const PoseRT& pose);
    PoseRT getCanonicPose(cv::Point3_<double> currentVerticalDirection, cv::Point3_<double> targetDirection) const;
    PoseRT projectToCanonicPose(cv::Point3_<double> currentVerticalDirection, cv::Point3_<double> targetDirection);
    PoseRT projectToCanonicPose(cv::Vec4f currentPlane, cv::Vec4f targetPlane);
    void projectToMeshlabSystem(const DeviceOrientation& orientation, cv::Vec4f* plane, PoseRT* pose);

    /// Flags the faces with every (or any) corner below the plane by more than `threshold`.
    void getFacesOnPlaneOrBelow(const cv::Vec4f& plane, std::vector<bool>* facesFlags, Mesh* subMesh, float threshold,
                                bool allCorners) const;
    // The face subsets keep every vertex. An output may be this mesh.
    void getMeshSubsetFromFaces(const std::vector<bool>& facesFlags, Mesh& out) const;
    void getMeshSubsetFromFaces(const std::vector<size_t>& facesIndices, Mesh& out) const;
    void getMeshSubsetFromFaces(const cv::Mat& facesMask, Mesh& out) const;
    /// Keeps the masked vertices and the faces wholly on them, renumbered.
    void getMeshSubset(cv::Mat verticesMask, Mesh& out) const;
    void removeFacesFromMesh(const std::vector<size_t>& facesIndices, Mesh& out) const;
    void removeFacesFromMesh(const std::vector<bool>& facesFlags, Mesh& out) const;
    void removeFacesFromMesh(const std::vector<size_t>& facesIndices);
    void removeFacesFromMesh(const std::vector<bool>& facesFlags);
    /// Keeps the vertices some face uses; needs `vertex2faces`.
    void removeUnreferencedVertices(Mesh& out) const;
    void removeUnreferencedVertices();

    /// Groups the faces into `target` clusters of adjacent faces, merging the nearest centres first; one label per
    /// face, consecutive. Throws `CancelException` when cancelled.
    void facesClusterization(std::vector<size_t>& labels, size_t target);
    /// Replaces the blendshapes by the delta files of the folder (the named ones, or all, recursively), each
    /// stored as absolute positions.
    void loadBlendshapes(std::string folder, std::vector<std::string>* names);

    std::vector<cv::Point3f> vertices;
    std::vector<cv::Point3f> verticesNormals;
    std::vector<std::vector<size_t>> faces;
    PatchBasedParametrization parametrization;
    /// (face, face) sharing an edge, smaller first -> the edge's two vertices, smaller first.
    std::map<std::pair<size_t, size_t>, std::pair<size_t, size_t>> edges;
    std::vector<std::vector<size_t>> vertex2faces;
    std::vector<std::vector<size_t>> neighboringFaces;
    std::vector<cv::Vec<unsigned char, 4>> verticesColors;
    std::vector<float> verticesWeights;
    std::vector<std::string> texturesFilenames;
    std::vector<int> facesTextureIndices;
    bool isWatertight = false;
    bool needEncryption = false;
    PhysicalUnits physicalUnits = PhysicalUnits::meters;
    std::map<std::string, cv::Mat> additionalTextures;
    /// Absolute positions, one per vertex.
    std::map<std::string, std::vector<cv::Point3f>> blendshapes;
};

void normalizeMapping(std::vector<std::vector<cv::Point2d>>& uvMapping, const cv::Mat& texture);
void normalizeMapping(std::vector<std::vector<cv::Point2d>>& uvMapping, int width, int height);
void denormalizeMapping(std::vector<std::vector<cv::Point2d>>& uvMapping, const cv::Mat& texture);
void denormalizeMapping(std::vector<std::vector<cv::Point2d>>& uvMapping, const cv::Size& size);

} // namespace vendrill
