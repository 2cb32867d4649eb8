#pragma once
#include <opencv2/core.hpp>
#include <vector>

class ClosestPointFinder;
namespace vendrill {
class Mesh;
}

/// Gives every mesh vertex the four strongest bones of the template surface closest to it, interpolated
/// barycentrically from the closest triangle's corners and faded from 0.003 to 0.03 away (never below
/// `minWeightScale`); weights are not renormalised. `finder` searches `templateVertices` and `templateFaces`.
/// Throws, writing nothing, when the template's bone lists do not cover its vertices or a vertex finds no face.
void transferSkeleton(const ClosestPointFinder& finder, const std::vector<cv::Point3f>& templateVertices,
                      const std::vector<std::vector<size_t>>& templateFaces,
                      const std::vector<cv::Vec<float, 4>>& templateVerticesBonesWeights,
                      const std::vector<cv::Vec<int, 4>>& templateVerticesBonesIndices, const vendrill::Mesh& mesh,
                      std::vector<cv::Vec<float, 4>>& verticesBonesWeights,
                      std::vector<cv::Vec<int, 4>>& verticesBonesIndices, float minWeightScale);

/// The product q1 q2 of quaternions (x, y, z, w).
cv::Vec<float, 4> multiplyQuaternions(const cv::Vec<float, 4>& q1, const cv::Vec<float, 4>& q2);
