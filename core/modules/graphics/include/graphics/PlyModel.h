#pragma once

// The geometry of one preview model: flat float lists as the model readers give them, with its box and centre.

#include "io/Skeleton.h"

#include <cstddef>
#include <string>
#include <vector>

namespace vendrill {

struct PlyModel {
    explicit PlyModel(bool decrypt = false) : decrypt(decrypt) {}

    /// Reads a ".ply"/".PLY" (binary) or ".gltf"/".GLTF" file. False, with an error line, for another ending or a
    /// file the reader cannot read; the lists then hold whatever the reader left.
    bool loadFromFile(const std::string& path);
    void calculateBoundingBox();
    void findCenterPoint();
    float getModelWidth() const { return maximum[0] - minimum[0]; }
    float getModelHeight() const { return maximum[1] - minimum[1]; }

    std::vector<float> vertices; ///< x, y, z per vertex
    std::vector<float> normals;  ///< x, y, z per vertex
    std::vector<std::vector<size_t>> faces;
    std::vector<float> uv; ///< u, v of the three corners of each face; empty without texture coordinates
    std::vector<std::vector<float>> morphTargets; ///< per target, x, y, z offsets per vertex (glTF)
    BonesData bones;
    std::vector<BoneAnimation> animations;
    float minimum[3] = {0, 0, 0};
    float maximum[3] = {0, 0, 0};
    float centre[3] = {0, 0, 0};
    bool decrypt = false;
};

/// Sets each vertex normal to the normalised sum of the normals of the faces around it, each weighted by its doubled
/// area when `areaWeighted`. Starts from zero, so computing twice gives the same normals.
void computeNormals(PlyModel& mesh, bool areaWeighted);

/// (b - a) x (c - a).
void computeCross(const float* a, const float* b, const float* c, float* out);
/// The unit normal of the triangle (a, b, c); zero for a degenerate one.
void computeNormal(const float* a, const float* b, const float* c, float* out);

} // namespace vendrill
