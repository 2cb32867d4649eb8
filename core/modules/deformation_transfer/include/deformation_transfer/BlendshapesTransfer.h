#pragma once
// Blendshape sets stored for the head template, made for a mesh of the template's topology. A set folder holds
// "list.txt" (the shape names), per shape either a pre-processed right-hand side blendshapes/<name> (face gradients,
// which need "data.yml": the template's faces and pinned vertices) or the deformed template blendshapes/<name>.ply.
// A set without "list.txt" is one unnamed shape, "right_side.bin" (or "right_side.bin.ply").
#include "resource_system/Resource.h"

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vendrill {
class Mesh;
} // namespace vendrill

/// Corners of a face in the pre-processed data and in the gradient system.
inline constexpr size_t verticesPerFace = 3;

/// Full resource path -> resource. Entries that a call needs and the cache lacks are fetched from the resource
/// manager and kept.
using BlendshapesResourceCache = std::map<std::string, std::unique_ptr<vendrill::Resource>>;

/// One offset per mesh vertex and shape, in the mesh's own frame. `names` is empty for a set without "list.txt".
/// Throws when a file is missing or malformed, a name is not a safe relative path, or a solve fails.
void createBlendshapes(const std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces,
                       const std::vector<cv::Point3f>& templateVertices, const std::string& blendshapesFolder,
                       std::vector<std::string>& names, std::vector<std::vector<cv::Point3f>>& deltaVertices,
                       BlendshapesResourceCache& cache);

/// `createBlendshapes`, then one raw float file per shape in the output folder.
void createBinBlendshapes(const std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces,
                          const std::vector<cv::Point3f>& templateVertices, const std::string& blendshapesFolder,
                          const std::string& outputFolder, BlendshapesResourceCache& cache);

/// `createBlendshapes`, then one PLY mesh per shape in the output folder.
void createPLYBlendshapes(const vendrill::Mesh& mesh, const std::vector<cv::Point3f>& templateVertices,
                          const std::string& blendshapesFolder, const std::string& outputFolder,
                          BlendshapesResourceCache& cache);

/// Adds weight x offset of each named one-shape set of the folder, all computed from the unchanged input vertices.
void applyShapeModifications(std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces,
                             const std::vector<cv::Point3f>& templateVertices, const std::string& modificationsFolder,
                             const std::map<std::string, float>& modifications, BlendshapesResourceCache& cache);

/// False when the resource is not good; throws when "data.yml" is malformed or names vertices that do not exist.
bool loadPreprocessedModelData(vendrill::Resource& resource, size_t expectedVerticesNum,
                               std::vector<std::vector<size_t>>& faces, std::vector<int>& pinnedVertexIndices);

/// Solves every empty entry of `targetVertices` from its right-hand side: the positions whose face gradients match
/// it in the least-squares sense, pinned vertices held. One factorisation serves all. Faces without area add nothing.
void transferMeshDeformationBijection(const std::vector<cv::Point3f>& vertices,
                                      const std::vector<std::vector<size_t>>& faces,
                                      const std::vector<int>& pinnedVertexIndices,
                                      const std::vector<Eigen::MatrixXd>& preprocessedRightSides,
                                      std::vector<std::vector<cv::Point3f>>& targetVertices);

/// A dense matrix file: int64 rows, int64 cols, then the doubles column by column. Throws on short or oversized data.
void readEigenDenseBin(std::istream& stream, Eigen::MatrixXd& matrix);
