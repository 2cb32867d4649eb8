#pragma once

// The head network predicts the head as a cylindrical grid: rows of `gridWidth` vertices that run once around the
// vertical axis, and a colour image of the same grid. Texture coordinates are per face corner, in texture pixels.

#include <opencv2/core.hpp>

#include <cstddef>
#include <vector>

namespace vendrill {
class Mesh;
}

struct FillUvMappingParameters {
    int gridWidth = 256;        ///< vertices per grid row
    double uvScale = 2.0;       ///< texture pixels per grid step
    int offsetX = 96;           ///< x of the grid image in the texture: the width of the left wrap strip
    int offsetY = 64;           ///< y of the grid image in the texture: the height of the top band
    int textureWidth = 512;     ///< width of the grid image
    float padFraction = 0.1875; ///< share of the grid image width each wrap strip takes; also the seam margin
};

/// The centre vertex of the top cap follows the 256 x 256 grid; it sits at row 0, column 128. Every later vertex
/// (the bottom cap's) sits at row 255, column 128.
inline constexpr size_t cylinderTopCapVertex = 65536;

/// Replaces the mesh's uv mapping by each corner's grid position. `vertexMaps` is the simplifier's list of source
/// indices per level: when given, its first list maps mesh vertices to grid vertices. A face that straddles the
/// seam where the cylinder closes has its left-side corners moved into the right wrap strip.
void fillUvMapping(vendrill::Mesh& mesh, const FillUvMappingParameters& parameters,
                   const std::vector<std::vector<size_t>>& vertexMaps);

/// The grid image (CV_8UC3) with wrap-around strips on both sides, `bandHeight` rows of its top row above, of its
/// bottom row below, then `bandHeight` rows of the median bottom colour, padded with black to 1024 x 1024. A grid
/// image of 512 x 512 lands at (96, 64). An image too wide to pad stays unpadded, with an error line.
void fillTexture(cv::Mat& texture, const cv::Mat& gridImage, float padFraction, int bandHeight);

/// The cylinder angle (radians, growing clockwise seen from above) of a texture column of a `width`-pixel texture.
float getParameterizationAngle(float column, int width);
