#pragma once

// Levels of detail of a finished avatar. A level's template mesh has the avatar's whole vertex list but fewer
// faces; the vertices its faces use are the ones the level keeps, in their order.

#include <opencv2/core/types.hpp>

#include <cstddef>
#include <istream>
#include <map>
#include <string>
#include <vector>

/// Writes each input (a folder of blendshapes, a "skeleton.bin" or a mesh) cut down to the level's vertices, walking
/// the inputs in byte order. An input whose vertex count is not the template's is copied unchanged, with an error
/// line; a path that does not exist is logged and skipped. Throws for a template face that names a vertex the
/// template lacks, or when a file cannot be read or written. Output folders of files must exist.
void applyLOD(std::istream& lodMeshStream, std::map<std::string, std::string> inputToOutputPaths);

/// The skeleton's per-vertex bones at `verticesIndices`; joints unchanged.
void compressSkeleton(std::string inputPath, std::string outputPath, int templateVerticesCount,
                      std::vector<size_t>& verticesIndices);

/// The mesh's vertices at `verticesIndices` with the level's faces and texture positions, saved in the format of
/// the output's extension under the input's texture file name.
void compressMesh(std::string inputPath, std::string outputPath, int templateVerticesCount,
                  std::vector<std::vector<size_t>>& faces, std::vector<std::vector<cv::Point2d>>& uvMapping,
                  std::vector<size_t>& verticesIndices);
