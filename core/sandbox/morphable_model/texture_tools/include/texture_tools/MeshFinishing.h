#pragma once
#include <opencv2/core.hpp>
#include <vector>

class ClosestPointFinder;
namespace vendrill {
class Mesh;
}

/// Removes the lower part of the mesh: everything connected to the vertices whose texture y is below 60 % of the
/// texture height, without passing a vertex closer than 0.01 to the template surface that `finder` searches.
/// Faces touching a removed vertex go, unused vertices are dropped and the new borders are cleaned. Throws,
/// changing nothing, when the layout does not cover every face.
void cutMeshByTemplate(const ClosestPointFinder& finder, vendrill::Mesh& mesh);

/// Crops the texture to the texture positions in use plus `margin` pixels and shifts the positions with it.
/// Throws, changing nothing, for a mesh without texture positions.
void cutUnusedTexture(vendrill::Mesh& mesh, int margin);

/// Repaints the neck region (x 96, y 0, 512 x 576) of the texture outside the area that the template marks by
/// negative vertex weights, pulled towards the skin colour and wrapped horizontally, then fills the rest of the
/// texture with the skin colour and repeats 96 columns of the region on each side of it.
void recolorMeshNeck(const ClosestPointFinder& finder, const std::vector<std::vector<size_t>>& templateFaces,
                     const std::vector<float>& templateVerticesWeights, const cv::Scalar& skinColor,
                     vendrill::Mesh& mesh);
