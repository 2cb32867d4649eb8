#pragma once
// Small meshes made in code for the deformation tests.
#include <opencv2/core/types.hpp>

#include <cstddef>
#include <vector>

struct GridMesh {
    std::vector<cv::Point3f> vertices;
    std::vector<std::vector<size_t>> faces;
    size_t columns = 0;
    size_t index(size_t row, size_t column) const { return row * columns + column; }
};

/// A rows x columns grid in the z = 0 plane with the given spacing, two triangles per cell, normals along +z.
inline GridMesh makeGrid(size_t rows, size_t columns, float spacing)
{
    GridMesh grid;
    grid.columns = columns;
    for (size_t r = 0; r < rows; ++r)
        for (size_t c = 0; c < columns; ++c)
            grid.vertices.emplace_back(float(c) * spacing, float(r) * spacing, 0.0f);
    for (size_t r = 0; r + 1 < rows; ++r)
        for (size_t c = 0; c + 1 < columns; ++c) {
            const size_t a = grid.index(r, c);
            const size_t b = grid.index(r, c + 1);
            const size_t d = grid.index(r + 1, c);
            const size_t e = grid.index(r + 1, c + 1);
            grid.faces.push_back({a, b, e});
            grid.faces.push_back({a, e, d});
        }
    return grid;
}
