// Texture transfer between two layouts of one surface, at the head pipeline's atlas size.
#include "core/Mesh.h"
#include "texture_tools/TextureTransfer.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include <cmath>

namespace {

// Texture coordinates here are in texels, so they run from 0 to this side and not from 0 to 1.
constexpr int atlasSide = 2048;
constexpr int columns = 200, rows = 100; // 2 * 200 * 100 = 40,000 faces

/// A wavy sheet; `turned` lays its texture out turned by a quarter.
vendrill::Mesh makeSheet(bool turned)
{
    vendrill::Mesh mesh;
    for (int j = 0; j <= rows; ++j)
        for (int i = 0; i <= columns; ++i) {
            const float u = float(i) / columns, v = float(j) / rows;
            mesh.vertices.emplace_back(u, v * 0.5f, 0.05f * std::sin(12.f * u) * std::cos(9.f * v));
        }
    // Row by row, 201 vertices to a row. The texture layout below takes the index apart again, so
    // both must use the same row length.
    const auto vertex = [](int i, int j) { return size_t(j * (columns + 1) + i); };
    for (int j = 0; j < rows; ++j)
        for (int i = 0; i < columns; ++i) {
            mesh.faces.push_back({vertex(i, j), vertex(i + 1, j), vertex(i + 1, j + 1)});
            mesh.faces.push_back({vertex(i, j), vertex(i + 1, j + 1), vertex(i, j + 1)});
        }
    for (const auto& face : mesh.faces) {
        std::vector<cv::Point2d> corners;
        for (size_t index : face) {
            // Vertex 202 is column 1, row 1, so u = 0.005 and v = 0.01. The plain layout puts it
            // at (10.24, 20.48), the turned one at (20.48, 2037.76).
            const double u = double(index % (columns + 1)) / columns, v = double(index / (columns + 1)) / rows;
            corners.push_back(turned ? cv::Point2d(v * atlasSide, (1 - u) * atlasSide)
                                     : cv::Point2d(u * atlasSide, v * atlasSide));
        }
        mesh.parametrization.uvMapping.push_back(corners);
    }
    return mesh;
}

void transferOntoAtlas(benchmark::State& state)
{
    vendrill::Mesh source = makeSheet(false);
    source.parametrization.texture = cv::Mat(atlasSide, atlasSide, CV_8UC3);
    // The upper bound is exclusive for integer images, so the values run from 0 to 255.
    cv::randu(source.parametrization.texture, 0, 256);
    // Same positions and faces as the source; only the texture layout differs.
    vendrill::Mesh target = makeSheet(true);
    const cv::Mat mask(atlasSide, atlasSide, CV_8UC1, cv::Scalar(255));
    cv::Mat outputMask;
    for (auto _ : state) {
        // A new black texture on every pass keeps the result of the previous transfer out of this
        // one. Creating it is timed too.
        target.parametrization.texture = cv::Mat(atlasSide, atlasSide, CV_8UC3, cv::Scalar(0, 0, 0));
        transferTexture(source, mask, target, outputMask, nullptr);
        benchmark::DoNotOptimize(target.parametrization.texture.data);
    }
    state.counters["faces"] = double(target.faces.size());
}
// Judged by the wall clock, which also gives a true picture if the work is spread over threads.
BENCHMARK(transferOntoAtlas)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

} // namespace
