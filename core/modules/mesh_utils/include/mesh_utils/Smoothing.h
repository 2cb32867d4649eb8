#pragma once

#include <opencv2/core/types.hpp>

#include <cstddef>
#include <vector>

/// Moves every vertex to the mean of its face neighbours, `iterations` times, each pass reading only the previous
/// one. With `keepBoundary` the ends of vertex pairs used by one face alone stay put. Throws `CancelException` when
/// cancelled, before any change or after the last pass.
void LaplacianSmooth(std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces,
                     size_t iterations, bool keepBoundary);

/// Appends to each vertex's list (sized by the caller) its face neighbours, ascending, each once.
void computeVerticesNeighborhoods(const std::vector<std::vector<size_t>>& faces,
                                  std::vector<std::vector<size_t>>& neighborhoods);
